// SPDX-License-Identifier: MIT
// chain_check.h - reads a buffer's chain through its anchor and compares it with what a test expects.
#ifndef MSGBUFFER_TESTS_CHAIN_CHECK_H
#define MSGBUFFER_TESTS_CHAIN_CHECK_H

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "buffer_forms.h"
#include "msgbuffer.h"

// A test string as it should be shown in a failure: its text, or null.
inline std::string describe(const char *msg)
{
    if (msg == nullptr)
        return "(null)";
    std::ostringstream out;
    out << '"' << msg << "\"@" << static_cast<const void *>(msg);
    return out.str();
}

inline std::string describe(const std::vector<char *> &msgs)
{
    std::string text = "[";
    for (std::size_t i = 0; i < msgs.size(); i++)
        text += (i == 0 ? "" : ", ") + describe(msgs[i]);
    return text + "]";
}

// Checks the whole buffer that `f` works on against `expected`, listed top
// first: the same pointers in the same order, a chain that ends in a null
// link right after the last of them (so no cycle and no stray tail), and a
// count, through that form, that agrees. For a queue, its head must be the
// chain's last element, and null exactly when the chain is empty.
inline ::testing::AssertionResult chain_is(const form &f, const std::vector<char *> &expected)
{
    std::vector<char *> seen;
    const struct buff_node *node = *f.anchor;
    const struct buff_node *last = nullptr;
    // Reading one element past the expected length is enough to see a chain
    // that goes on, and keeps a cyclic chain from hanging the test.
    while (node != nullptr && seen.size() <= expected.size()) {
        seen.push_back(node->msg);
        last = node;
        node = node->link;
    }
    if (seen != expected || node != nullptr)
        return ::testing::AssertionFailure()
               << f.name << " chain from the top reads " << describe(seen) << (node != nullptr ? " and goes on" : "")
               << ", expected " << describe(expected);
    if (f.is_queue && queue_of(f.anchor)->head != last)
        return ::testing::AssertionFailure()
               << f.name << " head is " << static_cast<const void *>(queue_of(f.anchor)->head)
               << ", but the chain's last element is " << static_cast<const void *>(last);
    int count = f.count(f.anchor);
    if (count != static_cast<int>(expected.size()))
        return ::testing::AssertionFailure()
               << f.name << " count is " << count << " for a chain of " << expected.size();
    return ::testing::AssertionSuccess();
}

// The same for the process-wide buffer.
inline ::testing::AssertionResult chain_is(const std::vector<char *> &expected)
{
    return chain_is(process_wide, expected);
}

#endif
