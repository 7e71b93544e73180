// The machine's read bandwidth: threads sum disjoint parts of one buffer, started together,
// best of several passes. The buffer should be several times the last cache level, so that
// a pass finds none of it cached.
//
//   bandwidth MEGABYTES THREADS...
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kPasses = 5 };

static uint64_t* buf;
static size_t words;
static int threads;
static pthread_barrier_t start, end;
static volatile uint64_t sink;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void* reader(void* arg) {
    const size_t k = (size_t)(intptr_t)arg;
    const size_t from = words / (size_t)threads * k;
    const size_t to = k + 1 == (size_t)threads ? words : words / (size_t)threads * (k + 1);
    for (int p = 0; p < kPasses; p++) {
        pthread_barrier_wait(&start);
        uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (size_t i = from; i + 4 <= to; i += 4) {
            s0 += buf[i];
            s1 += buf[i + 1];
            s2 += buf[i + 2];
            s3 += buf[i + 3];
        }
        sink += s0 + s1 + s2 + s3;
        pthread_barrier_wait(&end);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bandwidth MEGABYTES THREADS...\n");
        return 2;
    }
    const size_t bytes = (size_t)atol(argv[1]) << 20;
    words = bytes / 8;
    buf = aligned_alloc(4096, words * 8);
    if (buf == NULL) {
        fprintf(stderr, "bandwidth: out of memory\n");
        return 1;
    }
    memset(buf, 1, words * 8);
    for (int a = 2; a < argc; a++) {
        threads = atoi(argv[a]);
        if (threads < 1) continue;
        pthread_barrier_init(&start, NULL, (unsigned)threads + 1);
        pthread_barrier_init(&end, NULL, (unsigned)threads + 1);
        pthread_t* ts = calloc((size_t)threads, sizeof *ts);
        for (int k = 0; k < threads; k++) pthread_create(&ts[k], NULL, reader, (void*)(intptr_t)k);
        double best = 1e30;
        for (int p = 0; p < kPasses; p++) {
            // The clock starts before the readers are let go: a reader that is scheduled late
            // counts against the pass, never for it.
            const double t0 = now();
            pthread_barrier_wait(&start);
            pthread_barrier_wait(&end);
            const double t = now() - t0;
            if (t < best) best = t;
        }
        for (int k = 0; k < threads; k++) pthread_join(ts[k], NULL);
        free(ts);
        pthread_barrier_destroy(&start);
        pthread_barrier_destroy(&end);
        printf("read bandwidth, %zu MB, %d threads: %.2f GB/s\n", bytes >> 20, threads,
               (double)bytes / best / 1e9);
    }
    return 0;
}
