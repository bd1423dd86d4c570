// SPDX-License-Identifier: MIT
// buffer_test.cpp - the message buffer's behaviour, read through its operations and its chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "buffer_fixture.h"
#include "buffer_forms.h"
#include "case_name.h"
#include "chain_check.h"
#include "demo.h"
#include "msgbuffer.h"

namespace {

char *owned_copy(const char *text)
{
    return strdup(text);
}

// The behaviours every form shares, run through the process-wide functions,
// the _r functions on a buffer of the test's own, and the _q functions on a
// queue of its own.
class Forms : public Buffer, public ::testing::WithParamInterface<form> {};

const auto every_form = ::testing::Values(process_wide, owned, queue, queue_try);
const auto form_name = [](const ::testing::TestParamInfo<form> &info) { return std::string(info.param.name); };

TEST_P(Forms, EmptyBufferCountsZeroPopsNullAndFreesNothing)
{
    const form &f = GetParam();
    EXPECT_EQ(f.count(f.anchor), 0);
    EXPECT_EQ(f.pop(f.anchor), nullptr);
    EXPECT_EQ(*f.anchor, nullptr);
    f.freeall(f.anchor);
    EXPECT_EQ(*f.anchor, nullptr);
    EXPECT_EQ(f.count(f.anchor), 0);
}

enum class end { top, head };

void add(const form &f, end at, char *s)
{
    if (at == end::top)
        f.push(f.anchor, s);
    else
        f.push_head(f.anchor, s);
}

char *take(const form &f, end at)
{
    return at == end::top ? f.pop(f.anchor) : f.pop_head(f.anchor);
}

// The four ways to pair an add with a remove.
struct pairing {
    const char *name;
    end add;
    end remove;
    std::vector<int> chain_after_adds; // indexes into X, Y, Z, top first
    std::vector<int> removed;          // the order the removes give them back
};

void PrintTo(const pairing &p, std::ostream *os)
{
    *os << p.name;
}

using form_and_pairing = std::tuple<form, pairing>;

std::string form_and_pairing_name(const ::testing::TestParamInfo<form_and_pairing> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class Pairing : public Buffer, public ::testing::WithParamInterface<form_and_pairing> {};

TEST_P(Pairing, GivesBackTheSamePointersInItsOrder)
{
    const form &f = std::get<0>(GetParam());
    const pairing &p = std::get<1>(GetParam());
    std::vector<char *> strings = {owned_copy("X"), owned_copy("Y"), owned_copy("Z")};
    for (char *s : strings)
        add(f, p.add, s);

    std::vector<char *> chain;
    chain.reserve(p.chain_after_adds.size());
    for (int i : p.chain_after_adds)
        chain.push_back(strings[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(chain_is(f, chain));

    for (int i : p.removed) {
        char *expected = strings[static_cast<std::size_t>(i)];
        char *got = take(f, p.remove);
        EXPECT_EQ(got, expected) << "got " << describe(got) << ", expected " << describe(expected);
        chain.erase(std::find(chain.begin(), chain.end(), expected));
        ASSERT_TRUE(chain_is(f, chain));
        free(got);
    }
    EXPECT_EQ(*f.anchor, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    AllFour, Pairing,
    ::testing::Combine(
        every_form,
        ::testing::Values(pairing{"PushPopIsLastInFirstOut", end::top, end::top, {2, 1, 0}, {2, 1, 0}},
                          pairing{"PushPopHeadIsFirstInFirstOut", end::top, end::head, {2, 1, 0}, {0, 1, 2}},
                          pairing{"PushHeadPopIsFirstInFirstOut", end::head, end::top, {0, 1, 2}, {0, 1, 2}},
                          pairing{"PushHeadPopHeadIsLastInFirstOut", end::head, end::head, {0, 1, 2}, {2, 1, 0}})),
    form_and_pairing_name);

// One element is both the top and the head, whichever end it went in at and
// whichever end it leaves by.
class OneElement : public Buffer, public ::testing::WithParamInterface<form_and_pairing> {};

TEST_P(OneElement, IsTopAndHeadAndLeavesTheBufferEmpty)
{
    const form &f = std::get<0>(GetParam());
    const pairing &p = std::get<1>(GetParam());
    char *s = owned_copy("only");
    add(f, p.add, s);
    const struct buff_node *only = *f.anchor;
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->msg, s);
    EXPECT_EQ(only->link, nullptr);
    EXPECT_EQ(f.count(f.anchor), 1);

    char *got = take(f, p.remove);
    EXPECT_EQ(got, s);
    EXPECT_EQ(*f.anchor, nullptr);
    EXPECT_EQ(f.count(f.anchor), 0);
    free(got);
}

INSTANTIATE_TEST_SUITE_P(
    AllFour, OneElement,
    ::testing::Combine(every_form, ::testing::Values(pairing{"PushPop", end::top, end::top, {}, {}},
                                                     pairing{"PushPopHead", end::top, end::head, {}, {}},
                                                     pairing{"PushHeadPop", end::head, end::top, {}, {}},
                                                     pairing{"PushHeadPopHead", end::head, end::head, {}, {}})),
    form_and_pairing_name);

TEST_P(Forms, NullStringsAreStoredLikeAnyOther)
{
    const form &f = GetParam();
    char *a = owned_copy("a");
    f.push(f.anchor, nullptr);
    EXPECT_TRUE(chain_is(f, {nullptr}));
    // Only the count tells a stored null from an empty buffer.
    EXPECT_EQ(f.pop(f.anchor), nullptr);
    EXPECT_EQ(f.count(f.anchor), 0);

    f.push_head(f.anchor, nullptr);
    f.push(f.anchor, a);
    f.push_head(f.anchor, nullptr);
    EXPECT_TRUE(chain_is(f, {a, nullptr, nullptr}));
    EXPECT_EQ(f.pop_head(f.anchor), nullptr);
    EXPECT_TRUE(chain_is(f, {a, nullptr}));

    // free(NULL) is a no-op, so freeing a buffer that holds nulls is safe.
    f.freeall(f.anchor);
    EXPECT_TRUE(chain_is(f, {}));
}

TEST_P(Forms, FreeallReleasesEveryStringAndLeavesTheBufferReusable)
{
    // glibc's count of bytes in use shows the strings were really freed, even
    // in a build without leak detection (under a sanitizer it reads 0, and
    // leak detection does the job).
    const form &f = GetParam();
    const int n = 1000;
    const std::size_t string_size = 100;
    const std::string text(string_size - 1, 'x');
    for (int i = 0; i < n; i++)
        add(f, i % 2 == 0 ? end::top : end::head, owned_copy(text.c_str()));
    ASSERT_EQ(f.count(f.anchor), n);
    const std::size_t in_use_full = heap_in_use();
    f.freeall(f.anchor);
    const std::size_t in_use_after = heap_in_use();
    EXPECT_EQ(*f.anchor, nullptr);
    if (heap_count_off_reason().empty()) {
        // cppcheck-suppress unsignedLessThanZero ; only reached where the count is there
        EXPECT_LE(in_use_after + n * (string_size + sizeof(struct buff_node)), in_use_full);
    }

    char *again = owned_copy("again");
    f.push_head(f.anchor, again);
    EXPECT_TRUE(chain_is(f, {again}));
    free(f.pop(f.anchor));
}

INSTANTIATE_TEST_SUITE_P(Every, Forms, every_form, form_name);

// The process-wide functions are the _r functions on &msgbuffer: either
// form adds to and takes from the same chain.
TEST_F(Buffer, ProcessWideAndRFormsShareMsgbuffer)
{
    char *x = owned_copy("x");
    char *y = owned_copy("y");
    char *z = owned_copy("z");
    buff_push(x);
    buff_push_r(&msgbuffer, y);
    buff_push_head_r(&msgbuffer, z);
    EXPECT_TRUE(chain_is({y, x, z}));
    EXPECT_EQ(buff_count_r(&msgbuffer), 3);
    EXPECT_EQ(buff_pop_r(&msgbuffer), y);
    EXPECT_EQ(buff_pop_head(), z);
    EXPECT_EQ(buff_pop_head_r(&msgbuffer), x);
    EXPECT_EQ(msgbuffer, nullptr);
    EXPECT_EQ(owned_anchor, nullptr);
    EXPECT_EQ(owned_queue.top, nullptr);
    free(x);
    free(y);
    free(z);

    buff_push_r(&msgbuffer, owned_copy("freed by buff_freeall"));
    buff_freeall();
    EXPECT_EQ(msgbuffer, nullptr);
}

// buff_splice_q between queues of every length that matters: none, one and
// several elements on either side.
struct splice_case {
    const char *name;
    int dst_length;
    int src_length;
};

void PrintTo(const splice_case &c, std::ostream *os)
{
    *os << c.name;
}

class Splice : public Buffer, public ::testing::WithParamInterface<splice_case> {};

TEST_P(Splice, MovesTheWholeChainBehindTheHeadAndEmptiesTheSource)
{
    struct buff_queue dst = {nullptr, nullptr};
    struct buff_queue src = {nullptr, nullptr};
    const form d = queue_form("dst", &dst);
    const form s = queue_form("src", &src);
    std::vector<char *> expected;
    for (int i = 0; i < GetParam().dst_length; i++) {
        expected.push_back(owned_copy(("d" + std::to_string(i)).c_str()));
        buff_push_head_q(&dst, expected.back());
    }
    for (int i = 0; i < GetParam().src_length; i++) {
        expected.push_back(owned_copy(("s" + std::to_string(i)).c_str()));
        buff_push_head_q(&src, expected.back());
    }

    buff_splice_q(&dst, &src);
    EXPECT_TRUE(chain_is(d, expected));
    EXPECT_TRUE(chain_is(s, {}));

    // Both heads are right: what is added next lands behind the last string.
    char *after = owned_copy("after");
    buff_push_head_q(&dst, after);
    expected.push_back(after);
    EXPECT_TRUE(chain_is(d, expected));
    char *again = owned_copy("again");
    buff_push_head_q(&src, again);
    EXPECT_TRUE(chain_is(s, {again}));
    buff_freeall_q(&dst);
    buff_freeall_q(&src);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Splice,
                         ::testing::Values(splice_case{"EmptyIntoEmpty", 0, 0}, splice_case{"OneIntoEmpty", 0, 1},
                                           splice_case{"SeveralIntoEmpty", 0, 3}, splice_case{"EmptyIntoOne", 1, 0},
                                           splice_case{"OneIntoOne", 1, 1}, splice_case{"SeveralIntoSeveral", 3, 4}),
                         case_name());

TEST_F(Buffer, SpliceOfAQueueIntoItselfChangesNothing)
{
    struct buff_queue q = {nullptr, nullptr};
    const form f = queue_form("q", &q);
    char *a = owned_copy("a");
    char *b = owned_copy("b");
    buff_push_head_q(&q, a);
    buff_push_head_q(&q, b);
    buff_splice_q(&q, &q);
    EXPECT_TRUE(chain_is(f, {a, b}));
    buff_freeall_q(&q);
}

// Walks done by recursion or by a narrow counter would fail here.
TEST_F(Buffer, ChainOfMillionsIsWalkedAndFreed)
{
    if (running_under_emulator())
        skip_heap_check("qemu-user grows the heap in small steps, and glibc counts the seams between them as in use");
    // Under valgrind a tenth as many: still too deep for a recursive walk
    // and too long for a 16-bit counter, in seconds rather than minutes.
    const int n = running_under_valgrind() ? 300'000 : 3'000'000;
    for (const form *f : {&process_wide, &owned, &queue}) {
        for (int i = 0; i < n; i++)
            f->push(f->anchor, nullptr);
        char *top = owned_copy("top");
        char *head = owned_copy("head");
        f->push(f->anchor, top);
        f->push_head(f->anchor, head);
        EXPECT_EQ(f->count(f->anchor), n + 2) << f->name;

        char *got_head = f->pop_head(f->anchor);
        EXPECT_EQ(got_head, head) << f->name;
        char *got_top = f->pop(f->anchor);
        EXPECT_EQ(got_top, top) << f->name;
        EXPECT_EQ(f->count(f->anchor), n) << f->name;
        free(got_head);
        free(got_top);

        f->freeall(f->anchor);
        EXPECT_EQ(*f->anchor, nullptr) << f->name;
    }
}

// More than INT_MAX elements do not fit in memory; a ring of three looks the
// same to the count, which only follows links.
TEST_F(Buffer, CountSaturatesAtIntMax)
{
    if (running_under_valgrind())
        GTEST_SKIP() << "2^31 links take minutes under valgrind; the plain suite walks them";
    if (running_under_emulator())
        GTEST_SKIP() << "2^31 links take minutes under an emulator; the native suite walks them";
    struct buff_node ring[3];
    ring[0] = {nullptr, &ring[1]};
    ring[1] = {nullptr, &ring[2]};
    ring[2] = {nullptr, &ring[0]};
    for (const form *f : {&process_wide, &owned, &queue}) {
        *f->anchor = &ring[0];
        const int count = f->count(f->anchor);
        *f->anchor = nullptr;
        EXPECT_EQ(count, INT_MAX) << f->name;
    }
}

TEST_F(Buffer, FillBufferAddsFiveBehindWhatIsThere)
{
    auto texts = [] {
        std::vector<std::string> out;
        for (const struct buff_node *node = msgbuffer; node != nullptr; node = node->link)
            out.emplace_back(node->msg);
        return out;
    };
    fill_buffer();
    EXPECT_EQ(texts(), (std::vector<std::string>{"qux", "baz", "bar", "foo", "tail"}));
    fill_buffer();
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"qux", "baz", "bar", "foo", "qux", "baz", "bar", "foo", "tail", "tail"}));
    buff_freeall();
}

// One random operation on the buffer that `f` works on, mirrored on `model`
// (front as the top). `op` names it for the failure messages, and is left
// empty when the roll picked the head of an empty buffer, a caller's error.
// The chain keeps short enough that the head-end walks stay cheap, but long
// enough to exercise them.
void random_step(std::mt19937 &rng, const form &f, std::deque<char *> &model, int step, std::string &op)
{
    const int roll = static_cast<int>(rng() % 1000);
    op = std::string(f.name) + " ";
    if (roll < 280) {
        char *s = roll < 20 ? nullptr : owned_copy(std::to_string(step).c_str());
        op += "push(" + describe(s) + ")";
        f.push(f.anchor, s);
        model.push_front(s);
    } else if (roll < 560) {
        char *s = roll < 300 ? nullptr : owned_copy(std::to_string(step).c_str());
        op += "push_head(" + describe(s) + ")";
        f.push_head(f.anchor, s);
        model.push_back(s);
    } else if (roll < 760) {
        op += "pop()";
        char *expected = model.empty() ? nullptr : model.front();
        if (!model.empty())
            model.pop_front();
        char *got = f.pop(f.anchor);
        ASSERT_EQ(got, expected) << "step " << step << ": " << op << " gave " << describe(got) << ", expected "
                                 << describe(expected);
        free(got);
    } else if (roll < 960) {
        if (model.empty()) {
            op.clear();
            return;
        }
        op += "pop_head()";
        char *expected = model.back();
        model.pop_back();
        char *got = f.pop_head(f.anchor);
        ASSERT_EQ(got, expected) << "step " << step << ": " << op << " gave " << describe(got) << ", expected "
                                 << describe(expected);
        free(got);
    } else if (roll < 998) {
        op += "count()";
        ASSERT_EQ(f.count(f.anchor), static_cast<int>(model.size())) << "step " << step;
    } else {
        op += "freeall()";
        f.freeall(f.anchor);
        model.clear();
    }
}

// A long seeded run of every operation against a deque holding the same
// pointers. The seed is in the test's name: rerun one with
// --gtest_filter=*Seed_<n>.
class RandomRun : public Buffer, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(RandomRun, MatchesADequeModel)
{
    const std::uint32_t seed = GetParam();
    std::mt19937 rng(seed);
    std::deque<char *> model;
    const int steps = running_under_valgrind() ? 5000 : 20000; // valgrind: seconds, not a minute

