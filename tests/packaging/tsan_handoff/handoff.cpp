// SPDX-License-Identifier: MIT
// handoff.cpp - handoff.c's hand-offs through buff::blocking_queue (msgbuffer.hpp, C++17): producer threads hand
// strings to consumer threads in one pairing of pushes and pops a run. Built with -fsanitize=thread against the library
// built without it (tsan_handoff_test.sh): a producer writes every byte of each string it makes, and the consumer that
// pops it reads every byte, writes every byte and frees it, so a hand-off that ThreadSanitizer is not told of is a
// reported race. As in handoff.c, three calls in four first wait by looking until they will go through at once, so
// that no mutex the sanitizer sees orders the two threads but what the library announces.
//
//   handoff_cxx FORM     runs FORM: 0 when every string came out once and intact
//   handoff_cxx --list   names every form, one a line

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <msgbuffer.hpp>

namespace {

enum class push_kind { push, push_copy, try_push, push_for, push_all, try_push_all, push_all_for };
enum class pop_kind { pop, try_pop, pop_for, pop_until, pop_all, pop_all_for };

constexpr std::size_t unbounded = buff::blocking_queue::unbounded;

struct form {
    const char *name;
    std::size_t capacity;
    std::vector<push_kind> pushes;                      // one producer each
    std::vector<std::pair<pop_kind, std::size_t>> pops; // one consumer each, with the most a batch may take
};

const std::vector<form> &forms()
{
    using pu = push_kind;
    using po = pop_kind;
    constexpr std::size_t sixteen = 16;
    constexpr std::size_t none = unbounded;
    static const std::vector<form> all = {
        {"push/pop", sixteen, {pu::push}, {{po::pop, 1}}},
        {"push(string_view)/try_pop", sixteen, {pu::push_copy}, {{po::try_pop, 1}}},
        {"try_push/pop_for", sixteen, {pu::try_push}, {{po::pop_for, 1}}},
        {"push_for/pop_until", sixteen, {pu::push_for}, {{po::pop_until, 1}}},
        {"push_all/pop_all(5)", sixteen, {pu::push_all}, {{po::pop_all, 5}}},
        {"try_push_all/pop_all()", sixteen, {pu::try_push_all}, {{po::pop_all, unbounded}}},
        {"push_all_for/pop_all_for(4)", sixteen, {pu::push_all_for}, {{po::pop_all_for, 4}}},
        {"unbounded push/pop_all_for()", none, {pu::push}, {{po::pop_all_for, unbounded}}},
        {"unbounded push_all/pop", none, {pu::push_all}, {{po::pop, 1}}},
        {"4 producers, 4 consumers",
         sixteen,
         {pu::push, pu::try_push, pu::push_all, pu::push_for},
         {{po::pop, 1}, {po::try_pop, 1}, {po::pop_all, 3}, {po::pop_for, 1}}},
        {"4 producers, 4 consumers, unbounded",
         none,
         {pu::push_copy, pu::try_push_all, pu::push_all_for, pu::push},
         {{po::pop_all_for, 4}, {po::pop_until, 1}, {po::pop_all, unbounded}, {po::try_pop, 1}}},
    };
    return all;
}

// Strings a producer makes, and how long each is; a timed wait's timeout, short so that the timed forms time out now
// and then.
constexpr long strings = 3000;
constexpr std::size_t length = 40;
constexpr auto timeout = std::chrono::microseconds(200);

char fill_of(long id, long i)
{
    return static_cast<char>('a' + (id * 7 + i) % 26);
}

// A string of `length` characters, every one written here: the producer's id, the string's number, then filler.
buff::message make_string(long id, long i)
{
    buff::message s(static_cast<char *>(std::malloc(length + 1)));
    if (!s) {
        std::perror("malloc");
        std::exit(2);
    }
    int n = std::snprintf(s.get(), length + 1, "%ld %ld ", id, i);
    for (; n < static_cast<int>(length); n++)
        s.get()[n] = fill_of(id, i);
    s.get()[length] = '\0';
    return s;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "handoff_cxx: %s\n", what);
    std::exit(2);
}

struct consumer {
    pop_kind kind;
    std::size_t max;
    std::vector<long> taken = std::vector<long>(4); // strings taken from each producer
    std::vector<long> sum = std::vector<long>(4);   // the sum of their numbers
    long bad = 0;                                   // strings not as their producer made them

    // Reads every byte of s, counts it, writes every byte, and frees it.
    void take(buff::message s)
    {
        const std::size_t n = std::strlen(s.get());
        char *end = nullptr;
        const long id = std::strtol(s.get(), &end, 10);
        const long i = std::strtol(end, &end, 10);
        bool good = n == length && id >= 0 && id < 4 && *end == ' ';
        for (const char *c = end + 1; good && c < s.get() + n; c++)
            good = *c == fill_of(id, i);
        if (good) {
            taken[static_cast<std::size_t>(id)]++;
            sum[static_cast<std::size_t>(id)] += i;
        } else {
            bad++;
        }
        std::memset(s.get(), '#', n);
    }

    void take_all(buff::queue batch)
    {
        while (!batch.empty())
            take(batch.pop_front());
    }
};

// Whether call number n waits by looking first: three in four.
bool looks_first(long n)
{
    return n % 4 != 3;
}

// Waits, only looking, until a string is in or the queue is drained.
void until_in(const buff::blocking_queue &q)
{
    while (q.empty() && !q.drained())
        std::this_thread::yield();
}

// Waits, only looking, until n more strings fit or the queue is empty.
void until_room(const buff::blocking_queue &q, std::size_t n)
{
    const std::size_t most = q.capacity();
    for (std::size_t size = q.size(); size != 0 && (size >= most || n > most - size); size = q.size())
        std::this_thread::yield();
}

