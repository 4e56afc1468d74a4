/*
 * Readies the standard descriptors and signal handling, then returns the converter's exit status.
 */
#include <cstddef>

#include "convert/convert.h"

int main(int argc, char** argv) {
    bool stdout_closed = false;
    // Must come first: a file opened earlier could land on descriptor 0, 1 or 2.
    if (!ruzizi::fill_closed_standard_streams(stdout_closed)) return 1;
    ruzizi::set_standard_output_closed(stdout_closed);
    ruzizi::install_cleanup_handlers();
    return ruzizi::run_converter({const_cast<const char* const*>(argv) + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)},
                                 stdout);
}
