/* SPDX-License-Identifier: MIT
 * demo.h - the demonstration program's loader, shared with its tests. */
#ifndef MSGBUFFER_DEMO_H
#define MSGBUFFER_DEMO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the five sample strings to whatever the buffer holds: foo, bar, baz
 * and qux at the top, then tail at the head. Exits with status 1 if a copy
 * cannot be made. */
void fill_buffer(void);

#ifdef __cplusplus
}
#endif

#endif /* MSGBUFFER_DEMO_H */
