// SPDX-License-Identifier: MIT
// chan.cpp - channels: first-in first-out queues of owned strings that threads share, bounded or not.
//
// C++17 that uses only the C library and pthreads, with the compiler's
// atomic builtins on words no wider than a pointer: nothing here needs the
// C++ runtime or libatomic, so C programs link the library with the C
// compiler and the thread library alone.

// The header's non-null attribute is for callers: seen here, it would let
// the compiler delete the assertions that catch a null channel.
#define MSGBUFFER_BUILDING_LIBRARY
#include "msgbuffer.h"
#include "chain.h"

#include <assert.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The design.
//
// A channel is a chain that starts at a dummy element, `front`, whose link
// is the first string's element (or `first` is, where it is set: see
// take_some), and ends at `back`, the last element (the dummy itself when
// the channel is empty). Pushers link at the back under
// `tail_lock`, poppers unlink at the front under `head_lock`, so that a
// producer and its consumers never wait for each other's lock, and each
// lock is held for a few pointer moves: every sleep and every walk of a
// caller's batch happens outside them, and every free, strlen and
// allocation too, but for a push that finds the spare elements it counted
// on taken meanwhile, a pop's strlen of what it takes from a channel with a
// byte limit (it counts the bytes under head_lock), the record a sleeper
// makes under sleep_lock where none is free, and, where elements do not go
// round (see keeps_spares), the free of a refused push's element. The
// protocol:
//
// - back, pushed, bytes_in, closed, the line of waiting pushers and
//   `waiting` (its length) are written only under tail_lock; front, first,
//   popped and bytes_out only under head_lock. A link that another thread
//   may read at once (the back's, which a pusher sets while a popper looks
//   at it) is stored with release and loaded with acquire, so a popper that
//   sees an element sees the string and the rest of its batch. capacity,
//   byte_capacity and max_spinners never change. Each side writes only its
//   own cache lines on every call, and a push reads the poppers' counts
//   only when the reading it kept (popped_seen, bytes_out_seen) says there
//   is no room: they only grow, so what fits by an old reading fits now.
// - The size is pushed less popped. A pusher links its strings first and
//   counts them in pushed after, still under tail_lock; a popper counts them
//   in popped as it unlinks them. So every string counted is linked: a
//   popper that sees the size above 0 finds an element under head_lock, or
//   another popper took it first, and no popper ever waits on a push half
//   done. A popper may take a string linked but not yet counted, so popped
//   may pass pushed for a moment: readers outside the locks take a size
//   below 0 as 0. Under tail_lock no push is half done and the size is exact.
// - Bytes, where the channel counts them, follow the strings: bytes_in
//   grows with pushed, bytes_out with popped, under head_lock, by the
//   strlen + 1 of what was taken. A channel is empty, for a push that may
//   come in alone, when it holds no string, and then it holds no bytes
//   either.
// - closed goes from 0 to 1 once, under tail_lock, where every push looks
//   at it before it links. From then on the size only falls: a thread that
//   reads closed as 1 and then the size as 0 has seen a state that never
//   ends.
// - A popper that finds the channel empty spins for a moment, counted in
//   spinners (at most max_spinners of them), then sleeps: under sleep_lock
//   it adds itself to sleepers, puts a record on the list of idle sleepers
//   or in the watcher's place (below), looks at size and closed once more,
//   and, unless either changed, lets go of sleep_lock and waits on the
//   record's own semaphore. A waker, under sleep_lock, swaps the record's
//   state from asleep to woken, takes it off and posts it, once. Neither
//   the post nor a sleeper's return takes a lock: a sleeper stopped in a
//   signal handler holds up no waker (a shared condition variable would:
//   glibc's make a signal wait for the waiters signalled before it), and a
//   waker stopped anywhere holds up no sleeper whose deadline passes. A
//   pusher adds to pushed, then lets go of tail_lock (or, where it handed
//   its string over, sees its result, which the pusher that linked it
//   stores after pushed), then reads sleepers and spinners. Each side
//   writes before it reads, all sequentially consistent (on x86 the store
//   to pushed is a plain one, which letting go of the mutex orders before
//   the reads: see store_count), so at least one sees the other: the
//   popper sees the string, or the pusher sees the sleeper, and its post,
//   before the wait or during it, ends the wait. A spinner that gives up
//   leaves spinners before it joins sleepers, so a pusher that counted it
//   as spinning is seen by it as a string.
// - The channel owns the records, keeps the free ones for reuse (put back
//   by anyone, taken only under sleep_lock, so that a record is handed out
//   once at a time, and never while a waker that found it may still post
//   it: a post that came after its popper left is drained when the record
//   is next handed out) and frees them with itself. A sleeper woken puts
//   its record back. One whose wait ends first (its deadline or the watch
//   passed) swaps asleep for leaving, then takes its record off under
//   sleep_lock, waiting for that no longer than the next item says; where
//   sleep_lock stays held past it (its holder may have been stopped), it
//   swaps leaving for gone and returns, and the next holder of sleep_lock
//   that meets the record takes it off and puts it back. Whoever takes off
//   a record that is leaving swaps it for dropped, and its popper puts it
//   back. Every change of state is a compare and swap, so each record has
//   one owner at a time, and a waker that finds a popper awake wakes
//   another.
// - A popper that wakes others (for strings it leaves, or a spinner for the
//   next push), or that goes to sleep or leaves its sleep, waits for
//   sleep_lock no longer than its deadline, and than wake_wait_ns, and one
//   that only looks only tries it (as try_briefly does): where it does not
//   get it, the strings it leaves wait for it or for the next push, and one
//   on its way to sleep looks again, so that a popper stopped as it
//   registers its sleep, with sleep_lock held, holds up no other popper.
// - Nobody trusts a thread that may not be running. A push wakes a sleeper
//   for every string waiting that no spinner will take, and it counts the
//   spinners only while a watcher keeps watch: one sleeper, at most, sleeps
//   with a timeout of watch_ns whenever a popper is awake that others rely
//   on (a spinner, or a sleeper woken
//   that has not yet looked). Each time it wakes it takes a string if one
//   waits, so a string that a stopped spinner was counted for waits
//   watch_ns at most. With nobody on watch a push wakes one sleeper more
//   than it needs, where there is one: should the first be stopped before
//   it looks, the second finds the string, or finds the first awake and
//   keeps watch. A popper that leaves strings behind wakes sleepers for them
//   in the same way; so does the last spinner when it finds a string, so
//   that the next push finds a spinner and need not wake anybody: the
//   system call then falls on a popper, which has time to spare, not on the
//   producer.
// - Every spin is bounded by spin_ns and by the deadline of the call, and
//   holds no lock that the thread it waits for needs (take_all, which holds
//   head_lock, spins for tail_lock, which no holder of head_lock waits
//   for); the locks are tried for a moment (where the process may run on 4
//   processors or more: see try_briefly) and then waited for, so a popper
//   of any priority lets the thread it waits for run. A spinner only
//   tries head_lock, when head_busy says nobody holds it, and so, for a
//   little longer, does a popper that saw strings, before it waits (see
//   lock_head).
// - Elements go round: a pop of one string keeps the element it emptied on
//   `emptied`, under head_lock (up to spare_max of them), and whenever it
//   has spare_batch or more and `handed` is empty, hands them all over
//   through it; a pusher with none left in `spare` takes them from there,
//   under tail_lock. At most about three times spare_max wait (gathered,
//   handed over and spare), and the channel frees them with itself.
// - On a channel without limits, a single push that finds tail_lock held
//   does not wait for it: it puts a record on its own stack onto
//   `handovers` (by compare and swap, which only ever adds one) and waits
//   on the record's result. A pusher that holds tail_lock takes them all,
//   last thing before it lets go, and links their strings, oldest first, or
//   refuses them once the channel is closed; it stores each result last,
//   and the record is its pusher's again from then on. A waiting pusher
//   tries the lock now and then, and once it has it links what waits itself
//   (the holder may have looked before the record came, or be a pop or
//   close, which take none), and after lock_spin_ns it waits for the lock
//   in the mutex. So a push returns only once its string is linked and
//   counted, or refused, and none returns 0 after close, which sets closed
//   under tail_lock; producers that meet at the lock need not each take it.
//   A pusher whose string another linked wakes sleepers for it itself, as a
//   push does, since the one that linked it may be stopped before its own
//   wake-ups.
// - Pushers that find no room wait in line, each on a condition variable
//   of its own (with tail_lock), in a record on its own stack. A push joins
//   the back of the line whenever the line is not empty, so it never
//   overtakes. A popper adds to popped (and bytes_out), lets go of
//   head_lock, then reads waiting; a pusher that joins the line adds to
//   waiting, then reads popped (and bytes_out): as above (and on x86 with
//   plain stores as above), either the pusher sees the room or the popper
//   sees the pusher. Whoever makes room (a popper, or a pusher that leaves
//   the front of the line) takes tail_lock, links in the batches of the
//   pushers at the front that fit now, marks them admitted and signals
//   each: a record is its owner's until the owner, under tail_lock, sees it
//   admitted or takes it out of the line itself (on a timeout or on close).
//   A pusher admitted wakes poppers for its strings itself, once it lets go
//   of tail_lock: the one that admitted it may be a pusher that waits on in
//   line, which wakes nobody meanwhile, or be stopped before its wake-ups.
// - A popper that makes room for the line while tail_lock is held past
//   try_briefly's tries (its holder may have been stopped) does not wait
//   for it: it sets room_pending, and whoever lets go of tail_lock
//   (unlock_tail) admits for it: the popper sets room_pending and then
//   tries the lock for room_wait_ns, the holder lets go and then looks at
//   room_pending. A pusher in line looks at it too before each wait, and
//   sleeps in slices of line_wait_ns, so room left pending that nobody saw,
//   as a pusher went to sleep, is seen within a slice.
// - Locks are taken in one order, head_lock before tail_lock, and only a
//   pop of many strings (take_all) holds both; sleep_lock is taken alone.
// - A program built with ThreadSanitizer cannot see the atomic operations
//   of a library built without it, so every push announces a release, once
//   its element is made, and every pop that takes a string an acquire, as
//   soon as it has taken it, through the sanitizer's own entry points where
//   the program has them, at `handoff`: an address of its own, since the
//   sanitizer keeps one clock an address, and a mutex's would overwrite it.

