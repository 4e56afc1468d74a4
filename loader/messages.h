// Where a load's and a conversion's messages go ("Track overflow", the progress lines):
// a stream, a string, or nowhere.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace ruzizi {

struct MessageSink {
    void (*write)(void* user, const char* text, std::size_t bytes) = nullptr;
    void* user = nullptr;

    void put(const char* text, std::size_t bytes) const {
        if (write != nullptr && bytes != 0) write(user, text, bytes);
    }
    void put(const char* text) const { put(text, std::strlen(text)); }
};

inline void message_to_stream(void* stream, const char* text, std::size_t bytes) {
    std::fwrite(text, 1, bytes, static_cast<std::FILE*>(stream));
}
inline void message_to_string(void* string, const char* text, std::size_t bytes) {
    static_cast<std::string*>(string)->append(text, bytes);
}
[[nodiscard]] inline MessageSink messages_to(std::FILE* stream) { return {message_to_stream, stream}; }
[[nodiscard]] inline MessageSink messages_to(std::string& text) { return {message_to_string, &text}; }

}  // namespace ruzizi
