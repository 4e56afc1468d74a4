#include <fcntl.h>
#include <unistd.h>

#include "convert/convert.h"

int main(int argc, char** argv) {
    // A standard descriptor that is closed at start would be handed to the first file
    // the run opens, and the console would write into it; /dev/null takes its place.
    bool stdout_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (fd == STDOUT_FILENO) stdout_closed = true;
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return 1;
    }
    ruzizi::set_standard_output_closed(stdout_closed);
    ruzizi::install_cleanup_handlers();
    return ruzizi::run_converter({const_cast<const char* const*>(argv) + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)},
                                 stdout);
}