// ThreadSanitizer's annotations, present only in a program built with it;
// elsewhere these are null and the library calls nothing.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's name
void __tsan_acquire(void *addr) __attribute__((weak));
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer's name
void __tsan_release(void *addr) __attribute__((weak));
}

namespace {

inline void announce_release(void *addr)
{
    if (__tsan_release != nullptr)
        __tsan_release(addr);
}

inline void announce_acquire(void *addr)
{
    if (__tsan_acquire != nullptr)
        __tsan_acquire(addr);
}

// A push waiting for room, in a record on its own thread's stack.
struct chan_pusher {
    struct chan_pusher *next; // the one behind it in line
    struct buff_queue batch;  // what it brings, linked in by whoever admits it
    size_t length;            // how many strings the batch holds
    size_t bytes;             // and their bytes, where the channel counts them
    int admitted;             // set under tail_lock once the batch is in
    pthread_cond_t wake;      // signalled under tail_lock on admission and on close
};

// A single push that found tail_lock held, on its own thread's stack, on
// the channel's list of strings handed over to whoever holds the lock.
struct chan_handover {
    struct chan_handover *next; // handed over before it
    struct buff_node *element;  // the string, in its element
    int result;                 // -1 until taken: then 0, linked, or EPIPE, refused (the channel is closed)
};

// A popper asleep, on a semaphore of its own: a waker posts each record
// once, and neither the post nor a woken sleeper's return takes a lock (one
// whose wait ends first takes sleep_lock for a bounded time, to take its
// record off), so that a sleeper stopped by a signal handler holds up no
// waker, and a waker stopped anywhere holds up no sleeper's return (a condition
// variable's would need its mutex, and glibc's shared ones make a signal
// wait for the waiters signalled before it). The channel owns the records
// and frees them with itself, so that a popper whose deadline passes can
// leave its record on a list for the next holder of sleep_lock to take off,
// and return at once, whoever holds sleep_lock.
struct chan_popper {
    struct chan_popper *next; // the idle sleepers, oldest first (under sleep_lock)
    struct chan_popper *prev;
    struct chan_popper *free_next; // on the channel's free records
    sem_t wake;                    // posted under sleep_lock, once, by whoever wakes it
    int state;                     // one of the popper_* below, changed by compare and swap
};

// A record's state, and who has it: its popper sleeps (on its list); was
// woken and taken off (its popper's); has stopped waiting and is on its way
// to take the record off itself (its popper's); was taken off on that way
// (its popper's); or has gone, leaving its record on its list for the next
// holder of sleep_lock to take off and free.
constexpr int popper_asleep = 0;
constexpr int popper_woken = 1;
constexpr int popper_leaving = 2;
constexpr int popper_dropped = 3;
constexpr int popper_gone = 4;

// How long an empty channel's popper spins before it sleeps: long enough to
// cover the gap between a busy producer's pushes many times over, short
// enough that an idle consumer costs next to nothing.
constexpr int64_t spin_ns = 20000;

// How long the watcher sleeps between looks: the longest a string waits for
// a popper that was counted on and is not running.
constexpr int64_t watch_ns = 2000000;

// How long a popper that finds no memory for its sleep's record naps
// before it looks again.
constexpr int64_t nap_ns = 1000000;

// The longest a popper waits for sleep_lock to wake others, to go to sleep
// or to leave its sleep.
constexpr int64_t wake_wait_ns = 1000000;

// How long a popper that made room waits for tail_lock before it leaves the
// admission to the lock's holder, and the longest a waiting pusher sleeps
// before it looks for room left to it.
constexpr int64_t room_wait_ns = 1000000;
constexpr int64_t line_wait_ns = 50000000;

// A pop of several walks fewer strings than this rather than take
// tail_lock to take them all at the back (see cuts_at_back).
constexpr size_t walk_max = 16;

constexpr int64_t ns_per_second = 1000000000;

// The largest time_t, in a type every time_t fits.
constexpr int64_t time_t_max =
    sizeof(time_t) >= sizeof(int64_t) ? INT64_MAX : static_cast<int64_t>((UINT64_C(1) << (8 * sizeof(time_t) - 1)) - 1);

// What a wait may do: only look, wait until `at` on the monotonic clock, or
// wait without end.
enum wait_kind { look, until, forever };

struct deadline {
    enum wait_kind kind;
    struct timespec at;
};

int64_t monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

// The deadline timeout_ns from now. A timeout that would pass the largest
// time_t (a 32-bit one, after 2038) waits without end: no sum overflows.
struct deadline deadline_after(int64_t timeout_ns)
{
    struct deadline d = {look, {0, 0}};
    if (timeout_ns <= 0)
        return d;
    d.kind = forever;
    struct timespec now;
    if (timeout_ns == BUFF_CHAN_FOREVER || clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return d;
    const int64_t seconds = timeout_ns / ns_per_second;
    int64_t at_sec = static_cast<int64_t>(now.tv_sec);
    long at_nsec = now.tv_nsec + static_cast<long>(timeout_ns % ns_per_second);
    if (at_nsec >= ns_per_second) {
        at_nsec -= static_cast<long>(ns_per_second);
        at_sec++;
    }
    // Past the largest time_t, or past what ns_of can reckon in an int64_t.
    const int64_t last_sec = time_t_max < INT64_MAX / ns_per_second - 1 ? time_t_max : INT64_MAX / ns_per_second - 1;
    if (seconds > last_sec - at_sec)
        return d;
    d.kind = until;
    d.at.tv_sec = static_cast<time_t>(at_sec + seconds);
    d.at.tv_nsec = at_nsec;
    return d;
}

inline int64_t ns_of(const struct timespec *t)
{
    return static_cast<int64_t>(t->tv_sec) * ns_per_second + t->tv_nsec;
}

// The earlier of d and timeout_ns from now (a short timeout: no overflow).
struct deadline sooner_of(const struct deadline *d, int64_t timeout_ns)
{
    struct deadline soon = deadline_after(timeout_ns);
    if (d->kind == until && soon.kind == until && ns_of(&d->at) < ns_of(&soon.at))
        return *d;
    return soon.kind == until ? soon : *d;
}

// A deadline (until) on the realtime clock, for the calls that count on
// it: the time left on the monotonic one, from the realtime clock's now.
struct timespec realtime_of(const struct deadline *d)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t left = ns_of(&d->at) - monotonic_ns();
    if (left < 0)
        left = 0;
    int64_t at_sec = static_cast<int64_t>(now.tv_sec) + left / ns_per_second;
    long at_nsec = now.tv_nsec + static_cast<long>(left % ns_per_second);
    if (at_nsec >= ns_per_second) {
        at_nsec -= static_cast<long>(ns_per_second);
        at_sec++;
    }
    struct timespec at;
    at.tv_sec = static_cast<time_t>(at_sec < time_t_max ? at_sec : time_t_max);
    at.tv_nsec = at_nsec;
    return at;
}

// Waits on cond once, as the deadline says (not `look`): 0, or ETIMEDOUT
// once the deadline has passed. The caller has turned cancellation off.
int wait_on(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct deadline *d)
{
    if (d->kind == forever) {
        (void)pthread_cond_wait(cond, mutex);
        return 0;
    }
    return pthread_cond_timedwait(cond, mutex, &d->at) == ETIMEDOUT ? ETIMEDOUT : 0;
}

// Waits on a sleeper's semaphore until it is posted (true) or the deadline
// passes (false); errno as it was.
bool sleep_on(sem_t *sem, const struct deadline *d)
{
    const int saved_errno = errno;
    int result;
    do {
        if (d->kind == forever) {
            result = sem_wait(sem);
        } else {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 30)
            result = sem_clockwait(sem, CLOCK_MONOTONIC, &d->at);
#else
            // sem_timedwait counts on the realtime clock: the time left on
            // the monotonic one, from the realtime clock's now.
            const struct timespec at = realtime_of(d);
            result = sem_timedwait(sem, &at);
#endif
        }
    } while (result != 0 && errno == EINTR);
    errno = saved_errno;
    return result == 0;
}

int init_monotonic_cond(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    if (err != 0)
        return err;
    err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (err == 0)
        err = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return err;
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield");
#endif
}

// How many poppers may spin at once: none on one processor, where a spinner
// only delays the thread it waits for, and at most half of those this
// process may run on, so that spinners never crowd out the producers.
int max_spinners_here()
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
#ifdef CPU_COUNT
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
#endif
    const long spinners = cpus / 2;
    return spinners < 0 ? 0 : (spinners > 8 ? 8 : static_cast<int>(spinners));
}

// Keeps what different threads write on cache lines of their own.
constexpr size_t cache_line = 64;

} // namespace

