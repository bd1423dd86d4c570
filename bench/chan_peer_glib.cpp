// SPDX-License-Identifier: MIT
// chan_peer_glib.cpp - GLib's GAsyncQueue of char * in the channel's workloads, a job at a time. A job
// is a malloc'd copy of its text, as the channel's is; the end mark is a string of its own, never freed.

#include "chan_bench.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace chan_bench {

namespace {

// Known by its address, not its text: consumers compare pointers, so the same pointer can sit in
// the queue many times. It needs a real address because GAsyncQueue does not take NULL as an item.
char end_mark[] = "";

// Drops the one reference that g_async_queue_new gave. The queue was made without a destroy
// function for its items, so strings still in it would not be freed here.
struct async_queue_unref {
    void operator()(GAsyncQueue *q) const { g_async_queue_unref(q); }
};
using async_queue = std::unique_ptr<GAsyncQueue, async_queue_unref>;

async_queue make_async()
{
    return async_queue(g_async_queue_new());
}

char *copy_of(const char *text, std::size_t length)
{
    // The length leaves out the terminator, which is copied too: "a job" has length 5 and takes 6
    // bytes. job_log::take needs it to stop safely at the end of a text.
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr)
        std::abort();
    std::memcpy(copy, text, length + 1);
    return copy;
}

void produce(GAsyncQueue &q, int from, int to, int consumers)
{
    char text[64];
    for (int i = from; i < to; i++) {
        const std::size_t length = job_text(text, i);
        // Ownership of the copy goes into the queue with the pointer; the consumer that pops it
        // frees it.
        g_async_queue_push(&q, copy_of(text, length));
    }
    for (int c = 0; c < consumers; c++)
        g_async_queue_push(&q, end_mark);
}

void consume(GAsyncQueue &q, int producers, job_log &log)
{
    // Counting to `producers` makes the marks come out even. With 4 producers and 4 consumers, 16
    // marks go in and each consumer leaves after 4. A consumer that took more would leave another
    // blocked in its pop.
    for (int marks = 0; marks < producers;) {
        char *job = static_cast<char *>(g_async_queue_pop(&q));
        if (job == end_mark) {
            marks++;
        } else {
            log.take(job);
            std::free(job);
        }
    }
}

// The marks already end the consumers, so run_pool's finish step has nothing left to do.
void nothing(GAsyncQueue & /*q*/) {}

void pool_each(benchmark::State &state, int producers)
{
    run_pool(state, producers, make_async, produce, consume, nothing);
}

void single(benchmark::State &state)
{
    async_queue q = make_async();
    char *msg = copy_of("a job", 5);
    for (auto _ : state) {
        g_async_queue_push(q.get(), msg);
        msg = static_cast<char *>(g_async_queue_pop(q.get()));
        benchmark::DoNotOptimize(msg);
    }
    std::free(msg);
}

void pingpong(benchmark::State &state)
{
    async_queue there = make_async();
    async_queue back = make_async();
    std::thread other([&there, &back] {
        // Passes the same pointer back without copying or freeing it, so the string stays the
        // other thread's to free.
        for (void *msg = g_async_queue_pop(there.get()); msg != end_mark; msg = g_async_queue_pop(there.get()))
            g_async_queue_push(back.get(), msg);
    });
    char *msg = copy_of("a job", 5);
    for (auto _ : state) {
        g_async_queue_push(there.get(), msg);
        msg = static_cast<char *>(g_async_queue_pop(back.get()));
        benchmark::DoNotOptimize(msg);
    }
    g_async_queue_push(there.get(), end_mark);
    other.join();
    // One message travels at a time and the loop ends with it popped back, so this thread owns it
    // again.
    std::free(msg);
}

void idle(benchmark::State &state)
{
    async_queue q = make_async();
    // The pop returns end_mark itself, so there is nothing to free.
    run_idle(
        state, [&q] { benchmark::DoNotOptimize(g_async_queue_pop(q.get())); },
        [&q] { g_async_queue_push(q.get(), end_mark); });
}

} // namespace

void register_glib()
{
    register_pools("glib_each", pool_each, pools::each);
    register_single("glib", single);
    register_pingpong("glib", pingpong);
    register_idle("glib", idle);
}

} // namespace chan_bench
