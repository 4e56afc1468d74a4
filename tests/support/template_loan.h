// A load context lent to a test that calls reader or frame internals directly, as a
// load would use it: a zeroed template over the given source stream, no error, for
// the length of a scope. Whatever the test left in the template at the end goes to
// free_module, so tables made by hand are counted as freed like those of a failed load.
#pragma once

#include <cstdio>

#include "loader/load_context.h"
#include "tests/support/support.h"

class TemplateLoan {
public:
    explicit TemplateLoan(std::FILE* source = nullptr);
    ~TemplateLoan();
    TemplateLoan(const TemplateLoan&) = delete;
    TemplateLoan& operator=(const TemplateLoan&) = delete;

    Module& record() { return load_.module(); }
    LoadContext& context() { return load_; }
    // What the template holds, moved into a new guarded record that the caller frees
    // with free_module, as a finished load hands it over; the template is left zeroed.
    [[nodiscard]] Module* take();

private:
    ByteSource source_;
    LoadOptions options_;
    LoadContext load_;
};
