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
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

// The design.
//
// A channel is a chain that starts at a dummy element, `front`, whose link
// is the first string's element, and ends at `back`, the last element (the
// dummy itself when the channel is empty). Pushers link at the back under
// `tail_lock`, poppers unlink at the front under `head_lock`, so that a
// producer and its consumers never wait for each other's lock, and each
// lock is held for a few pointer moves: every allocation, every free, every
// sleep and every walk of a caller's batch happens outside them. Poppers
// sleep apart, on `nonempty` with a mutex of its own, `sleep_lock`. The
// protocol:
//
// - back, pushed, closed, the line of waiting pushers and `waiting` (its
//   length) are written only under tail_lock; front and popped only under
//   head_lock. A link that another thread may read at once (the back's,
//   which a pusher sets while a popper looks at it) is stored with release
//   and loaded with acquire, so a popper that sees an element sees the
//   string and the rest of its batch. capacity and max_spinners never
//   change. Each side writes only its own cache line on every call, so
//   neither takes the other's lines from it but to read them.
// - The size is pushed less popped. A pusher counts its strings in pushed,
//   under tail_lock, before it links them; a popper counts them in popped
//   after it unlinks them. So the size is never below the strings linked,
//   and a popper that sees it above 0 but no element waits a moment for the
//   link that is on its way.
// - closed goes from 0 to 1 once, under tail_lock, where every push looks
//   at it before it adds to pushed. From then on the size only falls: a
//   thread that reads closed as 1 and then the size as 0 has seen a state
//   that never ends.
// - A popper that finds the channel empty spins for a moment, counted in
//   spinners (at most max_spinners of them), then sleeps: under sleep_lock
//   it adds itself to sleepers, looks at size and closed once more, and
//   waits on nonempty unless either changed. A pusher adds to pushed, then
//   reads sleepers and spinners. Each side writes before it reads, all
//   sequentially consistent, so at least one sees the other: the popper
//   sees the string, or the pusher sees the sleeper and signals nonempty
//   under sleep_lock, which the popper holds until it waits. A spinner that
//   gives up leaves spinners before it joins sleepers, so a pusher that
//   counted it as spinning is seen by it as a string.
// - A push of n strings wakes as many sleepers as the spinners will not
//   cover: n less the spinners, at most the sleepers. A pop that leaves
//   strings behind, with sleepers and no spinner, wakes one more; so does
//   the last spinner when it finds a string, so that the next push finds a
//   spinner and need not wake anybody: the system call then falls on a
//   popper, which has time to spare, not on the producer.
// - Pushers that find no room wait in line, each on a condition variable
//   of its own (with tail_lock), in a record on its own stack. A push joins
//   the back of the line whenever the line is not empty, so it never
//   overtakes. A popper adds to popped, then reads waiting; a pusher that
//   joins the line adds to waiting, then reads popped: as above, either
//   the pusher sees the room or the popper sees the pusher. Whoever makes
//   room (a popper, or a pusher that leaves the front of the line) takes
//   tail_lock, links in the batches of the pushers at the front that fit
//   now, marks them admitted and signals each: a record is its owner's
//   until the owner, under tail_lock, sees it admitted or takes it out of
//   the line itself (on a timeout or on close).
// - Locks are taken in one order, head_lock before tail_lock, and only a
//   pop that takes every string holds both.

namespace {

// A push waiting for room, in a record on its own thread's stack.
struct chan_pusher {
    struct chan_pusher *next; // the one behind it in line
    struct buff_queue batch;  // what it brings, linked in by whoever admits it
    size_t length;            // how many strings the batch holds
    int admitted;             // set under tail_lock once the batch is in
    pthread_cond_t wake;      // signalled under tail_lock on admission and on close
};

// How long an empty channel's popper spins before it sleeps: long enough to
// cover the gap between a busy producer's pushes many times over, short
// enough that an idle consumer costs next to nothing.
constexpr int64_t spin_ns = 20000;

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
    if (seconds > time_t_max - at_sec)
        return d;
    d.kind = until;
    d.at.tv_sec = static_cast<time_t>(at_sec + seconds);
    d.at.tv_nsec = at_nsec;
    return d;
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
    return spinners < 0 ? 0 : (spinners > 2 ? 2 : static_cast<int>(spinners));
}

// Keeps what different threads write on cache lines of their own.
constexpr size_t cache_line = 64;

} // namespace

