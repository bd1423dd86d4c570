// SPDX-License-Identifier: MIT
// sched_test.cpp - struct buff_chan under any scheduler: no string waits for a stopped consumer, no pop spins past its
// deadline, every wake-up comes within milliseconds, and errno is left alone.
//
// A thread is stopped here as a busy machine stops it: a signal whose handler
// sleeps (stop_thread), anywhere in a call where it holds none of the
// channel's locks. A real-time consumer pinned to its producer's processor
// runs whenever it can, so that a pop which waits by spinning for a push
// that it has preempted spins for as long as it is let. Every bound is a
// bound on a stall (10 ms; wider under valgrind, which runs one thread at a
// time), and every wait of the test's own ends: a stall fails the case in
// seconds, with what it saw. Under an emulator (--msgbuffer-emulated, as a
// cross build's CTest runs it) the cases run, but the bounds on time are not
// asserted: the case says so and what it measured. The channel here is its
// own copy of the library, with malloc wrapped (where the linker can) so that
// a chosen allocation fails.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "case_name.h"
#include "heap_count.h"
#include "msgbuffer.h"
#ifdef MSGBUFFER_FAIL_MALLOC
#include "fail_malloc.h"
#endif

namespace {

// Set by main from --msgbuffer-emulated.
bool emulated = false;

constexpr int64_t us_ns = 1000;
constexpr int64_t ms_ns = 1000 * us_ns;
constexpr int64_t s_ns = 1000 * ms_ns;

int64_t clock_ns(clockid_t clock)
{
    struct timespec t = {};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * s_ns + t.tv_nsec;
}

// The monotonic clock, which the channel's timeouts count on too; safe in a signal handler.
int64_t now_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

// The processor time the calling thread has used.
int64_t cpu_ns()
{
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

// Sleeps for ns, through signals.
void sleep_ns(int64_t ns)
{
    const int64_t until = now_ns() + ns;
    for (int64_t now = now_ns(); now < until; now = now_ns()) {
        const struct timespec left = {static_cast<time_t>((until - now) / s_ns),
                                      static_cast<long>((until - now) % s_ns)};
        nanosleep(&left, nullptr);
    }
}

#ifdef MSGBUFFER_WRAP_SEM_POST
// The library's sem_post, with which it wakes a sleeping pop, through this
// test (-Wl,--wrap): a thread that sets stall_next_post_ns sleeps that long
// in its next post, before it is made, as if it were stopped there.
thread_local int64_t stall_next_post_ns = 0;
std::atomic<int> posts_stalled{0};
} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __real_sem_post(sem_t *sem);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_sem_post(sem_t *sem);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_sem_post(sem_t *sem)
{
    if (stall_next_post_ns != 0) {
        const int64_t stall = stall_next_post_ns;
        stall_next_post_ns = 0;
        sleep_ns(stall);
        posts_stalled++;
    }
    return __real_sem_post(sem);
}

namespace {
#endif

#ifdef MSGBUFFER_WRAP_COND_TIMEDWAIT
// The library's timed wait of a push in line for room, through this test
// (-Wl,--wrap): a thread that sets stall_next_line_wait_ns sleeps that long
// once its next wait has ended, with the pushers' lock, which the wait takes
// back, held, as if it were stopped there before it looks for room; one
// that sets stall_before_next_line_wait_ns sleeps that long before its next
// wait, the lock held, as if stopped between its look for room and the wait.
thread_local int64_t stall_next_line_wait_ns = 0;
thread_local int64_t stall_before_next_line_wait_ns = 0;
std::atomic<bool> line_wait_stalling{false};
std::atomic<int64_t> line_wait_stall_end{0};
} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __real_pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *at);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *at);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *at)
{
    if (stall_before_next_line_wait_ns != 0) {
        const int64_t stall = stall_before_next_line_wait_ns;
        stall_before_next_line_wait_ns = 0;
        line_wait_stalling = true;
        sleep_ns(stall);
        line_wait_stall_end = now_ns();
        line_wait_stalling = false;
    }
    const int result = __real_pthread_cond_timedwait(cond, mutex, at);
    if (stall_next_line_wait_ns != 0) {
        const int64_t stall = stall_next_line_wait_ns;
        stall_next_line_wait_ns = 0;
        line_wait_stalling = true;
        sleep_ns(stall);
        line_wait_stall_end = now_ns();
        line_wait_stalling = false;
    }
    return result;
}

namespace {
#endif

#ifdef MSGBUFFER_WRAP_MUTEX
// The library's pthread_mutex_trylock and pthread_mutex_unlock, through
// this test (-Wl,--wrap): a thread that sets one of these sleeps that long,
// once: after its next trylock that takes the lock (the lock held), before
// its next unlock (the lock held), or after its next unlock (the lock let
// go), as if it were stopped there. mutex_stalling is 1 during the stall.
thread_local int64_t stall_after_next_trylock_ns = 0;
thread_local int64_t stall_before_next_unlock_ns = 0;
thread_local int64_t stall_after_next_unlock_ns = 0;
std::atomic<bool> mutex_stalling{false};

void stall_once(int64_t *ns)
{
    if (*ns == 0)
        return;
    const int64_t stall = *ns;
    *ns = 0;
    mutex_stalling = true;
    sleep_ns(stall);
    mutex_stalling = false;
}

// The library's reads of the clock, through this test (-Wl,--wrap): a
// thread that sets stall_at_clock_read to n sleeps for stall_clock_ns in its
// nth read from then on, before it is made, as if it were stopped there.
// clock_stalling is 1 during the stall.
thread_local int stall_at_clock_read = 0;
thread_local int64_t stall_clock_ns = 0;
std::atomic<bool> clock_stalling{false};
} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __real_clock_gettime(clockid_t clock, struct timespec *t);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *t);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *t)
{
    if (stall_at_clock_read > 0 && --stall_at_clock_read == 0) {
        clock_stalling = true;
        sleep_ns(stall_clock_ns); // its own reads of the clock pass through
        clock_stalling = false;
    }
    return __real_clock_gettime(clock, t);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __real_pthread_mutex_trylock(pthread_mutex_t *mutex);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_pthread_mutex_trylock(pthread_mutex_t *mutex);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    const int result = __real_pthread_mutex_trylock(mutex);
    if (result == 0)
        stall_once(&stall_after_next_trylock_ns);
    return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __real_pthread_mutex_unlock(pthread_mutex_t *mutex);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    stall_once(&stall_before_next_unlock_ns);
    const int result = __real_pthread_mutex_unlock(mutex);
    stall_once(&stall_after_next_unlock_ns);
    return result;
}

namespace {
#endif

// Keeps the processor for ns.
void spin_ns(int64_t ns)
{
    const int64_t until = now_ns() + ns;
    while (now_ns() < until) {
    }
}

// How many processors this process may run on, as the channel counts them
// to decide whether its consumers spin (for the cases that need the
// linker's wraps).
[[maybe_unused]] int processors()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&allowed);
}

// How long a wake-up or a string may take to come: 10 ms, or under valgrind,
// which runs one thread at a time, a quarter of a second.
int64_t stall_ns()
{
    return running_under_valgrind() ? 250 * ms_ns : 10 * ms_ns;
}

// Whether the program is built with ThreadSanitizer, which makes every step
// of a call several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_tsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif
#else
constexpr bool under_tsan = false;
#endif

// Waits until done() holds, for at most ns; whether it holds.
bool wait_for(const std::function<bool()> &done, int64_t ns)
{
    const int64_t until = now_ns() + ns;
    while (!done()) {
        if (now_ns() >= until)
            return done();
        std::this_thread::yield();
    }
    return true;
}

std::string ms_text(int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / static_cast<double>(ms_ns));
    return text;
}

// Under an emulator, a case that measured time says what it saw and skips.
#define SKIP_TIMING_UNDER_EMULATOR(what)                                                                               \
    do {                                                                                                               \
        if (emulated)                                                                                                  \
            GTEST_SKIP() << "under an emulator the bounds on time are not asserted; " << (what);                       \
    } while (0)

// --- Stopping a thread: a signal whose handler sleeps. ---

// qemu-user's x86 targets (qemu-i386 and qemu-x86_64, 7.2 at least) break
// a program whose threads are stopped in a signal handler while others
// allocate: one of four threads that only malloc and free, and a fifth that
// signals them, crashes there within a second (under qemu-i386 glibc finds
// its heap corrupted), and never on the processor itself. A cross build for i386 runs these cases on
// the processor instead, where the kernel runs 32-bit programs
// (tests/CMakeLists.txt).
#if defined(__i386__) || defined(__x86_64__)
#define SKIP_STOPS_UNDER_X86_EMULATOR()                                                                                \
    do {                                                                                                               \
        if (emulated)                                                                                                  \
            GTEST_SKIP() << "qemu-user breaks an x86 program whose threads a signal stops; the cases "                 \
                            "run on the processor itself where the kernel can";                                        \
    } while (0)
#else
#define SKIP_STOPS_UNDER_X86_EMULATOR()                                                                                \
    do {                                                                                                               \
    } while (0)
#endif

// Read by the handler: how long it sleeps. Written by it: when the last stop
// began and ended, published by stops_done.
std::atomic<int> stop_length_us{0};
int64_t stop_began = 0;
int64_t stop_ended = 0;
std::atomic<int> stops_done{0};

extern "C" void sleep_in_handler(int /*signal*/)
{
    const int saved = errno;
    const int64_t began = now_ns();
    const int64_t until = began + stop_length_us.load() * us_ns;
    for (int64_t now = began; now < until; now = now_ns()) {
        const struct timespec left = {static_cast<time_t>((until - now) / s_ns),
                                      static_cast<long>((until - now) % s_ns)};
        nanosleep(&left, nullptr);
    }
    stop_began = began;
    stop_ended = now_ns();
    stops_done.fetch_add(1, std::memory_order_release);
    errno = saved;
}

// Installs the handler for SIGUSR1 for a test's life (without SA_RESTART, so
// that a system call it interrupts fails with EINTR), and stops threads with it.
class thread_stopper {
public:
    thread_stopper()
    {
        struct sigaction action = {};
        action.sa_handler = sleep_in_handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed_ = sigaction(SIGUSR1, &action, &old_) == 0;
    }
    ~thread_stopper()
    {
        if (installed_)
            sigaction(SIGUSR1, &old_, nullptr);
    }
    thread_stopper(const thread_stopper &) = delete;
    thread_stopper &operator=(const thread_stopper &) = delete;

    bool installed() const { return installed_; }

    struct stop {
        bool done;     // the handler ran and returned
        int64_t began; // on the monotonic clock
        int64_t ended;
    };

    // Signals the thread, which then sleeps for `length` in the handler;
    // false if it could not be signalled.
    bool start(std::thread &thread, int64_t length)
    {
        stop_length_us = static_cast<int>(length / us_ns);
        before_ = stops_done.load();
        return pthread_kill(thread.native_handle(), SIGUSR1) == 0;
    }

    // Waits (a bounded time) for the stop started last to end.
    stop finish() const
    {
        stop s = {false, 0, 0};
        s.done = wait_for([&] { return stops_done.load(std::memory_order_acquire) != before_; },
                          stop_length_us.load() * us_ns + 10 * s_ns);
        if (s.done) {
            s.began = stop_began;
            s.ended = stop_ended;
        }
        return s;
    }

private:
    struct sigaction old_ = {};
    bool installed_ = false;
    int before_ = 0;
};

