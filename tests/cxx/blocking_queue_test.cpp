// SPDX-License-Identifier: MIT
// blocking_queue_test.cpp - buff::blocking_queue: pushes and pops, waits, close, and many threads at once.
//
// No heap count here: glibc's per-thread arenas keep heap bytes of their own.
// The sanitizer presets check this memory, ThreadSanitizer the locking.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <ratio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "case_name.h"
#include "throws.h"
#include "msgbuffer.hpp"
#ifdef MSGBUFFER_FAIL_MALLOC
#include "fail_malloc.h"
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks at compile time and with GoogleTest how strings travel through a queue shared by threads,
// from the push forms, through the channel behind native_handle(), to the pop forms.
// Single-threaded tests fix order, ownership and status values first. The threaded ones then start
// consumers or pushers, act on the queue from the test thread and join before reading plain
// results, so the join is what makes those reads race-free. Sleeps merely make the waiting path
// likely, and the expected result is the same if the other thread comes late. Parameterised suites
// run one test body over several ways to wait, and the allocation tests exist only in builds that
// define MSGBUFFER_FAIL_MALLOC.
static_assert(!std::is_copy_constructible_v<buff::blocking_queue>);
static_assert(!std::is_move_constructible_v<buff::blocking_queue>);
static_assert(!std::is_copy_assignable_v<buff::blocking_queue>);
static_assert(!std::is_move_assignable_v<buff::blocking_queue>);
static_assert(buff::blocking_queue::unbounded == BUFF_CHAN_UNBOUNDED);
static_assert(!std::is_convertible_v<std::size_t, buff::blocking_queue>, "the capacity constructor is explicit");

// The default constructor is not explicit: copy-list-initialisation compiles.
[[maybe_unused]] void default_constructs_from_braces()
{
    buff::blocking_queue q = {};
    (void)q;
}

// Turns a popped message into a string that can be compared and printed. The null case gets a text
// of its own, because building a std::string from a null char pointer is undefined.
std::string text_of(const buff::message &m)
{
    return m == nullptr ? "(empty)" : m.get();
}

// How long a test lets a thread that should wake take to do so; a failure
// is a hang that CTest's timeout ends.
constexpr seconds long_enough(30);

// Puts strings in through three push forms and takes them out through four pop forms, so the order
// must hold across the forms and not just within one.
TEST(BlockingQueue, HandsOutStringsFirstInFirstOut)
{
    buff::blocking_queue q;
    EXPECT_TRUE(q.push("one"));
    EXPECT_TRUE(q.push(buff::copy("two")));
    buff::queue batch;
    batch.push_back("three");
    batch.push_back("four");
    EXPECT_TRUE(q.push_all(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(q.size(), 4U);

    EXPECT_EQ(text_of(q.pop()), "one");
    EXPECT_EQ(text_of(q.try_pop()), "two");
    // A zero timeout looks without waiting, which is enough here because "three" is already in.
    EXPECT_EQ(text_of(q.pop_for(seconds(0))), "three");
    buff::queue rest = q.pop_all();
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_STREQ(rest.front(), "four");
    EXPECT_EQ(q.size(), 0U);
    // An empty result from a queue that is still open means nothing is there now, so the check of
    // closed() below is needed to tell this from the end of the queue.
    EXPECT_EQ(q.try_pop(), nullptr);
    EXPECT_FALSE(q.closed());
}

TEST(BlockingQueue, PushOfAMessageHandsOverThatPointer)
{
    buff::blocking_queue q;
    char *p = strdup("job");
    // The address is kept as a number, so that the comparison after the handover does not use a
    // pointer whose string the test no longer owns.
    const auto address = reinterpret_cast<std::uintptr_t>(p); // NOLINT(performance-no-int-to-ptr)
    // cppcheck-suppress mismatchAllocDealloc ; buff::message frees with free()
    ASSERT_TRUE(q.push(buff::message(p)));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q.pop().get()), address);
}

