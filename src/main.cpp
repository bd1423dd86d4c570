// main.cpp - the demonstration: one fixed run of the message buffer and its transcript.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "msgbuffer.h"

// A null copy would be stored, then printed with %s: stop here instead.
static char *copy_sample(const char *literal)
{
    char *copy = strdup(literal);
    if (copy == NULL) {
        fputs("msgbuffer: fill_buffer: out of memory\n", stderr);
        exit(EXIT_FAILURE);
    }
    return copy;
}

// Adds the five samples to whatever the buffer holds: top to head, the new
// ones read qux, baz, bar, foo, then the old contents, then tail.
void fill_buffer(void)
{
    buff_push(copy_sample("foo"));
    buff_push(copy_sample("bar"));
    buff_push(copy_sample("baz"));
    buff_push(copy_sample("qux"));
    buff_push_head(copy_sample("tail"));
}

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
