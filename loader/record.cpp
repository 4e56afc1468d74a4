// Byte image of the persistent module header and of the persisted sample fields.
#include <cstring>

#include "loader/bytes.h"
#include "loader/module.h"

namespace ruzizi {

namespace {
// Offsets of the persistent header fields, packed without gaps.
constexpr std::size_t AT_CHANNELS = 0, AT_SONG_LENGTH = 1, AT_PATTERNS = 3, AT_TRACKS = 5, AT_SAMPLES = 7,
                      AT_SPEED = 9, AT_TEMPO = 10, AT_POSITIONS = 11, AT_PANNING = 267;
// Ties the last field to the declared size: 267 + 32 = 299, so a moved or widened field stops the
// build instead of shifting the file layout.
static_assert(AT_PANNING + 32 == MODULE_HEADER_BYTES);

// The 32-bit fields start at the odd offsets 3, 7 and 11, so they must be put together byte by
// byte, not read through a wider pointer.
constexpr std::size_t AT_RATE = 0, AT_VOLUME = 2, AT_LENGTH = 3, AT_LOOP_START = 7, AT_LOOP_END = 11, AT_FLAGS = 15;
static_assert(AT_FLAGS + 2 == SAMPLE_PERSIST_BYTES);
}  // namespace

void header_persist(const Module& m, std::uint8_t out[MODULE_HEADER_BYTES]) {
    out[AT_CHANNELS] = m.channel_count;
    // A song_length of 300 (0x012C) becomes 2C 01 in bytes 1 and 2.
    put_le16(out + AT_SONG_LENGTH, m.song_length);
    put_le16(out + AT_PATTERNS, m.pattern_count);
    put_le16(out + AT_TRACKS, m.track_count);
    put_le16(out + AT_SAMPLES, m.sample_count);
    out[AT_SPEED] = m.initial_speed;
    out[AT_TEMPO] = m.initial_tempo;
    // The length comes from the array in Module, which has to stay 256 bytes (267 - 11) or the
    // copy would run into the panning field.
    std::memcpy(out + AT_POSITIONS, m.positions, sizeof m.positions);
    std::memcpy(out + AT_PANNING, m.panning, sizeof m.panning);
}

// Mirrors header_persist field by field. Pointers such as tracks and samples keep what they held,
// so the tables must be made separately from the restored counts.
void header_restore(const std::uint8_t in[MODULE_HEADER_BYTES], Module& m) {
    m.channel_count = in[AT_CHANNELS];
    m.song_length = le16_at(in + AT_SONG_LENGTH);
    m.pattern_count = le16_at(in + AT_PATTERNS);
    m.track_count = le16_at(in + AT_TRACKS);
    m.sample_count = le16_at(in + AT_SAMPLES);
    m.initial_speed = in[AT_SPEED];
    m.initial_tempo = in[AT_TEMPO];
    std::memcpy(m.positions, in + AT_POSITIONS, sizeof m.positions);
    std::memcpy(m.panning, in + AT_PANNING, sizeof m.panning);
}

void sample_persist(const SampleInfo& s, std::uint8_t out[SAMPLE_PERSIST_BYTES]) {
    put_le16(out + AT_RATE, s.base_rate);
    out[AT_VOLUME] = s.volume;
    put_le32(out + AT_LENGTH, s.length);
    put_le32(out + AT_LOOP_START, s.loop_start);
    put_le32(out + AT_LOOP_END, s.loop_end);
    put_le16(out + AT_FLAGS, s.flags);
}

// Leaves handle as it was, since the image carries none.
void sample_restore(const std::uint8_t in[SAMPLE_PERSIST_BYTES], SampleInfo& s) {
    s.base_rate = le16_at(in + AT_RATE);
    s.volume = in[AT_VOLUME];
    s.length = le32_at(in + AT_LENGTH);
    s.loop_start = le32_at(in + AT_LOOP_START);
    s.loop_end = le32_at(in + AT_LOOP_END);
    s.flags = le16_at(in + AT_FLAGS);
}

}  // namespace ruzizi
