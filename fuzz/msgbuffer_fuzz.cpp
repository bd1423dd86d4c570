// SPDX-License-Identifier: MIT
// msgbuffer_fuzz.cpp - libFuzzer target: reads its input as buffer operations and checks each against a model.
//
// Each operation is one byte. Its top bit picks the buffer: msgbuffer, or a
// queue (the _q functions). Its low three bits pick the operation, and the
// four bits between give the length of a string added with it (taken from the
// bytes that follow, so strings carry arbitrary bytes up to a NUL). On
// msgbuffer, the two codes of each add pick its form, process-wide or _r on
// &msgbuffer; for the other operations, the lowest of the length bits does.
// After every operation the result, the count and the whole chain of both
// buffers must match a deque each holding the same pointers, front as the
// top, and the queue's head must be its chain's last element; any difference
// aborts.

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

// One operation on the queue, as `op` and `length` pick it.
void queue_step(struct buff_queue &q, std::deque<char *> &model, unsigned op, std::size_t length,
                const std::uint8_t *&data, std::size_t &size, std::size_t step)
{
    switch (op) {
    case 0:
    case 1:
        model.push_front(take_string(data, size, length));
        buff_push_q(&q, model.front());
        break;
    case 2:
    case 3:
        model.push_back(take_string(data, size, length));
        buff_push_head_q(&q, model.back());
        break;
    case 4: {
        char *expected = nullptr;
        if (!model.empty()) {
            expected = model.front();
            model.pop_front();
        }
        expect_popped(buff_pop_q(&q), expected, step);
        break;
    }
    case 5:
        if (model.empty())
            break; // the head of an empty queue is a caller's error
        {
            char *expected = model.back();
            model.pop_back();
            expect_popped(buff_pop_head_q(&q), expected, step);
        }
        break;
    case 6:
        if (buff_count_q(&q) != static_cast<int>(model.size()))
            mismatch("buff_count_q differs from the model", step);
        break;
    default:
        buff_freeall_q(&q); // frees the strings the model still points to
        model.clear();
        break;
    }
}

// One operation on msgbuffer, through either form.
void msgbuffer_step(std::deque<char *> &model, unsigned op, std::size_t length, const std::uint8_t *&data,
                    std::size_t &size, std::size_t step)
{
    const bool r_form = (length & 1U) != 0;
    switch (op) {
    case 0:
    case 1: {
        char *msg = take_string(data, size, length);
        if (op == 0)
            buff_push(msg);
        else
            buff_push_r(&msgbuffer, msg);
        model.push_front(msg);
        break;
    }
    case 2:
    case 3: {
        char *msg = take_string(data, size, length);
        if (op == 2)
            buff_push_head(msg);
        else
            buff_push_head_r(&msgbuffer, msg);
        model.push_back(msg);
        break;
    }
    case 4: {
        char *expected = nullptr;
        if (!model.empty()) {
            expected = model.front();
            model.pop_front();
        }
        expect_popped(r_form ? buff_pop_r(&msgbuffer) : buff_pop(), expected, step);
        break;
    }
    case 5:
        if (model.empty())
            break; // the head of an empty buffer is a caller's error
        {
            char *expected = model.back();
            model.pop_back();
            expect_popped(r_form ? buff_pop_head_r(&msgbuffer) : buff_pop_head(), expected, step);
        }
        break;
    case 6:
        if ((r_form ? buff_count_r(&msgbuffer) : buff_count()) != static_cast<int>(model.size()))
            mismatch("buff_count differs from the model", step);
        break;
    default:
        // Frees the strings the model still points to.
        if (r_form)
            buff_freeall_r(&msgbuffer);
        else
            buff_freeall();
        model.clear();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::deque<char *> model;
    struct buff_queue q = {nullptr, nullptr};
    std::deque<char *> queue_model;
    for (std::size_t step = 0; size > 0; step++) {
        const bool on_queue = (data[0] & 0x80U) != 0;
        const unsigned op = data[0] & 7U;
        const std::size_t length = (data[0] >> 3U) & 15U;
        data++;
        size--;
        if (on_queue)
            queue_step(q, queue_model, op, length, data, size, step);
        else
            msgbuffer_step(model, op, length, data, size, step);
        const struct buff_node *last = msgbuffer;
        while (last != nullptr && last->link != nullptr)
            last = last->link;
        check_chain(msgbuffer, last, buff_count(), model, step);
        check_chain(q.top, q.head, buff_count_q(&q), queue_model, step);
    }
    buff_freeall();
    buff_freeall_q(&q);
    return 0;
}
