// SPDX-License-Identifier: MIT
// bytes_test.cpp - channels bounded in bytes: what fits or goes in alone, each pop's bytes, order, close, threads.
//
// The channel here is its own copy of the library, with malloc wrapped (where
// the linker can) so that a chosen allocation fails. A string counts strlen
// + 1 bytes; the tables give sizes in those bytes. The thread tests run under
// ThreadSanitizer in the tsan preset, and bound themselves in time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "case_name.h"
#include "heap_count.h"
#include "msgbuffer.h"
#ifdef MSGBUFFER_FAIL_MALLOC
#include "fail_malloc.h"
#endif

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;
using sizes = std::vector<size_t>;

constexpr int64_t ms_ns = 1000000;
constexpr size_t unbounded = BUFF_CHAN_UNBOUNDED;

// How long a test lets a thread that should wake take to do so, below
// CTest's 10 s: a failure ends the wait and fails the test.
constexpr int64_t long_enough_ns = 5000 * ms_ns;

// Closes the channel if the call it watches has not returned within
// long_enough_ns, so that a push that should not wait fails the test, with
// EPIPE, rather than hangs it. Its thread is joined when it goes.
class close_if_stuck {
public:
    explicit close_if_stuck(struct buff_chan *chan)
        : watcher_([this, chan] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!returned_.wait_for(lock, std::chrono::nanoseconds(long_enough_ns), [this] { return done_; }))
                  buff_chan_close(chan);
          })
    {
    }

    close_if_stuck(const close_if_stuck &) = delete;
    close_if_stuck &operator=(const close_if_stuck &) = delete;

    ~close_if_stuck()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        returned_.notify_one();
        watcher_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable returned_;
    bool done_ = false;
    std::thread watcher_; // last: it starts once the others are made
};

// A heap string that takes `bytes` bytes in a channel (bytes - 1 characters
// and the NUL), each character the letter `tag`, so that order shows.
char *string_of(size_t bytes, char tag)
{
    char *msg = static_cast<char *>(malloc(bytes));
    if (msg == nullptr)
        std::abort();
    memset(msg, tag, bytes - 1);
    msg[bytes - 1] = '\0';
    return msg;
}

// A batch of strings of these sizes, tagged from `tag` on.
struct buff_queue batch_of(const sizes &bytes, char tag)
{
    struct buff_queue q = {nullptr, nullptr};
    for (size_t b : bytes)
        if (buff_try_push_head_q(&q, string_of(b, tag++)) != 0)
            std::abort();
    return q;
}

size_t sum(const sizes &bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), size_t{0});
}

// A string as its tag and its size, "a3"; the empty string is "-1".
std::string tag_of(const char *msg)
{
    return (*msg == '\0' ? '-' : *msg) + std::to_string(strlen(msg) + 1);
}

// The strings of a chain, front to back, as tag_of gives them ("a3 b1"),
// freed.
std::string drain(struct buff_queue *q)
{
    std::string all;
    for (char *msg = buff_pop_q(q); msg != nullptr; msg = buff_pop_q(q)) {
        all += (all.empty() ? "" : " ") + tag_of(msg);
        free(msg);
    }
    return all;
}

// The same written out for sizes tagged from `tag` on: what drain gives.
std::string described(const sizes &bytes, char tag)
{
    struct buff_queue q = batch_of(bytes, tag);
    return drain(&q);
}

// A channel that frees itself.
struct bytes_fixture : ::testing::Test {
    struct buff_chan *chan = nullptr;

    void make(size_t capacity, size_t bytes)
    {
        buff_chan_free(chan);
        chan = buff_chan_new_bytes(capacity, bytes);
        ASSERT_NE(chan, nullptr);
    }

    void TearDown() override { buff_chan_free(chan); }

    // Strings of these sizes, as one batch, into the channel, which must
    // take them at once.
    void fill(const sizes &bytes, char tag) const
    {
        struct buff_queue q = batch_of(bytes, tag);
        ASSERT_EQ(buff_chan_try_push_all(chan, &q), 0);
    }

    // Every string now in the channel, as drain gives them.
    std::string take_all() const
    {
        struct buff_queue q;
        if (buff_chan_pop_all_timed(chan, unbounded, &q, 0) != 0)
            return "";
        return drain(&q);
    }

    // A try push of a string of `bytes` bytes, freed unless taken.
    int try_push_of(size_t bytes, char tag) const
    {
        char *msg = string_of(bytes, tag);
        const int err = buff_chan_try_push(chan, msg);
        if (err != 0)
            free(msg);
        return err;
    }
};

// The thread that runs this, as /proc names it.
pid_t this_thread_id()
{
    return static_cast<pid_t>(gettid());
}

// Whether the thread sleeps now, as /proc/self/task/<tid>/stat says (S or
// D after the name); 'unknown' where /proc cannot say.
enum class asleep { yes, no, unknown };

asleep thread_state(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line))
        return asleep::unknown;
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size())
        return asleep::unknown;
    const char state = line[name_end + 2];
    return state == 'S' || state == 'D' ? asleep::yes : asleep::no;
}

