// SPDX-License-Identifier: MIT
// msgbuffer.cpp - the process-wide message buffer: a singly linked chain of owned strings.
//
// C++17 that uses only the C library: nothing here needs the C++ runtime, so
// the library links as C and C programs link it with the C compiler alone.

#include "msgbuffer.h"

#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

struct buff_node *msgbuffer; // static zero-initialisation: the buffer starts empty

// No caller checks for a failed add, and the string would be lost without a
// trace, so running out of memory stops the process, as xmalloc-style
// allocators do.
[[noreturn]] static void out_of_memory(const char *operation)
{
    fprintf(stderr, "msgbuffer: %s: out of memory\n", operation);
    abort();
}

static struct buff_node *new_node(const char *operation)
{
    struct buff_node *node = static_cast<struct buff_node *>(malloc(sizeof *node));
    if (node == NULL)
        out_of_memory(operation);
    return node;
}

void buff_push(char *msg)
{
    struct buff_node *node = new_node("buff_push");
    node->msg = msg;
    node->link = msgbuffer;
    msgbuffer = node;
}

char *buff_pop(void)
{
    struct buff_node *top = msgbuffer;
    if (top == NULL)
        return NULL;
    char *msg = top->msg;
    msgbuffer = top->link;
    free(top);
    return msg;
}

int buff_count(void)
{
    // Two links a step, with the INT_MAX bound checked once a step. A check
    // on every link doubles the branches, and on short chains the loop's exit
    // is then mispredicted on every call, which costs more than the walk.
    int count = 0;
    const struct buff_node *node = msgbuffer;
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

void buff_freeall(void)
{
    struct buff_node *node = msgbuffer;
    while (node != NULL) {
        struct buff_node *next = node->link;
        free(node->msg);
        free(node);
        node = next;
    }
    msgbuffer = NULL;
}

char *buff_pop_head(void)
{
    assert(msgbuffer != NULL);
    if (msgbuffer == NULL)
        return NULL;

    struct buff_node *previous = msgbuffer;
    struct buff_node *current = msgbuffer;
    while (current->link != NULL) {
        previous = current;
        current = current->link;
    }

    char *msg = current->msg;
    // With one element, previous is the head itself and its link is already null.
    previous->link = NULL;
    if (current == msgbuffer)
        msgbuffer = NULL;
    free(current);
    return msg;
}

void buff_push_head(char *msg)
{
    struct buff_node *node = new_node("buff_push_head");
    node->msg = msg;
    node->link = NULL;
    if (msgbuffer == NULL) {
        msgbuffer = node;
        return;
    }
    struct buff_node *last = msgbuffer;
    while (last->link != NULL)
        last = last->link;
    last->link = node;
}
