// SPDX-License-Identifier: MIT
// heap_main.cpp - the main of the buffer tests: decides whether glibc's heap count can be exact, and says so once.
//
// A block freed into glibc's per-thread cache still counts as in use, and one
// taken from it adds nothing, so with the cache on mallinfo2 can both miss a
// leak and report one that is not there. Tunables are read only at start-up,
// hence one restart of this program with the cache turned off, unless the
// environment turns it off already (CTest does, so that no test depends on
// the restart: under an emulator such as qemu-user a program cannot exec
// itself). The restart is skipped where it would do harm: under valgrind,
// whose tool is what /proc/self/exe names, and under a debugger, which would
// lose the process. Whatever is preloaded (eatmydata, fakeroot) stays; a probe
// then tells whether glibc still does the counting.
//
// Where the count cannot be exact, every test runs without it and the reason
// is printed once. That is never a failure when the environment is the cause
// (valgrind, a debugger, a preloaded allocator, an emulator); under CTest it
// is when nothing in the environment explains it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "heap_count.h"

namespace {

#if defined(MSGBUFFER_SANITIZED)
std::string off_reason = "a sanitizer's allocator is not glibc's, and its leak detection does this job";
#else
std::string off_reason = "this build has no heap count (glibc's mallinfo2)";
#endif
bool off_by_environment = true;

#ifdef MSGBUFFER_HEAP_COUNT

const char tcache_off[] = "glibc.malloc.tcache_count=0";

bool traced()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            return std::strtol(line.c_str() + std::strlen("TracerPid:"), nullptr, 10) != 0;
    return false;
}

// Returns why the count cannot be exact, or an empty string once the thread
// cache is off (main then checks that the count is exact).
std::string restart_without_thread_cache(char **argv)
{
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (running_under_valgrind())
        return "running under valgrind, whose allocator glibc does not count";
    if (tunables != nullptr && strstr(tunables, tcache_off) != nullptr)
        return "";
    if (traced())
        return "a debugger or tracer is attached, and restarting without glibc's thread cache would lose it "
               "(set GLIBC_TUNABLES=" +
               std::string(tcache_off) + " to count anyway)";
    std::string setting =
        tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" + tcache_off : std::string(tcache_off);
    setenv("GLIBC_TUNABLES", setting.c_str(), 1);
    execv("/proc/self/exe", argv);
    return std::string("the restart without glibc's thread cache failed (set GLIBC_TUNABLES=") + tcache_off +
           " to count without it): " + strerror(errno);
}

// Why the thread cache is off and yet a freed block does not show.
std::string inexact_reason()
{
    const char *preload = getenv("LD_PRELOAD");
    if (preload != nullptr && *preload != '\0')
        return std::string("LD_PRELOAD=") + preload + " brings an allocator that glibc does not count";
    off_by_environment = false;
    return "glibc's thread cache is still on, though GLIBC_TUNABLES turns it off";
}

#endif

} // namespace

const std::string &heap_count_off_reason()
{
    return off_reason;
}

bool heap_count_off_by_environment()
{
    return off_by_environment;
}

namespace {

bool require_heap_count = false;
bool emulated = false;

// Takes this suite's own options out of argv: --msgbuffer-require-heap-count
// (CTest gives it), --msgbuffer-emulated (a cross build's CTest gives it).
void take_own_options(int &argc, char **argv)
{
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--msgbuffer-require-heap-count") == 0)
            require_heap_count = true;
        else if (strcmp(argv[i], "--msgbuffer-emulated") == 0)
            emulated = true;
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
}

} // namespace

bool heap_count_required()
{
    return require_heap_count;
}

bool running_under_emulator()
{
    return emulated;
}

int main(int argc, char **argv)
{
    // GoogleTest reads what is left once this suite's own options are out;
    // the restart is given the whole command line again.
    std::vector<char *> gtest_argv(argv, argv + argc + 1);
    int gtest_argc = argc;
    take_own_options(gtest_argc, gtest_argv.data());
#ifdef MSGBUFFER_HEAP_COUNT
    off_reason = restart_without_thread_cache(argv);
    if (off_reason.empty() && !heap_count_is_exact())
        off_reason = inexact_reason();
#endif
    ::testing::InitGoogleTest(&gtest_argc, gtest_argv.data());
    if (!off_reason.empty())
        fprintf(stderr, "msgbuffer tests: no heap check: %s.\n", off_reason.c_str());
    return RUN_ALL_TESTS();
}
