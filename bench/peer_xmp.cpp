// Loads one module with libxmp and frees it: the peer's cost of what the converter
// does before it writes. peer_xmp <module>
#include <xmp.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    xmp_context context = xmp_create_context();
    const int loaded = xmp_load_module(context, argv[1]);
    if (loaded == 0) xmp_release_module(context);
    xmp_free_context(context);
    if (loaded != 0) std::fprintf(stderr, "%s: libxmp refused it (%d)\n", argv[1], loaded);
    return loaded == 0 ? 0 : 1;
}
