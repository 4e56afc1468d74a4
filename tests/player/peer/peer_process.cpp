/*
 * Starts a child with posix_spawn, its standard output and error going to the given files, then
 * polls until it ends or the deadline passes. A child killed at the deadline is still waited for,
 * so that it leaves no zombie. Each run truncates both files, so a caller that reuses the names
 * must read them before the next run.
 */
#include "tests/player/peer/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace ruzizi {

int peer_run(const std::vector<std::string>& args, const std::filesystem::path& out, const std::filesystem::path& err,
             std::chrono::seconds timeout) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // The pointers borrow from args, which must hold at least the program's path; posix_spawn
    // needs the closing null.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return PEER_NOT_STARTED;
    // Polling keeps this usable from many threads at once, each waiting for its own child.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return PEER_NOT_STARTED;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return PEER_TIMED_OUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child ended by signal 11 gives 139; one that exits with 3 gives 3.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace ruzizi
