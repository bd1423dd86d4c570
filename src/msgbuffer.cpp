// msgbuffer.cpp - the process-wide message buffer: a singly linked chain of owned strings.
//
// Written in the C subset of C++ on purpose: nothing here needs the C++ runtime,
// so C programs link the library with the C compiler alone.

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

static struct buff_node *new_node(char *msg, struct buff_node *link, const char *operation)
{
    struct buff_node *node = static_cast<struct buff_node *>(malloc(sizeof *node));
    if (node == NULL)
        out_of_memory(operation);
    node->msg = msg;
    node->link = link;
    return node;
}

void buff_push(char *msg)
{
    msgbuffer = new_node(msg, msgbuffer, "buff_push");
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
    int count = 0;
    // Stopping at INT_MAX gives the saturated answer without walking on.
    for (const struct buff_node *node = msgbuffer; node != NULL && count < INT_MAX; node = node->link)
        count++;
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
    struct buff_node *node = new_node(msg, NULL, "buff_push_head");
    if (msgbuffer == NULL) {
        msgbuffer = node;
        return;
    }
    struct buff_node *last = msgbuffer;
    while (last->link != NULL)
        last = last->link;
    last->link = node;
}