TEST(BlockingQueue, PushOfAnEmptyMessageThrowsAndChangesNothing)
{
    buff::blocking_queue q;
    EXPECT_FAILS((void)q.push(buff::message()), std::invalid_argument,
                 "buff::blocking_queue::push: a push of an empty message");
    EXPECT_EQ(q.size(), 0U);
}

TEST(BlockingQueue, AnEmptyBatchIsAcceptedAndAddsNothing)
{
    // The true result means "not refused" rather than "something was added", so a caller may send
    // a batch without checking first whether it holds anything.
    buff::blocking_queue q;
    buff::queue none;
    EXPECT_TRUE(q.push_all(none));
    EXPECT_EQ(q.size(), 0U);
}

// Once closed, every push is refused and what it offered stays with the
// caller as it was; what was already in is still handed out, and then the
// pops give an empty result at once.
TEST(BlockingQueue, ClosedRefusesPushesAndDrains)
{
    buff::blocking_queue q;
    ASSERT_TRUE(q.push("in before"));
    ASSERT_TRUE(q.push("in before too"));
    q.close();
    q.close(); // once is enough, twice is harmless
    EXPECT_TRUE(q.closed());

    char *p = strdup("refused");
    buff::message m(p);
    // std::move is just a cast; the message leaves m when push accepts it. That is why m can be
    // read again after a refusal, and why the pointer is compared rather than the text: a copy put
    // back would not pass.
    EXPECT_FALSE(q.push(std::move(m)));
    EXPECT_EQ(m.get(), p) << "a refused message must come back as it went"; // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(q.push("refused copy"));
    buff::queue batch;
    batch.push_back("b1");
    batch.push_back("b2");
    EXPECT_FALSE(q.push_all(batch));
    ASSERT_EQ(batch.size(), 2U);
    EXPECT_STREQ(batch.front(), "b1");
    EXPECT_STREQ(batch.back(), "b2");
    // Still the two strings from before close: neither the single pushes nor part of the batch got
    // in.
    EXPECT_EQ(q.size(), 2U);

    EXPECT_EQ(text_of(q.pop()), "in before");
    // The batch and the message taken from it are temporaries that live to the end of this
    // statement, long enough for text_of to copy the text out.
    EXPECT_EQ(text_of(q.pop_all().pop_front()), "in before too");
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_TRUE(q.pop_all().empty());
    EXPECT_EQ(q.pop_for(long_enough), nullptr) << "closed and drained: no wait";
    EXPECT_EQ(q.try_pop(), nullptr);
}

TEST(BlockingQueue, PopForGivesUpInTimeWhenNothingComes)
{
    buff::blocking_queue q;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.pop_for(milliseconds(20)), nullptr);
    // Checks a lower bound alone, since a loaded machine may wake the thread much later than
    // asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
    EXPECT_FALSE(q.closed()) << "the empty result means time ran out, not close";
    EXPECT_EQ(q.pop_for(seconds(-1)), nullptr);
    EXPECT_EQ(q.pop_for(std::chrono::hours::min()), nullptr) << "a timeout below the clock's range ends at once";
    // A floating-point duration has no implicit conversion to integer nanoseconds, so this also
    // checks that pop_for accepts such types and converts them itself.
    EXPECT_EQ(q.pop_for(std::chrono::duration<double>(0.001)), nullptr);
}

// Each waiting call ends when another thread gives it what it waits for,
// and a timeout too large for the clock waits rather than overflows.
struct waiter {
    const char *name;
    // A plain function pointer is enough, as the lambdas below capture nothing. Each one reduces
    // its result to a string, "(empty)" if nothing came, so one test body can judge single pops
    // and batches alike.
    std::string (*wait)(buff::blocking_queue &);
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const waiter &w, std::ostream *os)
{
    *os << w.name;
}

class Waits : public ::testing::TestWithParam<waiter> {};

TEST_P(Waits, EndWhenAStringComes)
{
    buff::blocking_queue q;
    std::string got;
    // The consumer writes got without a lock; the test thread reads it after join(), which orders
    // the two accesses.
    std::thread consumer([&] { got = GetParam().wait(q); });
    std::this_thread::sleep_for(milliseconds(10)); // most often, the consumer waits by now
    ASSERT_TRUE(q.push("late"));
    consumer.join();
    EXPECT_EQ(got, "late");
}

