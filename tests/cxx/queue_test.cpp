// SPDX-License-Identifier: MIT
// queue_test.cpp - buff::message, buff::copy and buff::queue: ownership, order, count, iterators, failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#if __has_include(<ranges>)
#include <ranges>
#endif
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "buffer_fixture.h"
#include "case_name.h"
#include "throws.h"
#include "msgbuffer.hpp"
#ifdef MSGBUFFER_FAIL_MALLOC
#include "fail_malloc.h"
#endif

namespace {

// The exact type matters to the tests below: they build messages from strdup() pointers and read
// the string back through get(), and both need a plain char pointer that free() can release.
static_assert(std::is_same_v<buff::message, std::unique_ptr<char, buff::free_deleter>>);
static_assert(std::is_same_v<buff::queue::size_type, std::size_t>);
static_assert(std::is_nothrow_default_constructible_v<buff::queue>);
static_assert(std::is_nothrow_move_constructible_v<buff::queue>);
static_assert(std::is_nothrow_move_assignable_v<buff::queue>);
static_assert(std::is_nothrow_swappable_v<buff::queue>);
// A queue owns its strings and nodes, so a copy would leave two owners freeing the same blocks.
// Moving, swapping and splicing are the ways to hand strings on.
static_assert(!std::is_copy_constructible_v<buff::queue>);
static_assert(!std::is_copy_assignable_v<buff::queue>);

using iterator = buff::queue::const_iterator;
using traits = std::iterator_traits<iterator>;
// Both iterator names are one type, so walking a queue gives read access and no way to put another
// pointer into an element.
static_assert(std::is_same_v<buff::queue::iterator, iterator>);
static_assert(std::is_same_v<traits::iterator_category, std::forward_iterator_tag>);
static_assert(std::is_same_v<traits::value_type, const char *>);
static_assert(std::is_same_v<traits::reference, const char *const &>);
static_assert(std::is_same_v<traits::difference_type, std::ptrdiff_t>);
static_assert(std::is_nothrow_default_constructible_v<iterator>);
#if defined(__cpp_lib_concepts)
static_assert(std::forward_iterator<iterator>);
#endif
#if defined(__cpp_lib_ranges)
static_assert(std::ranges::forward_range<buff::queue>);
static_assert(std::ranges::sized_range<buff::queue>);
// begin() and end() must share one type, because the tests pass them as a pair to the classic
// algorithms, which take a single iterator type.
static_assert(std::ranges::common_range<buff::queue>);
#endif

// The whole queue against `expected`, front first: the strings its iterators
// read, a size that matches, front() and back() at the ends, and, through
// release(), a chain whose head is its last element and whose length is the
// size. The queue is adopted back as it was.
::testing::AssertionResult holds(buff::queue &q, const std::vector<std::string> &expected)
{
    std::vector<std::string> seen;
    for (const char *msg : q)
        seen.emplace_back(msg);
    // The contents are compared first, so a later failure about size or ends is known to concern
    // bookkeeping and not the strings. Elements are read as C strings, which means anything behind
    // an embedded NUL is not seen.
    if (seen != expected)
        return ::testing::AssertionFailure() << "the queue reads " << ::testing::PrintToString(seen) << ", expected "
                                             << ::testing::PrintToString(expected);
    if (q.size() != expected.size() || q.empty() != expected.empty())
        return ::testing::AssertionFailure()
               << "size " << q.size() << " and empty() " << q.empty() << " for " << expected.size() << " strings";
    if (std::distance(q.begin(), q.end()) != static_cast<std::ptrdiff_t>(expected.size()))
        return ::testing::AssertionFailure() << "begin to end is not the size";
    const char *front = q.front();
    const char *back = q.back();
    // The null tests must come before the comparisons: comparing a std::string with a null char
    // pointer is undefined. With both pointers set, the comparison is by text. An empty queue must
    // answer null at both ends.
    if (expected.empty()
            ? (front != nullptr || back != nullptr)
            : (front == nullptr || back == nullptr || expected.front() != front || expected.back() != back))
        return ::testing::AssertionFailure() << "front() or back() is not the end it names";

    // release() comes after the checks above because it takes the strings out of the queue. From
    // here the plain struct owns the nodes, and nothing frees them until adopt() takes them back.
    struct buff_queue chain = q.release();
    if (!q.empty() || q.begin() != q.end())
        return ::testing::AssertionFailure() << "release() left strings in the queue";
    struct buff_node *last = nullptr;
    std::size_t walked = 0;
    // The walk follows the links from top and does not trust head, so it finds the real last
    // element. For an empty chain, last stays null, and head must then be null too.
    for (struct buff_node *node = chain.top; node != nullptr; node = node->link, walked++)
        last = node;
    // The answer is saved before head is overwritten. adopt() throws on a head that is not the
    // last element, so the repair on the next line lets the strings get back to the queue, and the
    // mistake is reported afterwards.
    const bool head_right = chain.head == last;
    chain.head = last; // so that adopt takes it back either way
    q = buff::queue::adopt(chain);
    if (!head_right)
        return ::testing::AssertionFailure() << "the chain's head is not its last element";
    // size() was compared with the expected count above; this compares the number of linked nodes
    // with it, so a stored count that drifted from the real chain shows up.
    if (walked != expected.size())
        return ::testing::AssertionFailure() << "the chain holds " << walked << " elements";
    return ::testing::AssertionSuccess();
}

// Every test starts with the heap as it finds it and must leave it so: a
// queue that does not free what it holds fails here.
using Queue = Buffer;

TEST_F(Queue, EmptyQueueHasNothingToGive)
{
    buff::queue q;
    EXPECT_TRUE(holds(q, {}));
    // Popping an empty queue gives a null message and does not throw. The pop loop in the Pairs
    // test relies on this to end.
    EXPECT_EQ(q.pop_front(), nullptr);
    EXPECT_EQ(q.pop_back(), nullptr);
    q.clear();
    EXPECT_TRUE(holds(q, {}));
}

// Each push with each pop: the order the four pairs give.
struct pairing {
    const char *name;
    // A string_view parameter makes the push take the copying overload, so the caller keeps its
    // own text.
    void (*push)(buff::queue &, std::string_view);
    buff::message (*pop)(buff::queue &);
    std::vector<std::string> held;   // after pushing X, Y, Z, front first
    std::vector<std::string> popped; // in the order the pops give them
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by its name;
// without it the parameter would be shown as raw bytes.
void PrintTo(const pairing &p, std::ostream *os)
{
    *os << p.name;
}

// These four free functions give the member calls one plain signature, so that a pairing can store
// them as function pointers. push_back() and push_front() are overloaded, so their member names
// alone would not pick a version.
void push_back(buff::queue &q, std::string_view s)
{
    q.push_back(s);
}

void push_front(buff::queue &q, std::string_view s)
{
    q.push_front(s);
}

buff::message pop_front(buff::queue &q)
{
    return q.pop_front();
}

buff::message pop_back(buff::queue &q)
{
    return q.pop_back();
}

// Deriving from the fixture as well as the parameter interface gives each pairing its own heap
// check.
class Pairs : public Queue, public ::testing::WithParamInterface<pairing> {};

TEST_P(Pairs, GiveTheirOrder)
{
    const pairing &p = GetParam();
    buff::queue q;
    for (std::string_view s : {"X", "Y", "Z"})
        p.push(q, s);
    // A fatal assertion, since the order of the pops says nothing if the queue was not filled as
    // expected.
    ASSERT_TRUE(holds(q, p.held));
    std::vector<std::string> popped;
    // Assigning the next message to m frees the one before, so the text is copied out first. The
    // loop ends at the null message that an empty queue gives.
    for (buff::message m = p.pop(q); m != nullptr; m = p.pop(q))
        popped.emplace_back(m.get());
    EXPECT_EQ(popped, p.popped);
    EXPECT_TRUE(holds(q, {}));
}

// For example, push_front of X, Y, Z leaves Z, Y, X from the front; pop_back then takes X first,
// so that pair is first in, first out although both ends are the unusual ones.
INSTANTIATE_TEST_SUITE_P(
    AllFour, Pairs,
    ::testing::Values(pairing{"BackFrontIsFirstInFirstOut", push_back, pop_front, {"X", "Y", "Z"}, {"X", "Y", "Z"}},
                      pairing{"BackBackIsLastInFirstOut", push_back, pop_back, {"X", "Y", "Z"}, {"Z", "Y", "X"}},
                      pairing{"FrontFrontIsLastInFirstOut", push_front, pop_front, {"Z", "Y", "X"}, {"Z", "Y", "X"}},
                      pairing{"FrontBackIsFirstInFirstOut", push_front, pop_back, {"Z", "Y", "X"}, {"X", "Y", "Z"}}),
    case_name());

TEST_F(Queue, PushOfAMessageHandsOverThatPointer)
{
    buff::queue q;
    // strdup() allocates with malloc(), which matches the free() in the message's deleter. The raw
    // pointers are kept to compare addresses later, as equal text would not prove that no copy was
    // made.
    char *front = strdup("front");
    char *back = strdup("back");
    // cppcheck-suppress mismatchAllocDealloc ; buff::message frees with free()
    q.push_back(buff::message(back));
    // cppcheck-suppress mismatchAllocDealloc ; buff::message frees with free()
    q.push_front(buff::message(front));
    EXPECT_EQ(q.front(), front);
    EXPECT_EQ(q.back(), back);
    // The temporary message lives until the comparison is done and then frees its string, so front
    // must not be read after this line.
    EXPECT_EQ(q.pop_front().get(), front);
    EXPECT_EQ(q.pop_back().get(), back);
}

// Whatever reads as a string_view is copied: exactly its characters, and a
// NUL, in a block of its own.
TEST_F(Queue, PushOfAnythingElseCopiesIt)
{
    buff::queue q;
    char array[] = "array";
    const char *pointer = "pointer";
    const std::string string = "a std::string longer than its inline buffer";
    q.push_back("literal");
    q.push_back(array);
    q.push_back(pointer);
    q.push_back(string);
    // The view covers 9 characters, "cut short", and no NUL follows them in the source. The copy
    // has to add its own, or reading the element would run on into " here".
    q.push_back(std::string_view("cut short here", 9));
    // A default view has a null data pointer and length 0. It is stored as an empty string, not as
    // a null message, which a push would refuse.
    q.push_back(std::string_view());
    // Three characters are pushed, but holds() reads up to the first NUL, hence the expected "a".
    q.push_back(std::string_view("a\0b", 3));
    EXPECT_TRUE(holds(q, {"literal", "array", "pointer", string, "cut short", "", "a"}));
    // The iterator starts on "literal", which is skipped: the three increments land on the copies
    // of array, pointer and string. The casts to void pointers make this a comparison of
    // addresses.
    auto it = q.begin();
    EXPECT_NE(static_cast<const void *>(*++it), static_cast<const void *>(array));
    EXPECT_NE(static_cast<const void *>(*++it), static_cast<const void *>(pointer));
    EXPECT_NE(static_cast<const void *>(*++it), static_cast<const void *>(string.c_str()));
}

TEST_F(Queue, CopyIsExactlyTheViewAndANul)
{
    const char text[] = "abcdef";
    buff::message m = buff::copy(std::string_view(text + 1, 3));
    ASSERT_NE(m, nullptr);
    // Four bytes are compared, so the NUL behind "bcd" counts as well. In the source that place
    // holds 'e', so a copy that took too much or left out the end would fail.
    EXPECT_EQ(std::memcmp(m.get(), "bcd", 4), 0);
    EXPECT_NE(m.get(), text + 1);
    buff::message empty = buff::copy(std::string_view());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty.get()[0], '\0');
}

TEST_F(Queue, PushOfAnEmptyMessageThrowsAndChangesNothing)
{
    buff::queue q;
    q.push_back("kept");
    // The refusal is an exception that names the push that was called. A null message cannot
    // become an element because null is what front() and the pops give for an empty queue.
    EXPECT_FAILS(q.push_back(buff::message()), std::invalid_argument,
                 "buff::queue::push_back: a push of an empty message");
    EXPECT_FAILS(q.push_front(buff::message()), std::invalid_argument,
                 "buff::queue::push_front: a push of an empty message");
    EXPECT_TRUE(holds(q, {"kept"}));
}

TEST_F(Queue, MovesTakeTheStringsAndLeaveAnEmptyUsableQueue)
{
    buff::queue a;
    a.push_back("one");
    a.push_back("two");
    // Taken before the move and compared with b.begin() afterwards: they are equal only if the
    // move passes on the nodes themselves and does not rebuild them.
    const iterator first = a.begin();

    buff::queue b(std::move(a));
    EXPECT_TRUE(holds(b, {"one", "two"}));
    EXPECT_TRUE(holds(a, {})); // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved): the point of the test
    EXPECT_EQ(first, b.begin()) << "an iterator must follow its element into the queue that took it";
    // Shows that a moved-from queue accepts pushes again, and gives the assignment below a target
    // that already holds a string to free.
    a.push_back("reused");
    EXPECT_TRUE(holds(a, {"reused"}));

    // Assignment frees what the target held.
    a = std::move(b);
    EXPECT_TRUE(holds(a, {"one", "two"}));
    EXPECT_TRUE(holds(b, {})); // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved)

    buff::queue &same = a;
    // An assignment that frees the target's strings before taking the source's would lose both
    // here, since they are the same queue.
    a = std::move(same);
    EXPECT_TRUE(holds(a, {"one", "two"})) << "a queue moved into itself keeps its strings";
}

#if __cplusplus > 201703L
// The C++20 build checks the range concepts above, where its library has them.
TEST(QueueAsARange, MeetsTheRangeConcepts)
{
#if !defined(__cpp_lib_ranges)
    // With <ranges> present the body is empty and the test passes, the static_asserts having done
    // the work at compile time. The skip makes a build without those checks visible in the test
    // report.
    GTEST_SKIP() << "this standard library has no <ranges> for this compiler";
#endif
}
#endif

TEST_F(Queue, SwapWithItselfChangesNothing)
{
    buff::queue a;
    a.push_back("one");
    a.push_back("two");
    a.swap(a);
    EXPECT_TRUE(holds(a, {"one", "two"}));
    // The unqualified call finds the free swap through argument-dependent lookup, so both the
    // member and the free function are tried on one object.
    swap(a, a);
    EXPECT_TRUE(holds(a, {"one", "two"}));
}

TEST_F(Queue, SpliceBackTakesAQueueAboutToGo)
{
    buff::queue q;
    q.push_back("kept");
    // The lambda returns its queue by value, so splice_back() receives a temporary. That is a
    // different call from the one with a named queue in the Splice test.
    const auto make_batch = [] {
        buff::queue batch;
        batch.push_back("one");
        batch.push_back("two");
        return batch;
    };
    q.splice_back(make_batch());
    EXPECT_TRUE(holds(q, {"kept", "one", "two"}));
}

// A chain that loops back on itself, as a splice of a queue with a stale
// copy of itself makes one, is refused and left as it was: the walk ends.
TEST_F(Queue, AdoptRefusesAChainThatLoopsBackOnItself)
{
    for (int length : {1, 2, 3, 7, 8}) {
        // Each length is tried with the last node linked back to every position: loop_to 0 closes
        // the whole chain into a ring, and length - 1 links the last node to itself.
        for (int loop_to = 0; loop_to < length; loop_to++) {
            struct buff_queue chain = {nullptr, nullptr};
            std::vector<struct buff_node *> nodes;
            for (int i = 0; i < length; i++) {
                buff_push_head_q(&chain, strdup("x"));
                // buff_push_head_q() appends, so chain.head is the node just made. The vector
                // keeps the nodes in chain order for building the loop and checking it later.
                nodes.push_back(chain.head);
            }
            nodes.back()->link = nodes[static_cast<std::size_t>(loop_to)];
            EXPECT_FAILS((void)buff::queue::adopt(chain), std::invalid_argument,
                         "buff::queue::adopt: the chain loops back on itself");
            EXPECT_EQ(chain.top, nodes.front()) << "length " << length << ", looping back to " << loop_to;
            EXPECT_EQ(chain.head, nodes.back()) << "length " << length << ", looping back to " << loop_to;
            EXPECT_EQ(nodes.back()->link, nodes[static_cast<std::size_t>(loop_to)]);
            // The loop is cut before freeing, so that the chain ends in null again and the C
            // function meets each node once. The refused chain still belongs to the test, which
            // has to free it.
            nodes.back()->link = nullptr;
            buff_freeall_q(&chain);
        }
    }
}

TEST_F(Queue, SwapExchangesTheStringsAndTheCounts)
{
    buff::queue a;
    buff::queue b;
    // The queues get different lengths, 1 and 2, so a swap that exchanged the pointers but not the
    // counts would be caught by the size check.
    a.push_back("a");
    b.push_back("b1");
    b.push_back("b2");
    a.swap(b);
    EXPECT_TRUE(holds(a, {"b1", "b2"}));
    EXPECT_TRUE(holds(b, {"a"}));
    swap(a, b);
    EXPECT_TRUE(holds(a, {"a"}));
    EXPECT_TRUE(holds(b, {"b1", "b2"}));
}

// splice_back between queues of every length that matters, then a push at
// the back of each: it must land behind the last string, so both heads and
// both counts are right.
struct splice_case {
    const char *name;
    std::vector<std::string> to;
    std::vector<std::string> from;
};

void PrintTo(const splice_case &c, std::ostream *os)
{
    *os << c.name;
}

class Splice : public Queue, public ::testing::WithParamInterface<splice_case> {};

TEST_P(Splice, MovesEveryStringBehindTheBackAndEmptiesTheOther)
{
    const splice_case &c = GetParam();
    buff::queue to;
    buff::queue from;
    for (const std::string &s : c.to)
        to.push_back(s);
    for (const std::string &s : c.from)
        from.push_back(s);
    // If from is empty this is just its end position, so it is compared further down only when
    // something was moved.
    const iterator first_moved = from.begin();

    to.splice_back(from);
    std::vector<std::string> expected = c.to;
    expected.insert(expected.end(), c.from.begin(), c.from.end());
    EXPECT_TRUE(holds(to, expected));
    EXPECT_TRUE(holds(from, {}));
    if (!c.from.empty()) {
        // The first moved string belongs at the index equal to the old length of the target: with
        // t1, t2 and f1, f2, f3 that is index 2, where f1 must sit.
        EXPECT_EQ(std::next(to.begin(), static_cast<std::ptrdiff_t>(c.to.size())), first_moved)
            << "an iterator must follow its element into the queue that took it";
    }

    to.push_back("after");
    // The emptied queue must have let go of its old last node; otherwise this push would be linked
    // behind a node that now belongs to the other queue.
    from.push_back("again");
    expected.emplace_back("after");
    EXPECT_TRUE(holds(to, expected));
    EXPECT_TRUE(holds(from, {"again"}));
}

// An empty side is the special case: an empty target has to take over the other's front as well as
// its back, and an empty source must leave the target's back alone.
INSTANTIATE_TEST_SUITE_P(Lengths, Splice,
                         ::testing::Values(splice_case{"EmptyIntoEmpty", {}, {}},
                                           splice_case{"OneIntoEmpty", {}, {"f"}},
                                           splice_case{"EmptyIntoSeveral", {"t1", "t2"}, {}},
                                           splice_case{"OneIntoOne", {"t"}, {"f"}},
                                           splice_case{"SeveralIntoSeveral", {"t1", "t2"}, {"f1", "f2", "f3"}}),
                         case_name());

TEST_F(Queue, SpliceOfAQueueIntoItselfChangesNothing)
{
    buff::queue q;
    q.push_back("a");
    q.push_back("b");
    // Linking the last string to the queue's own front would make a ring and double the count, so
    // the queue has to notice that both sides are the same object.
    q.splice_back(q);
    EXPECT_TRUE(holds(q, {"a", "b"}));
}

TEST_F(Queue, IteratorsServeTheStandardAlgorithms)
{
    buff::queue q;
    for (std::string_view s : {"delta", "alpha", "charlie", "bravo"})
        q.push_back(s);
    // The elements are char pointers, so without this comparison the algorithms would order them
    // by address and not by text.
    const auto by_text = [](const char *a, const char *b) { return std::strcmp(a, b) < 0; };
    EXPECT_STREQ(*std::min_element(q.begin(), q.end(), by_text), "alpha");
    EXPECT_STREQ(*std::max_element(q.cbegin(), q.cend(), by_text), "delta");
    const auto found = std::find_if(q.begin(), q.end(), [](const char *s) { return std::strcmp(s, "charlie") == 0; });
    EXPECT_EQ(std::distance(q.begin(), found), 2);
    std::vector<std::string> copied(q.begin(), q.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"delta", "alpha", "charlie", "bravo"}));

    // Multi-pass: a copy walks on its own, and equal iterators read the same.
    iterator a = q.begin();
    iterator b = a;
    // The postfix step gives the old position, so this reads "delta" while a moves on to "alpha";
    // b stays where it was, as the next two checks show.
    EXPECT_STREQ(*a++, "delta");
    EXPECT_EQ(a, std::next(b));
    EXPECT_STREQ(*b, "delta");
    // reference is bound to the element's own msg, not to a copy of it.
    EXPECT_EQ(&*q.begin(), &*q.begin());
    // A default-constructed iterator compares equal to the end of a queue that holds strings, so
    // the end position is not tied to a particular element.
    EXPECT_EQ(iterator(), q.end());
}

