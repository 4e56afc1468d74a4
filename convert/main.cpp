#include <cstdlib>

#include "convert/convert.h"

// __GLIBC__ comes with the C library's headers above.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A conversion's larger tables and blocks (track tables, the helpers' track
    // blocks, the stream's tables) last only while it runs. Taken from the heap
    // instead of a mapping of their own each, they come and go without a system call
    // and reuse the pages the conversion already touched, where every fresh page costs
    // a fault and every unmapping interrupts the processors the helpers run on.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
#endif
    bool stdout_closed = false;
    if (!ruzizi::fill_closed_standard_streams(stdout_closed)) return 1;
    ruzizi::set_standard_output_closed(stdout_closed);
    ruzizi::install_cleanup_handlers();
    return ruzizi::run_converter({const_cast<const char* const*>(argv) + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)},
                                 stdout);
}
