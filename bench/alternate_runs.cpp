// Wall time of two commands run by turns, the first, then the second, again and again:
// on a shared machine whose speed drifts from minute to minute, both see the same
// stretches of it, where timing all runs of one and then all of the other would set
// one quiet stretch against one busy stretch.
//
//   alternate_runs RUNS OUT_A OUT_B -- COMMAND_A... -- COMMAND_B...
//
// OUT_A and OUT_B are removed before each run of their command (so each writes a new
// file, as its first run did); the output of the commands goes to /dev/null. Five
// rounds before the RUNS counted warm the caches. Prints the two medians in seconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {
constexpr int WARM_ROUNDS = 5;

double seconds_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The wall time of one run, or a negative number when the command could not be run.
double time_run(std::vector<char*>& command, const char* output) {
    unlink(output);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = seconds_now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, command[0], &actions, nullptr, command.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return seconds_now() - start;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: alternate_runs RUNS OUT_A OUT_B -- COMMAND_A... -- COMMAND_B...\n";
    if (argc < 8 || std::strcmp(argv[4], "--") != 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<char*> commands[2];
    int which = 0;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && which == 0) {
            which = 1;
            continue;
        }
        commands[which].push_back(argv[i]);
    }
    if (runs < 1 || commands[0].empty() || commands[1].empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    for (std::vector<char*>& command : commands) command.push_back(nullptr);
    const char* outputs[2] = {argv[2], argv[3]};
    std::vector<double> times[2];
    for (int round = 0; round < WARM_ROUNDS + runs; ++round) {
        for (int c = 0; c < 2; ++c) {
            const double took = time_run(commands[c], outputs[c]);
            if (took < 0) {
                std::fprintf(stderr, "alternate_runs: cannot run %s\n", commands[c][0]);
                return 1;
            }
            if (round >= WARM_ROUNDS) times[c].push_back(took);
        }
    }
    std::printf("%.6f %.6f\n", median(times[0]), median(times[1]));
    return 0;
}
