// Track deduplication: each distinct track is kept once, in order of first appearance.
#include "convert/dedup.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "convert/distinct_tracks.h"
#include "loader/reader_kit.h"
#include "track/track.h"

namespace ruzizi {

namespace {
// track_length of every track (0 for a null one). A walk from header to header is one
// chain of dependent loads, so four tracks are walked side by side, where the four
// chains overlap.
void measure_tracks(std::uint8_t* const* tracks, std::size_t count, std::size_t* lengths) {
    static constexpr std::uint8_t no_track[1] = {0};
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const std::uint8_t* start[4];
        for (std::size_t l = 0; l < 4; ++l) start[l] = tracks[k + l] != nullptr ? tracks[k + l] : no_track;
        std::size_t at0 = 0, at1 = 0, at2 = 0, at3 = 0;
        for (;;) {
            // A header of size 0 ends its track (or stands in a damaged one): that
            // walk stays where it is until the others have ended too.
            const std::uint8_t h0 = start[0][at0], h1 = start[1][at1], h2 = start[2][at2], h3 = start[3][at3];
            if (record_size(static_cast<std::uint8_t>(h0 | h1 | h2 | h3)) == 0) break;
            at0 += record_size(h0);
            at1 += record_size(h1);
            at2 += record_size(h2);
            at3 += record_size(h3);
        }
        const std::size_t at[4] = {at0, at1, at2, at3};
        for (std::size_t l = 0; l < 4; ++l) lengths[k + l] = tracks[k + l] != nullptr ? at[l] + 1 : 0;
    }
    for (; k < count; ++k) lengths[k] = tracks[k] != nullptr ? track_length(tracks[k]) : 0;
}

// The progress lines, one for every track, written in chunks: a write for each track
// would cost more than the deduplication itself. The percentage changes a hundred
// times at most, so its line is formatted only when it does.
class Progress {
public:
    explicit Progress(const MessageSink& messages) : messages_(messages) {}

    void add(unsigned percent) {
        if (percent != line_percent_) format(percent);
        if (used_ + sizeof line_ > sizeof text_) flush();
        // The whole line buffer goes in, and only the line's own bytes count.
        std::memcpy(text_ + used_, line_, sizeof line_);
        used_ += line_bytes_;
    }
    void flush() {
        messages_.put(text_, used_);
        used_ = 0;
    }

private:
    static constexpr std::size_t PREFIX = 12;  // "\rOptimizing "

    void format(unsigned percent) {
        line_percent_ = percent;
        char digits[10];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + percent % 10);
            percent /= 10;
        } while (percent != 0);
        std::memcpy(line_, "\rOptimizing ", PREFIX);
        line_bytes_ = PREFIX;
        while (n > 0) line_[line_bytes_++] = digits[--n];
        line_[line_bytes_++] = '%';
    }

    char line_[PREFIX + 11] = {};  // ten digits and "%"
    std::size_t line_bytes_ = 0;
    unsigned line_percent_ = UINT_MAX;  // no line formatted yet; a percentage never reaches it
    const MessageSink& messages_;
    char text_[4096];
    std::size_t used_ = 0;
};

// A progress line for every track, then the result line.
void report_progress(std::size_t count, std::size_t duplicates, const MessageSink& messages) {
    Progress progress(messages);
    for (std::size_t k = 0; k < count; ++k) {
        // The percentage is computed in 32 bits and truncated.
        progress.add(static_cast<std::uint32_t>(k * 100) / static_cast<std::uint32_t>(count));
    }
    progress.flush();
    char line[48];
    const int n = std::snprintf(line, sizeof line, "\rOptimized %zu tracks\n", duplicates);
    messages.put(line, static_cast<std::size_t>(n));
}

// The steps of the deduplication, in the order it takes them.

