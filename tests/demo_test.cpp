// demo_test.cpp - the demonstration program as a process: its transcript, its exit status, its failures.

#include <gtest/gtest.h>

#include "case_name.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the demo as a child process and compares its wait status, standard output and standard
// error with what is expected. The tests that need a run go through run_demo, which points the
// child's streams at temporary files, waits for it to end and returns an outcome for the
// assertions. The expected transcript is read from a file once and shared. The cases cover odd
// arguments, unwritable output and a sweep that makes a different allocation fail on each run.
enum class out_mode { captured, dev_full, closed };

struct outcome {
    int status = -1; // as waitpid gives it
    std::string out;
    std::string err;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string temp_path(const char *stem)
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "XXXXXX";
    // mkstemp overwrites the six X's inside path's own buffer, so "/tmp/demo-out.XXXXXX" becomes
    // the real name. It also creates the file, which is why the child can open it without O_CREAT.
    int fd = mkstemp(path.data());
    if (fd < 0)
        ADD_FAILURE() << "mkstemp: " << strerror(errno);
    else
        close(fd);
    return path;
}

// Runs the demo with `args`, standard input from /dev/null, standard output as
// `mode` says and `env` added to this process's environment.
outcome run_demo(const std::vector<std::string> &args, out_mode mode = out_mode::captured,
                 const std::vector<std::pair<std::string, std::string>> &env = {})
{
    const std::string out_path = temp_path("demo-out.");
    const std::string err_path = temp_path("demo-err.");
    std::vector<std::string> argv_text = {MSGBUFFER_DEMO_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(argv_text.size() + 1);
    // These pointers lead into argv_text's strings, so argv_text must not change between here and
    // execv.
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    outcome result;
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the variables reach only the demo and the next run starts without
        // them.
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        int in = open("/dev/null", O_RDONLY);
        int out = open(mode == out_mode::dev_full ? "/dev/full" : out_path.c_str(), O_WRONLY);
        int err = open(err_path.c_str(), O_WRONLY);
        // 126 marks a failed open and 127 below a failed exec. _exit keeps the child from running
        // the test process's exit handlers or flushing its copied stdio buffers.
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // Closed only after the dup2 calls, so the demo starts without descriptor 1 and a write to
        // it fails with EBADF.
        if (mode == out_mode::closed)
            close(STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
    // The wait comes before the files are read, since their contents are complete only once the
    // child has ended.
    if (pid > 0)
        waitpid(pid, &result.status, 0);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

bool exited_with(const outcome &o, int code)
{
    // WEXITSTATUS means something only after a normal exit, so a demo killed by a signal gives
    // false for any code.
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
    // getline counts a last line with or without its newline, so the count alone would not notice
    // a missing one.
    EXPECT_EQ(golden().back(), '\n');
}

class Transcript : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Transcript, IsExactWhateverTheArguments)
{
    outcome o = run_demo(GetParam());
    EXPECT_TRUE(exited_with(o, 0)) << "wait status " << o.status;
    EXPECT_EQ(o.out, golden());
    EXPECT_EQ(o.err, "");
}

// The last case would change the output if an argument were ever used as a printf format.
INSTANTIATE_TEST_SUITE_P(Arguments, Transcript,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-v", "extra", "arguments", ""},
                                           std::vector<std::string>{"%s%s%s%n"}));

struct broken_output {
    const char *name;
    out_mode mode;
    int error;
};

class UnwritableOutput : public ::testing::TestWithParam<broken_output> {};

TEST_P(UnwritableOutput, ReportsTheErrorAndExitsOne)
{
    outcome o = run_demo({}, GetParam().mode);
    EXPECT_TRUE(exited_with(o, 1)) << "wait status " << o.status;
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
#ifdef MSGBUFFER_INSTRUMENTED
    GTEST_SKIP() << "an instrumented demo cannot take the preloaded malloc: a sanitizer brings its own, "
                    "and gcov's exit handler allocates without checking";
#endif
    const std::string fill_buffer_line = "msgbuffer: fill_buffer: out of memory\n";
    const std::string push_line = "msgbuffer: buff_push: out of memory\n";
    const std::string push_head_line = "msgbuffer: buff_push_head: out of memory\n";
    std::set<std::string> seen;
    bool last_run_completed = false;
    for (int nth = 1; nth <= 64; nth++) {
        SCOPED_TRACE("FAIL_MALLOC_AT=" + std::to_string(nth));
        outcome o = run_demo({}, out_mode::captured,
                             {{"LD_PRELOAD", MSGBUFFER_FAIL_MALLOC_PATH}, {"FAIL_MALLOC_AT", std::to_string(nth)}});
        // Overwritten on each pass, so after the loop it speaks for run 64 alone: that run must
        // have had no allocation left to fail.
        last_run_completed = o.err.empty();
        if (o.err.empty()) {
            EXPECT_TRUE(exited_with(o, 0)) << "wait status " << o.status;
            EXPECT_EQ(o.out, golden());
        } else if (o.err == fill_buffer_line) {
            EXPECT_TRUE(exited_with(o, 1)) << "wait status " << o.status;
        } else if (o.err == push_line || o.err == push_head_line) {
            EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT) << "wait status " << o.status;
        } else {
            ADD_FAILURE() << "unexpected standard error: " << o.err;
        }
        if (!o.err.empty()) {
            // A run cut short may have printed part of the transcript or nothing, but no differing
            // text: for a transcript "abc", "ab" and "" pass, "ax" and "abcd" fail.
            EXPECT_EQ(golden().compare(0, o.out.size(), o.out), 0) << "output is no prefix of the transcript";
        }
        // A set, so repeated messages collapse and each count below is 0 or 1.
        seen.insert(o.err);
    }
    EXPECT_TRUE(seen.count(fill_buffer_line) == 1 && seen.count(push_line) == 1 && seen.count(push_head_line) == 1)
        << "not every allocation site was made to fail";
    EXPECT_TRUE(last_run_completed) << "the sweep did not reach past the run's last allocation";
}

} // namespace
