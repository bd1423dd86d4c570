// SPDX-License-Identifier: MIT
// death_test.cpp - the ways the buffer stops the process (a failed assertion, running out of memory) and the try pushes
// that do not.
//
// This test builds its own copy of the buffer with assertions on, whatever the
// build type, and with malloc wrapped so that a chosen allocation fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "msgbuffer.h"
#ifdef MSGBUFFER_FAIL_MALLOC
#include "fail_malloc.h"
#endif

namespace {

using ::testing::KilledBySignal;

// Matches a death test's standard error that holds every one of `wanted` and
// none of `unwanted`, in any order. GoogleTest alone has no such matcher
// (GoogleMock's HasSubstr and AllOf), and a regular expression would fix the order.
class text_matcher : public ::testing::MatcherInterface<const std::string &> {
public:
    text_matcher(std::vector<std::string> wanted, std::vector<std::string> unwanted)
        : wanted_(std::move(wanted)), unwanted_(std::move(unwanted))
    {
    }

    bool MatchAndExplain(const std::string &text, ::testing::MatchResultListener *listener) const override
    {
        const auto in_text = [&text](const std::string &part) { return text.find(part) != std::string::npos; };
        const auto missing = std::find_if_not(wanted_.begin(), wanted_.end(), in_text);
        if (missing != wanted_.end()) {
            *listener << "which lacks \"" << *missing << '"';
            return false;
        }
        const auto present = std::find_if(unwanted_.begin(), unwanted_.end(), in_text);
        if (present != unwanted_.end()) {
            *listener << "which holds \"" << *present << '"';
            return false;
        }
        return true;
    }

