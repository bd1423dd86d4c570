// SPDX-License-Identifier: MIT
// heap_count.h - glibc's count of heap bytes in use, and whether this run can trust it.
#ifndef MSGBUFFER_TESTS_HEAP_COUNT_H
#define MSGBUFFER_TESTS_HEAP_COUNT_H

#include <cstddef>
#include <cstdlib>
#include <string>

#ifdef MSGBUFFER_HEAP_COUNT
#include <malloc.h>
#endif

// The heap's bytes in use, from glibc, or 0 where the build has no count.
// Exact only with the thread cache off (heap_main.cpp sees to that).
inline std::size_t heap_in_use()
{
#ifdef MSGBUFFER_HEAP_COUNT
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

// Whether a freed block shows at once in heap_in_use.
inline bool heap_count_is_exact()
{
    // Volatile, or an optimiser drops the pair of calls.
    // cppcheck-suppress unusedAllocatedMemory ; the block is there only to be counted
    void *volatile probe = malloc(24);
    const std::size_t with_probe = heap_in_use();
    free(probe);
    // cppcheck-suppress unsignedLessThanZero ; always false in a build without the count, as it should be
    return heap_in_use() < with_probe;
}

// Why the heap count is off in this run (no count in the build, valgrind, a
// preloaded allocator, a debugger, a failed restart), or empty when every
// test checks it. Decided once, in main.
const std::string &heap_count_off_reason();

// Whether the environment (valgrind, a debugger, a preloaded allocator, an
// emulator) or the build is why the count is off, rather than a fault here.
bool heap_count_off_by_environment();

// Whether this run must check the heap unless the environment explains why
// not (--msgbuffer-require-heap-count, as CTest runs it).
bool heap_count_required();

// Whether an emulator runs this program (--msgbuffer-emulated, as a cross
// build's CTest runs it).
bool running_under_emulator();

// Valgrind puts its own libraries in the environment of the program it runs.
inline bool running_under_valgrind()
{
    const char *preload = getenv("LD_PRELOAD");
    return preload != nullptr && std::string(preload).find("vgpreload") != std::string::npos;
}

#endif