TEST_P(Waits, EndWhenTheQueueIsClosed)
{
    buff::blocking_queue q;
    // Starts with a text that no wait returns, so "(empty)" below can come only from a wait that
    // ended.
    std::string got = "not woken";
    std::thread consumer([&] { got = GetParam().wait(q); });
    std::this_thread::sleep_for(milliseconds(10));
    q.close();
    consumer.join();
    EXPECT_EQ(got, "(empty)");
}

INSTANTIATE_TEST_SUITE_P(
    EachWait, Waits,
    ::testing::Values(waiter{"Pop", [](buff::blocking_queue &q) { return text_of(q.pop()); }},
                      waiter{"PopFor", [](buff::blocking_queue &q) { return text_of(q.pop_for(long_enough)); }},
                      waiter{"PopForWithoutEnd",
                             [](buff::blocking_queue &q) { return text_of(q.pop_for(std::chrono::hours::max())); }},
                      waiter{"PopAll",
                             [](buff::blocking_queue &q) {
                                 // The front string belongs to the local batch, so it is copied
                                 // into a std::string before the batch is destroyed on return.
                                 buff::queue all = q.pop_all();
                                 return all.empty() ? std::string("(empty)") : std::string(all.front());
                             }}),
    case_name());

// A batch wakes every waiter, not one: two consumers wait in pop(), one
// batch of two comes, and both must return with a string of it before the
// queue is closed. Were only one woken, the other would sleep on until
// close() woke it, long_enough later.
TEST(BlockingQueue, PushAllOfABatchWakesEveryWaiter)
{
    buff::blocking_queue q;
    // One slot for each consumer, so the two threads write to different strings and need no lock.
    std::string got[2];
    std::atomic<int> returned{0};
    std::vector<std::thread> consumers;
    consumers.reserve(2);
    for (std::string &mine : got)
        consumers.emplace_back([&q, &mine, &returned] {
            mine = text_of(q.pop());
            // Counted after the slot is written, so a count of 2 means that both pops have
            // returned and stored their result.
            returned++;
        });
    std::this_thread::sleep_for(milliseconds(50)); // most often, both wait by now
    buff::queue batch;
    batch.push_back("first");
    batch.push_back("second");
    EXPECT_TRUE(q.push_all(batch));
    // The deadline turns a missed wake-up into a failed check instead of a loop without end.
    const auto give_up = std::chrono::steady_clock::now() + long_enough;
    while (returned.load() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(milliseconds(1));
    // Read before close(), because close() wakes a consumer the batch left asleep, and a later
    // count would reach 2 in either case.
    const int woken_by_the_batch = returned.load();
    q.close(); // ends a wait the batch did not
    for (std::thread &t : consumers)
        t.join();
    EXPECT_EQ(woken_by_the_batch, 2) << "push_all must wake every waiter";
    // Which consumer gets which string is up to the scheduler, so the check asks only that the two
    // differ.
    EXPECT_NE(got[0], got[1]);
}

// Several producers and consumers at once, each side through every push and
// pop there is: every job comes out exactly once, and the consumers end
// when the queue is closed and drained.
TEST(BlockingQueue, ManyProducersAndConsumersLoseAndRepeatNothing)
{
    const int producers = 4;
    const int consumers = 4;
    // With 4 producers this makes 20000 jobs, numbered p * 5000 + i: producer 0 sends 0 to 4999
    // and producer 3 sends 15000 to 19999. As no number is used twice, a count per number shows
    // both losses and repeats.
    const int per_producer = 5000;
    const int batch_size = 64;
    buff::blocking_queue q;
    std::atomic<int> refused{0};

    // Sized before the threads start and never resized after, so the reference each consumer takes
    // to its own vector stays valid and needs no lock.
    std::vector<std::vector<int>> taken(consumers);
    std::vector<std::thread> threads;
    threads.reserve(consumers);
    for (int c = 0; c < consumers; c++)
        threads.emplace_back([&q, &taken, c] {
            std::vector<int> &mine = taken[static_cast<std::size_t>(c)];
            // strtol stops at the first character that is not a digit, so "10001 as a message"
            // gives 10001 just as a bare number would.
            const auto keep = [&mine](const char *job) {
                mine.push_back(static_cast<int>(std::strtol(job, nullptr, 10)));
            };
            for (;;) {
                // The consumer's number picks its pop: 0 uses pop, 1 pop_all, 2 pop_for with 1 ms,
                // and 3 try_pop in a loop that does not sleep.
                if (c % 2 == 0) {
                    buff::message job = c == 0 ? q.pop() : q.pop_for(milliseconds(1));
                    if (job != nullptr)
                        keep(job.get());
                    else if (q.drained())
                        return;
                } else {
                    buff::queue jobs = c == 1 ? q.pop_all() : buff::queue();
                    // Consumer 3 puts its single message into a local batch, so that the loop and
                    // the end test below serve both odd consumers.
                    if (c != 1) {
                        buff::message one = q.try_pop();
                        if (one != nullptr)
                            jobs.push_back(std::move(one));
                    }
                    for (const char *job : jobs)
                        keep(job);
                    // Here too the end needs both conditions: try_pop finds nothing whenever the
                    // producers fall behind, long before the queue is closed.
                    if (jobs.empty() && q.drained())
                        return;
                }
            }
        });

    std::vector<std::thread> makers;
    makers.reserve(producers);
    for (int p = 0; p < producers; p++)
        makers.emplace_back([&q, &refused, p] {
            buff::queue batch;
            for (int i = 0; i < per_producer; i++) {
                const std::string job = std::to_string(p * per_producer + i);
                if (p % 2 == 0) {
                    // Even producers push one message at a time, with a suffix on every second one
                    // so that the strings differ in length as well as in value.
                    if (!q.push(i % 2 == 0 ? buff::copy(job) : buff::copy(job + " as a message")))
                        refused++;
                } else {
                    batch.push_back(job);
                    // A successful push_all empties the batch, so the size counts up from 0 again
                    // and the test for exactly 64 keeps working.
                    if (batch.size() == batch_size && !q.push_all(batch))
                        refused++;
                }
            }
            // Sends the remainder: 5000 jobs are 78 batches of 64 and 8 more. For the even
            // producers the batch is empty, which is accepted and adds nothing.
            if (!q.push_all(batch))
                refused++;
        });
    // The producers are joined before close(), so no push can meet a closed queue and the count of
    // refusals must be 0. The consumers are joined after it, since close is what lets them end.
    for (std::thread &t : makers)
        t.join();
    q.close();
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(refused.load(), 0);
    std::vector<int> seen(static_cast<std::size_t>(producers) * per_producer, 0);
    for (const std::vector<int> &mine : taken)
        for (int job : mine)
            seen.at(static_cast<std::size_t>(job))++;
    for (std::size_t job = 0; job < seen.size(); job++)
        ASSERT_EQ(seen[job], 1) << "job " << job << " came out " << seen[job] << " times";
    EXPECT_EQ(q.size(), 0U);
}

// A push after close, racing with it, is either in (and popped) or refused
// (and still the caller's): never in and refused, never lost.
TEST(BlockingQueue, PushesRacingWithCloseAreInOrRefusedNeverLost)
{
    // Each round races anew on a fresh queue, as one run would show just one of the many ways the
    // close can fall among the pushes.
    for (int round = 0; round < 50; round++) {
        buff::blocking_queue q;
        std::atomic<int> accepted{0};
        std::atomic<int> refused_intact{0};
        std::vector<std::thread> pushers;
        pushers.reserve(3);
        for (int t = 0; t < 3; t++)
            pushers.emplace_back([&] {
                for (int i = 0; i < 100; i++) {
                    buff::message m = buff::copy("job");
                    // Remembered before the push, to tell afterwards whether a refused message is
                    // still the same allocation.
                    char *const p = m.get();
                    if (q.push(std::move(m)))
                        accepted++;
                    else if (m.get() == p) // NOLINT(bugprone-use-after-move): refused, so still ours
                        refused_intact++;
                }
            });
        q.close();
        for (std::thread &t : pushers)
            t.join();
        int popped = 0;
        // try_pop is enough to empty the queue: the pushers have been joined, so an empty result
        // cannot be a string still on its way.
        while (q.try_pop() != nullptr)
            popped++;
        ASSERT_EQ(popped, accepted.load()) << "round " << round;
        ASSERT_EQ(accepted.load() + refused_intact.load(), 300) << "round " << round;
    }
}

// A bounded queue: the pushes that wait, the ones that do not, and their
// results; what is refused stays the caller's.
TEST(BlockingQueue, ABoundedQueueRefusesWhatDoesNotFit)
{
    buff::blocking_queue q(2);
    EXPECT_EQ(q.capacity(), 2U);
    EXPECT_EQ(buff::blocking_queue().capacity(), buff::blocking_queue::unbounded);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.try_push("one"), buff::status::ok);
    // There is room for a second string, so the timed push succeeds without using its timeout.
    EXPECT_EQ(q.push_for("two", milliseconds(1)), buff::status::ok);
    EXPECT_FALSE(q.empty());

    char *p = strdup("three");
    buff::message m(p);
    EXPECT_EQ(q.try_push(std::move(m)), buff::status::full);
    EXPECT_EQ(m.get(), p); // NOLINT(bugprone-use-after-move): refused, so still ours
    EXPECT_EQ(q.push_for(std::move(m), milliseconds(1)), buff::status::timeout);
    EXPECT_EQ(m.get(), p); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(q.try_push("three"), buff::status::full);
    EXPECT_EQ(q.push_for("three", std::chrono::duration<double>(0.001)), buff::status::timeout);
    buff::queue batch;
    batch.push_back("b");
    // Even a batch of one does not fit, as both places are taken; the two refusals must leave it
    // whole for the retry further down.
    EXPECT_EQ(q.try_push_all(batch), buff::status::full);
    EXPECT_EQ(q.push_all_for(batch, milliseconds(1)), buff::status::timeout);
    EXPECT_EQ(batch.size(), 1U);
    EXPECT_EQ(q.size(), 2U);

    EXPECT_EQ(text_of(q.pop()), "one");
    // The pop left one of two places free, exactly enough for the batch of one.
    EXPECT_EQ(q.try_push_all(batch), buff::status::ok);
    EXPECT_TRUE(batch.empty());
    q.close();
    // The queue is full again with "two" and "b", and closed as well; closed is the status
    // reported, since waiting for room would no longer help. m still holds "three" from the
    // refusals above.
    EXPECT_EQ(q.try_push(std::move(m)), buff::status::closed);
    // cppcheck-suppress accessMoved ; refused, so still ours
    EXPECT_EQ(q.push_for(std::move(m), seconds(1)), buff::status::closed);
    EXPECT_EQ(m.get(), p); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(q.try_push("x"), buff::status::closed);
    EXPECT_EQ(q.push_for("x", seconds(1)), buff::status::closed);
    batch.push_back("c");
    EXPECT_EQ(q.push_all_for(batch, seconds(1)), buff::status::closed);
    EXPECT_EQ(q.try_push_all(batch), buff::status::closed);
    EXPECT_EQ(batch.size(), 1U);
    EXPECT_FALSE(q.drained());
    // The max is an upper bound and not a number to wait for: 5 are allowed, and the 2 that are
    // there come back.
    buff::queue rest = q.pop_all(5);
    EXPECT_EQ(rest.size(), 2U);
    EXPECT_STREQ(rest.front(), "two");
    EXPECT_STREQ(rest.back(), "b");
    EXPECT_TRUE(q.drained());
}

