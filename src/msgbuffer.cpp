// SPDX-License-Identifier: MIT
// msgbuffer.cpp - the message buffer: chains of owned strings, the process-wide one, any a caller owns, and queues.
//
// C++17 that uses only the C library: nothing here needs the C++ runtime, so
// the library links as C and C programs link it with the C compiler alone.
//
// Each operation is written once, over the anchor it is given: the
// process-wide functions pass &msgbuffer, the _r functions the caller's
// anchor, the _q functions their queue's top. The helpers are inlined into
// every form, so that a form pays for no indirection it does not use, and
// the library keeps no state but the anchors: distinct anchors may be used
// from distinct threads.

// The header's non-null attribute is for callers: seen here, it would let
// the compiler delete the assertions that catch a null anchor.
#define MSGBUFFER_BUILDING_LIBRARY
#include "msgbuffer.h"
#include "chain.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

struct buff_node *msgbuffer; // static zero-initialisation: the buffer starts empty

namespace {

// No caller checks for a failed add, and the string would be lost without a
// trace, so running out of memory stops the process, as xmalloc-style
// allocators do. `operation` is the function the caller called.
[[noreturn]] void out_of_memory(const char *operation)
{
    fprintf(stderr, "msgbuffer: %s: out of memory\n", operation);
    abort();
}

// An element, or null with errno set when none can be allocated.
inline struct buff_node *try_new_node()
{
    struct buff_node *node = msgbuffer_chain::alloc_node();
    if (node == NULL)
        errno = ENOMEM; // POSIX's malloc sets it; C's need not
    return node;
}

inline struct buff_node *new_node(const char *operation)
{
    struct buff_node *node = try_new_node();
    if (node == NULL)
        out_of_memory(operation);
    return node;
}

// Makes `node`, holding msg, the top of the chain.
inline void link_at_top(struct buff_node **buf, struct buff_node *node, char *msg)
{
    node->msg = msg;
    node->link = *buf;
    *buf = node;
}

inline void push_at(struct buff_node **buf, char *msg, const char *operation)
{
    link_at_top(buf, new_node(operation), msg);
}

inline char *pop_at(struct buff_node **buf)
{
    struct buff_node *top = *buf;
    if (top == NULL)
        return NULL;
    char *msg = top->msg;
    *buf = top->link;
    free(top);
    return msg;
}

inline int count_at(const struct buff_node *node)
{
    // Two links a step, with the INT_MAX bound checked once a step. A check
    // on every link doubles the branches, and on short chains the loop's exit
    // is then mispredicted on every call, which costs more than the walk.
    int count = 0;
    while (node != NULL) {
        if (count >= INT_MAX - 1)
            return INT_MAX; // at least INT_MAX - 1 behind us and one more here
        node = node->link;
        if (node == NULL)
            return count + 1;
        node = node->link;
        count += 2;
    }
    return count;
}

// Removes the head element and returns its string; *new_head is then the
// element before it, or null when the chain is left empty. The callers
// assert that the buffer is not empty, each in its own terms; with NDEBUG an
// empty buffer gives null and stays as it is.
inline char *pop_head_at(struct buff_node **buf, struct buff_node **new_head)
{
    if (*buf == NULL)
        return NULL;

    struct buff_node *previous = *buf;
    struct buff_node *current = *buf;
    while (current->link != NULL) {
        previous = current;
        current = current->link;
    }

    char *msg = current->msg;
    // With one element, previous is the head itself and its link is already null.
    previous->link = NULL;
    if (current == *buf) {
        *buf = NULL;
        previous = NULL;
    }
    *new_head = previous;
    free(current);
    return msg;
}

// The chain's last element, or null for an empty chain.
inline struct buff_node *last_of(struct buff_node *node)
{
    if (node != NULL) {
        while (node->link != NULL)
            node = node->link;
    }
    return node;
}

// Links `node`, holding msg, behind `last`, the chain's last element (null
// when the chain is empty); `node` is the head now.
inline void link_after(struct buff_node **buf, struct buff_node *last, struct buff_node *node, char *msg)
{
    node->msg = msg;
    node->link = NULL;
    if (last == NULL)
        *buf = node;
    else
        last->link = node;
}

// Adds msg behind `last`, as link_after does, and returns the new element.
inline struct buff_node *push_after(struct buff_node **buf, struct buff_node *last, char *msg, const char *operation)
{
    struct buff_node *node = new_node(operation);
    link_after(buf, last, node, msg);
    return node;
}

inline void push_head_at(struct buff_node **buf, char *msg, const char *operation)
{
    push_after(buf, last_of(*buf), msg, operation);
}

} // namespace

