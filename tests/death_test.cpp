// SPDX-License-Identifier: MIT
// death_test.cpp - the ways the buffer stops the process: a failed assertion and running out of memory.
//
// This test builds its own copy of the buffer with assertions on, whatever the
// build type, and with malloc wrapped so that a chosen allocation fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "fail_malloc.h"
#include "case_name.h"
#include "msgbuffer.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;

TEST(AssertionDeathTest, PopHeadOfAnEmptyBufferNamesConditionUnitAndOperation)
{
    ASSERT_EQ(msgbuffer, nullptr);
    EXPECT_EXIT(buff_pop_head(), KilledBySignal(SIGABRT),
                AllOf(HasSubstr("msgbuffer != NULL"), HasSubstr("buff_pop_head"), HasSubstr("msgbuffer.cpp")));
}

struct adder {
    const char *name;
    void (*add)(char *);
};

class OutOfMemoryDeathTest : public ::testing::TestWithParam<adder> {};

// The first two adds get their elements; the third allocation fails, and the
// process stops with a message rather than losing the string or writing
// through a null element.
TEST_P(OutOfMemoryDeathTest, ThirdAllocationFailingStopsWithAMessage)
{
    const adder &a = GetParam();
    EXPECT_EXIT(
        {
            fail_malloc_at(3);
            a.add(nullptr);
            a.add(nullptr);
            fprintf(stderr, "count before the failure: %d\n", buff_count());
            a.add(nullptr);
            fprintf(stderr, "the add returned\n");
        },
        KilledBySignal(SIGABRT),
        AllOf(HasSubstr("count before the failure: 2\n"),
              HasSubstr(std::string("msgbuffer: ") + a.name + ": out of memory\n"),
              ::testing::Not(HasSubstr("the add returned"))));
}

TEST_P(OutOfMemoryDeathTest, FirstAllocationFailingOnAnEmptyBuffer)
{
    const adder &a = GetParam();
    EXPECT_EXIT(
        {
            fail_malloc_at(1);
            a.add(nullptr);
        },
        KilledBySignal(SIGABRT), HasSubstr(std::string("msgbuffer: ") + a.name + ": out of memory\n"));
}

INSTANTIATE_TEST_SUITE_P(BothEnds, OutOfMemoryDeathTest,
                         ::testing::Values(adder{"buff_push", buff_push}, adder{"buff_push_head", buff_push_head}),
                         case_name());

} // namespace
