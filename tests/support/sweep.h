// Conversions of many inputs in a row for the hardening tests: in this process, with
// reusable temporary files, so that a sweep of thousands of inputs stays cheap.
#pragma once

#include <string>

#include "tests/support/support.h"

struct StreamConversion {
    bool ok;
    std::string console;  // what the run printed, banner excluded
};

// The whole conversion of the bytes (load, summary, deduplication, writing, sample
// copy) to a temporary file, as the converter runs it.
StreamConversion convert_in_process(const Bytes& source);

// The same for the first `cut` bytes of `whole`. Cuts of one file taken from the
// longest to the shortest reuse the written file and only shorten it.
StreamConversion convert_cut_in_process(const Bytes& whole, std::size_t cut);

// True when the text ends with one of the converter's error lines for a failed read
// ("Korvid Error: " and a text of the error table other than "No error" and the
// write error).
bool ends_with_read_error(const std::string& console);

// The corpus files, without adding a failure when the folder is missing (for test
// parameters, which are made before any test runs).
std::vector<std::filesystem::path> corpus_list();
