// The fuzz target of every reader of the table and the file-name extensions of its
// format, one line each: "mod mod", "m669 669", ... The targets are named as the
// readers' entries (mod_reader, m669_reader), which the fuzz build takes from the
// same table; a name that begins with a digit takes an "m" before it.
#include <cctype>
#include <cstdio>
#include <string>

#include "readers/readers.h"

int main() {
    for (const ruzizi::Reader* reader : ruzizi::readers) {
        std::string name;
        for (const char* c = reader->name; *c != '\0'; ++c) name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) != 0) name.insert(0, "m");
        std::printf("%s", name.c_str());
        for (std::string_view extension : reader->extensions) std::printf(" %.*s", static_cast<int>(extension.size()), extension.data());
        std::printf("\n");
    }
    return 0;
}