    void DescribeTo(std::ostream *os) const override
    {
        *os << "holds";
        for (const std::string &w : wanted_)
            *os << " \"" << w << '"';
        for (const std::string &u : unwanted_)
            *os << ", not \"" << u << '"';
    }

private:
    std::vector<std::string> wanted_;
    std::vector<std::string> unwanted_;
};

::testing::Matcher<const std::string &> holds(std::vector<std::string> wanted, std::vector<std::string> unwanted = {})
{
    return ::testing::MakeMatcher(new text_matcher(std::move(wanted), std::move(unwanted)));
}

TEST(AssertionDeathTest, PopHeadOfAnEmptyBufferNamesConditionUnitAndOperation)
{
    ASSERT_EQ(msgbuffer, nullptr);
    EXPECT_EXIT((void)buff_pop_head(), KilledBySignal(SIGABRT),
                holds({"msgbuffer != NULL", "buff_pop_head", "msgbuffer.cpp"}));
}

TEST(AssertionDeathTest, PopHeadOfAnEmptyOwnedBufferNamesItsOwnCondition)
{
    struct buff_node *mine = nullptr;
    EXPECT_EXIT((void)buff_pop_head_r(&mine), KilledBySignal(SIGABRT),
                holds({"*buf != NULL", "buff_pop_head_r", "msgbuffer.cpp"}, {"msgbuffer != NULL"}));
}

TEST(AssertionDeathTest, PopHeadOfAnEmptyQueueNamesItsOwnCondition)
{
    struct buff_queue q = {nullptr, nullptr};
    EXPECT_EXIT((void)buff_pop_head_q(&q), KilledBySignal(SIGABRT),
                holds({"q->top != NULL", "buff_pop_head_q", "msgbuffer.cpp"}, {"msgbuffer != NULL"}));
}

// A null anchor is the caller's error in each of the _r and _q functions.
// The header declares the anchors non-null to callers, so a literal null
// would not compile here under -Werror; these come from a volatile, which
// the compiler cannot see through. The library's own code must not have seen
// that attribute, or its compiler would have deleted the assertion.
struct buff_node **volatile no_buf = nullptr;
struct buff_queue *volatile no_queue = nullptr;
struct buff_chan *volatile no_chan = nullptr;
struct buff_queue none = {nullptr, nullptr};
char *out = nullptr;

struct null_anchor_call {
    const char *name;
    const char *condition;
    void (*call)();
    const char *function = nullptr; // the name the report gives, where not the case's
};

void PrintTo(const null_anchor_call &c, std::ostream *os)
{
    *os << c.name;
}

class NullAnchorDeathTest : public ::testing::TestWithParam<null_anchor_call> {};

TEST_P(NullAnchorDeathTest, FailsTheAssertionNamingTheFunction)
{
    EXPECT_EXIT(
        GetParam().call(), KilledBySignal(SIGABRT),
        holds({GetParam().condition,
               std::string(GetParam().function != nullptr ? GetParam().function : GetParam().name),
               std::string(std::strncmp(GetParam().name, "buff_chan_", 10) == 0 ? "chan.cpp" : "msgbuffer.cpp")},
              {"*buf != NULL", "q->top != NULL"}));
}

INSTANTIATE_TEST_SUITE_P(
    EveryAnchor, NullAnchorDeathTest,
    ::testing::Values(
        null_anchor_call{"buff_push_r", "buf != NULL", [] { buff_push_r(no_buf, nullptr); }},
        null_anchor_call{"buff_pop_r", "buf != NULL", [] { (void)buff_pop_r(no_buf); }},
        null_anchor_call{"buff_push_head_r", "buf != NULL", [] { buff_push_head_r(no_buf, nullptr); }},
        null_anchor_call{"buff_pop_head_r", "buf != NULL", [] { (void)buff_pop_head_r(no_buf); }},
        null_anchor_call{"buff_count_r", "buf != NULL", [] { (void)buff_count_r(no_buf); }},
        null_anchor_call{"buff_freeall_r", "buf != NULL", [] { buff_freeall_r(no_buf); }},
        null_anchor_call{"buff_push_q", "q != NULL", [] { buff_push_q(no_queue, nullptr); }},
        null_anchor_call{"buff_pop_q", "q != NULL", [] { (void)buff_pop_q(no_queue); }},
        null_anchor_call{"buff_push_head_q", "q != NULL", [] { buff_push_head_q(no_queue, nullptr); }},
        null_anchor_call{"buff_pop_head_q", "q != NULL", [] { (void)buff_pop_head_q(no_queue); }},
        null_anchor_call{"buff_count_q", "q != NULL", [] { (void)buff_count_q(no_queue); }},
        null_anchor_call{"buff_freeall_q", "q != NULL", [] { buff_freeall_q(no_queue); }},
        null_anchor_call{"buff_try_push_q", "q != NULL", [] { (void)buff_try_push_q(no_queue, nullptr); }},
        null_anchor_call{"buff_try_push_head_q", "q != NULL", [] { (void)buff_try_push_head_q(no_queue, nullptr); }},
        null_anchor_call{"buff_splice_q", "dst != NULL",
                         [] {
                             struct buff_queue src = {nullptr, nullptr};
                             buff_splice_q(no_queue, &src);
                         }},
        null_anchor_call{"buff_splice_q_src", "src != NULL",
                         [] {
                             struct buff_queue dst = {nullptr, nullptr};
                             buff_splice_q(&dst, no_queue);
                         },
                         "buff_splice_q"},
        // Not a null anchor, but the same kind of caller's error: a queue
        // spliced with a stale copy of itself would link its chain into a loop.
        null_anchor_call{"buff_splice_q_stale_copy", "dst->top != src->top",
                         [] {
                             struct buff_queue q = {nullptr, nullptr};
                             buff_push_head_q(&q, nullptr);
                             struct buff_queue stale = q;
                             buff_splice_q(&q, &stale);
                         },
                         "buff_splice_q"},
        null_anchor_call{"buff_chan_push", "chan != NULL", [] { (void)buff_chan_push(no_chan, nullptr); }},
        null_anchor_call{"buff_chan_try_push", "chan != NULL", [] { (void)buff_chan_try_push(no_chan, nullptr); }},
        null_anchor_call{"buff_chan_push_timed", "chan != NULL",
                         [] { (void)buff_chan_push_timed(no_chan, nullptr, 0); }},
        null_anchor_call{"buff_chan_push_all", "chan != NULL", [] { (void)buff_chan_push_all(no_chan, &none); }},
        null_anchor_call{"buff_chan_try_push_all", "chan != NULL",
                         [] { (void)buff_chan_try_push_all(no_chan, &none); }},
        null_anchor_call{"buff_chan_push_all_timed", "chan != NULL",
                         [] { (void)buff_chan_push_all_timed(no_chan, &none, 0); }},
        null_anchor_call{"buff_chan_pop", "chan != NULL", [] { (void)buff_chan_pop(no_chan); }},
        null_anchor_call{"buff_chan_try_pop", "chan != NULL", [] { (void)buff_chan_try_pop(no_chan); }},
        null_anchor_call{"buff_chan_pop_timed", "chan != NULL", [] { (void)buff_chan_pop_timed(no_chan, &out, 0); }},
        null_anchor_call{"buff_chan_pop_all", "chan != NULL", [] { (void)buff_chan_pop_all(no_chan, 1); }},
        null_anchor_call{"buff_chan_pop_all_timed", "chan != NULL",
                         [] { (void)buff_chan_pop_all_timed(no_chan, 1, &none, 0); }},
        null_anchor_call{"buff_chan_close", "chan != NULL", [] { buff_chan_close(no_chan); }},
        null_anchor_call{"buff_chan_closed", "chan != NULL", [] { (void)buff_chan_closed(no_chan); }},
        null_anchor_call{"buff_chan_drained", "chan != NULL", [] { (void)buff_chan_drained(no_chan); }},
        null_anchor_call{"buff_chan_size", "chan != NULL", [] { (void)buff_chan_size(no_chan); }},
        null_anchor_call{"buff_chan_capacity", "chan != NULL", [] { (void)buff_chan_capacity(no_chan); }},
        null_anchor_call{"buff_chan_bytes", "chan != NULL", [] { (void)buff_chan_bytes(no_chan); }},
        null_anchor_call{"buff_chan_byte_capacity", "chan != NULL", [] { (void)buff_chan_byte_capacity(no_chan); }},
        null_anchor_call{"buff_chan_pop_all_max_zero", "max != 0",
                         [] {
                             struct buff_chan *chan = buff_chan_new(1);
                             (void)buff_chan_pop_all(chan, 0);
                         },
                         "buff_chan_pop_all"}),
    case_name());

#ifdef MSGBUFFER_FAIL_MALLOC

struct adder {
    const char *name;
    void (*add)(char *);
    int (*count)();
};

// A buffer and a queue of this test's own, for the _r and _q adders.
struct buff_node *adders_buffer = nullptr;
struct buff_queue adders_queue = {nullptr, nullptr};

void PrintTo(const adder &a, std::ostream *os)
{
    *os << a.name;
}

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
            fprintf(stderr, "count before the failure: %d\n", a.count());
            a.add(nullptr);
            fprintf(stderr, "the add returned\n");
        },
        KilledBySignal(SIGABRT),
        holds({"count before the failure: 2\n", std::string("msgbuffer: ") + a.name + ": out of memory\n"},
              {"the add returned"}));
}

