/* SPDX-License-Identifier: MIT */
/* plugin.c - a loadable module that counts the process-wide buffer as it sees it. */
#include "msgbuffer.h"

int plugin_count(void);

int plugin_count(void)
{
    return buff_count();
}