TEST_F(Queue, PushesInvalidateNothingAndAPopOnlyWhatItRemoves)
{
    buff::queue q;
    q.push_back("middle");
    // The iterator is taken while "middle" is the sole element; the pushes then add a neighbour on
    // both sides without moving it.
    const iterator middle = q.begin();
    q.push_front("front");
    q.push_back("back");
    EXPECT_STREQ(*middle, "middle");
    EXPECT_STREQ(*std::next(middle), "back");
    (void)q.pop_front();
    (void)q.pop_back();
    EXPECT_STREQ(*middle, "middle");
    // pop_back() has to clear the link of the new last node. If it did not, stepping on from
    // "middle" would lead to the freed "back" and not to the end.
    EXPECT_EQ(std::next(middle), q.end());
    EXPECT_EQ(middle, q.begin());
}

TEST_F(Queue, ReleaseHandsTheChainToTheCFunctions)
{
    buff::queue q;
    q.push_back("one");
    q.push_back("two");
    // Ownership passes to the struct, which has no destructor. What is not popped and freed by
    // hand must go through buff_freeall_q().
    struct buff_queue chain = q.release();
    EXPECT_TRUE(holds(q, {}));
    EXPECT_EQ(buff_count_q(&chain), 2);
    // The popped string belongs to the caller, who frees it; "two" is still in the chain and goes
    // with the last call.
    char *one = buff_pop_q(&chain);
    EXPECT_STREQ(one, "one");
    free(one);
    buff_freeall_q(&chain);
}

