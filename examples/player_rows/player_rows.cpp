// player_rows: the code a player writes around the library. It loads a module (an ORB
// file, or any format the loader reads), hands the sample data to a hook, walks the
// song's order list and reads the first rows of every channel back from the tracks.
//
//     player_rows FILE
#include <ruzizi/ruzizi.h>

#include <cstdint>
#include <cstdio>

using namespace ruzizi;

namespace {
constexpr unsigned SHOWN_ROWS = 4;  // rows shown of each position's pattern
constexpr unsigned ORDER_LIST_ENTRIES = 256;

// A player copies the data to its mixer here and returns its own handle; this one steps
// over the bytes. The next sample's data follow directly.
std::int16_t next_handle = 0;

std::int16_t take_sample(std::FILE* stream, SampleInfo* sample) {
    long bytes = static_cast<long>(sample->length) * ((sample->flags & SAMPLE_16BIT) != 0 ? 2 : 1);
    if (std::fseek(stream, bytes, SEEK_CUR) != 0) return -1;
    return next_handle++;
}

// Called by free_module for every handle take_sample returned.
void drop_sample(std::int16_t, SampleInfo*) {}

// The events of one row: every opcode but those a player ignores has one operand byte.
void print_row(const std::uint8_t* track, unsigned row) {
    const std::uint8_t* record = row_find(track, row);
    if (record == nullptr) return;  // the track ends before this row
    row_begin(record);
    for (std::uint8_t opcode = row_next_byte(); opcode != 0; opcode = row_next_byte()) {
        if (opcode == OP_NOTE) {
            std::printf(" note %u", row_next_byte());
        } else if (opcode == OP_INSTRUMENT) {
            std::printf(" sample %u", row_next_byte());
        } else if (opcode >= OP_EFFECT_0 && opcode <= OP_EFFECT_F) {
            unsigned effect = opcode - OP_EFFECT_0;
            std::printf(" effect %X%02X", effect, row_next_byte());
        } else {
            row_skip_operands(opcode);  // the S3M commands, and anything newer
        }
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::puts("Usage: player_rows FILE");
        return 1;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::printf("Could not open %s\n", argv[1]);
        return 1;
    }
    set_sample_loader(take_sample);
    set_sample_unloader(drop_sample);
    Module* module = load_module(file);
    if (module == nullptr || !load_samples(module)) {
        std::printf("Korvid Error: %s\n", module_error_text());
        free_module(module);
        std::fclose(file);
        return 1;
    }

    const Module& m = *module;
    const unsigned positions = m.song_length < ORDER_LIST_ENTRIES ? m.song_length : ORDER_LIST_ENTRIES;
    for (unsigned position = 0; position < positions; ++position) {
        const unsigned pattern = m.positions[position];
        std::printf("position %u: pattern %u\n", position, pattern);
        if (pattern >= m.pattern_count) continue;  // the order list may name a pattern the module lacks
        const unsigned rows = m.pattern_rows[pattern] + 1u;
        for (unsigned row = 0; row < rows && row < SHOWN_ROWS; ++row) {
            std::printf("  row %u:", row);
            for (unsigned channel = 0; channel < m.channel_count; ++channel) {
                std::printf(" |");
                // Null for a track the damaged file does not hold.
                const std::uint8_t* track = module_track(m, pattern, channel);
                if (track != nullptr) print_row(track, row);
            }
            std::printf("\n");
        }
    }
    free_module(module);  // the module borrows the stream: close it afterwards
    std::fclose(file);
    return 0;
}
