/* SPDX-License-Identifier: MIT */
/* public_headers_only.c - a consumer's include path holds msgbuffer's public headers, not its private ones. */
#include <msgbuffer.h>

#if defined(__has_include)
#if __has_include("demo.h")
#error "msgbuffer puts its demo's private header, demo.h, on its users' include path"
#endif
#endif

/* Something to compile, so that the unit is not empty. */
int consumer_public_headers_only(void);
int consumer_public_headers_only(void)
{
    return MSGBUFFER_VERSION_MAJOR;
}