// Waits until a thread that said it is about to push (its id, once not 0)
// sleeps, which a pusher does only in the line of pushers that wait for
// room; and sleeps on a little, for valgrind, whose threads also sleep
// while they wait for their turn. Where /proc cannot say, a sleep stands
// in. Gives up after long_enough_ns: false.
bool wait_until_waiting(const std::atomic<pid_t> &tid)
{
    const auto give_up = clock_type::now() + std::chrono::nanoseconds(long_enough_ns);
    const milliseconds settle(running_under_valgrind() ? 200 : 10);
    while (tid.load() == 0)
        if (clock_type::now() > give_up)
            return false;
    for (int seen = 0; seen < 2;) {
        const asleep state = thread_state(tid.load());
        if (state == asleep::unknown) {
            std::this_thread::sleep_for(milliseconds(100));
            return true;
        }
        seen = state == asleep::yes ? seen + 1 : 0;
        if (clock_type::now() > give_up)
            return false;
        std::this_thread::sleep_for(seen == 1 ? settle : milliseconds(1));
    }
    return true;
}

// A push of strings of these sizes, in one of the six forms: a single
// push takes one string; a batch form takes them all.
enum class form { push, try_push, push_timed, push_all, try_push_all, push_all_timed };

const char *name_of(form f)
{
    switch (f) {
    case form::push:
        return "push";
    case form::try_push:
        return "try_push";
    case form::push_timed:
        return "push_timed";
    case form::push_all:
        return "push_all";
    case form::try_push_all:
        return "try_push_all";
    default:
        return "push_all_timed";
    }
}

bool waits(form f)
{
    return f == form::push || f == form::push_all;
}

bool single(form f)
{
    return f == form::push || f == form::try_push || f == form::push_timed;
}

// The push of msg (single forms) or of *batch (batch forms).
int push_in(struct buff_chan *chan, form f, char *msg, struct buff_queue *batch, int64_t timeout_ns)
{
    switch (f) {
    case form::push:
        return buff_chan_push(chan, msg);
    case form::try_push:
        return buff_chan_try_push(chan, msg);
    case form::push_timed:
        return buff_chan_push_timed(chan, msg, timeout_ns);
    case form::push_all:
        return buff_chan_push_all(chan, batch);
    case form::try_push_all:
        return buff_chan_try_push_all(chan, batch);
    default:
        return buff_chan_push_all_timed(chan, batch, timeout_ns);
    }
}

// What the form returns where another form says EAGAIN.
int refused_as(form f)
{
    return f == form::push_timed || f == form::push_all_timed ? ETIMEDOUT : EAGAIN;
}

constexpr form every_form[] = {form::push,     form::try_push,     form::push_timed,
                               form::push_all, form::try_push_all, form::push_all_timed};

TEST(ChanBytes, NewRefusesALimitOfZeroAndKeepsBoth)
{
    const std::pair<size_t, size_t> zeros[] = {{0, 1}, {1, 0}, {0, 0}, {0, unbounded}, {unbounded, 0}};
    for (const auto &[capacity, bytes] : zeros) {
        errno = 0;
        EXPECT_EQ(buff_chan_new_bytes(capacity, bytes), nullptr) << capacity << " strings, " << bytes << " bytes";
        EXPECT_EQ(errno, EINVAL);
    }
    const std::pair<size_t, size_t> kept[] = {
        {1, 1}, {unbounded, 1}, {1, unbounded}, {7, 4096}, {unbounded, SIZE_MAX - 1}, {unbounded, unbounded}};
    for (const auto &[capacity, bytes] : kept) {
        struct buff_chan *chan = buff_chan_new_bytes(capacity, bytes);
        ASSERT_NE(chan, nullptr);
        EXPECT_EQ(buff_chan_capacity(chan), capacity);
        EXPECT_EQ(buff_chan_byte_capacity(chan), bytes);
        EXPECT_EQ(buff_chan_bytes(chan), 0U);
        buff_chan_free(chan);
    }
}

// Without a byte limit, the bytes are not counted and nothing is held back
// for them: buff_chan_new, and buff_chan_new_bytes with BUFF_CHAN_UNBOUNDED.
TEST(ChanBytes, WithoutALimitBytesAreNotCountedAndHoldNothingBack)
{
    for (bool plain : {true, false}) {
        struct buff_chan *chan = plain ? buff_chan_new(3) : buff_chan_new_bytes(3, unbounded);
        ASSERT_NE(chan, nullptr);
        EXPECT_EQ(buff_chan_byte_capacity(chan), unbounded);
        ASSERT_EQ(buff_chan_try_push(chan, string_of(1 << 20, 'a')), 0);
        ASSERT_EQ(buff_chan_try_push(chan, string_of(1 << 20, 'b')), 0);
        EXPECT_EQ(buff_chan_bytes(chan), 0U);
        char *msg = buff_chan_try_pop(chan);
        free(msg);
        EXPECT_EQ(buff_chan_bytes(chan), 0U);
        buff_chan_free(chan);
    }
}