TEST(BlockingQueue, ACapacityOfZeroAndAMaxOfZeroAreRefused)
{
    EXPECT_FAILS(buff::blocking_queue(0), std::invalid_argument, "buff::blocking_queue: a capacity of 0");
    buff::blocking_queue q;
    EXPECT_FAILS((void)q.pop_all(0), std::invalid_argument, "buff::blocking_queue::pop_all: a max of 0");
    EXPECT_FAILS((void)q.pop_all_for(milliseconds(1), 0), std::invalid_argument,
                 "buff::blocking_queue::pop_all_for: a max of 0");
}

// Five strings leave as 1, 2 and 2: a max of 1 takes "a", a max of 2 takes "b" and "c", and the
// call without a max takes "d" and "e".
TEST(BlockingQueue, PopAllTakesAtMostMax)
{
    buff::blocking_queue q;
    for (const char *s : {"a", "b", "c", "d", "e"})
        ASSERT_TRUE(q.push(s));
    buff::queue one = q.pop_all(1);
    ASSERT_EQ(one.size(), 1U);
    EXPECT_STREQ(one.front(), "a");
    buff::queue two = q.pop_all_for(milliseconds(1), 2);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_STREQ(two.front(), "b");
    EXPECT_STREQ(two.back(), "c");
    buff::queue rest = q.pop_all_for(milliseconds(1));
    ASSERT_EQ(rest.size(), 2U);
    EXPECT_STREQ(rest.back(), "e");
    EXPECT_TRUE(q.pop_all_for(milliseconds(1)).empty()) << "nothing came in time";
    EXPECT_FALSE(q.drained());
}

