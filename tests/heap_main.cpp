// SPDX-License-Identifier: MIT
// heap_main.cpp - the main of the buffer tests: glibc's thread cache off, so the heap count is exact.
//
// A block freed into the per-thread cache still counts as in use, and one
// taken from it adds nothing, so with the cache on mallinfo2 can both miss a
// leak and report one that is not there. Tunables are read only at start-up,
// hence the one re-exec of this program with the cache turned off.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

const char tcache_off[] = "glibc.malloc.tcache_count=0";

void restart_without_thread_cache(char **argv)
{
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && strstr(tunables, tcache_off) != nullptr)
        return;
    std::string setting =
        tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" + tcache_off : std::string(tcache_off);
    setenv("GLIBC_TUNABLES", setting.c_str(), 1);
    execv("/proc/self/exe", argv);
    // If the restart fails, the tests run on and the fixture says the count is not exact.
}

} // namespace

int main(int argc, char **argv)
{
    restart_without_thread_cache(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
