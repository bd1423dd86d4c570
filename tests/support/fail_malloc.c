/* SPDX-License-Identifier: MIT */
/* fail_malloc.c - the wrapper behind fail_malloc.h.
 *
 * The linker sends every call of malloc from the objects linked into the test
 * (the buffer's among them) here; calls from inside the C library, such as
 * strdup's, do not pass through. A failed call leaves errno as it was: C's
 * malloc need not set it, so the code under test must set what it reports. */
#include "fail_malloc.h"

#include <stddef.h>

/* The names are the linker's --wrap convention. */
void *__real_malloc(size_t size); /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
void *__wrap_malloc(size_t size); /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */

static long calls_left;

void fail_malloc_at(long nth)
{
    calls_left = nth;
}

void *__wrap_malloc(size_t size) /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
{
    if (calls_left > 0 && --calls_left == 0)
        return NULL;
    return __real_malloc(size);
}
