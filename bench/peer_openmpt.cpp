// Loads one module with libopenmpt from the file's bytes and frees it: the peer's
// cost of what the converter does before it writes. peer_openmpt <module>
#include <libopenmpt/libopenmpt.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) return 1;
    std::vector<char> bytes;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(in);
    openmpt_module* module = openmpt_module_create_from_memory2(bytes.data(), bytes.size(), nullptr, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr, nullptr);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: libopenmpt refused it\n", argv[1]);
        return 1;
    }
    openmpt_module_destroy(module);
    return 0;
}
