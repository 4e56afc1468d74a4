// The built ruzizi executable run as a child process with its standard streams set up
// as a test needs them: captured, closed, or on a file; with limits, another user, or
// a signal sent once a condition holds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct ChildSetup {
    std::string program = RUZIZI_EXECUTABLE;  // the executable run
    bool as_nobody = false;        // root drops to user 65534 (through setpriv)
    bool close_stdin = false;
    bool close_stdout = false;
    std::string stdout_file;       // standard output on this file (created, truncated)
    long file_size_limit = -1;     // RLIMIT_FSIZE in bytes, -1 = unchanged
    int pass_fd = -1;              // handed to the child as its descriptor 3
    // Polled while the child runs; when it first returns true the child gets `signal`
    // (0 sends nothing: the hook only looks).
    std::function<bool()> signal_when;
    int signal = 0;
    std::size_t stdout_keep = static_cast<std::size_t>(-1);  // close the pipe after this many bytes
};

struct ChildResult {
    int status = -1;       // exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, else 0
    bool signalled = false;  // signal_when held and the signal was sent
    std::string out, err;
};

// Whether user 65534 can run the executable at all (root drops to it through setpriv).
bool nobody_can_run();

ChildResult run_child(const std::vector<std::string>& args, const ChildSetup& setup = {});

// A run that finished before the signal, or the change the test made, could land (a
// busy machine may keep the test from looking in time) says nothing about the
// cleanup; such a run, one the condition was not seen in or one `landed` says finished
// first, is repeated, after `reset` takes away what it wrote.
ChildResult run_until_signalled(const std::vector<std::string>& args, const ChildSetup& setup,
                                const std::function<void()>& reset,
                                const std::function<bool(const ChildResult&)>& landed);

// Whether the run ended by the signal it was sent.
bool signal_landed(const ChildResult& r);

// Whether the folder holds a temporary file of the converter or orbplay (".ruzizi...").
bool temp_file_in(const std::filesystem::path& folder);
