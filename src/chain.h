// SPDX-License-Identifier: MIT
// chain.h - what the buffer and the channels share of a chain's elements; private to the library, installed nowhere.
#ifndef MSGBUFFER_CHAIN_H
#define MSGBUFFER_CHAIN_H

#include "msgbuffer.h"

#include <stdlib.h>

namespace msgbuffer_chain {

// Each hidden: a build without optimisation emits these inline functions,
// and a shared library would otherwise export them beside the header's
// names.

// An element, uninitialised, or null when none can be had. errno is as
// malloc leaves it: the buffer's callers get ENOMEM set, the channel's get
// errno as it was (each restores or sets it in its own terms).
__attribute__((visibility("hidden"))) inline struct buff_node *alloc_node()
{
    return static_cast<struct buff_node *>(malloc(sizeof(struct buff_node)));
}

// Whether the channel keeps the elements its pops empty for later pushes.
// A build for AddressSanitizer frees and allocates every element, so that
// the sanitizer sees each one's life.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool keeps_spares = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool keeps_spares = false;
#else
constexpr bool keeps_spares = true;
#endif
#else
constexpr bool keeps_spares = true;
#endif

// Frees every element from *buf on, and its string, and empties *buf.
__attribute__((visibility("hidden"))) inline void free_chain(struct buff_node **buf)
{
    struct buff_node *node = *buf;
    while (node != NULL) {
        struct buff_node *next = node->link;
        free(node->msg);
        free(node);
        node = next;
    }
    *buf = NULL;
}

} // namespace msgbuffer_chain

#endif
