// orbplay built without SDL2: files only.
#include <cstdio>

#include "tools/orbplay.h"

namespace ruzizi {
namespace {
int no_sound() {
    std::fputs("orbplay: built without SDL2, so it writes files only (orbplay IN OUT.wav)\n", stderr);
    return 1;
}
}  // namespace

int play_files(const Options&) { return no_sound(); }
int list_output_devices() { return no_sound(); }

}  // namespace ruzizi
