// SPDX-License-Identifier: MIT
// msgbuffer.hpp - the C++17 interface: owned messages, a queue that owns its chain, and a blocking queue for threads.
//
// Header-only, over the C functions of msgbuffer.h: every change to a chain
// is one of theirs, and this layer adds ownership, a count and errors.
//
//   buff::message         std::unique_ptr<char, buff::free_deleter>: a heap
//                         string that is its holder's to free, as a pop
//                         hands it back
//   buff::copy(s)         a malloc'd copy of a string_view, as a message
//   buff::queue           a struct buff_queue it owns, move-only; front is the
//                         top, back is the head
//   buff::blocking_queue  a queue for threads over a channel (buff_chan(3)),
//                         unbounded or bounded in strings, in bytes or in
//                         both (buff::limits): pushes wait while it is full,
//                         pops wait for a string or for close()
//
// What buff::queue costs: push_back, push_front, pop_front, splice_back,
// size and empty take constant time (size is kept, not counted); pop_back
// and clear walk the chain, as do adopt and the destructor. Each push costs
// one malloc of an element, and a push of a string_view one more for its
// copy; each pop one free.
//
// Ownership: a queue owns its strings. A push of a message takes it over
// once it is in; a push of anything else that reads as a string_view (a
// literal, a char array, a const char *, a std::string) copies it. A plain
// char * compiles for no push: it is ambiguous whether the caller hands it
// over or keeps it, so say which, buff::message(p) or std::string_view(p).
// A pop hands the string back as a message. No queue ever holds a null
// string, so an empty message from a pop means that the queue was empty.
//
// Failures: an allocation that fails throws std::bad_alloc and a push of an
// empty message std::invalid_argument; either leaves the queue as it was and
// a message argument with the caller. Built without exceptions
// (-fno-exceptions), what would throw writes one line to standard error,
// naming the member and the reason, and aborts.
//
// [[nodiscard]] marks what is called for its result alone (size, empty,
// front, begin and the like) and every result that says whether a string
// or a batch was taken (a blocking push's bool, a status, release); not the
// pops, since dropping a popped message frees it, which is how to discard
// one.
//
// The namespace is buff. An entity named buff at global scope (a variable,
// a function, a type) conflicts with it; one in a namespace or a function of
// the caller's does not. A program that includes this header needs the C++
// runtime, as any C++ program does; the library itself still does not.
#ifndef MSGBUFFER_HPP
#define MSGBUFFER_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "msgbuffer.hpp is the C++17 interface; C and earlier C++ include msgbuffer.h"
#else // the rest only where it can compile, so the error above stands alone

#include "msgbuffer.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <ratio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace buff {

namespace detail {

// What would throw Exception, "member: reason"; without exceptions, that
// line on standard error and an abort.
template <class Exception>
[[noreturn]] inline void fail(const char *member, const char *reason)
{
#if defined(__cpp_exceptions)
    throw Exception(std::string(member) + ": " + reason);
#else
    std::fprintf(stderr, "%s: %s\n", member, reason);
    std::abort();
#endif
}

// std::bad_alloc; without exceptions, "member: out of memory" and an abort.
[[noreturn]] inline void fail_alloc(const char *member)
{
#if defined(__cpp_exceptions)
    (void)member;
    throw std::bad_alloc();
#else
    std::fprintf(stderr, "%s: out of memory\n", member);
    std::abort();
#endif
}

} // namespace detail

// Frees a string from malloc, strdup and the like.
struct free_deleter {
    void operator()(char *msg) const noexcept { std::free(msg); }
};

// A heap string that is its holder's to free.
using message = std::unique_ptr<char, free_deleter>;

// A malloc'd copy of exactly the view's characters and a NUL. A view that
// holds a NUL reads back cut short at it. Throws std::bad_alloc on failure.
[[nodiscard]] inline message copy(std::string_view s)
{
    char *msg = s.size() == SIZE_MAX ? nullptr : static_cast<char *>(std::malloc(s.size() + 1));
    if (msg == nullptr)
        detail::fail_alloc("buff::copy");
    if (!s.empty()) // an empty view's data() may be null, which memcpy must not see
        std::memcpy(msg, s.data(), s.size());
    msg[s.size()] = '\0';
    return message(msg);
}