// C code shares the queue through its channel.
TEST(BlockingQueue, CCodeSharesItThroughTheNativeHandle)
{
    buff::blocking_queue q(4);
    // A result of 0 means the channel took the string over. It comes from strdup because the pop
    // hands it out as a buff::message, which releases it with free().
    ASSERT_EQ(buff_chan_push(q.native_handle(), strdup("from C")), 0);
    EXPECT_EQ(buff_chan_capacity(q.native_handle()), 4U);
    EXPECT_EQ(text_of(q.pop()), "from C");
}

// Timeouts of any duration, as the channel takes them: rounded up to whole
// nanoseconds, 0 for what only looks, BUFF_CHAN_FOREVER for what 64 bits of
// nanoseconds cannot hold; no product overflows (UBSan checks it).
TEST(BlockingQueue, AnyDurationBecomesNanosecondsWithoutOverflow)
{
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 44100>>;
    using fseconds = std::chrono::duration<double>;
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t year_s = 365LL * 24 * 3600;
    // The result fits in 64 bits but the obvious route to it does not: about 1.39e12 ticks times
    // 1e9 is 1.39e21, far above the limit of about 9.22e18, so multiplying before dividing by
    // 44100 would overflow.
    EXPECT_EQ(buff::detail::timeout_ns(ticks(44100 * year_s)), year_s * 1000000000);
    EXPECT_EQ(buff::detail::timeout_ns(ticks(1)), 22676) << "1/44100 s, rounded up";
    EXPECT_EQ(buff::detail::timeout_ns(ticks::max()), BUFF_CHAN_FOREVER);
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::hours::max()), BUFF_CHAN_FOREVER);
    // The last whole hour that fits: 2562047 hours are 9223369200 s, and 64 bits of nanoseconds
    // end near 9223372036 s. One hour more is 9223372800 s, past the end, and so becomes forever.
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::hours(2562047)), 2562047LL * 3600 * 1000000000);
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::hours(2562048)), BUFF_CHAN_FOREVER);
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::nanoseconds::max()), BUFF_CHAN_FOREVER);
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::nanoseconds(1)), 1);
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::duration<std::int64_t, std::pico>(1)), 1);
    // 1001 ps are 1.001 ns and round up to 2, so a wait is not cut short by the conversion.
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::duration<std::int64_t, std::pico>(1001)), 2);
    // The expected value is a division rounded up, written as (max - 1) / 1000 + 1 because the
    // usual max + 999 would itself overflow.
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::duration<std::int64_t, std::pico>::max()),
              (std::numeric_limits<std::int64_t>::max() - 1) / 1000 + 1);
    EXPECT_EQ(buff::detail::timeout_ns(seconds(-1)), 0);
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::hours::min()), 0);
    EXPECT_EQ(buff::detail::timeout_ns(fseconds(0.25)), 250000000);
    // 9.2e9 s are 9.2e18 ns, just inside the range, while 9.3e9 s on the next line lie outside it.
    // The range must be checked before the cast, as converting a double that is too large to an
    // integer is undefined.
    EXPECT_EQ(buff::detail::timeout_ns(fseconds(9.2e9)), static_cast<std::int64_t>(9.2e18));
    EXPECT_EQ(buff::detail::timeout_ns(fseconds(9.3e9)), BUFF_CHAN_FOREVER);
    EXPECT_EQ(buff::detail::timeout_ns(fseconds(inf)), BUFF_CHAN_FOREVER);
    EXPECT_EQ(buff::detail::timeout_ns(fseconds(-inf)), 0);
    // NaN compares false with any number, so it slips past a plain "less than" or "greater than"
    // test; the expected result is a timeout that only looks.
    EXPECT_EQ(buff::detail::timeout_ns(fseconds(std::nan(""))), 0);
    EXPECT_EQ(buff::detail::timeout_ns(fseconds(-0.0)), 0);
    EXPECT_EQ(buff::detail::timeout_ns(std::chrono::duration<float, std::milli>(1.5F)), 1500000);
}

