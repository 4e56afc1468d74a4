#include "convert/convert.h"

int main(int argc, char** argv) {
    return ruzizi::run_converter({const_cast<const char* const*>(argv) + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)},
                         stdout);
}
