/* SPDX-License-Identifier: MIT */
/* fail_malloc.h - makes a chosen call of malloc fail or stall, and the next pthread_cond_init fail, in a test linked
 * with -Wl,--wrap=malloc,--wrap=pthread_cond_init. */
#ifndef MSGBUFFER_TESTS_FAIL_MALLOC_H
#define MSGBUFFER_TESTS_FAIL_MALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

/* The nth call of malloc from now returns null (1 is the next call), with
 * errno set to ENOMEM, as glibc's malloc sets it; 0 disarms. A test that
 * checks that errno is left alone sees what a real failure does to it. */
void fail_malloc_at(long nth);

/* The same, but the failed call leaves errno as it was, as C's malloc may:
 * a test that expects ENOMEM sees what the code under test set itself. */
void fail_malloc_leaving_errno_at(long nth);

/* The calling thread's next call of malloc calls stall() first, and then
 * allocates: a thread stopped in the middle of an allocation, with whatever
 * it holds. Null disarms. */
void stall_next_malloc(void (*stall)(void));

/* Where fail is 1, the next call of pthread_cond_init, from any thread,
 * fails with ENOMEM, as POSIX lets it where no memory is left for the
 * condition variable, and the calls after it go through; 0 disarms. */
void fail_next_cond_init(int fail);

#ifdef __cplusplus
}
#endif

#endif
