// SPDX-License-Identifier: MIT
// buffer_fixture.h - every buffer test starts from empty buffers and leaves them empty, with the heap as it found it.
#ifndef MSGBUFFER_TESTS_BUFFER_FIXTURE_H
#define MSGBUFFER_TESTS_BUFFER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "buffer_forms.h"
#include "heap_count.h"
#include "msgbuffer.h"

class Buffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(msgbuffer, nullptr);
        ASSERT_EQ(owned_anchor, nullptr);
        ASSERT_EQ(owned_queue.top, nullptr);
        ASSERT_EQ(owned_queue.head, nullptr);
        counting_ = heap_count_off_reason().empty();
#ifdef MSGBUFFER_HEAP_COUNT
        // CTest asks for this: there the count must work unless the
        // environment explains why not, or a leak would pass unseen.
        if (heap_count_required()) {
            ASSERT_TRUE(counting_ || heap_count_off_by_environment()) << "no heap check: " << heap_count_off_reason();
        }
#endif
        in_use_at_start_ = heap_in_use();
    }

    void TearDown() override
    {
        EXPECT_EQ(msgbuffer, nullptr) << "the test left strings in the process-wide buffer";
        EXPECT_EQ(owned_anchor, nullptr) << "the test left strings in its own buffer";
        EXPECT_EQ(owned_queue.top, nullptr) << "the test left strings in its own queue";
        EXPECT_EQ(owned_queue.head, nullptr) << "the test left its queue's head set";
        buff_freeall();
        buff_freeall_r(&owned_anchor);
        buff_freeall_q(&owned_queue);
        // A failure already reported holds GoogleTest's record of it on the
        // heap: counting now would blame the buffer for those bytes.
        if (!counting_ || HasFailure() || IsSkipped())
            return;
        const std::size_t in_use = heap_in_use();
        EXPECT_EQ(in_use, in_use_at_start_) << "leak: " << static_cast<long long>(in_use - in_use_at_start_)
                                            << " heap bytes more in use than when the test began";
    }

    // For a test whose heap the environment makes the count inexact for.
    void skip_heap_check(const char *reason)
    {
        if (counting_)
            std::fprintf(stderr, "no heap check in this test: %s\n", reason);
        counting_ = false;
    }

private:
    std::size_t in_use_at_start_ = 0;
    bool counting_ = false;
};

#endif
