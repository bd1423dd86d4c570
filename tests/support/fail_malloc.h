/* SPDX-License-Identifier: MIT */
/* fail_malloc.h - makes a chosen call of malloc fail, in a test linked with -Wl,--wrap=malloc. */
#ifndef MSGBUFFER_TESTS_FAIL_MALLOC_H
#define MSGBUFFER_TESTS_FAIL_MALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

/* The nth call of malloc from now returns null (1 is the next call); 0 disarms. */
void fail_malloc_at(long nth);

#ifdef __cplusplus
}
#endif

#endif