namespace detail {

// A char * argument, which no push takes (see above). Arrays are not: they
// are copied, as literals are.
template <class Arg>
inline constexpr bool is_char_pointer_v =
    std::is_same_v<std::decay_t<Arg>, char *> && !std::is_array_v<std::remove_reference_t<Arg>>;

template <class Arg>
using if_char_pointer = std::enable_if_t<is_char_pointer_v<Arg>, int>;

} // namespace detail

// A queue of owned strings over a struct buff_queue, which it owns: front is
// the chain's top, back its head. Default-constructible, movable, not
// copyable. For first in, first out, push_back and pop_front.
class queue {
public:
    using value_type = const char *;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const char *const &;
    using const_reference = const char *const &;

    // Reads the strings front to back; they cannot be changed through it.
    // A push invalidates no iterator, a pop only those to the element it
    // removes; splice_back and a move keep them valid, into the queue that
    // now holds the elements.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = const char *;
        using difference_type = std::ptrdiff_t;
        using pointer = const char *const *;
        using reference = const char *const &;

        const_iterator() noexcept = default;

        reference operator*() const noexcept
        {
            pointer msg = &node_->msg; // char ** to const char *const *: no cast, no copy
            return *msg;
        }

        pointer operator->() const noexcept { return &node_->msg; }

        const_iterator &operator++() noexcept
        {
            node_ = node_->link;
            return *this;
        }

        // Not const: std::incrementable asks for the iterator's own type.
        const_iterator operator++(int) noexcept // NOLINT(cert-dcl21-cpp)
        {
            const_iterator before = *this;
            node_ = node_->link;
            return before;
        }

        friend bool operator==(const_iterator a, const_iterator b) noexcept { return a.node_ == b.node_; }

        friend bool operator!=(const_iterator a, const_iterator b) noexcept { return a.node_ != b.node_; }

    private:
        friend class queue;
        explicit const_iterator(const struct buff_node *node) noexcept : node_(node) {}

