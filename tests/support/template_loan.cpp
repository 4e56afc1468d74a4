#include "tests/support/template_loan.h"

TemplateLoan::TemplateLoan(std::FILE* source)
    : source_(source), options_(default_load_options()), load_(source_, options_) {
    load_.module() = Module{};
    load_.module().source = source;
}

TemplateLoan::~TemplateLoan() {
    // A refusal the test armed for its own calls must not refuse the record that
    // carries the template's tables to free_module.
    fail_allocation_at(0);
    free_module(take());
}

Module* TemplateLoan::take() {
    auto* result = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
    if (result == nullptr) return nullptr;
    *result = load_.module();
    load_.module() = Module{};
    return result;
}