// What fits and what waits, in every push form: a string or batch fits
// when the bytes in the channel plus its own are at most the limit and
// the strings plus its own at most the capacity, or when the channel is
// empty. Then a push of one byte (the empty string) shows whether the
// channel is at its limit.
struct fit {
    const char *name;
    size_t capacity;
    size_t bytes;
    sizes in;      // pushed first, as one batch
    sizes offered; // one string, or a batch
    bool fits;     // taken now; else EAGAIN, or ETIMEDOUT timed
    bool then_one; // after it is taken, a push of one byte fits too
};

void PrintTo(const fit &f, std::ostream *os)
{
    *os << f.name;
}

class Fits : public bytes_fixture, public ::testing::WithParamInterface<fit> {};

TEST_P(Fits, InEveryPushForm)
{
    const fit &c = GetParam();
    for (form f : every_form) {
        if ((single(f) && c.offered.size() != 1) || (waits(f) && !c.fits))
            continue; // a batch for a single push, or a wait without end
        SCOPED_TRACE(name_of(f));
        make(c.capacity, c.bytes);
        if (!c.in.empty())
            fill(c.in, 'a');
        struct buff_queue batch = batch_of(c.offered, 'A');
        const struct buff_queue before = batch;
        char *msg = single(f) ? buff_pop_q(&batch) : nullptr;
        std::optional<close_if_stuck> watch;
        if (waits(f))
            watch.emplace(chan);
        errno = 12345;
        const int err = push_in(chan, f, msg, &batch, ms_ns);
        EXPECT_EQ(errno, 12345) << "errno is left alone";
        watch.reset();
        EXPECT_EQ(err, c.fits ? 0 : refused_as(f));
        if (err == 0) {
            EXPECT_EQ(batch.top, nullptr);
            EXPECT_EQ(buff_chan_bytes(chan), sum(c.in) + sum(c.offered));
            EXPECT_EQ(buff_chan_size(chan), c.in.size() + c.offered.size());
            const int one = try_push_of(1, '-');
            EXPECT_EQ(one, c.then_one ? 0 : EAGAIN) << "a push of one byte after it";
            std::string want = described(c.in, 'a');
            want += (want.empty() ? "" : " ") + described(c.offered, 'A') + (one == 0 ? " -1" : "");
            EXPECT_EQ(take_all(), want);
        } else {
            if (single(f)) {
                EXPECT_EQ(strlen(msg) + 1, c.offered[0]) << "a refused string stays as it was";
                free(msg);
            } else {
                EXPECT_EQ(batch.top, before.top) << "a refused batch stays as it was";
                EXPECT_EQ(batch.head, before.head);
            }
            EXPECT_EQ(buff_chan_bytes(chan), sum(c.in));
            EXPECT_EQ(buff_chan_size(chan), c.in.size());
            EXPECT_EQ(take_all(), described(c.in, 'a'));
        }
        buff_freeall_q(&batch);
        EXPECT_EQ(buff_chan_bytes(chan), 0U) << "drained";
    }
}

const fit fit_cases[] = {
    fit{"OneByteLimitTakesTheEmptyString", unbounded, 1, {}, {1}, true, false},
    fit{"OneByteLimitTakesALongerStringAlone", unbounded, 1, {}, {2}, true, false},
    fit{"OneByteLimitHoldingOneRefusesAnother", unbounded, 1, {1}, {1}, false, false},
    fit{"ExactFit", unbounded, 10, {5}, {5}, true, false},
    fit{"OneByteUnderLeavesRoomForOne", unbounded, 10, {5}, {4}, true, true},
    fit{"OneByteOver", unbounded, 10, {5}, {6}, false, false},
    fit{"LargerThanTheLimitIntoAnEmptyChannelAlone", unbounded, 8, {}, {20}, true, false},
    fit{"LargerThanTheLimitIntoAChannelHoldingOne", unbounded, 8, {1}, {20}, false, false},
    fit{"BatchFitsExactly", unbounded, 10, {2}, {4, 4}, true, false},
    fit{"BatchOneByteOver", unbounded, 10, {3}, {4, 4}, false, false},
    fit{"BatchLargerThanTheLimitIntoAnEmptyChannelAlone", unbounded, 5, {}, {4, 4}, true, false},
    fit{"BatchLargerThanTheLimitIntoAChannelHoldingOne", unbounded, 5, {1}, {4, 4}, false, false},
    fit{"StringsBindWhileBytesHaveRoom", 2, 100, {2, 2}, {2}, false, false},
    fit{"BytesBindWhileStringsHaveRoom", 10, 6, {3}, {4}, false, false},
    fit{"BothAtTheirLimitAtOnce", 2, 6, {3}, {3}, true, false},
    fit{"BytesAtTheLimitWithStringsLeft", 3, 6, {3}, {3}, true, false},
    fit{"StringsAtTheLimitWithBytesLeft", 2, 7, {3}, {3}, true, false},
    fit{"BatchHeldByStringsThoughItsBytesFit", 3, 100, {2, 2}, {2, 2}, false, false},
    fit{"BatchHeldByBytesThoughItsStringsFit", 4, 10, {2, 2}, {4, 3}, false, false},
    fit{"BatchOverBothLimitsIntoAnEmptyChannelAlone", 1, 3, {}, {2, 2, 2}, true, false},
};

