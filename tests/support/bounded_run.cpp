// SPDX-License-Identifier: MIT
// bounded_run.cpp - the child process behind run_bounded: pipes, a deadline, a parent-death signal.

#include "bounded_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#ifdef MSGBUFFER_PDEATHSIG
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; glibc also makes one.
extern char **environ; // NOLINT(readability-redundant-declaration)

namespace {

using clock_type = std::chrono::steady_clock;

// A descriptor that is closed however the scope is left.
class fd_guard {
public:
    fd_guard() = default;
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() { reset(); }
    int get() const { return fd_; }
    int *receive() { return &fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct pipe_pair {
    fd_guard read_end;
    fd_guard write_end;
    bool open()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        *read_end.receive() = fds[0];
        *write_end.receive() = fds[1];
        // Not inherited by the child's program; the child's dup2 copies lose the flag.
        return fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
    }
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char *path, char *const *argv, char *const *envp, out_mode out, int out_fd,
                             int err_fd, pid_t parent)
{
#ifdef MSGBUFFER_PDEATHSIG
    // Dies with the test, even when CTest kills the test; and if the test is
    // already gone, the signal would never come, so stop here.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(126);
#else
    (void)parent;
#endif
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0)
        _exit(126);
    if (out == out_mode::dev_full) {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0)
            _exit(126);
    } else if (out == out_mode::closed) {
        close(STDOUT_FILENO);
    } else if (dup2(out_fd, STDOUT_FILENO) < 0) {
        _exit(126);
    }
    execve(path, argv, envp);
    _exit(127);
}

// The file a program name stands for, searched in PATH as a shell does when
// it has no slash; the name itself when nothing is found, so exec fails.
std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    if (name.find('/') != std::string::npos || path == nullptr)
        return name;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        std::string candidate = dir;
        candidate += '/';
        candidate += name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

// Reads what is there from `fd` into `text`; false once the writer has closed it.
bool drain(int fd, std::string &text)
{
    char chunk[65536];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

void kill_and_reap(pid_t pid, int &status)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> child_environment(const run_options &options)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        env.emplace_back(*e);
    for (const auto &[name, value] : options.env) {
        std::string entry = name;
        entry += '=';
        entry += value;
        env.push_back(std::move(entry));
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (std::string &t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

run_result run_bounded(const std::vector<std::string> &argv, const run_options &options)
{
    run_result result;
    if (argv.empty()) {
        result.error = "no program given";
        return result;
    }
    // Everything the child needs is built before fork: after it, the child
    // may not allocate.
    const std::string path = find_program(argv[0]);
    std::vector<std::string> argv_text = argv;
    std::vector<std::string> env_text = child_environment(options);
    std::vector<char *> child_argv = pointers(argv_text);
    std::vector<char *> child_envp = pointers(env_text);

    pipe_pair out;
    pipe_pair err;
    if (!out.open() || !err.open()) {
        result.error = std::string("pipe: ") + strerror(errno);
        return result;
    }

    const auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                  std::chrono::duration<double>(options.time_limit_seconds));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        result.error = std::string("fork: ") + strerror(errno);
        return result;
    }
    if (pid == 0)
        exec_child(path.c_str(), child_argv.data(), child_envp.data(), options.out, out.write_end.get(),
                   err.write_end.get(), parent);

    result.pid = pid;
    out.write_end.reset();
    err.write_end.reset();
    if (options.on_start)
        options.on_start(pid);

    // Read both pipes until the child closes them or a bound is hit.
    bool out_open = true;
    bool err_open = true;
    while ((out_open || err_open) && result.hit == bound_hit::none) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) {
            result.hit = bound_hit::time;
            break;
        }
        pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
        fds[0].fd = out_open ? out.read_end.get() : -1;
        fds[1].fd = err_open ? err.read_end.get() : -1;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            result.error = std::string("poll: ") + strerror(errno);
            break;
        }
        if (out_open && fds[0].revents != 0)
            out_open = drain(out.read_end.get(), result.out);
        if (err_open && fds[1].revents != 0)
            err_open = drain(err.read_end.get(), result.err);
        if (result.out.size() > options.output_limit_bytes || result.err.size() > options.output_limit_bytes)
            result.hit = bound_hit::output;
    }
    // Killed while its pipes are still open, so that SIGKILL, not SIGPIPE, is what stops it.
    if (result.hit != bound_hit::none || !result.error.empty()) {
        kill_and_reap(pid, result.status);
        return result;
    }
    out.read_end.reset();
    err.read_end.reset();

    // A child may close its output and still run on: wait for it, up to the deadline.
    while (result.hit == bound_hit::none && result.error.empty()) {
        const pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid)
            return result;
        if (done < 0 && errno != EINTR) {
            result.error = std::string("waitpid: ") + strerror(errno);
            break;
        }
        if (clock_type::now() >= deadline)
            result.hit = bound_hit::time;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill_and_reap(pid, result.status);
    return result;
}

std::string describe_outcome(const run_result &result, const run_options &options)
{
    std::ostringstream text;
    if (!result.error.empty())
        text << "not run: " << result.error;
    else if (result.hit == bound_hit::time)
        text << "killed at the time limit of " << options.time_limit_seconds << " s";
    else if (result.hit == bound_hit::output)
        text << "killed at the output limit of " << options.output_limit_bytes << " bytes";
    else if (WIFEXITED(result.status))
        text << "exited with " << WEXITSTATUS(result.status);
    else if (WIFSIGNALED(result.status))
        text << "killed by signal " << WTERMSIG(result.status) << " (" << strsignal(WTERMSIG(result.status)) << ")";
    else
        text << "wait status " << result.status;
    return text.str();
}
