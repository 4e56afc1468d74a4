// The walks that measure a song: its length, its render length over many passes, their
// bound, and where a seek lands in the song's passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ruzizi/player.h>

#include "tests/player/orbplay_run.h"
#include "tests/player/song_fixture.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/support.h"

namespace ruzizi {
namespace {

// The configurations the corpus table holds a render length for, in its column order.
std::vector<PlayerConfig> corpus_configs() {
    PlayerConfig two_passes;
    two_passes.rate = 8000;
    two_passes.loops = 2;
    PlayerConfig faded;
    faded.rate = 48000;
    faded.loops = 3;
    faded.fade_seconds = 5;
    PlayerConfig mono;
    mono.rate = 22050;
    mono.fade_seconds = 0.5;
    mono.stereo = false;
    return {PlayerConfig{}, two_passes, faded, mono};
}

TEST(SongLength, CorpusSongsKeepTheirLengthsToTheBitAndTheirFrameCounts) {
    SKIP_WITHOUT_CORPUS();
    std::ifstream table{std::string(RUZIZI_SOURCE_ROOT) + "/tests/player/song_lengths.txt"};
    ASSERT_TRUE(table);
    allow_untagged_mod(1);
    const std::vector<PlayerConfig> configs = corpus_configs();
    unsigned songs = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields{line};
        std::string name, seconds;
        std::uint64_t rows = 0;
        fields >> name >> seconds >> rows;
        SCOPED_TRACE(name);
        Loaded loaded = load_bytes(read_file(corpus_dir() / name));
        ASSERT_TRUE(loaded.module) << error_text(loaded.error);
        const SongLength length = song_length_of(*loaded.module);
        EXPECT_EQ(length.seconds, std::strtod(seconds.c_str(), nullptr));
        EXPECT_EQ(length.rows, rows);
        EXPECT_FALSE(length.bounded);
        for (const PlayerConfig& config : configs) {
            std::uint64_t frames = 0;
            fields >> frames;
            EXPECT_EQ(render_length_of(*loaded.module, config), frames) << config.rate;
        }
        ++songs;
    }
    allow_untagged_mod(0);
    EXPECT_EQ(songs, 127u);
}

Loaded delayed_arpeggios() { return load_bytes(mod_delayed_arpeggios()); }

// A pass of 177 hours: the walk stops at a day of song, and says so.
TEST(SongLength, PassLongerThanADayStopsAtTheTimeBound) {
    Loaded loaded = delayed_arpeggios();
    ASSERT_TRUE(loaded.module);
    EXPECT_EQ(read_file(std::string(RUZIZI_SOURCE_ROOT) + "/tests/regress/mod/delayed-arpeggios.mod"), mod_delayed_arpeggios());
    const SongLength length = song_length_of(*loaded.module);
    EXPECT_TRUE(length.bounded);
    EXPECT_GE(length.seconds, SONG_SECONDS_LIMIT);
    EXPECT_LT(length.seconds, SONG_SECONDS_LIMIT + 1);
    EXPECT_EQ(length.rows, 17768u);  // rows of 496 ticks at tempo 255
    EXPECT_EQ(render_length_of(*loaded.module, {}, 1000), 1000u);
    EXPECT_EQ(render_length_of(*loaded.module, {}), UINT64_MAX);  // longer than any count made
}

// Two pattern loops nested on two channels make 8704 rows an order, 2.2 million rows in
// all at a tick a row: the rows run out before the day does.
TEST(SongLength, PassOfMoreRowsThanTheBoundStopsThere) {
    TestSong song;
    song.speed = 1;
    song.tempo = 255;
    song.orders.assign(256, 0);
    song.at(0, 0, 0, {fx(0xE, 0x60)});
    song.at(0, 63, 0, {fx(0xE, 0x6F)});
    song.at(0, 0, 1, {fx(0xE, 0x60)});
    song.at(0, 31, 1, {fx(0xE, 0x6F)});
    const Module& m = song.build();
    const SongLength length = song_length_of(m);
    EXPECT_TRUE(length.bounded);
    EXPECT_EQ(length.rows, SONG_ROW_LIMIT);
    EXPECT_LT(length.seconds, SONG_SECONDS_LIMIT);
    EXPECT_EQ(render_length_of(m, {}), UINT64_MAX);

    song.orders.assign(2, 0);  // 17408 rows: counted to its end
    const SongLength shorter = song_length_of(song.build());
    EXPECT_FALSE(shorter.bounded);
    EXPECT_EQ(shorter.rows, 17408u);
}

TEST(SongLength, OrbplayInfoSaysASongGoesPastTheBound) {
    TempDir dir;
    write_file(dir / "long.mod", mod_delayed_arpeggios());
    const orbplay_run::Run run = orbplay_run::shell(std::string(RUZIZI_ORBPLAY) + " --info " + (dir / "long.mod").string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Duration: more than 24:00:00\nRows: more than 17768\n");
}

// The frames of every pass counted by rendering them, to hold the counted ones against.
std::uint64_t rendered_frames(const Module& m, const PlayerConfig& config) {
    std::unique_ptr<Player> player = open_player(m, config);
    if (!player) return 0;
    std::vector<std::int16_t> out(2 * 65536);
    std::uint64_t frames = 0;
    for (std::size_t n; (n = player->render(out.data(), 65536)) != 0;) frames += n;
    return frames;
}

// The first pass plays both orders and sets tempo 137, whose ticks carry a fraction of
// a frame; the later passes play the second order alone from where its jump leads, and
// the fraction they carry repeats only every 137 passes at 44100 Hz.
TEST(SongLength, ManyPassesCountAsManyAreRendered) {
    TestSong song;
    song.speed = 3;
    song.orders = {0, 1};
    song.pattern_rows = {4, 2};
    song.at(0, 0, 0, {note(48), sample(0), fx(0xF, 137)});
    song.at(1, 1, 0, {fx(0xB, 1)});
    const Module& m = song.build();
    for (const std::uint32_t loops : {1u, 2u, 3u, 137u, 139u, 1000u, 4321u}) {
        SCOPED_TRACE(loops);
        PlayerConfig config;
        config.loops = loops;
        EXPECT_EQ(render_length_of(m, config), rendered_frames(m, config));
        config.rate = 48000;
        config.fade_seconds = 0.25;
        EXPECT_EQ(render_length_of(m, config), rendered_frames(m, config));
    }
}

TEST(SongLength, RepeatCountIsCappedWhereForeverIsNot) {
    PlayerConfig config;
    for (const std::uint32_t loops : {1u, PLAYER_MAX_LOOPS}) {
        config.loops = loops;
        EXPECT_EQ(player_config_valid(config), 1) << loops;
    }
    for (const std::uint32_t loops : {0u, PLAYER_MAX_LOOPS + 1, 100000u, UINT32_MAX}) {
        config.loops = loops;
        EXPECT_EQ(player_config_valid(config), 0) << loops;
    }
    config.loops = 1;
    config.forever = true;
    EXPECT_EQ(player_config_valid(config), 1);
}

// Orders 0, 0, 0, 1, where order 3 jumps back to order 0 on its last row: after a seek
// into order 3 the song comes back to rows it played before the seek's arrival, where a
// pass ends as it would have from the start.
TEST(SeekOrder, PassEndsWhereTheSongComesBackToARowPlayedBeforeTheArrival) {
    TestSong song;
    song.orders = {0, 0, 0, 1};
    song.pattern_rows = {64, 64};
    song.at(1, 63, 0, {fx(0xB, 0)});
    const Module& m = song.build();
    struct Case { const char* what; bool forever; std::uint32_t loops; };
    constexpr Case cases[] = {{"for ever", true, 1}, {"two passes", false, 2}, {"one pass", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayerConfig config;
        config.forever = c.forever;
        config.loops = c.loops;
        std::unique_ptr<Player> player = open_player(m, config);
        ASSERT_TRUE(player);
        ASSERT_EQ(player->seek_order(3, 40), 1);
        EXPECT_NEAR(player->position().seconds, (3 * 64 + 40) * 6 * 2.5 / 125, 1e-9);
        int playing = 1;
        while ((playing = player->step_tick()) != 0 && player->position().order == 3) {}
        if (!c.forever && c.loops == 1) {
            EXPECT_EQ(playing, 0);
            continue;
        }
        ASSERT_EQ(playing, 1);
        const PlayPosition at = player->position();
        EXPECT_EQ(at.order, 0u);
        EXPECT_EQ(at.row, 0u);
        EXPECT_NEAR(at.seconds, 2.5 / 125, 1e-9);  // the new pass's first tick
    }
}

// An order that names no pattern is passed over: a seek to the order after it lands
// where the song first played that order's row, not where the walk next comes to it.
TEST(SeekOrder, ArrivalThroughAnOrderNamingNoPatternCounts) {
    TestSong song;
    song.orders = {5, 0, 1};  // pattern 5 does not exist
    song.pattern_rows = {4, 4};
    song.at(1, 3, 0, {fx(0xB, 1)});  // back to order 1
    const Module& m = song.build();
    std::unique_ptr<Player> player = open_player(m, {});
    ASSERT_TRUE(player);
    ASSERT_EQ(player->seek_order(1), 1);
    EXPECT_EQ(player->position().seconds, 0);
    ASSERT_EQ(player->step_tick(), 1);
    EXPECT_EQ(player->position().order, 1u);
}

}  // namespace
}  // namespace ruzizi