struct buff_chan {
    // The pushers' lock, on a line of its own (the channel is allocated on
    // a line's boundary): pushers that try it while it is held take that
    // line from its holder, not the line the holder works on.
    pthread_mutex_t tail_lock;
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad0[cache_line - sizeof(pthread_mutex_t) % cache_line];
    // The pushers' side, written by every push, under tail_lock.
    struct buff_node *back;
    size_t pushed;   // strings ever linked in
    size_t bytes_in; // their bytes, where the channel counts them
    struct chan_pusher *first_pusher;
    struct chan_pusher *last_pusher;
    struct buff_node *spare; // elements for the next pushes, taken from emptied
    size_t popped_seen;      // popped and bytes_out as a push last read them
    size_t bytes_out_seen;
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad1[cache_line];
    // Single pushes that found tail_lock held, newest first, for its holder
    // to link: pushed onto by any pusher, taken whole under tail_lock.
    struct chan_handover *handovers;
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad6[cache_line - sizeof(struct chan_handover *)];
    // Read by every push and pop, written seldom.
    int closed;
    int waiting;
    int room_pending; // 1 when a popper made room but found tail_lock held
    size_t capacity;
    size_t byte_capacity; // BUFF_CHAN_UNBOUNDED: bytes are not counted
    int max_spinners;
    // cppcheck-suppress unusedStructMember ; only its address is used
    char handoff; // where hand-offs are announced to ThreadSanitizer: no lock or atomic lives here
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad2[cache_line];
    // The poppers' side, written by every pop, under head_lock.
    pthread_mutex_t head_lock;
    int head_busy; // 1 while a popper holds head_lock: spinners look before they try it
    struct buff_node *front;
    struct buff_node *first;   // the first string's element, where front's link is stale; else null
    size_t popped;             // strings ever taken out
    struct buff_node *emptied; // elements single pops emptied, gathered for the pushers
    size_t emptied_count;      // how many
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad3[cache_line];
    size_t bytes_out;         // their bytes, where the channel counts them
    struct buff_node *handed; // emptied elements handed over, spare_batch or more, or null
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad4[cache_line];
    // Sleeping poppers: changed when a popper sleeps or wakes, read by every push.
    pthread_mutex_t sleep_lock;
    int sleepers;                   // every popper asleep
    struct chan_popper *first_idle; // those asleep without a timeout, oldest first (under sleep_lock)
    struct chan_popper *last_idle;
    int idle;                         // how many
    struct chan_popper *watcher;      // the one asleep with watch_ns, or null (under sleep_lock)
    struct chan_popper *free_poppers; // records to reuse: put back by anyone, taken under sleep_lock
    int watching;                     // 1 while a watcher keeps watch
    int looking;                      // poppers woken that have not looked yet
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad5[cache_line];
    // Spinning poppers: changed by every pop that spins.
    int spinners;
    void *block; // what malloc gave, the channel at its first line's boundary
};