// The waits of every duration and clock end when a string comes, and not
// before: none returns early, however its timeout is written.
struct long_wait {
    const char *name;
    // Returns the message itself, and the test turns it into text, so an early end shows up as
    // "(empty)".
    buff::message (*wait)(buff::blocking_queue &);
};

void PrintTo(const long_wait &w, std::ostream *os)
{
    *os << w.name;
}

class LongWaits : public ::testing::TestWithParam<long_wait> {};

TEST_P(LongWaits, EndWhenAStringComesNotBefore)
{
    buff::blocking_queue q;
    std::string got = "not yet";
    std::thread consumer([&] { got = text_of(GetParam().wait(q)); });
    // Nothing is in the queue during this time, so a timeout wrongly converted to something short
    // would end the wait and leave "(empty)" in got instead of "came".
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_TRUE(q.push("came"));
    consumer.join();
    EXPECT_EQ(got, "came");
}

using ticks_44100 = std::chrono::duration<std::int64_t, std::ratio<1, 44100>>;

// The cases mix timeouts that fit in nanoseconds, ones that do not, and deadlines on two clocks.
// The 30 s deadlines are far longer than the 30 ms before the push, so a correct wait ends with
// the string and not with its time.
INSTANTIATE_TEST_SUITE_P(
    EachForm, LongWaits,
    ::testing::Values(
        long_wait{"AYearOfSampleTicks",
                  [](buff::blocking_queue &q) { return q.pop_for(ticks_44100(44100LL * 31536000)); }},
        long_wait{"DoubleJustUnderTheLimit",
                  [](buff::blocking_queue &q) { return q.pop_for(std::chrono::duration<double>(9.2e9)); }},
        long_wait{"DoubleInfinity",
                  [](buff::blocking_queue &q) {
                      return q.pop_for(std::chrono::duration<double>(std::numeric_limits<double>::infinity()));
                  }},
        long_wait{"HoursMax", [](buff::blocking_queue &q) { return q.pop_for(std::chrono::hours::max()); }},
        long_wait{"SteadyDeadline",
                  [](buff::blocking_queue &q) { return q.pop_until(std::chrono::steady_clock::now() + seconds(30)); }},
        long_wait{"SystemDeadline",
                  [](buff::blocking_queue &q) { return q.pop_until(std::chrono::system_clock::now() + seconds(30)); }},
        long_wait{"SystemDeadlineAtTheEndOfTime",
                  [](buff::blocking_queue &q) { return q.pop_until(std::chrono::system_clock::time_point::max()); }}),
    case_name());