TEST_F(Queue, AdoptTakesAChainMadeInCAndCountsIt)
{
    struct buff_queue chain = {nullptr, nullptr};
    buff_push_head_q(&chain, strdup("one"));
    buff_push_head_q(&chain, strdup("two"));
    // buff_push_q() adds at the top, while buff_push_head_q() adds at the other end, which gives
    // zero, one, two from the front.
    buff_push_q(&chain, strdup("zero"));
    buff::queue q = buff::queue::adopt(chain);
    // adopt() takes the struct by reference and nulls both pointers, so the caller is not left
    // with a second way to reach nodes the queue now owns.
    EXPECT_EQ(chain.top, nullptr);
    EXPECT_EQ(chain.head, nullptr);
    EXPECT_TRUE(holds(q, {"zero", "one", "two"}));

    struct buff_queue empty = {nullptr, nullptr};
    // The assignment yields q itself, so holds() checks the queue after it took an empty chain.
    // The three strings it held before are freed on the way.
    EXPECT_TRUE(holds(q = buff::queue::adopt(empty), {}));
}

// A chain the queue could not keep its promises for is refused, and left
// with the caller as it was.
struct bad_chain {
    const char *name;
    // Fills a chain that starts out empty. The lambdas in the list capture nothing, which is what
    // lets them convert to this plain function pointer.
    void (*make)(struct buff_queue &);
};

