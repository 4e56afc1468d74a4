// Track deduplication: each distinct track is kept once, in order of first appearance.
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "track/track.h"

namespace {
std::uint64_t track_hash(const std::uint8_t* track, std::size_t length) {
    // FNV-1a over 8-byte words, then the tail byte by byte.
    std::uint64_t h = 14695981039346656037ull;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, track + i, 8);
        h = (h ^ word) * 1099511628211ull;
        h ^= h >> 29;
    }
    for (; i < length; ++i) h = (h ^ track[i]) * 1099511628211ull;
    return h;
}

// Open-addressing table of the distinct tracks found so far, keyed by a hash of
// their bytes, so each track costs one lookup instead of a scan over all survivors.
class DistinctTracks {
public:
    explicit DistinctTracks(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        slots_.assign(size, Slot{});
    }

    // The number of the distinct track equal to `track`, or -1 after adding it as `number`.
    long find_or_add(const std::uint8_t* track, std::uint8_t* const* distinct, std::uint16_t number) {
        const std::size_t length = track_length(track);
        const std::uint64_t hash = track_hash(track, length);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (!slot.used) {
                slot = Slot{true, number, hash};
                return -1;
            }
            if (slot.hash == hash && tracks_equal(distinct[slot.number], track)) return slot.number;
        }
    }

private:
    struct Slot {
        bool used = false;
        std::uint16_t number = 0;
        std::uint64_t hash = 0;
    };
    std::vector<Slot> slots_;
};

void append_progress(std::string& out, unsigned percent) {
    char digits[4];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + percent % 10);
        percent /= 10;
    } while (percent != 0);
    out += "\rOptimizing ";
    while (n > 0) out += digits[--n];
    out += '%';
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

std::uint16_t optimize_tracks(Module* module) {
    const std::size_t count = module->track_count;
    // Sized like the track table it replaces: 4 bytes a pointer count towards the limit.
    auto** distinct = static_cast<std::uint8_t**>(guarded_table(count, 4, sizeof(std::uint8_t*)));
    if (distinct == nullptr) return 0;

    // Old track number to new: renumbering through this map in one pass over
    // pattern_tracks gives what replacing each number in turn would, because a new
    // number is never above its old one. Entries naming no track stay as they are.
    std::vector<std::uint16_t> renumber(count);
    DistinctTracks seen(count);
    std::uint16_t d = 0;
    std::size_t duplicates = 0;
    std::string progress;
    progress.reserve(count * 16 + 32);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t* track = module->tracks[k];
        long equal = track == nullptr ? -1 : seen.find_or_add(track, distinct, d);
        if (equal >= 0) {
            renumber[k] = static_cast<std::uint16_t>(equal);
            ++duplicates;
        } else {
            renumber[k] = d;
            distinct[d++] = track;
        }
        // The percentage is computed in 32 bits, as the progress line always was.
        append_progress(progress, static_cast<std::uint32_t>(k * 100) / static_cast<std::uint32_t>(count));
    }
    std::fputs(progress.c_str(), console());
    std::fprintf(console(), "\rOptimized %zu tracks\n", duplicates);

    const std::size_t entries = std::size_t{module->pattern_count} * module->channel_count;
    for (std::size_t i = 0; i < entries; ++i) {
        std::uint16_t& entry = module->pattern_tracks[i];
        if (entry < count) entry = renumber[entry];
    }
    // Duplicates are no longer referenced; only the survivors stay owned.
    for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t* track = module->tracks[k];
        if (track != nullptr && distinct[renumber[k]] != track) guarded_free(track);
    }
    guarded_free(module->tracks);
    module->tracks = distinct;
    module->track_count = d;
    return d;
}
