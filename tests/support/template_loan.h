// The frame's template lent to a test that calls reader or frame internals directly,
// as a load would use it: zeroed, with the given source stream and no error, for the
// length of a scope. Whatever the test left in it at the end goes to free_module, so
// tables made by hand are counted as freed like those of a failed load.
#pragma once

#include <cstdio>

#include "tests/support/support.h"

class TemplateLoan {
public:
    explicit TemplateLoan(std::FILE* source = nullptr);
    ~TemplateLoan();
    TemplateLoan(const TemplateLoan&) = delete;
    TemplateLoan& operator=(const TemplateLoan&) = delete;

    Module& record() const { return module_template(); }
    // What the template holds, moved into a new guarded record that the caller frees
    // with free_module, as a finished load hands it over; the template is left zeroed.
    [[nodiscard]] Module* take() const;
};
