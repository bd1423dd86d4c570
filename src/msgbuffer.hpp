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
//   buff::blocking_queue  a queue for threads: pushes never wait, pops wait
//                         for a string or for close()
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
// a message argument with the caller.
//
// The namespace is buff. An entity named buff at global scope (a variable,
// a function, a type) conflicts with it; one in a namespace or a function of
// the caller's does not. A program that includes this header needs the C++
// runtime, as any C++ program does; the library itself still does not.
#ifndef MSGBUFFER_HPP
#define MSGBUFFER_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "msgbuffer.hpp is the C++17 interface; C and earlier C++ include msgbuffer.h"
#endif

#include "msgbuffer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace buff {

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
    if (s.size() == SIZE_MAX)
        throw std::bad_alloc();
    char *msg = static_cast<char *>(std::malloc(s.size() + 1));
    if (msg == nullptr)
        throw std::bad_alloc();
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

    size_type size() const noexcept { return size_; }

    // The front (top) string, or null when the queue is empty.
    const char *front() const noexcept { return chain_.top != nullptr ? chain_.top->msg : nullptr; }

    // The back (head) string, or null when the queue is empty.
    const char *back() const noexcept { return chain_.head != nullptr ? chain_.head->msg : nullptr; }

    // Adds msg at the back, which then owns it. Throws std::invalid_argument
    // for an empty message and std::bad_alloc if no element can be had; msg
    // is then still the caller's.
    void push_back(message &&msg) { push(msg, buff_try_push_head_q); }

    // Adds msg at the front, as push_back does at the back.
    void push_front(message &&msg) { push(msg, buff_try_push_q); }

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

    // Frees every string; the queue is empty and ready for use.
    void clear() noexcept
    {
        buff_freeall_q(&chain_);
        size_ = 0;
    }

    const_iterator begin() const noexcept { return const_iterator(chain_.top); }

    // NOLINTNEXTLINE(readability-convert-member-functions-to-static): a container's end() is a member
    const_iterator end() const noexcept { return const_iterator(); }

    const_iterator cbegin() const noexcept { return begin(); }

    const_iterator cend() const noexcept { return end(); }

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
    // leaving chain as it was, if a string in it is null or its head is not
    // its last element.
    [[nodiscard]] static queue adopt(struct buff_queue &chain)
    {
        size_type length = 0;
        const struct buff_node *last = nullptr;
        for (const struct buff_node *node = chain.top; node != nullptr; node = node->link) {
            if (node->msg == nullptr)
                throw std::invalid_argument("buff::queue::adopt: the chain holds a null string");
            last = node;
            ++length;
        }
        if (chain.head != last)
            throw std::invalid_argument("buff::queue::adopt: the chain's head is not its last element");
        queue q;
        q.chain_ = chain;
        q.size_ = length;
        chain = {nullptr, nullptr};
        return q;
    }

private:
    using try_push_function = int (*)(struct buff_queue *, char *) noexcept;

    void push(message &msg, try_push_function try_push)
    {
        if (!msg)
            throw std::invalid_argument("buff::queue: a push of an empty message");
        if (try_push(&chain_, msg.get()) != 0)
            throw std::bad_alloc();
        (void)msg.release(); // NOLINT(bugprone-unused-return-value): the chain holds it now
        ++size_;
    }

    struct buff_queue chain_ = {nullptr, nullptr};
    size_type size_ = 0;
};

// A queue for threads: any number of producers and consumers may call any
// member but the destructor at once. It is unbounded, so a push never waits;
// pop and pop_all wait for a string or for close(). Neither copyable nor
// movable. Close it and join the threads that use it before it is
// destroyed; the destructor frees whatever is left. The lock is held only
// to move pointers and to free a popped element: a push allocates before it
// takes the lock.
class blocking_queue {
public:
    blocking_queue() = default;
    blocking_queue(const blocking_queue &) = delete;
    blocking_queue &operator=(const blocking_queue &) = delete;
    ~blocking_queue() = default;

    // Adds msg at the back and wakes one waiter; returns true. Once the queue
    // is closed, returns false and msg is still the caller's, unchanged.
    // Throws std::invalid_argument for an empty message and std::bad_alloc,
    // leaving msg with the caller.
    [[nodiscard]] bool push(message &&msg)
    {
        queue one;
        one.push_back(std::move(msg));
        if (!splice_in(one)) {
            msg = one.pop_front(); // the same pointer, back to its owner
            return false;
        }
        cond_.notify_one();
        return true;
    }

    // Adds a copy of s, as push(message &&) does; once closed, the copy is
    // freed and the result is false.
    [[nodiscard]] bool push(std::string_view s) { return push(copy(s)); }

    template <class Arg, detail::if_char_pointer<Arg> = 0>
    bool push(Arg &&) = delete; // hand a char * over as buff::message(p), or copy it as std::string_view(p)

    // Moves the whole batch to the back in constant time, leaves batch empty,
    // wakes every waiter if it held anything, and returns true. Once the
    // queue is closed, returns false and leaves batch unchanged.
    [[nodiscard]] bool push_all(queue &batch)
    {
        const bool any = !batch.empty();
        if (!splice_in(batch))
            return false;
        if (any)
            cond_.notify_all();
        return true;
    }

    // Waits for a string and hands it over. Empty only once the queue is
    // closed and drained.
    message pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return ready(); });
        return items_.pop_front();
    }

    // The front string if there is one, without waiting; otherwise empty.
    message try_pop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.pop_front();
    }

    // Waits at most `timeout`, on the steady clock, for a string. Empty when
    // none came in time, or when the queue is closed and drained: closed()
    // tells which.
    template <class Rep, class Period>
    message pop_for(const std::chrono::duration<Rep, Period> &timeout)
    {
        using clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> lock(mutex_);
        if (timeout <= timeout.zero())
            return items_.pop_front();
        const clock::time_point now = clock::now();
        // Compared as floating point, so that a timeout past the clock's
        // range (hours::max(), say) waits without end rather than overflow.
        using seconds = std::chrono::duration<long double>;
        if (seconds(timeout) >= seconds(clock::time_point::max() - now))
            cond_.wait(lock, [this] { return ready(); });
        else
            cond_.wait_until(lock, now + std::chrono::ceil<clock::duration>(timeout), [this] { return ready(); });
        return items_.pop_front();
    }

    // Waits for at least one string, or for close(), then takes every string
    // waiting, in constant time. Empty only once closed and drained.
    queue pop_all()
    {
        queue all;
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return ready(); });
        all.swap(items_);
        return all;
    }

    // Refuses every push from now on, for good, and wakes every waiter;
    // what is already in can still be popped. Closing again does nothing.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        cond_.notify_all();
    }

    // Whether close() has been called.
    [[nodiscard]] bool closed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // How many strings wait now; other threads may change it at once.
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    // What ends a wait: a string to take, or a closed queue.
    bool ready() const noexcept { return !items_.empty() || closed_; }

    // Splices batch in under the lock unless the queue is closed; the wake-up
    // is the caller's, after the lock is released.
    bool splice_in(queue &batch)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        items_.splice_back(batch);
        return true;
    }

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    queue items_;
    bool closed_ = false;
};

} // namespace buff

#endif // MSGBUFFER_HPP
