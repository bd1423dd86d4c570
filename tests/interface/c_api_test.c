/* SPDX-License-Identifier: MIT */
/* c_api_test.c - the buffer used from C: the header compiles as C and the library links with the C compiler. */
#define _POSIX_C_SOURCE 200809L /* for strdup. NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "msgbuffer.h"

static int failures;

static void check(int ok, const char *what, int line)
{
    if (!ok) {
        fprintf(stderr, "c_api_test.c:%d: %s\n", line, what);
        failures++;
    }
}

#define CHECK(cond) check((cond), #cond, __LINE__)

int main(void)
{
    /* The record is two pointers, the string first, as C callers read it. */
    CHECK(offsetof(struct buff_node, msg) == 0);
    CHECK(offsetof(struct buff_node, link) == sizeof(char *));
    CHECK(sizeof(struct buff_node) == 2 * sizeof(void *));

    CHECK(msgbuffer == NULL);
    CHECK(buff_count() == 0);
    CHECK(buff_pop() == NULL);

    char *x = strdup("x");
    char *y = strdup("y");
    char *z = strdup("z");
    buff_push(x);
    buff_push(y);
    buff_push_head(z);
    if (buff_count() != 3 || msgbuffer == NULL || msgbuffer->link == NULL || msgbuffer->link->link == NULL) {
        fputs("c_api_test: the chain is not three long, giving up\n", stderr);
        return EXIT_FAILURE;
    }
    CHECK(msgbuffer->msg == y);
    CHECK(msgbuffer->link->msg == x);
    CHECK(msgbuffer->link->link->msg == z && msgbuffer->link->link->link == NULL);

    char *head = buff_pop_head();
    char *top = buff_pop();
    CHECK(head == z);
    CHECK(top == y);
    CHECK(buff_count() == 1);
    free(head);
    free(top);

    buff_push(NULL);
    CHECK(buff_count() == 2);
    buff_freeall();
    CHECK(msgbuffer == NULL);
    CHECK(buff_count() == 0);

    /* Two buffers of one's own beside the process-wide one; buff_count_r
     * takes &mine with no cast. */
    struct buff_node *queue = NULL;
    struct buff_node *stack = NULL;
    char *first = strdup("first");
    char *second = strdup("second");
    buff_push_r(&queue, first);
    buff_push_r(&queue, second);
    buff_push_head_r(&stack, strdup("bottom"));
    buff_push_r(&stack, NULL);
    CHECK(buff_count_r(&queue) == 2);
    CHECK(buff_count_r(&stack) == 2);
    CHECK(buff_count() == 0 && msgbuffer == NULL);
    char *out = buff_pop_head_r(&queue);
    CHECK(out == first);
    free(out);
    out = buff_pop_r(&queue);
    CHECK(out == second);
    free(out);
    CHECK(queue == NULL && buff_pop_r(&queue) == NULL);
    buff_freeall_r(&stack);
    CHECK(stack == NULL && buff_count_r(&stack) == 0);

    /* A queue, zero-initialised as C callers write it: in at the head, out
     * at the top, first in first out, with its head kept in step. */
    struct buff_queue work = {0};
    first = strdup("first");
    second = strdup("second");
    buff_push_head_q(&work, first);
    CHECK(work.top == work.head && work.head->msg == first);
    buff_push_head_q(&work, second);
    CHECK(work.top->msg == first && work.head->msg == second && work.head->link == NULL);
    CHECK(buff_count_q(&work) == 2);
    out = buff_pop_q(&work);
    CHECK(out == first && work.top == work.head);
    free(out);
    buff_push_q(&work, NULL);
    out = buff_pop_head_q(&work);
    CHECK(out == second && work.head == work.top && work.top->msg == NULL);
    free(out);
    buff_freeall_q(&work);
    CHECK(work.top == NULL && work.head == NULL && buff_pop_q(&work) == NULL);

    /* A channel, from C: a string and a batch through it, then close. */
    {
        struct buff_chan *chan = buff_chan_new(2);
        struct buff_queue batch = {0};
        char *msg = NULL;
        CHECK(chan != NULL);
        if (chan != NULL) {
            first = strdup("one");
            second = strdup("two");
            CHECK(buff_chan_push(chan, first) == 0);
            buff_push_head_q(&batch, second);
            CHECK(buff_chan_try_push_all(chan, &batch) == 0 && batch.top == NULL);
            CHECK(buff_chan_try_push(chan, NULL) == EINVAL);
            CHECK(buff_chan_size(chan) == 2 && buff_chan_capacity(chan) == 2);
            CHECK(buff_chan_pop_timed(chan, &msg, 0) == 0 && msg == first);
            free(msg);
            buff_chan_close(chan);
            batch = buff_chan_pop_all(chan, BUFF_CHAN_UNBOUNDED);
            CHECK(batch.top != NULL && batch.top->msg == second);
            buff_freeall_q(&batch);
            CHECK(buff_chan_drained(chan) == 1 && buff_chan_pop(chan) == NULL);
            buff_chan_free(chan);
        }
    }

    if (failures != 0)
        return EXIT_FAILURE;
    puts("c_api_test: all checks passed");
    return EXIT_SUCCESS;
}
