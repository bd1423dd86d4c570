// SPDX-License-Identifier: MIT
// buffer_forms.h - the forms the buffer's behaviour is checked in: the process-wide buffer, one a caller owns, a queue.
#ifndef MSGBUFFER_TESTS_BUFFER_FORMS_H
#define MSGBUFFER_TESTS_BUFFER_FORMS_H

#include <gtest/gtest.h>

#include <ostream>

#include "msgbuffer.h"

// The anchor of the tests' own buffer. The fixture checks that every test
// finds it empty and leaves it so, as it does msgbuffer.
inline struct buff_node *owned_anchor = nullptr;
// The tests' own queue, zero-initialised as a caller's static queue is.
inline struct buff_queue owned_queue;

// The queue whose top is *anchor. top is the first member of a
// standard-layout struct, so the two addresses are interchangeable, and a
// queue's form can pass its anchor around as any other form does.
inline struct buff_queue *queue_of(struct buff_node **anchor)
{
    return reinterpret_cast<struct buff_queue *>(anchor); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

inline const struct buff_queue *queue_of(struct buff_node *const *anchor)
{
    return reinterpret_cast<const struct buff_queue *>(anchor); // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// One form's six operations, each taking the anchor that form works on.
struct form {
    const char *name;
    struct buff_node **anchor;
    void (*push)(struct buff_node **, char *);
    char *(*pop)(struct buff_node **);
    void (*push_head)(struct buff_node **, char *);
    char *(*pop_head)(struct buff_node **);
    int (*count)(struct buff_node *const *);
    void (*freeall)(struct buff_node **);
    // The anchor is a queue's top, and the queue's head must be kept in step.
    bool is_queue = false;
};

inline void PrintTo(const form &f, std::ostream *os)
{
    *os << f.name;
}

// The six process-wide functions, which take no anchor: they act on msgbuffer.
inline const form process_wide = {
    "ProcessWide",
    &msgbuffer,
    [](struct buff_node ** /*msgbuffer*/, char *msg) { buff_push(msg); },
    [](struct buff_node ** /*msgbuffer*/) { return buff_pop(); },
    [](struct buff_node ** /*msgbuffer*/, char *msg) { buff_push_head(msg); },
    [](struct buff_node ** /*msgbuffer*/) { return buff_pop_head(); },
    [](struct buff_node *const * /*msgbuffer*/) { return buff_count(); },
    [](struct buff_node ** /*msgbuffer*/) { buff_freeall(); },
};

// The _r functions on the tests' own anchor.
inline const form owned = {
    "Owned", &owned_anchor, buff_push_r, buff_pop_r, buff_push_head_r, buff_pop_head_r, buff_count_r, buff_freeall_r,
};

// The _q functions on the queue whose top `anchor` is.
inline form queue_form(const char *name, struct buff_queue *q)
{
    return {
        name,
        &q->top,
        [](struct buff_node **anchor, char *msg) { buff_push_q(queue_of(anchor), msg); },
        [](struct buff_node **anchor) { return buff_pop_q(queue_of(anchor)); },
        [](struct buff_node **anchor, char *msg) { buff_push_head_q(queue_of(anchor), msg); },
        [](struct buff_node **anchor) { return buff_pop_head_q(queue_of(anchor)); },
        [](struct buff_node *const *anchor) { return buff_count_q(queue_of(anchor)); },
        [](struct buff_node **anchor) { buff_freeall_q(queue_of(anchor)); },
        true,
    };
}

// The _q functions on the tests' own queue.
inline const form queue = queue_form("Queue", &owned_queue);

// The same queue, with its adds through buff_try_push_q and
// buff_try_push_head_q, which must do what the plain adds do and return 0.
inline form queue_try_form(const char *name, struct buff_queue *q)
{
    form f = queue_form(name, q);
    f.push = [](struct buff_node **anchor, char *msg) {
        if (buff_try_push_q(queue_of(anchor), msg) != 0)
            ADD_FAILURE() << "buff_try_push_q failed with memory to spare";
    };
    f.push_head = [](struct buff_node **anchor, char *msg) {
        if (buff_try_push_head_q(queue_of(anchor), msg) != 0)
            ADD_FAILURE() << "buff_try_push_head_q failed with memory to spare";
    };
    return f;
}

inline const form queue_try = queue_try_form("QueueTry", &owned_queue);

#endif
