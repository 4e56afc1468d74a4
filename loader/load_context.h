// What one load reads and builds with, passed to every probe and read: the source,
// the module template, the track builder, the reader's scratch, the untagged-MOD
// choice, the sample sink and where messages go. Nothing of a load lives anywhere
// else, so two threads may load two modules at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/byte_source.h"
#include "loader/messages.h"
#include "loader/module.h"
#include "readers/readers.h"
#include "track/track.h"

namespace ruzizi {

// What load_samples does with each sample that has data: load gets the source
// standing at the sample's data and returns a handle (negative: failure); unload gets
// the handle back when the module is freed.
struct SampleSink {
    std::int16_t (*load)(void* user, ByteSource& source, SampleInfo& sample) = nullptr;
    void (*unload)(void* user, std::int16_t handle, SampleInfo& sample) = nullptr;
    void* user = nullptr;
};

struct LoadOptions {
    bool untagged = false;  // accept untagged 15-sample MODs
    SampleSink samples;
    MessageSink messages;  // "Track overflow" and the like
};

// The sink that calls the process-wide sample hooks (on the stream under the source;
// a source that is not a stream fails every sample).
[[nodiscard]] SampleSink process_sample_sink();
// The process-wide settings: the untagged flag, the hooks, the console.
[[nodiscard]] LoadOptions default_load_options();

class LoadContext {
public:
    LoadContext(ByteSource& source, const LoadOptions& options);
    LoadContext(const LoadContext&) = delete;
    LoadContext& operator=(const LoadContext&) = delete;

    ByteSource& source() { return source_; }
    // The record the reader fills; zeroed with the defaults when the context is made.
    Module& module() { return module_; }
    TrackBuilder& builder() { return builder_; }
    ReaderScratch& scratch() { return scratch_; }
    [[nodiscard]] bool untagged() const { return options_.untagged; }
    [[nodiscard]] const MessageSink& messages() const { return options_.messages; }
    [[nodiscard]] const SampleSink& samples() const { return options_.samples; }

    // Table makers, sized by the template's counts. Each returns 1, or 0 with
    // ERR_ALLOC. The single-block limit is counted in the sizes the tables take on
    // the 16-bit platform the format was made for: 2 bytes a pattern_tracks entry, 4
    // bytes a track pointer, 27 bytes a sample record, so the same files load on every
    // host.
    [[nodiscard]] int make_pattern_tables();  // pattern_tracks numbered p*channels+c, rows 63
    [[nodiscard]] int make_track_table();     // track_count null entries
    [[nodiscard]] int make_sample_table();    // sample_count zeroed records, handle -1

private:
    ByteSource& source_;
    const LoadOptions& options_;
    Module module_{};
    TrackBuilder builder_;
    ReaderScratch scratch_;
};

// A module from the source, read by the first reader whose probe takes it: null with
// last_error on failure, nothing then left allocated. The module's source field is
// null; the caller knows its source.
[[nodiscard]] Module* load_module_from(ByteSource& source, const LoadOptions& options);
// The same with one reader of the table (a READER_* index), skipping the probes: for
// fuzzing and tests that must reach a reader's body whatever the bytes hold.
[[nodiscard]] Module* load_module_as(std::size_t reader_index, ByteSource& source, const LoadOptions& options);
// Every sample with data to the sink's load, in table order, the source moved to
// seek_pos where it is not 0: 1, or 0 with ERR_SAMPLE.
[[nodiscard]] int load_samples_from(Module* module, ByteSource& source, const SampleSink& sink);
// free_module with the sink's unload for every handle of 0 or more.
void free_module_with(Module* module, const SampleSink& sink);
// The index in readers[] of the first reader whose probe takes the source, or -1;
// nothing is allocated.
[[nodiscard]] int probe_format(ByteSource& source, bool untagged);

}  // namespace ruzizi