TEST_P(OutOfMemoryDeathTest, FirstAllocationFailingOnAnEmptyBuffer)
{
    const adder &a = GetParam();
    EXPECT_EXIT(
        {
            fail_malloc_at(1);
            a.add(nullptr);
        },
        KilledBySignal(SIGABRT), holds({std::string("msgbuffer: ") + a.name + ": out of memory\n"}));
}

INSTANTIATE_TEST_SUITE_P(
    BothEnds, OutOfMemoryDeathTest,
    ::testing::Values(adder{"buff_push", buff_push, buff_count}, adder{"buff_push_head", buff_push_head, buff_count},
                      adder{"buff_push_r", [](char *msg) { buff_push_r(&adders_buffer, msg); },
                            [] { return buff_count_r(&adders_buffer); }},
                      adder{"buff_push_head_r", [](char *msg) { buff_push_head_r(&adders_buffer, msg); },
                            [] { return buff_count_r(&adders_buffer); }},
                      adder{"buff_push_q", [](char *msg) { buff_push_q(&adders_queue, msg); },
                            [] { return buff_count_q(&adders_queue); }},
                      adder{"buff_push_head_q", [](char *msg) { buff_push_head_q(&adders_queue, msg); },
                            [] { return buff_count_q(&adders_queue); }}),
    case_name());

// A try push that gets no element returns -1 with errno at ENOMEM (set by
// the library: this failing malloc leaves errno alone, as C's may), prints
// nothing, and leaves the queue as it was and the string the caller's; the
// next one, with memory again, adds as usual and leaves errno alone.
struct try_adder {
    const char *name;
    int (*add)(struct buff_queue *, char *);
    int queue_length;
};

void PrintTo(const try_adder &a, std::ostream *os)
{
    *os << a.name;
}

class TryPushOutOfMemory : public ::testing::TestWithParam<try_adder> {};

TEST_P(TryPushOutOfMemory, ReturnsMinusOneWithEnomemAndChangesNothing)
{
    const try_adder &a = GetParam();
    struct buff_queue q = {nullptr, nullptr};
    for (int i = 0; i < a.queue_length; i++)
        buff_push_head_q(&q, strdup("kept")); // strdup's own malloc is not wrapped
    const struct buff_node *const top = q.top;
    const struct buff_node *const head = q.head;
    char *msg = strdup("refused");

    errno = 0;
    ::testing::internal::CaptureStderr();
    fail_malloc_leaving_errno_at(1);
    const int result = a.add(&q, msg);
    const int error = errno;
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(q.top, top);
    EXPECT_EQ(q.head, head);
    EXPECT_EQ(buff_count_q(&q), a.queue_length);
    if (head != nullptr) {
        EXPECT_EQ(head->link, nullptr);
    }
    for (const struct buff_node *node = q.top; node != nullptr; node = node->link)
        EXPECT_NE(node->msg, msg);

    // A push that succeeds leaves errno alone.
    errno = 12345;
    EXPECT_EQ(a.add(&q, msg), 0);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(buff_count_q(&q), a.queue_length + 1);
    buff_freeall_q(&q);
}

INSTANTIATE_TEST_SUITE_P(BothEnds, TryPushOutOfMemory,
                         ::testing::Values(try_adder{"TryPushOnEmpty", buff_try_push_q, 0},
                                           try_adder{"TryPushOnTwo", buff_try_push_q, 2},
                                           try_adder{"TryPushHeadOnEmpty", buff_try_push_head_q, 0},
                                           try_adder{"TryPushHeadOnTwo", buff_try_push_head_q, 2}),
                         case_name());

#endif // MSGBUFFER_FAIL_MALLOC

} // namespace
