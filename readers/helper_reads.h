// The source as the readers that convert their tracks on helper threads read it:
// with positioned reads of their own, which leave the stream where it is.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "loader/reader_kit.h"
#include "track/parallel.h"

namespace ruzizi {

// The source's descriptor, which positioned reads use without moving the stream; -1
// unless the source is a plain file, where a read at an offset gives what the
// stream gives after a seek there. `size` receives the file's length in bytes.
[[nodiscard]] inline int plain_source_descriptor(off_t& size) {
    const int fd = fileno(source());
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    size = st.st_size;
    return fd;
}

[[nodiscard]] inline int plain_source_descriptor() {
    off_t size = 0;
    return plain_source_descriptor(size);
}

// A plain source as a helper's run reads it from where the stream stands.
struct PlainSource {
    int fd = -1;
    long start = -1;  // where the stream stands
    off_t size = 0;   // the file's length in bytes
};

// Whether the source is a plain file and its stream knows where it stands.
[[nodiscard]] inline bool plain_source(PlainSource& src) {
    src.fd = plain_source_descriptor(src.size);
    src.start = std::ftell(source());
    return src.fd >= 0 && src.start >= 0;
}

// Whether all `bytes` bytes at offset `at` of the descriptor came: a file that shrank
// since it was measured gives fewer, as the stream would.
[[nodiscard]] inline bool read_whole_at(int fd, std::uint8_t* into, std::size_t bytes, off_t at) {
    return pread(fd, into, bytes, at) == static_cast<ssize_t>(bytes);
}

// A helper run's own buffer of `bytes` bytes, or null. A run that cannot have it ends
// without its tracks, and the load then converts them on its own thread.
[[nodiscard]] inline std::unique_ptr<std::uint8_t[]> run_buffer(std::size_t bytes) {
    return std::unique_ptr<std::uint8_t[]>{new (std::nothrow) std::uint8_t[bytes]};
}

// Ends a helper's run at a track that failed for `why`: the load fails there, with
// that error, as it would on one thread.
inline void fail_run(TrackSink& sink, ErrorCode why) {
    last_error = why;
    (void)sink.put(nullptr);
}

}  // namespace ruzizi
