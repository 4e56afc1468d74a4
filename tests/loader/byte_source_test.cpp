// One load through the byte source, whatever holds the bytes: a stream, memory or a
// caller's functions give the same module, the same messages and the same error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "loader/load_context.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"

namespace {
using ByteSources = LeakCheckedTest;

// Bytes in memory as a caller's read, seek and tell see them.
struct CallerBytes {
    const Bytes* bytes;
    std::uint64_t at = 0;
};
std::size_t caller_read(void* user, void* into, std::size_t n) {
    auto& c = *static_cast<CallerBytes*>(user);
    const std::uint64_t left = c.at < c.bytes->size() ? c.bytes->size() - c.at : 0;
    const std::size_t got = n < left ? n : static_cast<std::size_t>(left);
    if (got != 0) std::memcpy(into, c.bytes->data() + c.at, got);
    c.at += got;
    return got;
}
int caller_seek(void* user, std::uint64_t offset) {
    static_cast<CallerBytes*>(user)->at = offset;
    return 0;
}
std::int64_t caller_tell(void* user) { return static_cast<std::int64_t>(static_cast<CallerBytes*>(user)->at); }

// What a load gave, in a form two loads can be compared in.
struct Result {
    ErrorCode error = ERR_NONE;
    std::string messages;
    Bytes image;  // the module's fields, tables and tracks
};

void add_text(Bytes& out, const char* text) {
    if (text != nullptr) out.insert(out.end(), text, text + std::strlen(text));
    out.push_back(0xFF);
}

Result load_through(ByteSource& source) {
    Result r;
    LoadOptions options;
    options.untagged = true;
    options.messages = messages_to(r.messages);
    Module* m = load_module_from(source, options);
    r.error = last_error;
    if (m == nullptr) return r;
    std::uint8_t header[MODULE_HEADER_BYTES];
    header_persist(*m, header);
    r.image.assign(header, header + sizeof header);
    add_text(r.image, m->title);
    add_text(r.image, m->mod_type);
    for (std::size_t i = 0; i < m->sample_count; ++i) {
        std::uint8_t entry[SAMPLE_PERSIST_BYTES];
        sample_persist(m->samples[i], entry);
        r.image.insert(r.image.end(), entry, entry + sizeof entry);
        add_text(r.image, m->samples[i].name);
    }
    r.image.insert(r.image.end(), m->pattern_rows, m->pattern_rows + m->pattern_count);
    for (std::size_t i = 0; i < std::size_t{m->pattern_count} * m->channel_count; ++i) {
        r.image.push_back(static_cast<std::uint8_t>(m->pattern_tracks[i]));
        r.image.push_back(static_cast<std::uint8_t>(m->pattern_tracks[i] >> 8));
    }
    for (std::size_t i = 0; i < m->track_count; ++i) {
        const Bytes track = m->tracks[i] != nullptr ? track_bytes(m->tracks[i]) : Bytes{0xFF};
        r.image.insert(r.image.end(), track.begin(), track.end());
    }
    free_module_with(m, SampleSink{});
    return r;
}
}  // namespace

// Every corpus module, whole and cut in half, loads from a file, from memory and
// through a caller's functions (that say their size, as Mod's Grave files are told by
// theirs) to the same module, messages and error, and each source is left where the
// reader's last byte was taken.
TEST_F(ByteSources, EveryCorpusModuleLoadsAlikeFromAFileFromMemoryAndThroughCallbacks) {
    SKIP_WITHOUT_CORPUS();
    for (const auto& path : corpus_files(all_extensions())) {
        const Bytes whole = read_file(path);
        for (const std::size_t keep : {whole.size(), whole.size() / 2}) {
            SCOPED_TRACE(path.filename().string() + " " + std::to_string(keep));
            const Bytes bytes(whole.begin(), whole.begin() + static_cast<long>(keep));
            FilePtr file = file_of(bytes);
            Result from_file;
            long file_left_at = 0;
            {
                ByteSource source(file.get());
                from_file = load_through(source);
            }
            file_left_at = std::ftell(file.get());
            ByteSource memory(bytes.data(), bytes.size());
            const Result from_memory = load_through(memory);
            CallerBytes caller{&bytes};
            ByteSource callbacks(caller_read, caller_seek, caller_tell, &caller, bytes.size());
            const Result from_callbacks = load_through(callbacks);
            EXPECT_EQ(from_memory.error, from_file.error);
            EXPECT_EQ(from_memory.messages, from_file.messages);
            EXPECT_EQ(from_memory.image, from_file.image);
            EXPECT_EQ(from_callbacks.error, from_file.error);
            EXPECT_EQ(from_callbacks.messages, from_file.messages);
            EXPECT_EQ(from_callbacks.image, from_file.image);
            if (from_file.error == ERR_NONE) {
                EXPECT_EQ(memory.tell(), file_left_at);
                EXPECT_EQ(callbacks.tell(), file_left_at);
            }
        }
    }
}

