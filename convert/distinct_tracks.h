// The distinct tracks found so far, in an open-addressing table keyed by a hash of
// their bytes, so each track costs one lookup instead of a scan over all survivors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ruzizi {

class DistinctTracks {
public:
    // The lookups of a module's tracks reach nearly every page of the table, so it is
    // written empty at once: each page is then mapped by one fault, where a zeroed
    // block from the system would take a second one at its first write.
    explicit DistinctTracks(std::size_t expected) {
        while (size_ < expected * 2) size_ *= 2;
        slots_.reset(new Slot[size_]());
    }

    // The number of the distinct track that `same(number)` finds equal to the track of
    // this hash, or -1 after adding it as `number`.
    template <class Same>
    long find_or_add(std::uint64_t hash, std::uint16_t number, Same&& same) {
        const auto check = static_cast<std::uint32_t>(hash >> 32);
        const std::size_t mask = size_ - 1;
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
        std::uint32_t check;  // the high half of the hash; the low bits chose the slot
        std::uint16_t number;
        bool used;
    };
    std::size_t size_ = 16;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace ruzizi
