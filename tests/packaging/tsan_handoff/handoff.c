/* SPDX-License-Identifier: MIT */
/* handoff.c - producer threads hand strings to consumer threads through a channel, in one pairing of pushes and pops a
 * run. Built with -fsanitize=thread against the library built without it (tsan_handoff_test.sh): a producer writes
 * every byte of each string it makes, and the consumer that pops it reads every byte, writes every byte and frees it,
 * so a hand-off that ThreadSanitizer is not told of is a reported race.
 *
 * The sanitizer sees the library's mutexes and condition variables, which it intercepts, but not its atomic
 * operations. A pop that sleeps until a push wakes it, that lets in a push waiting for room or that takes every string
 * meets the pushers on a mutex, and there the sanitizer sees the hand-off whatever the library tells it. So three calls
 * in four first wait by looking (buff_chan_size, an atomic load in the library) until the call will go through at
 * once: the push finds room, the pop finds a string, and only what the library announces orders the two threads. The
 * fourth call may wait.
 *
 *   handoff FORM     runs FORM: 0 when every string came out once and intact
 *   handoff --list   names every form, one a line
 */
#define _POSIX_C_SOURCE 200809L /* threads. NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <msgbuffer.h>

enum push_kind { PUSH, TRY_PUSH, PUSH_TIMED, PUSH_ALL, TRY_PUSH_ALL, PUSH_ALL_TIMED };
enum pop_kind { POP, TRY_POP, POP_TIMED, POP_ALL, POP_ALL_TIMED };

#define MOST_THREADS 4
#define UNBOUNDED BUFF_CHAN_UNBOUNDED

/* One pairing: producer i pushes as pushes[i] says, consumer i pops as pops[i] says, taking at most maxes[i] strings a
 * time where it takes batches; bytes is the channel's byte limit. */
struct form {
    const char *name;
    size_t capacity;
    size_t bytes;
    int producers;
    enum push_kind pushes[MOST_THREADS];
    int consumers;
    enum pop_kind pops[MOST_THREADS];
    size_t maxes[MOST_THREADS];
};

static const struct form forms[] = {
    {"push/pop", 16, UNBOUNDED, 1, {PUSH}, 1, {POP}, {1}},
    {"try_push/try_pop", 16, UNBOUNDED, 1, {TRY_PUSH}, 1, {TRY_POP}, {1}},
    {"push_timed/pop_timed", 16, UNBOUNDED, 1, {PUSH_TIMED}, 1, {POP_TIMED}, {1}},
    {"push_all/pop_all(5)", 16, UNBOUNDED, 1, {PUSH_ALL}, 1, {POP_ALL}, {5}},
    {"push_all/pop_all(unbounded)", 16, UNBOUNDED, 1, {PUSH_ALL}, 1, {POP_ALL}, {UNBOUNDED}},
    {"try_push_all/pop_all_timed(5)", 16, UNBOUNDED, 1, {TRY_PUSH_ALL}, 1, {POP_ALL_TIMED}, {5}},
    {"push_all_timed/pop_all_timed(unbounded)", 16, UNBOUNDED, 1, {PUSH_ALL_TIMED}, 1, {POP_ALL_TIMED}, {UNBOUNDED}},
    /* Unbounded: no push ever waits for room, so no pop ever takes the pushers' lock to let one in. */
    {"unbounded push/pop", UNBOUNDED, UNBOUNDED, 1, {PUSH}, 1, {POP}, {1}},
    {"unbounded push_all/try_pop", UNBOUNDED, UNBOUNDED, 1, {PUSH_ALL}, 1, {TRY_POP}, {1}},
    {"unbounded push_timed/pop_all(3)", UNBOUNDED, UNBOUNDED, 1, {PUSH_TIMED}, 1, {POP_ALL}, {3}},
    {"byte limit push/pop_timed", 64, 1024, 1, {PUSH}, 1, {POP_TIMED}, {1}},
    {"byte limit push_all/pop_all(4)", 64, 1024, 1, {PUSH_ALL}, 1, {POP_ALL}, {4}},
    {"4 producers, 4 consumers",
     16,
     UNBOUNDED,
     4,
     {PUSH, TRY_PUSH, PUSH_ALL, PUSH_TIMED},
     4,
     {POP, TRY_POP, POP_ALL, POP_TIMED},
     {1, 1, 3, 1}},
    {"4 producers, 4 consumers, unbounded",
     UNBOUNDED,
     UNBOUNDED,
     4,
     {PUSH_ALL_TIMED, TRY_PUSH, TRY_PUSH_ALL, PUSH},
     4,
     {POP_ALL_TIMED, POP, POP_ALL, TRY_POP},
     {4, 1, UNBOUNDED, 1}},
    /* Single pushes that meet at the pushers' lock hand their strings over to its holder. */
    {"4 producers of single strings, 4 consumers, unbounded",
     UNBOUNDED,
     UNBOUNDED,
     4,
     {PUSH, TRY_PUSH, PUSH_TIMED, PUSH},
     4,
     {POP, TRY_POP, POP_TIMED, POP},
     {1, 1, 1, 1}},
};

