// SPDX-License-Identifier: MIT
// ndebug_test.cpp - the buffer built with NDEBUG: popping the head of an empty buffer, or using a null anchor, is
// harmless.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "buffer_fixture.h"
#include "buffer_forms.h"
#include "case_name.h"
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

// Without the assertion, a null anchor is an empty buffer that cannot be
// added to: the pops give null, the count is 0, freeing does nothing.
TEST_F(WithoutAssertions, ANullAnchorReadsAsEmpty)
{
    EXPECT_EQ(buff_pop_r(nullptr), nullptr);
    EXPECT_EQ(buff_pop_head_r(nullptr), nullptr);
    EXPECT_EQ(buff_count_r(nullptr), 0);
    buff_freeall_r(nullptr);
    EXPECT_EQ(msgbuffer, nullptr);
}

// An add to a null anchor has nowhere to keep its string: it stops rather
// than lose it.
struct null_anchor_add {
    const char *name;
    void (*add)(struct buff_node **, char *);
};

void PrintTo(const null_anchor_add &a, std::ostream *os)
{
    *os << a.name;
}

class NullAnchorAddDeathTest : public ::testing::TestWithParam<null_anchor_add> {};

TEST_P(NullAnchorAddDeathTest, ReportsAndAborts)
{
    const null_anchor_add &a = GetParam();
    EXPECT_EXIT(a.add(nullptr, nullptr), ::testing::KilledBySignal(SIGABRT),
                std::string("^msgbuffer: ") + a.name + ": null buffer\n$");
}

INSTANTIATE_TEST_SUITE_P(BothEnds, NullAnchorAddDeathTest,
                         ::testing::Values(null_anchor_add{"buff_push_r", buff_push_r},
                                           null_anchor_add{"buff_push_head_r", buff_push_head_r}),
                         case_name());

} // namespace