// --- The pop forms, as one call. ---

enum class pop_form { pop, pop_timed, pop_all, pop_all_timed, try_pop };

// Pops once as `form` says (max for the pop_all forms, timeout_ns for the
// timed ones), hands each string taken to each(), in order, and returns false
// once the channel has ended (closed and drained).
// When the last pop_as on this thread came back from the channel, before
// its strings were handed on and freed: the allocator's lock, which a
// stopped producer may hold, is none of the channel's.
thread_local int64_t pop_returned_at = 0;

template <class Each>
bool pop_as(struct buff_chan *chan, pop_form form, size_t max, int64_t timeout_ns, Each &&each)
{
    char *msg = nullptr;
    struct buff_queue some = {nullptr, nullptr};
    bool open = true;
    switch (form) {
    case pop_form::pop:
        msg = buff_chan_pop(chan);
        open = msg != nullptr;
        break;
    case pop_form::try_pop:
        msg = buff_chan_try_pop(chan);
        open = msg != nullptr || buff_chan_drained(chan) == 0;
        break;
    case pop_form::pop_timed:
        open = buff_chan_pop_timed(chan, &msg, timeout_ns) != EPIPE;
        break;
    case pop_form::pop_all:
        some = buff_chan_pop_all(chan, max);
        open = some.top != nullptr;
        break;
    case pop_form::pop_all_timed:
        open = buff_chan_pop_all_timed(chan, max, &some, timeout_ns) != EPIPE;
        break;
    }
    pop_returned_at = now_ns();
    if (msg != nullptr)
        each(msg);
    for (char *m = buff_pop_q(&some); m != nullptr; m = buff_pop_q(&some))
        each(m);
    return open;
}

// The number a string carries, and a string that carries one.
long number_of(const char *msg)
{
    return std::strtol(msg, nullptr, 10);
}

char *string_of(long n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld", n);
    return strdup(text);
}

// When each string went in and came out: the push's return and the pop's,
// on the monotonic clock (0: not yet). A string's number is its index; each
// entry is written by one thread and read once the threads are joined.
struct ledger {
    explicit ledger(size_t n)
        : pushed(n, 0), push_called(n, 0), popped(n, 0), popped_by(n, -1), times_popped(n), recorded(n)
    {
    }

    std::vector<int64_t> pushed;
    std::vector<int64_t> push_called;
    std::vector<int64_t> popped;
    std::vector<int> popped_by;
    std::vector<std::atomic<int>> times_popped;
    std::vector<std::atomic<int>> recorded; // popped and popped_by written, for a reader while the threads run

    void took(long n, int64_t at, int by)
    {
        const auto i = static_cast<size_t>(n);
        if (times_popped[i].fetch_add(1) == 0) {
            popped[i] = at;
            popped_by[i] = by;
            recorded[i].store(1, std::memory_order_release);
        }
    }

    // How long strings 0 to n-1 waited from their push's return to their
    // pop: the longest, and how many waited past bound.
    struct waits {
        int64_t worst;
        size_t late;
    };
    waits waits_past(size_t n, int64_t bound) const
    {
        waits w = {0, 0};
        for (size_t i = 0; i < n; i++) {
            const int64_t waited = popped[i] - pushed[i];
            w.worst = std::max(w.worst, waited);
            w.late += waited > bound ? 1 : 0;
        }
        return w;
    }

    // Strings 0 to n-1 came out exactly once each; the first one that did not, or -1.
    long first_not_popped_once(size_t n) const
    {
        for (size_t i = 0; i < n; i++)
            if (times_popped[i].load() != 1 || recorded[i].load(std::memory_order_acquire) != 1)
                return static_cast<long>(i);
        return -1;
    }
};

// The threads of a case: on the way out, even after a failed assertion, the
// channel is closed, which ends every wait, and every thread is joined.
struct crew {
    struct buff_chan *chan;
    std::vector<std::thread> threads;

    explicit crew(struct buff_chan *c) : chan(c) {}

    // Starts one of the case's threads, out of line: inlined into a case,
    // GCC 12 at -O3 warns, wrongly, of the vector of threads as it grows.
    template <class Body, class... Args>
    __attribute__((noinline)) void start(Body &&body, Args &&...args)
    {
        threads.emplace_back(std::forward<Body>(body), std::forward<Args>(args)...);
    }
    crew(const crew &) = delete;
    crew &operator=(const crew &) = delete;
    ~crew() { finish(); }

    void finish()
    {
        if (chan != nullptr)
            buff_chan_close(chan);
        for (std::thread &t : threads)
            if (t.joinable())
                t.join();
    }
};

struct chan_deleter {
    void operator()(struct buff_chan *chan) const { buff_chan_free(chan); }
};
using chan_ptr = std::unique_ptr<struct buff_chan, chan_deleter>;

chan_ptr make_chan(size_t capacity)
{
    return chan_ptr(buff_chan_new(capacity));
}

// ====================================================================
// 1. A consumer stopped anywhere in a pop holds up no string while another
//    consumer sleeps.
// ====================================================================

struct stopped_consumer {
    const char *name;
    pop_form victim; // the stopped consumer's form
    pop_form others; // the other three's
    size_t max;      // for the pop_all forms
};

void PrintTo(const stopped_consumer &c, std::ostream *os)
{
    *os << c.name;
}

class StoppedConsumer : public ::testing::TestWithParam<stopped_consumer> {};

// Four consumers and a producer that means to push one string a
// millisecond. Each round, right after consumer 0 has popped, it is stopped
// for 50 ms at some offset into its next pop: a few microseconds in, where
// it spins, or later, once it sleeps. Every string due meanwhile must come
// out within the stall bound of the moment it was due, taken by the other
// three: a push that waits for the stopped consumer, or strings that wait
// for it in the channel, fail the round. (The offsets keep clear of the
// end of a spin, where a popper holds a lock for a moment on its way to
// sleep, and a stop there would hold up the pushes, which must wake the
// others, through no fault of the channel's.)
TEST_P(StoppedConsumer, StringsPushedMeanwhileAreTakenByTheOthers)
{
    SKIP_STOPS_UNDER_X86_EMULATOR();
    const stopped_consumer &c = GetParam();
    const bool valgrind = running_under_valgrind();
    const int64_t bound = stall_ns();
    const int64_t stop_length = valgrind ? 1 * s_ns : 50 * ms_ns;
    const std::vector<int> offsets_us =
        valgrind ? std::vector<int>{0, 400} : std::vector<int>{0, 1, 2, 3, 4, 6, 8, 10, 60, 100, 200, 400};
    // The offsets that may land as the consumer goes from spinning to
    // sleeping: under ThreadSanitizer its way there from the last pop's
    // return (its strings handed on and freed, the spin, the sleep's
    // registration) takes several times as long, and a stop 60 us in has
    // been seen to land in the registration.
    const int spin_end_us = under_tsan ? 200 : 60;
    const size_t most = 100000;
    thread_stopper stopper;
    ASSERT_TRUE(stopper.installed());
    chan_ptr chan = make_chan(BUFF_CHAN_UNBOUNDED);
    ASSERT_NE(chan, nullptr);
    ledger book(most);
    std::atomic<int> victim_pops{0};
    std::atomic<bool> producing{true};
    std::atomic<size_t> pushed_count{0};

    crew threads(chan.get());
    for (int who = 0; who < 4; who++)
        threads.start([&, who] {
            const pop_form form = who == 0 ? c.victim : c.others;
            for (;;) {
                bool took = false;
                const bool open = pop_as(chan.get(), form, c.max, 30 * s_ns, [&](char *msg) {
                    book.took(number_of(msg), now_ns(), who);
                    free(msg);
                    took = true;
                });
                if (took && who == 0)
                    victim_pops++;
                if (!open)
                    return;
            }
        });
    threads.start([&] {
        // Behind time, after a push that waited, it pushes what was due at once.
        int64_t due = now_ns();
        for (size_t i = 0; producing && i < most; i++, due += ms_ns) {
            sleep_ns(due - now_ns());
            char *msg = string_of(static_cast<long>(i));
            book.push_called[i] = due;
            if (buff_chan_push(chan.get(), msg) != 0) {
                free(msg);
                return;
            }
            book.pushed[i] = now_ns();
            pushed_count = i + 1;
        }
    });

    struct round {
        int offset_us;
        thread_stopper::stop stop;
    };
    std::vector<round> rounds;
    for (int offset_us : offsets_us) {
        const int seen = victim_pops.load();
        if (!wait_for([&] { return victim_pops.load() != seen; }, 2 * s_ns))
            continue; // the others took every string meanwhile
        spin_ns(offset_us * us_ns);
        round r = {offset_us, {false, 0, 0}};
        ASSERT_TRUE(stopper.start(threads.threads[0], stop_length));
        r.stop = stopper.finish();
        ASSERT_TRUE(r.stop.done) << "the stopped consumer never came back";
        rounds.push_back(r);
        sleep_ns(3 * bound);
    }
    producing = false;
    threads.finish();

    const size_t pushed = pushed_count.load();
    ASSERT_EQ(book.first_not_popped_once(pushed), -1) << "a string lost or taken twice";
    int64_t worst = 0;
    std::ostringstream late;
    // A stop at an offset below spin_end_us may land as the consumer goes
    // from spinning to sleeping, with the sleepers' lock held for a moment,
    // which the promise leaves out: there, and only there, a push that waited
    // out the stop is that lock, and the round is passed over. Later stops
    // land in the sleep itself, where the consumer holds no lock and every
    // push must go through.
    size_t passed_over = 0;
    for (const round &r : rounds) {
        bool held = false;
        for (size_t i = 0; i < pushed && r.offset_us < spin_end_us; i++)
            if (book.push_called[i] >= r.stop.began && book.push_called[i] <= r.stop.ended &&
                book.pushed[i] - book.push_called[i] > bound)
                held = true;
        if (held) {
            passed_over++;
            continue;
        }
        for (size_t i = 0; i < pushed; i++) {
            if (book.push_called[i] < r.stop.began || book.push_called[i] > r.stop.ended)
                continue;
            const int64_t waited = book.popped[i] - book.push_called[i];
            worst = std::max(worst, waited);
            if (waited > bound && late.tellp() < 3000)
                late << "\n  stopped " << r.offset_us << " us into a pop: string " << i << ", due "
                     << ms_text(book.push_called[i] - r.stop.began) << " into the stop, came out " << ms_text(waited)
                     << " after (its push returned " << ms_text(book.pushed[i] - book.push_called[i])
                     << " after), taken by consumer " << book.popped_by[i];
        }
    }
    SKIP_TIMING_UNDER_EMULATOR("the longest wait was " + ms_text(worst));
    EXPECT_GE(rounds.size() * 2, offsets_us.size()) << "the stopped consumer seldom popped";
    EXPECT_GE((rounds.size() - passed_over) * 2, rounds.size())
        << passed_over << " of " << rounds.size() << " stops held up the producer: the consumer held a lock";
    EXPECT_TRUE(late.str().empty()) << "strings waited past " << ms_text(bound)
                                    << " while a consumer was stopped and others slept:" << late.str();
}

