// SPDX-License-Identifier: MIT
// msgbuffer_fuzz.cpp - libFuzzer target: reads its input as buffer operations and checks each against a model.
//
// Each operation is one byte. Its top bit picks msgbuffer or the queues
// (the _q functions). Its low three bits pick the operation, and the four
// bits between give the length of a string added with it (taken from the
// bytes that follow, so strings carry arbitrary bytes up to a NUL). On
// msgbuffer, the two codes of each add pick its form, process-wide or _r on
// &msgbuffer; for the other operations, the lowest of the length bits does.
// On the queues, the lowest length bit picks one of two queues, the two codes
// of each add pick the plain or the try push, and a count with the second
// length bit set is a splice instead: the other queue's chain behind this
// one's head, or, with the third bit too, this queue's behind its own (which
// changes nothing). After every operation the result, the count and the
// whole chain of every buffer must match a deque each holding the same
// pointers, front as the top, and each queue's head must be its chain's last
// element; any difference aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "msgbuffer.h"

namespace {

[[noreturn]] void mismatch(const char *what, std::size_t step)
{
    fprintf(stderr, "msgbuffer_fuzz: step %zu: %s\n", step, what);
    abort();
}

// The whole chain from `top` equals the model and ends at `last` (its last
// element, null when empty), and `count` agrees.
void check_chain(const struct buff_node *top, const struct buff_node *last, int count, const std::deque<char *> &model,
                 std::size_t step)
{
    const struct buff_node *node = top;
    const struct buff_node *seen_last = nullptr;
    for (const char *expected : model) {
        if (node == nullptr)
            mismatch("chain shorter than the model", step);
        if (node->msg != expected)
            mismatch("chain holds another pointer than the model", step);
        seen_last = node;
        node = node->link;
    }
    if (node != nullptr)
        mismatch("chain longer than the model", step);
    if (last != seen_last)
        mismatch("the queue's head is not its chain's last element", step);
    if (count != static_cast<int>(model.size()))
        mismatch("the count differs from the model", step);
}

// An owned copy of up to `length` input bytes, or null when length is 0.
char *take_string(const std::uint8_t *&data, std::size_t &size, std::size_t length)
{
    if (length == 0)
        return nullptr;
    length = length < size ? length : size;
    auto *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr)
        abort();
    memcpy(copy, data, length);
    copy[length] = '\0';
    data += length;
    size -= length;
    return copy;
}

void expect_popped(char *got, const char *expected, std::size_t step)
{
    if (got != expected)
        mismatch("pop gave another pointer than the model", step);
    free(got);
}

// The six operations of one form, on the buffer that form works on.
struct form {
    void (*push)(char *);
    char *(*pop)();
    void (*push_head)(char *);
    char *(*pop_head)();
    int (*count)();
    void (*freeall)();
};

struct buff_queue queues[2];

// A try push on memory to spare must add, as the plain one does.
void must_add(int result)
{
    if (result != 0) {
        fprintf(stderr, "msgbuffer_fuzz: a try push failed with memory to spare\n");
        abort();
    }
}

template <int which>
constexpr form on_queue(bool try_pushes)
{
    return {
        try_pushes ? +[](char *msg) { must_add(buff_try_push_q(&queues[which], msg)); }
                   : +[](char *msg) { buff_push_q(&queues[which], msg); },
        [] { return buff_pop_q(&queues[which]); },
        try_pushes ? +[](char *msg) { must_add(buff_try_push_head_q(&queues[which], msg)); }
                   : +[](char *msg) { buff_push_head_q(&queues[which], msg); },
        [] { return buff_pop_head_q(&queues[which]); },
        [] { return buff_count_q(&queues[which]); },
        [] { buff_freeall_q(&queues[which]); },
    };
}

// Indexed by queue, then by plain (0) or try (1) pushes.
const form queue_forms[2][2] = {{on_queue<0>(false), on_queue<0>(true)}, {on_queue<1>(false), on_queue<1>(true)}};

const form process_wide = {buff_push, buff_pop, buff_push_head, buff_pop_head, buff_count, buff_freeall};
const form msgbuffer_by_r = {
    [](char *msg) { buff_push_r(&msgbuffer, msg); },
    [] { return buff_pop_r(&msgbuffer); },
    [](char *msg) { buff_push_head_r(&msgbuffer, msg); },
    [] { return buff_pop_head_r(&msgbuffer); },
    [] { return buff_count_r(&msgbuffer); },
    [] { buff_freeall_r(&msgbuffer); },
};

// One operation through `f`, as `op` and `length` pick it, mirrored on `model`.
void step_through(const form &f, std::deque<char *> &model, unsigned op, std::size_t length, const std::uint8_t *&data,
                  std::size_t &size, std::size_t step)
{
    switch (op) {
    case 0:
    case 1:
        model.push_front(take_string(data, size, length));
        f.push(model.front());
        break;
    case 2:
    case 3:
        model.push_back(take_string(data, size, length));
        f.push_head(model.back());
        break;
    case 4: {
        char *expected = nullptr;
        if (!model.empty()) {
            expected = model.front();
            model.pop_front();
        }
        expect_popped(f.pop(), expected, step);
        break;
    }
    case 5:
        if (model.empty())
            break; // the head of an empty buffer is a caller's error
        {
            char *expected = model.back();
            model.pop_back();
            expect_popped(f.pop_head(), expected, step);
        }
        break;
    case 6:
        if (f.count() != static_cast<int>(model.size()))
            mismatch("the count differs from the model", step);
        break;
    default:
        f.freeall(); // frees the strings the model still points to
        model.clear();
        break;
    }
}

// The chain of queue `to` behind its head, from queue `from`, mirrored on
// the models.
void splice(std::size_t to, std::size_t from, std::deque<char *> (&models)[2])
{
    buff_splice_q(&queues[to], &queues[from]);
    if (to != from) {
        models[to].insert(models[to].end(), models[from].begin(), models[from].end());
        models[from].clear();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::deque<char *> model;
    std::deque<char *> queue_models[2];
    for (std::size_t step = 0; size > 0; step++) {
        const bool to_queue = (data[0] & 0x80U) != 0;
        const unsigned op = data[0] & 7U;
        const std::size_t length = (data[0] >> 3U) & 15U;
        data++;
        size--;
        // On msgbuffer, the two codes of an add pick its form; for the other
        // operations the lowest length bit does.
        const bool r_form = op < 4 ? (op & 1U) != 0 : (length & 1U) != 0;
        if (to_queue) {
            const std::size_t which = length & 1U;
            if (op == 6 && (length & 2U) != 0)
                splice(which, (length & 4U) != 0 ? which : 1 - which, queue_models);
            else
                step_through(queue_forms[which][op & 1U], queue_models[which], op, length, data, size, step);
        } else
            step_through(r_form ? msgbuffer_by_r : process_wide, model, op, length, data, size, step);
        const struct buff_node *last = msgbuffer;
        while (last != nullptr && last->link != nullptr)
            last = last->link;
        check_chain(msgbuffer, last, buff_count(), model, step);
        for (std::size_t q = 0; q < 2; q++)
            check_chain(queues[q].top, queues[q].head, buff_count_q(&queues[q]), queue_models[q], step);
    }
    buff_freeall();
    buff_freeall_q(&queues[0]);
    buff_freeall_q(&queues[1]);
    return 0;
}
