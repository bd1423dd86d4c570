/* SPDX-License-Identifier: MIT */
/* plain_demo.c - the demo's twelve lines from a plain C program, the yardstick for its instruction count. */
#include <stdio.h>

int main(void)
{
    printf("0 Buffer size is: %d\n", 0);
    printf("4 Buffer size is: %d\n", 5);
    printf("0 Buffer size is: %d\n", 0);
    printf("\thead popped: %s\n", "tail");
    printf("Buffer size is: %d\n", 4);
    printf("\tpopped: %s\n", "qux");
    printf("Buffer size is: %d\n", 3);
    printf("\tpopped: %s\n", "baz");
    printf("Buffer size is: %d\n", 2);
    printf("\tpopped: %s\n", "bar");
    printf("Buffer size is: %d\n", 1);
    printf("\tpopped: %s\n", "foo");
    return 0;
}
