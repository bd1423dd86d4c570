/* SPDX-License-Identifier: MIT
 * msgbuffer.h - buffers of heap strings, usable as a stack or a queue: one process-wide, any a caller owns, and queues.
 *
 * A buffer is a singly linked chain of struct buff_node, anchored in one of
 * three ways. The top is the element the anchor points to; the head is the
 * far end, the element whose link is null. Strings go in and come out at
 * either end.
 *
 *   anchor                       top end        head end: add    head end: remove
 *   msgbuffer (process-wide)     constant time  walks the chain  walks the chain
 *   struct buff_node * (_r)      constant time  walks the chain  walks the chain
 *   struct buff_queue (_q)       constant time  constant time    walks the chain
 *
 * buff_count and buff_freeall walk the chain in every form. The process-wide
 * buffer and a buffer of one's own store nothing but the chain: the anchor is
 * one pointer, and everything at the head end costs one walk. A queue also
 * keeps a pointer to its head (the anchor is two pointers), so that adding at
 * the head is constant time and a first-in first-out queue (add at the head,
 * remove at the top) costs the same for any length; removing at the head
 * still walks, since a singly linked element cannot tell what comes before
 * it. Each element is one malloc of two pointers (16 bytes on x86-64), taken
 * when a string is added and freed when it leaves.
 *
 * Pick the process-wide buffer for one buffer shared by a whole program, a
 * buffer of one's own (_r) for a stack, and a queue (_q) for first in, first
 * out.
 *
 * Ownership: a string passed to an add belongs to the buffer, which never
 * copies it, until a pop hands the very same pointer back to the caller, who
 * then frees it. buff_freeall frees every string still in the buffer with
 * free(), so only strings from malloc, strdup and the like (or null) may be
 * added.
 *
 * The buffers and queues have no locking, and the library keeps no state but
 * the anchors: the process-wide buffer is for one thread at a time, and
 * distinct buffers and queues of one's own may be used from distinct threads
 * at once. Threads that share strings use a channel (struct buff_chan, at the
 * end; C99 or C++), whose every function may be called from any thread. The
 * header is valid C and C++. Link with -lmsgbuffer (pkg-config msgbuffer, or the
 * CMake target msgbuffer::msgbuffer); see msgbuffer(3).
 */
#ifndef MSGBUFFER_H
#define MSGBUFFER_H

/* The version of this header, for checks at compile time. The build reads it
 * from here, so the library, its packages and its manual pages carry the same. */
#define MSGBUFFER_VERSION_MAJOR 1
#define MSGBUFFER_VERSION_MINOR 5
#define MSGBUFFER_VERSION_PATCH 0
#define MSGBUFFER_VERSION_STRING "1.5.0"

/* What the declarations tell the compiler, so that it can catch misuse:
 * MSGBUFFER_NOEXCEPT  no function throws (C++: noexcept, or throw() before C++11);
 * MSGBUFFER_NODISCARD dropping a pop's string, or the result that says whether
 *                     a push took its string, warns, and a (void) cast says
 *                     it is meant (C++17, C23; older C has no attribute that
 *                     a cast silences);
 * MSGBUFFER_NONNULL   a null anchor warns (GCC and clang; _ALL: every pointer
 *                     argument is an anchor). The library's own
 *                     source defines MSGBUFFER_BUILDING_LIBRARY to leave it
 *                     out: the compiler would delete the assertions that
 *                     catch a null anchor at run time. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define MSGBUFFER_NOEXCEPT noexcept
#elif defined(__cplusplus)
#define MSGBUFFER_NOEXCEPT throw()
#else
#define MSGBUFFER_NOEXCEPT
#endif

#if defined(__cplusplus) && __cplusplus >= 201703L
#define MSGBUFFER_NODISCARD [[nodiscard]]
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L && defined(__has_c_attribute)
#if __has_c_attribute(nodiscard)
#define MSGBUFFER_NODISCARD [[nodiscard]]
#endif
#endif
#ifndef MSGBUFFER_NODISCARD
#define MSGBUFFER_NODISCARD
#endif

#if defined(__GNUC__) && !defined(MSGBUFFER_BUILDING_LIBRARY)
#define MSGBUFFER_NONNULL __attribute__((__nonnull__(1)))
#define MSGBUFFER_NONNULL_ALL __attribute__((__nonnull__))
#else
#define MSGBUFFER_NONNULL
#define MSGBUFFER_NONNULL_ALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One element: the stored string and the next element toward the head. */
struct buff_node {
    char *msg;
    struct buff_node *link;
};