void PrintTo(const bad_chain &c, std::ostream *os)
{
    *os << c.name;
}

class AdoptRefuses : public Queue, public ::testing::WithParamInterface<bad_chain> {};

TEST_P(AdoptRefuses, AChainItCannotHoldAndLeavesItAsItWas)
{
    struct buff_queue chain = {nullptr, nullptr};
    GetParam().make(chain);
    // Copies just the two pointers, not the nodes. Together with the count taken next, it is what
    // the chain is measured against after the refusal.
    const struct buff_queue before = chain;
    const int count = buff_count_q(&chain);
    // Only the start of the message is given, so that one test body serves all four chains.
    EXPECT_FAILS((void)buff::queue::adopt(chain), std::invalid_argument, "buff::queue::adopt: ");
    EXPECT_EQ(chain.top, before.top);
    EXPECT_EQ(chain.head, before.head);
    EXPECT_EQ(buff_count_q(&chain), count);
    buff_freeall_q(&chain);
}

INSTANTIATE_TEST_SUITE_P(Chains, AdoptRefuses,
                         ::testing::Values(bad_chain{"NullAtTheFront",
                                                     [](struct buff_queue &c) {
                                                         // A null string as an element could not be told from
                                                         // an empty queue, since front() and the pops answer
                                                         // null there: a pop loop would stop early.
                                                         buff_push_head_q(&c, nullptr);
                                                         buff_push_head_q(&c, strdup("b"));
                                                     }},
                                           bad_chain{"NullAtTheBack",
                                                     [](struct buff_queue &c) {
                                                         buff_push_head_q(&c, strdup("a"));
                                                         buff_push_head_q(&c, nullptr);
                                                     }},
                                           bad_chain{"StaleHead",
                                                     [](struct buff_queue &c) {
                                                         buff_push_head_q(&c, strdup("a"));
                                                         // This call is given top alone, so head still points
                                                         // to "a" while "b" is now last. A queue that trusted
                                                         // it would append behind the wrong node.
                                                         buff_push_head_r(&c.top, strdup("b")); // head not kept in step
                                                     }},
                                           bad_chain{"NoHead",
                                                     [](struct buff_queue &c) {
                                                         // Top is set and head is null, so the chain is not
                                                         // empty and yet has no known end to append to.
                                                         buff_push_r(&c.top,
                                                                     strdup("a")); // a plain chain, head never set
                                                     }}),
                         case_name());