TEST(BlockingQueue, WaitsThatOnlyLookReturnAtOnce)
{
    buff::blocking_queue q;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.pop_for(std::chrono::duration<double>(std::nan(""))), nullptr);
    EXPECT_EQ(q.pop_for(std::chrono::duration<double>(-std::numeric_limits<double>::infinity())), nullptr);
    // Subtracting the present time from the earliest time point would leave the clock's range, so
    // such a deadline has to be recognised as past without that overflow.
    EXPECT_EQ(q.pop_until(std::chrono::system_clock::time_point::min()), nullptr);
    EXPECT_EQ(q.pop_until(std::chrono::steady_clock::now() - seconds(1)), nullptr);
    // A generous upper bound, which tells returning at once from a real wait without failing on a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    const auto before = std::chrono::steady_clock::now();
    // The deadline is built from before itself, so the lower bound on the next line is measured
    // from the very same instant.
    EXPECT_EQ(q.pop_until(before + milliseconds(20)), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(20)) << "a deadline ended early";
}

#ifdef MSGBUFFER_FAIL_MALLOC

// A copy is not made when the queue is closed, or full for try_push: the
// next allocation would fail, and nothing throws.
TEST(BlockingQueue, NoCopyIsMadeForAPushThatIsRefusedAtOnce)
{
    buff::blocking_queue q(1);
    // Pushed before the failure is armed, since this push needs memory for its copy and its
    // element.
    ASSERT_TRUE(q.push("in"));
    fail_malloc_at(1);
    EXPECT_EQ(q.try_push("refused"), buff::status::full);
    // The queue is still full when it is closed, so the calls below must report closed and not
    // full, again without allocating.
    q.close();
    EXPECT_FALSE(q.push("refused"));
    EXPECT_EQ(q.try_push("refused"), buff::status::closed);
    EXPECT_EQ(q.push_for("refused", seconds(1)), buff::status::closed);
    fail_malloc_at(0);
    EXPECT_EQ(q.size(), 1U);
}

