// SPDX-License-Identifier: MIT
// bounded_run.h - runs a program as a child that cannot outlive its time, its output or the test.
#ifndef MSGBUFFER_TESTS_BOUNDED_RUN_H
#define MSGBUFFER_TESTS_BOUNDED_RUN_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// Where the child's standard output goes. Standard error is always captured.
enum class out_mode { captured, dev_full, closed };

// Which bound stopped the child, if any.
enum class bound_hit { none, time, output };

struct run_options {
    out_mode out = out_mode::captured;
    std::vector<std::pair<std::string, std::string>> env; // added to the child's environment
    double time_limit_seconds = 5.0;
    std::size_t output_limit_bytes = std::size_t{1} << 20; // for each of standard output and error
    std::function<void(pid_t)> on_start;                   // told the child's pid, once it runs
};

struct run_result {
    int status = -1; // as waitpid gives it
    bound_hit hit = bound_hit::none;
    std::string out; // at most output_limit_bytes + one read's worth
    std::string err;
    pid_t pid = -1;
    std::string error; // why the child could not be started, or empty
};

// Runs argv[0] (searched in PATH when it has no slash) with standard input
// from /dev/null. Output comes back through pipes, so nothing is written to
// disk. A child that runs past the time limit or writes past the output limit
// is killed with SIGKILL and reaped before this returns, and one set up with a
// parent-death signal, so that it dies with the test even when the test
// itself is killed. Every descriptor it opens is closed again on every path.
run_result run_bounded(const std::vector<std::string> &argv, const run_options &options = {});

// "exited with 0", "killed by signal 6", "killed at the time limit of 5 s", ...
std::string describe_outcome(const run_result &result, const run_options &options = {});

#endif
