/* SPDX-License-Identifier: MIT */
/* header_check.c - msgbuffer.h as C89 to C2x and C++98 to C++20 compile it, and the misuse it lets them catch.
 *
 * check_header.cmake compiles this file in each dialect with
 * -pedantic-errors -Wall -Wextra -Werror: as it stands it must compile, with
 * MSGBUFFER_CHECK_DROPPED (a pop's string dropped) or
 * MSGBUFFER_CHECK_DROPPED_TRY_PUSH or MSGBUFFER_CHECK_DROPPED_CHAN_PUSH (a
 * push's result dropped) it must fail where the dialect has [[nodiscard]],
 * and with MSGBUFFER_CHECK_NULL_ANCHOR (a literal null anchor) it must fail
 * everywhere. */
#include <stddef.h>

#include "msgbuffer.h"

static struct buff_queue static_queue; /* static storage: an empty queue */

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
static struct buff_chan *static_chan;
static char *static_msg;
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
/* Every function is noexcept to C++ callers: one assertion a call, so that
 * every clang-format lays it out alike. */
#define CHECK_NOEXCEPT(call) static_assert(noexcept(call), #call " is noexcept")
CHECK_NOEXCEPT(buff_push(NULL));
CHECK_NOEXCEPT(buff_pop());
CHECK_NOEXCEPT(buff_push_head(NULL));
CHECK_NOEXCEPT(buff_pop_head());
CHECK_NOEXCEPT(buff_count());
CHECK_NOEXCEPT(buff_freeall());
CHECK_NOEXCEPT(buff_push_r(&msgbuffer, NULL));
CHECK_NOEXCEPT(buff_pop_r(&msgbuffer));
CHECK_NOEXCEPT(buff_push_head_r(&msgbuffer, NULL));
CHECK_NOEXCEPT(buff_pop_head_r(&msgbuffer));
CHECK_NOEXCEPT(buff_count_r(&msgbuffer));
CHECK_NOEXCEPT(buff_freeall_r(&msgbuffer));
CHECK_NOEXCEPT(buff_push_q(&static_queue, NULL));
CHECK_NOEXCEPT(buff_pop_q(&static_queue));
CHECK_NOEXCEPT(buff_push_head_q(&static_queue, NULL));
CHECK_NOEXCEPT(buff_pop_head_q(&static_queue));
CHECK_NOEXCEPT(buff_count_q(&static_queue));
CHECK_NOEXCEPT(buff_freeall_q(&static_queue));
CHECK_NOEXCEPT(buff_try_push_q(&static_queue, NULL));
CHECK_NOEXCEPT(buff_try_push_head_q(&static_queue, NULL));
CHECK_NOEXCEPT(buff_splice_q(&static_queue, &static_queue));
CHECK_NOEXCEPT(buff_chan_new(1));
CHECK_NOEXCEPT(buff_chan_free(NULL));
CHECK_NOEXCEPT(buff_chan_push(static_chan, NULL));
CHECK_NOEXCEPT(buff_chan_try_push(static_chan, NULL));
CHECK_NOEXCEPT(buff_chan_push_timed(static_chan, static_msg, 0));
CHECK_NOEXCEPT(buff_chan_push_all(static_chan, &static_queue));
CHECK_NOEXCEPT(buff_chan_try_push_all(static_chan, &static_queue));
CHECK_NOEXCEPT(buff_chan_push_all_timed(static_chan, &static_queue, 0));
CHECK_NOEXCEPT(buff_chan_pop(static_chan));
CHECK_NOEXCEPT(buff_chan_try_pop(static_chan));
CHECK_NOEXCEPT(buff_chan_pop_timed(static_chan, &static_msg, 0));
CHECK_NOEXCEPT(buff_chan_pop_all(static_chan, 1));
CHECK_NOEXCEPT(buff_chan_pop_all_timed(static_chan, 1, &static_queue, 0));
CHECK_NOEXCEPT(buff_chan_close(static_chan));
CHECK_NOEXCEPT(buff_chan_closed(static_chan));
CHECK_NOEXCEPT(buff_chan_drained(static_chan));
CHECK_NOEXCEPT(buff_chan_size(static_chan));
CHECK_NOEXCEPT(buff_chan_capacity(static_chan));
#endif

int main(void)
{
    struct buff_node *mine = NULL;
#ifdef __cplusplus
    struct buff_queue q = {}; /* {0} is as empty, but g++ -Wextra asks for every member */
#else
    struct buff_queue q = {0};
#endif
    struct buff_queue spelled_out = {NULL, NULL};
    char *msg;
    int count;

    buff_push(NULL);
    buff_push_head(NULL);
    msg = buff_pop();
    (void)buff_pop_head();
    count = buff_count();
    buff_freeall();

    buff_push_r(&mine, msg);
    buff_push_head_r(&mine, NULL);
    msg = buff_pop_r(&mine);
    (void)buff_pop_head_r(&mine);
    count += buff_count_r(&mine);
    buff_freeall_r(&mine);

    buff_push_q(&q, msg);
    buff_push_head_q(&spelled_out, NULL);
    buff_push_head_q(&static_queue, NULL);
    if (buff_try_push_q(&q, NULL) != 0 || buff_try_push_head_q(&q, NULL) != 0)
        count++;
    buff_splice_q(&spelled_out, &q);
    msg = buff_pop_q(&q);
    (void)buff_pop_head_q(&spelled_out);
    count += buff_count_q(&static_queue);
    buff_freeall_q(&static_queue);
    buff_freeall_q(&spelled_out);

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
    {
        /* The channel, where the dialect has <stdint.h>. */
        static_chan = buff_chan_new(BUFF_CHAN_UNBOUNDED);
        if (static_chan != NULL) {
            if (buff_chan_push_timed(static_chan, msg, BUFF_CHAN_FOREVER) != 0)
                count++;
            q = buff_chan_pop_all(static_chan, 1);
            msg = buff_pop_q(&q);
            if (buff_chan_pop_timed(static_chan, &static_msg, 0) == 0)
                count++;
            buff_chan_close(static_chan);
            count += (int)buff_chan_size(static_chan) + buff_chan_drained(static_chan);
            buff_chan_free(static_chan);
        }
    }
#endif

#ifdef MSGBUFFER_CHECK_DROPPED
    buff_pop_r(&mine);
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_TRY_PUSH
    buff_try_push_q(&q, msg);
#endif
#ifdef MSGBUFFER_CHECK_DROPPED_CHAN_PUSH
    buff_chan_push(static_chan, msg);
#endif
#ifdef MSGBUFFER_CHECK_NULL_ANCHOR
    buff_push_r(NULL, msg);
#endif
    return count + (msg != NULL);
}
