// SPDX-License-Identifier: MIT
// blocking_queue_bytes_test.cpp - buff::blocking_queue bounded in bytes: buff::limits, bytes(), and each status.
//
// The channel's own rules for bytes are checked in tests/chan/bytes_test.cpp;
// these check what the C++ layer adds: the limits it passes on, what it
// refuses itself, the copies it makes or not, and what each result says.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "case_name.h"
#include "throws.h"
#include "msgbuffer.hpp"
#ifdef MSGBUFFER_FAIL_MALLOC
#include "fail_malloc.h"
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::size_t unbounded = buff::blocking_queue::unbounded;

// Limits are values, set by name in either order, unbounded unless set;
// a queue takes them explicitly and never two bare numbers.
static_assert(buff::limits::unbounded == BUFF_CHAN_UNBOUNDED);
static_assert(buff::limits{}.strings() == unbounded);
static_assert(buff::limits{}.bytes() == unbounded);
static_assert(buff::limits{}.strings(3).bytes(5).strings() == 3);
static_assert(buff::limits{}.bytes(5).strings(3).bytes() == 5);
static_assert(buff::limits{}.bytes(5).strings() == unbounded);
static_assert(std::is_nothrow_copy_constructible_v<buff::limits>);
static_assert(std::is_constructible_v<buff::blocking_queue, buff::limits>);
static_assert(!std::is_convertible_v<buff::limits, buff::blocking_queue>, "the limits constructor is explicit");
static_assert(!std::is_constructible_v<buff::blocking_queue, std::size_t, std::size_t>,
              "two bare numbers do not say which limit is which");

std::string text_of(const buff::message &m)
{
    return m == nullptr ? "(empty)" : m.get();
}

// What a queue is made with, and what it then says, to C++ and to C.
struct made {
    const char *name;
    buff::limits most;
    std::size_t capacity;
    std::size_t byte_capacity;
};

void PrintTo(const made &m, std::ostream *os)
{
    *os << m.name;
}

class MadeWith : public ::testing::TestWithParam<made> {};

TEST_P(MadeWith, ItsLimits)
{
    const made &m = GetParam();
    buff::blocking_queue q(m.most);
    EXPECT_EQ(q.capacity(), m.capacity);
    EXPECT_EQ(q.byte_capacity(), m.byte_capacity);
    EXPECT_EQ(buff_chan_capacity(q.native_handle()), m.capacity);
    EXPECT_EQ(buff_chan_byte_capacity(q.native_handle()), m.byte_capacity);
    EXPECT_EQ(q.bytes(), 0U);
    ASSERT_TRUE(q.push("abc"));
    EXPECT_EQ(q.bytes(), m.byte_capacity == unbounded ? 0U : 4U) << "strlen + 1, counted under a byte limit alone";
}

INSTANTIATE_TEST_SUITE_P(EachLimit, MadeWith,
                         ::testing::Values(made{"Neither", buff::limits{}, unbounded, unbounded},
                                           made{"Strings", buff::limits{}.strings(4), 4, unbounded},
                                           made{"Bytes", buff::limits{}.bytes(64), unbounded, 64},
                                           made{"Both", buff::limits{}.strings(4).bytes(64), 4, 64},
                                           made{"BothTheOtherWay", buff::limits{}.bytes(64).strings(4), 4, 64},
                                           made{"TheLastSetWins", buff::limits{}.bytes(1).bytes(64), unbounded, 64}),
                         case_name());

TEST(BlockingQueueBytes, ALimitOfZeroIsRefused)
{
    EXPECT_FAILS(buff::blocking_queue(buff::limits{}.strings(0)), std::invalid_argument,
                 "buff::blocking_queue: a capacity of 0");
    EXPECT_FAILS(buff::blocking_queue(buff::limits{}.bytes(0)), std::invalid_argument,
                 "buff::blocking_queue: a byte limit of 0");
    EXPECT_FAILS(buff::blocking_queue(buff::limits{}.strings(8).bytes(0)), std::invalid_argument,
                 "buff::blocking_queue: a byte limit of 0");
}

