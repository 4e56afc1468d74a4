// A song built in memory for the player tests: patterns of rows, each channel's row a
// list of events, and samples kept in the player's bank. The record points into the
// fixture's own storage, so it is never handed to free_module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ruzizi/player.h>

namespace ruzizi {

// Turns a song described in plain fields and cells into the raw Module record a player reads, and
// runs such a record tick by tick. A test sets the public fields, adds cells through at() with
// events from the small helper functions, then calls build(), which encodes the tracks, banks the
// samples and points the record at the song's own vectors. play_ticks() steps a player over a
// record and keeps a snapshot after each tick. Field changes reach the record only through another
// build(), which rewrites the same record in place.
struct TestEvent {
    std::uint8_t op;
    std::uint8_t param;
};
inline TestEvent note(unsigned n) { return {OP_NOTE, static_cast<std::uint8_t>(n)}; }
inline TestEvent sample(unsigned s) { return {OP_INSTRUMENT, static_cast<std::uint8_t>(s)}; }
// A MOD effect column entry: fx(0xE, 0x62) is E62.
inline TestEvent fx(unsigned effect, unsigned param) {
    return {static_cast<std::uint8_t>(OP_EFFECT_0 + effect), static_cast<std::uint8_t>(param)};
}
// Unlike fx(), this takes the opcode as given instead of counting it from OP_EFFECT_0.
inline TestEvent s3m(std::uint8_t op, unsigned param) { return {op, static_cast<std::uint8_t>(param)}; }

struct TestSample {
    std::uint32_t length = 1000;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;  // a loop when above loop_start
    std::uint16_t rate = 8363;
    std::uint8_t volume = 64;
    std::vector<std::int8_t> data{};  // 8-bit frames, `length` of them; default every frame (number + 1) * 8
};

class TestSong {
public:
    std::string type = "Protracker";
    unsigned channels = 4;
    unsigned speed = 6;
    unsigned tempo = 125;
    std::vector<std::uint8_t> orders = {0};
    int song_length = -1;  // every order; the S3M reader counts them only to the first marker
    std::vector<unsigned> pattern_rows = {64};  // rows of each pattern
    std::vector<TestSample> samples = {TestSample{}};

    // Cells may come in any order. Two calls for the same cell add up, and their events play in
    // call order. A cell outside the song's patterns, rows or channels is never matched by
    // build().
    void at(unsigned pattern, unsigned row, unsigned channel, std::vector<TestEvent> events) {
        cells_.push_back({pattern, row, channel, std::move(events)});
    }

    // The record, valid while the song lives.
    const Module& build() {
        release();
        module_ = Module{};
        module_.channel_count = static_cast<std::uint8_t>(channels);
        module_.song_length = static_cast<std::uint16_t>(song_length < 0 ? orders.size() : static_cast<std::size_t>(song_length));
        module_.pattern_count = static_cast<std::uint16_t>(pattern_rows.size());
        module_.initial_speed = static_cast<std::uint8_t>(speed);
        module_.initial_tempo = static_cast<std::uint8_t>(tempo);
        for (std::size_t i = 0; i < orders.size() && i < 256; ++i) module_.positions[i] = orders[i];
        for (unsigned c = 0; c < 32; ++c) module_.panning[c] = (c % 4 == 0 || c % 4 == 3) ? 0 : 255;
        type_copy_ = type;
        module_.mod_type = type_copy_.data();

        tracks_.clear();
        track_pointers_.clear();
        table_.clear();
        rows_.clear();
        for (unsigned p = 0; p < pattern_rows.size(); ++p) {
            rows_.push_back(static_cast<std::uint8_t>(pattern_rows[p] - 1));
            for (unsigned c = 0; c < channels; ++c) {
                std::vector<std::uint8_t> track;
                for (unsigned r = 0; r < pattern_rows[p]; ++r) {
                    std::vector<std::uint8_t> bytes;
                    for (const Cell& cell : cells_)
                        if (cell.pattern == p && cell.row == r && cell.channel == c)
                            for (const TestEvent& e : cell.events) {
                                bytes.push_back(e.op);
                                bytes.push_back(e.param);
                            }
                    track.push_back(static_cast<std::uint8_t>(bytes.size() + 1));
                    track.insert(track.end(), bytes.begin(), bytes.end());
                }
                track.push_back(0);
                table_.push_back(static_cast<std::uint16_t>(tracks_.size()));
                tracks_.push_back(std::move(track));
            }
        }
        for (auto& t : tracks_) track_pointers_.push_back(t.data());
        module_.track_count = static_cast<std::uint16_t>(tracks_.size());
        module_.tracks = track_pointers_.data();
        module_.pattern_tracks = table_.data();
        module_.pattern_rows = rows_.data();

        infos_.assign(samples.size(), SampleInfo{});
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const TestSample& s = samples[i];
            SampleInfo& info = infos_[i];
            info.base_rate = s.rate;
            info.volume = s.volume;
            info.length = s.length;
            info.loop_start = s.loop_start;
            info.loop_end = s.loop_end;
            info.flags = static_cast<std::uint16_t>(SAMPLE_SIGNED | (s.loop_end > s.loop_start ? SAMPLE_LOOP : 0));
            info.handle = bank_frames_of(i, s);
        }
        module_.sample_count = static_cast<std::uint16_t>(infos_.size());
        module_.samples = infos_.data();
        return module_;
    }