TEST(BlockingQueue, PushThatGetsNoMemoryThrowsAndKeepsTheMessage)
{
    buff::blocking_queue q;
    ASSERT_TRUE(q.push("kept"));
    char *p = strdup("pushed");
    buff::message m(p);
    fail_malloc_at(1);
    EXPECT_FAILS((void)q.push(std::move(m)), std::bad_alloc, "buff::blocking_queue::push: out of memory");
    fail_malloc_at(0);
    EXPECT_EQ(m.get(), p); // NOLINT(bugprone-use-after-move): the strong guarantee
    EXPECT_EQ(q.size(), 1U);
    fail_malloc_at(1);
    EXPECT_FAILS((void)q.push("copied"), std::bad_alloc, "buff::copy: out of memory");
    for (long nth : {1L, 2L}) { // the copy, then the element
        fail_malloc_at(nth);
        EXPECT_FAILS((void)q.try_push("copied"), std::bad_alloc, "out of memory");
        fail_malloc_at(nth);
        EXPECT_FAILS((void)q.push_for("copied", seconds(1)), std::bad_alloc, "out of memory");
    }
    fail_malloc_at(1);
    EXPECT_FAILS(buff::blocking_queue(), std::bad_alloc, "buff::blocking_queue: out of memory");
    fail_malloc_at(0);
    EXPECT_EQ(q.size(), 1U);
    EXPECT_EQ(text_of(q.pop()), "kept");
}

// A batch that must wait for room, and can have no condition variable to
// wait on, throws as a failed allocation does, and stays the caller's.
TEST(BlockingQueue, PushAllThatCannotWaitThrowsAndKeepsTheBatch)
{
    buff::blocking_queue q(1);
    ASSERT_TRUE(q.push("in"));
    buff::queue batch;
    batch.push_back("b1");
    batch.push_back("b2");
    fail_next_cond_init(1);
    EXPECT_FAILS((void)q.push_all(batch), std::bad_alloc, "buff::blocking_queue::push_all: out of memory");
    fail_next_cond_init(1);
    EXPECT_FAILS((void)q.push_all_for(batch, seconds(1)), std::bad_alloc,
                 "buff::blocking_queue::push_all_for: out of memory");
    fail_next_cond_init(0);
    EXPECT_EQ(batch.size(), 2U);
    EXPECT_EQ(q.size(), 1U);
    EXPECT_EQ(text_of(q.pop()), "in");
    EXPECT_TRUE(q.push_all(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(q.pop_all().size(), 2U);
}

#endif // MSGBUFFER_FAIL_MALLOC

} // namespace
