// ORB: the converter's own format, a front-to-back image of the module record. The
// reader takes every count from the stored header and every size from a length
// prefix; the sample data stay in the stream behind the last track.
#include <algorithm>
#include <cstring>

#include "loader/load_context.h"
#include "loader/reader_kit.h"
#include "readers/readers.h"
#include "track/track.h"

namespace ruzizi {

namespace {
// The most channels a module record holds (its panning table has 32 entries).
constexpr std::uint8_t ORB_MAX_CHANNELS = 32;

bool orb_magic_ok(const std::uint8_t (&magic)[sizeof ORB_MAGIC]) { return std::memcmp(magic, ORB_MAGIC, sizeof ORB_MAGIC) == 0; }

// A length word; a word that cannot be read whole counts as missing.
bool orb_read_length(LoadContext& load, std::uint16_t& n) {
    std::uint8_t word[2];
    if (!load.source().read(word, 2)) return false;
    n = le16_at(word);
    return true;
}

// A string field as a new NUL-terminated string, or null for an empty field. A block
// that cannot be allocated leaves the string null; its text is stepped over all the
// same, so the fields behind it are read from the right place. A text cut short by
// the end of the file ends where the file does.
char* orb_read_string(LoadContext& load) {
    std::uint16_t n = 0;
    if (!orb_read_length(load, n) || n == 0) return nullptr;
    ErrorCode before = last_error;
    auto* text = static_cast<char*>(guarded_calloc(std::size_t{n} + 1, 1));
    last_error = before;
    if (text == nullptr) {
        (void)load.source().skip(n);
        return nullptr;
    }
    (void)load.source().read(text, n);
    return text;
}

// A track is walked by its row headers up to its terminator, so a stored track must
// end with the terminator exactly at its stored length and no record may run past it.
bool orb_track_well_formed(const std::uint8_t* track, std::size_t n) {
    std::size_t at = 0;
    RecordStep step;
    while ((step = next_record(track, at, n)) == RecordStep::NEXT) {
    }
    return step == RecordStep::END && at == n - 1;
}

// One track field: 1 with the track (null for a stored length of 0), or 0 with the
// error set.
[[nodiscard]] int orb_read_track(LoadContext& load, std::uint8_t*& track) {
    track = nullptr;
    std::uint16_t n = 0;
    if (!orb_read_length(load, n)) return fail(ERR_TRACK);
    if (n == 0) return 1;
    auto* block = static_cast<std::uint8_t*>(guarded_malloc(n));
    if (block == nullptr) return 0;
    if (!load.source().read(block, n) || !orb_track_well_formed(block, n)) {
        guarded_free(block);
        return fail(ERR_TRACK);
    }
    track = block;
    return 1;
}

void orb_read_pattern_tracks(LoadContext& load, Module& m) {
    // Values whose bytes are missing keep the frame's default numbering.
    const std::size_t entries = std::size_t{m.pattern_count} * m.channel_count;
    std::uint8_t chunk[512];
    for (std::size_t done = 0; done < entries;) {
        std::size_t want = std::min(entries - done, sizeof chunk / 2);
        std::size_t got = load.source().read_up_to(chunk, 2 * want) / 2;
        for (std::size_t i = 0; i < got; ++i) m.pattern_tracks[done + i] = le16_at(chunk + 2 * i);
        if (got < want) return;
        done += got;
    }
}
int orb_probe(LoadContext& load) {
    std::uint8_t magic[sizeof ORB_MAGIC];
    (void)load.source().rewind();
    return load.source().read(magic) && orb_magic_ok(magic);
}

int orb_read(LoadContext& load) {
    Module& m = load.module();
    (void)load.source().seek(sizeof ORB_MAGIC);
    std::uint8_t header[MODULE_HEADER_BYTES];
    if (!load.source().read(header)) return fail(ERR_HEADER);
    header_restore(header, m);
    // Only a damaged file can claim more channels than the record holds; every table
    // and every consumer would have to check it again.
    if (m.channel_count > ORB_MAX_CHANNELS) return fail(ERR_HEADER);
    m.title = orb_read_string(load);
    m.mod_type = orb_read_string(load);
    if (!load.make_sample_table() || !load.make_track_table() || !load.make_pattern_tables()) return 0;

    for (std::size_t i = 0; i < m.sample_count; ++i) {
        // Bytes missing at the end of the file leave the fields at 0.
        std::uint8_t persisted[SAMPLE_PERSIST_BYTES] = {};
        (void)load.source().read(persisted, sizeof persisted);
        sample_restore(persisted, m.samples[i]);
        m.samples[i].name = orb_read_string(load);
        m.samples[i].seek_pos = 0;
    }
    (void)load.source().read(m.pattern_rows, m.pattern_count);
    orb_read_pattern_tracks(load, m);
    for (std::size_t i = 0; i < m.track_count; ++i) {
        if (!orb_read_track(load, m.tracks[i])) return 0;
    }
    return 1;
}
}  // namespace

// An ORB keeps the mod_type of the module it came from, and is played by that type's rules.
constexpr std::string_view orb_names[] = {"orb"};
const Reader orb_reader = {"ORB", orb_probe, orb_read, {0, 0, 0}, 0, orb_names, {}, {}, nullptr, true};

}  // namespace ruzizi
