// SPDX-License-Identifier: MIT
// chan_test.cpp - struct buff_chan: every result and its order, capacities, batches, timeouts, and threads at once.
//
// The channel here is its own copy of the library, with malloc wrapped (where
// the linker can) so that a chosen allocation fails, and pthread_cond_init so
// that a push cannot wait in line. The thread tests run under
// ThreadSanitizer in the tsan preset; each is bounded in time by CTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "chain.h"
#include "heap_count.h"
#include "msgbuffer.h"
#ifdef MSGBUFFER_FAIL_MALLOC
#include "fail_malloc.h"
#endif

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

constexpr int64_t ms_ns = 1000000;

// A channel that frees itself, and a string of its own for each push.
struct chan_fixture : ::testing::Test {
    struct buff_chan *chan = nullptr;

    void make(size_t capacity)
    {
        buff_chan_free(chan);
        chan = buff_chan_new(capacity);
        ASSERT_NE(chan, nullptr);
    }

    void SetUp() override { make(BUFF_CHAN_UNBOUNDED); }

    void TearDown() override { buff_chan_free(chan); }

    // A batch of the strings named, in order.
    static struct buff_queue batch_of(std::initializer_list<const char *> texts)
    {
        struct buff_queue q = {nullptr, nullptr};
        for (const char *text : texts)
            if (buff_try_push_head_q(&q, strdup(text)) != 0)
                std::abort();
        return q;
    }

    // The strings of a chain, front to back, freed; checks that head is the last element.
    static std::string drain(struct buff_queue *q)
    {
        std::string all;
        const struct buff_node *last = nullptr;
        for (const struct buff_node *node = q->top; node != nullptr; node = node->link)
            last = node;
        EXPECT_EQ(q->head, last) << "head is not the chain's last element";
        for (char *msg = buff_pop_q(q); msg != nullptr; msg = buff_pop_q(q)) {
            all += all.empty() ? "" : " ";
            all += msg;
            free(msg);
        }
        return all;
    }

    // Every string now in the channel, front to back, taken without waiting.
    std::string take_all() const
    {
        struct buff_queue q;
        if (buff_chan_pop_all_timed(chan, BUFF_CHAN_UNBOUNDED, &q, 0) != 0)
            return "";
        return drain(&q);
    }

    int push_text(const char *text) const
    {
        char *msg = strdup(text);
        const int err = buff_chan_push(chan, msg);
        if (err != 0)
            free(msg);
        return err;
    }
};

using ChanTest = chan_fixture;

