/* SPDX-License-Identifier: MIT */
/* alloc_count.c - malloc and its kin, counted: the heap's calls and bytes, for the channel benchmarks'
 * allocations a job. Each forwards to glibc's own; linked only into msgbuffer_chan_allocs. */

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

/* glibc's allocator under its own names. */
void *__libc_malloc(size_t size);                 /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
void *__libc_calloc(size_t n, size_t size);       /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
void *__libc_realloc(void *p, size_t size);       /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
void *__libc_memalign(size_t align, size_t size); /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
void __libc_free(void *p);                        /* NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */

void *malloc(size_t size);
void *calloc(size_t n, size_t size);
void *realloc(void *p, size_t size);
void *memalign(size_t align, size_t size);
void *aligned_alloc(size_t align, size_t size);
int posix_memalign(void **p, size_t align, size_t size);
void free(void *p);
void msgbuffer_bench_heap_use(uint64_t *calls, uint64_t *bytes);

/* Neither total is ever lowered, and free takes nothing off. They say how much was asked for, not
   how much is live, so a caller reads them before and after a run and subtracts. */
static atomic_uint_fast64_t heap_calls;
static atomic_uint_fast64_t heap_bytes;

/* Runs inside malloc, so it must not allocate itself, or it would call itself without end. Relaxed
   order is enough because the totals guard no other data, and run_pool takes its second reading
   after joining its threads, which makes their additions visible. */
static void count(size_t size)
{
    atomic_fetch_add_explicit(&heap_calls, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&heap_bytes, size, memory_order_relaxed);
}

/* The two loads are separate, so a reading taken while other threads allocate may pair a call with
   bytes not yet added. */
void msgbuffer_bench_heap_use(uint64_t *calls, uint64_t *bytes)
{
    *calls = atomic_load_explicit(&heap_calls, memory_order_relaxed);
    *bytes = atomic_load_explicit(&heap_bytes, memory_order_relaxed);
}

void *malloc(size_t size)
{
    /* Counted before the request is made, so one that fails still counts. */
    count(size);
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    /* The whole new size is added, not the growth: taking a block from 100 to 150 bytes adds one
       call and 150 bytes. */
    count(size);
    return __libc_realloc(p, size);
}

void *memalign(size_t align, size_t size)
{
    count(size);
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size)
{
    count(size);
    return __libc_memalign(align, size);
}

int posix_memalign(void **p, size_t align, size_t size)
{
    /* The result waits in q so that the caller's pointer is written on success alone; a failure
       leaves *p as it was. */
    void *q;
    count(size);
    q = __libc_memalign(align, size);
    if (q == NULL)
        return 12; /* ENOMEM */
    *p = q;
    return 0;
}

void free(void *p)
{
    /* Replaced together with the allocating calls, so that their blocks go back to the allocator
       they came from. */
    __libc_free(p);
}
