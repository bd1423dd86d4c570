/* SPDX-License-Identifier: MIT */
/* host.c - a program that adds a string to the process-wide buffer, loads a plugin, and asks what it sees. */
#include <dlfcn.h>
#include <stdio.h>

#include "msgbuffer.h"

int main(int argc, char **argv)
{
    void *plugin;
    int (*plugin_count)(void);
    int seen;

    if (argc != 2) {
        fputs("usage: host PLUGIN\n", stderr);
        return 2;
    }
    buff_push(NULL);
    plugin = dlopen(argv[1], RTLD_NOW);
    if (plugin == NULL) {
        fprintf(stderr, "host: %s\n", dlerror());
        return 2;
    }
    /* POSIX guarantees this conversion for dlsym's result. */
    *(void **)&plugin_count = dlsym(plugin, "plugin_count");
    if (plugin_count == NULL) {
        fprintf(stderr, "host: %s\n", dlerror());
        dlclose(plugin);
        return 2;
    }
    seen = plugin_count();
    puts(seen == buff_count() ? "one buffer" : "two buffers");
    buff_freeall();
    dlclose(plugin);
    return 0;
}
