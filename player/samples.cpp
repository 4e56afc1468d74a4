// The sample bank: every sample's data as signed 16-bit frames, kept for players.
//
// The bank is process-wide because the load hooks are plain function pointers; a mutex
// guards it, since modules may be loaded and freed on several threads. The data do not
// go through the guarded allocator: a sample is often larger than its block limit.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include <ruzizi/player.h>

#include "loader/bytes.h"
#include "player/sample_read.h"

namespace ruzizi {
namespace {

struct Slot {
    std::unique_ptr<std::int16_t[]> frames;
    std::uint32_t count = 0;
    bool used = false;
};

constexpr std::size_t HANDLE_LIMIT = SAMPLE_BANK_HANDLES;
static_assert(HANDLE_LIMIT - 1 == INT16_MAX, "a handle is a non-negative int16 value");

// One slot for every handle there can be; pages of slots never used are never touched.
std::mutex bank_mutex;
Slot bank_slots[HANDLE_LIMIT];
std::size_t bank_end = 0;  // slots at and above it have never been used
constexpr std::size_t CHUNK_BYTES = 8192;
constexpr std::size_t FIRST_CAPACITY = 65536;  // frames

// The buffer grows with the data that actually arrive, never to a size the header
// merely declares: a damaged file may claim gigabytes.
bool grow(std::unique_ptr<std::int16_t[]>& frames, std::size_t& capacity, std::size_t need, std::size_t done) {
    if (need <= capacity) return true;
    std::size_t next = std::max<std::size_t>(capacity * 2, FIRST_CAPACITY);
    next = std::max(next, need);
    std::unique_ptr<std::int16_t[]> bigger{new (std::nothrow) std::int16_t[next]};
    if (!bigger) return false;
    if (done != 0) std::memcpy(bigger.get(), frames.get(), done * sizeof(std::int16_t));
    frames = std::move(bigger);
    capacity = next;
    return true;
}
}  // namespace

// Widen first and flip the sign bit of unsigned data, so every width ends as int16.
std::size_t decode_sample_frames(const std::uint8_t* bytes, std::size_t byte_count, const SampleInfo& sample,
                                 std::int16_t* out) {
    const bool wide = (sample.flags & SAMPLE_16BIT) != 0;
    const bool is_signed = (sample.flags & SAMPLE_SIGNED) != 0;
    const std::size_t frames = std::min<std::size_t>(sample.length, wide ? byte_count / 2 : byte_count);
    if (wide) {
        const unsigned flip = is_signed ? 0u : 0x8000u;
        for (std::size_t i = 0; i < frames; ++i) {
            const unsigned v = unsigned{le16_at(bytes + 2 * i)} ^ flip;
            out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));  // two's complement on purpose
        }
    } else {
        const unsigned flip = is_signed ? 0u : 0x80u;
        for (std::size_t i = 0; i < frames; ++i) {
            const unsigned v = (unsigned{bytes[i]} ^ flip) << 8;
            out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
        }
    }
    return frames;
}

int read_sample_frames(ByteSource& source, const SampleInfo& sample, ReadFrames& out) {
    const std::uint32_t count = sample.length;
    const std::size_t frame_bytes = (sample.flags & SAMPLE_16BIT) != 0 ? 2 : 1;
    std::unique_ptr<std::int16_t[]> frames;
    std::size_t capacity = 0;
    std::uint8_t chunk[CHUNK_BYTES];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min<std::size_t>(count - done, CHUNK_BYTES / frame_bytes);
        const std::size_t got = source.read_up_to(chunk, want * frame_bytes) / frame_bytes;
        if (got == 0) break;
        if (!grow(frames, capacity, std::min<std::size_t>(count, done + got), done)) return 0;
        (void)decode_sample_frames(chunk, got * frame_bytes, sample, frames.get() + done);
        done += got;
        if (got < want) break;  // cut short: the sample ends where its data do
    }
    out.frames = std::move(frames);
    out.count = static_cast<std::uint32_t>(done);
    return 1;
}

std::int16_t bank_sample(std::FILE* stream, SampleInfo* sample) {
    if (stream == nullptr || sample == nullptr) return -1;
    ReadFrames read;
    {
        ByteSource source(stream);  // leaves the stream right after the sample's data
        if (!read_sample_frames(source, *sample, read)) return -1;
    }

    std::lock_guard<std::mutex> lock{bank_mutex};
    std::size_t index = 0;
    while (index < bank_end && bank_slots[index].used) ++index;
    if (index >= HANDLE_LIMIT) {
        last_error = ERR_BANK_FULL;
        return -1;
    }
    if (index == bank_end) ++bank_end;
    bank_slots[index].frames = std::move(read.frames);
    bank_slots[index].count = read.count;
    bank_slots[index].used = true;
    return static_cast<std::int16_t>(index);
}

void unbank_sample(std::int16_t handle, SampleInfo*) {
    std::lock_guard<std::mutex> lock{bank_mutex};
    if (handle < 0 || static_cast<std::size_t>(handle) >= bank_end) return;
    Slot& slot = bank_slots[static_cast<std::size_t>(handle)];
    slot.frames.reset();
    slot.count = 0;
    slot.used = false;
}

void use_sample_bank() {
    set_sample_loader(bank_sample);
    set_sample_unloader(unbank_sample);
}

SampleFrames banked_frames(std::int16_t handle) {
    std::lock_guard<std::mutex> lock{bank_mutex};
    if (handle < 0 || static_cast<std::size_t>(handle) >= bank_end) return {nullptr, 0};
    const Slot& slot = bank_slots[static_cast<std::size_t>(handle)];
    if (!slot.used) return {nullptr, 0};
    return {slot.frames.get(), slot.count};
}

}  // namespace ruzizi
