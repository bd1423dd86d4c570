/* SPDX-License-Identifier: MIT
 * msgbuffer.h - buffers of heap strings, usable as a stack or a queue: one process-wide, and any a caller owns.
 *
 * A buffer is a singly linked chain anchored in a struct buff_node pointer,
 * null while the buffer is empty. The process-wide buffer's anchor is
 * msgbuffer; a buffer of one's own is any other anchor, set to null to
 * start. The top is the element the anchor points to; the head is the far
 * end, the element whose link is null. Strings go in and come out at either
 * end (each function has an _r form that takes the anchor's address):
 *
 *   buff_push, buff_pop            top end   constant time
 *   buff_push_head, buff_pop_head  head end  walk the whole chain
 *   buff_count, buff_freeall                 walk the whole chain
 *
 * Nothing but the chain is stored (no count, no pointer to the head), so every
 * operation at the head end and every count costs one walk. Each element is one
 * malloc of two pointers (16 bytes on x86-64), taken when a string is added and
 * freed when it leaves; the strings themselves are never copied.
 *
 * Ownership: a string passed to buff_push or buff_push_head belongs to the
 * buffer until a pop hands the very same pointer back to the caller, who then
 * frees it. buff_freeall frees every string still in the buffer with free(), so
 * only strings from malloc, strdup and the like (or null) may be added.
 *
 * There is no locking, and the library keeps no state but the anchors: the
 * process-wide buffer is for one thread at a time, and distinct buffers of
 * one's own may be used from distinct threads at once. The header is valid C
 * and C++. Link with -lmsgbuffer (pkg-config msgbuffer,
 * or the CMake target msgbuffer::msgbuffer); see msgbuffer(3).
 */
#ifndef MSGBUFFER_H
#define MSGBUFFER_H

/* The version of this header, for checks at compile time. The build reads it
 * from here, so the library, its packages and its manual pages carry the same. */
#define MSGBUFFER_VERSION_MAJOR 1
#define MSGBUFFER_VERSION_MINOR 1
#define MSGBUFFER_VERSION_PATCH 0
#define MSGBUFFER_VERSION_STRING "1.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* One element: the stored string and the next element toward the head. */
struct buff_node {
    char *msg;
    struct buff_node *link;
};

/* The top element, or null when the buffer is empty. */
extern struct buff_node *msgbuffer;

/* Add msg at the top; the buffer owns it now. msg may be null.
 * If no element can be allocated, reports it on stderr and aborts. */
void buff_push(char *msg);

/* Remove the top string and hand it to the caller, who must free it.
 * Returns null, changing nothing, when the buffer is empty. */
char *buff_pop(void);

/* The number of strings in the buffer, 0 when empty, counted on every call.
 * A chain longer than INT_MAX reports INT_MAX. */
int buff_count(void);

/* Free every string still in the buffer and every element; the buffer is then
 * empty and ready for use. Does nothing to an empty buffer. */
void buff_freeall(void);

/* Remove the head string (the one farthest from the top) and hand it to the
 * caller, who must free it. The buffer must not be empty. A library built
 * without NDEBUG asserts it and stops the process; a Release build (NDEBUG)
 * returns null instead and leaves the buffer empty. */
char *buff_pop_head(void);

/* Add msg at the head, behind every other string; the buffer owns it now.
 * msg may be null. If no element can be allocated, reports it on stderr and
 * aborts. */
void buff_push_head(char *msg);

/* The same six operations on the buffer anchored in *buf, which the caller
 * owns: struct buff_node *mine = NULL; buff_push_r(&mine, msg); ... Each does
 * on *buf exactly what its form above does on msgbuffer, at the same cost,
 * and buff_push_r(&msgbuffer, msg) is buff_push(msg). buf must not be null:
 * a library built without NDEBUG asserts it, and with NDEBUG nothing checks
 * it. buff_pop_head_r asserts that *buf is not empty, and with NDEBUG returns
 * null instead. */
void buff_push_r(struct buff_node **buf, char *msg);
char *buff_pop_r(struct buff_node **buf);
int buff_count_r(struct buff_node *const *buf);
void buff_freeall_r(struct buff_node **buf);
char *buff_pop_head_r(struct buff_node **buf);
void buff_push_head_r(struct buff_node **buf, char *msg);

#ifdef __cplusplus
}
#endif

#endif /* MSGBUFFER_H */
