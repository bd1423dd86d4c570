// SPDX-License-Identifier: MIT
// chan_bench.h - what the channel's benchmarks share with their peers: the jobs, the pool that runs and
// times them, and the check that every job came out exactly once.
//
// A pool hands 2^19 jobs from its producers to its consumers. A job is a
// number and a path, longer than a short std::string holds, so that every
// design allocates for its text. A design that has no close (TBB,
// moodycamel, GLib) ends the run with marks: each producer puts one mark a
// consumer after its jobs, and a consumer stops once it has taken one mark a
// producer. Every queue here keeps one producer's items in order, so a mark
// comes out only after the jobs its producer put in before it.

#ifndef MSGBUFFER_CHAN_BENCH_H
#define MSGBUFFER_CHAN_BENCH_H

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace chan_bench {

constexpr int pool_jobs = 1 << 19;
constexpr std::size_t pool_batch = 1024;

// Job i's text into `text`, and its length.
inline std::size_t job_text(char (&text)[64], int i)
{
    const int length = std::snprintf(text, sizeof text, "%d /var/spool/jobs/incoming/job-%d.txt", i, i);
    return static_cast<std::size_t>(length);
}

// The numbers of the jobs one consumer took. Its room is made (and touched)
// before the run, so that taking a job is one store.
class job_log {
public:
    job_log() : numbers_(pool_jobs) {}

    // Reads a job's number, the digits it starts with.
    void take(const char *job)
    {
        std::uint32_t n = 0;
        for (; *job >= '0' && *job <= '9'; job++)
            n = n * 10 + static_cast<std::uint32_t>(*job - '0');
        if (count_ == numbers_.size()) {
            std::fprintf(stderr, "chan_bench: a consumer took more jobs than were made\n");
            std::exit(EXIT_FAILURE);
        }
        numbers_[count_++] = n;
    }

    std::size_t count() const { return count_; }
    std::uint32_t operator[](std::size_t i) const { return numbers_[i]; }

private:
    std::vector<std::uint32_t> numbers_;
    std::size_t count_ = 0;
};

// Every job from 0 to pool_jobs - 1 came out exactly once, or the program stops.
inline void check_jobs(const std::vector<job_log> &logs)
{
    std::vector<unsigned char> seen(pool_jobs, 0);
    for (const job_log &log : logs)
        for (std::size_t i = 0; i < log.count(); i++) {
            const std::uint32_t n = log[i];
            if (n >= static_cast<std::uint32_t>(pool_jobs) || seen[n]++ != 0) {
                std::fprintf(stderr, "chan_bench: job %u came out more than once, or was never made\n", n);
                std::exit(EXIT_FAILURE);
            }
        }
    for (int n = 0; n < pool_jobs; n++)
        if (seen[static_cast<std::size_t>(n)] == 0) {
            std::fprintf(stderr, "chan_bench: job %d never came out\n", n);
            std::exit(EXIT_FAILURE);
        }
}

// What the heap was asked for so far, where the counting build counts it (alloc_count.cpp).
struct heap_use {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
};
#ifdef MSGBUFFER_BENCH_COUNT_ALLOCS
extern "C" void msgbuffer_bench_heap_use(std::uint64_t *calls, std::uint64_t *bytes);
inline heap_use heap_use_now()
{
    heap_use now;
    msgbuffer_bench_heap_use(&now.calls, &now.bytes);
    return now;
}
#else
inline heap_use heap_use_now()
{
    return {};
}
#endif

// The process's CPU time, user and system, every thread's (ns).
inline double process_cpu_ns()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const struct timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The calling thread's CPU time (ms).
inline double thread_cpu_ms()
{
    std::timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One run a benchmark iteration, timed whole, threads started and joined:
// state.range(0) consumers run consume(q, producers, log) while `producers`
// producers run produce(q, from, to, consumers) over equal shares of the
// jobs (one producer is this thread); then finish(q) (a close, or nothing),
// and the consumers are joined. The jobs are checked after the clock stops.
// The counters: the process's CPU time a job, and, in the counting build,
// the heap's calls and bytes a job.
template <class Make, class Produce, class Consume, class Finish>
void run_pool(benchmark::State &state, int producers, Make make, Produce produce, Consume consume, Finish finish)
{
    const auto consumers = static_cast<std::size_t>(state.range(0));
    const int share = pool_jobs / producers;
    for (auto _ : state) {
        auto q = make();
        std::vector<job_log> logs(consumers);
        const heap_use heap_before = heap_use_now();
        const double cpu_before = process_cpu_ns();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        threads.reserve(consumers);
        for (std::size_t c = 0; c < consumers; c++)
            threads.emplace_back([&q, &consume, &logs, producers, c] { consume(*q, producers, logs[c]); });
        const int takers = static_cast<int>(consumers);
        if (producers == 1) {
            produce(*q, 0, pool_jobs, takers);
        } else {
            std::vector<std::thread> makers;
            makers.reserve(static_cast<std::size_t>(producers));
            for (int p = 0; p < producers; p++)
                makers.emplace_back(
                    [&q, &produce, p, share, takers] { produce(*q, p * share, (p + 1) * share, takers); });
            for (std::thread &t : makers)
                t.join();
        }
        finish(*q);
        for (std::thread &t : threads)
            t.join();
        const auto end = std::chrono::steady_clock::now();
        const double cpu_after = process_cpu_ns();
        const heap_use heap_after = heap_use_now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        check_jobs(logs);
        state.counters["cpu_ns_per_job"] = (cpu_after - cpu_before) / pool_jobs;
#ifdef MSGBUFFER_BENCH_COUNT_ALLOCS
        state.counters["allocs_per_job"] =
            static_cast<double>(heap_after.calls - heap_before.calls) / static_cast<double>(pool_jobs);
        state.counters["alloc_bytes_per_job"] =
            static_cast<double>(heap_after.bytes - heap_before.bytes) / static_cast<double>(pool_jobs);
#else
        benchmark::DoNotOptimize(heap_after.calls - heap_before.calls);
#endif
    }
    state.SetItemsProcessed(state.iterations() * pool_jobs);
}

// A design's pool: run_pool with its producers, given the benchmark.
using pool_run = void (*)(benchmark::State &, int producers);

// Which pools a design has: pool/<design>/n, one producer to n consumers,
// at n of 4 alone or of 1, 4 and 8; and for a design that takes a job at a
// time, also shared_pool/<design>/4, 4 producers to 4 consumers, and
// crowded_pool/<design>/16, one producer to 16 consumers (which bench/run
// puts on two cores).
enum class pools { four, sizes, each };
void register_pools(const char *design, pool_run run, pools which);

// A consumer blocked for a second, then woken by wake(): idle/<design>,
// with the CPU time (ms) its thread used. wait() is its blocking pop.
template <class Wait, class Wake>
void run_idle(benchmark::State &state, Wait wait, Wake wake)
{
    for (auto _ : state) {
        double cpu_ms = 0;
        std::thread consumer([&wait, &cpu_ms] {
            const double start = thread_cpu_ms();
            wait();
            cpu_ms = thread_cpu_ms() - start;
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wake();
        consumer.join();
        state.counters["cpu_ms"] = cpu_ms;
    }
}

// Registers single/<design> (one thread, a push and a pop), pingpong/<design>
// (a round trip between two threads) and idle/<design>.
void register_single(const char *design, void (*run)(benchmark::State &));
void register_pingpong(const char *design, void (*run)(benchmark::State &));
void register_idle(const char *design, void (*run)(benchmark::State &));

// The peers' registrations, each built where its library is found.
void register_tbb();
void register_moodycamel();
void register_glib();

} // namespace chan_bench

#endif // MSGBUFFER_CHAN_BENCH_H
