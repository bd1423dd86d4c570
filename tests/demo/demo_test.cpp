// SPDX-License-Identifier: MIT
// demo_test.cpp - the demonstration program as a process: its transcript, its exit status, its failures.

#include <gtest/gtest.h>

#include "bounded_run.h"
#include "case_name.h"
#include "emulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Far more than the demo needs (it runs in milliseconds), and short enough
// that a demo stuck in a loop fails the test in seconds.
constexpr double demo_time_limit_seconds = 5.0;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the demo with `args`, standard output as `mode` says and `env` added to
// this process's environment, bounded in time and output.
run_result run_demo(const std::vector<std::string> &args, out_mode mode = out_mode::captured,
                    const std::vector<std::pair<std::string, std::string>> &env = {})
{
    // In a cross build, the demo runs under the build's emulator.
    std::vector<std::string> argv;
    for (const char *const *word = msgbuffer_emulator; *word != nullptr; word++)
        argv.emplace_back(*word);
    argv.emplace_back(MSGBUFFER_DEMO_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.out = mode;
    options.env = env;
    options.time_limit_seconds = demo_time_limit_seconds;
    run_result result = run_bounded(argv, options);
    EXPECT_TRUE(result.error.empty() && result.hit == bound_hit::none)
        << "the demo " << describe_outcome(result, options);
    // qemu-user reports a program's fatal signal on standard error; the
    // signal itself is in the status, and the line is not the demo's.
    if (msgbuffer_emulator[0] != nullptr) {
        const std::size_t report = result.err.find("qemu: uncaught target signal");
        if (report != std::string::npos)
            result.err.erase(report, result.err.find('\n', report) - report + 1);
    }
    // A runaway demo's megabyte would flood the log; its start tells enough.
    if (result.hit == bound_hit::output) {
        result.out.resize(std::min<std::size_t>(result.out.size(), 1024));
        result.err.resize(std::min<std::size_t>(result.err.size(), 1024));
    }
    return result;
}

bool exited_with(const run_result &o, int code)
{
    return WIFEXITED(o.status) && WEXITSTATUS(o.status) == code;
}

const std::string &golden()
{
    static const std::string text = read_file(MSGBUFFER_GOLDEN_PATH);
    return text;
}

TEST(Golden, IsTwelveLines)
{
    std::istringstream lines(golden());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count++;
    EXPECT_EQ(count, 12);
    EXPECT_EQ(golden().back(), '\n');
}

// The first block of `text` that begins with the line `first_line`: the
// lines between a line `open` and the next line `close`, each with its
// newline. Empty when there is none. A block opened by a longer line that
// starts as `open` does (Markdown's ```sh) is skipped whole, so its closing
// line opens nothing.
std::string block_after(const std::string &text, const std::string &open, const std::string &close,
                        const std::string &first_line)
{
    std::istringstream lines(text);
    std::string block;
    bool inside = false;
    bool other = false; // inside a block opened by a longer line
    for (std::string line; std::getline(lines, line);) {
        if (other) {
            other = line != close;
        } else if (!inside) {
            inside = line == open;
            other = !inside && line.rfind(open, 0) == 0;
            block.clear();
        } else if (line == close) {
            if (block.rfind(first_line, 0) == 0)
                return block;
            inside = false;
        } else {
            block += line + "\n";
        }
    }
    return "";
}

// What README and msgbuffer(1) show as the transcript is the transcript.
TEST(Golden, IsWhatReadmeAndTheManualPageShow)
{
    const std::string first = golden().substr(0, golden().find('\n'));
    EXPECT_EQ(block_after(read_file(MSGBUFFER_README_PATH), "```", "```", first), golden()) << "README.md";
    EXPECT_EQ(block_after(read_file(MSGBUFFER_MAN1_PATH), ".EX", ".EE", first), golden()) << "msgbuffer(1)";
}

class Transcript : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Transcript, IsExactWhateverTheArguments)
{
    run_result o = run_demo(GetParam());
    EXPECT_TRUE(exited_with(o, 0)) << "the demo " << describe_outcome(o);
    EXPECT_EQ(o.out, golden());
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, Transcript,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-v", "extra", "arguments", ""},
                                           std::vector<std::string>{"%s%s%s%n"}));

