// Reading a sample's stored data into signed 16-bit frames: what the bank keeps, and
// what the C interface keeps with each module it loads.
#pragma once

#include <cstdint>
#include <memory>

#include <ruzizi/ruzizi.h>

#include "loader/byte_source.h"

namespace ruzizi {

struct ReadFrames {
    std::unique_ptr<std::int16_t[]> frames;  // null when there were none
    std::uint32_t count = 0;
};

// The sample's data from where the source stands, decoded as decode_sample_frames does:
// at most sample.length frames, fewer when the data end first (a sample cut short keeps
// the frames that are there). 1, or 0 when memory runs out.
[[nodiscard]] int read_sample_frames(ByteSource& source, const SampleInfo& sample, ReadFrames& out);

}  // namespace ruzizi
