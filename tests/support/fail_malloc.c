/* SPDX-License-Identifier: MIT */
/* fail_malloc.c - the wrapper behind fail_malloc.h.
 *
 * The linker sends every call of malloc from the objects linked into the test
 * (the buffer's among them) here; calls from inside the C library, such as
 * strdup's, do not pass through. A failed call sets errno to ENOMEM, as
 * glibc's does, or leaves it as it was, as C's malloc may: the code under
 * test must set what it reports, and leave alone what it does not. */
#include "fail_malloc.h"

#include <errno.h>
#include <stddef.h>

/* The names are the linker's --wrap convention. */
void *__real_malloc(size_t size); /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
void *__wrap_malloc(size_t size); /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */

static long calls_left;
static int sets_errno;
static _Thread_local void (*next_stall)(void);

void fail_malloc_at(long nth)
{
    calls_left = nth;
    sets_errno = 1;
}

void fail_malloc_leaving_errno_at(long nth)
{
    calls_left = nth;
    sets_errno = 0;
}

void stall_next_malloc(void (*stall)(void))
{
    next_stall = stall;
}

void *__wrap_malloc(size_t size) /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
{
    if (next_stall != NULL) {
        void (*stall)(void) = next_stall;
        next_stall = NULL;
        stall();
    }
    if (calls_left > 0 && --calls_left == 0) {
        if (sets_errno)
            errno = ENOMEM;
        return NULL;
    }
    return __real_malloc(size);
}