void produce(buff::blocking_queue &q, long id, push_kind kind)
{
    long calls = 0;
    for (long i = 0; i < strings;) {
        if (kind == push_kind::push_all || kind == push_kind::try_push_all || kind == push_kind::push_all_for) {
            buff::queue batch;
            const long n = i % 20 + 1; // from 1 to 20, some longer than a capacity of 16
            for (long k = 0; k < n && i < strings; k++, i++)
                batch.push_back(make_string(id, i));
            for (;;) {
                if (looks_first(calls++))
                    until_room(q, batch.size());
                if (kind == push_kind::push_all) {
                    if (!q.push_all(batch))
                        fail("push_all: closed");
                    break;
                }
                const buff::status st =
                    kind == push_kind::try_push_all ? q.try_push_all(batch) : q.push_all_for(batch, timeout);
                if (st == buff::status::ok)
                    break;
                if (st == buff::status::closed)
                    fail("a batch's push: closed");
                std::this_thread::yield();
            }
            if (!batch.empty())
                fail("a batch's push left strings behind");
            continue;
        }
        buff::message s = make_string(id, i++);
        for (;;) {
            if (looks_first(calls++))
                until_room(q, 1);
            if (kind == push_kind::push) {
                if (!q.push(std::move(s)))
                    fail("push: closed");
                break;
            }
            if (kind == push_kind::push_copy) {
                // A copy, made by the header's code in this thread, from a string this thread wrote.
                if (!q.push(std::string_view(s.get())))
                    fail("push: closed");
                break;
            }
            // A refused message stays the caller's, unchanged, for the next try.
            buff::status st = buff::status::ok;
            if (kind == push_kind::try_push)
                st = q.try_push(std::move(s));
            else
                st = q.push_for(std::move(s), timeout); // cppcheck-suppress accessMoved ; refused, it is as it was
            if (st == buff::status::ok)
                break;
            if (st == buff::status::closed)
                fail("a push: closed");
            std::this_thread::yield();
        }
    }
}

void consume(buff::blocking_queue &q, consumer &c)
{
    for (long calls = 0;; calls++) {
        if (looks_first(calls))
            until_in(q);
        switch (c.kind) {
        case pop_kind::pop: {
            buff::message s = q.pop();
            if (!s)
                return;
            c.take(std::move(s));
            break;
        }
        case pop_kind::try_pop:
        case pop_kind::pop_for:
        case pop_kind::pop_until: {
            buff::message s;
            if (c.kind == pop_kind::try_pop)
                s = q.try_pop();
            else if (c.kind == pop_kind::pop_for)
                s = q.pop_for(timeout);
            else
                s = q.pop_until(std::chrono::steady_clock::now() + timeout);
            if (s)
                c.take(std::move(s));
            else if (q.drained())
                return;
            else if (c.kind == pop_kind::try_pop)
                std::this_thread::yield();
            break;
        }
        case pop_kind::pop_all: {
            buff::queue batch = c.max == unbounded ? q.pop_all() : q.pop_all(c.max);
            if (batch.empty())
                return;
            c.take_all(std::move(batch));
            break;
        }
        case pop_kind::pop_all_for: {
            buff::queue batch = q.pop_all_for(timeout, c.max);
            if (batch.empty() && q.drained())
                return;
            c.take_all(std::move(batch));
            break;
        }
        }
    }
}

int run(const form &f)
{
    buff::blocking_queue q(f.capacity);
    std::vector<consumer> consumers;
    consumers.reserve(f.pops.size());
    for (const auto &pop : f.pops)
        consumers.push_back(consumer{pop.first, pop.second});
    std::vector<std::thread> consumer_threads;
    std::vector<std::thread> producer_threads;
    consumer_threads.reserve(consumers.size());
    producer_threads.reserve(f.pushes.size());
    for (consumer &c : consumers)
        consumer_threads.emplace_back([&q, &c] { consume(q, c); });
    for (std::size_t id = 0; id < f.pushes.size(); id++)
        producer_threads.emplace_back([&q, id, kind = f.pushes[id]] { produce(q, static_cast<long>(id), kind); });
    for (std::thread &t : producer_threads)
        t.join();
    q.close();
    for (std::thread &t : consumer_threads)
        t.join();
    int status = 0;
    long bad = 0;
    for (const consumer &c : consumers)
        bad += c.bad;
    if (bad != 0) {
        std::fprintf(stderr, "handoff_cxx: %s: %ld strings came out changed\n", f.name, bad);
        status = 1;
    }
    for (std::size_t id = 0; id < 4; id++) {
        long taken = 0;
        long sum = 0;
        for (const consumer &c : consumers) {
            taken += c.taken[id];
            sum += c.sum[id];
        }
        const long want = id < f.pushes.size() ? strings : 0;
        if (taken != want || sum != want * (want - 1) / 2) {
            std::fprintf(stderr,
                         "handoff_cxx: %s: producer %zu: %ld strings out, numbered to a sum of %ld; %ld pushed\n",
                         f.name, id, taken, sum, want);
            status = 1;
        }
    }
    if (status == 0)
        std::printf("%s: %ld strings handed over\n", f.name, static_cast<long>(f.pushes.size()) * strings);
    return status;
}

} // namespace

int main(int argc, char **argv) // NOLINT(bugprone-exception-escape): a failed allocation may end it
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const form &f : forms())
            std::puts(f.name);
        return 0;
    }
    for (const form &f : forms())
        if (argc == 2 && std::strcmp(argv[1], f.name) == 0)
            return run(f);
    std::fputs("usage: handoff_cxx FORM, or handoff_cxx --list for the forms\n", stderr);
    return 2;
}
