// SPDX-License-Identifier: MIT
// buffer_test.cpp - the message buffer's behaviour, read through its operations and its chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "buffer_fixture.h"
#include "case_name.h"
#include "chain_check.h"
#include "demo.h"
#include "msgbuffer.h"

namespace {

char *owned(const char *text)
{
    return strdup(text);
}

TEST_F(Buffer, EmptyBufferCountsZeroPopsNullAndFreesNothing)
{
    EXPECT_EQ(buff_count(), 0);
    EXPECT_EQ(buff_pop(), nullptr);
    EXPECT_EQ(msgbuffer, nullptr);
    buff_freeall();
    EXPECT_EQ(msgbuffer, nullptr);
    EXPECT_EQ(buff_count(), 0);
}

// The four ways to pair an add with a remove.
struct pairing {
    const char *name;
    void (*add)(char *);
    char *(*remove)(void);
    std::vector<int> chain_after_adds; // indexes into X, Y, Z, top first
    std::vector<int> removed;          // the order the removes give them back
};

void PrintTo(const pairing &p, std::ostream *os)
{
    *os << p.name;
}

class Pairing : public Buffer, public ::testing::WithParamInterface<pairing> {};

TEST_P(Pairing, GivesBackTheSamePointersInItsOrder)
{
    const pairing &p = GetParam();
    std::vector<char *> strings = {owned("X"), owned("Y"), owned("Z")};
    for (char *s : strings)
        p.add(s);

    std::vector<char *> chain;
    chain.reserve(p.chain_after_adds.size());
    for (int i : p.chain_after_adds)
        chain.push_back(strings[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(chain_is(chain));

    for (int i : p.removed) {
        char *expected = strings[static_cast<std::size_t>(i)];
        char *got = p.remove();
        EXPECT_EQ(got, expected) << "got " << describe(got) << ", expected " << describe(expected);
        chain.erase(std::find(chain.begin(), chain.end(), expected));
        ASSERT_TRUE(chain_is(chain));
        free(got);
    }
    EXPECT_EQ(msgbuffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    AllFour, Pairing,
    ::testing::Values(pairing{"PushPopIsLastInFirstOut", buff_push, buff_pop, {2, 1, 0}, {2, 1, 0}},
                      pairing{"PushPopHeadIsFirstInFirstOut", buff_push, buff_pop_head, {2, 1, 0}, {0, 1, 2}},
                      pairing{"PushHeadPopIsFirstInFirstOut", buff_push_head, buff_pop, {0, 1, 2}, {0, 1, 2}},
                      pairing{"PushHeadPopHeadIsLastInFirstOut", buff_push_head, buff_pop_head, {0, 1, 2}, {2, 1, 0}}),
    case_name());

// One element is both the top and the head, whichever end it went in at and
// whichever end it leaves by.
class OneElement : public Buffer, public ::testing::WithParamInterface<pairing> {};

TEST_P(OneElement, IsTopAndHeadAndLeavesTheBufferEmpty)
{
    char *s = owned("only");
    GetParam().add(s);
    ASSERT_NE(msgbuffer, nullptr);
    EXPECT_EQ(msgbuffer->msg, s);
    EXPECT_EQ(msgbuffer->link, nullptr);
    EXPECT_EQ(buff_count(), 1);

    char *got = GetParam().remove();
    EXPECT_EQ(got, s);
    EXPECT_EQ(msgbuffer, nullptr);
    EXPECT_EQ(buff_count(), 0);
    free(got);
}

INSTANTIATE_TEST_SUITE_P(AllFour, OneElement,
                         ::testing::Values(pairing{"PushPop", buff_push, buff_pop, {}, {}},
                                           pairing{"PushPopHead", buff_push, buff_pop_head, {}, {}},
                                           pairing{"PushHeadPop", buff_push_head, buff_pop, {}, {}},
                                           pairing{"PushHeadPopHead", buff_push_head, buff_pop_head, {}, {}}),
                         case_name());

TEST_F(Buffer, NullStringsAreStoredLikeAnyOther)
{
    char *a = owned("a");
    buff_push(nullptr);
    EXPECT_TRUE(chain_is({nullptr}));
    // Only the count tells a stored null from an empty buffer.
    EXPECT_EQ(buff_pop(), nullptr);
    EXPECT_EQ(buff_count(), 0);

    buff_push_head(nullptr);
    buff_push(a);
    buff_push_head(nullptr);
    EXPECT_TRUE(chain_is({a, nullptr, nullptr}));
    EXPECT_EQ(buff_pop_head(), nullptr);
    EXPECT_TRUE(chain_is({a, nullptr}));

    // free(NULL) is a no-op, so freeing a buffer that holds nulls is safe.
    buff_freeall();
    EXPECT_TRUE(chain_is({}));
}

TEST_F(Buffer, FreeallReleasesEveryStringAndLeavesTheBufferReusable)
{
    // glibc's count of bytes in use shows the strings were really freed, even
    // in a build without leak detection (under a sanitizer it reads 0, and
    // leak detection does the job).
    const int n = 1000;
    const std::size_t string_size = 100;
    const std::string text(string_size - 1, 'x');
    for (int i = 0; i < n; i++) {
        char *s = owned(text.c_str());
        if (i % 2 == 0)
            buff_push(s);
        else
            buff_push_head(s);
    }
    ASSERT_EQ(buff_count(), n);
    const std::size_t in_use_full = heap_in_use();
    buff_freeall();
    const std::size_t in_use_after = heap_in_use();
    EXPECT_EQ(msgbuffer, nullptr);
    if (heap_count_off_reason().empty()) {
        // cppcheck-suppress unsignedLessThanZero ; only reached where the count is there
        EXPECT_LE(in_use_after + n * (string_size + sizeof(struct buff_node)), in_use_full);
    }

    char *again = owned("again");
    buff_push_head(again);
    EXPECT_TRUE(chain_is({again}));
    free(buff_pop());
}

// Walks done by recursion or by a narrow counter would fail here.
TEST_F(Buffer, ChainOfMillionsIsWalkedAndFreed)
{
    const int n = 3'000'000;
    for (int i = 0; i < n; i++)
        buff_push(nullptr);
    char *top = owned("top");
    char *head = owned("head");
    buff_push(top);
    buff_push_head(head);
    EXPECT_EQ(buff_count(), n + 2);

    char *got_head = buff_pop_head();
    EXPECT_EQ(got_head, head);
    char *got_top = buff_pop();
    EXPECT_EQ(got_top, top);
    EXPECT_EQ(buff_count(), n);
    free(got_head);
    free(got_top);

    buff_freeall();
    EXPECT_EQ(msgbuffer, nullptr);
}

// More than INT_MAX elements do not fit in memory; a ring of three looks the
// same to the count, which only follows links.
TEST_F(Buffer, CountSaturatesAtIntMax)
{
    if (running_under_valgrind())
        GTEST_SKIP() << "2^31 links take minutes under valgrind; the plain suite walks them";
    struct buff_node ring[3];
    ring[0] = {nullptr, &ring[1]};
    ring[1] = {nullptr, &ring[2]};
    ring[2] = {nullptr, &ring[0]};
    msgbuffer = &ring[0];
    const int count = buff_count();
    msgbuffer = nullptr;
    EXPECT_EQ(count, INT_MAX);
}

TEST_F(Buffer, FillBufferAddsFiveBehindWhatIsThere)
{
    auto texts = [] {
        std::vector<std::string> out;
        for (const struct buff_node *node = msgbuffer; node != nullptr; node = node->link)
            out.emplace_back(node->msg);
        return out;
    };
    fill_buffer();
    EXPECT_EQ(texts(), (std::vector<std::string>{"qux", "baz", "bar", "foo", "tail"}));
    fill_buffer();
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"qux", "baz", "bar", "foo", "qux", "baz", "bar", "foo", "tail", "tail"}));
    buff_freeall();
}

// A long seeded run of every operation against a deque holding the same
// pointers, front as the top. The seed is in the test's name: rerun one with
// --gtest_filter=*Seed_<n>.
class RandomRun : public Buffer, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(RandomRun, MatchesADequeModel)
{
    const std::uint32_t seed = GetParam();
    std::mt19937 rng(seed);
    std::deque<char *> model;
    const int steps = 20000;

