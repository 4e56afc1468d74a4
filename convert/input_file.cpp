// Inputs that cannot seek are read whole, so that every reader sees a file.
#include "convert/input_file.h"

#include <fcntl.h>
#if RUZIZI_LINUX_CALLS
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ruzizi {

namespace {
// A file of the process's own that goes when it is closed: in memory where Linux gives
// one (memfd_create), else the standard library's temporary file.
FileHandle scratch_file(std::string& reason) {
#if RUZIZI_LINUX_CALLS
    const int memory = memfd_create("ruzizi-input", MFD_CLOEXEC);
    if (memory < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    FileHandle copy{fdopen(memory, "w+b")};
    if (!copy) {
        reason = std::strerror(errno);
        close(memory);
    }
    return copy;
#else
    FileHandle copy{std::tmpfile()};
    if (!copy) reason = std::strerror(errno);
    return copy;
#endif
}

// The whole of a stream that cannot seek, in a scratch file read from its start. That
// file behaves as a file on disk does, seeks past its end included, so the readers take
// the same paths as on the file itself.
FileHandle read_whole(std::FILE* piped, std::string& reason) {
    FileHandle copy = scratch_file(reason);
    if (!copy) return nullptr;
    std::vector<char> chunk(64 * 1024);
    std::uint64_t total = 0;
    while (true) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), piped);
        if (got == 0) break;
        total += got;
        if (total > PIPED_INPUT_LIMIT) {
            reason = "the input is too large (more than 256 MiB)";
            return nullptr;
        }
        if (std::fwrite(chunk.data(), 1, got, copy.get()) != got) {
            reason = std::strerror(errno);
            return nullptr;
        }
    }
    if (std::ferror(piped) != 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    if (std::fflush(copy.get()) != 0 || std::fseek(copy.get(), 0, SEEK_SET) != 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    return copy;
}
}  // namespace

FileHandle open_input(const char* path, std::string& reason) {
    FileHandle file{std::fopen(path, "rb")};
    if (!file) {
        reason = std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        reason = "is a folder";
        return nullptr;
    }
    if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return file;
    return read_whole(file.get(), reason);
}

}  // namespace ruzizi
