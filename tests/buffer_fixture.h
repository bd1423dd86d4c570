// SPDX-License-Identifier: MIT
// buffer_fixture.h - every buffer test starts from an empty buffer and leaves it empty, with the heap as it found it.
#ifndef MSGBUFFER_TESTS_BUFFER_FIXTURE_H
#define MSGBUFFER_TESTS_BUFFER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include <malloc.h>

#include "msgbuffer.h"

// The heap's bytes in use, from glibc. Exact only with the thread cache off
// (heap_main.cpp sees to that); a sanitizer's allocator reports nothing here,
// and its leak detection does this job instead.
inline std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// Whether a freed block shows at once in heap_in_use.
inline bool heap_count_is_exact()
{
    // Volatile, or an optimiser drops the pair of calls.
    // cppcheck-suppress unusedAllocatedMemory ; the block is there only to be counted
    void *volatile probe = malloc(24);
    const std::size_t with_probe = heap_in_use();
    free(probe);
    return heap_in_use() < with_probe;
}

class Buffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(msgbuffer, nullptr);
#ifndef MSGBUFFER_INSTRUMENTED
        ASSERT_TRUE(heap_count_is_exact()) << "the heap count is not exact: run with "
                                              "GLIBC_TUNABLES=glibc.malloc.tcache_count=0";
        in_use_at_start_ = heap_in_use();
        counting_ = true;
#endif
    }

    void TearDown() override
    {
        EXPECT_EQ(msgbuffer, nullptr) << "the test left strings in the buffer";
        buff_freeall();
#ifndef MSGBUFFER_INSTRUMENTED
        if (!counting_)
            return;
        const std::size_t in_use = heap_in_use();
        EXPECT_EQ(in_use, in_use_at_start_) << "leak: " << static_cast<long long>(in_use - in_use_at_start_)
                                            << " heap bytes more in use than when the test began";
#endif
    }

private:
    std::size_t in_use_at_start_ = 0;
    bool counting_ = false;
};

#endif
