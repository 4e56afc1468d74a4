// What the readers that convert their tracks on helper threads share: the source's
// descriptor for the helpers' positioned reads, and what a threaded build means for
// the read.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include "loader/reader_kit.h"
#include "track/parallel.h"

namespace ruzizi {

// The source's descriptor, which positioned reads use without moving the stream; -1
// unless the source is a plain file, where a read at an offset gives what the
// stream gives after a seek there.
[[nodiscard]] inline int plain_source_descriptor() {
    const int fd = fileno(source());
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fd : -1;
}

// 1 when the helpers converted every track, 0 when one failed (last_error says why),
// -1 when they did not run and the tracks are converted on the loading thread.
[[nodiscard]] inline int helper_build_outcome(ParallelBuild build) {
    switch (build) {
    case ParallelBuild::DONE:
        return 1;
    case ParallelBuild::FAILED:
        return 0;
    case ParallelBuild::NOT_RUN:
        break;
    }
    return -1;
}

}  // namespace ruzizi