struct buff_chan {
    // The pushers' side, written by every push, under tail_lock.
    pthread_mutex_t tail_lock;
    struct buff_node *back;
    size_t pushed; // strings ever counted in, linked or about to be
    struct chan_pusher *first_pusher;
    struct chan_pusher *last_pusher;
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad1[cache_line];
    // Read by every push and pop, written seldom.
    int closed;
    int waiting;
    size_t capacity;
    int max_spinners;
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad2[cache_line];
    // The poppers' side, written by every pop, under head_lock.
    pthread_mutex_t head_lock;
    struct buff_node *front;
    size_t popped; // strings ever taken out
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad3[cache_line];
    // Sleeping poppers: changed when a popper sleeps or wakes, read by every push.
    int sleepers;
    pthread_mutex_t sleep_lock;
    pthread_cond_t nonempty;
    // cppcheck-suppress unusedStructMember ; keeps the fields around it apart
    char pad4[cache_line];
    // Spinning poppers: changed by every pop that spins.
    int spinners;
};

namespace {

// Takes a lock that is held for a few pointer moves: a thread that finds
// it taken tries again for a moment first, since sleeping in the mutex and
// being woken from it costs two system calls, far more than the wait.
void lock_briefly(pthread_mutex_t *lock)
{
    for (int i = 0; i < 100; i++) {
        if (pthread_mutex_trylock(lock) == 0)
            return;
        cpu_relax();
    }
    pthread_mutex_lock(lock);
}

// How many strings are in, or being linked, at one moment: popped read
// between two reads of pushed that agree (pushed only grows, so it held
// still meanwhile).
inline size_t size_of(const struct buff_chan *chan)
{
    size_t pushed = __atomic_load_n(&chan->pushed, __ATOMIC_SEQ_CST);
    for (;;) {
        const size_t popped = __atomic_load_n(&chan->popped, __ATOMIC_SEQ_CST);
        const size_t again = __atomic_load_n(&chan->pushed, __ATOMIC_SEQ_CST);
        if (again == pushed)
            return pushed - popped;
        pushed = again;
    }
}

// The size where pushed holds still, under tail_lock: one read of each.
// popped is read last, sequentially consistent, as a pusher that joins the
// line must (see the protocol).
inline size_t size_under_tail_lock(const struct buff_chan *chan)
{
    return chan->pushed - __atomic_load_n(&chan->popped, __ATOMIC_SEQ_CST);
}

// Under head_lock, which orders every change of popped.
inline void count_out(struct buff_chan *chan, size_t taken)
{
    __atomic_store_n(&chan->popped, __atomic_load_n(&chan->popped, __ATOMIC_RELAXED) + taken, __ATOMIC_SEQ_CST);
}

inline int closed_of(const struct buff_chan *chan)
{
    return __atomic_load_n(&chan->closed, __ATOMIC_SEQ_CST);
}

inline int sleepers_of(const struct buff_chan *chan)
{
    return __atomic_load_n(&chan->sleepers, __ATOMIC_SEQ_CST);
}

inline int spinners_of(const struct buff_chan *chan)
{
    return __atomic_load_n(&chan->spinners, __ATOMIC_SEQ_CST);
}

inline struct buff_node *link_of(const struct buff_node *node)
{
    return __atomic_load_n(&node->link, __ATOMIC_ACQUIRE); // pairs with the release in link_in
}

// Whether a batch of `length` strings fits now (under tail_lock): the
// channel's size plus the length is at most its capacity, or the channel
// is empty, which lets in a batch longer than the capacity alone.
inline bool fits(const struct buff_chan *chan, size_t length)
{
    const size_t size = size_under_tail_lock(chan);
    return size == 0 || (size <= chan->capacity && length <= chan->capacity - size);
}

// Adds a non-empty batch of `length` strings at the back (under tail_lock).
void link_in(struct buff_chan *chan, const struct buff_queue *batch, size_t length)
{
    // Under tail_lock, which orders every change of pushed.
    __atomic_store_n(&chan->pushed, __atomic_load_n(&chan->pushed, __ATOMIC_RELAXED) + length, __ATOMIC_SEQ_CST);
    // Publishes the batch's strings and links to the acquire in link_of.
    __atomic_store_n(&chan->back->link, batch->top, __ATOMIC_RELEASE);
    chan->back = batch->head;
}

// How many sleepers `strings` new strings call for: those the spinners will
// not take, at most the sleepers. After size has grown.
int poppers_to_wake(const struct buff_chan *chan, size_t strings)
{
    const int sleeping = sleepers_of(chan);
    if (sleeping == 0 || strings == 0)
        return 0;
    const auto spinning = static_cast<size_t>(spinners_of(chan));
    const size_t uncovered = strings > spinning ? strings - spinning : 0;
    return uncovered < static_cast<size_t>(sleeping) ? static_cast<int>(uncovered) : sleeping;
}

// Wakes n sleepers, or every one.
void wake_poppers(struct buff_chan *chan, int n)
{
    if (n <= 0)
        return;
    pthread_mutex_lock(&chan->sleep_lock);
    if (n >= chan->sleepers) {
        pthread_cond_broadcast(&chan->nonempty);
    } else {
        for (int i = 0; i < n; i++)
            pthread_cond_signal(&chan->nonempty);
    }
    pthread_mutex_unlock(&chan->sleep_lock);
}

// Admits the pushers at the front of the line whose batches fit now, in
// order, and returns how many strings came in (under tail_lock). Nothing is
// admitted once the channel is closed.
size_t admit_pushers(struct buff_chan *chan)
{
    size_t admitted = 0;
    struct chan_pusher *pusher;
    while (chan->closed == 0 && (pusher = chan->first_pusher) != NULL && fits(chan, pusher->length)) {
        chan->first_pusher = pusher->next;
        if (chan->first_pusher == NULL)
            chan->last_pusher = NULL;
        __atomic_sub_fetch(&chan->waiting, 1, __ATOMIC_SEQ_CST);
        link_in(chan, &pusher->batch, pusher->length);
        admitted += pusher->length;
        pusher->admitted = 1;
        pthread_cond_signal(&pusher->wake); // under tail_lock: the record may go once it is released
    }
    return admitted;
}

// After a pop made room: admits what now fits, and wakes poppers for it.
void make_room(struct buff_chan *chan)
{
    if (__atomic_load_n(&chan->waiting, __ATOMIC_SEQ_CST) == 0)
        return;
    lock_briefly(&chan->tail_lock);
    const size_t admitted = admit_pushers(chan);
    pthread_mutex_unlock(&chan->tail_lock);
    wake_poppers(chan, poppers_to_wake(chan, admitted));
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
// channel is closed or the deadline passes; releases tail_lock and returns
// how many strings came in, its own or, when it leaves the front of the
// line, those behind it.
int wait_in_line(struct buff_chan *chan, const struct buff_queue *batch, size_t length, const struct deadline *d,
                 size_t *admitted)
{
    struct chan_pusher me;
    if (init_monotonic_cond(&me.wake) != 0)
        return ENOMEM;
    me.next = NULL;
    me.batch = *batch;
    me.length = length;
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
        *admitted = admit_pushers(chan);

    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int timed_out = 0;
    while (me.admitted == 0 && chan->closed == 0 && timed_out == 0)
        timed_out = wait_on(&me.wake, &chan->tail_lock, d);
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

// Pushes a non-empty batch of `length` strings; `refusal` is what a full
// channel gives when the deadline only looks.
int push_chain(struct buff_chan *chan, const struct buff_queue *batch, size_t length, const struct deadline *d,
               int refusal)
{
    lock_briefly(&chan->tail_lock);
    int err = 0;
    size_t admitted = 0;
    if (chan->closed != 0) {
        err = EPIPE;
    } else if (chan->first_pusher == NULL && fits(chan, length)) {
        link_in(chan, batch, length);
        admitted = length;
    } else if (d->kind == look) {
        err = refusal;
    } else {
        err = wait_in_line(chan, batch, length, d, &admitted);
    }
    pthread_mutex_unlock(&chan->tail_lock);
    wake_poppers(chan, poppers_to_wake(chan, admitted));
    return err;
}

int push_one(struct buff_chan *chan, char *msg, const struct deadline *d, int refusal)
{
    if (msg == NULL)
        return EINVAL;
    // Looked at before anything is allocated; looked at again under the lock.
    if (closed_of(chan) != 0)
        return EPIPE;
    if (d->kind == look && size_of(chan) >= chan->capacity)
        return refusal;
    struct buff_node *node = static_cast<struct buff_node *>(malloc(sizeof *node));
    if (node == NULL)
        return ENOMEM;
    node->msg = msg;
    node->link = NULL;
    const struct buff_queue one = {node, node};
    const int err = push_chain(chan, &one, 1, d, refusal);
    if (err != 0)
        free(node);
    return err;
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
    const int err = push_chain(chan, batch, length, d, refusal);
    if (err == 0) {
        batch->top = NULL;
        batch->head = NULL;
    }
    return err;
}

// Whether a popper that spins or is about to sleep should look under head_lock.
inline bool worth_a_look(const struct buff_chan *chan)
{
    return size_of(chan) != 0 || closed_of(chan) != 0;
}

// Joins the spinners unless as many as may spin already do.
bool join_spinners(struct buff_chan *chan)
{
    int n = spinners_of(chan);
    while (n < chan->max_spinners) {
        if (__atomic_compare_exchange_n(&chan->spinners, &n, n + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

// Takes head_lock for a pop; true if it spun and found a string. One that
// may spin, on an empty channel, first spins outside the lock for a while,
// while the pushes it waits for may come.
bool lock_for_pop(struct buff_chan *chan, bool may_spin)
{
    if (may_spin && !worth_a_look(chan) && join_spinners(chan)) {
        const int64_t stop = monotonic_ns() + spin_ns;
        for (unsigned round = 1;; round++) {
            if (worth_a_look(chan) && pthread_mutex_trylock(&chan->head_lock) == 0) {
                __atomic_sub_fetch(&chan->spinners, 1, __ATOMIC_SEQ_CST);
                return true;
            }
            cpu_relax();
            if (round % 64 == 0 && monotonic_ns() >= stop)
                break;
        }
        // Before it sleeps (see the protocol).
        __atomic_sub_fetch(&chan->spinners, 1, __ATOMIC_SEQ_CST);
    }
    lock_briefly(&chan->head_lock);
    return false;
}

// Sleeps once, until a push or close wakes it or the deadline passes
// (ETIMEDOUT), unless a string or close came since the popper last looked.
int sleep_until_pushed(struct buff_chan *chan, const struct deadline *d)
{
    int timed_out = 0;
    pthread_mutex_lock(&chan->sleep_lock);
    __atomic_add_fetch(&chan->sleepers, 1, __ATOMIC_SEQ_CST);
    if (!worth_a_look(chan))
        timed_out = wait_on(&chan->nonempty, &chan->sleep_lock, d);
    __atomic_sub_fetch(&chan->sleepers, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&chan->sleep_lock);
    return timed_out;
}

// Unlinks every string (under head_lock, which it keeps, and tail_lock,
// which it takes and releases): in constant time, the dummy stays.
size_t take_all(struct buff_chan *chan, struct buff_queue *out)
{
    lock_briefly(&chan->tail_lock);
    struct buff_node *first = chan->front->link;
    size_t taken = 0;
    if (first != NULL) {
        // No push is half done while tail_lock is held: size is exact.
        taken = size_under_tail_lock(chan);
        out->top = first;
        out->head = chan->back;
        chan->front->link = NULL;
        chan->back = chan->front;
        count_out(chan, taken);
    }
    pthread_mutex_unlock(&chan->tail_lock);
    return taken;
}

// Unlinks up to max strings from the front, in order, into *out (under
// head_lock), walking them; returns how many. The element a pusher may be
// linking behind at once is never handed out: when the walk reaches it,
// it becomes the dummy, and the strings move one element up, into the old
// dummy and the elements taken.
size_t take_some(struct buff_chan *chan, size_t max, struct buff_queue *out)
{
    struct buff_node *dummy = chan->front;
    struct buff_node *first = link_of(dummy);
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
        dummy->link = next; // not the back's link: no pusher writes it
        last->link = NULL;
        out->top = first;
        out->head = last;
    } else {
        // last may be the back: it stays, as the dummy, and the strings
        // move up into the elements that go, the old dummy first.
        struct buff_node *node = dummy;
        struct buff_node *from = first;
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
        out->top = dummy;
        out->head = node;
    }
    count_out(chan, taken);
    return taken;
}

// Waits, as the deadline says, for at least one string or for close, then
// takes up to max strings into *out: 0, ETIMEDOUT, or EPIPE once closed and
// drained. The one place where poppers wait; a popper woken with nothing to
// take spins again before it sleeps again.
int pop_chain(struct buff_chan *chan, size_t max, struct buff_queue *out, const struct deadline *d)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    bool slept = false;
    int timed_out = 0;
    int err = 0;
    unsigned linking = 0;
    bool found_spinning;
    for (;;) {
        found_spinning = lock_for_pop(chan, d->kind != look && timed_out == 0);
        const size_t taken = max == BUFF_CHAN_UNBOUNDED ? take_all(chan, out) : take_some(chan, max, out);
        if (taken != 0)
            break;
        const size_t size = size_of(chan);
        pthread_mutex_unlock(&chan->head_lock);
        if (size != 0) {
            // A push is linking what it counted. There is nothing to take
            // yet: a pop that only looks is done; one that waits gives the
            // push a moment, and the processor if it takes longer (its
            // thread may have been preempted with the tail lock held).
            if (d->kind == look) {
                err = ETIMEDOUT;
                break;
            }
            if (++linking % 64 == 0)
                sched_yield();
            else
                cpu_relax();
            continue;
        }
        if (closed_of(chan) != 0 && size_of(chan) == 0) {
            err = EPIPE;
            break;
        }
        if (d->kind == look || timed_out != 0) {
            err = ETIMEDOUT;
            break;
        }
        if (!slept)
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
        slept = true;
        timed_out = sleep_until_pushed(chan, d);
    }
    if (slept)
        pthread_setcancelstate(cancel_state, NULL);
    if (err != 0)
        return err;
    const size_t left = size_of(chan);
    pthread_mutex_unlock(&chan->head_lock);
    make_room(chan);
    // Strings left behind with nobody spinning call for a sleeper; so does
    // the last spinner's finding one (see the protocol).
    if ((left != 0 || found_spinning) && sleepers_of(chan) != 0 && spinners_of(chan) == 0)
        wake_poppers(chan, 1);
    return 0;
}

// Pops one string, as pop_chain does: 0 with *msg, or its error and null.
int pop_one(struct buff_chan *chan, char **msg, const struct deadline *d)
{
    struct buff_queue one = {NULL, NULL};
    const int err = pop_chain(chan, 1, &one, d);
    *msg = NULL;
    if (err == 0) {
        *msg = one.top->msg;
        free(one.top);
    }
    return err;
}

} // namespace

struct buff_chan *buff_chan_new(size_t capacity) noexcept
{
    if (capacity == 0) {
        errno = EINVAL;
        return NULL;
    }
    struct buff_chan *chan = static_cast<struct buff_chan *>(malloc(sizeof *chan));
    struct buff_node *dummy = static_cast<struct buff_node *>(malloc(sizeof *dummy));
    if (chan == NULL || dummy == NULL)
        goto no_memory;
    if (pthread_mutex_init(&chan->tail_lock, NULL) != 0)
        goto no_memory;
    if (pthread_mutex_init(&chan->head_lock, NULL) != 0)
        goto no_head_lock;
    if (pthread_mutex_init(&chan->sleep_lock, NULL) != 0)
        goto no_sleep_lock;
    if (init_monotonic_cond(&chan->nonempty) != 0)
        goto no_cond;
    dummy->msg = NULL;
    dummy->link = NULL;
    chan->back = dummy;
    chan->first_pusher = NULL;
    chan->last_pusher = NULL;
    chan->waiting = 0;
    chan->closed = 0;
    chan->capacity = capacity;
    chan->front = dummy;
    chan->max_spinners = max_spinners_here();
    chan->pushed = 0;
    chan->popped = 0;
    chan->sleepers = 0;
    chan->spinners = 0;
    return chan;

no_cond:
    pthread_mutex_destroy(&chan->sleep_lock);
no_sleep_lock:
    pthread_mutex_destroy(&chan->head_lock);
no_head_lock:
    pthread_mutex_destroy(&chan->tail_lock);
no_memory:
    free(dummy);
    free(chan);
    errno = ENOMEM;
    return NULL;
}

void buff_chan_free(struct buff_chan *chan) noexcept
{
    if (chan == NULL)
        return;
    msgbuffer_chain::free_chain(&chan->front); // the dummy's string is null
    pthread_cond_destroy(&chan->nonempty);
    pthread_mutex_destroy(&chan->sleep_lock);
    pthread_mutex_destroy(&chan->head_lock);
    pthread_mutex_destroy(&chan->tail_lock);
    free(chan);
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
    (void)pop_chain(chan, max, &out, &d);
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
    return pop_chain(chan, max, out, &d);
}

void buff_chan_close(struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    lock_briefly(&chan->tail_lock);
    if (chan->closed == 0) {
        __atomic_store_n(&chan->closed, 1, __ATOMIC_SEQ_CST);
        for (struct chan_pusher *p = chan->first_pusher; p != NULL; p = p->next)
            pthread_cond_signal(&p->wake);
    }
    pthread_mutex_unlock(&chan->tail_lock);
    // Every sleeper, whatever sleepers says: one about to sleep holds
    // sleep_lock, and sees closed once it has it.
    pthread_mutex_lock(&chan->sleep_lock);
    pthread_cond_broadcast(&chan->nonempty);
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

// Placeholder until the byte limit lands: counts nothing yet.
struct buff_chan *buff_chan_new_bytes(size_t capacity, size_t bytes) noexcept
{
    if (bytes == 0) {
        errno = EINVAL;
        return NULL;
    }
    return buff_chan_new(capacity);
}

size_t buff_chan_bytes(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    (void)chan;
    return 0;
}

size_t buff_chan_byte_capacity(const struct buff_chan *chan) noexcept
{
    assert(chan != NULL);
    (void)chan;
    return BUFF_CHAN_UNBOUNDED;
}
