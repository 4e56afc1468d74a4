// A player plugin: a shared object the host opens with dlopen, with the library linked
// in (its static form, which must be position-independent for this) or loaded beside it
// (its shared form, whose per-thread loading state must then work in a dlopen'ed object).
#include <ruzizi/ruzizi.h>

#include <cstdio>

extern "C" const char* plugin_library_version() { return ruzizi::ruzizi_version(); }

// The song length of the module in the file, or -1 when it does not load.
extern "C" int plugin_song_length(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return -1;
    ruzizi::ModuleHandle module{ruzizi::load_module(file)};
    const int length = module ? module->song_length : -1;
    module.reset();
    std::fclose(file);
    return length;
}