#ifdef MSGBUFFER_FAIL_MALLOC

// A push whose allocation fails throws std::bad_alloc and leaves the queue
// as it was; a message handed over is still the caller's. `nth` is the
// allocation of the push that fails: a copy's own, or its element's.
struct failing_push {
    const char *name;
    // A message push allocates just its element, so 1 is its single point of failure. A view push
    // allocates the copy first and the element second, so 2 fails with the copy already made.
    long nth;
    // The message comes by reference, and the function decides whether to move it into the push or
    // to pass a view that leaves it with the caller.
    void (*push)(buff::queue &, buff::message &); // given "pushed", as a message or a view of it
    bool hands_over;                              // a message: it must come back unchanged
};

void PrintTo(const failing_push &f, std::ostream *os)
{
    *os << f.name;
}

class FailedAllocation : public Queue, public ::testing::WithParamInterface<failing_push> {};

TEST_P(FailedAllocation, ThrowsBadAllocAndChangesNothing)
{
    const failing_push &f = GetParam();
    buff::queue q;
    q.push_back("front");
    q.push_back("back");
    buff::message msg = buff::copy("pushed");
    char *const pointer = msg.get();

    // Armed after the setup, so that the allocations for the two strings and the message are not
    // counted and nth refers to the push alone.
    fail_malloc_at(f.nth);
    EXPECT_FAILS(f.push(q, msg), std::bad_alloc, "out of memory");
    // Switched off before holds() and the later push, which need memory themselves.
    fail_malloc_at(0);
    EXPECT_TRUE(holds(q, {"front", "back"}));
    if (f.hands_over) {
        // Moving the message into the call must not cost the caller the string when the push
        // fails, so ownership may pass only once the element has been allocated.
        EXPECT_EQ(msg.get(), pointer) << "the message must stay with the caller";
    }
    q.push_back("after"); // and the queue works on
    EXPECT_TRUE(holds(q, {"front", "back", "after"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachPush, FailedAllocation,
    ::testing::Values(
        failing_push{"PushBackMessage", 1, [](buff::queue &q, buff::message &m) { q.push_back(std::move(m)); }, true},
        failing_push{"PushFrontMessage", 1, [](buff::queue &q, buff::message &m) { q.push_front(std::move(m)); }, true},
        failing_push{"PushBackViewItsCopy", 1,
                     [](buff::queue &q, buff::message &m) { q.push_back(std::string_view(m.get())); }, false},
        failing_push{"PushBackViewItsElement", 2,
                     [](buff::queue &q, buff::message &m) { q.push_back(std::string_view(m.get())); }, false},
        failing_push{"PushFrontViewItsElement", 2,
                     [](buff::queue &q, buff::message &m) { q.push_front(std::string_view(m.get())); }, false}),
    case_name());

TEST_F(Queue, CopyThatGetsNoMemoryThrowsBadAlloc)
{
    // The copy's own block is the first allocation after this call, so 1 makes it fail. The
    // expected text names buff::copy, as no push is involved.
    fail_malloc_at(1);
    EXPECT_FAILS((void)buff::copy("text"), std::bad_alloc, "buff::copy: out of memory");
    fail_malloc_at(0);
}

#endif // MSGBUFFER_FAIL_MALLOC

} // namespace