        const struct buff_node *node_ = nullptr;
    };
    using iterator = const_iterator;

    queue() noexcept = default;

    queue(queue &&other) noexcept : chain_(other.chain_), size_(other.size_)
    {
        other.chain_ = {nullptr, nullptr};
        other.size_ = 0;
    }

    // Frees what this queue held and takes other's strings; other is empty.
    queue &operator=(queue &&other) noexcept
    {
        if (&other != this) {
            swap(other);
            other.clear();
        }
        return *this;
    }

    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;

    // Frees every string still in the queue.
    ~queue() { buff_freeall_q(&chain_); }

    void swap(queue &other) noexcept
    {
        std::swap(chain_, other.chain_);
        std::swap(size_, other.size_);
    }

    friend void swap(queue &a, queue &b) noexcept { a.swap(b); }

    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    [[nodiscard]] size_type size() const noexcept { return size_; }

    // The front (top) string, or null when the queue is empty.
    [[nodiscard]] const char *front() const noexcept { return chain_.top != nullptr ? chain_.top->msg : nullptr; }

    // The back (head) string, or null when the queue is empty.
    [[nodiscard]] const char *back() const noexcept { return chain_.head != nullptr ? chain_.head->msg : nullptr; }

    // Adds msg at the back, which then owns it. Throws std::invalid_argument
    // for an empty message and std::bad_alloc if no element can be had; msg
    // is then still the caller's.
    void push_back(message &&msg) { push(msg, buff_try_push_head_q, "buff::queue::push_back"); }

    // Adds msg at the front, as push_back does at the back.
    void push_front(message &&msg) { push(msg, buff_try_push_q, "buff::queue::push_front"); }

    // Adds a copy of s at the back. Throws std::bad_alloc, changing nothing.
    void push_back(std::string_view s) { push_back(copy(s)); }

    // Adds a copy of s at the front. Throws std::bad_alloc, changing nothing.
    void push_front(std::string_view s) { push_front(copy(s)); }

    template <class Arg, detail::if_char_pointer<Arg> = 0>
    void push_back(Arg &&) = delete; // hand a char * over as buff::message(p), or copy it as std::string_view(p)
    template <class Arg, detail::if_char_pointer<Arg> = 0>
    void push_front(Arg &&) = delete; // hand a char * over as buff::message(p), or copy it as std::string_view(p)

    // Removes the front string and hands it over; empty when the queue is.
    message pop_front() noexcept
    {
        char *msg = buff_pop_q(&chain_);
        if (msg != nullptr)
            --size_;
        return message(msg);
    }

    // Removes the back string and hands it over; empty when the queue is.
    // Walks the chain: an element cannot tell what comes before it.
    message pop_back() noexcept
    {
        if (empty())
            return message();
        --size_;
        return message(buff_pop_head_q(&chain_));
    }

    // Moves every string of other behind this queue's back, in order, in
    // constant time; other is left empty. Does nothing given this queue.
    void splice_back(queue &other) noexcept
    {
        if (&other == this)
            return;
        buff_splice_q(&chain_, &other.chain_);
        size_ += other.size_;
        other.size_ = 0;
    }

    // The same for a queue that is about to go: q.splice_back(make_batch()).
    void splice_back(queue &&other) noexcept { splice_back(other); }

    // Frees every string; the queue is empty and ready for use.
    void clear() noexcept
    {
        buff_freeall_q(&chain_);
        size_ = 0;
    }

    [[nodiscard]] const_iterator begin() const noexcept { return const_iterator(chain_.top); }

    // NOLINTNEXTLINE(readability-convert-member-functions-to-static): a container's end() is a member
    [[nodiscard]] const_iterator end() const noexcept { return const_iterator(); }

    [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }

    [[nodiscard]] const_iterator cend() const noexcept { return end(); }

    // Hands the chain to C code, which then owns it (buff_freeall_q frees
    // it), and leaves this queue empty.
    [[nodiscard]] struct buff_queue release() noexcept
    {
        struct buff_queue chain = chain_;
        chain_ = {nullptr, nullptr};
        size_ = 0;
        return chain;
    }

    // Takes over a chain that C code made with the _q functions, counting it
    // in one walk, and leaves chain as {0}. Throws std::invalid_argument,
    // leaving chain as it was, if a string in it is null, its head is not its
    // last element, or it loops back on itself (a splice of a queue with a
    // stale copy of itself makes one): a second pointer follows at half the
    // speed, and the two meet only in a loop.
    [[nodiscard]] static queue adopt(struct buff_queue &chain)
    {
        size_type length = 0;
        const struct buff_node *last = nullptr;
        const struct buff_node *slow = chain.top;
        for (const struct buff_node *node = chain.top; node != nullptr; node = node->link) {
            if (node->msg == nullptr)
                detail::fail<std::invalid_argument>("buff::queue::adopt", "the chain holds a null string");
            last = node;
            ++length;
            if (length % 2 == 0)
                slow = slow->link;
            if (node->link == slow)
                detail::fail<std::invalid_argument>("buff::queue::adopt", "the chain loops back on itself");
        }
        if (chain.head != last)
            detail::fail<std::invalid_argument>("buff::queue::adopt", "the chain's head is not its last element");
        queue q;
        q.chain_ = chain;
        q.size_ = length;
        chain = {nullptr, nullptr};
        return q;
    }

private:
    friend class blocking_queue;

    // The function is a template parameter, so its type is its own: the
    // C functions' type has C language linkage.
    template <class TryPush>
    void push(message &msg, TryPush try_push, const char *member)
    {
        if (!msg)
            detail::fail<std::invalid_argument>(member, "a push of an empty message");
        if (try_push(&chain_, msg.get()) != 0)
            detail::fail_alloc(member);
        (void)msg.release(); // NOLINT(bugprone-unused-return-value): the chain holds it now
        ++size_;
    }

    // Takes over a chain that a channel handed out, which holds no null
    // string and keeps its head, counting it in one walk.
    static queue from_channel(const struct buff_queue &chain) noexcept
    {
        queue q;
        q.chain_ = chain;
        for (const struct buff_node *node = chain.top; node != nullptr; node = node->link)
            ++q.size_;
        return q;
    }

    struct buff_queue chain_ = {nullptr, nullptr};
    size_type size_ = 0;
};