    for (int step = 0; step < steps; step++) {
        std::string op;
        random_step(rng, process_wide, model, step, op);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
        ASSERT_TRUE(chain_is(std::vector<char *>(model.begin(), model.end())))
            << "seed " << seed << ", step " << step << ", after " << op;
    }
    buff_freeall();
}

// Several buffers at once, each against a deque of its own: the process-wide
// one, reached at random through either form, three of the test's own and
// two queues. Every operation on one buffer, a freeall included, must leave
// the others as they were (a queue's head included: chain_is checks it after
// every step), and the fixture's heap check shows that nothing was leaked or
// freed twice.
TEST_P(RandomRun, SeveralBuffersEachMatchTheirOwnModel)
{
    const std::uint32_t seed = GetParam();
    std::mt19937 rng(seed);
    struct buff_node *mine[3] = {nullptr, nullptr, nullptr};
    struct buff_queue queues[2] = {};
    const auto by_r = [](const char *name, struct buff_node **anchor) {
        return form{name,         anchor,        buff_push_r, buff_pop_r, buff_push_head_r, buff_pop_head_r,
                    buff_count_r, buff_freeall_r};
    };
    const form forms[] = {process_wide,
                          by_r("msgbuffer by _r", &msgbuffer),
                          by_r("mine[0]", &mine[0]),
                          by_r("mine[1]", &mine[1]),
                          by_r("mine[2]", &mine[2]),
                          queue_form("queues[0]", &queues[0]),
                          queue_try_form("queues[1]", &queues[1])};
    const std::size_t first_queue = 5;
    const std::size_t form_count = std::size(forms);
    // forms[0] and forms[1] are two ways into one buffer, and share a model.
    std::vector<std::deque<char *>> models(form_count - 1);
    const auto model_of = [&models](std::size_t which) -> std::deque<char *> & {
        return models[which == 0 ? 0 : which - 1];
    };
    const auto all_match = [&](int step) {
        for (std::size_t which = 1; which < form_count; which++) {
            const std::deque<char *> &m = model_of(which);
            ASSERT_TRUE(chain_is(forms[which], std::vector<char *>(m.begin(), m.end())))
                << "seed " << seed << ", step " << step;
        }
    };
    const int steps = running_under_valgrind() ? 5000 : 20000; // valgrind: seconds, not a minute

    for (int step = 0; step < steps; step++) {
        const std::size_t which = rng() % form_count;
        std::deque<char *> &model = model_of(which);
        std::string op;
        if (rng() % 50 == 0) {
            // One queue's chain behind another's head, or behind its own (a no-op).
            const std::size_t from = first_queue + rng() % 2;
            const std::size_t to = first_queue + rng() % 2;
            buff_splice_q(queue_of(forms[to].anchor), queue_of(forms[from].anchor));
            if (from != to) {
                model_of(to).insert(model_of(to).end(), model_of(from).begin(), model_of(from).end());
                model_of(from).clear();
            }
            op = std::string("buff_splice_q(") + forms[to].name + ", " + forms[from].name + ")";
            all_match(step);
            ASSERT_FALSE(HasFatalFailure()) << "after " << op;
            continue;
        }
        random_step(rng, forms[which], model, step, op);
        ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
        if (op.find("freeall") != std::string::npos) {
            all_match(step); // the other buffers keep every string
            ASSERT_FALSE(HasFatalFailure()) << "after " << op;
        }
        ASSERT_TRUE(chain_is(forms[which], std::vector<char *>(model.begin(), model.end())))
            << "seed " << seed << ", step " << step << ", after " << op;
    }
    all_match(steps);
    for (const form &f : forms)
        f.freeall(f.anchor);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRun, ::testing::Values(1U, 2U, 3U, 20261222U, 4071998U),
                         [](const ::testing::TestParamInfo<std::uint32_t> &case_info) {
                             return "Seed_" + std::to_string(case_info.param);
                         });

// Each thread with a buffer of its own, used at once with no lock: the
// library keeps no state but the anchors it is given. Built and run under
// ThreadSanitizer too (the tsan preset), which would see any shared state.
// No heap count here: glibc's per-thread arenas and its cache of finished
// threads keep heap bytes of their own; the sanitizers check this memory.
// `make_form` gives a thread's form over the anchor it lends it.
struct thread_form {
    const char *name;
    form (*make_form)(struct buff_node **mine, struct buff_queue *my_queue);
};

void PrintTo(const thread_form &t, std::ostream *os)
{
    *os << t.name;
}

class Threads : public ::testing::TestWithParam<thread_form> {};

TEST_P(Threads, EachWithABufferOfItsOwnNeedsNoLock)
{
    const int threads = 4;
    const int rounds = 200;
    const int per_round = 50;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    const thread_form &kind = GetParam();
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t, &failures, &kind] {
            struct buff_node *mine = nullptr;
            struct buff_queue my_queue = {nullptr, nullptr};
            const form f = kind.make_form(&mine, &my_queue);
            std::string &failure = failures[static_cast<std::size_t>(t)];
            for (int round = 0; round < rounds && failure.empty(); round++) {
                for (int i = 0; i < per_round; i++)
                    add(f, i % 2 == 0 ? end::top : end::head, owned_copy(std::to_string(i).c_str()));
                if (f.count(f.anchor) != per_round)
                    failure = "count " + std::to_string(f.count(f.anchor));
                // Top first: the even ones newest first, then the odd ones in order.
                for (int i = per_round - 2; i >= 0 && failure.empty(); i -= 2) {
                    char *got = f.pop(f.anchor);
                    if (got == nullptr || std::to_string(i) != got)
                        failure = "pop gave " + describe(got) + " for " + std::to_string(i);
                    free(got);
                }
                char *last = f.pop_head(f.anchor);
                if (failure.empty() && (last == nullptr || std::to_string(per_round - 1) != last))
                    failure = "pop_head gave " + describe(last);
                free(last);
                f.freeall(f.anchor);
                if (*f.anchor != nullptr && failure.empty())
                    failure = "freeall left the buffer non-empty";
                if (my_queue.head != nullptr && failure.empty())
                    failure = "buff_freeall_q left the queue's head set";
            }
            f.freeall(f.anchor);
        });
    for (std::thread &w : workers)
        w.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
    EXPECT_EQ(msgbuffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(OneEach, Threads,
                         ::testing::Values(thread_form{"Owned",
                                                       [](struct buff_node **mine, struct buff_queue * /*my_queue*/) {
                                                           form f = owned;
                                                           f.anchor = mine;
                                                           return f;
                                                       }},
                                           thread_form{"Queue",
                                                       [](struct buff_node ** /*mine*/, struct buff_queue *my_queue) {
                                                           return queue_form("Queue", my_queue);
                                                       }}),
                         case_name());

} // namespace
