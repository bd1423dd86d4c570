// SPDX-License-Identifier: MIT
// main.cpp - the demonstration: one fixed run of the message buffer and its transcript.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "msgbuffer.h"

// A transcript that never reached its reader is a failure, not a success.
// errno is read only on that path: it still holds the failed write's reason,
// and leaving it alone on success spares the demo a C library call.
static int finish_output(void)
{
    if (fflush(stdout) == 0 && ferror(stdout) == 0)
        return EXIT_SUCCESS;
    const int error = errno != 0 ? errno : EIO;
    fprintf(stderr, "msgbuffer: write error: %s\n", strerror(error));
    return EXIT_FAILURE;
}

int main(int /*argc*/, char ** /*argv*/)
{
    printf("0 Buffer size is: %d\n", buff_count());
    fill_buffer();
    printf("4 Buffer size is: %d\n", buff_count());
    buff_freeall();
    printf("0 Buffer size is: %d\n", buff_count());

    fill_buffer();
    char *head = buff_pop_head();
    printf("\thead popped: %s\n", head);
    free(head);

    while (buff_count() > 0) {
        printf("Buffer size is: %d\n", buff_count());
        char *msg = buff_pop();
        printf("\tpopped: %s\n", msg);
        free(msg);
    }

    return finish_output();
}
