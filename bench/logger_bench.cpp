// SPDX-License-Identifier: MIT
// logger_bench.cpp - a logger: eight producer threads hand lines to one writer thread, which writes them
// to a file, through a channel bounded in bytes or in strings.
//
//   msgbuffer_logger_bench bytes|count slow|fast
//
// bytes: buff_chan_new_bytes(BUFF_CHAN_UNBOUNDED, 4 MiB). count: a channel of
// as many strings as 4 MiB holds at the lines' average length. slow: the
// writer keeps to a fixed rate, well below what the producers make, so the
// channel stays full; fast: it writes as fast as it can. Prints one JSON
// object: what the channel held at most, sampled before each pop, and the
// process's peak resident size. bench/run runs each in a process of its own.
//
// A line is 40 bytes to 8 KiB, its newline included. Each producer's lines
// come in runs of 1 to 256 alike, short (40 to 400 bytes) or long (1 to 8
// KiB), as a log's do (a request, then a dump), from a generator seeded by
// the producer's number: every run of the program makes the same lines.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "msgbuffer.h"

namespace {

constexpr int producers = 8;
constexpr int lines_each = 6000;
constexpr std::size_t byte_limit = std::size_t{4} << 20;
// The slowed writer's rate, bytes a second.
constexpr double slow_rate = 40.0 * (1 << 20);

// One producer's line lengths, the same on every run.
class line_lengths {
public:
    explicit line_lengths(int producer) : random_(static_cast<std::uint32_t>(1000 + producer)) {}

    std::size_t next()
    {
        if (left_ == 0) {
            left_ = std::uniform_int_distribution<int>(1, 256)(random_);
            long_ = std::uniform_int_distribution<int>(0, 1)(random_) == 1;
        }
        left_--;
        return long_ ? std::uniform_int_distribution<std::size_t>(1024, 8192)(random_)
                     : std::uniform_int_distribution<std::size_t>(40, 400)(random_);
    }

private:
    std::mt19937 random_;
    int left_ = 0;
    bool long_ = false;
};

// A file in a directory of its own, both removed at once: the open
// descriptor keeps the file while it is written, and nothing is left behind
// even if the run is killed.
std::FILE *scratch_file()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/msgbuffer-logger-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("msgbuffer_logger_bench: mkdtemp");
        std::exit(EXIT_FAILURE);
    }
    const std::string path = dir + "/log";
    std::FILE *file = std::fopen(path.c_str(), "w");
    const bool removed = std::remove(path.c_str()) == 0;
    if (rmdir(dir.c_str()) != 0 || file == nullptr || !removed) {
        std::perror("msgbuffer_logger_bench: the log file");
        std::exit(EXIT_FAILURE);
    }
    return file;
}

void usage()
{
    std::fprintf(stderr, "usage: msgbuffer_logger_bench bytes|count slow|fast\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        usage();
    const std::string bound = argv[1];
    const std::string writer_pace = argv[2];
    if ((bound != "bytes" && bound != "count") || (writer_pace != "slow" && writer_pace != "fast"))
        usage();
    const bool slow = writer_pace == "slow";

    // The average line, a string's bytes as the channel counts them (strlen + 1).
    std::uint64_t all_bytes = 0;
    for (int p = 0; p < producers; p++) {
        line_lengths lengths(p);
        for (int i = 0; i < lines_each; i++)
            all_bytes += lengths.next() + 1;
    }
    const double average = static_cast<double>(all_bytes) / (producers * lines_each);
    const auto capacity = static_cast<std::size_t>(std::lround(static_cast<double>(byte_limit) / average));

    struct buff_chan *chan =
        bound == "bytes" ? buff_chan_new_bytes(BUFF_CHAN_UNBOUNDED, byte_limit) : buff_chan_new(capacity);
    if (chan == nullptr) {
        std::perror("msgbuffer_logger_bench: buff_chan_new");
        return EXIT_FAILURE;
    }
    std::FILE *file = scratch_file();

    // The program's own count of the bytes in the channel: a line counts from
    // just before its push until just after its pop, so this is never below
    // what the channel holds, and above it by the lines waiting to go in.
    std::atomic<std::int64_t> counted{0};
    std::size_t peak_chan = 0;
    std::int64_t peak_counted = 0;
    std::uint64_t written = 0;
    std::uint64_t lines = 0;
    const auto start = std::chrono::steady_clock::now();

    std::thread writer([&] {
        for (;;) {
            peak_chan = std::max(peak_chan, buff_chan_bytes(chan));
            peak_counted = std::max(peak_counted, counted.load(std::memory_order_relaxed));
            char *line = buff_chan_pop(chan);
            if (line == nullptr)
                break;
            const std::size_t length = std::strlen(line);
            if (std::fwrite(line, 1, length, file) != length) {
                std::perror("msgbuffer_logger_bench: fwrite");
                std::exit(EXIT_FAILURE);
            }
            counted.fetch_sub(static_cast<std::int64_t>(length + 1), std::memory_order_relaxed);
            std::free(line);
            written += length;
            lines++;
            if (slow) {
                // Sleep only once a millisecond ahead, so that the writer sleeps
                // a few hundred times a second, not once a line.
                const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(written) / slow_rate));
                if (due - std::chrono::steady_clock::now() > std::chrono::milliseconds(1))
                    std::this_thread::sleep_until(due);
            }
        }
    });

    std::vector<std::thread> makers;
    makers.reserve(producers);
    for (int p = 0; p < producers; p++)
        makers.emplace_back([chan, p, &counted] {
            line_lengths lengths(p);
            for (int i = 0; i < lines_each; i++) {
                const std::size_t length = lengths.next();
                char *line = static_cast<char *>(std::malloc(length + 1));
                if (line == nullptr)
                    std::abort();
                const int head = std::snprintf(line, length, "producer %d line %d ", p, i);
                std::memset(line + head, 'x', length - static_cast<std::size_t>(head) - 1);
                line[length - 1] = '\n';
                line[length] = '\0';
                counted.fetch_add(static_cast<std::int64_t>(length + 1), std::memory_order_relaxed);
                if (buff_chan_push(chan, line) != 0)
                    std::abort();
            }
        });
    for (std::thread &t : makers)
        t.join();
    buff_chan_close(chan);
    writer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(file);
    buff_chan_free(chan);

    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"bound\": \"%s\", \"writer\": \"%s\", \"producers\": %d, \"lines\": %llu, \"bytes_written\": %llu, "
                "\"average_line\": %.1f, \"byte_limit\": %zu, \"count_capacity\": %zu, \"peak_chan_bytes\": %zu, "
                "\"peak_counted_bytes\": %lld, \"max_rss_kib\": %ld, \"seconds\": %.3f}\n",
                bound.c_str(), writer_pace.c_str(), producers, static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(written), average, byte_limit, capacity, peak_chan,
                static_cast<long long>(peak_counted), usage.ru_maxrss, seconds);
    return lines == static_cast<std::uint64_t>(producers) * lines_each ? 0 : 1;
}