    ~TestSong() { release(); }

private:
    struct Cell {
        unsigned pattern, row, channel;
        std::vector<TestEvent> events;
    };

    // Unless the sample has its own, 8-bit frames whose value is the sample's number plus
    // one, so every frame is audible.
    static std::int16_t bank_frames_of(std::size_t index, const TestSample& sample) {
        FileHandle file{std::tmpfile()};
        const std::uint32_t length = sample.length;
        for (std::uint32_t i = 0; i < length; ++i)
            std::fputc(i < sample.data.size() ? static_cast<std::uint8_t>(sample.data[i]) : static_cast<int>(index + 1) * 8, file.get());
        std::rewind(file.get());
        SampleInfo info{};
        info.length = length;
        info.flags = SAMPLE_SIGNED;
        return bank_sample(file.get(), &info);
    }

    // Both build() and the destructor come here. Clearing the list afterwards keeps a handle from
    // being given back twice, and a negative handle has nothing to give back.
    void release() {
        for (SampleInfo& info : infos_)
            if (info.handle >= 0) unbank_sample(info.handle, &info);
        infos_.clear();
    }

    // Cells outlast a build, so a song can be changed and built again. The members below are the
    // storage that the record points into.
    std::vector<Cell> cells_;
    Module module_{};
    std::string type_copy_;
    std::vector<std::vector<std::uint8_t>> tracks_;
    std::vector<std::uint8_t*> track_pointers_;
    std::vector<std::uint16_t> table_;
    std::vector<std::uint8_t> rows_;
    std::vector<SampleInfo> infos_;
};

// A module file whose samples went through the bank; the hooks are put back after.
class BankedModule {
public:
    explicit BankedModule(const std::filesystem::path& path) {
        use_sample_bank();
        FileHandle file{std::fopen(path.string().c_str(), "rb")};
        if (file) module_.reset(load_module(file.get()));
        if (module_ && !load_samples(module_.get())) module_.reset();
    }
    ~BankedModule() {
        module_.reset();
        set_sample_loader(nullptr);
        set_sample_unloader(nullptr);
    }
    const Module* get() const { return module_.get(); }

private:
    ModuleHandle module_;
};

// The channel's state after each tick, until the song ends or `ticks` have played.
struct TickState {
    PlayPosition at;
    ChannelView channel;
};
inline std::vector<TickState> play_ticks(const Module& module, unsigned channel, unsigned ticks,
                                         const PlayerConfig& config = {}) {
    std::vector<TickState> out;
    std::unique_ptr<Player> player = open_player(module, config);
    // A player that cannot be opened gives an empty list, so callers should check the size before
    // they index it.
    if (!player) return out;
    for (unsigned i = 0; i < ticks; ++i) {
        // The step comes before the snapshot, so entry 0 is the state after the first tick. A step
        // that reports the end adds no entry.
        if (!player->step_tick()) break;
        out.push_back({player->position(), player->channel(channel)});
    }
    return out;
}

}  // namespace ruzizi