/* Strings a producer makes, and how long each is. */
#define STRINGS 3000
#define LENGTH 40
/* A timed wait's timeout: short, so that the timed forms time out now and then. */
#define TIMEOUT_NS 200000

struct producer {
    struct buff_chan *chan;
    int id;
    enum push_kind kind;
};

struct consumer {
    struct buff_chan *chan;
    enum pop_kind kind;
    size_t max;
    long taken[MOST_THREADS]; /* strings taken from each producer */
    long sum[MOST_THREADS];   /* the sum of their numbers */
    long bad;                 /* strings not as their producer made them */
};

/* The byte every character of producer id's string number i holds but the NUL. */
static char fill_of(int id, long i)
{
    return (char)('a' + ((long)id * 7 + i) % 26);
}

/* A string of LENGTH characters, every one written here: the producer's id, the string's number, then filler. */
static char *make_string(int id, long i)
{
    char *s = malloc(LENGTH + 1);
    int n;
    if (s == NULL) {
        perror("malloc");
        exit(2);
    }
    n = snprintf(s, LENGTH + 1, "%d %ld ", id, i);
    for (; n < LENGTH; n++)
        s[n] = fill_of(id, i);
    s[LENGTH] = '\0';
    return s;
}

/* Reads every byte of s, counts it, writes every byte, and frees it. */
static void take(struct consumer *c, char *s)
{
    char *end;
    const size_t length = strlen(s);
    const long id = strtol(s, &end, 10);
    const long i = strtol(end, &end, 10);
    if (length != LENGTH || id < 0 || id >= MOST_THREADS || *end != ' ') {
        c->bad++;
    } else {
        size_t n;
        for (n = (size_t)(end - s) + 1; n < length; n++)
            if (s[n] != fill_of((int)id, i))
                break;
        if (n != length) {
            c->bad++;
        } else {
            c->taken[id]++;
            c->sum[id] += i;
        }
    }
    memset(s, '#', length);
    free(s);
}

/* Waits, only looking, until a string is in or the channel is drained. */
static void until_in(struct buff_chan *chan)
{
    while (buff_chan_size(chan) == 0 && !buff_chan_drained(chan))
        sched_yield();
}

/* Waits, only looking, until `length` more strings fit, both the strings and their bytes, or the channel is empty. */
static void until_room(struct buff_chan *chan, size_t length)
{
    const size_t capacity = buff_chan_capacity(chan);
    const size_t byte_capacity = buff_chan_byte_capacity(chan);
    for (;;) {
        const size_t size = buff_chan_size(chan);
        const size_t bytes = buff_chan_bytes(chan);
        if (size == 0 && bytes == 0)
            return;
        if (size < capacity && length <= capacity - size &&
            (byte_capacity == UNBOUNDED || (bytes < byte_capacity && length * (LENGTH + 1) <= byte_capacity - bytes)))
            return;
        sched_yield();
    }
}

/* Whether call number n waits by looking first: three in four. */
static int looks_first(long n)
{
    return n % 4 != 3;
}

#ifdef __GNUC__
#define NORETURN __attribute__((__noreturn__))
#else
#define NORETURN
#endif

NORETURN static void fail(const char *what, int err)
{
    fprintf(stderr, "handoff: %s: %s\n", what, strerror(err));
    exit(2);
}

/* Retries a push that was refused for want of room or time. */
static void again(int err, const char *what)
{
    if (err != EAGAIN && err != ETIMEDOUT)
        fail(what, err);
    sched_yield();
}

/* A batch's length, for string number i: from 1 to 20, some longer than a capacity of 16. */
static long batch_length(long i)
{
    return i % 20 + 1;
}

static void *produce(void *arg)
{
    const struct producer *p = arg;
    long i = 0;
    long calls = 0;
    int err;
    while (i < STRINGS) {
        if (p->kind == PUSH || p->kind == TRY_PUSH || p->kind == PUSH_TIMED) {
            char *s = make_string(p->id, i);
            for (;;) {
                if (looks_first(calls++))
                    until_room(p->chan, 1);
                if (p->kind == PUSH)
                    err = buff_chan_push(p->chan, s);
                else if (p->kind == TRY_PUSH)
                    err = buff_chan_try_push(p->chan, s);
                else
                    err = buff_chan_push_timed(p->chan, s, TIMEOUT_NS);
                if (err == 0)
                    break;
                again(err, "a push");
            }
            i++;
        } else {
            struct buff_queue batch = {NULL, NULL};
            const long length = batch_length(i);
            long n;
            for (n = 0; n < length && i < STRINGS; n++, i++)
                if (buff_try_push_head_q(&batch, make_string(p->id, i)) != 0)
                    fail("buff_try_push_head_q", ENOMEM);
            for (;;) {
                if (looks_first(calls++))
                    until_room(p->chan, (size_t)n);
                if (p->kind == PUSH_ALL)
                    err = buff_chan_push_all(p->chan, &batch);
                else if (p->kind == TRY_PUSH_ALL)
                    err = buff_chan_try_push_all(p->chan, &batch);
                else
                    err = buff_chan_push_all_timed(p->chan, &batch, TIMEOUT_NS);
                if (err == 0)
                    break;
                again(err, "a batch's push");
            }
            if (batch.top != NULL)
                fail("a batch's push left strings behind", EINVAL);
        }
    }
    return NULL;
}