// What a push that may be refused without waiting, or may wait only so long,
// says: ok (the queue owns the string now), full, closed or timeout.
// (Kept as written: clang-format 14 reads the attribute as part of the name.)
// clang-format off
enum class [[nodiscard]] status { ok, full, closed, timeout };
// clang-format on

namespace detail {

// A timeout as a channel takes it: nanoseconds, rounded up, so that no wait
// ends early; 0 (only look) for anything at or below zero and for NaN;
// BUFF_CHAN_FOREVER for anything too long for 64 bits of nanoseconds, +inf
// among them. Exact integer arithmetic where no product can overflow.
template <class Rep, class Period>
std::int64_t timeout_ns(const std::chrono::duration<Rep, Period> &timeout) noexcept
{
    using to_ns = std::ratio_divide<Period, std::nano>; // ns = count * num / den
    static_assert(to_ns::num > 0 && to_ns::den > 0, "a duration's period is positive");
    constexpr auto num = static_cast<std::uintmax_t>(to_ns::num);
    constexpr auto den = static_cast<std::uintmax_t>(to_ns::den);
    constexpr auto most = static_cast<std::uintmax_t>(INT64_MAX);
    if constexpr (std::chrono::treat_as_floating_point_v<Rep> || den > UINTMAX_MAX / (num + 1)) {
        const long double ns =
            static_cast<long double>(timeout.count()) * static_cast<long double>(num) / static_cast<long double>(den);
        if (!(ns > 0)) // NaN too
            return 0;
        if (ns >= static_cast<long double>(INT64_MAX)) // +inf too
            return BUFF_CHAN_FOREVER;
        return static_cast<std::int64_t>(std::ceil(ns));
    } else {
        if (!(timeout.count() > 0))
            return 0;
        const auto count = static_cast<std::uintmax_t>(timeout.count());
        const std::uintmax_t whole = count / den;
        const std::uintmax_t rest = (count % den * num + den - 1) / den; // the part below one den, rounded up
        if (whole > most / num || whole * num > most - rest)
            return BUFF_CHAN_FOREVER;
        return static_cast<std::int64_t>(whole * num + rest);
    }
}

// The time from now to a deadline on any clock, as timeout_ns gives it.
// Reckoned in long double seconds: deadline - now in the clocks' own
// durations may overflow (a far deadline against a now before the epoch).
// Rounding may make it end a little early; the callers wait again then.
template <class Clock, class Duration>
std::int64_t timeout_until(const std::chrono::time_point<Clock, Duration> &deadline) noexcept
{
    using seconds = std::chrono::duration<long double>;
    const typename Clock::time_point now = Clock::now();
    if (!(now < deadline))
        return 0;
    const seconds gap = seconds(deadline.time_since_epoch()) - seconds(now.time_since_epoch());
    const std::int64_t ns = timeout_ns(gap);
    return ns > 0 ? ns : 1;
}

} // namespace detail

// The limits a blocking_queue is made with, each set by name and unbounded
// unless set: strings(n) lets at most n strings wait, bytes(n) at most n
// bytes of them, a string counting its length and its NUL (strlen + 1).
//
//   buff::blocking_queue q(buff::limits{}.strings(1024).bytes(4 << 20));
//
// A plain value: each setter returns a new one, so dropping its result
// changes nothing and warns. A limit of 0 is the queue's to refuse.
class limits {
public:
    using size_type = std::size_t;

    // No limit: BUFF_CHAN_UNBOUNDED.
    static constexpr size_type unbounded = BUFF_CHAN_UNBOUNDED;

    constexpr limits() noexcept = default;

    // These limits, with at most n strings.
    [[nodiscard]] constexpr limits strings(size_type n) const noexcept
    {
        limits with = *this;
        with.strings_ = n;
        return with;
    }

    // These limits, with at most n bytes of strings.
    [[nodiscard]] constexpr limits bytes(size_type n) const noexcept
    {
        limits with = *this;
        with.bytes_ = n;
        return with;
    }

