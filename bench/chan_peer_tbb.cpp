// SPDX-License-Identifier: MIT
// chan_peer_tbb.cpp - oneTBB's tbb::concurrent_bounded_queue<std::string>, unbounded and with
// set_capacity(1024), in the channel's workloads. An empty string is the end mark.

#include "chan_bench.h"

#include <tbb/concurrent_queue.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace chan_bench {

namespace {

using tbb_queue = tbb::concurrent_bounded_queue<std::string>;

template <std::ptrdiff_t Capacity>
std::unique_ptr<tbb_queue> make_tbb()
{
    auto q = std::make_unique<tbb_queue>();
    // A Capacity of 0 leaves the queue's default, which is in effect unbounded. Otherwise the
    // limit is set here, before any other thread can see the queue.
    if (Capacity > 0)
        q->set_capacity(Capacity);
    return q;
}

// In the bounded pool a push blocks while 1,024 items wait, marks included. This relies on
// run_pool starting the consumers first; with none running, the 1,025th push would never return.
void produce(tbb_queue &q, int from, int to, int consumers)
{
    char text[64];
    for (int i = from; i < to; i++)
        q.push(std::string(text, job_text(text, i)));
    for (int c = 0; c < consumers; c++)
        q.push(std::string());
}

void consume(tbb_queue &q, int producers, job_log &log)
{
    std::string job;
    // A mark says that one producer is done, not all of them, so jobs may still follow it. With
    // one producer the first mark ends the loop; with 4 it takes four.
    for (int marks = 0; marks < producers;) {
        q.pop(job);
        if (job.empty())
            marks++;
        else
            log.take(job.c_str());
    }
}

void nothing(tbb_queue & /*q*/) {}

void pool_each(benchmark::State &state, int producers)
{
    run_pool(state, producers, make_tbb<0>, produce, consume, nothing);
}

void pool_bounded_each(benchmark::State &state, int producers)
{
    // Here pool_batch is the queue's capacity, not a batch size: jobs still go in and come out one
    // at a time.
    run_pool(state, producers, make_tbb<static_cast<std::ptrdiff_t>(pool_batch)>, produce, consume, nothing);
}

void single(benchmark::State &state)
{
    tbb_queue q;
    std::string msg = "a job";
    for (auto _ : state) {
        // Push and pop alternate on one thread, so the queue holds at most one item and the pop
        // always finds it.
        q.push(std::move(msg));
        q.pop(msg);
        benchmark::DoNotOptimize(msg.data());
    }
}

void pingpong(benchmark::State &state)
{
    tbb_queue there;
    tbb_queue back;
    std::thread other([&there, &back] {
        std::string msg;
        // Stops on the empty string without sending it back, so `back` carries nothing but
        // returned messages.
        for (there.pop(msg); !msg.empty(); there.pop(msg))
            back.push(std::move(msg));
    });
    std::string msg = "a job";
    for (auto _ : state) {
        there.push(std::move(msg));
        back.pop(msg);
        benchmark::DoNotOptimize(msg.data());
    }
    // The other thread is blocked in its pop by now, and without this mark the join would never
    // return.
    there.push(std::string());
    other.join();
}

void idle(benchmark::State &state)
{
    tbb_queue q;
    run_idle(
        state,
        [&q] {
            std::string msg;
            q.pop(msg);
            benchmark::DoNotOptimize(msg.data());
        },
        [&q] { q.push(std::string()); });
}

} // namespace

void register_tbb()
{
    register_pools("tbb_each", pool_each, pools::each);
    // The bounded queue runs with one producer and 4 consumers alone, so its figure is
    // pool/tbb_bounded_each/4.
    register_pools("tbb_bounded_each", pool_bounded_each, pools::four);
    register_single("tbb", single);
    register_pingpong("tbb", pingpong);
    register_idle("tbb", idle);
}

} // namespace chan_bench
