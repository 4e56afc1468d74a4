// The library's private side of the module record: its byte image in ORB files, the
// console for in-run messages, and the loads the frame offers beside the public ones.
#pragma once

#include <ruzizi/ruzizi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ruzizi {

// The persistent header is 299 bytes in the ORB file, each sample entry 17 bytes
// before its name; both are written field by field, little-endian, independent of the
// host's padding and byte order.
inline constexpr std::size_t MODULE_HEADER_BYTES = 299;
inline constexpr std::size_t SAMPLE_PERSIST_BYTES = 17;
// The bytes a sample entry takes in the image: its persisted fields, then its name
// as a string (a 16-bit length and the text).
[[nodiscard]] inline constexpr std::size_t sample_entry_bytes(std::size_t name_length) {
    return SAMPLE_PERSIST_BYTES + 2 + name_length;
}
// The magic in front of every ORB file; it is the format's only version mark.
inline constexpr std::uint8_t ORB_MAGIC[4] = {'O', 'R', '0', '0'};

void header_persist(const Module& module, std::uint8_t out[MODULE_HEADER_BYTES]);
void header_restore(const std::uint8_t in[MODULE_HEADER_BYTES], Module& module);
void sample_persist(const SampleInfo& sample, std::uint8_t out[SAMPLE_PERSIST_BYTES]);
void sample_restore(const std::uint8_t in[SAMPLE_PERSIST_BYTES], SampleInfo& sample);

// Base rates in Hz for the finetune values 0..15 (8..15 stand for -8..-1).
inline constexpr std::uint16_t finetune_rates[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                                     7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};

// Where the messages of a load through the public loader go ("Track overflow"): a
// process-wide setting, standard output unless a caller installs another stream.
// Loads through a context take theirs from its options.
std::FILE* console();
void set_console(std::FILE* stream);

// 1 when the stream holds a module of a format the readers take, other than ORB (the
// probes in their order, the first that answers deciding; an untagged MOD counts when
// its header is plausible, whether or not untagged MODs are allowed).
[[nodiscard]] int stream_holds_module(std::FILE* stream);

// Read with one reader of the table (a READER_* index), skipping the probes. For
// fuzzing and tests that must reach a reader's body whatever the bytes hold.
[[nodiscard]] Module* load_module_as(std::size_t reader_index, std::FILE* stream);

}  // namespace ruzizi
