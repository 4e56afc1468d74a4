// Writes the bundled example module: a four-channel "M.K." MOD with a short melody,
// a bass line and a drum line, played on two synthetic samples.
//
//   make_example_mod examples/example.mod
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr std::size_t HEADER_BYTES = 1084;
constexpr std::size_t CHANNELS = 4;
constexpr std::size_t ROWS = 64;
constexpr std::size_t PATTERN_BYTES = CHANNELS * ROWS * 4;

constexpr std::uint8_t SQUARE = 1;  // sample numbers count from 1
constexpr std::uint8_t NOISE = 2;

// Periods of the middle octave, C to B; halving a period raises a note by an octave.
enum Note : std::uint16_t { C = 428, D = 381, E = 339, F = 320, G = 285, A = 254, B = 226, REST = 0 };

struct Event {
    std::uint16_t period;
    std::uint8_t sample;
    std::uint8_t effect;
    std::uint8_t parameter;
};

using Pattern = std::array<std::uint8_t, PATTERN_BYTES>;

// The sample number is split: its high bit goes with the period, its low four bits
// with the effect number.
void put_event(Pattern& pattern, std::size_t row, std::size_t channel, const Event& e) {
    std::uint8_t* at = pattern.data() + (row * CHANNELS + channel) * 4;
    at[0] = static_cast<std::uint8_t>((e.sample & 0x10) | (e.period >> 8));
    at[1] = static_cast<std::uint8_t>(e.period & 0xFF);
    at[2] = static_cast<std::uint8_t>((e.sample & 0x0F) << 4 | (e.effect & 0x0F));
    at[3] = e.parameter;
}

void put_be16(std::uint8_t* at, unsigned value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// One note every four rows; a rest leaves its rows empty.
void put_melody(Pattern& pattern, const std::array<std::uint16_t, 16>& notes) {
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i] != REST) put_event(pattern, i * 4, 0, {notes[i], SQUARE, 0, 0});
    }
}

// Root notes an octave down (twice the period), one every eight rows, quieter than the tune.
void put_bass(Pattern& pattern, const std::array<std::uint16_t, 8>& roots) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
        put_event(pattern, i * 8, 1, {static_cast<std::uint16_t>(roots[i] * 2), SQUARE, 0xC, 32});
    }
}

// A hit on every beat, the off-beats softer.
void put_drums(Pattern& pattern) {
    for (std::size_t row = 0; row < ROWS; row += 4) {
        put_event(pattern, row, 2, {C, NOISE, 0xC, static_cast<std::uint8_t>(row % 8 == 0 ? 64 : 24)});
    }
}

std::vector<std::uint8_t> square_wave() {
    // Two cycles of 32 bytes: at period 428 one cycle sounds near middle C.
    std::vector<std::uint8_t> data(64);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = (i % 32) < 16 ? 0x40 : 0xC0;
    return data;
}

std::vector<std::uint8_t> noise_burst() {
    std::vector<std::uint8_t> data(2048);
    std::uint32_t state = 0x2545F491;
    for (std::size_t i = 0; i < data.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Fade out linearly so the hit does not click when it ends.
        auto level = static_cast<std::int32_t>(static_cast<std::int8_t>(state & 0xFF));
        level = level * static_cast<std::int32_t>(data.size() - i) / static_cast<std::int32_t>(data.size());
        data[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(level));
    }
    return data;
}

// Words in the sample record count 16-bit units, so every length must be even.
void put_sample_record(std::uint8_t* header, std::size_t index, const char* name, std::size_t bytes,
                       std::uint8_t volume, std::size_t loop_start, std::size_t loop_bytes) {
    std::uint8_t* record = header + 20 + 30 * index;
    std::memcpy(record, name, std::strlen(name));
    put_be16(record + 22, static_cast<unsigned>(bytes / 2));
    record[24] = 0;  // finetune
    record[25] = volume;
    put_be16(record + 26, static_cast<unsigned>(loop_start / 2));
    put_be16(record + 28, static_cast<unsigned>(loop_bytes / 2));
}

std::vector<std::uint8_t> example_module() {
    const std::vector<std::uint8_t> square = square_wave();
    const std::vector<std::uint8_t> noise = noise_burst();

    std::vector<std::uint8_t> file(HEADER_BYTES, 0);
    const char title[] = "ruzizi example";
    std::memcpy(file.data(), title, sizeof title - 1);
    put_sample_record(file.data(), 0, "square wave", square.size(), 48, 0, square.size());
    // A loop length of one word is how the format says "no loop".
    put_sample_record(file.data(), 1, "noise burst", noise.size(), 64, 0, 2);

    constexpr std::uint8_t order[] = {0, 1, 0, 2};
    file[950] = sizeof order;
    file[951] = 127;
    std::memcpy(file.data() + 952, order, sizeof order);
    std::memcpy(file.data() + 1080, "M.K.", 4);

    std::array<Pattern, 3> patterns{};
    put_melody(patterns[0], {E, E, F, G, G, F, E, D, C, C, D, E, E, REST, D, REST});
    put_melody(patterns[1], {E, E, F, G, G, F, E, D, C, C, D, E, D, REST, C, REST});
    put_melody(patterns[2], {G, REST, E, REST, G, REST, E, REST, D, E, F, D, C, REST, REST, REST});
    put_bass(patterns[0], {C, C, G, G, C, C, G, G});
    put_bass(patterns[1], {C, C, G, G, C, C, G, C});
    put_bass(patterns[2], {C, C, G, G, F, G, C, C});
    for (Pattern& p : patterns) put_drums(p);
    // Speed 6 and tempo 125 at the start; the fourth channel stays silent, so its
    // three tracks are one after deduplication.
    put_event(patterns[0], 0, 1, {C * 2, SQUARE, 0xF, 6});
    put_event(patterns[0], 1, 1, {0, 0, 0xF, 125});
    // A fill on the last beats before the song jumps back to its start.
    for (std::size_t row = 50; row < ROWS; row += 2) put_event(patterns[2], row, 2, {G, NOISE, 0xC, 40});
    put_event(patterns[2], 63, 0, {0, 0, 0xB, 0});

    for (const Pattern& p : patterns) file.insert(file.end(), p.begin(), p.end());
    file.insert(file.end(), square.begin(), square.end());
    file.insert(file.end(), noise.begin(), noise.end());
    return file;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: make_example_mod <out.mod>\n", stderr);
        return 2;
    }
    const std::vector<std::uint8_t> bytes = example_module();
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