INSTANTIATE_TEST_SUITE_P(EachCase, Fits, ::testing::ValuesIn(fit_cases), case_name());

// Every pop form takes its strings' bytes out: the count falls by each
// string's strlen + 1, and the room it frees takes exactly that many bytes
// again, not one more.
struct pop_form {
    const char *name;
    size_t takes; // strings a call takes from a channel of three
    struct buff_queue (*pop)(struct buff_chan *);
};

void PrintTo(const pop_form &p, std::ostream *os)
{
    *os << p.name;
}

// One string, as a chain.
struct buff_queue one_of(char *msg)
{
    struct buff_queue q = {nullptr, nullptr};
    if (msg != nullptr && buff_try_push_head_q(&q, msg) != 0)
        std::abort();
    return q;
}

class Pops : public bytes_fixture, public ::testing::WithParamInterface<pop_form> {};

TEST_P(Pops, SubtractTheBytesOfWhatTheyTake)
{
    const sizes in = {2, 4, 6};
    const size_t limit = 12; // they fill it
    make(unbounded, limit);
    fill(in, 'a');
    ASSERT_EQ(try_push_of(1, '-'), EAGAIN) << "full";
    struct buff_queue taken = GetParam().pop(chan);
    const size_t k = GetParam().takes;
    const sizes gone(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_EQ(drain(&taken), described(gone, 'a'));
    EXPECT_EQ(buff_chan_bytes(chan), limit - sum(gone));
    if (k < 3) {
        // The room freed, and not a byte more.
        EXPECT_EQ(try_push_of(sum(gone) + 1, 'x'), EAGAIN) << "one byte more than the room freed";
        EXPECT_EQ(try_push_of(sum(gone), 'x'), 0) << "the room freed";
        EXPECT_EQ(buff_chan_bytes(chan), limit);
        EXPECT_EQ(try_push_of(1, '-'), EAGAIN) << "full again";
    }
    // The form again until the channel is empty: down to 0.
    size_t rounds = 0;
    while (buff_chan_size(chan) != 0 && rounds++ < 10) {
        taken = GetParam().pop(chan);
        buff_freeall_q(&taken);
    }
    EXPECT_EQ(buff_chan_size(chan), 0U);
    EXPECT_EQ(buff_chan_bytes(chan), 0U);
    EXPECT_EQ(try_push_of(limit, 'z'), 0) << "an empty channel has room for its limit";
    EXPECT_EQ(buff_chan_bytes(chan), limit);
}

INSTANTIATE_TEST_SUITE_P(
    EachPop, Pops,
    ::testing::Values(pop_form{"Pop", 1, [](struct buff_chan *c) { return one_of(buff_chan_pop(c)); }},
                      pop_form{"TryPop", 1, [](struct buff_chan *c) { return one_of(buff_chan_try_pop(c)); }},
                      pop_form{"PopTimed", 1,
                               [](struct buff_chan *c) {
                                   char *msg = nullptr;
                                   (void)buff_chan_pop_timed(c, &msg, ms_ns);
                                   return one_of(msg);
                               }},
                      pop_form{"PopAllOfTwo", 2, [](struct buff_chan *c) { return buff_chan_pop_all(c, 2); }},
                      pop_form{"PopAllOfEvery", 3, [](struct buff_chan *c) { return buff_chan_pop_all(c, unbounded); }},
                      pop_form{"PopAllTimedOfTwo", 2,
                               [](struct buff_chan *c) {
                                   struct buff_queue q;
                                   (void)buff_chan_pop_all_timed(c, 2, &q, ms_ns);
                                   return q;
                               }},
                      pop_form{"PopAllTimedOfEvery", 3,
                               [](struct buff_chan *c) {
                                   struct buff_queue q;
                                   (void)buff_chan_pop_all_timed(c, unbounded, &q, ms_ns);
                                   return q;
                               }}),
    case_name());

// The refusals of a channel at its byte limit, in their order: EINVAL (a
// null string, which is never measured), then EPIPE, then EAGAIN or
// ETIMEDOUT; each leaves the string, the batch and the channel as they
// were, and errno alone.
struct refusal {
    const char *name;
    bool closed;
    bool null_string;
    int want; // the try forms; the timed ones say ETIMEDOUT for EAGAIN
};

void PrintTo(const refusal &r, std::ostream *os)
{
    *os << r.name;
}

class Refusals : public bytes_fixture, public ::testing::WithParamInterface<refusal> {};

TEST_P(Refusals, ComeInTheirOrderAtTheByteLimit)
{
    const refusal &r = GetParam();
    make(unbounded, 8);
    fill({8}, 'a');
    if (r.closed)
        buff_chan_close(chan);
    for (form f : every_form) {
        if (waits(f) && r.want == EAGAIN)
            continue; // would wait for ever
        SCOPED_TRACE(name_of(f));
        struct buff_queue batch = batch_of({2, 1}, 'A');
        char *msg = nullptr;
        if (r.null_string && !single(f)) {
            ASSERT_EQ(buff_try_push_head_q(&batch, nullptr), 0);
        } else if (!r.null_string && single(f)) {
            msg = buff_pop_q(&batch);
        }
        const struct buff_queue before = batch;
        std::optional<close_if_stuck> watch;
        if (waits(f))
            watch.emplace(chan);
        errno = 12345;
        const int err = push_in(chan, f, msg, &batch, ms_ns);
        EXPECT_EQ(errno, 12345) << "errno is left alone";
        watch.reset();
        EXPECT_EQ(err, r.want == EAGAIN ? refused_as(f) : r.want);
        EXPECT_EQ(batch.top, before.top);
        EXPECT_EQ(batch.head, before.head);
        if (err != 0)
            free(msg);
        buff_freeall_q(&batch);
        EXPECT_EQ(buff_chan_bytes(chan), 8U);
        EXPECT_EQ(buff_chan_size(chan), 1U);
    }
}

INSTANTIATE_TEST_SUITE_P(EachCase, Refusals,
                         ::testing::Values(refusal{"NullOnAnOpenChannel", false, true, EINVAL},
                                           refusal{"NullOnAClosedChannel", true, true, EINVAL},
                                           refusal{"Closed", true, false, EPIPE},
                                           refusal{"Full", false, false, EAGAIN}),
                         case_name());

// A push that waits for room, held back by either limit, is not overtaken
// by a smaller one that would fit at once: the small one is refused, or
// waits behind it, and the strings come out in the order the pushes came.
struct overtaking {
    const char *name;
    size_t capacity;
    size_t bytes;
    sizes in;      // in the channel first
    sizes waiting; // the push that waits: one string, or a batch
    size_t small;  // the later push, of one string
};

void PrintTo(const overtaking &o, std::ostream *os)
{
    *os << o.name;
}

class Overtaking : public bytes_fixture, public ::testing::WithParamInterface<overtaking> {};

TEST_P(Overtaking, AWaitingPushIsNotOvertakenByASmallOne)
{
    const overtaking &o = GetParam();
    make(o.capacity, o.bytes);
    fill(o.in, 'a');
    ASSERT_EQ(try_push_of(o.small, 's'), 0) << "the small push fits, with nobody waiting";
    (void)take_all();
    fill(o.in, 'a');

    std::atomic<pid_t> waiter_id{0};
    int waited = -1;
    std::thread waiter([&] {
        struct buff_queue b = batch_of(o.waiting, 'W');
        char *msg = o.waiting.size() == 1 ? buff_pop_q(&b) : nullptr;
        waiter_id = this_thread_id();
        waited = msg != nullptr ? buff_chan_push(chan, msg) : buff_chan_push_all(chan, &b);
        if (waited != 0)
            free(msg);
        buff_freeall_q(&b);
    });
    ASSERT_TRUE(wait_until_waiting(waiter_id)) << "the waiting push never waited";
    EXPECT_EQ(try_push_of(o.small, 's'), EAGAIN) << "a try push overtook the waiting one";
    char *msg = string_of(o.small, 's');
    const int timed = buff_chan_push_timed(chan, msg, ms_ns);
    EXPECT_EQ(timed, ETIMEDOUT) << "a timed push overtook the waiting one";
    if (timed != 0)
        free(msg);

    std::atomic<pid_t> small_id{0};
    int small_result = -1;
    std::thread small([&] {
        char *s = string_of(o.small, 's');
        small_id = this_thread_id();
        small_result = buff_chan_push(chan, s);
        if (small_result != 0)
            free(s);
    });
    EXPECT_TRUE(wait_until_waiting(small_id)) << "the small push never waited";

    // Take the strings one at a time, as room comes: those in first, then
    // the waiting push's, then the small one.
    std::string seen;
    const size_t expected = o.in.size() + o.waiting.size() + 1;
    for (size_t i = 0; i < expected; i++) {
        char *got = nullptr;
        if (buff_chan_pop_timed(chan, &got, long_enough_ns) != 0)
            break;
        seen += (seen.empty() ? "" : " ") + tag_of(got);
        free(got);
    }
    buff_chan_close(chan); // ends any wait a fault left
    waiter.join();
    small.join();
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(small_result, 0);
    std::string want = described(o.in, 'a') + " " + described(o.waiting, 'W') + " " + described({o.small}, 's');
    EXPECT_EQ(seen, want);
    EXPECT_EQ(buff_chan_bytes(chan), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    EachCase, Overtaking,
    ::testing::Values(overtaking{"AStringHeldByBytes", unbounded, 10, {5}, {9}, 1},
                      overtaking{"ABatchHeldByBytes", unbounded, 10, {5}, {3, 3, 3}, 1},
                      overtaking{"AStringHeldByBytesWithStringsToSpare", 8, 10, {4, 4}, {4}, 2},
                      overtaking{"ABatchHeldByStringsWithBytesToSpare", 4, 100, {2, 2}, {2, 2, 2}, 2},
                      overtaking{"AStringLargerThanTheLimitWaitingToGoInAlone", unbounded, 10, {2}, {30}, 1}),
    case_name());

// Close wakes every push held back by bytes, in every waiting form: EPIPE,
// and each string and batch is its pusher's, as it was.
TEST_F(bytes_fixture, CloseWakesEveryPushHeldByBytes)
{
    make(unbounded, 10);
    fill({8}, 'a');
    constexpr size_t n = 4;
    const form waiting[n] = {form::push, form::push_timed, form::push_all, form::push_all_timed};
    std::atomic<pid_t> ids[n] = {};
    int results[n] = {-1, -1, -1, -1};
    bool intact[n] = {};
    std::vector<std::thread> pushers;
    pushers.reserve(n);
    for (size_t i = 0; i < n; i++)
        pushers.emplace_back([&, i] {
            const form f = waiting[i];
            struct buff_queue b = batch_of(single(f) ? sizes{5} : sizes{2, 3}, 'P');
            const struct buff_queue before = b;
            char *msg = single(f) ? buff_pop_q(&b) : nullptr;
            ids[i] = this_thread_id();
            results[i] = push_in(chan, f, msg, &b, BUFF_CHAN_FOREVER);
            if (results[i] != 0) {
                intact[i] = single(f) ? strlen(msg) == 4 : b.top == before.top && b.head == before.head;
                free(msg);
            }
            buff_freeall_q(&b);
        });
    for (size_t i = 0; i < n; i++)
        EXPECT_TRUE(wait_until_waiting(ids[i])) << name_of(waiting[i]) << " never waited";
    buff_chan_close(chan);
    for (std::thread &t : pushers)
        t.join();
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(results[i], EPIPE) << name_of(waiting[i]);
        EXPECT_TRUE(intact[i]) << name_of(waiting[i]) << ": what it offered was changed";
    }
    EXPECT_EQ(buff_chan_bytes(chan), 8U);
    EXPECT_EQ(buff_chan_size(chan), 1U);
}

// A timed push held back by bytes lasts its timeout and changes nothing;
// one that gets room before its timeout goes in.
TEST_F(bytes_fixture, TimedPushesHeldByBytesWaitTheirTimeoutOrGetIn)
{
    for (form f : {form::push_timed, form::push_all_timed}) {
        SCOPED_TRACE(name_of(f));
        make(unbounded, 10);
        fill({8}, 'a');
        struct buff_queue b = batch_of(single(f) ? sizes{5} : sizes{2, 3}, 'T');
        char *msg = single(f) ? buff_pop_q(&b) : nullptr;
        const auto start = clock_type::now();
        const int timed_out = push_in(chan, f, msg, &b, 30 * ms_ns);
        EXPECT_EQ(timed_out, ETIMEDOUT);
        EXPECT_GE(clock_type::now() - start, milliseconds(30)) << "ended before its timeout";
        EXPECT_EQ(buff_chan_bytes(chan), 8U);
        if (timed_out == 0) {
            (void)take_all(); // it went in: nothing left to push
            continue;
        }

        std::atomic<pid_t> id{0};
        int result = -1;
        std::thread pusher([&] {
            id = this_thread_id();
            result = push_in(chan, f, msg, &b, long_enough_ns);
        });
        EXPECT_TRUE(wait_until_waiting(id));
        char *first = buff_chan_pop(chan);
        free(first);
        pusher.join();
        EXPECT_EQ(result, 0);
        if (result != 0) {
            free(msg);
            buff_freeall_q(&b);
        }
        EXPECT_EQ(buff_chan_bytes(chan), 5U);
        EXPECT_EQ(take_all(), single(f) ? "T5" : "T2 U3");
        if (HasFailure())
            return; // one form's failure says it; another would only add its wait
    }
}

#ifdef MSGBUFFER_FAIL_MALLOC

// A push into a channel with a byte limit whose element cannot be had:
// ENOMEM, errno left alone, the string the caller's, and the channel's
// strings and bytes as they were.
TEST_F(bytes_fixture, APushThatGetsNoMemoryChangesNothing)
{
    make(unbounded, 10);
    fill({3}, 'a');
    for (form f : {form::push, form::try_push, form::push_timed}) {
        SCOPED_TRACE(name_of(f));
        char *msg = string_of(4, 'm');
        errno = 12345;
        fail_malloc_at(1);
        const int err = push_in(chan, f, msg, nullptr, ms_ns);
        fail_malloc_at(0);
        EXPECT_EQ(err, ENOMEM);
        EXPECT_EQ(errno, 12345);
        EXPECT_EQ(buff_chan_bytes(chan), 3U);
        EXPECT_EQ(buff_chan_size(chan), 1U);
        if (err != 0) {
            EXPECT_STREQ(msg, "mmm");
            free(msg);
        }
    }
    ASSERT_EQ(try_push_of(4, 'm'), 0) << "and with memory, it fits";
    EXPECT_EQ(buff_chan_bytes(chan), 7U);
    EXPECT_EQ(take_all(), "a3 m4");
}

// Each allocation that making a channel takes fails in turn: null with
// ENOMEM every time, until there is none left to fail.
TEST(ChanBytes, NewThatGetsNoMemoryReturnsNullWithEnomem)
{
    long nth = 1;
    for (;; nth++) {
        ASSERT_LT(nth, 10) << "making a channel takes no allocation that can fail";
        errno = 0;
        fail_malloc_leaving_errno_at(nth); // the ENOMEM must be the channel's own
        struct buff_chan *chan = buff_chan_new_bytes(8, 64);
        fail_malloc_at(0);
        if (chan != nullptr) {
            EXPECT_EQ(buff_chan_byte_capacity(chan), 64U);
            buff_chan_free(chan);
            break;
        }
        EXPECT_EQ(errno, ENOMEM) << "allocation " << nth;
    }
    EXPECT_GT(nth, 1) << "the first allocation failed, and the channel was made all the same";
}

// A closed channel refuses before it allocates, with a byte limit too.
TEST_F(bytes_fixture, APushToAClosedChannelAllocatesNothing)
{
    make(unbounded, 64);
    buff_chan_close(chan);
    for (form f : {form::push, form::try_push, form::push_timed}) {
        SCOPED_TRACE(name_of(f));
        char *msg = string_of(4, 'r');
        fail_malloc_at(1);
        const int err = push_in(chan, f, msg, nullptr, ms_ns);
        fail_malloc_at(0);
        EXPECT_EQ(err, EPIPE);
        if (err != 0)
            free(msg);
    }
    EXPECT_EQ(buff_chan_size(chan), 0U);
}

#endif // MSGBUFFER_FAIL_MALLOC

// Several producers push strings of random lengths, 1 byte to 64 KiB, one
// at a time and in batches of up to 3, through every push form, while
// consumers pop through every pop form and sample the bytes: never above
// the limit, but for a string or batch let into an empty channel alone
// (none is larger than 3 * 64 KiB). Every string comes out once, whole,
// each producer's in its order; the channel ends with 0 bytes. Seeded:
// the seed is in the case's name. The consumers keep every string until
// the end, so that its pointer names it.
struct traffic {
    const char *name;
    size_t capacity;
    size_t bytes;
    unsigned seed;
};

void PrintTo(const traffic &t, std::ostream *os)
{
    *os << t.name;
}

class Traffic : public ::testing::TestWithParam<traffic> {};

constexpr size_t kib = 1024;
constexpr size_t most_string = 64 * kib;
constexpr int most_batch = 3;

// Keeps in `most` the largest value it is given.
void raise_to(std::atomic<size_t> &most, size_t value)
{
    size_t seen = most.load();
    while (value > seen)
        if (most.compare_exchange_weak(seen, value))
            return;
}

TEST_P(Traffic, KeepsTheLimitLosesNothingKeepsEachProducersOrder)
{
    const traffic &t = GetParam();
    const int producers = 4;
    const int consumers = 3;
    const int per_producer = running_under_valgrind() ? 32 : 256;
    struct buff_chan *chan = buff_chan_new_bytes(t.capacity, t.bytes);
    ASSERT_NE(chan, nullptr);
    // The most bytes the channel may hold: its limit, or a batch alone.
    const size_t bound = std::max(t.bytes, static_cast<size_t>(most_batch) * most_string);

    struct pushed {
        int producer;
        int index;
        size_t bytes;
    };
    std::vector<std::unordered_map<const char *, pushed>> made(producers);
    std::vector<std::vector<char *>> taken(consumers);
    std::atomic<size_t> most_seen{0};
    std::atomic<int> done{0};

    std::vector<std::thread> threads;
    threads.reserve(consumers);
    for (int c = 0; c < consumers; c++)
        threads.emplace_back([&, c] {
            std::vector<char *> &mine = taken[static_cast<size_t>(c)];
            for (int round = 0;; round++) {
                struct buff_queue some = {nullptr, nullptr};
                char *msg = nullptr;
                switch ((c + round) % 6) {
                case 0:
                    msg = buff_chan_pop(chan);
                    break;
                case 1:
                    msg = buff_chan_try_pop(chan);
                    break;
                case 2:
                    (void)buff_chan_pop_timed(chan, &msg, ms_ns);
                    break;
                case 3:
                    some = buff_chan_pop_all(chan, static_cast<size_t>(1 + round % 4));
                    break;
                case 4:
                    (void)buff_chan_pop_all_timed(chan, static_cast<size_t>(1 + round % 4), &some, ms_ns);
                    break;
                default:
                    (void)buff_chan_pop_all_timed(chan, unbounded, &some, ms_ns);
                    break;
                }
                raise_to(most_seen, buff_chan_bytes(chan));
                if (msg != nullptr)
                    mine.push_back(msg);
                for (char *m = buff_pop_q(&some); m != nullptr; m = buff_pop_q(&some))
                    mine.push_back(m);
                if (buff_chan_drained(chan) != 0)
                    return;
            }
        });

    std::vector<std::thread> makers;
    makers.reserve(producers);
    for (int p = 0; p < producers; p++)
        makers.emplace_back([&, p] {
            std::mt19937 random(t.seed + static_cast<unsigned>(p));
            std::uniform_int_distribution<size_t> length(1, most_string);
            std::uniform_int_distribution<int> pick(0, 7);
            for (int i = 0; i < per_producer;) {
                const int n = std::min(1 + pick(random) % most_batch, per_producer - i);
                struct buff_queue batch = {nullptr, nullptr};
                for (int k = 0; k < n; k++) {
                    const int kind = pick(random);
                    const size_t bytes = kind == 0 ? 1 : kind == 1 ? most_string : length(random);
                    char *msg = string_of(bytes, static_cast<char>('a' + (i + k) % 26));
                    made[static_cast<size_t>(p)][msg] = pushed{p, i + k, bytes};
                    if (buff_try_push_head_q(&batch, msg) != 0)
                        std::abort();
                }
                int err;
                const int way = pick(random) % 6;
                if (n == 1 && way < 3) {
                    char *msg = buff_pop_q(&batch);
                    err = way == 0   ? buff_chan_push(chan, msg)
                          : way == 1 ? buff_chan_try_push(chan, msg)
                                     : buff_chan_push_timed(chan, msg, ms_ns);
                    if (err != 0 && buff_try_push_head_q(&batch, msg) != 0)
                        std::abort();
                } else {
                    err = way % 3 == 0   ? buff_chan_push_all(chan, &batch)
                          : way % 3 == 1 ? buff_chan_try_push_all(chan, &batch)
                                         : buff_chan_push_all_timed(chan, &batch, ms_ns);
                }
                if (err == 0) {
                    i += n;
                    continue;
                }
                // Refused: forgotten and freed, and made again.
                for (char *m = buff_pop_q(&batch); m != nullptr; m = buff_pop_q(&batch)) {
                    made[static_cast<size_t>(p)].erase(m);
                    free(m);
                }
                if (err == EPIPE)
                    break;
                if (err != EAGAIN && err != ETIMEDOUT)
                    std::abort();
            }
            done++;
        });

    // Bounded in time: past the deadline, close, which ends every wait.
    const auto give_up = clock_type::now() + std::chrono::nanoseconds(long_enough_ns);
    while (done.load() < producers && clock_type::now() < give_up)
        std::this_thread::sleep_for(milliseconds(1));
    const bool in_time = done.load() == producers;
    buff_chan_close(chan);
    for (std::thread &m : makers)
        m.join();
    for (std::thread &c : threads)
        c.join();

    EXPECT_TRUE(in_time) << "the producers did not finish in time";
    EXPECT_LE(most_seen.load(), bound) << "the channel held more bytes than its limit, or than a batch alone";
    std::unordered_map<const char *, pushed> all;
    size_t total = 0;
    for (const auto &mine : made) {
        all.insert(mine.begin(), mine.end());
        total += mine.size();
    }
    size_t popped = 0;
    for (const std::vector<char *> &mine : taken) {
        std::vector<int> last(producers, -1);
        for (char *msg : mine) {
            const auto it = all.find(msg);
            ASSERT_NE(it, all.end()) << "a string popped that was never pushed, or popped twice";
            const pushed &what = it->second;
            EXPECT_EQ(strlen(msg) + 1, what.bytes) << "a string came out changed";
            EXPECT_GT(what.index, last[static_cast<size_t>(what.producer)])
                << "producer " << what.producer << "'s strings out of order";
            last[static_cast<size_t>(what.producer)] = what.index;
            all.erase(it);
            popped++;
        }
    }
    EXPECT_EQ(popped, total) << "strings lost";
    if (in_time) {
        EXPECT_EQ(total, static_cast<size_t>(producers * per_producer));
    }
    EXPECT_EQ(buff_chan_size(chan), 0U);
    EXPECT_EQ(buff_chan_bytes(chan), 0U);
    for (const std::vector<char *> &mine : taken)
        for (char *msg : mine)
            free(msg);
    buff_chan_free(chan);
}

INSTANTIATE_TEST_SUITE_P(EachLimit, Traffic,
                         ::testing::Values(traffic{"Bytes256KiB_Seed_20261225", unbounded, 256 * kib, 20261225U},
                                           traffic{"Bytes40KiB_Seed_7", unbounded, 40 * kib, 7U},
                                           traffic{"Strings4AndBytes128KiB_Seed_31", 4, 128 * kib, 31U}),
                         case_name());

} // namespace