INSTANTIATE_TEST_SUITE_P(EachPopForm, StoppedConsumer,
                         ::testing::Values(stopped_consumer{"Pop", pop_form::pop, pop_form::pop, 1},
                                           stopped_consumer{"PopTimed", pop_form::pop_timed, pop_form::pop_timed, 1},
                                           stopped_consumer{"PopAllOfTwo", pop_form::pop_all, pop_form::pop_all, 2},
                                           stopped_consumer{"PopAllTimedOfEvery", pop_form::pop_all_timed,
                                                            pop_form::pop_all_timed, BUFF_CHAN_UNBOUNDED},
                                           stopped_consumer{"PopAllTimedOfThree", pop_form::pop_all_timed,
                                                            pop_form::pop, 3}),
                         case_name());

#ifdef MSGBUFFER_FAIL_MALLOC
// The stall of a consumer's allocation, below: when it began, and how long it lasts.
std::atomic<int64_t> malloc_stall_began{0};
std::atomic<int64_t> malloc_stall_length{0};
extern "C" void stall_this_malloc()
{
    malloc_stall_began = now_ns();
    sleep_ns(malloc_stall_length.load());
}
#endif

// A consumer stopped as it goes to sleep, with the sleepers' lock held: the
// first sleep on a new channel allocates the sleeper's record under it, and
// this test's malloc stalls there. Another consumer, which comes to sleep
// while the first is stopped, is held up by it no longer than a moment: a
// string pushed each millisecond meanwhile (with nobody asleep, a push
// needs no lock that the stopped one holds) comes out within the stall
// bound.
TEST(ConsumerStoppedGoingToSleep, HoldsUpNoOtherConsumer)
{
#ifndef MSGBUFFER_FAIL_MALLOC
    GTEST_SKIP() << "skipped: the linker cannot wrap malloc here";
#else
    const int64_t bound = stall_ns();
    const int64_t stall = std::max<int64_t>(300 * ms_ns, 8 * bound);
    const size_t strings = static_cast<size_t>(stall / 3 / ms_ns);
    chan_ptr chan = make_chan(BUFF_CHAN_UNBOUNDED);
    ASSERT_NE(chan, nullptr);
    ledger book(strings);
    malloc_stall_began = 0;
    malloc_stall_length = stall;
    crew threads(chan.get());
    auto consumer = [&](int who) {
        if (who == 0)
            stall_next_malloc(stall_this_malloc);
        for (char *msg = buff_chan_pop(chan.get()); msg != nullptr; msg = buff_chan_pop(chan.get())) {
            book.took(number_of(msg), now_ns(), who);
            free(msg);
        }
        stall_next_malloc(nullptr);
    };
    threads.start(consumer, 0);
    ASSERT_TRUE(wait_for([&] { return malloc_stall_began.load() != 0; }, 5 * s_ns))
        << "the consumer never went to sleep";
    threads.start(consumer, 1);
    int64_t due = now_ns();
    for (size_t i = 0; i < strings; i++, due += ms_ns) {
        sleep_ns(due - now_ns());
        book.pushed[i] = now_ns();
        ASSERT_EQ(buff_chan_push(chan.get(), string_of(static_cast<long>(i))), 0);
    }
    const int64_t pushes_ended = now_ns();
    const bool all_out =
        wait_for([&] { return book.recorded[strings - 1].load(std::memory_order_acquire) == 1; }, stall + 5 * s_ns);
    threads.finish();
    ASSERT_TRUE(all_out) << "the strings never came out";
    ASSERT_EQ(book.first_not_popped_once(strings), -1) << "a string lost or taken twice";
    const auto [worst, late] = book.waits_past(strings, bound);
    SKIP_TIMING_UNDER_EMULATOR("the longest wait was " + ms_text(worst));
    EXPECT_LT(pushes_ended, malloc_stall_began.load() + stall)
        << "the pushes outlasted the stall: the test proves nothing";
    EXPECT_EQ(late, 0U) << late << " of " << strings << " strings came out more than " << ms_text(bound)
                        << " after their push, the longest " << ms_text(worst)
                        << ", while a consumer was stopped on its way to sleep";
#endif
}

// ====================================================================
// 2. Consumers busy elsewhere: what comes in while one is free is taken at
//    once, whether it was pushed, admitted from the line or left behind by
//    a pop of several.
// ====================================================================

struct busy_case {
    const char *name;
    pop_form form;
    size_t max;
};

void PrintTo(const busy_case &c, std::ostream *os)
{
    *os << c.name;
}

class BusyConsumers : public ::testing::TestWithParam<busy_case> {};

// A burst: pushes one right after another, each a single string (1) or a
// batch of that many, into a channel of that capacity.
struct burst {
    const char *name;
    size_t capacity;
    std::vector<size_t> pushes;
};

// Four consumers, each busy elsewhere for three times the stall bound after
// every pop that takes something. Bursts of at most three strings come
// once all four are back in their pops, right away or after a pause (so
// that they spin, or sleep): a consumer is free when each string comes, and
// it must come out within the stall bound of its push's return, whether it
// went in at once, waited in line for room that a busy consumer's pop made,
// or was left behind by a pop of several.
TEST_P(BusyConsumers, EveryStringComesOutWhileAConsumerIsFree)
{
    const busy_case &c = GetParam();
    const bool valgrind = running_under_valgrind();
    const int64_t bound = stall_ns();
    const int64_t busy = 3 * bound;
    const std::vector<burst> bursts = {
        {"three single pushes", BUFF_CHAN_UNBOUNDED, {1, 1, 1}},
        {"a batch of three", BUFF_CHAN_UNBOUNDED, {3}},
        {"three single pushes into a capacity of one", 1, {1, 1, 1}},
        {"a batch of two, then a single push, into a capacity of two", 2, {2, 1}},
    };
    // Most often right away, while the consumers spin: pushes that come
    // faster than a spinner takes a string count on it more than once.
    const std::vector<int> pauses_us =
        valgrind ? std::vector<int>{0, 2000} : std::vector<int>{0, 0, 0, 0, 0, 0, 2, 10, 40, 200, 2000};
    int64_t worst = 0;
    std::ostringstream late;
    for (const burst &b : bursts) {
        chan_ptr chan = make_chan(b.capacity);
        ASSERT_NE(chan, nullptr);
        const size_t most = 1000;
        ledger book(most);
        std::atomic<int> free_consumers{0};
        crew threads(chan.get());
        for (int who = 0; who < 4; who++)
            threads.start([&, who] {
                for (;;) {
                    free_consumers++;
                    bool took = false;
                    const bool open = pop_as(chan.get(), c.form, c.max, 30 * s_ns, [&](char *msg) {
                        if (!took)
                            free_consumers--;
                        took = true;
                        book.took(number_of(msg), now_ns(), who);
                        free(msg);
                    });
                    if (!took)
                        free_consumers--;
                    if (!open)
                        return;
                    sleep_ns(busy);
                }
            });
        size_t next = 0;
        for (int pause_us : pauses_us) {
            ASSERT_TRUE(wait_for([&] { return free_consumers.load() == 4; }, 10 * s_ns))
                << "the consumers never came back";
            sleep_ns(pause_us * us_ns);
            const size_t first = next;
            for (size_t length : b.pushes) {
                struct buff_queue batch = {nullptr, nullptr};
                const size_t from = next;
                for (size_t k = 0; k < length; k++)
                    ASSERT_EQ(buff_try_push_head_q(&batch, string_of(static_cast<long>(next++))), 0);
                // Bounded, so that a push nobody makes room for fails the case.
                const int err = length == 1 ? buff_chan_push_timed(chan.get(), batch.top->msg, 10 * s_ns)
                                            : buff_chan_push_all_timed(chan.get(), &batch, 10 * s_ns);
                if (length == 1 && err == 0)
                    (void)buff_pop_q(&batch); // its element: the string is the channel's now
                buff_freeall_q(&batch);       // what a refused push left
                ASSERT_EQ(err, 0) << b.name << ": a push waited 10 s for room";
                const int64_t in = now_ns();
                for (size_t i = from; i < next; i++)
                    book.pushed[i] = in;
            }
            ASSERT_TRUE(wait_for([&] { return book.first_not_popped_once(next) == -1; }, 10 * s_ns))
                << b.name << ": strings never came out";
            for (size_t i = first; i < next; i++) {
                const int64_t waited = book.popped[i] - book.pushed[i];
                worst = std::max(worst, waited);
                if (waited > bound && late.tellp() < 3000)
                    late << "\n  " << b.name << " after a pause of " << pause_us << " us: string " << i - first + 1
                         << " came out " << ms_text(waited) << " after its push returned";
            }
        }
        threads.finish();
    }
    SKIP_TIMING_UNDER_EMULATOR("the longest wait was " + ms_text(worst));
    EXPECT_TRUE(late.str().empty()) << "strings waited past " << ms_text(bound)
                                    << " while a consumer was free:" << late.str();
}

INSTANTIATE_TEST_SUITE_P(
    EachPopForm, BusyConsumers,
    ::testing::Values(busy_case{"Pop", pop_form::pop, 1}, busy_case{"PopTimed", pop_form::pop_timed, 1},
                      busy_case{"PopAllOfOne", pop_form::pop_all, 1}, busy_case{"PopAllOfTwo", pop_form::pop_all, 2},
                      busy_case{"PopAllTimedOfEvery", pop_form::pop_all_timed, BUFF_CHAN_UNBOUNDED}),
    case_name());

// ====================================================================
// 3. Every waiting push that fits is in once room comes, without another pop.
// ====================================================================

// How room comes for the pushes waiting in line: a pop of three, or the
// push at the front giving up.
enum class room_maker { pop_all_of_three, pop_all_timed_of_three, front_times_out };

struct admission {
    const char *name;
    size_t capacity;
    size_t filled;               // strings in before the pushes wait
    std::vector<size_t> waiting; // each push's length, in the order they join the line
    room_maker maker;            // front_times_out: the first waits 300 ms, then gives up
    size_t admitted;             // pushes in once room came
};

void PrintTo(const admission &a, std::ostream *os)
{
    *os << a.name;
}

class Admission : public ::testing::TestWithParam<admission> {};