void buff_push(char *msg) noexcept
{
    push_at(&msgbuffer, msg, "buff_push");
}

char *buff_pop(void) noexcept
{
    return pop_at(&msgbuffer);
}

int buff_count(void) noexcept
{
    return count_at(msgbuffer);
}

void buff_freeall(void) noexcept
{
    msgbuffer_chain::free_chain(&msgbuffer);
}

char *buff_pop_head(void) noexcept
{
    assert(msgbuffer != NULL);
    struct buff_node *new_head;
    return pop_head_at(&msgbuffer, &new_head);
}

void buff_push_head(char *msg) noexcept
{
    push_head_at(&msgbuffer, msg, "buff_push_head");
}

// A null anchor is the caller's error: each _r function asserts it, and
// checks nothing more, so that it costs what its process-wide form costs.

void buff_push_r(struct buff_node **buf, char *msg) noexcept
{
    assert(buf != NULL);
    push_at(buf, msg, "buff_push_r");
}

char *buff_pop_r(struct buff_node **buf) noexcept
{
    assert(buf != NULL);
    return pop_at(buf);
}

int buff_count_r(struct buff_node *const *buf) noexcept
{
    assert(buf != NULL);
    return count_at(*buf);
}

void buff_freeall_r(struct buff_node **buf) noexcept
{
    assert(buf != NULL);
    msgbuffer_chain::free_chain(buf);
}

char *buff_pop_head_r(struct buff_node **buf) noexcept
{
    assert(buf != NULL);
    assert(*buf != NULL);
    struct buff_node *new_head;
    return pop_head_at(buf, &new_head);
}

void buff_push_head_r(struct buff_node **buf, char *msg) noexcept
{
    assert(buf != NULL);
    push_head_at(buf, msg, "buff_push_head_r");
}

// A queue is a chain anchored in q->top, changed by the same helpers as any
// other, with q->head kept in step: null exactly when top is, otherwise the
// element whose link is null.

void buff_push_q(struct buff_queue *q, char *msg) noexcept
{
    assert(q != NULL);
    push_at(&q->top, msg, "buff_push_q");
    if (q->head == NULL)
        q->head = q->top;
}

char *buff_pop_q(struct buff_queue *q) noexcept
{
    assert(q != NULL);
    char *msg = pop_at(&q->top);
    if (q->top == NULL)
        q->head = NULL;
    return msg;
}

int buff_count_q(const struct buff_queue *q) noexcept
{
    assert(q != NULL);
    return count_at(q->top);
}

void buff_freeall_q(struct buff_queue *q) noexcept
{
    assert(q != NULL);
    msgbuffer_chain::free_chain(&q->top);
    q->head = NULL;
}

char *buff_pop_head_q(struct buff_queue *q) noexcept
{
    assert(q != NULL);
    assert(q->top != NULL);
    return pop_head_at(&q->top, &q->head);
}

void buff_push_head_q(struct buff_queue *q, char *msg) noexcept
{
    assert(q != NULL);
    q->head = push_after(&q->top, q->head, msg, "buff_push_head_q");
}

// The caller checks the result of a try push, so a failed allocation is
// reported, not fatal: nothing is printed, and the queue and the string are
// as they were.

int buff_try_push_q(struct buff_queue *q, char *msg) noexcept
{
    assert(q != NULL);
    struct buff_node *node = try_new_node();
    if (node == NULL)
        return -1;
    link_at_top(&q->top, node, msg);
    if (q->head == NULL)
        q->head = node;
    return 0;
}

int buff_try_push_head_q(struct buff_queue *q, char *msg) noexcept
{
    assert(q != NULL);
    struct buff_node *node = try_new_node();
    if (node == NULL)
        return -1;
    link_after(&q->top, q->head, node, msg);
    q->head = node;
    return 0;
}

void buff_splice_q(struct buff_queue *dst, struct buff_queue *src) noexcept
{
    assert(dst != NULL);
    assert(src != NULL);
    // Two anchors of one chain (a queue and a stale copy of it): the splice
    // would link the chain to itself.
    assert(dst == src || src->top == NULL || dst->top != src->top);
    if (dst == src || src->top == NULL)
        return;
    if (dst->head == NULL)
        dst->top = src->top;
    else
        dst->head->link = src->top;
    dst->head = src->head;
    src->top = NULL;
    src->head = NULL;
}