// Held back by bytes, each form says so as it does for strings: full for
// the try forms, timeout for the timed ones; what is refused stays the
// caller's, and an exact fit goes in.
TEST(BlockingQueueBytes, EachStatusWhenTheBytesDoNotFit)
{
    buff::blocking_queue q(buff::limits{}.bytes(10));
    EXPECT_EQ(q.try_push("abcd"), buff::status::ok);
    EXPECT_EQ(q.bytes(), 5U);
    EXPECT_EQ(q.try_push("abcde"), buff::status::full) << "one byte over";
    EXPECT_EQ(q.push_for("abcde", milliseconds(1)), buff::status::timeout);
    char *p = strdup("abcde");
    buff::message m(p);
    EXPECT_EQ(q.try_push(std::move(m)), buff::status::full);
    EXPECT_EQ(m.get(), p); // NOLINT(bugprone-use-after-move): refused, so still ours
    EXPECT_EQ(q.push_for(std::move(m), milliseconds(1)), buff::status::timeout);
    EXPECT_EQ(m.get(), p); // NOLINT(bugprone-use-after-move)
    buff::queue batch;
    batch.push_back("ab");
    batch.push_back("cd");
    EXPECT_EQ(q.try_push_all(batch), buff::status::full) << "six bytes into five";
    EXPECT_EQ(q.push_all_for(batch, milliseconds(1)), buff::status::timeout);
    EXPECT_EQ(batch.size(), 2U);
    EXPECT_EQ(q.bytes(), 5U);
    EXPECT_EQ(q.size(), 1U);

    EXPECT_EQ(q.try_push("wxyz"), buff::status::ok) << "an exact fit";
    EXPECT_EQ(q.bytes(), 10U);
    EXPECT_EQ(text_of(q.pop()), "abcd");
    EXPECT_EQ(q.bytes(), 5U);
    EXPECT_EQ(q.push_all_for(batch, milliseconds(1)), buff::status::timeout) << "six bytes into five";
    EXPECT_EQ(text_of(q.try_pop()), "wxyz");
    EXPECT_EQ(q.push_all_for(batch, milliseconds(1)), buff::status::ok);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(q.push_for(std::move(m), milliseconds(1)), buff::status::timeout) << "6 more into 4 left";
    EXPECT_EQ(q.pop_all_for(milliseconds(1), 1).size(), 1U);
    EXPECT_EQ(q.bytes(), 3U);
    // cppcheck-suppress accessMoved ; refused, so still ours
    EXPECT_EQ(q.push_for(std::move(m), milliseconds(1)), buff::status::ok); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(q.bytes(), 9U);

    q.close();
    EXPECT_EQ(q.try_push("x"), buff::status::closed);
    EXPECT_EQ(q.push_for("x", milliseconds(1)), buff::status::closed);
    buff::queue rest = q.pop_all_for(milliseconds(1));
    ASSERT_EQ(rest.size(), 2U);
    EXPECT_STREQ(rest.front(), "cd");
    EXPECT_STREQ(rest.back(), "abcde");
    EXPECT_EQ(q.bytes(), 0U);
    EXPECT_TRUE(q.drained());
}

// A copy's bytes are its string's, which ends at the view's first NUL: a
// view longer than the room left, whose string fits, goes in.
TEST(BlockingQueueBytes, ATryPushOfAViewWithANulCountsTheStringItCopies)
{
    buff::blocking_queue q(buff::limits{}.bytes(10));
    ASSERT_EQ(q.try_push("abcd"), buff::status::ok);
    EXPECT_EQ(q.try_push(std::string_view("ab\0defghi", 9)), buff::status::ok) << "3 bytes into 5";
    EXPECT_EQ(q.bytes(), 8U);
    EXPECT_EQ(q.try_push(std::string_view("abc\0", 4)), buff::status::full) << "4 bytes into 2";
    EXPECT_EQ(q.size(), 2U);
}