    // The limit on the strings, and on their bytes: unbounded for none.
    [[nodiscard]] constexpr size_type strings() const noexcept { return strings_; }

    [[nodiscard]] constexpr size_type bytes() const noexcept { return bytes_; }

private:
    size_type strings_ = unbounded;
    size_type bytes_ = unbounded;
};

// A queue for threads, over a channel (struct buff_chan, see buff_chan(3)):
// any number of producers and consumers may call any member but the
// destructor at once. Unbounded, or bounded by the capacity it is made
// with, by a limit on the bytes of its strings, or by both: then a push
// waits until its string or batch fits in both, or the queue is empty. pop
// and pop_all wait for a string or for close(). Neither copyable nor
// movable; close it and join the threads that use it before it is
// destroyed, which frees whatever is left. Every member forwards to the
// channel's C functions.
class blocking_queue {
public:
    using size_type = std::size_t;

    // The capacity of a queue without a limit.
    static constexpr size_type unbounded = BUFF_CHAN_UNBOUNDED;

    // An unbounded queue. Throws std::bad_alloc if it cannot be made.
    blocking_queue() : blocking_queue(unbounded) {}

    // A queue of at most `capacity` strings. Throws std::invalid_argument for
    // a capacity of 0 and std::bad_alloc if it cannot be made.
    explicit blocking_queue(size_type capacity) : chan_(nullptr)
    {
        if (capacity == 0)
            detail::fail<std::invalid_argument>("buff::blocking_queue", "a capacity of 0");
        chan_ = buff_chan_new(capacity);
        if (chan_ == nullptr)
            detail::fail_alloc("buff::blocking_queue");
    }

    // A queue within both limits: at most most.strings() strings and at most
    // most.bytes() bytes of them (buff_chan_new_bytes). A string or batch
    // larger than a limit goes into an empty queue alone. Throws
    // std::invalid_argument for a limit of 0 and std::bad_alloc if it cannot
    // be made.
    explicit blocking_queue(const limits &most) : chan_(nullptr)
    {
        if (most.strings() == 0)
            detail::fail<std::invalid_argument>("buff::blocking_queue", "a capacity of 0");
        if (most.bytes() == 0)
            detail::fail<std::invalid_argument>("buff::blocking_queue", "a byte limit of 0");
        chan_ = buff_chan_new_bytes(most.strings(), most.bytes());
        if (chan_ == nullptr)
            detail::fail_alloc("buff::blocking_queue");
    }

    blocking_queue(const blocking_queue &) = delete;
    blocking_queue &operator=(const blocking_queue &) = delete;

    // Frees every string still in it. No other call may overlap it.
    ~blocking_queue() { buff_chan_free(chan_); }

    // Adds msg at the back, waiting until it fits, and returns true. Once
    // the queue is closed, returns false and msg is still the caller's,
    // unchanged. Throws std::invalid_argument for an empty message
    // and std::bad_alloc, leaving msg with the caller.
    [[nodiscard]] bool push(message &&msg)
    {
        return hand_over(buff_chan_push(chan_, msg.get()), msg, "buff::blocking_queue::push") == status::ok;
    }

    // Adds a copy of s, as push(message &&) does. No copy is made once the
    // queue is closed; one refused later is freed.
    [[nodiscard]] bool push(std::string_view s) { return !closed() && push(copy(s)); }

    template <class Arg, detail::if_char_pointer<Arg> = 0>
    bool push(Arg &&) = delete; // hand a char * over as buff::message(p), or copy it as std::string_view(p)

    // Adds msg without waiting: ok, full or closed; msg stays the caller's
    // unless ok. Throws as push does.
    status try_push(message &&msg)
    {
        return hand_over(buff_chan_try_push(chan_, msg.get()), msg, "buff::blocking_queue::try_push");
    }

    // Adds a copy of s without waiting. No copy is made when the queue is
    // closed, or full for it (its strings or bytes at the limit, and not
    // empty); one refused later is freed.
    status try_push(std::string_view s)
    {
        if (closed())
            return status::closed;
        // The channel counts the copy's string, which ends at the view's first NUL, if any.
        const std::size_t nul = s.find('\0');
        if (full_for(nul < s.size() ? nul : s.size()))
            return status::full;
        return try_push(copy(s));
    }