    for (int step = 0; step < steps; step++) {
        // Keep the chain short enough that the head-end walks stay cheap,
        // but long enough to exercise them.
        const int roll = static_cast<int>(rng() % 1000);
        std::string op;
        if (roll < 280) {
            char *s = roll < 20 ? nullptr : owned(std::to_string(step).c_str());
            op = "buff_push(" + describe(s) + ")";
            buff_push(s);
            model.push_front(s);
        } else if (roll < 560) {
            char *s = roll < 300 ? nullptr : owned(std::to_string(step).c_str());
            op = "buff_push_head(" + describe(s) + ")";
            buff_push_head(s);
            model.push_back(s);
        } else if (roll < 760) {
            op = "buff_pop()";
            char *expected = model.empty() ? nullptr : model.front();
            if (!model.empty())
                model.pop_front();
            char *got = buff_pop();
            ASSERT_EQ(got, expected) << "seed " << seed << ", step " << step << ": " << op << " gave " << describe(got)
                                     << ", expected " << describe(expected);
            free(got);
        } else if (roll < 960) {
            if (model.empty())
                continue; // popping the head of an empty buffer is a caller's error
            op = "buff_pop_head()";
            char *expected = model.back();
            model.pop_back();
            char *got = buff_pop_head();
            ASSERT_EQ(got, expected) << "seed " << seed << ", step " << step << ": " << op << " gave " << describe(got)
                                     << ", expected " << describe(expected);
            free(got);
        } else if (roll < 998) {
            op = "buff_count()";
            ASSERT_EQ(buff_count(), static_cast<int>(model.size())) << "seed " << seed << ", step " << step;
        } else {
            op = "buff_freeall()";
            buff_freeall();
            model.clear();
        }
        ASSERT_TRUE(chain_is(std::vector<char *>(model.begin(), model.end())))
            << "seed " << seed << ", step " << step << ", after " << op;
    }
    buff_freeall();
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRun, ::testing::Values(1U, 2U, 3U, 20261222U, 4071998U),
                         [](const ::testing::TestParamInfo<std::uint32_t> &case_info) {
                             return "Seed_" + std::to_string(case_info.param);
                         });

} // namespace
