// SPDX-License-Identifier: MIT
// buffer_forms.h - the two forms the buffer's behaviour is checked in: the process-wide buffer and one a caller owns.
#ifndef MSGBUFFER_TESTS_BUFFER_FORMS_H
#define MSGBUFFER_TESTS_BUFFER_FORMS_H

#include <ostream>

#include "msgbuffer.h"

// The anchor of the tests' own buffer. The fixture checks that every test
// finds it empty and leaves it so, as it does msgbuffer.
inline struct buff_node *owned_anchor = nullptr;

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

#endif
