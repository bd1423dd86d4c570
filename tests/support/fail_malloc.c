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
#include <pthread.h>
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

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __real_pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr);

static int cond_init_fails;

void fail_next_cond_init(int fail)
{
    __atomic_store_n(&cond_init_fails, fail, __ATOMIC_SEQ_CST);
}

/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
int __wrap_pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
    if (__atomic_exchange_n(&cond_init_fails, 0, __ATOMIC_SEQ_CST) != 0)
        return ENOMEM;
    return __real_pthread_cond_init(cond, attr);
}