    template <class Arg, detail::if_char_pointer<Arg> = 0>
    status try_push(Arg &&) = delete; // hand a char * over as buff::message(p), or copy it as std::string_view(p)

    // Adds msg, waiting at most `timeout` until it fits: ok, timeout or
    // closed; msg stays the caller's unless ok. Throws as push does.
    template <class Rep, class Period>
    status push_for(message &&msg, const std::chrono::duration<Rep, Period> &timeout)
    {
        return hand_over(buff_chan_push_timed(chan_, msg.get(), detail::timeout_ns(timeout)), msg,
                         "buff::blocking_queue::push_for");
    }

    // Adds a copy of s, as push_for(message &&) does. No copy is made once
    // the queue is closed; one refused later is freed.
    template <class Rep, class Period>
    status push_for(std::string_view s, const std::chrono::duration<Rep, Period> &timeout)
    {
        if (closed())
            return status::closed;
        return push_for(copy(s), timeout);
    }

    template <class Arg, class Rep, class Period, detail::if_char_pointer<Arg> = 0>
    status push_for(Arg &&,
                    const std::chrono::duration<Rep, Period> &) = delete; // buff::message(p) or std::string_view(p)

    // Moves the whole batch to the back, in order, waiting until it fits (the
    // size plus the batch's at most the capacity, the bytes plus the batch's
    // at most the byte limit) or the queue is empty, and leaves batch empty;
    // returns true. Once the queue is closed, returns false and leaves batch
    // unchanged. An empty batch is true at once.
    [[nodiscard]] bool push_all(queue &batch)
    {
        return hand_over_all(buff_chan_push_all(chan_, &batch.chain_), batch, "buff::blocking_queue::push_all") ==
               status::ok;
    }

    // The same without waiting: ok, full or closed.
    status try_push_all(queue &batch)
    {
        return hand_over_all(buff_chan_try_push_all(chan_, &batch.chain_), batch, "buff::blocking_queue::try_push_all");
    }

    // The same, waiting at most `timeout`: ok, timeout or closed.
    template <class Rep, class Period>
    status push_all_for(queue &batch, const std::chrono::duration<Rep, Period> &timeout)
    {
        return hand_over_all(buff_chan_push_all_timed(chan_, &batch.chain_, detail::timeout_ns(timeout)), batch,
                             "buff::blocking_queue::push_all_for");
    }

    // Waits for a string and hands it over. Empty only once the queue is
    // drained (closed and empty).
    message pop() noexcept { return message(buff_chan_pop(chan_)); }

    // The front string if there is one, without waiting; otherwise empty.
    message try_pop() noexcept { return message(buff_chan_try_pop(chan_)); }

    // Waits at most `timeout`, on the steady clock, for a string. Empty when
    // nothing came in time, or when the queue is drained: drained() says
    // which, and a consumer stops on drained(). A timeout at or below zero
    // only looks; one too long for the clock waits without end.
    template <class Rep, class Period>
    message pop_for(const std::chrono::duration<Rep, Period> &timeout) noexcept
    {
        char *msg = nullptr;
        (void)buff_chan_pop_timed(chan_, &msg, detail::timeout_ns(timeout));
        return message(msg);
    }

    // Waits until `deadline`, on its own clock, for a string; empty as for
    // pop_for. A deadline already past only looks.
    template <class Clock, class Duration>
    message pop_until(const std::chrono::time_point<Clock, Duration> &deadline) noexcept
    {
        for (;;) {
            char *msg = nullptr;
            const int err = buff_chan_pop_timed(chan_, &msg, detail::timeout_until(deadline));
            if (err != ETIMEDOUT || !(Clock::now() < deadline))
                return message(msg);
        }
    }

    // Waits for at least one string, or for close(), then takes every string
    // waiting, in constant time, and counts them. Empty only once drained.
    queue pop_all() noexcept { return queue::from_channel(buff_chan_pop_all(chan_, unbounded)); }