// The pushes join the line one by one, each through another form; then room
// comes in one step: within the stall bound, every push at the front of
// the line that fits is in (the channel's size says so), and the rest
// still wait; one more pop lets the next in.
TEST_P(Admission, EveryWaitingPushThatFitsGetsIn)
{
    const admission &a = GetParam();
    const int64_t bound = stall_ns();
    chan_ptr chan = make_chan(a.capacity);
    ASSERT_NE(chan, nullptr);
    for (size_t i = 0; i < a.filled; i++)
        ASSERT_EQ(buff_chan_push(chan.get(), strdup("old")), 0);
    const size_t pushes = a.waiting.size();
    std::vector<std::atomic<int>> results(pushes);
    for (auto &r : results)
        r = -1;
    crew threads(chan.get());
    for (size_t p = 0; p < pushes; p++) {
        const int64_t timeout = a.maker == room_maker::front_times_out && p == 0 ? 300 * ms_ns : 30 * s_ns;
        threads.start([&, p, timeout] {
            const size_t length = a.waiting[p];
            int err;
            if (length == 1 && p % 2 == 0) {
                char *msg = strdup("new");
                err = p % 4 == 0 ? buff_chan_push(chan.get(), msg) : buff_chan_push_timed(chan.get(), msg, timeout);
                if (err != 0)
                    free(msg);
            } else {
                struct buff_queue batch = {nullptr, nullptr};
                for (size_t k = 0; k < length; k++)
                    if (buff_try_push_head_q(&batch, strdup("new")) != 0)
                        std::abort();
                err = p % 4 == 1 ? buff_chan_push_all(chan.get(), &batch)
                                 : buff_chan_push_all_timed(chan.get(), &batch, timeout);
                buff_freeall_q(&batch); // empty unless it was refused
            }
            results[p] = err;
        });
        sleep_ns(20 * ms_ns); // most often, it waits in line by now
        ASSERT_EQ(buff_chan_size(chan.get()), a.filled) << "push " << p << " did not wait";
    }

    size_t expected = 0;
    switch (a.maker) {
    case room_maker::pop_all_of_three: {
        struct buff_queue q = buff_chan_pop_all(chan.get(), 3);
        EXPECT_EQ(buff_count_q(&q), 3);
        buff_freeall_q(&q);
        expected = a.filled - 3;
        break;
    }
    case room_maker::pop_all_timed_of_three: {
        struct buff_queue q = {nullptr, nullptr};
        EXPECT_EQ(buff_chan_pop_all_timed(chan.get(), 3, &q, 0), 0);
        EXPECT_EQ(buff_count_q(&q), 3);
        buff_freeall_q(&q);
        expected = a.filled - 3;
        break;
    }
    case room_maker::front_times_out:
        ASSERT_TRUE(wait_for([&] { return results[0].load() != -1; }, 10 * s_ns));
        EXPECT_EQ(results[0].load(), ETIMEDOUT);
        expected = a.filled;
        break;
    }
    const int64_t room = now_ns();
    const size_t first_in = a.maker == room_maker::front_times_out ? 1 : 0;
    for (size_t p = first_in; p < first_in + a.admitted; p++)
        expected += a.waiting[p];
    const bool in = wait_for([&] { return buff_chan_size(chan.get()) == expected; }, bound);
    const int64_t took = now_ns() - room;
    const size_t size = buff_chan_size(chan.get());
    ASSERT_TRUE(wait_for(
        [&] {
            for (size_t p = first_in; p < first_in + a.admitted; p++)
                if (results[p].load() == -1)
                    return false;
            return true;
        },
        10 * s_ns))
        << "a push that fits never returned";
    for (size_t p = first_in; p < first_in + a.admitted; p++)
        EXPECT_EQ(results[p].load(), 0) << "push " << p;
    sleep_ns(bound);
    for (size_t p = first_in + a.admitted; p < pushes; p++)
        EXPECT_EQ(results[p].load(), -1) << "push " << p << " got in without room";
    EXPECT_EQ(buff_chan_size(chan.get()), expected);
    if (first_in + a.admitted < pushes) {
        char *msg = nullptr;
        EXPECT_EQ(buff_chan_pop_timed(chan.get(), &msg, 10 * s_ns), 0);
        free(msg);
        EXPECT_TRUE(wait_for([&] { return results[first_in + a.admitted].load() == 0; }, 10 * s_ns))
            << "the next push did not get in after another pop";
    }
    SKIP_TIMING_UNDER_EMULATOR("the pushes that fit were in after " + ms_text(took));
    EXPECT_TRUE(in) << "room came, and after " << ms_text(took) << " the channel held " << size << " strings, not "
                    << expected << ": a push that fits still waits";
}

INSTANTIATE_TEST_SUITE_P(
    EachWayRoomComes, Admission,
    ::testing::Values(
        admission{"PopAllOfThreeLetsInThreeOfFour", 4, 4, {1, 1, 1, 1}, room_maker::pop_all_of_three, 3},
        admission{"PopAllTimedOfThreeLetsInABatchAndASingle", 4, 4, {2, 1, 1}, room_maker::pop_all_timed_of_three, 2},
        admission{"AFrontBatchThatGivesUpLetsInThoseBehind", 4, 1, {4, 1, 1, 1, 1}, room_maker::front_times_out, 3}),
    case_name());

// ====================================================================
// 4. pop_all_timed leaves *out as {0} on every error, whatever it held.
// ====================================================================

struct refused_pop_all {
    const char *name;
    size_t max;
    bool closed;
    size_t filled;
    int64_t timeout_ns;
    int want;
};

void PrintTo(const refused_pop_all &r, std::ostream *os)
{
    *os << r.name;
}

class PopAllTimedOut : public ::testing::TestWithParam<refused_pop_all> {};

// *out on entry holds a stale chain of the caller's (both ends, or only one
// of them set): after the error it is {0}, the chain is untouched and the
// channel holds what it held; a max of 0 is refused at once, even with no
// end to the wait.
TEST_P(PopAllTimedOut, IsEmptyAfterEveryErrorWhateverItHeld)
{
    const refused_pop_all &r = GetParam();
    chan_ptr chan = make_chan(8);
    ASSERT_NE(chan, nullptr);
    for (size_t i = 0; i < r.filled; i++)
        ASSERT_EQ(buff_chan_push(chan.get(), strdup("in")), 0);
    if (r.closed)
        buff_chan_close(chan.get());
    struct buff_queue stale = {nullptr, nullptr};
    ASSERT_EQ(buff_try_push_head_q(&stale, strdup("stale top")), 0);
    ASSERT_EQ(buff_try_push_head_q(&stale, strdup("stale head")), 0);
    const struct buff_queue entries[] = {stale, {stale.top, nullptr}, {nullptr, stale.head}};
    for (const struct buff_queue &entry : entries) {
        struct buff_queue out = entry;
        const int64_t start = now_ns();
        EXPECT_EQ(buff_chan_pop_all_timed(chan.get(), r.max, &out, r.timeout_ns), r.want);
        EXPECT_LT(now_ns() - start, 5 * s_ns) << "the refusal waited";
        EXPECT_EQ(out.top, nullptr) << "*out's top is left stale";
        EXPECT_EQ(out.head, nullptr) << "*out's head is left stale";
    }
    EXPECT_EQ(buff_count_q(&stale), 2);
    EXPECT_EQ(stale.head->link, nullptr);
    buff_freeall_q(&stale);
    EXPECT_EQ(buff_chan_size(chan.get()), r.filled);
}

INSTANTIATE_TEST_SUITE_P(
    EachError, PopAllTimedOut,
    ::testing::Values(refused_pop_all{"MaxOfZero", 0, false, 2, ms_ns, EINVAL},
                      refused_pop_all{"MaxOfZeroWithoutEnd", 0, false, 0, BUFF_CHAN_FOREVER, EINVAL},
                      refused_pop_all{"MaxOfZeroOnAClosedChannel", 0, true, 1, 0, EINVAL},
                      refused_pop_all{"MaxOfZeroClosedAndDrained", 0, true, 0, 0, EINVAL},
                      refused_pop_all{"TimedOutLooking", 3, false, 0, 0, ETIMEDOUT},
                      refused_pop_all{"TimedOutWaiting", BUFF_CHAN_UNBOUNDED, false, 0, ms_ns, ETIMEDOUT},
                      refused_pop_all{"ClosedAndDrained", 1, true, 0, BUFF_CHAN_FOREVER, EPIPE}),
    case_name());

// ====================================================================
// 5. errno is as it was after every channel function, also when malloc
//    fails and sets errno to ENOMEM, as glibc's does.
// ====================================================================

// What a call may offer the channel, made before malloc is set to fail: a
// string and a batch of two. What the channel takes is no longer here; the
// test frees the rest.
struct offered {
    char *msg;
    struct buff_queue batch;
};

// A channel in a given state, and one call on it.
struct errno_call {
    const char *name;
    size_t capacity;
    size_t filled;
    bool closed;
    void (*call)(struct buff_chan *, offered *);
};

void PrintTo(const errno_call &e, std::ostream *os)
{
    *os << e.name;
}

void offer_string(struct buff_chan *chan, offered *o, int (*push)(struct buff_chan *, char *))
{
    if (push(chan, o->msg) == 0)
        o->msg = nullptr;
}

void free_queue(struct buff_queue q)
{
    buff_freeall_q(&q);
}

int push_timed_ms(struct buff_chan *chan, char *msg)
{
    return buff_chan_push_timed(chan, msg, ms_ns);
}

void pop_timed_ms(struct buff_chan *chan, offered * /*unused*/)
{
    char *msg = nullptr;
    (void)buff_chan_pop_timed(chan, &msg, ms_ns);
    free(msg);
}

void pop_all_timed_of(struct buff_chan *chan, size_t max)
{
    struct buff_queue q;
    (void)buff_chan_pop_all_timed(chan, max, &q, ms_ns);
    free_queue(q);
}

const errno_call errno_calls[] = {
    {"Push", 4, 1, false, [](struct buff_chan *ch, offered *o) { offer_string(ch, o, buff_chan_push); }},
    {"TryPush", 4, 1, false, [](struct buff_chan *ch, offered *o) { offer_string(ch, o, buff_chan_try_push); }},
    {"TryPushFull", 1, 1, false, [](struct buff_chan *ch, offered *o) { offer_string(ch, o, buff_chan_try_push); }},
    {"PushTimed", 4, 1, false, [](struct buff_chan *ch, offered *o) { offer_string(ch, o, push_timed_ms); }},
    {"PushTimedFull", 1, 1, false, [](struct buff_chan *ch, offered *o) { offer_string(ch, o, push_timed_ms); }},
    {"PushClosed", 4, 0, true, [](struct buff_chan *ch, offered *o) { offer_string(ch, o, buff_chan_push); }},
    {"PushNull", 4, 0, false, [](struct buff_chan *ch, offered * /*unused*/) { (void)buff_chan_push(ch, nullptr); }},
    {"PushAll", 4, 1, false, [](struct buff_chan *ch, offered *o) { (void)buff_chan_push_all(ch, &o->batch); }},
    {"TryPushAll", 4, 1, false, [](struct buff_chan *ch, offered *o) { (void)buff_chan_try_push_all(ch, &o->batch); }},
    {"TryPushAllFull", 2, 1, false,
     [](struct buff_chan *ch, offered *o) { (void)buff_chan_try_push_all(ch, &o->batch); }},
    {"PushAllTimedFull", 2, 1, false,
     [](struct buff_chan *ch, offered *o) { (void)buff_chan_push_all_timed(ch, &o->batch, ms_ns); }},
    {"Pop", 4, 2, false, [](struct buff_chan *ch, offered * /*unused*/) { free(buff_chan_pop(ch)); }},
    {"PopClosedAndDrained", 4, 0, true, [](struct buff_chan *ch, offered * /*unused*/) { free(buff_chan_pop(ch)); }},
    {"TryPop", 4, 2, false, [](struct buff_chan *ch, offered * /*unused*/) { free(buff_chan_try_pop(ch)); }},
    {"TryPopEmpty", 4, 0, false, [](struct buff_chan *ch, offered * /*unused*/) { free(buff_chan_try_pop(ch)); }},
    {"PopTimed", 4, 2, false, pop_timed_ms},
    {"PopTimedEmpty", 4, 0, false, pop_timed_ms},
    {"PopAllOfOne", 4, 2, false,
     [](struct buff_chan *ch, offered * /*unused*/) { free_queue(buff_chan_pop_all(ch, 1)); }},
    {"PopAllOfEvery", 4, 2, false,
     [](struct buff_chan *ch, offered * /*unused*/) { free_queue(buff_chan_pop_all(ch, BUFF_CHAN_UNBOUNDED)); }},
    {"PopAllTimedEmpty", 4, 0, false, [](struct buff_chan *ch, offered * /*unused*/) { pop_all_timed_of(ch, 2); }},
    {"PopAllTimedMaxOfZero", 4, 1, false, [](struct buff_chan *ch, offered * /*unused*/) { pop_all_timed_of(ch, 0); }},
    {"CloseAndLook", 4, 1, false,
     [](struct buff_chan *ch, offered * /*unused*/) {
         buff_chan_close(ch);
         buff_chan_close(ch);
         (void)buff_chan_closed(ch);
         (void)buff_chan_drained(ch);
         (void)buff_chan_size(ch);
         (void)buff_chan_capacity(ch);
         (void)buff_chan_bytes(ch);
         (void)buff_chan_byte_capacity(ch);
     }},
    {"NewPushAndFree", 4, 1, false,
     [](struct buff_chan * /*unused*/, offered *o) {
         // A new channel that gets no memory reports ENOMEM in errno, as it
         // must (the channel's other tests check it); past that, errno is
         // left alone.
         struct buff_chan *other = buff_chan_new(3);
         if (other == nullptr) {
             errno = 12345;
             return;
         }
         offer_string(other, o, buff_chan_push);
         buff_chan_free(other);
     }},
};

