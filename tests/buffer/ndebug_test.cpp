// SPDX-License-Identifier: MIT
// ndebug_test.cpp - the buffer built with NDEBUG: popping the head of an empty buffer is harmless.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "buffer_fixture.h"
#include "buffer_forms.h"
#include "chain_check.h"
#include "msgbuffer.h"

namespace {

using WithoutAssertions = Buffer;

TEST_F(WithoutAssertions, PopHeadOfAnEmptyBufferGivesNullAndChangesNothing)
{
    EXPECT_EQ(buff_pop_head(), nullptr);
    EXPECT_TRUE(chain_is({}));

    // The buffer still works afterwards.
    char *a = strdup("a");
    char *b = strdup("b");
    buff_push(a);
    buff_push(b);
    char *head = buff_pop_head();
    EXPECT_EQ(head, a);
    EXPECT_TRUE(chain_is({b}));
    free(head);
    buff_freeall();
}

TEST_F(WithoutAssertions, PopHeadOfAnEmptyOwnedBufferGivesNullAndChangesNothing)
{
    EXPECT_EQ(buff_pop_head_r(&owned_anchor), nullptr);
    EXPECT_TRUE(chain_is(owned, {}));
    EXPECT_EQ(msgbuffer, nullptr);
}

TEST_F(WithoutAssertions, PopHeadOfAnEmptyQueueGivesNullAndChangesNothing)
{
    EXPECT_EQ(buff_pop_head_q(&owned_queue), nullptr);
    EXPECT_TRUE(chain_is(queue, {}));

    // The queue still works afterwards, its head included.
    char *a = strdup("a");
    buff_push_head_q(&owned_queue, a);
    EXPECT_TRUE(chain_is(queue, {a}));
    free(buff_pop_q(&owned_queue));
}

// A max of 0 is the caller's error; without the assertion, pop_all takes
// nothing and waits for nothing, and what was in stays in.
TEST_F(WithoutAssertions, PopAllOfAtMostNoneTakesNothing)
{
    struct buff_chan *chan = buff_chan_new(4);
    ASSERT_NE(chan, nullptr);
    ASSERT_EQ(buff_chan_push(chan, strdup("kept")), 0);
    const struct buff_queue none = buff_chan_pop_all(chan, 0);
    EXPECT_EQ(none.top, nullptr);
    EXPECT_EQ(none.head, nullptr);
    EXPECT_EQ(buff_chan_size(chan), 1U);
    buff_chan_free(chan);
}

} // namespace
