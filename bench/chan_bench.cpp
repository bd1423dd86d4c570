// SPDX-License-Identifier: MIT
// chan_bench.cpp - the channel between threads, beside a std::deque<std::string> under a mutex and a
// condition variable, and beside the peers' queues where they are built (chan_peer_*.cpp).
//
// Names read workload/design[/n], so that bench/run can run each in a
// process of its own and set the channel's figures beside its peers'.

#include "chan_bench.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "msgbuffer.h"
#include "msgbuffer.hpp"

namespace chan_bench {

namespace {

// The channel through buff::blocking_queue, unbounded or of capacity 1,024.
template <std::size_t Capacity>
std::unique_ptr<buff::blocking_queue> make_blocking()
{
    return std::make_unique<buff::blocking_queue>(Capacity);
}

void produce_each(buff::blocking_queue &q, int from, int to, int /*consumers*/)
{
    char text[64];
    for (int i = from; i < to; i++)
        (void)q.push(std::string_view(text, job_text(text, i)));
}

void consume_each(buff::blocking_queue &q, int /*producers*/, job_log &log)
{
    for (buff::message job = q.pop(); job != nullptr; job = q.pop())
        log.take(job.get());
}

void close_blocking(buff::blocking_queue &q)
{
    q.close();
}

void pool_blocking_each(benchmark::State &state, int producers)
{
    run_pool(state, producers, make_blocking<buff::blocking_queue::unbounded>, produce_each, consume_each,
             close_blocking);
}

void pool_bounded_each(benchmark::State &state, int producers)
{
    run_pool(state, producers, make_blocking<pool_batch>, produce_each, consume_each, close_blocking);
}

// Batches of 1,024 in with push_all, at most 1,024 out with pop_all.
void pool_blocking_batch(benchmark::State &state, int producers)
{
    run_pool(
        state, producers, make_blocking<buff::blocking_queue::unbounded>,
        [](buff::blocking_queue &q, int from, int to, int /*consumers*/) {
            char text[64];
            buff::queue batch;
            for (int i = from; i < to; i++) {
                batch.push_back(std::string_view(text, job_text(text, i)));
                if (batch.size() == pool_batch)
                    (void)q.push_all(batch);
            }
            (void)q.push_all(batch);
        },
        [](buff::blocking_queue &q, int /*producers*/, job_log &log) {
            for (buff::queue jobs = q.pop_all(pool_batch); !jobs.empty(); jobs = q.pop_all(pool_batch))
                for (const char *job : jobs)
                    log.take(job);
        },
        close_blocking);
}

// The usual design, as a careful user writes it: a std::deque<std::string>
// under a std::mutex, with a std::condition_variable to wait on. A push
// wakes one consumer, a batch every one; NotifyLocked says whether the
// notify comes under the lock or just after it (bench/run measures both and
// the report keeps the faster). A consumer takes one job, or up to a batch:
// all of them, swapped out, when that many or fewer wait.
template <bool NotifyLocked>
class deque_pool {
public:
    void push(std::string job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!NotifyLocked)
            lock.unlock();
        cond_.notify_one();
    }

    void push_all(std::deque<std::string> &batch)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::move(batch.begin(), batch.end(), std::back_inserter(jobs_));
        if (!NotifyLocked)
            lock.unlock();
        cond_.notify_all();
        batch.clear();
    }

    // False once closed and drained.
    bool pop(std::string &job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !jobs_.empty() || closed_; });
        if (jobs_.empty())
            return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        return true;
    }

    // Up to max jobs into the empty `some`; false once closed and drained.
    bool pop_some(std::deque<std::string> &some, std::size_t max)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !jobs_.empty() || closed_; });
        if (jobs_.empty())
            return false;
        if (jobs_.size() <= max) {
            some.swap(jobs_);
        } else {
            const auto end = jobs_.begin() + static_cast<std::ptrdiff_t>(max);
            some.assign(std::make_move_iterator(jobs_.begin()), std::make_move_iterator(end));
            jobs_.erase(jobs_.begin(), end);
        }
        return true;
    }

    void close()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        if (!NotifyLocked)
            lock.unlock();
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::string> jobs_;
    bool closed_ = false;
};

template <bool NotifyLocked>
void pool_deque_each(benchmark::State &state, int producers)
{
    using queue = deque_pool<NotifyLocked>;
    run_pool(
        state, producers, [] { return std::make_unique<queue>(); },
        [](queue &q, int from, int to, int /*consumers*/) {
            char text[64];
            for (int i = from; i < to; i++)
                q.push(std::string(text, job_text(text, i)));
        },
        [](queue &q, int /*producers*/, job_log &log) {
            for (std::string job; q.pop(job);)
                log.take(job.c_str());
        },
        [](queue &q) { q.close(); });
}

template <bool NotifyLocked>
void pool_deque_batch(benchmark::State &state, int producers)
{
    using queue = deque_pool<NotifyLocked>;
    run_pool(
        state, producers, [] { return std::make_unique<queue>(); },
        [](queue &q, int from, int to, int /*consumers*/) {
            char text[64];
            std::deque<std::string> batch;
            for (int i = from; i < to; i++) {
                batch.emplace_back(text, job_text(text, i));
                if (batch.size() == pool_batch)
                    q.push_all(batch);
            }
            q.push_all(batch);
        },
        [](queue &q, int /*producers*/, job_log &log) {
            for (std::deque<std::string> jobs; q.pop_some(jobs, pool_batch); jobs.clear())
                for (const std::string &job : jobs)
                    log.take(job.c_str());
        },
        [](queue &q) { q.close(); });
}

