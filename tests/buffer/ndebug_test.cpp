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

} // namespace