class ErrnoLeftAlone : public ::testing::TestWithParam<errno_call> {};

// Each call with malloc working, and with the first, second or third of
// its allocations failing as glibc's do (errno set to ENOMEM): errno is as
// it was before the call, whatever the call returned.
TEST_P(ErrnoLeftAlone, AfterTheCall)
{
    const errno_call &e = GetParam();
#ifdef MSGBUFFER_FAIL_MALLOC
    const long failing[] = {0, 1, 2, 3};
#else
    const long failing[] = {0};
#endif
    for (long nth : failing) {
        SCOPED_TRACE(nth == 0 ? std::string("malloc working") : "malloc failing at call " + std::to_string(nth));
        struct buff_chan *chan = buff_chan_new(e.capacity);
        ASSERT_NE(chan, nullptr);
        for (size_t i = 0; i < e.filled; i++)
            ASSERT_EQ(buff_chan_push(chan, strdup("in")), 0);
        if (e.closed)
            buff_chan_close(chan);
        offered o = {strdup("offered"), {nullptr, nullptr}};
        for (int k = 0; k < 2; k++)
            ASSERT_EQ(buff_try_push_head_q(&o.batch, strdup("offered")), 0);
        errno = 12345;
#ifdef MSGBUFFER_FAIL_MALLOC
        fail_malloc_at(nth);
#endif
        e.call(chan, &o);
#ifdef MSGBUFFER_FAIL_MALLOC
        fail_malloc_at(0);
#endif
        const int after = errno;
        free(o.msg);
        buff_freeall_q(&o.batch);
        buff_chan_free(chan);
        EXPECT_EQ(after, 12345) << "errno is now " << after << " (" << std::strerror(after) << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(EachCall, ErrnoLeftAlone, ::testing::ValuesIn(errno_calls), case_name());

// ====================================================================
// 6. A pop never waits on a push half done past its deadline, and never
//    spins without bound.
// ====================================================================

// One kind of call a consumer makes: a pop form and its timeout (0: only looks).
struct timed_call {
    pop_form form;
    size_t max;
    int64_t timeout_ns;
    bool waits_without_end; // pop and pop_all
};

std::string call_name(const timed_call &t)
{
    static const char *const names[] = {"pop", "pop_timed", "pop_all", "pop_all_timed", "try_pop"};
    std::string name = names[static_cast<int>(t.form)];
    if (t.form == pop_form::pop_all || t.form == pop_form::pop_all_timed)
        name += t.max == BUFF_CHAN_UNBOUNDED ? "(every)" : "(" + std::to_string(t.max) + ")";
    if (t.form == pop_form::pop_timed || t.form == pop_form::pop_all_timed)
        name += " of " + ms_text(t.timeout_ns);
    return name;
}

// What a consumer saw of its calls: the first few that broke a bound, and how many did.
struct call_faults {
    int count = 0;
    std::string first;

    void add(const std::string &what)
    {
        if (count++ < 8)
            first += "\n  " + what;
    }
};

// The processor a thread is pinned to, and a wish for SCHED_FIFO.
int pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A consumer at SCHED_FIFO and an ordinary producer, both pinned to one
// processor, for seconds: whenever the consumer can run, the producer
// cannot, so a pop that waited by spinning for a push it had preempted
// would spin for as long as it is let (a watcher on another processor takes
// the consumer off SCHED_FIFO after 100 ms of it). The consumer goes
// through every pop form with timeouts of 0 to a millisecond, which end
// while the producer is in the middle of its pushes. No timed call lasts
// more than the stall bound past its timeout, none that only looks lasts
// more than the bound, no call uses more than the bound of processor time,
// and the pops keep pace: every string comes out within the bound of its
// push's return.
TEST(RealTimeConsumer, NeverSpinsPastADeadlineOnItsProducersProcessor)
{
    if (emulated)
        GTEST_SKIP() << "under an emulator neither the scheduler's policy nor its timing is the machine's";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one processor only: the watcher that ends a spinning consumer needs another";
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        cpu++;
    const bool valgrind = running_under_valgrind();
    const int64_t bound = stall_ns();
    const int64_t length = valgrind ? 2 * s_ns : 3 * s_ns;
    const size_t most = 400000;
    chan_ptr chan = make_chan(1024);
    ASSERT_NE(chan, nullptr);
    ledger book(most);
    std::atomic<int> policy_error{-1}; // the consumer's: 0, or what pthread_setschedparam said
    std::atomic<bool> producing{true};
    std::atomic<size_t> pushed_count{0};
    std::atomic<int> calls_begun{0};
    std::atomic<int> calls_ended{0};
    call_faults faults;
    const std::vector<timed_call> calls = {
        {pop_form::pop_timed, 1, 0, false},
        {pop_form::pop_timed, 1, 20 * us_ns, false},
        {pop_form::try_pop, 1, 0, false},
        {pop_form::pop_all_timed, 4, 50 * us_ns, false},
        {pop_form::pop_timed, 1, 100 * us_ns, false},
        {pop_form::pop_all_timed, BUFF_CHAN_UNBOUNDED, 30 * us_ns, false},
        {pop_form::pop, 1, 0, true},
        {pop_form::pop_all_timed, 2, 0, false},
        {pop_form::pop_timed, 1, ms_ns, false},
        {pop_form::pop_all, 3, 0, true},
        {pop_form::pop_all_timed, 1, 300 * us_ns, false},
    };

    crew threads(chan.get());
    threads.start([&] {
        struct sched_param param = {};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        int err = pin_to(cpu);
        if (err == 0)
            err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        policy_error = err;
        if (err != 0)
            return;
        for (size_t k = 0;; k++) {
            const timed_call &t = calls[k % calls.size()];
            if (t.waits_without_end && !producing)
                continue; // nothing may come
            calls_begun++;
            const int64_t cpu_start = cpu_ns();
            const int64_t start = now_ns();
            const bool open = pop_as(chan.get(), t.form, t.max, t.timeout_ns, [&](char *msg) {
                book.took(number_of(msg), now_ns(), 0);
                free(msg);
            });
            const int64_t took = now_ns() - start;
            const int64_t used = cpu_ns() - cpu_start;
            calls_ended++;
            if (!t.waits_without_end && took > t.timeout_ns + bound)
                faults.add(call_name(t) + " lasted " + ms_text(took));
            if (used > bound)
                faults.add(call_name(t) + " used " + ms_text(used) + " of processor time");
            if (!open)
                return;
        }
    });
    ASSERT_TRUE(wait_for([&] { return policy_error.load() != -1; }, 10 * s_ns));
    if (policy_error.load() == EPERM) {
        threads.finish();
        GTEST_SKIP() << "this machine does not let the test take SCHED_FIFO (EPERM)";
    }
    ASSERT_EQ(policy_error.load(), 0) << std::strerror(policy_error.load());

    threads.start([&] {
        if (pin_to(cpu) != 0)
            return;
        uint32_t random = 2463534242U;
        const int64_t end = now_ns() + length;
        for (size_t i = 0; i < most && now_ns() < end;) {
            char *msg = string_of(static_cast<long>(i));
            int err;
            switch (i % 4) {
            case 0:
                err = buff_chan_push(chan.get(), msg);
                break;
            case 1:
                err = buff_chan_try_push(chan.get(), msg);
                break;
            case 2:
                err = buff_chan_push_timed(chan.get(), msg, ms_ns);
                break;
            default: {
                struct buff_queue one = {nullptr, nullptr};
                if (buff_try_push_head_q(&one, msg) != 0)
                    std::abort();
                err = buff_chan_push_all(chan.get(), &one);
                if (err != 0)
                    (void)buff_pop_q(&one);
                break;
            }
            }
            if (err != 0) {
                free(msg);
                continue;
            }
            book.pushed[i] = now_ns();
            pushed_count = ++i;
            random ^= random << 13;
            random ^= random >> 17;
            random ^= random << 5;
            spin_ns(random % 30 * us_ns);
        }
        producing = false;
    });

    // The watcher: a call that has kept the processor for 100 ms is taken
    // off SCHED_FIFO, so that the producer it waits for can run.
    clockid_t consumer_clock;
    ASSERT_EQ(pthread_getcpuclockid(threads.threads[0].native_handle(), &consumer_clock), 0);
    bool demoted = false;
    int watched_call = -1;
    int64_t watched_from = 0;
    while (producing) {
        sleep_ns(10 * ms_ns);
        const int begun = calls_begun.load();
        const int64_t used = clock_ns(consumer_clock);
        if (begun != calls_ended.load() && begun == watched_call) {
            if (!demoted && used - watched_from > 100 * ms_ns) {
                struct sched_param param = {};
                demoted = pthread_setschedparam(threads.threads[0].native_handle(), SCHED_OTHER, &param) == 0;
            }
        } else {
            watched_call = begun;
            watched_from = used;
        }
    }
    threads.finish();

    const size_t pushed = pushed_count.load();
    ASSERT_EQ(book.first_not_popped_once(pushed), -1) << "a string lost or taken twice";
    const auto [worst, late] = book.waits_past(pushed, bound);
    EXPECT_FALSE(demoted) << "a pop spun on the producer's processor for 100 ms, and was taken off SCHED_FIFO";
    EXPECT_EQ(faults.count, 0) << faults.count << " calls broke their bounds of " << ms_text(bound)
                               << ", first:" << faults.first;
    EXPECT_EQ(late, 0U) << late << " of " << pushed << " strings came out more than " << ms_text(bound)
                        << " after their push returned; the longest took " << ms_text(worst);
    EXPECT_GE(pushed, 1000U) << "the producer hardly ran";
}

// The producer stopped at random points of its pushes (between any two of
// its steps, under a lock or not) for 50 ms, again and again, while a
// consumer goes through pop_timed of 10 ms, try_pop and the pop_all forms,
// timed and only looking: a timed pop returns within its timeout and the
// stall bound, and one that only looks within the bound.
TEST(StoppedProducer, TimedPopsEndOnTimeAndLooksNeverWait)
{
    SKIP_STOPS_UNDER_X86_EMULATOR();
    const bool valgrind = running_under_valgrind();
    const int64_t bound = stall_ns();
    const int64_t stop_length = valgrind ? 1 * s_ns : 50 * ms_ns;
    const int stops = valgrind ? 3 : 30;
    thread_stopper stopper;
    ASSERT_TRUE(stopper.installed());
    chan_ptr chan = make_chan(1024);
    ASSERT_NE(chan, nullptr);
    std::atomic<bool> producing{true};
    std::atomic<bool> consuming{true};
    call_faults faults;
    call_faults woken_late;
    int64_t worst_excess = 0;
    const std::vector<timed_call> calls = {
        {pop_form::pop_timed, 1, 10 * ms_ns, false}, {pop_form::try_pop, 1, 0, false},
        {pop_form::pop_timed, 1, 0, false},          {pop_form::pop_all_timed, 4, 10 * ms_ns, false},
        {pop_form::pop_all_timed, 4, 0, false},
    };
    crew threads(chan.get());
    threads.start([&] {
        for (size_t k = 0; consuming; k++) {
            const timed_call &t = calls[k % calls.size()];
            const int64_t start = now_ns();
            (void)pop_as(chan.get(), t.form, t.max, t.timeout_ns, [](char *msg) { free(msg); });
            const int64_t excess = pop_returned_at - start - t.timeout_ns;
            worst_excess = std::max(worst_excess, excess);
            if (excess > bound && t.timeout_ns == 0)
                faults.add(call_name(t) + " lasted " + ms_text(excess) + " past its timeout");
            else if (excess > bound)
                woken_late.add(call_name(t) + " lasted " + ms_text(excess) + " past its timeout");
        }
    });
    threads.start([&] {
        for (long i = 0; producing; i++) {
            char *msg = string_of(i);
            int err;
            if (i % 3 == 0) {
                err = buff_chan_push(chan.get(), msg);
            } else if (i % 3 == 1) {
                err = buff_chan_push_timed(chan.get(), msg, ms_ns);
            } else {
                struct buff_queue one = {nullptr, nullptr};
                if (buff_try_push_head_q(&one, msg) != 0)
                    std::abort();
                err = buff_chan_try_push_all(chan.get(), &one);
                if (err != 0)
                    (void)buff_pop_q(&one);
            }
            if (err != 0)
                free(msg);
        }
    });
    uint32_t random = 88172645U;
    for (int s = 0; s < stops; s++) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        sleep_ns((1 + random % 4000) * us_ns);
        ASSERT_TRUE(stopper.start(threads.threads[1], stop_length));
        ASSERT_TRUE(stopper.finish().done) << "the stopped producer never came back";
    }
    producing = false;
    consuming = false;
    threads.finish();
    SKIP_TIMING_UNDER_EMULATOR("the longest call lasted " + ms_text(worst_excess) + " past its timeout");
    EXPECT_EQ(faults.count, 0) << faults.count << " looks waited on the stopped producer, first:" << faults.first;
    // A producer stopped as it wakes a sleeping pop holds none of them up
    // (StoppedAsItWakesAPopHoldsUpNoTimedPop shows it where the post can
    // be wrapped; this shows it at random points).
    EXPECT_EQ(woken_late.count, 0) << woken_late.count
                                   << " timed pops waited on the stopped producer, first:" << woken_late.first;
}

// The producer stopped in the middle of waking a sleeping pop: the library's
// post to that pop, wrapped by this test where the linker can, sleeps for
// 200 ms first, the sleepers' lock held, as a waker stopped there by a
// signal handler or the scheduler would. Every timed pop of the consumers, which
// sleep meanwhile or time out and leave, returns within its timeout and the
// stall bound.
TEST(StoppedProducer, StoppedAsItWakesAPopHoldsUpNoTimedPop)
{
#ifndef MSGBUFFER_WRAP_SEM_POST
    GTEST_SKIP() << "skipped: the linker cannot wrap sem_post here";
#else
    const int64_t bound = stall_ns();
    const int64_t timeout = 10 * ms_ns;
    chan_ptr chan = make_chan(1024);
    ASSERT_NE(chan, nullptr);
    std::atomic<bool> running{true};
    std::atomic<int64_t> worst_excess{0};
    std::atomic<int> late{0};
    const int stalls_before = posts_stalled.load();
    crew threads(chan.get());
    for (int c = 0; c < 3; c++)
        threads.start([&] {
            while (running) {
                const int64_t start = now_ns();
                char *msg = nullptr;
                if (buff_chan_pop_timed(chan.get(), &msg, timeout) == 0)
                    free(msg);
                const int64_t excess = now_ns() - start - timeout;
                int64_t worst = worst_excess.load();
                while (excess > worst && !worst_excess.compare_exchange_weak(worst, excess)) {
                }
                late += excess > bound ? 1 : 0;
            }
        });
    threads.start([&] {
        for (long i = 0; running; i++) {
            // From the 50th push on, the next post this thread makes stalls.
            if (i == 50)
                stall_next_post_ns = 200 * ms_ns;
            if (buff_chan_push(chan.get(), string_of(i)) != 0)
                std::abort();
            sleep_ns(ms_ns);
        }
    });
    const bool stalled = wait_for([&] { return posts_stalled.load() > stalls_before; }, 5 * s_ns);
    sleep_ns(400 * ms_ns); // the stall's 200 ms, and as long again after it
    running = false;
    threads.finish();
    ASSERT_TRUE(stalled) << "the producer never woke a sleeping pop";
    SKIP_TIMING_UNDER_EMULATOR("the longest timed pop lasted " + ms_text(worst_excess.load()) + " past its timeout");
    EXPECT_EQ(late.load(), 0) << late.load() << " timed pops of " << ms_text(timeout) << " lasted more than "
                              << ms_text(bound) << " past it; the longest " << ms_text(worst_excess.load());
#endif
}

// A push in line that admits the one ahead of it (room a pop left pending
// while the push held the pushers' lock, stopped there: here, stalled as it
// came back from a wait) and does not fit itself waits on, and cannot wake
// pops for the strings it let in, since sleep_lock is taken alone. The
// push it admitted wakes them, once it has let go of the lock: a pop asleep
// meanwhile has them within the stall bound, with no further push or pop.
TEST(StoppedProducer, StringsAdmittedByAPushThatWaitsOnWakeASleepingPop)
{
#ifndef MSGBUFFER_WRAP_COND_TIMEDWAIT
    GTEST_SKIP() << "skipped: the linker cannot wrap pthread_cond_timedwait here";
#else
    const int64_t bound = stall_ns();
    chan_ptr chan = make_chan(1);
    ASSERT_NE(chan, nullptr);
    ASSERT_EQ(buff_chan_push(chan.get(), string_of(0)), 0);
    crew threads(chan.get());
    // The first push in line, then a second behind it, whose next wait
    // stalls once it ends (its slices are 50 ms long).
    threads.start([&] { EXPECT_EQ(buff_chan_push(chan.get(), string_of(1)), 0); });
    sleep_ns(200 * ms_ns);
    threads.start([&] {
        stall_next_line_wait_ns = 300 * ms_ns;
        EXPECT_EQ(buff_chan_push(chan.get(), string_of(2)), 0);
    });
    ASSERT_TRUE(wait_for([&] { return line_wait_stalling.load(); }, 5 * s_ns)) << "the second push never waited";
    // A pop makes room while the stalled push holds the lock: it leaves the
    // room pending, to be seen once the stall ends.
    char *msg = buff_chan_pop(chan.get());
    ASSERT_STREQ(msg, "0");
    free(msg);
    std::atomic<int64_t> popped_at{0};
    std::atomic<long> popped{-1};
    threads.start([&] {
        char *got = nullptr;
        if (buff_chan_pop_timed(chan.get(), &got, 2 * s_ns) == 0) {
            popped_at = now_ns();
            popped = number_of(got);
            free(got);
        }
    });
    ASSERT_TRUE(wait_for([&] { return !line_wait_stalling.load(); }, 5 * s_ns));
    ASSERT_TRUE(wait_for([&] { return popped.load() >= 0; }, 3 * s_ns)) << "the sleeping pop had nothing";
    EXPECT_EQ(popped.load(), 1) << "the string of the push ahead in line comes first";
    const int64_t late = popped_at.load() - line_wait_stall_end.load();
    // The last string, so that every thread ends before the crew closes.
    msg = nullptr;
    EXPECT_EQ(buff_chan_pop_timed(chan.get(), &msg, 2 * s_ns), 0);
    EXPECT_STREQ(msg, "2");
    free(msg);
    threads.finish();
    SKIP_TIMING_UNDER_EMULATOR("the sleeping pop had the admitted string " + ms_text(late) + " after the stall");
    EXPECT_LT(late, bound) << "the admitted string waited " << ms_text(late) << " for a pop asleep";
#endif
}

// ====================================================================
// Pushes waiting in line, in each push form: close refuses them at once,
// and room left pending while the only one held the pushers' lock lets it
// in as soon as it looks.
// ====================================================================

enum class push_form { push, push_timed, push_all, push_all_timed };

struct line_push {
    const char *name;
    push_form form;
};

void PrintTo(const line_push &c, std::ostream *os)
{
    *os << c.name;
}

// Pushes the string of n as `form` says (a batch of one for the batch
// forms, a timeout of 30 s for the timed ones): its result, the string
// freed if it was refused.
int push_as(struct buff_chan *chan, push_form form, long n)
{
    if (form == push_form::push || form == push_form::push_timed) {
        char *msg = string_of(n);
        const int err =
            form == push_form::push ? buff_chan_push(chan, msg) : buff_chan_push_timed(chan, msg, 30 * s_ns);
        if (err != 0)
            free(msg);
        return err;
    }
    struct buff_queue batch = {nullptr, nullptr};
    if (buff_try_push_head_q(&batch, string_of(n)) != 0)
        std::abort();
    const int err = form == push_form::push_all ? buff_chan_push_all(chan, &batch)
                                                : buff_chan_push_all_timed(chan, &batch, 30 * s_ns);
    buff_freeall_q(&batch); // empty unless it was refused
    return err;
}

const line_push line_pushes[] = {{"Push", push_form::push},
                                 {"PushTimed", push_form::push_timed},
                                 {"PushAll", push_form::push_all},
                                 {"PushAllTimed", push_form::push_all_timed}};

class LinePush : public ::testing::TestWithParam<line_push> {};

// A push waiting in line is refused within the stall bound of close.
TEST_P(LinePush, IsRefusedAtOnceOnClose)
{
    const int64_t bound = stall_ns();
    chan_ptr chan = make_chan(1);
    ASSERT_NE(chan, nullptr);
    ASSERT_EQ(buff_chan_push(chan.get(), string_of(0)), 0);
    std::atomic<int> result{-1};
    std::atomic<int64_t> returned_at{0};
    crew threads(chan.get());
    threads.start([&] {
        result = push_as(chan.get(), GetParam().form, 1);
        returned_at = now_ns();
    });
    sleep_ns(5 * ms_ns); // most often, it waits in line by now
    ASSERT_EQ(result.load(), -1) << "the push did not wait";
    const int64_t closed_at = now_ns();
    buff_chan_close(chan.get());
    ASSERT_TRUE(wait_for([&] { return result.load() != -1; }, 10 * s_ns)) << "the push never returned";
    EXPECT_EQ(result.load(), EPIPE);
    threads.finish();
    SKIP_TIMING_UNDER_EMULATOR("the push returned " + ms_text(returned_at.load() - closed_at) + " after close");
    EXPECT_LT(returned_at.load() - closed_at, bound) << "close left a push in line waiting";
}

// The only push in line, stalled as it comes back from a wait with the
// pushers' lock held while a pop leaves room pending: it lets itself in at
// once when the stall ends.
TEST_P(LinePush, StalledAtTheFrontLetsItselfInWhenRoomWasLeftPending)
{
#ifndef MSGBUFFER_WRAP_COND_TIMEDWAIT
    GTEST_SKIP() << "skipped: the linker cannot wrap pthread_cond_timedwait here";
#else
    const int64_t bound = stall_ns();
    chan_ptr chan = make_chan(1);
    ASSERT_NE(chan, nullptr);
    ASSERT_EQ(buff_chan_push(chan.get(), string_of(0)), 0);
    std::atomic<int> result{-1};
    std::atomic<int64_t> returned_at{0};
    crew threads(chan.get());
    threads.start([&] {
        stall_next_line_wait_ns = 300 * ms_ns;
        result = push_as(chan.get(), GetParam().form, 1);
        returned_at = now_ns();
    });
    ASSERT_TRUE(wait_for([&] { return line_wait_stalling.load(); }, 5 * s_ns)) << "the push never waited";
    char *msg = buff_chan_pop(chan.get());
    ASSERT_STREQ(msg, "0");
    free(msg);
    ASSERT_TRUE(wait_for([&] { return result.load() != -1; }, 10 * s_ns)) << "the push never returned";
    EXPECT_EQ(result.load(), 0);
    const int64_t late = returned_at.load() - line_wait_stall_end.load();
    msg = nullptr;
    EXPECT_EQ(buff_chan_pop_timed(chan.get(), &msg, 2 * s_ns), 0);
    EXPECT_STREQ(msg, "1");
    free(msg);
    threads.finish();
    SKIP_TIMING_UNDER_EMULATOR("the push got in " + ms_text(late) + " after its stall");
    EXPECT_LT(late, bound) << "room left pending waited " << ms_text(late) << " for the push that saw it";
#endif
}

INSTANTIATE_TEST_SUITE_P(EachForm, LinePush, ::testing::ValuesIn(line_pushes), case_name());

// ====================================================================
// Consumers asleep beside one that is stopped: a string pushed meanwhile
// goes to one that runs.
// ====================================================================

struct sleeper_case {
    const char *name;
    pop_form form;
    size_t max;
};

void PrintTo(const sleeper_case &c, std::ostream *os)
{
    *os << c.name;
}

const sleeper_case sleeper_cases[] = {{"Pop", pop_form::pop, 1},
                                      {"PopTimed", pop_form::pop_timed, 1},
                                      {"PopAll", pop_form::pop_all, 1},
                                      {"PopAllTimed", pop_form::pop_all_timed, BUFF_CHAN_UNBOUNDED}};

// Two consumers of an unlimited channel, and a stopper for one of them.
class AsleepBeside : public ::testing::TestWithParam<sleeper_case> {
protected:
    void SetUp() override
    {
        SKIP_STOPS_UNDER_X86_EMULATOR();
        ASSERT_TRUE(stopper.installed());
        ASSERT_NE(chan, nullptr);
    }

    const sleeper_case &c = GetParam();
    const int64_t bound = stall_ns();
    thread_stopper stopper;
    chan_ptr chan = make_chan(BUFF_CHAN_UNBOUNDED);
};

// Two consumers asleep, the one asleep longer stopped in its sleep: a
// string pushed meanwhile is taken by the other within the stall bound.
TEST_P(AsleepBeside, AStoppedSleeperAStringIsTakenByTheOther)
{
    std::atomic<int64_t> popped_at{0};
    std::atomic<int> popped_by{-1};
    crew threads(chan.get());
    for (int who = 0; who < 2; who++) {
        threads.start([&, who] {
            while (pop_as(chan.get(), c.form, c.max, 30 * s_ns, [&](char *msg) {
                popped_at = now_ns();
                popped_by = who;
                free(msg);
            })) {
            }
        });
        sleep_ns(20 * ms_ns); // asleep by now, the first before the second
    }
    ASSERT_TRUE(stopper.start(threads.threads[0], 100 * ms_ns));
    sleep_ns(2 * ms_ns); // in the handler by now
    const int64_t pushed_at = now_ns();
    ASSERT_EQ(buff_chan_push(chan.get(), string_of(1)), 0);
    const bool taken = wait_for([&] { return popped_at.load() != 0; }, 5 * s_ns);
    const thread_stopper::stop s = stopper.finish();
    threads.finish();
    ASSERT_TRUE(s.done) << "the stopped consumer never came back";
    ASSERT_TRUE(taken) << "the string never came out";
    const int64_t waited = popped_at.load() - pushed_at;
    SKIP_TIMING_UNDER_EMULATOR("the string came out after " + ms_text(waited));
    EXPECT_LT(waited, bound) << "the string waited " << ms_text(waited) << ", taken by consumer " << popped_by.load();
}

// A consumer asleep, another stopped a few microseconds into its pop, where
// it spins: a string pushed meanwhile is taken by the sleeper within the
// stall bound. A round whose stop held up the push itself (the stopped one
// held the sleepers' lock) is passed over.
TEST_P(AsleepBeside, AStoppedSpinnerAStringIsTakenByTheSleeper)
{
    std::atomic<int> go{0};
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    std::atomic<int64_t> popped_at{0};
    crew threads(chan.get());
    threads.start([&] { // the sleeper
        while (pop_as(chan.get(), c.form, c.max, 30 * s_ns, [&](char *msg) {
            popped_at = now_ns();
            free(msg);
        })) {
        }
    });
    threads.start([&] { // the spinner, one timed pop a round
        for (int round = 1;; round++) {
            while (go.load() < round) {
                if (buff_chan_closed(chan.get()) != 0)
                    return;
                std::this_thread::yield();
            }
            started = round;
            char *msg = nullptr;
            if (buff_chan_pop_timed(chan.get(), &msg, 200 * ms_ns) == 0) {
                popped_at = now_ns();
                free(msg);
            }
            done = round;
        }
    });
    std::ostringstream late;
    int counted = 0;
    for (int round = 1; round <= 12; round++) {
        sleep_ns(20 * ms_ns); // the sleeper asleep alone by now
        popped_at = 0;
        go = round;
        while (started.load() != round) {
        }
        spin_ns((round % 4) * us_ns);
        ASSERT_TRUE(stopper.start(threads.threads[1], 50 * ms_ns));
        sleep_ns(ms_ns);
        const int64_t pushed_at = now_ns();
        ASSERT_EQ(buff_chan_push(chan.get(), string_of(round)), 0);
        const int64_t push_took = now_ns() - pushed_at;
        ASSERT_TRUE(wait_for([&] { return popped_at.load() != 0; }, 5 * s_ns)) << "the string never came out";
        const int64_t waited = popped_at.load() - pushed_at;
        ASSERT_TRUE(stopper.finish().done) << "the stopped consumer never came back";
        ASSERT_TRUE(wait_for([&] { return done.load() == round; }, 5 * s_ns));
        if (push_took > bound)
            continue; // the stop held the sleepers' lock
        counted++;
        if (waited > bound)
            late << "\n  round " << round << ": the string came out after " << ms_text(waited);
    }
    threads.finish();
    SKIP_TIMING_UNDER_EMULATOR("the rounds: " + late.str());
    EXPECT_GE(counted, 6) << "most stops held up the push";
    EXPECT_TRUE(late.str().empty()) << "strings waited for a stopped spinner while a consumer slept:" << late.str();
}

INSTANTIATE_TEST_SUITE_P(EachPopForm, AsleepBeside, ::testing::ValuesIn(sleeper_cases), case_name());

// A producer stopped right after it let go of the pushers' lock, its batch
// linked and nobody woken yet: a consumer that takes one string wakes the
// sleepers for the rest, which come out within the stall bound.
TEST(StoppedProducer, StringsLeftBehindByAPopWakeTheSleepers)
{
#ifndef MSGBUFFER_WRAP_MUTEX
    GTEST_SKIP() << "skipped: the linker cannot wrap pthread_mutex_unlock here";
#else
    const int64_t bound = stall_ns();
    chan_ptr chan = make_chan(BUFF_CHAN_UNBOUNDED);
    ASSERT_NE(chan, nullptr);
    ledger book(3);
    crew threads(chan.get());
    for (int who = 0; who < 2; who++) {
        threads.start([&, who] {
            for (char *msg = buff_chan_pop(chan.get()); msg != nullptr; msg = buff_chan_pop(chan.get())) {
                book.took(number_of(msg), now_ns(), who);
                free(msg);
            }
        });
        sleep_ns(20 * ms_ns); // asleep by now
    }
    threads.start([&] {
        struct buff_queue batch = {nullptr, nullptr};
        for (long n = 0; n < 3; n++)
            if (buff_try_push_head_q(&batch, string_of(n)) != 0)
                std::abort();
        // Its first unlock is the pushers' lock's, once the batch is in.
        stall_after_next_unlock_ns = 300 * ms_ns;
        EXPECT_EQ(buff_chan_push_all(chan.get(), &batch), 0);
    });
    ASSERT_TRUE(wait_for([&] { return mutex_stalling.load(); }, 5 * s_ns)) << "the producer never stalled";
    char *msg = buff_chan_try_pop(chan.get());
    ASSERT_STREQ(msg, "0");
    free(msg);
    const int64_t taken_at = now_ns();
    const bool rest = wait_for([&] { return book.recorded[1].load() == 1 && book.recorded[2].load() == 1; }, 5 * s_ns);
    threads.finish();
    ASSERT_TRUE(rest) << "the strings left behind never came out";
    const int64_t waited = std::max(book.popped[1], book.popped[2]) - taken_at;
    SKIP_TIMING_UNDER_EMULATOR("the strings left behind came out after " + ms_text(waited));
    EXPECT_LT(waited, bound) << "strings left behind waited " << ms_text(waited) << " for the stopped producer";
#endif
}

// A push that handed its string over to the holder of the pushers' lock,
// and then took the lock itself once the holder let go, finds its string
// linked by the holder, which may be stopped before its own wake-ups: here,
// as it lets go. The push wakes a sleeping pop for it, as any push does for
// its string, before it returns: the pop has a string within the stall
// bound of that return, not once the holder runs again.
TEST(StoppedProducer, APushWhoseStringTheStoppedHolderLinkedWakesASleepingPop)
{
#ifndef MSGBUFFER_WRAP_MUTEX
    GTEST_SKIP() << "skipped: the linker cannot wrap pthread_mutex_unlock here";
#else
    if (processors() < 2)
        GTEST_SKIP() << "one processor only: a push waits for the lock and hands nothing over";
    const int64_t bound = stall_ns();
    const int64_t stall = std::max<int64_t>(300 * ms_ns, 8 * bound);
    chan_ptr chan = make_chan(BUFF_CHAN_UNBOUNDED);
    ASSERT_NE(chan, nullptr);
    std::atomic<int64_t> popped_at{0};
    crew threads(chan.get());
    threads.start([&] {
        char *msg = buff_chan_pop(chan.get());
        popped_at = now_ns();
        free(msg);
    });
    sleep_ns(50 * ms_ns); // the pop sleeps
    // The holder: it takes the lock and keeps it for 100 ms, long enough
    // for the other push to hand its string over and wait in the mutex;
    // then it links both and lets go, and stalls there.
    threads.start([&] {
        stall_after_next_trylock_ns = 100 * ms_ns;
        stall_after_next_unlock_ns = stall;
        EXPECT_EQ(buff_chan_push(chan.get(), string_of(0)), 0);
    });
    ASSERT_TRUE(wait_for([&] { return mutex_stalling.load(); }, 5 * s_ns)) << "the holder never took the lock";
    ASSERT_EQ(buff_chan_push(chan.get(), string_of(1)), 0);
    const int64_t returned = now_ns();
    const bool popped = wait_for([&] { return popped_at.load() != 0; }, stall + 5 * s_ns);
    const int64_t late = popped_at.load() - returned;
    ASSERT_TRUE(popped) << "the sleeping pop had nothing";
    char *msg = nullptr;
    EXPECT_EQ(buff_chan_pop_timed(chan.get(), &msg, 5 * s_ns), 0) << "both strings are in";
    free(msg);
    threads.finish();
    SKIP_TIMING_UNDER_EMULATOR("the sleeping pop had a string " + ms_text(late) + " after the push returned");
    EXPECT_LT(late, bound) << "the sleeping pop had a string " << ms_text(late)
                           << " after the push returned, while the holder that linked it was stopped";
#endif
}

// A timed pop of every string that, as it lets go of the pushers' lock,
// lets in a push waiting in line (for room a pop left pending while the
// push held the lock) wakes pops for it no longer than its deadline allows:
// another consumer stopped as it registers its sleep, with the sleepers'
// lock held, makes it no later than the stall bound past its timeout.
TEST(ConsumerStoppedGoingToSleep, HoldsUpNoTimedPopThatLetsAPushIn)
{
#if !defined(MSGBUFFER_WRAP_MUTEX) || !defined(MSGBUFFER_WRAP_COND_TIMEDWAIT)
    GTEST_SKIP() << "skipped: the linker cannot wrap pthread_mutex_unlock and pthread_cond_timedwait here";
#else
    const int64_t bound = stall_ns();
    const int64_t timeout = 10 * ms_ns;
    const int64_t stall = std::max<int64_t>(500 * ms_ns, 8 * bound);
    chan_ptr chan = make_chan(2);
    ASSERT_NE(chan, nullptr);
    crew threads(chan.get());
    // The consumer that stalls with the sleepers' lock held: its first
    // unlock is that lock's, as it registers its sleep on the empty channel.
    threads.start([&] {
        stall_before_next_unlock_ns = stall;
        free(buff_chan_pop(chan.get()));
    });
    ASSERT_TRUE(wait_for([&] { return mutex_stalling.load(); }, 5 * s_ns)) << "the consumer never slept";
    // Two pushes fill the channel; each then waits for the sleepers' lock
    // to wake the consumer, as a push does, its string in.
    for (long i = 0; i < 2; i++)
        threads.start([&, i] { EXPECT_EQ(buff_chan_push(chan.get(), string_of(i)), 0); });
    ASSERT_TRUE(wait_for([&] { return buff_chan_size(chan.get()) == 2; }, 5 * s_ns));
    // A third waits in line, stalled between its look for room and its wait,
    // the pushers' lock held: the pop meanwhile leaves the room pending.
    threads.start([&] {
        stall_before_next_line_wait_ns = 30 * ms_ns;
        EXPECT_EQ(buff_chan_push(chan.get(), string_of(2)), 0);
    });
    ASSERT_TRUE(wait_for([&] { return line_wait_stalling.load(); }, 5 * s_ns)) << "the third push never waited";
    char *msg = nullptr;
    ASSERT_EQ(buff_chan_pop_timed(chan.get(), &msg, s_ns), 0);
    free(msg);
    ASSERT_TRUE(wait_for([&] { return !line_wait_stalling.load(); }, 5 * s_ns));
    sleep_ns(ms_ns); // the push waits now, the lock let go, for a slice of 50 ms
    struct buff_queue out = {nullptr, nullptr};
    const bool stalled = mutex_stalling.load();
    const int64_t start = now_ns();
    const int err = buff_chan_pop_all_timed(chan.get(), BUFF_CHAN_UNBOUNDED, &out, timeout);
    const int64_t took = now_ns() - start;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(buff_count_q(&out), 1) << "the one string of the two pushes left";
    buff_freeall_q(&out);
    // The stalled consumer cannot have taken it yet, where the pop was on time.
    const bool let_in = buff_chan_size(chan.get()) == 1;
    threads.finish();
    ASSERT_TRUE(stalled) << "the consumer's stall ended before the pop: the test proves nothing";
    SKIP_TIMING_UNDER_EMULATOR("the pop took " + ms_text(took));
    ASSERT_LT(took, timeout + bound) << "the pop that let a push in took " << ms_text(took)
                                     << ", held up by a consumer stopped with the sleepers' lock";
    EXPECT_TRUE(let_in) << "the pop let no push in: the test proves nothing";
#endif
}

// A consumer on watch whose sleep ends while another holds the sleepers'
// lock, stopped as it registers its sleep, cannot take its record off and
// leaves it in the watcher's place: nobody keeps watch from then on, and a
// push must not count on a spinner, stopped here, as covered. A string
// pushed once that consumer has gone is taken by one of those asleep
// within the stall bound, not by the spinner once it runs again.
TEST(ConsumerStoppedGoingToSleep, AWatcherThatCannotLeaveLeavesNoStringToAStoppedSpinner)
{
#ifndef MSGBUFFER_WRAP_MUTEX
    GTEST_SKIP() << "skipped: the linker cannot wrap pthread_mutex_unlock here";
#else
    if (processors() < 2)
        GTEST_SKIP() << "one processor only: no consumer spins, and none keeps watch";
    const int64_t bound = stall_ns();
    const int64_t lock_stall = std::max<int64_t>(100 * ms_ns, 4 * bound);
    const int64_t spinner_stop = 3 * lock_stall;
    chan_ptr chan = make_chan(BUFF_CHAN_UNBOUNDED);
    ASSERT_NE(chan, nullptr);
    std::atomic<int64_t> popped_at{0};
    std::atomic<int> popped_by{-1};
    std::atomic<bool> watcher_done{false};
    auto take = [&](char *msg, int who) {
        if (msg == nullptr)
            return;
        popped_at = now_ns();
        popped_by = who;
        free(msg);
    };
    crew threads(chan.get());
    threads.start([&] { take(buff_chan_pop(chan.get()), 0); }); // asleep, idle
    sleep_ns(20 * ms_ns);
    threads.start([&] { // the spinner, stopped as its spin begins: the pop's second read of the clock
        stall_at_clock_read = 2;
        stall_clock_ns = spinner_stop;
        char *msg = nullptr;
        if (buff_chan_pop_timed(chan.get(), &msg, 30 * s_ns) == 0)
            take(msg, 1);
    });
    ASSERT_TRUE(wait_for([&] { return clock_stalling.load(); }, 5 * s_ns)) << "the spinner never spun";
    threads.start([&] { // keeps watch for the spinner, until its timeout
        char *msg = nullptr;
        if (buff_chan_pop_timed(chan.get(), &msg, lock_stall / 4) == 0)
            take(msg, 2);
        watcher_done = true;
    });
    sleep_ns(5 * ms_ns);
    threads.start([&] { // stopped with the sleepers' lock held, as it registers its sleep
        stall_before_next_unlock_ns = lock_stall;
        take(buff_chan_pop(chan.get()), 3);
    });
    ASSERT_TRUE(wait_for([&] { return mutex_stalling.load(); }, 5 * s_ns)) << "the consumer never slept";
    ASSERT_TRUE(wait_for([&] { return watcher_done.load(); }, 5 * s_ns)) << "the watcher never timed out";
    ASSERT_TRUE(wait_for([&] { return !mutex_stalling.load(); }, 5 * s_ns));
    sleep_ns(2 * ms_ns); // asleep by now
    const int64_t pushed_at = now_ns();
    ASSERT_EQ(buff_chan_push(chan.get(), string_of(1)), 0);
    const bool taken = wait_for([&] { return popped_at.load() != 0; }, spinner_stop + 5 * s_ns);
    const int64_t waited = popped_at.load() - pushed_at;
    threads.finish();
    ASSERT_TRUE(taken) << "the string never came out";
    SKIP_TIMING_UNDER_EMULATOR("the string came out after " + ms_text(waited));
    EXPECT_LT(waited, bound) << "the string waited " << ms_text(waited) << ", taken by consumer " << popped_by.load()
                             << " (1 is the stopped spinner)";
#endif
}

// A consumer stopped with the consumers' lock held, as it takes a string:
// a pop of each form that finds the string left waits for the lock in the
// mutex after a moment's look, off the processor. Over a stop many times
// the stall bound, it uses less than the bound of processor time.
TEST(ConsumerStoppedWithItsLock, OthersWaitForItOffTheProcessor)
{
#ifndef MSGBUFFER_WRAP_MUTEX
    GTEST_SKIP() << "skipped: the linker cannot wrap pthread_mutex_unlock here";
#else
    const int64_t bound = stall_ns();
    const int64_t stall = std::max<int64_t>(200 * ms_ns, 8 * bound);
    std::ostringstream faults;
    for (const sleeper_case &c : sleeper_cases) {
        chan_ptr chan = make_chan(BUFF_CHAN_UNBOUNDED);
        ASSERT_NE(chan, nullptr);
        ASSERT_EQ(buff_chan_push(chan.get(), string_of(1)), 0);
        ASSERT_EQ(buff_chan_push(chan.get(), string_of(2)), 0);
        crew threads(chan.get());
        // Its first unlock is the consumers' lock's, as it takes the first string.
        threads.start([&] {
            stall_before_next_unlock_ns = stall;
            free(buff_chan_pop(chan.get()));
        });
        ASSERT_TRUE(wait_for([&] { return mutex_stalling.load(); }, 5 * s_ns)) << "the consumer never took a string";
        int popped = 0;
        const int64_t start = now_ns();
        const int64_t cpu_start = cpu_ns();
        pop_as(chan.get(), c.form, c.max, 30 * s_ns, [&](char *msg) {
            popped++;
            free(msg);
        });
        const int64_t used = cpu_ns() - cpu_start;
        const int64_t took = now_ns() - start;
        threads.finish();
        EXPECT_EQ(popped, 1) << c.name;
        if (took < stall / 2)
            faults << "\n  " << c.name << " did not wait for the stopped consumer: it proves nothing";
        else if (used >= bound)
            faults << "\n  " << c.name << " used " << ms_text(used) << " of processor time in " << ms_text(took);
    }
    SKIP_TIMING_UNDER_EMULATOR("the pops: " + faults.str());
    EXPECT_TRUE(faults.str().empty()) << "pops waiting for a stopped holder of the consumers' lock:" << faults.str();
#endif
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--msgbuffer-emulated") == 0)
            emulated = true;
    return RUN_ALL_TESTS();
}
