#include "tests/support/template_loan.h"

TemplateLoan::TemplateLoan(std::FILE* source) {
    module_template() = Module{};
    module_template().source = source;
    last_error = ERR_NONE;
}

TemplateLoan::~TemplateLoan() {
    // A refusal the test armed for its own calls must not refuse the record that
    // carries the template's tables to free_module.
    fail_allocation_at(0);
    free_module(take());
}

Module* TemplateLoan::take() const {
    auto* result = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
    if (result == nullptr) return nullptr;
    *result = module_template();
    module_template() = Module{};
    return result;
}
