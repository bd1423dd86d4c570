// SPDX-License-Identifier: MIT
// bounded_run_test.cpp - the bounds that keep a runaway child from outliving its test or filling the disk.

#include <gtest/gtest.h>

#include "bounded_run.h"
#include "case_name.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int open_descriptors()
{
    int count = 0;
    for (int fd = 0; fd < 1024; fd++)
        count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return count;
}

// A pid is gone once nothing has it or it is a zombie waiting for init.
bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field;
    std::string name;
    char state = '?';
    if (!(stat >> pid_field >> name >> state))
        return true;
    return state == 'Z' || state == 'X';
}

// This test process has no child left, running or unreaped.
bool no_children_left()
{
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

struct stand_in {
    const char *name;
    std::vector<std::string> argv;
    bound_hit expected;
};

void PrintTo(const stand_in &s, std::ostream *os)
{
    *os << s.name;
}

class Bound : public ::testing::TestWithParam<stand_in> {};

// `yes` never stops writing and `sleep` never stops and writes nothing; each
// must come back at its bound, killed and reaped, with no descriptor left open
// and nothing on disk (the output only ever lives in pipes and memory).
TEST_P(Bound, StopsARunawayChildAndLeavesNothingBehind)
{
    run_options options;
    options.time_limit_seconds = 1.0;
    options.output_limit_bytes = std::size_t{1} << 20;
    const int descriptors_before = open_descriptors();
    const auto start = std::chrono::steady_clock::now();

    const run_result result = run_bounded(GetParam().argv, options);

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.hit, GetParam().expected) << describe_outcome(result, options);
    EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL) << describe_outcome(result, options);
    EXPECT_LT(took.count(), 30.0) << "the helper came back long after its time limit";
    EXPECT_LE(result.out.size(), options.output_limit_bytes + 65536);
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(open_descriptors(), descriptors_before);
    EXPECT_NE(describe_outcome(result, options)
                  .find(result.hit == bound_hit::time ? "time limit of 1 s" : "output limit of 1048576 bytes"),
              std::string::npos)
        << describe_outcome(result, options);
}

INSTANTIATE_TEST_SUITE_P(StandIns, Bound,
                         ::testing::Values(stand_in{"EndlessWriterHitsTheOutputLimit", {"yes"}, bound_hit::output},
                                           stand_in{
                                               "EndlessSleeperHitsTheTimeLimit", {"sleep", "600"}, bound_hit::time},
                                           stand_in{"SilentEndlessWriterHitsTheTimeLimit",
                                                    {"sh", "-c", "exec yes >/dev/null 2>&1"},
                                                    bound_hit::time}),
                         case_name());

TEST(BoundedRun, AFinishedChildIsReportedAsItEnded)
{
    const run_result result = run_bounded({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.hit, bound_hit::none);
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 3) << describe_outcome(result);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_TRUE(no_children_left());
}

// A child that closes its output and runs on is still held to the time limit.
TEST(BoundedRun, AChildThatClosesItsOutputIsStillTimed)
{
    run_options options;
    options.time_limit_seconds = 1.0;
    const run_result result = run_bounded({"sh", "-c", "exec sleep 600 >&- 2>&-"}, options);
    EXPECT_EQ(result.hit, bound_hit::time) << describe_outcome(result, options);
    EXPECT_TRUE(no_children_left());
}

// When the test process itself is killed, as CTest does at its timeout, the
// child it started dies with it. A middle process stands in for the test here.
TEST(BoundedRun, TheChildDiesWithTheProcessThatStartedIt)
{
#ifndef MSGBUFFER_PDEATHSIG
    GTEST_SKIP() << "this system has no parent-death signal (Linux's prctl)";
#endif
    int pid_pipe[2];
    ASSERT_EQ(pipe(pid_pipe), 0);
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        close(pid_pipe[0]);
        run_options options;
        options.time_limit_seconds = 600;
        options.on_start = [&](pid_t child) {
            if (write(pid_pipe[1], &child, sizeof child) != static_cast<ssize_t>(sizeof child))
                _exit(1);
            close(pid_pipe[1]);
        };
        run_bounded({"sleep", "600"}, options);
        _exit(0);
    }
    close(pid_pipe[1]);
    pid_t child = -1;
    const ssize_t got = read(pid_pipe[0], &child, sizeof child);
    close(pid_pipe[0]);
    kill(middle, SIGKILL);
    waitpid(middle, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));

    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
        gone = process_gone(child);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone)
        kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "pid " << child << " outlived the process that started it";
}

} // namespace
