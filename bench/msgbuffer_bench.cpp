// SPDX-License-Identifier: MIT
// msgbuffer_bench.cpp - the buffer's operations, in every form, beside the same work on the standard containers.
//
// Names read case/implementation[/n], so that bench/run can set each buffer
// row beside its peers. The strings are never touched by any of them, so one
// static string stands for all; what is measured is the containers' own work.
// The channel between threads has benchmarks of its own, chan_bench.cpp.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <forward_list>
#include <iterator>
#include <list>

#ifdef MSGBUFFER_BENCH_HEAP_COUNT
#include <malloc.h>
#endif

#include "msgbuffer.h"
#include "msgbuffer.hpp"

namespace {

char sample[] = "message";

void fill_buffer_with(std::int64_t n)
{
    for (std::int64_t i = 0; i < n; i++)
        buff_push(sample);
}

void drain_buffer()
{
    while (buff_pop() != nullptr) {
    }
}

// A buffer of one's own, for the _r forms. Its anchor lies in static storage,
// as msgbuffer does, so that the two forms' rows differ only in the functions
// called. (An anchor on the caller's stack measured a little slower here with
// either form's code around it: the stack traffic of the calls, not the buffer.)
struct buff_node *own_anchor = nullptr;

// The same for a buffer of one's own, through the _r forms.
void fill_buffer_r_with(struct buff_node **buf, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; i++)
        buff_push_r(buf, sample);
}

void drain_buffer_r(struct buff_node **buf)
{
    while (buff_pop_r(buf) != nullptr) {
    }
}

// A queue of one's own, for the _q forms, in static storage as the anchors above.
struct buff_queue own_queue = {nullptr, nullptr};

void fill_queue_with(std::int64_t n)
{
    for (std::int64_t i = 0; i < n; i++)
        buff_push_head_q(&own_queue, sample);
}

void drain_queue()
{
    while (buff_pop_q(&own_queue) != nullptr) {
    }
}

template <class Container>
Container filled(std::int64_t n)
{
    Container c;
    for (std::int64_t i = 0; i < n; i++)
        c.push_front(sample);
    return c;
}

// The top end, steady state: one add and one remove.

void top_pair_buffer(benchmark::State &state)
{
    for (auto _ : state) {
        buff_push(sample);
        benchmark::DoNotOptimize(buff_pop());
    }
}

void top_pair_buffer_r(benchmark::State &state)
{
    for (auto _ : state) {
        buff_push_r(&own_anchor, sample);
        benchmark::DoNotOptimize(buff_pop_r(&own_anchor));
    }
}

void top_pair_queue(benchmark::State &state)
{
    for (auto _ : state) {
        buff_push_q(&own_queue, sample);
        benchmark::DoNotOptimize(buff_pop_q(&own_queue));
    }
}

template <class Container>
void top_pair(benchmark::State &state)
{
    Container c;
    for (auto _ : state) {
        c.push_front(sample);
        benchmark::DoNotOptimize(c.front());
        c.pop_front();
    }
}

// Fill with n strings at the top, then drain them.

