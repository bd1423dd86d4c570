// SPDX-License-Identifier: MIT
// demo.cpp - the demonstration's sample strings, loaded into the buffer.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "msgbuffer.h"

// A null copy would be stored, then printed with %s: stop here instead.
static char *copy_sample(const char *literal)
{
    char *copy = strdup(literal);
    if (copy == NULL) {
        fputs("msgbuffer: fill_buffer: out of memory\n", stderr);
        exit(EXIT_FAILURE);
    }
    return copy;
}

// Adds the five samples to whatever the buffer holds: top to head, the new
// ones read qux, baz, bar, foo, then the old contents, then tail.
void fill_buffer(void)
{
    buff_push(copy_sample("foo"));
    buff_push(copy_sample("bar"));
    buff_push(copy_sample("baz"));
    buff_push(copy_sample("qux"));
    buff_push_head(copy_sample("tail"));
}
