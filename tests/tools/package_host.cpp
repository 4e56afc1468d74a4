// The host of package_plugin.cpp: opens the plugin with dlopen and prints the library
// version it reports and the song length of the module it loads.
//     package_host PLUGIN FILE
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::puts("Usage: package_host PLUGIN FILE");
        return 2;
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    using Version = const char* (*)();
    using SongLength = int (*)(const char*);
    auto version = reinterpret_cast<Version>(dlsym(plugin, "plugin_library_version"));
    auto song_length = reinterpret_cast<SongLength>(dlsym(plugin, "plugin_song_length"));
    if (version == nullptr || song_length == nullptr) {
        std::printf("dlsym failed: %s\n", dlerror());
        return 1;
    }
    std::printf("%s %d\n", version(), song_length(argv[2]));
    return dlclose(plugin) == 0 ? 0 : 1;
}