namespace {

// How long a thread that finds a lock taken tries it again before it waits
// in the mutex: a holder that runs lets go of it far sooner.
constexpr int64_t lock_spin_ns = 5000;

// Tries a lock that is held for a few pointer moves and, where `spin`
// says, tries it again for a moment, backing off between tries, but does
// not wait in the mutex: whether it has it.
bool try_spinning(pthread_mutex_t *lock, bool spin)
{
    if (pthread_mutex_trylock(lock) == 0)
        return true;
    if (!spin)
        return false;
    const int64_t stop = monotonic_ns() + lock_spin_ns;
    int pause = 1;
    for (unsigned tries = 1;; tries++) {
        for (int i = 0; i < pause; i++)
            cpu_relax();
        if (pthread_mutex_trylock(lock) == 0)
            return true;
        if (pause < 64)
            pause *= 2;
        if (tries % 8 == 0 && monotonic_ns() >= stop)
            return false;
    }
}

// Tries a lock as try_spinning does, spinning only where the process may
// run on 4 processors or more. On one the holder cannot run meanwhile. On
// 2 or 3, threads that outnumber the processors are common (a pool's
// workers), and one that spins keeps from the processor the holder it
// waits for, or the producer: measured on 2, 16 poppers of one producer
// take a fifth to a quarter less time a string without it, and 1 or 4
// poppers, or 4 producers with 4, the same. Two waits spin on 2 or 3
// still: take_all's, whose other way is a walk of what it takes, and a
// push's that handed its string over, which waits for its own word.
bool try_briefly(const struct buff_chan *chan, pthread_mutex_t *lock)
{
    return try_spinning(lock, chan->max_spinners >= 2);
}

// Takes a lock that is held for a few pointer moves: tries it for a moment
// first, as try_briefly says, since sleeping in the mutex and being woken
// from it costs two system calls, far more than the wait; then waits in
// the mutex, so that a holder that is not running gets the processor.
void lock_briefly(const struct buff_chan *chan, pthread_mutex_t *lock)
{
    if (!try_briefly(chan, lock))
        pthread_mutex_lock(lock);
}

// Takes the lock as lock_briefly does, but waits at most until the
// deadline: false if it passed first.
bool lock_until(const struct buff_chan *chan, pthread_mutex_t *lock, const struct deadline *d)
{
    if (d->kind != until) {
        lock_briefly(chan, lock);
        return true;
    }
    if (try_briefly(chan, lock))
        return true;
    // pthread_mutex_timedlock counts on the realtime clock.
    const struct timespec at = realtime_of(d);
    return pthread_mutex_timedlock(lock, &at) == 0;
}

inline size_t load(const size_t *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

inline int load(const int *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

// in less out at one moment: out read between two reads of in that agree
// (in only grows, so it held still meanwhile). Both count modulo SIZE_MAX +
// 1 and wrap in time (a 32-bit size_t after 2^32 strings): their difference
// is taken modulo too, and one that would be below 0, out having passed in
// for a moment, is 0.
inline size_t difference_of(const size_t *in, const size_t *out)
{
    size_t before = load(in);
    for (;;) {
        const size_t taken = load(out);
        const size_t after = load(in);
        if (after == before) {
            const size_t n = after - taken;
            return n > SIZE_MAX / 2 ? 0 : n;
        }
        before = after;
    }
}

inline size_t size_of(const struct buff_chan *chan)
{
    return difference_of(&chan->pushed, &chan->popped);
}

inline bool counts_bytes(const struct buff_chan *chan)
{
    return chan->byte_capacity != BUFF_CHAN_UNBOUNDED;
}

// Under tail_lock, where pushed and bytes_in hold still: one read of each.
// popped and bytes_out are read last, sequentially consistent, as a pusher
// that joins the line must (see the protocol).
inline size_t size_under_tail_lock(const struct buff_chan *chan)
{
    return chan->pushed - load(&chan->popped);
}

// A count's new value, stored under the lock of its side, that another
// thread's count must see or be seen by (see the protocol): pushed (and
// bytes_in with it), which a pusher reads sleepers and spinners after, and
// popped and bytes_out, which a popper reads waiting after, each once it
// has let go of its lock. Sequentially consistent. On x86 a plain store (a
// release) is enough, and spares a locked instruction, a fifth of one
// thread's push and pop: letting go of the mutex is itself a locked
// instruction (glibc's and musl's swap the lock word, as a mutex must to
// see its waiters; an unlock that glibc's lock elision makes instead
// commits with the same order), and on x86 a locked instruction orders
// every store before it ahead of every load after it. One reader of
// sleepers holds no lock between: a pusher whose string another linked,
// which reads them once it sees its result, stored after pushed. x86
// makes a thread's stores seen in their order, by every other thread at
// once, so that pusher sees pushed as stored, and a sleeper it does not see
// sees the string.
// NOLINTNEXTLINE(readability-non-const-parameter): the atomic builtin stores through it
inline void store_count(size_t *word, size_t value)
{
#if defined(__x86_64__) || defined(__i386__)
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
#else
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
#endif
}

// Under head_lock, which orders every change of popped: paired with
// waiting where a push may wait for room (see the protocol); a channel
// without limits has no such push.
inline void count_out(struct buff_chan *chan, size_t taken)
{
    const size_t popped = __atomic_load_n(&chan->popped, __ATOMIC_RELAXED) + taken;
    if (chan->capacity == BUFF_CHAN_UNBOUNDED && !counts_bytes(chan))
        __atomic_store_n(&chan->popped, popped, __ATOMIC_RELEASE);
    else
        store_count(&chan->popped, popped);
}

inline int closed_of(const struct buff_chan *chan)
{
    return load(&chan->closed);
}

inline struct buff_node *link_of(const struct buff_node *node)
{
    return __atomic_load_n(&node->link, __ATOMIC_ACQUIRE); // pairs with the release in link_in
}

// Elements go round: a pop of one string keeps the element it emptied, on
// `emptied` under head_lock, which it holds anyway (up to spare_max of
// them); whenever there are spare_batch or more and the last batch was
// taken, it hands them all over through `handed`, one pointer that a
// pusher with none left takes whole, so that a producer and its consumers
// seldom go through the allocator, and its locks, for a string, and
// neither side ever holds the other's lock (but see keeps_spares).
using msgbuffer_chain::keeps_spares;
constexpr size_t spare_max = 256;
constexpr size_t spare_batch = 32;

// A new element, or null; errno as it was either way (a malloc that
// succeeds may have set it too): the channel reports its errors in its
// results.
struct buff_node *alloc_element()
{
    const int saved_errno = errno;
    struct buff_node *node = msgbuffer_chain::alloc_node();
    errno = saved_errno;
    return node;
}

// An element for a push, under tail_lock: a spare one, or a new one, or
// null (errno as it was) when none can be had.
struct buff_node *new_element(struct buff_chan *chan)
{
    struct buff_node *node = chan->spare;
    if (node == NULL && __atomic_load_n(&chan->handed, __ATOMIC_RELAXED) != NULL) {
        // Pairs with the release in recycle: the elements' links are seen.
        node = __atomic_exchange_n(&chan->handed, static_cast<struct buff_node *>(NULL), __ATOMIC_ACQUIRE);
    }
    if (node != NULL) {
        struct buff_node *next = node->link;
        __atomic_store_n(&chan->spare, next, __ATOMIC_RELAXED);
        // Most likely a popper wrote it last: its line is on the way by
        // the next push.
        if (next != NULL)
            __builtin_prefetch(next, 1);
        return node;
    }
    return alloc_element();
}

// Under tail_lock: an element a push did not use after all.
void keep_element(struct buff_chan *chan, struct buff_node *node)
{
    if (!keeps_spares) {
        free(node);
        return;
    }
    node->link = chan->spare;
    __atomic_store_n(&chan->spare, node, __ATOMIC_RELAXED);
}

// Under head_lock: hands every emptied element over to the pushers, unless
// they have not taken the last batch yet (false). Only a pusher empties
// `handed`, and only a popper under head_lock fills it, when it is empty:
// a pointer handed one way, no ABA.
bool hand_over_emptied(struct buff_chan *chan)
{
    if (__atomic_load_n(&chan->handed, __ATOMIC_RELAXED) != NULL)
        return false;
    __atomic_store_n(&chan->handed, chan->emptied, __ATOMIC_RELEASE);
    chan->emptied = NULL;
    chan->emptied_count = 0;
    return true;
}

// Under head_lock: the element a single pop emptied, kept, or returned for
// the popper to free once it has let go of the lock. Where it keeps as
// many as it may, it hands them over first if it can: the pushers may
// have taken the last batch since, and would otherwise allocate every
// element from then on while these wait.
struct buff_node *recycle(struct buff_chan *chan, struct buff_node *node)
{
    if (!keeps_spares)
        return node;
    if (chan->emptied_count >= spare_max && !hand_over_emptied(chan))
        return node;
    node->link = chan->emptied;
    chan->emptied = node;
    chan->emptied_count++;
    if (chan->emptied_count >= spare_batch)
        (void)hand_over_emptied(chan);
    return NULL;
}

void free_elements(struct buff_node *node)
{
    while (node != NULL) {
        struct buff_node *next = node->link;
        free(node);
        node = next;
    }
}

// strlen + 1 of each string of the chain from node on, without overflow.
size_t bytes_of(const struct buff_node *node)
{
    size_t bytes = 0;
    for (; node != NULL; node = node->link) {
        const size_t one = strlen(node->msg) + 1;
        bytes = one > SIZE_MAX - bytes ? SIZE_MAX : bytes + one;
    }
    return bytes;
}

// Whether a batch of `length` strings and `bytes` bytes fits (under
// tail_lock) with `popped` and `bytes_out` as given: within both limits, or
// the channel is empty, which lets in a batch larger than either alone.
inline bool fits_with(const struct buff_chan *chan, size_t length, size_t bytes, size_t popped, size_t bytes_out)
{
    const size_t size = chan->pushed - popped;
    if (!counts_bytes(chan))
        return size == 0 || (size <= chan->capacity && length <= chan->capacity - size);
    if (size == 0)
        return true;
    const size_t in = chan->bytes_in - bytes_out;
    return size <= chan->capacity && length <= chan->capacity - size && in <= chan->byte_capacity &&
           bytes <= chan->byte_capacity - in;
}

// Whether the batch fits now (under tail_lock). popped and bytes_out only
// grow, so what fits with the values a push last read fits now: they are
// read again, sequentially consistent, only when it does not, and a
// channel without limits never reads them, so a busy producer seldom
// touches the poppers' cache lines.
inline bool fits(struct buff_chan *chan, size_t length, size_t bytes)
{
    if (chan->capacity == BUFF_CHAN_UNBOUNDED && !counts_bytes(chan))
        return true; // no size reaches SIZE_MAX
    if (fits_with(chan, length, bytes, chan->popped_seen, chan->bytes_out_seen))
        return true;
    chan->popped_seen = load(&chan->popped);
    if (counts_bytes(chan))
        chan->bytes_out_seen = load(&chan->bytes_out);
    return fits_with(chan, length, bytes, chan->popped_seen, chan->bytes_out_seen);
}

// Adds a non-empty batch of `length` strings and `bytes` bytes at the back
// (under tail_lock), and counts it once it is linked.
void link_in(struct buff_chan *chan, const struct buff_queue *batch, size_t length, size_t bytes)
{
    // Publishes the batch's strings and links to the acquire in link_of.
    __atomic_store_n(&chan->back->link, batch->top, __ATOMIC_RELEASE);
    chan->back = batch->head;
    if (bytes != 0)
        store_count(&chan->bytes_in, chan->bytes_in + bytes);
    store_count(&chan->pushed, chan->pushed + length);
}

// Takes a sleeper off the idle list, or out of the watcher's place (under
// sleep_lock).
void take_off(struct buff_chan *chan, struct chan_popper *p)
{
    if (p == chan->watcher) {
        chan->watcher = NULL;
        __atomic_store_n(&chan->watching, 0, __ATOMIC_SEQ_CST);
        return;
    }
    if (p->prev == NULL)
        chan->first_idle = p->next;
    else
        p->prev->next = p->next;
    if (p->next == NULL)
        chan->last_idle = p->prev;
    else
        p->next->prev = p->prev;
    chan->idle--;
}

// A record for a popper about to sleep (under sleep_lock): a free one, a
// new one, or null (errno as it was) when none can be had. Only a holder of
// sleep_lock takes records from the free ones, so the first stays there,
// and its free_next with it, while this looks at it: no ABA. A free record
// may hold the post of a waker that found its popper gone before it posted
// (posts are made under sleep_lock, so none is still to come): drained.
struct chan_popper *new_record(struct buff_chan *chan)
{
    const int saved_errno = errno;
    struct chan_popper *p = __atomic_load_n(&chan->free_poppers, __ATOMIC_ACQUIRE);
    while (p != NULL && !__atomic_compare_exchange_n(&chan->free_poppers, &p, p->free_next, false, __ATOMIC_ACQUIRE,
                                                     __ATOMIC_ACQUIRE)) {
    }
    if (p != NULL) {
        while (sem_trywait(&p->wake) == 0) {
        }
    } else {
        p = static_cast<struct chan_popper *>(malloc(sizeof *p));
        if (p != NULL && sem_init(&p->wake, 0, 0) != 0) {
            free(p);
            p = NULL;
        }
    }
    errno = saved_errno;
    return p;
}

// Puts a record that nobody will touch again back among the free ones.
void free_record(struct buff_chan *chan, struct chan_popper *p)
{
    struct chan_popper *first = __atomic_load_n(&chan->free_poppers, __ATOMIC_RELAXED);
    do {
        p->free_next = first;
    } while (!__atomic_compare_exchange_n(&chan->free_poppers, &first, p, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}

void destroy_records(struct chan_popper *p, struct chan_popper *chan_popper::*next)
{
    while (p != NULL) {
        struct chan_popper *after = p->*next;
        sem_destroy(&p->wake);
        free(p);
        p = after;
    }
}

// Takes a record off its list (under sleep_lock): its popper no longer
// counts in sleepers.
void unlist(struct buff_chan *chan, struct chan_popper *p)
{
    take_off(chan, p);
    __atomic_sub_fetch(&chan->sleepers, 1, __ATOMIC_SEQ_CST);
}

// Takes a record off (under sleep_lock) and, where `wake` says and its
// popper still sleeps, wakes it, once: whether it woke it. A woken popper
// counts in looking until it has looked. A record whose popper is leaving
// is taken off and left to it; one whose popper has gone is freed. The
// popper changes the state too, on its own way out, so each step is a
// compare and swap, and nothing here waits for the popper.
bool take_off_record(struct buff_chan *chan, struct chan_popper *p, bool wake)
{
    int state = __atomic_load_n(&p->state, __ATOMIC_ACQUIRE);
    if (state == popper_asleep) {
        if (!wake)
            return false;
        // Counted before the popper can see itself woken, and look.
        __atomic_add_fetch(&chan->looking, 1, __ATOMIC_SEQ_CST);
        if (__atomic_compare_exchange_n(&p->state, &state, popper_woken, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            unlist(chan, p);
            sem_post(&p->wake);
            return true;
        }
        __atomic_sub_fetch(&chan->looking, 1, __ATOMIC_SEQ_CST);
    }
    if (state == popper_leaving &&
        __atomic_compare_exchange_n(&p->state, &state, popper_dropped, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        unlist(chan, p);
        return false;
    }
    // Gone: nobody else will touch it.
    unlist(chan, p);
    free_record(chan, p);
    return false;
}

// Wakes the sleeper of a record (under sleep_lock), or takes the record off
// if its popper has stopped sleeping: whether it woke one.
inline bool wake_sleeper(struct buff_chan *chan, struct chan_popper *p)
{
    return take_off_record(chan, p, true);
}

// sleep_lock, for a thread about to wake sleepers or to sleep itself: a
// pusher (d null) waits for it as long as it takes. A popper waits no longer
// than its deadline, and than wake_wait_ns, and one that only looks tries it
// for a moment, so that a thread stopped with sleep_lock held (a popper in
// the middle of its sleep's registration, say) makes no pop late and holds
// up no other popper: one that does not get it wakes nobody (the strings it
// leaves wait for it or for the next push), or, on its way to sleep, looks
// again. Whether it has it.
bool lock_sleepers(struct buff_chan *chan, const struct deadline *d)
{
    if (d == NULL) {
        lock_briefly(chan, &chan->sleep_lock);
        return true;
    }
    if (d->kind == look)
        return try_briefly(chan, &chan->sleep_lock);
    const struct deadline soon = sooner_of(d, wake_wait_ns);
    return lock_until(chan, &chan->sleep_lock, &soon);
}

// Wakes sleepers for n strings that no awake popper is on its way to (under
// sleep_lock, which it takes as lock_sleepers says): the idle ones first,
// those that have slept longest first; the watcher only when the strings
// outnumber them. With nobody on watch, one more idle sleeper than the
// strings need, where there is one (see the protocol).
void wake_poppers(struct buff_chan *chan, size_t n, const struct deadline *d)
{
    if (!lock_sleepers(chan, d))
        return;
    const bool watched = chan->watcher != NULL;
    const auto idle = static_cast<size_t>(chan->idle);
    size_t wanted = !watched && n < idle ? n + 1 : n;
    while (wanted != 0 && chan->first_idle != NULL) {
        if (wake_sleeper(chan, chan->first_idle))
            wanted--;
    }
    // Idle records counted above may have been gone or leaving, and woke
    // nobody: whatever is still wanted falls to the watcher.
    if (wanted != 0 && chan->watcher != NULL)
        wake_sleeper(chan, chan->watcher);
    pthread_mutex_unlock(&chan->sleep_lock);
}

// Wakes one idle sleeper to spin for the next push (a popper's, with its deadline).
void wake_a_spinner(struct buff_chan *chan, const struct deadline *d)
{
    if (!lock_sleepers(chan, d))
        return;
    while (chan->first_idle != NULL && !wake_sleeper(chan, chan->first_idle)) {
    }
    pthread_mutex_unlock(&chan->sleep_lock);
}

// After the channel grew, or a pop left strings behind: `waiting` strings
// are in. Wakes sleepers for those the spinners will not take, counting
// on the spinners only while a watcher keeps watch. d is a popper's
// deadline, or null for a pusher (see lock_sleepers).
void wake_for(struct buff_chan *chan, size_t waiting, const struct deadline *d)
{
    if (waiting == 0 || load(&chan->sleepers) == 0)
        return;
    const size_t covered = load(&chan->watching) != 0 ? static_cast<size_t>(load(&chan->spinners)) : 0;
    if (waiting > covered)
        wake_poppers(chan, waiting - covered, d);
}

// Admits the pushers at the front of the line whose batches fit now, in
// order, and returns how many strings came in (under tail_lock). Nothing is
// admitted once the channel is closed.
size_t admit_pushers(struct buff_chan *chan)
{
    size_t admitted = 0;
    struct chan_pusher *pusher;
    while (chan->closed == 0 && (pusher = chan->first_pusher) != NULL && fits(chan, pusher->length, pusher->bytes)) {
        chan->first_pusher = pusher->next;
        if (chan->first_pusher == NULL)
            chan->last_pusher = NULL;
        __atomic_sub_fetch(&chan->waiting, 1, __ATOMIC_SEQ_CST);
        link_in(chan, &pusher->batch, pusher->length, pusher->bytes);
        admitted += pusher->length;
        pusher->admitted = 1;
        pthread_cond_signal(&pusher->wake); // under tail_lock: the record may go once it is released
    }
    return admitted;
}

// Lets go of tail_lock. A popper that made room while it was held, and
// could not take it at once, left room_pending for its holder: the pushers
// that now fit are admitted first, and poppers woken for them, so that no
// popper waits for a pusher that may not be running (see the protocol).
// d as wake_for takes it; `wake` false leaves the wake-ups to the caller,
// which wakes once for these and its own strings, or, a popper that holds
// head_lock, once it has let go of it.
size_t unlock_tail(struct buff_chan *chan, const struct deadline *d, bool wake)
{
    size_t admitted = 0;
    for (;;) {
        // Looked at before it is written: every push passes here, and a
        // write would take the line that every pop reads from the poppers.
        if (load(&chan->room_pending) != 0 && __atomic_exchange_n(&chan->room_pending, 0, __ATOMIC_SEQ_CST) != 0)
            admitted += admit_pushers(chan);
        pthread_mutex_unlock(&chan->tail_lock);
        if (__atomic_load_n(&chan->room_pending, __ATOMIC_SEQ_CST) == 0 || pthread_mutex_trylock(&chan->tail_lock) != 0)
            break;
    }
    if (admitted != 0 && wake)
        wake_for(chan, size_of(chan), d);
    return admitted;
}

// After a pop made room: admits what now fits and, if anything came in,
// wakes poppers for every string waiting; returns how many came in. Where
// a pusher holds tail_lock past try_briefly's tries (it may have been
// stopped there), it leaves room_pending to it, and waits for the lock no
// longer than room_wait_ns, or, a pop that only looks, tries it once more.
// d is the popper's deadline, for the wakes.
size_t make_room(struct buff_chan *chan, const struct deadline *d)
{
    if (load(&chan->waiting) == 0)
        return 0;
    if (!try_briefly(chan, &chan->tail_lock)) {
        __atomic_store_n(&chan->room_pending, 1, __ATOMIC_SEQ_CST);
        if (d->kind == look) {
            // Tried again for a moment after the store, as the wait below
            // does for longer: a holder that lets go meanwhile is met
            // here, and one that keeps the lock sees room_pending once it
            // lets go.
            if (!try_spinning(&chan->tail_lock, chan->max_spinners != 0))
                return 0;
        } else {
            const struct deadline soon = deadline_after(room_wait_ns);
            if (!lock_until(chan, &chan->tail_lock, &soon))
                return 0; // its holder sees room_pending once it lets go
        }
    }
    __atomic_store_n(&chan->room_pending, 1, __ATOMIC_SEQ_CST);
    return unlock_tail(chan, d, true);
}

void leave_line(struct buff_chan *chan, struct chan_pusher *me)
{
    struct chan_pusher *before = NULL;
    for (struct chan_pusher *p = chan->first_pusher; p != me; p = p->next)
        before = p;
    if (before == NULL)
        chan->first_pusher = me->next;
    else
        before->next = me->next;
    if (chan->last_pusher == me)
        chan->last_pusher = before;
    __atomic_sub_fetch(&chan->waiting, 1, __ATOMIC_SEQ_CST);
}

// Waits in line, with tail_lock held, until the batch is admitted, the
// channel is closed or the deadline passes; returns, tail_lock still held,
// whether any strings came in, its own or, when it leaves the front of the
// line, those behind it.
int wait_in_line(struct buff_chan *chan, const struct buff_queue *batch, size_t length, size_t bytes,
                 const struct deadline *d, size_t *admitted)
{
    struct chan_pusher me;
    if (init_monotonic_cond(&me.wake) != 0)
        return ENOMEM;
    me.next = NULL;
    me.batch = *batch;
    me.length = length;
    me.bytes = bytes;
    me.admitted = 0;
    // The record is in line only until this function takes it out, below.
    const bool alone = chan->first_pusher == NULL;
    if (alone)
        chan->first_pusher = &me; // cppcheck-suppress autoVariables
    else
        chan->last_pusher->next = &me;
    chan->last_pusher = &me; // cppcheck-suppress autoVariables
    __atomic_add_fetch(&chan->waiting, 1, __ATOMIC_SEQ_CST);
    // A pop that made room before it could see this pusher in line.
    if (alone)
        *admitted += admit_pushers(chan);

    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int timed_out = 0;
    for (;;) {
        // Room a popper left while this pusher held the lock.
        if (__atomic_exchange_n(&chan->room_pending, 0, __ATOMIC_SEQ_CST) != 0)
            *admitted += admit_pushers(chan);
        if (me.admitted != 0 || chan->closed != 0 || timed_out != 0)
            break;
        // In slices of line_wait_ns at most: room left pending as this
        // pusher went to sleep, between its look and its wait, is seen.
        const struct deadline slice = sooner_of(d, line_wait_ns);
        if (wait_on(&me.wake, &chan->tail_lock, &slice) == ETIMEDOUT && d->kind == until &&
            ns_of(&slice.at) == ns_of(&d->at))
            timed_out = ETIMEDOUT;
    }
    pthread_setcancelstate(cancel_state, NULL);

    int result = 0;
    if (me.admitted == 0) {
        const bool was_first = chan->first_pusher == &me;
        leave_line(chan, &me);
        result = chan->closed != 0 ? EPIPE : ETIMEDOUT;
        // The pushers behind may fit where this one did not.
        if (was_first)
            *admitted += admit_pushers(chan);
    }
    pthread_cond_destroy(&me.wake);
    return result;
}

// Whether a single push that finds tail_lock held hands its string over to
// the lock's holder: only where no push ever waits for room (no limit of
// either kind) and another processor may run the holder meanwhile.
inline bool hands_over(const struct buff_chan *chan)
{
    return chan->capacity == BUFF_CHAN_UNBOUNDED && !counts_bytes(chan) && chan->max_spinners != 0;
}

// Links every string handed over so far, oldest first, or refuses them all
// once the channel is closed, and tells each pusher (under tail_lock): how
// many came in. A record is its pusher's again once its result is stored,
// so nothing here touches it after that.
size_t take_handovers(struct buff_chan *chan)
{
    if (__atomic_load_n(&chan->handovers, __ATOMIC_RELAXED) == NULL)
        return 0;
    // Pairs with the release in hand_over: the records and their elements are seen.
    struct chan_handover *r =
        __atomic_exchange_n(&chan->handovers, static_cast<struct chan_handover *>(NULL), __ATOMIC_ACQUIRE);
    struct buff_queue batch = {NULL, r->element};
    size_t n = 0;
    for (struct chan_handover *p = r; p != NULL; p = p->next, n++) {
        p->element->link = batch.top;
        batch.top = p->element;
    }
    const int result = chan->closed != 0 ? EPIPE : 0;
    if (result == 0)
        link_in(chan, &batch, n, 0);
    while (r != NULL) {
        struct chan_handover *next = r->next;
        __atomic_store_n(&r->result, result, __ATOMIC_RELEASE);
        r = next;
    }
    return result == 0 ? n : 0;
}

// How a pusher lets go of tail_lock: last, it links what was handed over
// while it held the lock, then lets go and wakes poppers for what came in,
// with the `admitted` strings it brought in itself.
void take_handovers_and_unlock(struct buff_chan *chan, size_t admitted)
{
    admitted += take_handovers(chan);
    admitted += unlock_tail(chan, NULL, false);
    if (admitted != 0 && load(&chan->sleepers) != 0)
        wake_for(chan, size_of(chan), NULL);
}

// How often a push that handed its string over tries tail_lock while it
// waits. Every try takes the lock's line from its holder, and producers that
// meet there seldom wait long for one of them to link their strings: with
// 4 producers and 4 consumers, on 15 processors, tries every 2.5 us took a
// tenth less time a string than tries every 32 pauses (some 0.7 us here).
constexpr int64_t handover_try_ns = 2500;

// A single push on a channel without limits that found tail_lock held:
// instead of waiting for the lock, it hands its string over to whoever
// holds it, who links it with its own before it lets go, and waits for
// that on a word of its own. It tries the lock every handover_try_ns
// meanwhile, and takes it, and links what waits itself, once it is free;
// after lock_spin_ns it waits for it in the mutex, so that a holder that is
// not running gets the processor. It returns only once its string is
// linked, or refused; or, with no memory for an element to hand over, -1 at
// once, so that the push takes the lock and its spare elements instead.
__attribute__((noinline)) int hand_over(struct buff_chan *chan, char *msg, struct buff_node *fresh)
{
    struct buff_node *element = fresh != NULL ? fresh : alloc_element();
    if (element == NULL)
        return -1;
    element->msg = msg;
    element->link = NULL;
    struct chan_handover me;
    me.element = element;
    me.result = -1;
    // Once the element is made, before anything can take it.
    announce_release(&chan->handoff);
    me.next = __atomic_load_n(&chan->handovers, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&chan->handovers, &me.next, &me, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    // The result is on this pusher's own line, which it reads at every
    // turn: it costs the holder nothing until it is written. The lock is
    // tried seldom, since every try takes the lock's line from its holder.
    const int64_t start = monotonic_ns();
    const int64_t stop = start + lock_spin_ns;
    int64_t next_try = start + handover_try_ns;
    bool linked_by_another = false;
    for (unsigned round = 1;; round++) {
        if (__atomic_load_n(&me.result, __ATOMIC_ACQUIRE) >= 0) {
            linked_by_another = true;
            break;
        }
        cpu_relax();
        if (round % 32 != 0)
            continue;
        const int64_t now = monotonic_ns();
        if (now < next_try)
            continue;
        next_try = now + handover_try_ns;
        if (pthread_mutex_trylock(&chan->tail_lock) == 0 ||
            (now >= stop && pthread_mutex_lock(&chan->tail_lock) == 0)) {
            // The holder before may have linked it, and let go, and be
            // stopped before its wake-ups: seen under the lock, where the
            // result holds still.
            linked_by_another = __atomic_load_n(&me.result, __ATOMIC_ACQUIRE) >= 0;
            take_handovers_and_unlock(chan, 0);
            break;
        }
    }
    // Taken by now: by a holder, or by this pusher under the lock, which
    // then woke poppers for it; one another linked is woken for here.
    const int result = __atomic_load_n(&me.result, __ATOMIC_ACQUIRE);
    if (result != 0)
        free(element);
    else if (linked_by_another && load(&chan->sleepers) != 0)
        wake_for(chan, size_of(chan), NULL);
    return result;
}

// Pushes msg or, where it is null, a non-empty batch of `length` strings
// and `bytes` bytes; `refusal` is what a full channel gives when the
// deadline only looks. msg's element is had only once the push is sure to
// link it or to wait in line: `fresh`, where the caller brings one made
// outside the lock, else a spare one, else a new one.
int push_chain(struct buff_chan *chan, char *msg, struct buff_node *fresh, const struct buff_queue *batch,
               size_t length, size_t bytes, const struct deadline *d, int refusal)
{
    if (pthread_mutex_trylock(&chan->tail_lock) != 0) {
        if (msg != NULL && hands_over(chan)) {
            const int err = hand_over(chan, msg, fresh);
            if (err >= 0)
                return err;
        }
        lock_briefly(chan, &chan->tail_lock);
    }
    int err = 0;
    size_t admitted = 0;
    struct buff_queue one = {NULL, NULL};
    if (msg != NULL)
        batch = &one;
    const bool room = chan->first_pusher == NULL && fits(chan, length, bytes);
    if (chan->closed != 0) {
        err = EPIPE;
    } else if (!room && d->kind == look) {
        err = refusal;
    } else if (msg != NULL && (one.top = fresh != NULL ? fresh : new_element(chan)) == NULL) {
        err = ENOMEM;
    } else {
        fresh = NULL; // in use
        if (msg != NULL) {
            one.top->msg = msg;
            one.top->link = NULL;
            one.head = one.top;
        }
        // Once the element is made, before anything can take it.
        announce_release(&chan->handoff);
        if (room) {
            link_in(chan, batch, length, bytes);
            admitted += length;
        } else {
            err = wait_in_line(chan, batch, length, bytes, d, &admitted);
            if (err != 0 && msg != NULL)
                keep_element(chan, one.top);
            // Admitted, it wakes poppers for its own strings too: the push
            // that admitted it may be one that waits on in line, which
            // wakes nobody while it waits, or be stopped before its own
            // wake-ups.
            if (err == 0)
                admitted += length;
        }
    }
    if (fresh != NULL)
        keep_element(chan, fresh);
    take_handovers_and_unlock(chan, admitted);
    return err;
}

// Whether one string of `bytes` bytes might fit, by a look outside the
// locks: a try push that cannot fit goes no further.
bool might_fit(const struct buff_chan *chan, size_t bytes)
{
    const size_t size = size_of(chan);
    if (size >= chan->capacity)
        return false;
    if (bytes == 0 || size == 0)
        return true;
    const size_t in = difference_of(&chan->bytes_in, &chan->bytes_out);
    return in <= chan->byte_capacity && bytes <= chan->byte_capacity - in;
}

int push_one(struct buff_chan *chan, char *msg, const struct deadline *d, int refusal)
{
    if (msg == NULL)
        return EINVAL;
    // Looked at before anything is allocated; looked at again under the lock.
    if (closed_of(chan) != 0)
        return EPIPE;
    const size_t bytes = counts_bytes(chan) ? strlen(msg) + 1 : 0;
    if (d->kind == look && !might_fit(chan, bytes))
        return refusal;
    // Allocated outside the lock where no spare element is likely to wait.
    struct buff_node *fresh = NULL;
    if (__atomic_load_n(&chan->spare, __ATOMIC_RELAXED) == NULL &&
        __atomic_load_n(&chan->handed, __ATOMIC_RELAXED) == NULL) {
        fresh = alloc_element();
        if (fresh == NULL)
            return ENOMEM;
    }
    return push_chain(chan, msg, fresh, NULL, 1, bytes, d, refusal);
}

int push_batch(struct buff_chan *chan, struct buff_queue *batch, const struct deadline *d, int refusal)
{
    // The one walk of the batch, by its producer, outside the locks.
    size_t length = 0;
    const struct buff_node *last = NULL;
    for (const struct buff_node *node = batch->top; node != NULL; node = node->link) {
        if (node->msg == NULL)
            return EINVAL;
        last = node;
        length++;
    }
    if (batch->head != last)
        return EINVAL; // a stale head would link the channel into memory it does not own
    if (closed_of(chan) != 0)
        return EPIPE;
    if (length == 0)
        return 0;
    const size_t bytes = counts_bytes(chan) ? bytes_of(batch->top) : 0;
    const int err = push_chain(chan, NULL, NULL, batch, length, bytes, d, refusal);
    if (err == 0) {
        batch->top = NULL;
        batch->head = NULL;
    }
    return err;
}

// Whether a popper that spins or is about to sleep should look again.
inline bool worth_a_look(const struct buff_chan *chan)
{
    return size_of(chan) != 0 || closed_of(chan) != 0;
}

// How long a popper that found strings waits for head_lock before it waits
// in the mutex, and how often it looks at head_busy meanwhile. A popper
// asleep in the mutex costs whoever lets go of it a wake-up, two system
// calls between them, and poppers that try the lock at every moment take
// its line from the popper that holds it. Against tries that back off for
// 5 us, on 15 processors: with 4 consumers, of one producer or of 4, a
// tenth to a quarter less time a string, and an eighth of the futex calls;
// 8 consumers of one producer take a few percent more time and up to a
// quarter more processor time, spinning where they slept.
constexpr int64_t head_wait_ns = 20000;
constexpr int64_t head_look_ns = 5000;

// Takes head_lock for a pop that saw strings, as lock_briefly does where
// it only looks or may not spin (see try_briefly); else it looks at
// head_busy every head_look_ns, and tries the lock where nobody holds it,
// for head_wait_ns at most and never past its deadline, then waits in the
// mutex, so that a holder that is not running gets the processor.
void lock_head(struct buff_chan *chan, const struct deadline *d)
{
    if (d->kind == look || chan->max_spinners < 2) {
        lock_briefly(chan, &chan->head_lock);
        return;
    }
    if (pthread_mutex_trylock(&chan->head_lock) == 0)
        return;
    int64_t now = monotonic_ns();
    int64_t stop = now + head_wait_ns;
    if (d->kind == until && ns_of(&d->at) < stop)
        stop = ns_of(&d->at);
    for (int64_t next = now + head_look_ns; now < stop; next = now + head_look_ns) {
        while (now < next && now < stop) {
            for (int i = 0; i < 8; i++)
                cpu_relax();
            now = monotonic_ns();
        }
        if (__atomic_load_n(&chan->head_busy, __ATOMIC_RELAXED) == 0 && pthread_mutex_trylock(&chan->head_lock) == 0)
            return;
    }
    pthread_mutex_lock(&chan->head_lock);
}

// Joins the spinners unless as many as may spin already do.
bool join_spinners(struct buff_chan *chan)
{
    int n = load(&chan->spinners);
    while (n < chan->max_spinners) {
        if (__atomic_compare_exchange_n(&chan->spinners, &n, n + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

size_t take_some(struct buff_chan *chan, size_t max, struct buff_queue *out);

// The first string's element, or null (under head_lock): `first` where it
// is set, else the front's link, which a pusher may be setting at once.
inline struct buff_node *first_of(const struct buff_chan *chan)
{
    return chan->first != NULL ? chan->first : link_of(chan->front);
}

// Unlinks every string, where they are no more than max (under head_lock,
// and tail_lock, which it tries for a moment): in constant time, the dummy
// stays. Where a pusher holds tail_lock longer (it may have been stopped
// there), or pushes brought more than max meanwhile, it walks what is
// linked instead, as take_some does, and waits for no push. In *admitted,
// how many strings of waiting pushers came in as it let go of tail_lock.
size_t take_all(struct buff_chan *chan, size_t max, struct buff_queue *out, size_t *admitted)
{
    // Tried for a moment on any number of processors above one, as a walk
    // of walk_max strings or more costs more than the usual wait.
    if (!try_spinning(&chan->tail_lock, chan->max_spinners != 0))
        return take_some(chan, max, out);
    struct buff_node *first = first_of(chan);
    // No push is half done while tail_lock is held: the size is exact.
    const size_t size = first != NULL ? size_under_tail_lock(chan) : 0;
    if (size != 0 && size <= max) {
        out->top = first;
        out->head = chan->back;
        chan->front->link = NULL;
        chan->first = NULL;
        chan->back = chan->front;
    }
    // Pushers let in as it lets go are woken for by the caller, once it has
    // let go of head_lock too: sleep_lock is taken alone.
    *admitted = unlock_tail(chan, NULL, false);
    return size <= max ? size : take_some(chan, max, out);
}

// Unlinks up to max strings from the front, in order, into *out (under
// head_lock), walking them; returns how many. The element a pusher may be
// linking behind at once is never handed out: when the walk reaches it,
// it becomes the dummy, and the strings move one element up, into the old
// dummy and the elements taken.
size_t take_some(struct buff_chan *chan, size_t max, struct buff_queue *out)
{
    struct buff_node *dummy = chan->front;
    struct buff_node *first = first_of(chan);
    if (first == NULL)
        return 0;
    size_t taken = 1;
    struct buff_node *last = first;
    struct buff_node *next;
    while ((next = link_of(last)) != NULL && taken < max) {
        last = next;
        taken++;
    }
    if (next != NULL) {
        // Kept on the poppers' own line: the dummy's link, which no pusher
        // writes while it is not the back, goes stale, and a pop does not
        // take the dummy's line from the popper before it.
        chan->first = next;
        last->link = NULL;
        out->top = first;
        out->head = last;
    } else {
        // last may be the back: it stays, as the dummy, and the strings
        // move up into the elements that go, the old dummy first.
        struct buff_node *node = dummy;
        struct buff_node *from = first;
        dummy->link = first; // it may be stale
        for (;;) {
            node->msg = from->msg;
            if (from == last)
                break;
            node = from;
            from = from->link;
        }
        node->link = NULL;
        last->msg = NULL;
        chan->front = last;
        chan->first = NULL;
        out->top = dummy;
        out->head = node;
    }
    return taken;
}

// Whether a pop of up to max strings takes them all at once, at the back,
// rather than walking them (under head_lock): where it may take every one
// and they are more than a short walk, which costs a cache miss an element
// while the other poppers wait for head_lock.
inline bool cuts_at_back(const struct buff_chan *chan, size_t max)
{
    if (max == BUFF_CHAN_UNBOUNDED)
        return true;
    if (max < walk_max)
        return false;
    const size_t size = size_of(chan);
    return size >= walk_max && size <= max;
}

// What a popper that took strings sees left behind, for the sleepers it
// may wake for them: with nobody asleep nothing, and it does not read
// pushed, whose line every push writes. A popper that goes to sleep
// meanwhile looks at the size itself once it is counted.
inline size_t left_behind(const struct buff_chan *chan)
{
    return load(&chan->sleepers) != 0 ? size_of(chan) : 0;
}

// Takes up to max strings into *out, with head_lock held, and releases it;
// returns how many, and in *left how many it saw left behind for sleepers
// to take (see left_behind). A single pop
// (msg not null) takes its string into *msg, and its element goes round.
// d is the pop's deadline, for the wakes of pushers it let in.
size_t take_and_unlock(struct buff_chan *chan, size_t max, struct buff_queue *out, char **msg, size_t *left,
                       const struct deadline *d)
{
    __atomic_store_n(&chan->head_busy, 1, __ATOMIC_RELAXED);
    size_t admitted = 0; // by take_all, as it lets go of tail_lock
    const size_t taken = cuts_at_back(chan, max) ? take_all(chan, max, out, &admitted) : take_some(chan, max, out);
    if (taken != 0)
        announce_acquire(&chan->handoff); // before the element it emptied may be freed
    struct buff_node *drop = NULL;
    if (taken != 0 && counts_bytes(chan)) {
        // Under head_lock, and before popped, so that bytes_out never lags
        // the strings taken: a channel that holds no string holds no bytes.
        const size_t bytes = msg != NULL ? strlen(out->top->msg) + 1 : bytes_of(out->top);
        store_count(&chan->bytes_out, chan->bytes_out + bytes);
    }
    if (taken != 0)
        count_out(chan, taken);
    if (taken != 0 && msg != NULL) {
        *msg = out->top->msg;
        drop = recycle(chan, out->top);
    }
    __atomic_store_n(&chan->head_busy, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&chan->head_lock);
    if (drop != NULL)
        free(drop); // a call saved on every pop whose element goes round
    // cppcheck-suppress knownConditionTrueFalse ; take_all sets it through its pointer
    if (admitted != 0)
        wake_for(chan, size_of(chan), d);
    *left = taken != 0 ? left_behind(chan) : 0;
    return taken;
}

// Spins, counted in spinners, while the channel looks empty, for spin_ns at
// most and never past the deadline, and takes what comes: how many. It
// only ever tries head_lock, and spins on when another popper has it.
size_t spin_and_take(struct buff_chan *chan, size_t max, struct buff_queue *out, char **msg, const struct deadline *d,
                     size_t *left)
{
    if (!join_spinners(chan))
        return 0;
    int64_t stop = monotonic_ns() + spin_ns;
    if (d->kind == until && ns_of(&d->at) < stop)
        stop = ns_of(&d->at);
    size_t taken = 0;
    for (unsigned round = 1;; round++) {
        if (worth_a_look(chan)) {
            if (closed_of(chan) != 0 && size_of(chan) == 0)
                break;
            // A look at head_busy first: spinners that all try the lock
            // at once only slow down the one that has it.
            if (__atomic_load_n(&chan->head_busy, __ATOMIC_RELAXED) == 0 &&
                pthread_mutex_trylock(&chan->head_lock) == 0) {
                taken = take_and_unlock(chan, max, out, msg, left, d);
                if (taken != 0)
                    break;
            }
        }
        cpu_relax();
        if (round % 64 == 0 && monotonic_ns() >= stop)
            break;
    }
    // Before it sleeps (see the protocol); and a push that counted on it
    // since it last looked is seen in the size it leaves behind.
    __atomic_sub_fetch(&chan->spinners, 1, __ATOMIC_SEQ_CST);
    if (taken != 0)
        *left = left_behind(chan);
    return taken;
}

// Whether a sleeper should keep watch: another popper is awake that a push
// may count on.
inline bool someone_to_watch(const struct buff_chan *chan)
{
    return load(&chan->spinners) != 0 || load(&chan->looking) != 0;
}

// Sleeps once, until a push or close wakes it or the deadline passes
// (ETIMEDOUT), unless a string or close came since the popper last looked.
// The watcher's sleep ends after watch_ns too, without a timeout. *woken
// tells a popper woken by another that it must report once it has looked.
int sleep_until_pushed(struct buff_chan *chan, const struct deadline *d, bool *woken)
{
    // Where a thread stopped with the lock held keeps it, the popper looks
    // again, and its deadline, where that has passed, ends the call there.
    if (!lock_sleepers(chan, d))
        return 0;
    struct chan_popper *me = new_record(chan);
    if (me == NULL) {
        // No memory for a record: a short nap instead, and a look again.
        pthread_mutex_unlock(&chan->sleep_lock);
        const struct deadline nap = sooner_of(d, nap_ns);
        const struct timespec at = nap.at;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
        }
        return d->kind == until && ns_of(&nap.at) == ns_of(&d->at) ? ETIMEDOUT : 0;
    }
    me->next = NULL;
    me->prev = NULL;
    me->state = popper_asleep;
    __atomic_add_fetch(&chan->sleepers, 1, __ATOMIC_SEQ_CST);
    // A watcher that has stopped sleeping gives up its place.
    if (chan->watcher != NULL)
        take_off_record(chan, chan->watcher, false);
    const bool watcher = chan->watcher == NULL && someone_to_watch(chan);
    if (watcher) {
        chan->watcher = me;
        __atomic_store_n(&chan->watching, 1, __ATOMIC_SEQ_CST);
    } else {
        me->prev = chan->last_idle;
        if (me->prev == NULL)
            chan->first_idle = me;
        else
            me->prev->next = me;
        chan->last_idle = me;
        chan->idle++;
    }
    if (worth_a_look(chan)) {
        unlist(chan, me);
        pthread_mutex_unlock(&chan->sleep_lock);
        free_record(chan, me);
        return 0;
    }
    // From here a waker may take the record off and wake it at any time.
    pthread_mutex_unlock(&chan->sleep_lock);

    const struct deadline soon = watcher ? sooner_of(d, watch_ns) : *d;
    int state = popper_asleep;
    if (!sleep_on(&me->wake, &soon) &&
        __atomic_compare_exchange_n(&me->state, &state, popper_leaving, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Off its list, under sleep_lock, waited for as lock_sleepers
        // says: where a thread stopped with sleep_lock held keeps it past
        // that, the record stays, marked gone, for the next holder to take
        // off.
        const int timed_out = d->kind == until && ns_of(&soon.at) == ns_of(&d->at) ? ETIMEDOUT : 0;
        if (lock_sleepers(chan, d)) {
            // Still leaving, unless a holder of sleep_lock took it off and
            // dropped it, which none can do now.
            if (__atomic_load_n(&me->state, __ATOMIC_ACQUIRE) == popper_leaving)
                unlist(chan, me);
            pthread_mutex_unlock(&chan->sleep_lock);
            free_record(chan, me);
            return timed_out;
        }
        state = popper_leaving;
        if (!__atomic_compare_exchange_n(&me->state, &state, popper_gone, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            free_record(chan, me); // dropped: taken off meanwhile
        else if (watcher)
            // Its record keeps the watcher's place, but nobody keeps
            // watch: pushes stop counting on the spinners. Should a holder
            // of sleep_lock have put a new watcher in meanwhile, pushes
            // wake sleepers they need not until the next watcher comes.
            __atomic_store_n(&chan->watching, 0, __ATOMIC_SEQ_CST);
        return timed_out;
    }
    // Woken: posted, or about to be by a waker that holds sleep_lock (a post
    // that comes after the record is free is drained when it is next had).
    *woken = true;
    free_record(chan, me);
    return 0;
}

// Waits, as the deadline says, for at least one string or for close, then
// takes up to max strings into *out, or one into *msg where msg is not
// null: 0, ETIMEDOUT, or EPIPE once closed and drained. The one place where
// poppers wait; a popper woken with nothing to take spins again before it
// sleeps again.
int pop_chain(struct buff_chan *chan, size_t max, struct buff_queue *out, char **msg, const struct deadline *d)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    bool slept = false;
    bool woken = false;
    int timed_out = 0;
    int err = 0;
    size_t taken = 0;
    size_t left = 0;
    bool found_spinning = false;
    for (;;) {
        if (size_of(chan) != 0) {
            lock_head(chan, d);
            taken = take_and_unlock(chan, max, out, msg, &left, d);
        }
        if (woken) {
            // Looked: nobody need count on this popper any more.
            __atomic_sub_fetch(&chan->looking, 1, __ATOMIC_SEQ_CST);
            woken = false;
        }
        if (taken != 0)
            break;
        if (closed_of(chan) != 0 && size_of(chan) == 0) {
            err = EPIPE;
            break;
        }
        if (d->kind == look || timed_out != 0) {
            err = ETIMEDOUT;
            break;
        }
        taken = spin_and_take(chan, max, out, msg, d, &left);
        if (taken != 0) {
            found_spinning = true;
            break;
        }
        if (d->kind == until && monotonic_ns() >= ns_of(&d->at)) {
            timed_out = ETIMEDOUT;
            continue; // one last look
        }
        if (!slept)
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        slept = true;
        timed_out = sleep_until_pushed(chan, d, &woken);
    }
    if (slept)
        pthread_setcancelstate(cancel_state, NULL);
    if (err != 0)
        return err;
    if (make_room(chan, d) == 0 && left != 0)
        wake_for(chan, left, d);
    else if (found_spinning && load(&chan->sleepers) != 0 && load(&chan->spinners) == 0)
        wake_a_spinner(chan, d); // for the next push (see the protocol)
    return 0;
}

// Pops one string, as pop_chain does: 0 with *msg, or its error and null.
int pop_one(struct buff_chan *chan, char **msg, const struct deadline *d)
{
    struct buff_queue one = {NULL, NULL};
    *msg = NULL;
    return pop_chain(chan, 1, &one, msg, d);
}

} // namespace

struct buff_chan *buff_chan_new_bytes(size_t capacity, size_t bytes) noexcept
{
    if (capacity == 0 || bytes == 0) {
        errno = EINVAL;
        return NULL;
    }
    const int saved_errno = errno;
    // On a line's boundary, so that the lines the struct lays out are lines.
    void *block = malloc(sizeof(struct buff_chan) + cache_line - 1);
    struct buff_chan *chan = NULL;
    struct buff_node *dummy = msgbuffer_chain::alloc_node();
    if (block == NULL || dummy == NULL)
        goto no_memory;
    {
        const uintptr_t offset = reinterpret_cast<uintptr_t>(block) % cache_line;
        chan = static_cast<struct buff_chan *>(
            static_cast<void *>(static_cast<char *>(block) + (offset == 0 ? 0 : cache_line - offset)));
    }
    chan->block = block;
    if (pthread_mutex_init(&chan->tail_lock, NULL) != 0)
        goto no_memory;
    if (pthread_mutex_init(&chan->head_lock, NULL) != 0)
        goto no_head_lock;
    if (pthread_mutex_init(&chan->sleep_lock, NULL) != 0)
        goto no_sleep_lock;
    dummy->msg = NULL;
    dummy->link = NULL;
    chan->back = dummy;
    chan->pushed = 0;
    chan->bytes_in = 0;
    chan->first_pusher = NULL;
    chan->last_pusher = NULL;
    chan->spare = NULL;
    chan->popped_seen = 0;
    chan->bytes_out_seen = 0;
    chan->handovers = NULL;
    chan->closed = 0;
    chan->waiting = 0;
    chan->room_pending = 0;
    chan->capacity = capacity;
    chan->byte_capacity = bytes;
    chan->max_spinners = max_spinners_here();
    chan->handoff = 0;
    chan->front = dummy;
    chan->first = NULL;
    chan->head_busy = 0;
    chan->popped = 0;
    chan->emptied = NULL;
    chan->emptied_count = 0;
    chan->handed = NULL;
    chan->bytes_out = 0;
    chan->sleepers = 0;
    chan->first_idle = NULL;
    chan->last_idle = NULL;
    chan->idle = 0;
    chan->watcher = NULL;
    chan->free_poppers = NULL;
    chan->watching = 0;
    chan->looking = 0;
    chan->spinners = 0;
    errno = saved_errno;
    return chan;

no_sleep_lock:
    pthread_mutex_destroy(&chan->head_lock);
no_head_lock:
    pthread_mutex_destroy(&chan->tail_lock);
no_memory:
    free(dummy);
    free(block);
    errno = ENOMEM;
    return NULL;
}

struct buff_chan *buff_chan_new(size_t capacity) noexcept
{
    return buff_chan_new_bytes(capacity, BUFF_CHAN_UNBOUNDED);
}

void buff_chan_free(struct buff_chan *chan) noexcept
{
    if (chan == NULL)
        return;
    // From the first string's element: front's link may be stale, pointing
    // at elements already taken.
    if (chan->first != NULL)
        chan->front->link = chan->first;
    msgbuffer_chain::free_chain(&chan->front); // the dummy's string is null
    free_elements(chan->spare);
    free_elements(chan->emptied);
    free_elements(chan->handed);
    // Records left by poppers that went while sleep_lock was held, and the free ones.
    destroy_records(chan->first_idle, &chan_popper::next);
    destroy_records(chan->watcher, &chan_popper::next);
    destroy_records(chan->free_poppers, &chan_popper::free_next);
    pthread_mutex_destroy(&chan->sleep_lock);
    pthread_mutex_destroy(&chan->head_lock);
    pthread_mutex_destroy(&chan->tail_lock);
    free(chan->block);
}

int buff_chan_push(struct buff_chan *chan, char *msg) noexcept
{
    assert(chan != NULL);
    const struct deadline d = {forever, {0, 0}};
    return push_one(chan, msg, &d, EAGAIN);
}

int buff_chan_try_push(struct buff_chan *chan, char *msg) noexcept
{
    assert(chan != NULL);
    const struct deadline d = {look, {0, 0}};
    return push_one(chan, msg, &d, EAGAIN);
}

int buff_chan_push_timed(struct buff_chan *chan, char *msg, int64_t timeout_ns) noexcept
{
    assert(chan != NULL);
    const struct deadline d = deadline_after(timeout_ns);
    return push_one(chan, msg, &d, ETIMEDOUT);
}

int buff_chan_push_all(struct buff_chan *chan, struct buff_queue *batch) noexcept
{
    assert(chan != NULL);
    assert(batch != NULL);
    const struct deadline d = {forever, {0, 0}};
    return push_batch(chan, batch, &d, EAGAIN);
}

int buff_chan_try_push_all(struct buff_chan *chan, struct buff_queue *batch) noexcept
{
    assert(chan != NULL);
    assert(batch != NULL);
    const struct deadline d = {look, {0, 0}};
    return push_batch(chan, batch, &d, EAGAIN);
}

int buff_chan_push_all_timed(struct buff_chan *chan, struct buff_queue *batch, int64_t timeout_ns) noexcept
{
    assert(chan != NULL);
    assert(batch != NULL);
    const struct deadline d = deadline_after(timeout_ns);
    return push_batch(chan, batch, &d, ETIMEDOUT);
}

char *buff_chan_pop(struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    const struct deadline d = {forever, {0, 0}};
    char *msg;
    (void)pop_one(chan, &msg, &d);
    return msg;
}

char *buff_chan_try_pop(struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    const struct deadline d = {look, {0, 0}};
    char *msg;
    (void)pop_one(chan, &msg, &d);
    return msg;
}

int buff_chan_pop_timed(struct buff_chan *chan, char **msg, int64_t timeout_ns) noexcept
{
    assert(chan != NULL);
    assert(msg != NULL);
    const struct deadline d = deadline_after(timeout_ns);
    return pop_one(chan, msg, &d);
}

struct buff_queue buff_chan_pop_all(struct buff_chan *chan, size_t max) noexcept
{
    assert(chan != NULL);
    assert(max != 0);
    struct buff_queue out = {NULL, NULL};
    if (max == 0)
        return out; // with NDEBUG: nothing taken, nothing waited for
    const struct deadline d = {forever, {0, 0}};
    (void)pop_chain(chan, max, &out, NULL, &d);
    return out;
}

int buff_chan_pop_all_timed(struct buff_chan *chan, size_t max, struct buff_queue *out, int64_t timeout_ns) noexcept
{
    assert(chan != NULL);
    assert(out != NULL);
    out->top = NULL;
    out->head = NULL;
    if (max == 0)
        return EINVAL;
    const struct deadline d = deadline_after(timeout_ns);
    return pop_chain(chan, max, out, NULL, &d);
}

void buff_chan_close(struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    lock_briefly(chan, &chan->tail_lock);
    if (chan->closed == 0) {
        __atomic_store_n(&chan->closed, 1, __ATOMIC_SEQ_CST);
        for (struct chan_pusher *p = chan->first_pusher; p != NULL; p = p->next)
            pthread_cond_signal(&p->wake);
    }
    unlock_tail(chan, NULL, true);
    // Every sleeper: one about to sleep holds sleep_lock, and sees closed
    // once it has it.
    pthread_mutex_lock(&chan->sleep_lock);
    while (chan->first_idle != NULL)
        wake_sleeper(chan, chan->first_idle);
    if (chan->watcher != NULL)
        wake_sleeper(chan, chan->watcher);
    pthread_mutex_unlock(&chan->sleep_lock);
}

int buff_chan_closed(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    return closed_of(chan);
}

int buff_chan_drained(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    // closed first: once it is 1, size can only fall (see the protocol).
    return closed_of(chan) != 0 && size_of(chan) == 0 ? 1 : 0;
}

size_t buff_chan_size(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    return size_of(chan);
}

size_t buff_chan_capacity(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    return chan->capacity;
}

size_t buff_chan_bytes(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    return counts_bytes(chan) ? difference_of(&chan->bytes_in, &chan->bytes_out) : 0;
}

size_t buff_chan_byte_capacity(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    return chan->byte_capacity;
}
