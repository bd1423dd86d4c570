// SPDX-License-Identifier: MIT
// chan_peer_moodycamel.cpp - moodycamel's BlockingConcurrentQueue<std::string> in the channel's
// workloads: enqueue and wait_dequeue a job at a time, enqueue_bulk and wait_dequeue_bulk for batches.
// It has no bound, so it has no bounded pool. An empty string is the end mark.
//
// In batches it runs twice: as users write it, and with a block of two
// pointers allocated beside each job's text by the producer and freed by
// the consumer, as the channel's element is: the same queue carrying the
// channel's second allocation a job, a yardstick for what that costs.

#include "chan_bench.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace chan_bench {

namespace {

using moody_queue = moodycamel::BlockingConcurrentQueue<std::string>;

std::unique_ptr<moody_queue> make_moody()
{
    return std::make_unique<moody_queue>();
}

template <class Job>
void put_marks(moodycamel::BlockingConcurrentQueue<Job> &q, int consumers)
{
    for (int c = 0; c < consumers; c++)
        q.enqueue(Job());
}

void nothing(moody_queue & /*q*/) {}

void pool_each(benchmark::State &state, int producers)
{
    run_pool(
        state, producers, make_moody,
        [](moody_queue &q, int from, int to, int consumers) {
            char text[64];
            for (int i = from; i < to; i++)
                q.enqueue(std::string(text, job_text(text, i)));
            put_marks(q, consumers);
        },
        [](moody_queue &q, int makers, job_log &log) {
            // One string takes each item in turn. Testing for empty is enough to find a mark,
            // since job_text always writes at least the number and the path.
            std::string job;
            for (int marks = 0; marks < makers;) {
                q.wait_dequeue(job);
                if (job.empty())
                    marks++;
                else
                    log.take(job.c_str());
            }
        },
        nothing);
}

// A job with an element of its own, as the channel's batches carry it.
struct element_job {
    std::string text;
    std::unique_ptr<std::array<void *, 2>> element;
};

const std::string &text_of(const std::string &job)
{
    return job;
}

const std::string &text_of(const element_job &job)
{
    return job.text;
}

// Batches of jobs that are the text alone (std::string), or the text and an
// element (element_job). A batch may bring more marks than this consumer
// needs: it puts the rest back for the others.
template <class Job>
void pool_batch_bulk(benchmark::State &state, int producers)
{
    using queue = moodycamel::BlockingConcurrentQueue<Job>;
    run_pool(
        state, producers, [] { return std::make_unique<queue>(); },
        [](queue &q, int from, int to, int consumers) {
            char text[64];
            std::vector<Job> batch;
            batch.reserve(pool_batch);
            for (int i = from; i < to; i++) {
                if constexpr (std::is_same_v<Job, std::string>)
                    batch.emplace_back(text, job_text(text, i));
                else
                    batch.push_back({std::string(text, job_text(text, i)), std::make_unique<std::array<void *, 2>>()});
                if (batch.size() == pool_batch) {
                    q.enqueue_bulk(std::make_move_iterator(batch.begin()), batch.size());
                    batch.clear();
                }
            }
            q.enqueue_bulk(std::make_move_iterator(batch.begin()), batch.size());
            put_marks(q, consumers);
        },
        [](queue &q, int makers, job_log &log) {
            std::vector<Job> jobs(pool_batch);
            for (int marks = 0; marks < makers;) {
                const std::size_t n = q.wait_dequeue_bulk(jobs.begin(), pool_batch);
                for (std::size_t i = 0; i < n; i++)
                    if (text_of(jobs[i]).empty())
                        marks++;
                    else
                        log.take(text_of(jobs[i]).c_str());
                if (marks > makers)
                    put_marks(q, marks - makers);
            }
        },
        [](queue & /*q*/) {});
}

void single(benchmark::State &state)
{
    moody_queue q;
    std::string msg = "a job";
    for (auto _ : state) {
        // The moved-from string is still valid to assign to, and the dequeue gives it its value
        // back, so one string serves the whole loop.
        q.enqueue(std::move(msg));
        q.wait_dequeue(msg);
        benchmark::DoNotOptimize(msg.data());
    }
}

void pingpong(benchmark::State &state)
{
    moody_queue there;
    moody_queue back;
    std::thread other([&there, &back] {
        std::string msg;
        // An empty string ends this loop, so the message sent round must never be empty.
        for (there.wait_dequeue(msg); !msg.empty(); there.wait_dequeue(msg))
            back.enqueue(std::move(msg));
    });
    std::string msg = "a job";
    for (auto _ : state) {
        there.enqueue(std::move(msg));
        back.wait_dequeue(msg);
        benchmark::DoNotOptimize(msg.data());
    }
    // Sent once the last message is back, so nothing is left ahead of it. The join must come
    // before the queues go out of scope, as the other thread uses both by reference.
    there.enqueue(std::string());
    other.join();
}

void idle(benchmark::State &state)
{
    moody_queue q;
    run_idle(
        state,
        [&q] {
            std::string msg;
            // Blocks until run_idle's wake step enqueues an empty string, a second later.
            q.wait_dequeue(msg);
            benchmark::DoNotOptimize(msg.data());
        },
        [&q] { q.enqueue(std::string()); });
}

} // namespace

void register_moodycamel()
{
    register_pools("moodycamel_each", pool_each, pools::each);
    register_pools("moodycamel_batch", pool_batch_bulk<std::string>, pools::four);
    register_pools("moodycamel_element_batch", pool_batch_bulk<element_job>, pools::four);
    register_single("moodycamel", single);
    register_pingpong("moodycamel", pingpong);
    register_idle("moodycamel", idle);
}

} // namespace chan_bench