// A string larger than the byte limit goes into an empty queue alone, a
// copy too (try_push does not refuse it before the channel sees it); while
// it is there, nothing more goes in.
TEST(BlockingQueueBytes, AStringLargerThanTheLimitGoesIntoAnEmptyQueueAlone)
{
    buff::blocking_queue q(buff::limits{}.strings(8).bytes(4));
    EXPECT_EQ(q.try_push("longer than four"), buff::status::ok);
    EXPECT_EQ(q.bytes(), 17U);
    EXPECT_EQ(q.try_push(""), buff::status::full);
    EXPECT_EQ(q.push_for("", milliseconds(1)), buff::status::timeout);
    EXPECT_EQ(text_of(q.pop_for(milliseconds(1))), "longer than four");
    EXPECT_EQ(q.bytes(), 0U);
    EXPECT_EQ(q.try_push("abc"), buff::status::ok) << "an exact fit";
    EXPECT_EQ(q.try_push(""), buff::status::full);
}

// A push that waits for bytes gets in once a pop makes room; one that
// still waits at close is refused and keeps its message. Either way the
// result is the same whether the pusher waits before the other thread acts
// or comes after it.
TEST(BlockingQueueBytes, APushWaitingForBytesGetsInOnAPopOrIsRefusedOnClose)
{
    buff::blocking_queue q(buff::limits{}.bytes(8));
    ASSERT_TRUE(q.push("abcdef"));
    buff::status in = buff::status::closed;
    std::thread pusher([&] { in = q.push_for("xyz", seconds(5)); }); // bounded: a failure is a timeout
    std::this_thread::sleep_for(milliseconds(20));                   // most often, it waits by now
    EXPECT_EQ(text_of(q.pop()), "abcdef");
    pusher.join();
    EXPECT_EQ(in, buff::status::ok);
    EXPECT_EQ(q.bytes(), 4U);
    if (HasFailure())
        return; // the bytes were not given back, and what follows would wait for them

    ASSERT_TRUE(q.push("ab"));
    char *p = strdup("abcd");
    buff::message m(p);
    bool refused_intact = false;
    std::thread waiter([&] {
        // cppcheck-suppress accessMoved ; refused, so still ours
        refused_intact = !q.push(std::move(m)) && m.get() == p; // NOLINT(bugprone-use-after-move)
    });
    std::this_thread::sleep_for(milliseconds(20));
    q.close();
    waiter.join();
    EXPECT_TRUE(refused_intact) << "a push woken by close must be refused and keep its message";
    EXPECT_EQ(q.bytes(), 7U);
    EXPECT_EQ(q.pop_all().size(), 2U);
}

#ifdef MSGBUFFER_FAIL_MALLOC

// try_push makes no copy when the bytes do not fit (the next allocation
// would fail, and nothing throws); it does when the queue is empty, for a
// string of any size.
TEST(BlockingQueueBytes, NoCopyIsMadeForATryPushThatDoesNotFitInBytes)
{
    buff::blocking_queue q(buff::limits{}.bytes(8));
    ASSERT_TRUE(q.push("abcdef"));
    fail_malloc_at(1);
    EXPECT_EQ(q.try_push("a"), buff::status::full) << "one byte over, not copied";
    fail_malloc_at(0);
    EXPECT_EQ(q.size(), 1U);
    EXPECT_EQ(q.bytes(), 7U);
    EXPECT_EQ(q.try_push(""), buff::status::ok) << "an exact fit is copied and goes in";
    (void)q.pop_all();
    fail_malloc_at(1);
    EXPECT_FAILS((void)q.try_push("far larger than the limit"), std::bad_alloc, "buff::copy: out of memory");
    fail_malloc_at(0);
    EXPECT_EQ(q.bytes(), 0U);
}

TEST(BlockingQueueBytes, AQueueThatCannotBeMadeThrows)
{
    fail_malloc_at(1);
    EXPECT_FAILS(buff::blocking_queue(buff::limits{}.bytes(64)), std::bad_alloc, "buff::blocking_queue: out of memory");
    fail_malloc_at(0);
}

#endif // MSGBUFFER_FAIL_MALLOC

} // namespace