// Peeked bytes that were not taken go back before the next read, on every kind of
// source, and seeks past the end succeed with short reads after them.
TEST_F(ByteSources, PeekedBytesGoBackAndSeeksPastTheEndReadShort) {
    Bytes bytes(10000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    FilePtr file = file_of(bytes);
    CallerBytes caller{&bytes};
    ByteSource from_file(file.get());
    ByteSource from_memory(bytes.data(), bytes.size());
    ByteSource from_callbacks(caller_read, caller_seek, caller_tell, &caller);
    for (ByteSource* source : {&from_file, &from_memory, &from_callbacks}) {
        ASSERT_TRUE(source->seek(100));
        const auto ahead = source->peek(6);
        ASSERT_GE(ahead.size(), 6u);
        EXPECT_EQ(ahead[0], bytes[100]);
        source->take(3);
        std::uint8_t next = 0;
        ASSERT_TRUE(source->read_byte(next));
        EXPECT_EQ(next, bytes[103]);
        EXPECT_EQ(source->tell(), 104);
        EXPECT_TRUE(source->seek(20000));
        std::uint8_t two[2];
        EXPECT_FALSE(source->read(two));
        EXPECT_EQ(source->tell(), 20000);
        EXPECT_TRUE(source->skip(-19990));
        EXPECT_EQ(source->tell(), 10);
        EXPECT_FALSE(source->skip(-11));
    }
    EXPECT_EQ(from_file.size(), 10000u);
    EXPECT_EQ(from_memory.size(), 10000u);
    EXPECT_EQ(from_callbacks.size(), UINT64_MAX);  // the caller did not say
}

// Readers whose data end only where their contents say (ULT tracks, S3M patterns)
// take bytes through the look-ahead, and what follows is read from the stream itself:
// the stream must stand right after the last byte taken, across refills too, and a
// peek comes up short only at the end.
TEST_F(ByteSources, LookAheadHandsOutTheStreamInOrderAndGivesBackWhatWasNotTaken) {
    Bytes bytes(3 * ByteSource::LOOK_AHEAD_BYTES + 100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    FilePtr file = file_of(bytes);
    {
        ByteSource source(file.get());
        std::size_t taken = 0;
        // Steps of 3 and 5 bytes make the look-ahead's end fall inside a request.
        for (std::size_t step = 3; taken + step <= bytes.size() - 50; step = 8 - step) {
            const std::span<const std::uint8_t> got = source.peek(step);
            ASSERT_GE(got.size(), step);
            EXPECT_EQ(got[0], bytes[taken]);
            EXPECT_EQ(got[step - 1], bytes[taken + step - 1]);
            source.take(step);
            taken += step;
        }
        EXPECT_EQ(source.tell(), static_cast<std::int64_t>(taken));
        EXPECT_EQ(source.peek(100).size(), bytes.size() - taken);
        source.take(10);
        taken += 10;
        source.settle();
        EXPECT_EQ(std::ftell(file.get()), static_cast<long>(taken));
        EXPECT_EQ(std::fgetc(file.get()), static_cast<int>(bytes[taken]));
    }
}