/* The top element, or null when the buffer is empty. */
extern struct buff_node *msgbuffer;

/* Add msg at the top; the buffer owns it now. msg may be null.
 * If no element can be allocated, reports it on stderr and aborts. */
void buff_push(char *msg) MSGBUFFER_NOEXCEPT;

/* Remove the top string and hand it to the caller, who must free it.
 * Returns null, changing nothing, when the buffer is empty. */
MSGBUFFER_NODISCARD char *buff_pop(void) MSGBUFFER_NOEXCEPT;

/* The number of strings in the buffer, 0 when empty, counted on every call.
 * A chain longer than INT_MAX reports INT_MAX. */
int buff_count(void) MSGBUFFER_NOEXCEPT;

/* Free every string still in the buffer and every element; the buffer is then
 * empty and ready for use. Does nothing to an empty buffer. */
void buff_freeall(void) MSGBUFFER_NOEXCEPT;

/* Remove the head string (the one farthest from the top) and hand it to the
 * caller, who must free it. The buffer must not be empty. A library built
 * without NDEBUG asserts it and stops the process; a Release build (NDEBUG)
 * returns null instead and leaves the buffer empty. */
MSGBUFFER_NODISCARD char *buff_pop_head(void) MSGBUFFER_NOEXCEPT;

/* Add msg at the head, behind every other string; the buffer owns it now.
 * msg may be null. If no element can be allocated, reports it on stderr and
 * aborts. */
void buff_push_head(char *msg) MSGBUFFER_NOEXCEPT;

/* The same six operations on the buffer anchored in *buf, which the caller
 * owns: struct buff_node *mine = NULL; buff_push_r(&mine, msg); ... Each does
 * on *buf exactly what its form above does on msgbuffer, at the same cost,
 * and buff_push_r(&msgbuffer, msg) is buff_push(msg). buf must not be null:
 * a library built without NDEBUG asserts it, and with NDEBUG nothing checks
 * it. buff_pop_head_r asserts that *buf is not empty, and with NDEBUG returns
 * null instead. */