TEST(Chan, NewRefusesACapacityOfZeroAndKeepsTheOne)
{
    errno = 0;
    EXPECT_EQ(buff_chan_new(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    for (size_t capacity : {size_t{1}, size_t{1024}, BUFF_CHAN_UNBOUNDED}) {
        struct buff_chan *chan = buff_chan_new(capacity);
        ASSERT_NE(chan, nullptr);
        EXPECT_EQ(buff_chan_capacity(chan), capacity);
        EXPECT_EQ(buff_chan_size(chan), 0U);
        EXPECT_EQ(buff_chan_closed(chan), 0);
        EXPECT_EQ(buff_chan_drained(chan), 0);
        buff_chan_free(chan);
    }
    buff_chan_free(nullptr); // does nothing, as free does
}

TEST_F(ChanTest, HandsOutStringsFirstInFirstOutThroughEveryPushAndPop)
{
    char *one = strdup("one");
    ASSERT_EQ(buff_chan_push(chan, one), 0);
    ASSERT_EQ(buff_chan_try_push(chan, strdup("two")), 0);
    ASSERT_EQ(buff_chan_push_timed(chan, strdup("three"), ms_ns), 0);
    struct buff_queue batch = batch_of({"four", "five"});
    ASSERT_EQ(buff_chan_push_all(chan, &batch), 0);
    EXPECT_EQ(batch.top, nullptr);
    EXPECT_EQ(batch.head, nullptr);
    batch = batch_of({"six"});
    ASSERT_EQ(buff_chan_try_push_all(chan, &batch), 0);
    batch = batch_of({"seven", "eight"});
    ASSERT_EQ(buff_chan_push_all_timed(chan, &batch, ms_ns), 0);
    EXPECT_EQ(buff_chan_size(chan), 8U);

    char *msg = buff_chan_pop(chan);
    EXPECT_EQ(msg, one) << "the very pointer pushed comes back";
    free(msg);
    msg = buff_chan_try_pop(chan);
    EXPECT_STREQ(msg, "two");
    free(msg);
    ASSERT_EQ(buff_chan_pop_timed(chan, &msg, 0), 0);
    EXPECT_STREQ(msg, "three");
    free(msg);
    struct buff_queue some = buff_chan_pop_all(chan, 2);
    EXPECT_EQ(drain(&some), "four five");
    ASSERT_EQ(buff_chan_pop_all_timed(chan, 1, &some, ms_ns), 0);
    EXPECT_EQ(drain(&some), "six");
    EXPECT_EQ(take_all(), "seven eight");
    EXPECT_EQ(buff_chan_size(chan), 0U);
}

// pop_all's max at 1, below the size, at it and past it, in every shape the
// chain's front can have: the strings come out in order, and what is left
// is whole.
TEST_F(ChanTest, PopAllTakesAtMostMaxInOrder)
{
    struct shape {
        size_t in;
        size_t max;
        const char *taken;
        const char *left;
    };
    const char *names[] = {"a", "b", "c", "d"};
    for (const shape &s :
         {shape{1, 1, "a", ""}, shape{2, 1, "a", "b"}, shape{4, 2, "a b", "c d"}, shape{4, 3, "a b c", "d"},
          shape{4, 4, "a b c d", ""}, shape{3, 10, "a b c", ""}, shape{2, BUFF_CHAN_UNBOUNDED, "a b", ""}}) {
        SCOPED_TRACE("in " + std::to_string(s.in) + ", max " + std::to_string(s.max));
        for (size_t i = 0; i < s.in; i++)
            ASSERT_EQ(push_text(names[i]), 0);
        struct buff_queue q = buff_chan_pop_all(chan, s.max);
        EXPECT_EQ(drain(&q), s.taken);
        EXPECT_EQ(buff_chan_size(chan), s.in - std::string(s.taken).size() / 2 - 1);
        // Pushed after the take, behind what was left.
        ASSERT_EQ(push_text("z"), 0);
        EXPECT_EQ(take_all(), std::string(s.left) + (*s.left != '\0' ? " z" : "z"));
    }
}

// pop_all over strings enough to be taken all at once, at the back, and
// not: max at the size, above it and below, after single pops (which leave
// the front's own link stale) or none, on a channel with a byte limit and
// one without. The strings come out in order, what is left is whole and
// holds the bytes counted, and a push after goes behind it.
TEST_F(ChanTest, PopAllOfManyTakesAtMostMaxInOrder)
{
    struct shape {
        int in;
        int singles;
        size_t max;
    };
    const auto names = [](int from, int to) {
        std::string all;
        for (int i = from; i < to; i++)
            all += (all.empty() ? "" : " ") + std::to_string(i);
        return all;
    };
    const auto bytes_of = [](int from, int to) {
        size_t bytes = 0;
        for (int i = from; i < to; i++)
            bytes += std::to_string(i).size() + 1;
        return bytes;
    };
    for (const bool byte_limit : {false, true}) {
        for (const shape &s :
             {shape{16, 0, 16}, shape{40, 0, 40}, shape{40, 0, 64}, shape{40, 0, 39}, shape{40, 0, 20},
              shape{40, 3, 37}, shape{40, 3, 36}, shape{40, 3, 64}, shape{17, 1, 16}, shape{15, 0, 15}}) {
            SCOPED_TRACE(std::string(byte_limit ? "byte limit" : "no byte limit") + ", in " + std::to_string(s.in) +
                         ", singles " + std::to_string(s.singles) + ", max " + std::to_string(s.max));
            buff_chan_free(chan);
            chan = byte_limit ? buff_chan_new_bytes(BUFF_CHAN_UNBOUNDED, 1 << 20) : buff_chan_new(BUFF_CHAN_UNBOUNDED);
            ASSERT_NE(chan, nullptr);
            for (int i = 0; i < s.in; i++)
                ASSERT_EQ(push_text(std::to_string(i).c_str()), 0);
            for (int i = 0; i < s.singles; i++) {
                char *msg = buff_chan_pop(chan);
                EXPECT_EQ(msg, std::to_string(i));
                free(msg);
            }
            const int end = std::min(s.in, s.singles + static_cast<int>(s.max));
            struct buff_queue q = buff_chan_pop_all(chan, s.max);
            EXPECT_EQ(drain(&q), names(s.singles, end));
            EXPECT_EQ(buff_chan_size(chan), static_cast<size_t>(s.in - end));
            EXPECT_EQ(buff_chan_bytes(chan), byte_limit ? bytes_of(end, s.in) : 0U);
            ASSERT_EQ(push_text("z"), 0);
            EXPECT_EQ(take_all(), names(end, s.in) + (end < s.in ? " z" : "z"));
        }
    }
}

// A channel freed with strings in it frees those and no other, whatever
// came out before: single pops, which leave the front's own link behind
// them, a batch taken short of the back or up to it, and pushes after the
// channel was emptied. A string freed twice, or an element, fails here
// natively (glibc's check) and under AddressSanitizer.
TEST(Chan, FreeTakesWhatIsLeftWhateverCameOutBefore)
{
    struct shape {
        const char *name;
        size_t in;      // pushed first
        size_t singles; // then popped one at a time
        size_t batch;   // then taken by one pop_all (0: none)
        size_t more;    // then pushed
    };
    for (const shape &s :
         {shape{"single pops", 5, 3, 0, 0}, shape{"single pops, then a batch short of the back", 6, 2, 2, 0},
          shape{"a batch short of the back", 4, 0, 2, 0}, shape{"a batch up to the back", 3, 0, 3, 2},
          shape{"single pops up to the back", 3, 3, 0, 2}, shape{"single pops, then more", 4, 2, 0, 3}}) {
        SCOPED_TRACE(s.name);
        struct buff_chan *chan = buff_chan_new(BUFF_CHAN_UNBOUNDED);
        ASSERT_NE(chan, nullptr);
        int next_in = 0;
        int next_out = 0;
        for (size_t i = 0; i < s.in; i++)
            ASSERT_EQ(buff_chan_push(chan, strdup(std::to_string(next_in++).c_str())), 0);
        for (size_t i = 0; i < s.singles; i++) {
            char *msg = buff_chan_pop(chan);
            EXPECT_STREQ(msg, std::to_string(next_out++).c_str());
            free(msg);
        }
        if (s.batch != 0) {
            struct buff_queue q = buff_chan_pop_all(chan, s.batch);
            EXPECT_EQ(buff_count_q(&q), s.batch);
            buff_freeall_q(&q);
        }
        for (size_t i = 0; i < s.more; i++)
            ASSERT_EQ(buff_chan_push(chan, strdup(std::to_string(next_in++).c_str())), 0);
        EXPECT_EQ(buff_chan_size(chan), s.in - s.singles - s.batch + s.more);
        buff_chan_free(chan);
    }
}

// Each push form's refusals, in the order they are checked: EINVAL before
// EPIPE, EPIPE before EAGAIN or ETIMEDOUT; and the string stays the caller's.
struct refusal {
    const char *name;
    size_t capacity;  // the channel's
    size_t filled;    // strings pushed before the push tried
    bool closed;      // closed before it
    bool null_string; // the push offers null (or a batch holding null)
    int want_plain;   // buff_chan_try_push, buff_chan_try_push_all
    int want_timed;   // buff_chan_push_timed, buff_chan_push_all_timed (1 ms)
};

void PrintTo(const refusal &r, std::ostream *os)
{
    *os << r.name;
}

class Refusals : public chan_fixture, public ::testing::WithParamInterface<refusal> {};

TEST_P(Refusals, ComeInTheirOrderAndChangeNothing)
{
    const refusal &r = GetParam();
    make(r.capacity);
    for (size_t i = 0; i < r.filled; i++)
        ASSERT_EQ(push_text("in"), 0);
    if (r.closed)
        buff_chan_close(chan);

    char *msg = r.null_string ? nullptr : strdup("offered");
    errno = 12345;
    EXPECT_EQ(buff_chan_try_push(chan, msg), r.want_plain);
    EXPECT_EQ(buff_chan_push_timed(chan, msg, ms_ns), r.want_timed);
    if (r.want_plain == EINVAL || r.want_plain == EPIPE) {
        EXPECT_EQ(buff_chan_push(chan, msg), r.want_plain) << "the waiting form refuses the same";
    }
    free(msg);

    struct buff_queue batch = r.null_string ? batch_of({"ok"}) : batch_of({"b1", "b2"});
    if (r.null_string) {
        ASSERT_EQ(buff_try_push_head_q(&batch, nullptr), 0);
    }
    const struct buff_queue before = batch;
    EXPECT_EQ(buff_chan_try_push_all(chan, &batch), r.want_plain);
    EXPECT_EQ(buff_chan_push_all_timed(chan, &batch, ms_ns), r.want_timed);
    EXPECT_EQ(batch.top, before.top);
    EXPECT_EQ(batch.head, before.head);
    EXPECT_EQ(errno, 12345) << "errno is left alone";
    buff_freeall_q(&batch);

    EXPECT_EQ(buff_chan_size(chan), r.filled);
    EXPECT_EQ(buff_chan_closed(chan), r.closed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(EachCase, Refusals,
                         ::testing::Values(refusal{"NullOnAnOpenChannel", 4, 0, false, true, EINVAL, EINVAL},
                                           refusal{"NullOnAClosedChannel", 4, 0, true, true, EINVAL, EINVAL},
                                           refusal{"NullOnAFullChannel", 1, 1, false, true, EINVAL, EINVAL},
                                           refusal{"Closed", 4, 1, true, false, EPIPE, EPIPE},
                                           refusal{"ClosedAndFull", 1, 1, true, false, EPIPE, EPIPE},
                                           refusal{"FullAtOne", 1, 1, false, false, EAGAIN, ETIMEDOUT},
                                           refusal{"FullAtFour", 4, 4, false, false, EAGAIN, ETIMEDOUT}),
                         case_name());

TEST_F(ChanTest, AnEmptyBatchIsInAtOnceUnlessClosed)
{
    make(1);
    ASSERT_EQ(push_text("full"), 0);
    struct buff_queue none = {nullptr, nullptr};
    EXPECT_EQ(buff_chan_push_all(chan, &none), 0) << "a full channel has room for nothing";
    EXPECT_EQ(buff_chan_try_push_all(chan, &none), 0);
    EXPECT_EQ(buff_chan_push_all_timed(chan, &none, 0), 0);
    buff_chan_close(chan);
    EXPECT_EQ(buff_chan_push_all(chan, &none), EPIPE);
    EXPECT_EQ(buff_chan_size(chan), 1U);
}

TEST_F(ChanTest, ABatchWithAStaleHeadIsRefused)
{
    struct buff_queue batch = batch_of({"a", "b"});
    struct buff_queue stale = {batch.top, batch.top};
    EXPECT_EQ(buff_chan_push_all(chan, &stale), EINVAL);
    EXPECT_EQ(buff_chan_size(chan), 0U);
    buff_freeall_q(&batch);
}

// A batch longer than the capacity goes into an empty channel alone, the
// one way the channel holds more than its capacity; not into one that holds
// anything.
TEST_F(ChanTest, ABatchLongerThanTheCapacityGoesIntoAnEmptyChannelAlone)
{
    make(2);
    ASSERT_EQ(push_text("first"), 0);
    struct buff_queue big = batch_of({"b1", "b2", "b3"});
    EXPECT_EQ(buff_chan_try_push_all(chan, &big), EAGAIN);
    EXPECT_EQ(buff_chan_push_all_timed(chan, &big, ms_ns), ETIMEDOUT);
    EXPECT_EQ(take_all(), "first");
    ASSERT_EQ(buff_chan_try_push_all(chan, &big), 0);
    EXPECT_EQ(buff_chan_size(chan), 3U);
    EXPECT_EQ(buff_chan_try_push(chan, nullptr), EINVAL);
    char *late = strdup("late");
    EXPECT_EQ(buff_chan_try_push(chan, late), EAGAIN);
    free(late);
    EXPECT_EQ(take_all(), "b1 b2 b3");
}

TEST_F(ChanTest, UnboundedTakesAnyNumber)
{
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(buff_chan_try_push(chan, strdup("x")), 0);
    EXPECT_EQ(buff_chan_size(chan), 10000U);
    struct buff_queue q = buff_chan_pop_all(chan, BUFF_CHAN_UNBOUNDED);
    EXPECT_EQ(buff_count_q(&q), 10000);
    buff_freeall_q(&q);
}

// The pops' results: a string, ETIMEDOUT while open and empty, EPIPE once
// closed and drained; what was in before close still comes out.
TEST_F(ChanTest, PopsTimeOutWhileOpenAndEndOnceDrained)
{
    char *msg = strdup("untouched");
    char *const sentinel = msg;
    EXPECT_EQ(buff_chan_pop_timed(chan, &msg, 0), ETIMEDOUT);
    EXPECT_EQ(msg, nullptr);
    free(sentinel);
    EXPECT_EQ(buff_chan_pop_timed(chan, &msg, -5), ETIMEDOUT);
    EXPECT_EQ(buff_chan_try_pop(chan), nullptr);
    struct buff_queue q = batch_of({"left over"});
    struct buff_queue kept = q;
    EXPECT_EQ(buff_chan_pop_all_timed(chan, 1, &q, 0), ETIMEDOUT) << "*out is overwritten";
    EXPECT_EQ(q.top, nullptr);
    buff_freeall_q(&kept);
    EXPECT_EQ(buff_chan_pop_all_timed(chan, 0, &q, 0), EINVAL);

    ASSERT_EQ(push_text("before close"), 0);
    buff_chan_close(chan);
    buff_chan_close(chan); // again does nothing
    EXPECT_EQ(buff_chan_drained(chan), 0) << "closed, not yet empty";
    ASSERT_EQ(buff_chan_pop_timed(chan, &msg, BUFF_CHAN_FOREVER), 0);
    EXPECT_STREQ(msg, "before close");
    free(msg);
    EXPECT_EQ(buff_chan_drained(chan), 1);
    EXPECT_EQ(buff_chan_pop(chan), nullptr);
    EXPECT_EQ(buff_chan_pop_timed(chan, &msg, BUFF_CHAN_FOREVER), EPIPE);
    EXPECT_EQ(buff_chan_pop_all_timed(chan, BUFF_CHAN_UNBOUNDED, &q, BUFF_CHAN_FOREVER), EPIPE);
    EXPECT_EQ(buff_chan_pop_all(chan, 3).top, nullptr);
}

// A timed push of a string of its own, freed unless taken.
int push_timed_once(struct buff_chan *chan, int64_t ns)
{
    char *msg = strdup("m");
    const int err = buff_chan_push_timed(chan, msg, ns);
    if (err != 0)
        free(msg);
    return err;
}

// A timed pop on a fresh, empty channel.
int pop_timed_on_empty(struct buff_chan * /*unused*/, int64_t ns)
{
    struct buff_chan *empty = buff_chan_new(1);
    char *msg = nullptr;
    const int err = buff_chan_pop_timed(empty, &msg, ns);
    buff_chan_free(empty);
    return err;
}

// A timed wait lasts at least its timeout and ends soon after; zero and
// below only look.
TEST_F(ChanTest, TimedWaitsLastTheirTimeout)
{
    struct timed {
        const char *name;
        int (*wait)(struct buff_chan *, int64_t);
    };
    make(1);
    ASSERT_EQ(push_text("full"), 0);
    const timed forms[] = {{"push_timed on a full channel", push_timed_once},
                           {"pop_timed on an empty channel", pop_timed_on_empty}};
    for (const timed &t : forms) {
        SCOPED_TRACE(t.name);
        for (int64_t ns : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
            const auto start = clock_type::now();
            EXPECT_EQ(t.wait(chan, ns), ETIMEDOUT);
            EXPECT_LT(clock_type::now() - start, milliseconds(500)) << ns << " ns only looks";
        }
        const auto start = clock_type::now();
        EXPECT_EQ(t.wait(chan, 30 * ms_ns), ETIMEDOUT);
        EXPECT_GE(clock_type::now() - start, milliseconds(30)) << "ended before its timeout";
    }
}

// How long a test lets a thread that should wake take to do so; a failure
// is a hang that CTest's timeout ends.
constexpr int64_t long_enough_ns = 30000 * ms_ns;

// Every kind of waiter wakes on close: pushers waiting for room and poppers
// waiting for a string, with and without a timeout.
TEST_F(ChanTest, CloseWakesEveryWaiter)
{
    make(1);
    ASSERT_EQ(push_text("full"), 0);
    struct buff_chan *empty = buff_chan_new(4);
    ASSERT_NE(empty, nullptr);
    std::vector<int> results(8, -1);
    std::vector<std::thread> waiters;
    waiters.emplace_back([&] { results[0] = push_text("waits"); });
    waiters.emplace_back([&] {
        char *msg = strdup("waits");
        results[1] = buff_chan_push_timed(chan, msg, long_enough_ns);
        free(msg);
    });
    waiters.emplace_back([&] {
        struct buff_queue b = batch_of({"x", "y"});
        results[2] = buff_chan_push_all(chan, &b);
        buff_freeall_q(&b);
    });
    waiters.emplace_back([&] {
        struct buff_queue b = batch_of({"x"});
        results[3] = buff_chan_push_all_timed(chan, &b, BUFF_CHAN_FOREVER);
        buff_freeall_q(&b);
    });
    waiters.emplace_back([&] { results[4] = buff_chan_pop(empty) == nullptr ? EPIPE : 0; });
    waiters.emplace_back([&] {
        char *msg;
        results[5] = buff_chan_pop_timed(empty, &msg, long_enough_ns);
    });
    waiters.emplace_back([&] { results[6] = buff_chan_pop_all(empty, 1).top == nullptr ? EPIPE : 0; });
    waiters.emplace_back([&] {
        struct buff_queue q;
        results[7] = buff_chan_pop_all_timed(empty, BUFF_CHAN_UNBOUNDED, &q, BUFF_CHAN_FOREVER);
    });
    std::this_thread::sleep_for(milliseconds(50)); // most often, every one waits by now
    buff_chan_close(chan);
    buff_chan_close(empty);
    for (std::thread &t : waiters)
        t.join();
    for (size_t i = 0; i < results.size(); i++)
        EXPECT_EQ(results[i], EPIPE) << "waiter " << i;
    EXPECT_EQ(take_all(), "full");
    buff_chan_free(empty);
}

// Close refuses every push waiting in line, whatever room comes as they
// leave: a batch at the front that does not fit, and a single push behind
// it that would once the batch is gone, both get EPIPE. In rounds, since
// which of them leaves first is the scheduler's; a round where the single
// push came before the batch was in line, and went in at once, as it may,
// is passed over.
TEST_F(ChanTest, CloseLetsInNoPushWaitingInLine)
{
    int counted = 0;
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "waiting with a timeout" : "waiting without end");
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(round);
            make(2);
            ASSERT_EQ(push_text("in"), 0);
            int batch_result = -1;
            int single_result = -1;
            std::atomic<bool> single_returned{false};
            std::thread batcher([&] {
                struct buff_queue b = batch_of({"b1", "b2"});
                batch_result =
                    timed ? buff_chan_push_all_timed(chan, &b, long_enough_ns) : buff_chan_push_all(chan, &b);
                buff_freeall_q(&b);
            });
            std::this_thread::sleep_for(milliseconds(5)); // most often, the batch waits by now
            std::thread single([&] {
                char *msg = strdup("s");
                single_result = timed ? buff_chan_push_timed(chan, msg, long_enough_ns) : buff_chan_push(chan, msg);
                if (single_result != 0)
                    free(msg);
                single_returned = true;
            });
            std::this_thread::sleep_for(milliseconds(5)); // and the single push behind it
            const bool in_at_once = buff_chan_size(chan) != 1 || single_returned.load();
            buff_chan_close(chan);
            batcher.join();
            single.join();
            EXPECT_EQ(batch_result, EPIPE);
            if (in_at_once && single_result == 0) {
                EXPECT_EQ(take_all(), "in s");
                continue;
            }
            counted++;
            EXPECT_EQ(single_result, EPIPE) << "a push got in after close";
            EXPECT_EQ(take_all(), "in");
        }
    }
    EXPECT_GT(counted, 0) << "in no round did the single push wait behind the batch";
}

// A pop that makes room lets a waiting push in; a push wakes a waiting pop.
TEST_F(ChanTest, WaitsEndWhenTheirTurnComes)
{
    make(1);
    ASSERT_EQ(push_text("first"), 0);
    int pushed = -1;
    std::thread pusher([&] { pushed = push_text("second"); });
    std::this_thread::sleep_for(milliseconds(20));
    char *msg = buff_chan_pop(chan);
    EXPECT_STREQ(msg, "first");
    free(msg);
    pusher.join();
    EXPECT_EQ(pushed, 0);
    EXPECT_EQ(take_all(), "second");

    char *got = nullptr;
    std::thread popper([&] { got = buff_chan_pop(chan); });
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(push_text("late"), 0);
    popper.join();
    EXPECT_STREQ(got, "late");
    free(got);
}

// A batch waiting for room is not overtaken by single pushes that come
// after it, though each of them would fit where it does not: two threads
// keep pushing singles while one pops slowly. Were the singles let past,
// they would refill every place a pop frees, and the channel would never be
// empty enough for the batch.
TEST_F(ChanTest, AWaitingBatchGetsInWhileSinglePushesKeepComing)
{
    make(4);
    ASSERT_EQ(push_text("s"), 0);
    ASSERT_EQ(push_text("s"), 0);
    std::atomic<bool> batch_in{false};
    std::thread batcher([&] {
        struct buff_queue b = batch_of({"B", "B", "B", "B"});
        EXPECT_EQ(buff_chan_push_all(chan, &b), 0);
        buff_freeall_q(&b);
        batch_in = true;
    });
    std::this_thread::sleep_for(milliseconds(20)); // most often, the batch waits by now
    std::atomic<bool> stop{false};
    std::vector<std::thread> singles;
    singles.reserve(2);
    for (int t = 0; t < 2; t++)
        singles.emplace_back([&] {
            while (!stop) {
                char *msg = strdup("s");
                if (buff_chan_push_timed(chan, msg, ms_ns) != 0)
                    free(msg);
            }
        });
    std::string seen;
    const auto give_up = clock_type::now() + std::chrono::seconds(2);
    while (!batch_in && clock_type::now() < give_up) {
        char *msg;
        if (buff_chan_pop_timed(chan, &msg, ms_ns) == 0) {
            seen += msg;
            free(msg);
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    stop = true;
    for (std::thread &t : singles)
        t.join();
    const bool got_in = batch_in;
    buff_chan_close(chan); // ends the batch's wait if it never got in
    batcher.join();
    EXPECT_TRUE(got_in) << "single pushes kept the batch out";
    for (char c : take_all())
        if (c != ' ')
            seen += c;
    EXPECT_NE(seen.find("BBBB"), std::string::npos) << "the batch came in whole: " << seen;
}

#ifdef MSGBUFFER_FAIL_MALLOC

// The one allocation of a push, its element, fails: ENOMEM, nothing printed,
// errno left alone (though the failing malloc sets it, as glibc's does), the
// string the caller's and the channel as it was.
TEST_F(ChanTest, APushThatGetsNoMemoryKeepsItsString)
{
    ASSERT_EQ(push_text("in"), 0);
    char *msg = strdup("mine");
    errno = 12345;
    fail_malloc_at(1);
    EXPECT_EQ(buff_chan_push(chan, msg), ENOMEM);
    fail_malloc_at(1);
    EXPECT_EQ(buff_chan_try_push(chan, msg), ENOMEM);
    fail_malloc_at(1);
    EXPECT_EQ(buff_chan_push_timed(chan, msg, ms_ns), ENOMEM);
    fail_malloc_at(0);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(buff_chan_size(chan), 1U);
    EXPECT_STREQ(msg, "mine");
    free(msg);
    EXPECT_EQ(take_all(), "in");
}

// A push that must wait in line for room, and can have no condition
// variable to wait on, gets ENOMEM at once in every form that waits: the
// string or batch the caller's, errno left alone, the channel as it was and
// its line empty, so that the next push that fits goes in.
TEST_F(ChanTest, APushThatCannotWaitInLineGetsEnomem)
{
    make(1);
    ASSERT_EQ(push_text("in"), 0);
    char *msg = strdup("mine");
    struct buff_queue batch = batch_of({"b1", "b2"});
    const struct buff_queue as_made = batch;
    const std::function<int()> pushes[] = {
        [&] { return buff_chan_push(chan, msg); },
        [&] { return buff_chan_push_timed(chan, msg, 1000 * ms_ns); },
        [&] { return buff_chan_push_all(chan, &batch); },
        [&] { return buff_chan_push_all_timed(chan, &batch, 1000 * ms_ns); },
    };
    for (const auto &push : pushes) {
        errno = 12345;
        fail_next_cond_init(1);
        EXPECT_EQ(push(), ENOMEM);
        fail_next_cond_init(0);
        EXPECT_EQ(errno, 12345);
    }
    EXPECT_STREQ(msg, "mine");
    EXPECT_EQ(batch.top, as_made.top);
    EXPECT_EQ(batch.head, as_made.head);
    EXPECT_EQ(buff_chan_size(chan), 1U);
    EXPECT_EQ(take_all(), "in");
    EXPECT_EQ(buff_chan_push(chan, msg), 0) << "the line was left empty";
    EXPECT_EQ(take_all(), "mine");
    EXPECT_EQ(drain(&batch), "b1 b2");
}

// A timeout of zero or less only looks, as a try push does: on a full
// channel the push is refused with ETIMEDOUT, ahead of ENOMEM, and nothing
// is allocated for it.
TEST_F(ChanTest, AZeroTimeoutPushOnAFullChannelAllocatesNothing)
{
    make(1);
    ASSERT_EQ(push_text("full"), 0);
    char *msg = strdup("offered");
    for (const int64_t ns : {int64_t{0}, int64_t{-1}}) {
        SCOPED_TRACE(ns);
        fail_malloc_at(1);
        EXPECT_EQ(buff_chan_push_timed(chan, msg, ns), ETIMEDOUT);
        fail_malloc_at(0);
    }
    free(msg);
    EXPECT_EQ(take_all(), "full");
}

// A push that gave up in line keeps its element for the next push: none is
// lost, and the next push, after a pop, allocates nothing.
TEST_F(ChanTest, APushThatTimedOutInLineLeavesItsElementToTheNext)
{
    if (!msgbuffer_chain::keeps_spares)
        GTEST_SKIP() << "built for AddressSanitizer: every element is allocated";
    make(1);
    ASSERT_EQ(push_text("full"), 0);
    char *msg = strdup("late");
    ASSERT_EQ(buff_chan_push_timed(chan, msg, ms_ns), ETIMEDOUT);
    free(buff_chan_pop(chan));
    fail_malloc_at(1);
    const int err = buff_chan_push(chan, msg);
    fail_malloc_at(0);
    if (err != 0)
        free(msg);
    EXPECT_EQ(err, 0) << "the push allocated its element though the one that timed out left one";
    EXPECT_EQ(take_all(), "late");
}

// Elements go round however pushes and pops come: pops that gathered all
// the emptied elements the channel keeps, while the pushers still held a
// batch of them, go on handing them over, and a push that follows a pop
// allocates nothing. (A build for AddressSanitizer allocates every element,
// so that the sanitizer sees each one's life.)
TEST_F(ChanTest, ElementsGoRoundAfterThePopsKeptAllTheyMay)
{
    if (!msgbuffer_chain::keeps_spares)
        GTEST_SKIP() << "built for AddressSanitizer: every element is allocated";
    // Far more strings than the channel keeps elements, all in, then all out.
    const int many = 1000;
    for (int i = 0; i < many; i++)
        ASSERT_EQ(push_text("in"), 0);
    for (int i = 0; i < many; i++)
        free(buff_chan_pop(chan));
    for (int round = 0; round < many; round++) {
        char *msg = strdup("again");
        fail_malloc_at(1);
        const int err = buff_chan_push(chan, msg);
        fail_malloc_at(0);
        ASSERT_EQ(err, 0) << "push " << round << " allocated its element though a pop had emptied one";
        free(buff_chan_pop(chan));
    }
}

TEST(Chan, NewThatGetsNoMemoryReturnsNullWithEnomem)
{
    for (long nth : {1L, 2L}) {
        errno = 0;
        fail_malloc_leaving_errno_at(nth); // the ENOMEM must be the channel's own
        struct buff_chan *chan = buff_chan_new(8);
        fail_malloc_at(0);
        EXPECT_EQ(chan, nullptr) << "allocation " << nth;
        EXPECT_EQ(errno, ENOMEM);
        buff_chan_free(chan);
    }
}

// A closed channel refuses before it allocates: a push there succeeds in
// refusing even when no memory is left.
TEST_F(ChanTest, APushToAClosedChannelAllocatesNothing)
{
    buff_chan_close(chan);
    char *msg = strdup("refused");
    fail_malloc_at(1);
    EXPECT_EQ(buff_chan_push(chan, msg), EPIPE);
    EXPECT_EQ(buff_chan_try_push(chan, msg), EPIPE);
    fail_malloc_at(0);
    free(msg);
}

#endif // MSGBUFFER_FAIL_MALLOC

// Several producers and consumers at once, through every push and pop form,
// with close while they run: every string accepted comes out exactly once,
// each producer's in the order it pushed them; a bounded channel never holds
// more than its capacity (sampled as they run); every thread ends.
struct traffic {
    const char *name;
    size_t capacity;
};

void PrintTo(const traffic &t, std::ostream *os)
{
    *os << t.name;
}

class Traffic : public ::testing::TestWithParam<traffic> {};

TEST_P(Traffic, LosesNothingRepeatsNothingKeepsEachProducersOrder)
{
    const int producers = 4;
    const int consumers = 4;
    // Under valgrind, which runs one thread at a time, a quarter as many.
    const int per_producer = running_under_valgrind() ? 1000 : 4000;
    struct buff_chan *chan = buff_chan_new(GetParam().capacity);
    ASSERT_NE(chan, nullptr);
    std::atomic<int> accepted{0};
    std::atomic<bool> over_capacity{false};
    std::atomic<bool> over_max{false};
    std::atomic<bool> producing{true};

    // What each consumer took, as (producer, sequence) pairs in the order it took them.
    std::vector<std::vector<std::pair<int, int>>> taken(consumers);
    std::vector<std::thread> threads;
    threads.reserve(consumers);
    for (int c = 0; c < consumers; c++)
        threads.emplace_back([&, c] {
            std::vector<std::pair<int, int>> &mine = taken[static_cast<size_t>(c)];
            const auto keep = [&mine](char *msg) {
                char *rest = nullptr;
                const auto p = static_cast<int>(std::strtol(msg, &rest, 10));
                const auto i = static_cast<int>(std::strtol(rest, nullptr, 10));
                mine.emplace_back(p, i);
                free(msg);
            };
            for (int round = 0;; round++) {
                char *msg = nullptr;
                struct buff_queue some = {nullptr, nullptr};
                switch ((c + round) % 4) {
                case 0:
                    msg = buff_chan_pop(chan);
                    break;
                case 1:
                    msg = buff_chan_try_pop(chan);
                    break;
                case 2:
                    (void)buff_chan_pop_timed(chan, &msg, ms_ns);
                    break;
                default: {
                    // Now and then a max that a long channel's strings fit
                    // in, as pushes go on behind them, or that they do not.
                    const auto max = static_cast<size_t>(round % 3 == 0 ? 16 + round % 32 : 1 + round % 7);
                    (void)buff_chan_pop_all_timed(chan, max, &some, ms_ns);
                    if (static_cast<size_t>(buff_count_q(&some)) > max)
                        over_max = true;
                    break;
                }
                }
                if (msg != nullptr)
                    keep(msg);
                for (char *m = buff_pop_q(&some); m != nullptr; m = buff_pop_q(&some))
                    keep(m);
                if (buff_chan_drained(chan) != 0)
                    return;
            }
        });
    // A batch of up to 3 may go into an empty channel alone.
    const size_t most = std::max(GetParam().capacity, size_t{3});
    std::thread sampler([&] {
        while (producing)
            if (buff_chan_size(chan) > most)
                over_capacity = true;
    });
    std::vector<std::thread> makers;
    makers.reserve(producers);
    for (int p = 0; p < producers; p++)
        makers.emplace_back([&, p] {
            for (int i = 0; i < per_producer;) {
                char text[32];
                // A batch of up to 3 through each batch form in turn, or one
                // string through each single push.
                const int n = i % 5 == 0 ? 1 + i % 3 : 1;
                struct buff_queue batch = {nullptr, nullptr};
                for (int k = 0; k < n && i + k < per_producer; k++) {
                    std::snprintf(text, sizeof text, "%d %d", p, i + k);
                    if (buff_try_push_head_q(&batch, strdup(text)) != 0)
                        std::abort();
                }
                const int in = buff_count_q(&batch);
                int err;
                if (i % 5 != 0) {
                    // One string, through each single push in turn.
                    char *msg = buff_pop_q(&batch);
                    switch (i % 4) {
                    case 0:
                        err = buff_chan_push(chan, msg);
                        break;
                    case 1:
                        err = buff_chan_push_timed(chan, msg, ms_ns);
                        break;
                    case 2:
                        err = buff_chan_try_push(chan, msg);
                        break;
                    default:
                        err = buff_chan_push_timed(chan, msg, BUFF_CHAN_FOREVER);
                        break;
                    }
                    if (err != 0)
                        buff_push_q(&batch, msg); // still the caller's
                } else {
                    switch (i % 4) {
                    case 0:
                        err = buff_chan_push_all(chan, &batch);
                        break;
                    case 1:
                        err = buff_chan_push_all_timed(chan, &batch, ms_ns);
                        break;
                    case 2:
                        err = buff_chan_try_push_all(chan, &batch);
                        break;
                    default:
                        err = buff_chan_push_all_timed(chan, &batch, BUFF_CHAN_FOREVER);
                        break;
                    }
                }
                if (err == 0) {
                    accepted += in;
                    i += in;
                } else {
                    buff_freeall_q(&batch);
                    if (err == EPIPE)
                        return;
                }
            }
        });
    // Close in the middle, while producers still push.
    std::this_thread::sleep_for(milliseconds(30));
    buff_chan_close(chan);
    for (std::thread &t : makers)
        t.join();
    producing = false;
    sampler.join();
    for (std::thread &t : threads)
        t.join();

    EXPECT_FALSE(over_capacity.load()) << "the channel held more than its capacity";
    EXPECT_FALSE(over_max.load()) << "a pop_all took more than its max";
    std::vector<std::vector<int>> seen(producers);
    size_t total = 0;
    for (const auto &mine : taken) {
        std::vector<int> last(producers, -1);
        for (const auto &[p, i] : mine) {
            ASSERT_GT(i, last[static_cast<size_t>(p)]) << "producer " << p << "'s strings out of order";
            last[static_cast<size_t>(p)] = i;
            seen[static_cast<size_t>(p)].push_back(i);
        }
        total += mine.size();
    }
    EXPECT_EQ(total, static_cast<size_t>(accepted.load()));
    for (auto &ids : seen) {
        std::sort(ids.begin(), ids.end());
        for (size_t k = 0; k < ids.size(); k++)
            ASSERT_EQ(ids[k], static_cast<int>(k)) << "a string lost or repeated";
    }
    EXPECT_EQ(buff_chan_size(chan), 0U);
    buff_chan_free(chan);
}

INSTANTIATE_TEST_SUITE_P(EachCapacity, Traffic,
                         ::testing::Values(traffic{"Unbounded", BUFF_CHAN_UNBOUNDED}, traffic{"Capacity1", 1},
                                           traffic{"Capacity7", 7}, traffic{"Capacity40", 40}),
                         case_name());

// A push that returns 0 comes before close: once drained, always drained,
// and nothing pushed successfully is ever left behind by a consumer that
// stops on drained.
TEST(Chan, DrainedNeverTurnsBack)
{
    // Under valgrind, which runs one thread at a time, a fifth as many.
    const int rounds = running_under_valgrind() ? 10 : 50;
    for (int round = 0; round < rounds; round++) {
        struct buff_chan *chan = buff_chan_new(BUFF_CHAN_UNBOUNDED);
        ASSERT_NE(chan, nullptr);
        std::atomic<int> accepted{0};
        // Several, so that pushes meet at the lock as close comes.
        const int producers = 3;
        std::vector<std::thread> pushers;
        pushers.reserve(producers);
        for (int p = 0; p < producers; p++)
            pushers.emplace_back([&] {
                for (int i = 0; i < 200; i++) {
                    char *msg = strdup("x");
                    if (buff_chan_push(chan, msg) == 0)
                        accepted++;
                    else
                        free(msg);
                }
            });
        int popped = 0;
        std::thread closer([&] { buff_chan_close(chan); });
        for (;;) {
            const int drained = buff_chan_drained(chan);
            char *msg = buff_chan_try_pop(chan);
            if (msg != nullptr) {
                ASSERT_EQ(drained, 0) << "drained, and then a string came out";
                popped++;
                free(msg);
            } else if (drained != 0) {
                break;
            }
        }
        for (std::thread &t : pushers)
            t.join();
        closer.join();
        ASSERT_EQ(popped, accepted.load()) << "round " << round;
        buff_chan_free(chan);
    }
}

// A long timeout sleeps: a wait of a hundred years (past a 32-bit time_t's
// end) neither returns at once nor spins. The waiting thread's CPU time
// stays far below the wall time. A short wait first, so that an emulator
// has translated the code before the clock starts.
TEST(Chan, ALongTimeoutSleepsWithoutSpinning)
{
    struct buff_chan *chan = buff_chan_new(1);
    ASSERT_NE(chan, nullptr);
    const int64_t century_ns = INT64_C(100) * 365 * 24 * 3600 * 1000000000;
    const auto seconds_of = [](const std::timespec &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    int err = -1;
    double cpu_s = 0;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        char *msg;
        (void)buff_chan_pop_timed(chan, &msg, ms_ns);
        std::timespec start{};
        std::timespec end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        waiting = true;
        err = buff_chan_pop_timed(chan, &msg, century_ns);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        cpu_s = seconds_of(end) - seconds_of(start);
    });
    while (!waiting)
        std::this_thread::sleep_for(milliseconds(1));
    const auto start = clock_type::now();
    std::this_thread::sleep_for(milliseconds(500));
    buff_chan_close(chan);
    waiter.join();
    const double wall_s = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_EQ(err, EPIPE) << "the wait ended before close";
    EXPECT_GE(wall_s, 0.5);
    EXPECT_LT(cpu_s, wall_s / 4) << "the wait spun: " << cpu_s << " s of CPU in " << wall_s << " s";
    buff_chan_free(chan);
}

} // namespace