// One thread pushes a string and pops it back, through the C functions and
// through blocking_queue: the C++ face's own cost. The string is made once.
void single_chan_c(benchmark::State &state)
{
    struct buff_chan *chan = buff_chan_new(BUFF_CHAN_UNBOUNDED);
    char *msg = strdup("a job");
    for (auto _ : state) {
        if (buff_chan_push(chan, msg) != 0)
            std::abort();
        msg = buff_chan_pop(chan);
        benchmark::DoNotOptimize(msg);
    }
    std::free(msg);
    buff_chan_free(chan);
}

void single_chan_cxx(benchmark::State &state)
{
    buff::blocking_queue q;
    buff::message msg = buff::copy("a job");
    for (auto _ : state) {
        if (!q.push(std::move(msg)))
            std::abort();
        msg = q.pop();
        benchmark::DoNotOptimize(msg.get());
    }
}

template <bool NotifyLocked>
void single_deque(benchmark::State &state)
{
    deque_pool<NotifyLocked> q;
    std::string msg = "a job";
    for (auto _ : state) {
        q.push(std::exchange(msg, std::string()));
        if (!q.pop(msg))
            std::abort();
        benchmark::DoNotOptimize(msg.data());
    }
}

// A round trip: this thread hands a string to the other through one queue,
// which hands it back through another.
void pingpong_chan(benchmark::State &state)
{
    buff::blocking_queue there;
    buff::blocking_queue back;
    std::thread other([&there, &back] {
        for (buff::message msg = there.pop(); msg != nullptr; msg = there.pop())
            (void)back.push(std::move(msg));
    });
    buff::message msg = buff::copy("a job");
    for (auto _ : state) {
        (void)there.push(std::move(msg));
        msg = back.pop();
        benchmark::DoNotOptimize(msg.get());
    }
    there.close();
    other.join();
}

template <bool NotifyLocked>
void pingpong_deque(benchmark::State &state)
{
    deque_pool<NotifyLocked> there;
    deque_pool<NotifyLocked> back;
    std::thread other([&there, &back] {
        for (std::string msg; there.pop(msg);)
            back.push(std::exchange(msg, std::string()));
    });
    std::string msg = "a job";
    for (auto _ : state) {
        there.push(std::exchange(msg, std::string()));
        if (!back.pop(msg))
            std::abort();
        benchmark::DoNotOptimize(msg.data());
    }
    there.close();
    other.join();
}

void idle_chan(benchmark::State &state)
{
    buff::blocking_queue q;
    const auto wait = [&q] { benchmark::DoNotOptimize(q.pop()); };
    const auto end = [&q] { q.close(); };
    run_idle(state, wait, end);
}

template <bool NotifyLocked>
void idle_deque(benchmark::State &state)
{
    deque_pool<NotifyLocked> q;
    run_idle(
        state,
        [&q] {
            std::string msg;
            benchmark::DoNotOptimize(q.pop(msg));
        },
        [&q] { q.close(); });
}

void register_all()
{
    register_pools("blocking_each", pool_blocking_each, pools::each);
    register_pools("bounded_each", pool_bounded_each, pools::sizes);
    register_pools("blocking_batch", pool_blocking_batch, pools::sizes);
    register_pools("deque_after_each", pool_deque_each<false>, pools::each);
    register_pools("deque_under_each", pool_deque_each<true>, pools::each);
    register_pools("deque_after_batch", pool_deque_batch<false>, pools::sizes);
    register_pools("deque_under_batch", pool_deque_batch<true>, pools::sizes);
    register_single("chan_c", single_chan_c);
    register_single("chan_cxx", single_chan_cxx);
    register_single("deque_after", single_deque<false>);
    register_single("deque_under", single_deque<true>);
    register_pingpong("chan", pingpong_chan);
    register_pingpong("deque_after", pingpong_deque<false>);
    register_pingpong("deque_under", pingpong_deque<true>);
    register_idle("chan", idle_chan);
    register_idle("deque_after", idle_deque<false>);
    register_idle("deque_under", idle_deque<true>);
#ifdef MSGBUFFER_BENCH_TBB
    register_tbb();
#endif
#ifdef MSGBUFFER_BENCH_MOODYCAMEL
    register_moodycamel();
#endif
#ifdef MSGBUFFER_BENCH_GLIB
    register_glib();
#endif
}

} // namespace

void register_pools(const char *design, pool_run run, pools which)
{
    const std::string name = design;
    const auto pool = [run](benchmark::State &state) { run(state, 1); };
    auto *sized = benchmark::RegisterBenchmark(("pool/" + name).c_str(), pool);
    if (which != pools::four)
        sized->Arg(1);
    sized->Arg(4);
    if (which != pools::four)
        sized->Arg(8);
    sized->UseManualTime()->Iterations(1);
    if (which != pools::each)
        return;
    benchmark::RegisterBenchmark(("shared_pool/" + name).c_str(), [run](benchmark::State &state) { run(state, 4); })
        ->Arg(4)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("crowded_pool/" + name).c_str(), pool)->Arg(16)->UseManualTime()->Iterations(1);
}

void register_single(const char *design, void (*run)(benchmark::State &))
{
    benchmark::RegisterBenchmark(("single/" + std::string(design)).c_str(), run);
}

void register_pingpong(const char *design, void (*run)(benchmark::State &))
{
    benchmark::RegisterBenchmark(("pingpong/" + std::string(design)).c_str(), run)->UseRealTime();
}

void register_idle(const char *design, void (*run)(benchmark::State &))
{
    benchmark::RegisterBenchmark(("idle/" + std::string(design)).c_str(), run)->Iterations(1)->UseRealTime();
}

} // namespace chan_bench

int main(int argc, char **argv)
{
    chan_bench::register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
