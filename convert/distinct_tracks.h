// The distinct tracks found so far, in an open-addressing table keyed by a hash of
// their bytes, so each track costs one lookup instead of a scan over all survivors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruzizi {

class DistinctTracks {
public:
    explicit DistinctTracks(std::size_t expected) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        slots_.assign(size, Slot{});
    }

    // The number of the distinct track that `same(number)` finds equal to the track of
    // this hash, or -1 after adding it as `number`.
    template <class Same>
    long find_or_add(std::uint64_t hash, std::uint16_t number, Same&& same) {
        const auto check = static_cast<std::uint32_t>(hash >> 32);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (!slot.used) {
                slot = Slot{check, number, true};
                return -1;
            }
            if (slot.check == check && same(slot.number)) return slot.number;
        }
    }

private:
    // Eight bytes, so the table of a large module stays small.
    struct Slot {
        std::uint32_t check = 0;  // the high half of the hash; the low bits chose the slot
        std::uint16_t number = 0;
        bool used = false;
    };
    std::vector<Slot> slots_;
};

}  // namespace ruzizi
