// orbplay and the SDL example run through the shell against SDL's disk audio driver,
// which writes what the device is handed to a file: no sound card needed.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <algorithm>

namespace orbplay_run {

struct Run {
    int status;
    std::string out;
};

// Standard error goes where the command says; standard input is /dev/null.
inline Run shell(const std::string& command) {
    std::FILE* pipe = popen((command + " </dev/null").c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A fresh folder, removed with what it holds at the end of its scope.
class TempFolder {
public:
    TempFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "orbplay-XXXXXX").string();
        if (mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void put_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The disk driver writing to `file`; `delay_ms` is how long it waits for each device
// buffer (1024 frames), so 1 runs about twenty times faster than real time.
inline std::string disk_device(const std::filesystem::path& file, int delay_ms) {
    std::string env = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + file.string() + "'";
    if (delay_ms >= 0) env += " SDL_DISKAUDIODELAY=" + std::to_string(delay_ms);
    return env;
}

// 16-bit frames of `width` samples, host order (the disk driver writes the device's
// native format, AUDIO_S16SYS).
struct Frames {
    std::vector<std::int16_t> samples;
    unsigned width = 2;

    static Frames of_file(const std::filesystem::path& path, unsigned width) {
        const std::string bytes = slurp(path);
        Frames f;
        f.width = width;
        f.samples.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < f.samples.size(); ++i)
            f.samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                                     static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
        return f;
    }
    [[nodiscard]] std::size_t size() const { return samples.size() / width; }
    [[nodiscard]] bool silent(std::size_t frame) const {
        for (unsigned c = 0; c < width; ++c)
            if (samples[frame * width + c] != 0) return false;
        return true;
    }
    // The first frame at or after `from` that is not silent, or size().
    [[nodiscard]] std::size_t sound_from(std::size_t from) const {
        while (from < size() && silent(from)) ++from;
        return from;
    }
    // Whether frames [at, at + other.size() - other_from) equal other's frames from other_from.
    [[nodiscard]] bool holds_at(std::size_t at, const Frames& other, std::size_t other_from = 0) const {
        const std::size_t n = other.size() - other_from;
        if (at + n > size()) return false;
        return std::equal(other.samples.begin() + static_cast<std::ptrdiff_t>(other_from * width), other.samples.end(),
                          samples.begin() + static_cast<std::ptrdiff_t>(at * width));
    }
    // The first frame from which the two differ, from their given starts.
    [[nodiscard]] std::size_t first_difference(std::size_t at, const Frames& other, std::size_t other_from) const {
        std::size_t i = 0;
        while (at + i < size() && other_from + i < other.size()) {
            for (unsigned c = 0; c < width; ++c)
                if (samples[(at + i) * width + c] != other.samples[(other_from + i) * width + c]) return i;
            ++i;
        }
        return i;
    }
    [[nodiscard]] bool silent_from(std::size_t from) const { return sound_from(from) == size(); }
};

}  // namespace orbplay_run
