/* SPDX-License-Identifier: MIT */
/* fail_malloc_preload.c - preloaded into a program, makes its Nth call of malloc fail.
 *
 * FAIL_MALLOC_AT=N picks the call, counted from the start of the process; unset
 * or 0, nothing fails. Calls from inside the C library (strdup's, stdio's)
 * arrive here too, since glibc lets a program replace malloc. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

/* glibc's own allocator, which this wrapper hands every other call to. */
void *__libc_malloc(size_t size); /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */

static long calls;
static long fail_at = -1;

void *malloc(size_t size)
{
    if (fail_at < 0) {
        const char *setting = getenv("FAIL_MALLOC_AT");
        fail_at = setting != NULL ? strtol(setting, NULL, 10) : 0;
    }
    if (++calls == fail_at) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