void fill_drain_buffer(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        fill_buffer_with(n);
        for (std::int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(buff_pop());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void fill_drain_buffer_r(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        fill_buffer_r_with(&own_anchor, n);
        for (std::int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(buff_pop_r(&own_anchor));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <class Container>
void fill_drain(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    Container c;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < n; i++)
            c.push_front(sample);
        for (std::int64_t i = 0; i < n; i++) {
            benchmark::DoNotOptimize(c.front());
            c.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Count a chain of n. forward_list walks as the buffer does; deque and list
// keep their size, which is the honest comparison for a caller choosing.

void count_buffer(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_buffer_with(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(buff_count());
    drain_buffer();
    state.SetItemsProcessed(state.iterations() * n);
}

void count_buffer_r(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_buffer_r_with(&own_anchor, n);
    for (auto _ : state)
        benchmark::DoNotOptimize(buff_count_r(&own_anchor));
    drain_buffer_r(&own_anchor);
    state.SetItemsProcessed(state.iterations() * n);
}

template <class Container>
void count_walk(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const auto c = filled<Container>(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::distance(c.begin(), c.end()));
    state.SetItemsProcessed(state.iterations() * n);
}

template <class Container>
void count_size(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    auto c = filled<Container>(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(c.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The far end at size n: one add and one remove there.

void far_pair_buffer(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_buffer_with(n);
    for (auto _ : state) {
        buff_push_head(sample);
        benchmark::DoNotOptimize(buff_pop_head());
    }
    drain_buffer();
    state.SetComplexityN(n);
}

void far_pair_buffer_r(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_buffer_r_with(&own_anchor, n);
    for (auto _ : state) {
        buff_push_head_r(&own_anchor, sample);
        benchmark::DoNotOptimize(buff_pop_head_r(&own_anchor));
    }
    drain_buffer_r(&own_anchor);
    state.SetComplexityN(n);
}

// What the design allows the far end to cost: two walks of the same chain.
void two_walks_buffer(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_buffer_with(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buff_count());
        benchmark::DoNotOptimize(buff_count());
    }
    drain_buffer();
    state.SetComplexityN(n);
}

// The floor for the far end: the same two walks, the second able to start
// only once the first has ended, as when a remove at the head follows an add
// there. Its start is computed from the first count, which the processor
// cannot know before that walk is done, so it cannot overlap the two walks
// as it does two independent counts.
void sequential_walks_buffer(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_buffer_with(n);
    struct buff_node *const top = msgbuffer;
    const int length = static_cast<int>(n);
    for (auto _ : state) {
        const int first = buff_count();
        // top + 0, but only once the first walk has said so.
        const std::uintptr_t start =
            reinterpret_cast<std::uintptr_t>(top) + static_cast<std::uintptr_t>(first - length);
        msgbuffer = reinterpret_cast<struct buff_node *>(start); // NOLINT(performance-no-int-to-ptr)
        benchmark::DoNotOptimize(buff_count());
    }
    msgbuffer = top;
    drain_buffer();
    state.SetComplexityN(n);
}

// forward_list has no far end either: walk to the last element to add after
// it, and to the one before it to remove.
void far_pair_forward_list(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    auto c = filled<std::forward_list<char *>>(n);
    for (auto _ : state) {
        auto last = c.begin();
        for (auto next = std::next(last); next != c.end(); ++next)
            last = next;
        c.insert_after(last, sample);
        auto before_last = c.begin();
        for (auto next = std::next(before_last, 2); next != c.end(); ++next)
            ++before_last;
        benchmark::DoNotOptimize(*std::next(before_last));
        c.erase_after(before_last);
    }
    state.SetComplexityN(n);
}

template <class Container>
void far_pair_back(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    auto c = filled<Container>(n);
    for (auto _ : state) {
        c.push_back(sample);
        benchmark::DoNotOptimize(c.back());
        c.pop_back();
    }
    state.SetComplexityN(n);
}

// First in, first out at size n, steady state: one add at the tail and one
// remove at the front. The queue adds at its head and removes at its top;
// forward_list does the same work with a kept iterator to its last element
// (one allocation and one release a message, as the queue); deque keeps
// both ends; the process-wide buffer walks its chain for every message.

void fifo_queue(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_queue_with(n);
    for (auto _ : state) {
        buff_push_head_q(&own_queue, sample);
        benchmark::DoNotOptimize(buff_pop_q(&own_queue));
    }
    drain_queue();
}

// A forward_list that also keeps its last element, as the queue does.
struct kept_last_list {
    std::forward_list<char *> list;
    std::forward_list<char *>::iterator last = list.before_begin();

    void push_back(char *msg) { last = list.insert_after(last, msg); }

    char *pop_front()
    {
        char *msg = list.front();
        list.pop_front();
        if (list.empty())
            last = list.before_begin();
        return msg;
    }
};

// The same through buff::queue, which keeps its size and checks each push:
// the C++ interface's cost over the _q pair. The queue lies in static storage,
// as own_queue does. Every element holds the one heap string below, which
// each pop releases unfreed: the strings are not what is measured.
buff::queue cxx_queue;
char *const heap_sample = strdup("message");

void fifo_cxx_queue(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    for (std::int64_t i = 0; i < n; i++)
        cxx_queue.push_back(buff::message(heap_sample));
    for (auto _ : state) {
        cxx_queue.push_back(buff::message(heap_sample));
        benchmark::DoNotOptimize(cxx_queue.pop_front().release());
    }
    struct buff_queue chain = cxx_queue.release();
    while (buff_pop_q(&chain) != nullptr) {
    }
}

void fifo_forward_list(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    kept_last_list q;
    for (std::int64_t i = 0; i < n; i++)
        q.push_back(sample);
    for (auto _ : state) {
        q.push_back(sample);
        benchmark::DoNotOptimize(q.pop_front());
    }
}

void fifo_deque(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    std::deque<char *> q(static_cast<std::size_t>(n), sample);
    for (auto _ : state) {
        q.push_back(sample);
        benchmark::DoNotOptimize(q.front());
        q.pop_front();
    }
}

void fifo_buffer(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    fill_buffer_with(n);
    for (auto _ : state) {
        buff_push_head(sample);
        benchmark::DoNotOptimize(buff_pop());
    }
    drain_buffer();
}

// Fill a queue with n messages at its tail, then drain them from its front:
// the cost a message, and how it grows with n.

void fifo_fill_drain_queue(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        fill_queue_with(n);
        for (std::int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(buff_pop_q(&own_queue));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void fifo_fill_drain_forward_list(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    kept_last_list q;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < n; i++)
            q.push_back(sample);
        for (std::int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(q.pop_front());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void fifo_fill_drain_deque(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    std::deque<char *> q;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < n; i++)
            q.push_back(sample);
        for (std::int64_t i = 0; i < n; i++) {
            benchmark::DoNotOptimize(q.front());
            q.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void fifo_fill_drain_buffer(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < n; i++)
            buff_push_head(sample);
        for (std::int64_t i = 0; i < n; i++)
            benchmark::DoNotOptimize(buff_pop());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The floor under every add and remove: one malloc and one free of an element.
void floor_malloc_free(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = malloc(sizeof(struct buff_node));
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

#ifdef MSGBUFFER_BENCH_HEAP_COUNT

// Heap bytes per stored string, read from glibc's count of bytes in use over
// a million adds: the element and malloc's own overhead, nothing else.
constexpr std::int64_t memory_n = 1'000'000;

void report_bytes(benchmark::State &state, std::size_t before, std::size_t after)
{
    state.counters["heap_bytes_per_element"] = static_cast<double>(after - before) / static_cast<double>(memory_n);
}

void memory_buffer(benchmark::State &state)
{
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        fill_buffer_with(memory_n);
        const std::size_t after = mallinfo2().uordblks;
        drain_buffer();
        report_bytes(state, before, after);
    }
}

template <class Container>
void memory(benchmark::State &state)
{
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto c = filled<Container>(memory_n);
        const std::size_t after = mallinfo2().uordblks;
        benchmark::DoNotOptimize(c);
        report_bytes(state, before, after);
    }
}

#endif // MSGBUFFER_BENCH_HEAP_COUNT

using flist = std::forward_list<char *>;
using dq = std::deque<char *>;
using dlist = std::list<char *>;

void register_all()
{
    benchmark::RegisterBenchmark("top_pair/buffer", top_pair_buffer);
    benchmark::RegisterBenchmark("top_pair/buffer_r", top_pair_buffer_r);
    benchmark::RegisterBenchmark("top_pair/queue", top_pair_queue);
    benchmark::RegisterBenchmark("top_pair/forward_list", top_pair<flist>);
    benchmark::RegisterBenchmark("top_pair/deque", top_pair<dq>);
    benchmark::RegisterBenchmark("top_pair/list", top_pair<dlist>);

    auto fill_range = [](benchmark::internal::Benchmark *b) { b->RangeMultiplier(8)->Range(8, 4 << 20); };
    fill_range(benchmark::RegisterBenchmark("fill_drain/buffer", fill_drain_buffer));
    fill_range(benchmark::RegisterBenchmark("fill_drain/buffer_r", fill_drain_buffer_r));
    fill_range(benchmark::RegisterBenchmark("fill_drain/forward_list", fill_drain<flist>));
    fill_range(benchmark::RegisterBenchmark("fill_drain/deque", fill_drain<dq>));
    fill_range(benchmark::RegisterBenchmark("fill_drain/list", fill_drain<dlist>));

    fill_range(benchmark::RegisterBenchmark("count/buffer", count_buffer));
    fill_range(benchmark::RegisterBenchmark("count/buffer_r", count_buffer_r));
    fill_range(benchmark::RegisterBenchmark("count/forward_list", count_walk<flist>));
    fill_range(benchmark::RegisterBenchmark("count/deque", count_size<dq>));
    fill_range(benchmark::RegisterBenchmark("count/list", count_size<dlist>));

    auto far_range = [](benchmark::internal::Benchmark *b) {
        b->RangeMultiplier(8)->Range(8, 64 << 10)->Complexity(benchmark::oN);
    };
    far_range(benchmark::RegisterBenchmark("far_pair/buffer", far_pair_buffer));
    far_range(benchmark::RegisterBenchmark("far_pair/buffer_r", far_pair_buffer_r));
    far_range(benchmark::RegisterBenchmark("far_pair/two_walks", two_walks_buffer));
    far_range(benchmark::RegisterBenchmark("far_pair/sequential_walks", sequential_walks_buffer));
    far_range(benchmark::RegisterBenchmark("far_pair/forward_list", far_pair_forward_list));
    far_range(benchmark::RegisterBenchmark("far_pair/deque", far_pair_back<dq>));
    far_range(benchmark::RegisterBenchmark("far_pair/list", far_pair_back<dlist>));

    // A steady 1,000 among the powers of eight; the process-wide buffer walks
    // its chain for every message, so it stops where that takes too long.
    const auto fifo_sizes = [](benchmark::internal::Benchmark *b, std::int64_t largest) {
        for (std::int64_t n : {8, 64, 512, 1000, 4096, 32768, 262144, 1 << 20})
            if (n <= largest)
                b->Arg(n);
    };
    fifo_sizes(benchmark::RegisterBenchmark("fifo/queue", fifo_queue), 1 << 20);
    fifo_sizes(benchmark::RegisterBenchmark("fifo/forward_list", fifo_forward_list), 1 << 20);
    fifo_sizes(benchmark::RegisterBenchmark("fifo/deque", fifo_deque), 1 << 20);
    fifo_sizes(benchmark::RegisterBenchmark("fifo/buffer", fifo_buffer), 32768);

    // Powers of four, so that each n is four times the one before, 2^20 among them.
    const auto fifo_fill_range = [](benchmark::internal::Benchmark *b, std::int64_t largest) {
        b->RangeMultiplier(4)->Range(4, largest);
    };
    fifo_fill_range(benchmark::RegisterBenchmark("fifo_fill_drain/queue", fifo_fill_drain_queue), 4 << 20);
    fifo_fill_range(benchmark::RegisterBenchmark("fifo_fill_drain/forward_list", fifo_fill_drain_forward_list),
                    4 << 20);
    fifo_fill_range(benchmark::RegisterBenchmark("fifo_fill_drain/deque", fifo_fill_drain_deque), 4 << 20);
    fifo_fill_range(benchmark::RegisterBenchmark("fifo_fill_drain/buffer", fifo_fill_drain_buffer), 4096);

    fifo_sizes(benchmark::RegisterBenchmark("fifo/cxx_queue", fifo_cxx_queue), 1 << 20);

    // In the top-end case, so that bench/run measures it in turn with the pairs it is the floor of.
    benchmark::RegisterBenchmark("top_pair/malloc_free", floor_malloc_free);

#ifdef MSGBUFFER_BENCH_HEAP_COUNT
    benchmark::RegisterBenchmark("memory/buffer", memory_buffer)->Iterations(1);
    benchmark::RegisterBenchmark("memory/forward_list", memory<flist>)->Iterations(1);
    benchmark::RegisterBenchmark("memory/deque", memory<dq>)->Iterations(1);
    benchmark::RegisterBenchmark("memory/list", memory<dlist>)->Iterations(1);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