    // The same, taking at most `max` strings, in order. Throws
    // std::invalid_argument for a max of 0.
    queue pop_all(size_type max)
    {
        if (max == 0)
            detail::fail<std::invalid_argument>("buff::blocking_queue::pop_all", "a max of 0");
        return queue::from_channel(buff_chan_pop_all(chan_, max));
    }

    // pop_all(max), waiting at most `timeout`; empty as for pop_for.
    template <class Rep, class Period>
    queue pop_all_for(const std::chrono::duration<Rep, Period> &timeout, size_type max = unbounded)
    {
        if (max == 0)
            detail::fail<std::invalid_argument>("buff::blocking_queue::pop_all_for", "a max of 0");
        struct buff_queue chain = {nullptr, nullptr};
        (void)buff_chan_pop_all_timed(chan_, max, &chain, detail::timeout_ns(timeout));
        return queue::from_channel(chain);
    }

    // Refuses every push from now on, for good, and wakes every waiter,
    // pushers and poppers; what is already in can still be popped. Closing
    // again does nothing.
    void close() noexcept { buff_chan_close(chan_); }

    // Whether close() has been called.
    [[nodiscard]] bool closed() const noexcept { return buff_chan_closed(chan_) != 0; }

    // Whether the queue is closed and empty: once true, true for good.
    [[nodiscard]] bool drained() const noexcept { return buff_chan_drained(chan_) != 0; }

    // How many strings wait now; other threads may change it at once.
    [[nodiscard]] size_type size() const noexcept { return buff_chan_size(chan_); }

    // Whether no string waits now; other threads may change it at once.
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }

    // The capacity it was made with: unbounded for none.
    [[nodiscard]] size_type capacity() const noexcept { return buff_chan_capacity(chan_); }

    // How many bytes the strings waiting now take, strlen + 1 each (a
    // snapshot); never above byte_capacity() but for a string or batch let
    // into an empty queue alone. 0 for a queue without a byte limit, which
    // does not count them.
    [[nodiscard]] size_type bytes() const noexcept { return buff_chan_bytes(chan_); }

    // The byte limit it was made with: unbounded for none.
    [[nodiscard]] size_type byte_capacity() const noexcept { return buff_chan_byte_capacity(chan_); }

    // The channel, for C code that shares the queue; it stays this queue's.
    [[nodiscard]] struct buff_chan *native_handle() noexcept { return chan_; }

private:
    // Whether a push of a string of `length` characters would be refused now
    // for want of room: the strings or their bytes at the limit, and the
    // queue not empty. A snapshot; the channel decides for what it lets by.
    [[nodiscard]] bool full_for(std::size_t length) const noexcept
    {
        const size_type strings = size();
        if (strings >= capacity())
            return true;
        const size_type most = byte_capacity();
        if (most == unbounded || strings == 0)
            return false;
        const size_type in = bytes();
        return in >= most || length >= most - in; // length + 1 > most - in, with no overflow
    }

    // What a refused push's result says: closed, full or timeout.
    static status refusal(int err) noexcept
    {
        if (err == EPIPE)
            return status::closed;
        return err == EAGAIN ? status::full : status::timeout;
    }

    // What a push's result means for msg: taken (ok), or still the caller's.
    static status hand_over(int err, message &msg, const char *member)
    {
        if (err == 0) {
            (void)msg.release(); // NOLINT(bugprone-unused-return-value): the channel holds it now
            return status::ok;
        }
        if (err == EINVAL)
            detail::fail<std::invalid_argument>(member, "a push of an empty message");
        if (err == ENOMEM)
            detail::fail_alloc(member);
        return refusal(err);
    }

    // The same for a batch: the channel left its anchor as {0} if it took it.
    static status hand_over_all(int err, queue &batch, const char *member)
    {
        if (err == 0) {
            batch.size_ = 0;
            return status::ok;
        }
        if (err == EINVAL)
            detail::fail<std::invalid_argument>(member, "a batch holding a null string");
        if (err == ENOMEM)
            detail::fail_alloc(member);
        return refusal(err);
    }

    struct buff_chan *chan_;
};

} // namespace buff

#endif // C++17
#endif // MSGBUFFER_HPP