// Finds the distinct tracks in order of first appearance: distinct[d] is the d-th,
// renumber[k] the new number of old track k, and the survivors' lengths move down to
// their new numbers as they are found (a new number is never above the old one, whose
// length has then been used). Prints the progress and the result line.
std::uint16_t find_distinct(std::uint8_t* const* tracks, std::size_t count, std::size_t* lengths,
                            std::uint8_t** distinct, std::uint16_t* renumber, const MessageSink& messages) {
    DistinctTracks seen(count);
    std::uint16_t d = 0;
    std::size_t duplicates = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t* track = tracks[k];
        long equal = -1;
        if (track != nullptr) {
            const std::uint64_t hash = track_hash(track, lengths[k]);
            const std::size_t length = lengths[k];
            // Lengths come with the tracks: unequal lengths need no byte compared.
            equal = seen.find_or_add(hash, d, [track, length, distinct, lengths](std::uint16_t number) {
                return lengths[number] == length && bytes_equal(distinct[number], track, length);
            });
        }
        if (equal >= 0) {
            renumber[k] = static_cast<std::uint16_t>(equal);
            ++duplicates;
        } else {
            renumber[k] = d;
            lengths[d] = lengths[k];
            distinct[d++] = track;
        }
    }
    report_progress(count, duplicates, messages);
    return d;
}

// Renumbering through the map in one pass over pattern_tracks gives what replacing
// each number in turn would, because a new number is never above its old one.
// Entries naming no track stay as they are.
void renumber_patterns(Module& module, const std::uint16_t* renumber, std::size_t count) {
    const std::size_t entries = std::size_t{module.pattern_count} * module.channel_count;
    for (std::size_t i = 0; i < entries; ++i) {
        std::uint16_t& entry = module.pattern_tracks[i];
        if (entry < count) entry = renumber[entry];
    }
}

// Duplicates are no longer referenced; only the survivors stay owned.
void free_duplicates(const Module& module, std::uint8_t* const* distinct, const std::uint16_t* renumber) {
    for (std::size_t k = 0; k < module.track_count; ++k) {
        std::uint8_t* track = module.tracks[k];
        if (track != nullptr && distinct[renumber[k]] != track) guarded_free(track);
    }
}
}  // namespace

int tracks_equal(const std::uint8_t* a, const std::uint8_t* b) {
    if (a == nullptr || b == nullptr) return 0;
    std::size_t length = track_length(a);
    return length == track_length(b) && bytes_equal(a, b, length);
}

void remap_track_index(Module* module, std::uint16_t old_number, std::uint16_t new_number) {
    const std::size_t entries = std::size_t{module->pattern_count} * module->channel_count;
    for (std::size_t i = 0; i < entries; ++i) {
        if (module->pattern_tracks[i] == old_number) module->pattern_tracks[i] = new_number;
    }
}

std::uint16_t optimize_tracks(Module* module, const MessageSink& messages) {
    std::vector<std::size_t> lengths;
    return optimize_tracks(module, lengths, messages);
}

std::uint16_t optimize_tracks(Module* module, std::vector<std::size_t>& track_lengths, const MessageSink& messages) {
    track_lengths.clear();
    const std::size_t count = module->track_count;
    // Sized like the track table it replaces: 4 bytes a pointer count towards the limit.
    auto** distinct = static_cast<std::uint8_t**>(guarded_table(count, 4, sizeof(std::uint8_t*)));
    if (distinct == nullptr) return 0;

    // Every track is measured once; the lengths serve the lookups and then the writer.
    std::vector<std::size_t> lengths(count);
    measure_tracks(module->tracks, count, lengths.data());
    std::vector<std::uint16_t> renumber(count);
    const std::uint16_t kept = find_distinct(module->tracks, count, lengths.data(), distinct, renumber.data(), messages);
    renumber_patterns(*module, renumber.data(), count);
    free_duplicates(*module, distinct, renumber.data());

    guarded_free(module->tracks);
    module->tracks = distinct;
    module->track_count = kept;
    lengths.resize(kept);
    track_lengths = std::move(lengths);
    return kept;
}

}  // namespace ruzizi