struct broken_output {
    const char *name;
    out_mode mode;
    int error;
};

void PrintTo(const broken_output &b, std::ostream *os)
{
    *os << b.name;
}

class UnwritableOutput : public ::testing::TestWithParam<broken_output> {};

TEST_P(UnwritableOutput, ReportsTheErrorAndExitsOne)
{
    if (GetParam().mode == out_mode::dev_full && access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "this system has no /dev/full";
    run_result o = run_demo({}, GetParam().mode);
    EXPECT_TRUE(exited_with(o, 1)) << "the demo " << describe_outcome(o);
    EXPECT_EQ(o.err, std::string("msgbuffer: write error: ") + strerror(GetParam().error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableOutput,
                         ::testing::Values(broken_output{"DevFull", out_mode::dev_full, ENOSPC},
                                           broken_output{"Closed", out_mode::closed, EBADF}),
                         case_name());

// Fails each allocation of the run in turn. Every run must either print the
// whole transcript or stop with one out-of-memory line: the buffer's own by
// abort, the driver's by exit status 1. Across the sweep, the string copies and
// both kinds of element allocation must each have failed at least once.
TEST(OutOfMemory, EveryFailedAllocationIsReportedNeverCrashes)
{
#ifndef MSGBUFFER_FAIL_MALLOC_PATH
    GTEST_SKIP() << "this build has no malloc to preload: it needs glibc's __libc_malloc, and an instrumented "
                    "demo cannot take one (a sanitizer brings its own, gcov's exit handler allocates unchecked)";
#else
    const std::string fill_buffer_line = "msgbuffer: fill_buffer: out of memory\n";
    const std::string push_line = "msgbuffer: buff_push: out of memory\n";
    const std::string push_head_line = "msgbuffer: buff_push_head: out of memory\n";
    // Under an emulator the emulator's wrapper hands the library to the demo,
    // which the programs of the build machine it starts on the way must not load.
    const char *const preload_variable = msgbuffer_emulator[0] != nullptr ? "MSGBUFFER_TARGET_PRELOAD" : "LD_PRELOAD";
    std::set<std::string> seen;
    bool last_run_completed = false;
    for (int nth = 1; nth <= 64; nth++) {
        SCOPED_TRACE("FAIL_MALLOC_AT=" + std::to_string(nth));
        run_result o =
            run_demo({}, out_mode::captured,
                     {{preload_variable, MSGBUFFER_FAIL_MALLOC_PATH}, {"FAIL_MALLOC_AT", std::to_string(nth)}});
        if (o.hit != bound_hit::none || !o.error.empty())
            break; // reported by run_demo; a demo stuck once would be stuck on every run
        last_run_completed = o.err.empty();
        if (o.err.empty()) {
            EXPECT_TRUE(exited_with(o, 0)) << "the demo " << describe_outcome(o);
            EXPECT_EQ(o.out, golden());
        } else if (o.err == fill_buffer_line) {
            EXPECT_TRUE(exited_with(o, 1)) << "the demo " << describe_outcome(o);
        } else if (o.err == push_line || o.err == push_head_line) {
            EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT) << "the demo " << describe_outcome(o);
        } else {
            ADD_FAILURE() << "unexpected standard error: " << o.err;
        }
        if (!o.err.empty()) {
            EXPECT_EQ(golden().compare(0, o.out.size(), o.out), 0) << "output is no prefix of the transcript";
        }
        seen.insert(o.err);
    }
    EXPECT_TRUE(seen.count(fill_buffer_line) == 1 && seen.count(push_line) == 1 && seen.count(push_head_line) == 1)
        << "not every allocation site was made to fail";
    EXPECT_TRUE(last_run_completed) << "the sweep did not reach past the run's last allocation";
#endif
}

} // namespace