void buff_push_r(struct buff_node **buf, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
MSGBUFFER_NODISCARD char *buff_pop_r(struct buff_node **buf) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
int buff_count_r(struct buff_node *const *buf) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
void buff_freeall_r(struct buff_node **buf) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
MSGBUFFER_NODISCARD char *buff_pop_head_r(struct buff_node **buf) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
void buff_push_head_r(struct buff_node **buf, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* A queue: a chain anchored in top, as any buffer, that also keeps its head.
 * struct buff_queue q = {0} (or {NULL, NULL}, or static storage) is an empty
 * queue; there is no init function. head is the chain's last element, null
 * exactly when top is. Read the chain from top along link as any other; change
 * it only through the _q functions, which keep head in step: the _r functions
 * on &q.top (buff_push_head_r(&q.top, msg), say) would leave head stale.
 * A queue may be copied or moved as a value (returned, assigned, passed):
 * the copy takes the chain, and the old one must then be reset to {0} or no
 * longer used, or two queues would free the same strings. */
struct buff_queue {
    struct buff_node *top;  /* the top element, or null when empty */
    struct buff_node *head; /* the head element (the far end), or null when empty */
};

/* The same six operations on the queue *q, each doing what its namesake does
 * on a buffer, with the same ownership, results and failures; adding at either
 * end and removing at the top take constant time, and buff_pop_head_q,
 * buff_count_q and buff_freeall_q walk the chain. For a first-in first-out
 * queue, add with buff_push_head_q and remove with buff_pop_q. q must not be
 * null: a library built without NDEBUG asserts it, and with NDEBUG nothing
 * checks it. buff_pop_head_q asserts that the queue is not empty, and with
 * NDEBUG returns null instead. */
void buff_push_q(struct buff_queue *q, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
MSGBUFFER_NODISCARD char *buff_pop_q(struct buff_queue *q) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
int buff_count_q(const struct buff_queue *q) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
void buff_freeall_q(struct buff_queue *q) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
MSGBUFFER_NODISCARD char *buff_pop_head_q(struct buff_queue *q) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
void buff_push_head_q(struct buff_queue *q, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* buff_push_q and buff_push_head_q for a caller that handles a failed
 * allocation itself: each adds msg as its namesake does and returns 0. If no
 * element can be allocated, it prints nothing, returns -1 with errno set to
 * ENOMEM, and leaves the queue as it was and msg the caller's. Constant time. */
MSGBUFFER_NODISCARD int buff_try_push_q(struct buff_queue *q, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
MSGBUFFER_NODISCARD int buff_try_push_head_q(struct buff_queue *q, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* Move the whole chain of *src behind the head of *dst, in order, and leave
 * *src empty, in constant time: no element is allocated or freed, and the
 * strings are dst's now. Does nothing when src is empty or is dst. Neither
 * may be null: a library built without NDEBUG asserts it. */
void buff_splice_q(struct buff_queue *dst, struct buff_queue *src) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL_ALL;

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#include <stddef.h>
#include <stdint.h>

/* A channel: a first-in first-out queue of strings that threads share, made
 * and freed by the library. Every function may be called from any thread at
 * once, except buff_chan_free: close the channel, join every thread that uses
 * it, then free it. A push takes a constant time under the channel's lock, a
 * batch as much as one string (its producer walks it once first, outside the
 * lock), and a pop of up to max strings walks those max; a channel with a
 * byte limit adds one strlen a string on each side. A push that waits
 * for room waits in line: pushers go in in the order they came, so a waiting
 * batch is never overtaken by later single pushes (one that gives up its
 * place, and close, walk the line). A pop waits briefly
 * without sleeping (a few microseconds, never past its timeout) before it
 * sleeps. A call that finds its side's lock held waits for its holder,
 * whatever its form: "never waits" and the timeouts are about room and
 * strings.
 *
 * The int results are 0 or an errno value, as pthread functions return them
 * (errno itself is left alone): EINVAL for a null msg or a batch that holds
 * a null string, then EPIPE once the channel is closed, then EAGAIN (the try
 * forms: full), ETIMEDOUT (the timed forms) or ENOMEM. On every error the
 * string or the batch stays the caller's, unchanged, and the channel is as it
 * was. Timeouts are nanoseconds from now on the monotonic clock: zero or less
 * only looks, BUFF_CHAN_FOREVER waits without end, and so does a timeout too
 * long for the clock. The waits are not cancellation points and never return
 * EINTR; nothing here prints or aborts on a failed allocation. chan must not
 * be null: a library built without NDEBUG asserts it. See buff_chan(3). */
struct buff_chan;

#define BUFF_CHAN_UNBOUNDED ((size_t)-1)
#define BUFF_CHAN_FOREVER INT64_MAX

/* A channel of at most capacity strings (BUFF_CHAN_UNBOUNDED: no limit), or
 * null with errno EINVAL for a capacity of 0, ENOMEM if it cannot be made.
 * It is buff_chan_new_bytes(capacity, BUFF_CHAN_UNBOUNDED). */
MSGBUFFER_NODISCARD struct buff_chan *buff_chan_new(size_t capacity) MSGBUFFER_NOEXCEPT;

/* A channel of at most capacity strings and at most bytes bytes of them, a
 * string counting strlen + 1; BUFF_CHAN_UNBOUNDED for either sets no such
 * limit. A push waits until both fit, or until the channel is empty: a
 * string or batch larger than either limit goes into an empty channel alone.
 * Null with errno EINVAL when either is 0, ENOMEM if it cannot be made. A
 * channel with a byte limit takes one strlen a string on each side. */
MSGBUFFER_NODISCARD struct buff_chan *buff_chan_new_bytes(size_t capacity, size_t bytes) MSGBUFFER_NOEXCEPT;

/* Frees the channel and every string still in it; null does nothing. No
 * other call on it may overlap or follow. */
void buff_chan_free(struct buff_chan *chan) MSGBUFFER_NOEXCEPT;

/* Add msg at the back, which then owns it: buff_chan_push waits while the
 * channel is full, buff_chan_try_push never waits (EAGAIN), and
 * buff_chan_push_timed waits at most timeout_ns (ETIMEDOUT). */
MSGBUFFER_NODISCARD int buff_chan_push(struct buff_chan *chan, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
MSGBUFFER_NODISCARD int buff_chan_try_push(struct buff_chan *chan, char *msg) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
MSGBUFFER_NODISCARD int buff_chan_push_timed(struct buff_chan *chan, char *msg,
                                             int64_t timeout_ns) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* Move the whole of *batch to the back, in order, and leave *batch as {0}:
 * each waits until the channel's size plus the batch's length is at most its
 * capacity, and its bytes plus the batch's within the byte limit, or until
 * the channel is empty (so a batch larger than either limit goes into an
 * empty channel alone). An empty batch on an open channel is 0 at once. */
MSGBUFFER_NODISCARD int buff_chan_push_all(struct buff_chan *chan,
                                           struct buff_queue *batch) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL_ALL;
MSGBUFFER_NODISCARD int buff_chan_try_push_all(struct buff_chan *chan,
                                               struct buff_queue *batch) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL_ALL;
MSGBUFFER_NODISCARD int buff_chan_push_all_timed(struct buff_chan *chan, struct buff_queue *batch,
                                                 int64_t timeout_ns) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL_ALL;

/* Waits for a string and hands it to the caller, who must free it; null only
 * once the channel is closed and drained. */
MSGBUFFER_NODISCARD char *buff_chan_pop(struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* The front string if one waits now, otherwise null; never waits. */
MSGBUFFER_NODISCARD char *buff_chan_try_pop(struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* Waits at most timeout_ns for a string: 0 with *msg set, or ETIMEDOUT, or
 * EPIPE once the channel is closed and drained, with *msg null. */
MSGBUFFER_NODISCARD int buff_chan_pop_timed(struct buff_chan *chan, char **msg,
                                            int64_t timeout_ns) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL_ALL;

/* Waits for at least one string, or for close, then takes up to max of them
 * in order (BUFF_CHAN_UNBOUNDED: every one). Where all that wait fit in max
 * its time does not grow with their number, unless the channel has a byte
 * limit, where it walks them once to count their bytes; the queue is empty
 * only once the channel is closed and drained. max must not be 0. */
MSGBUFFER_NODISCARD struct buff_queue buff_chan_pop_all(struct buff_chan *chan,
                                                        size_t max) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* The same, waiting at most timeout_ns: 0, ETIMEDOUT, EPIPE, or EINVAL for a
 * max of 0. *out is overwritten (pass an empty one) and is {0} on an error. */
MSGBUFFER_NODISCARD int buff_chan_pop_all_timed(struct buff_chan *chan, size_t max, struct buff_queue *out,
                                                int64_t timeout_ns) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL_ALL;

/* Refuses every push from now on, for good, and wakes every waiter, pushers
 * and poppers; what is in can still be popped. Closing again does nothing. */
void buff_chan_close(struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* buff_chan_closed: 1 once closed, else 0. buff_chan_drained: 1 once closed
 * and empty, a state that never ends, so a consumer that sees 1 may stop and
 * one that sees 0 must pop again. */
int buff_chan_closed(const struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
int buff_chan_drained(const struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* How many strings wait now (other threads may change it at once), and the
 * capacity the channel was made with. */
size_t buff_chan_size(const struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
size_t buff_chan_capacity(const struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;

/* How many bytes the strings waiting now take (strlen + 1 each; never above
 * the byte limit but for a string or batch let in alone), and that limit
 * (BUFF_CHAN_UNBOUNDED: none). Without a limit the bytes are not counted,
 * and buff_chan_bytes is 0. */
size_t buff_chan_bytes(const struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
size_t buff_chan_byte_capacity(const struct buff_chan *chan) MSGBUFFER_NOEXCEPT MSGBUFFER_NONNULL;
#endif /* C99 or C++ */

#ifdef __cplusplus
}
#endif

#endif /* MSGBUFFER_H */
