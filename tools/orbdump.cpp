/*
 * Passes the arguments after the program name to run_orbdump with stdout and stderr.
 */
#include "tools/orbdump_lib.h"

int main(int argc, char** argv) {
    return ruzizi::run_orbdump({const_cast<const char* const*>(argv) + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)},
                       stdout, stderr);
}