static void *consume(void *arg)
{
    struct consumer *c = arg;
    long calls = 0;
    for (;;) {
        if (looks_first(calls++))
            until_in(c->chan);
        if (c->kind == POP) {
            char *s = buff_chan_pop(c->chan);
            if (s == NULL)
                return NULL;
            take(c, s);
        } else if (c->kind == TRY_POP) {
            char *s = buff_chan_try_pop(c->chan);
            if (s != NULL)
                take(c, s);
            else if (buff_chan_drained(c->chan))
                return NULL;
            else
                sched_yield();
        } else if (c->kind == POP_TIMED) {
            char *s = NULL;
            const int err = buff_chan_pop_timed(c->chan, &s, TIMEOUT_NS);
            if (err == EPIPE)
                return NULL;
            if (err == 0)
                take(c, s);
            else if (err != ETIMEDOUT)
                fail("buff_chan_pop_timed", err);
        } else {
            struct buff_queue batch = {NULL, NULL};
            char *s;
            if (c->kind == POP_ALL) {
                batch = buff_chan_pop_all(c->chan, c->max);
                if (batch.top == NULL)
                    return NULL;
            } else {
                const int err = buff_chan_pop_all_timed(c->chan, c->max, &batch, TIMEOUT_NS);
                if (err == EPIPE)
                    return NULL;
                if (err != 0 && err != ETIMEDOUT)
                    fail("buff_chan_pop_all_timed", err);
            }
            while ((s = buff_pop_q(&batch)) != NULL)
                take(c, s);
        }
    }
}

static int run(const struct form *f)
{
    const int producer_count = f->producers;
    const int consumer_count = f->consumers;
    struct buff_chan *chan = buff_chan_new_bytes(f->capacity, f->bytes);
    struct producer producers[MOST_THREADS];
    struct consumer consumers[MOST_THREADS];
    pthread_t producer_threads[MOST_THREADS];
    pthread_t consumer_threads[MOST_THREADS];
    long taken[MOST_THREADS] = {0};
    long sum[MOST_THREADS] = {0};
    long bad = 0;
    int i;
    int j;
    int err;
    int status = 0;

    if (chan == NULL)
        fail("buff_chan_new_bytes", errno);
    for (i = 0; i < consumer_count; i++) {
        memset(&consumers[i], 0, sizeof consumers[i]);
        consumers[i].chan = chan;
        consumers[i].kind = f->pops[i];
        consumers[i].max = f->maxes[i];
        if ((err = pthread_create(&consumer_threads[i], NULL, consume, &consumers[i])) != 0)
            fail("pthread_create", err);
    }
    for (i = 0; i < producer_count; i++) {
        producers[i].chan = chan;
        producers[i].id = i;
        producers[i].kind = f->pushes[i];
        if ((err = pthread_create(&producer_threads[i], NULL, produce, &producers[i])) != 0)
            fail("pthread_create", err);
    }
    for (i = 0; i < producer_count; i++)
        pthread_join(producer_threads[i], NULL);
    buff_chan_close(chan);
    for (i = 0; i < consumer_count; i++) {
        pthread_join(consumer_threads[i], NULL);
        for (j = 0; j < MOST_THREADS; j++) {
            taken[j] += consumers[i].taken[j];
            sum[j] += consumers[i].sum[j];
        }
        bad += consumers[i].bad;
    }
    buff_chan_free(chan);
    if (bad != 0) {
        fprintf(stderr, "handoff: %s: %ld strings came out changed\n", f->name, bad);
        status = 1;
    }
    for (j = 0; j < MOST_THREADS; j++) {
        const long want = j < f->producers ? STRINGS : 0;
        if (taken[j] != want || sum[j] != want * (want - 1) / 2) {
            fprintf(stderr, "handoff: %s: producer %d: %ld strings out, numbered to a sum of %ld; %ld pushed\n",
                    f->name, j, taken[j], sum[j], want);
            status = 1;
        }
    }
    if (status == 0)
        printf("%s: %ld strings handed over\n", f->name, (long)f->producers * STRINGS);
    return status;
}

int main(int argc, char **argv)
{
    size_t i;
    const size_t count = sizeof forms / sizeof forms[0];
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (i = 0; i < count; i++)
            puts(forms[i].name);
        return 0;
    }
    for (i = 0; argc == 2 && i < count; i++)
        if (strcmp(argv[1], forms[i].name) == 0)
            return run(&forms[i]);
    fputs("usage: handoff FORM, or handoff --list for the forms\n", stderr);
    return 2;
}
