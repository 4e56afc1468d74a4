/*
 * Runs a program as a child process and gathers what it printed and how it ended. run_child makes
 * two pipes and forks; the child arranges its descriptors and limits and executes the program,
 * while the parent drains both pipes through poll, so that neither can fill up and stall the
 * child. The parent then reaps the child and decodes its wait status. The caller's condition is
 * checked during both the draining and the waiting, and run_until_signalled repeats whole runs.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
[[noreturn]] void exec_child(const std::vector<std::string>& args, const ChildSetup& setup, int out_fd, int err_fd) {
    // An ignored signal stays ignored across exec, so the default is restored for the program.
    signal(SIGPIPE, SIG_DFL);
    if (setup.close_stdin) close(STDIN_FILENO);
    if (!setup.stdout_file.empty()) {
        const int fd = open(setup.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    } else if (setup.close_stdout) {
        close(STDOUT_FILENO);
    } else {
        dup2(out_fd, STDOUT_FILENO);
    }
    dup2(err_fd, STDERR_FILENO);
    close(out_fd);
    close(err_fd);
    // This comes after the pipe ends are closed: one of them may be number 3, and closing it later
    // would take the passed file away.
    if (setup.pass_fd >= 0) {
        dup2(setup.pass_fd, 3);
        if (setup.pass_fd != 3) close(setup.pass_fd);
    }
    if (setup.file_size_limit >= 0) {
        const rlimit limit{static_cast<rlim_t>(setup.file_size_limit), static_cast<rlim_t>(setup.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<std::string> words;
    if (setup.as_nobody && geteuid() == 0) words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    words.push_back(setup.program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
}
}  // namespace

bool nobody_can_run() {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
    ChildSetup nobody;
    nobody.as_nobody = true;
    return run_child({"--version"}, nobody).status == 0;
}

ChildResult run_child(const std::vector<std::string>& args, const ChildSetup& setup) {
    ChildResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0) return result;
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_child(args, setup, out_pipe[1], err_pipe[1]);
    }
    // A pipe reports end of file only when no write end is left, so the parent drops its own.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // The condition is looked at until it first holds, whether the pipes are still
    // open or the child is only being waited for.
    const auto signal_once_due = [&] {
        if (!setup.signal_when || result.signalled || !setup.signal_when()) return;
        if (setup.signal != 0) kill(child, setup.signal);
        result.signalled = true;
    };
    int open_count = 2;
    while (open_count > 0) {
        signal_once_due();
        // While the condition is still awaited, poll returns at once so that it is checked as
        // often as possible.
        const int timeout_ms = setup.signal_when && !result.signalled ? 0 : 1000;
        if (poll(fds, 2, timeout_ms) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) sinks[i]->append(chunk, static_cast<std::size_t>(n));
            // The size is checked after the whole chunk is added, so out may exceed stdout_keep:
            // with a limit of 10, a read of 4096 bytes keeps them all.
            if (n <= 0 || (i == 0 && result.out.size() >= setup.stdout_keep)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    pid_t reaped = 0;
    while (setup.signal_when && !result.signalled && (reaped = waitpid(child, &status, WNOHANG)) == 0) signal_once_due();
    // Zero means the child is still to be collected; once the loop has its pid, status is filled
    // and the child can't be waited for again.
    if (reaped == 0) waitpid(child, &status, 0);
    for (const pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

ChildResult run_until_signalled(const std::vector<std::string>& args, const ChildSetup& setup,
                                const std::function<void()>& reset,
                                const std::function<bool(const ChildResult&)>& landed) {
    ChildResult r = run_child(args, setup);
    // At most 20 runs; the last is returned even if the signal missed.
    for (int attempt = 1; attempt < 20 && !(r.signalled && landed(r)); ++attempt) {
        reset();
        r = run_child(args, setup);
    }
    return r;
}

bool signal_landed(const ChildResult& r) { return r.signal != 0; }

bool temp_file_in(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.path().filename().string().starts_with(".ruzizi")) return true;
    }
    return false;
}
