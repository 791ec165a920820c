// Benchmark driver for revision-file checkout.
//
//   rcs_bench co FILE,v REV [-kMODE]     write the revision to standard output
//   rcs_bench loop FILE,v REV COUNT      check it out COUNT times in-process,
//                                        print microseconds per checkout
//   rcs_bench annotate FILE,v REV        print the annotation
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rcs.h"
#include "trk.h"

// Runs one of three modes on a revision file: a single checkout, an annotation, or a timed loop of
// checkouts. Checkout hands its text to a callback, which is to_stdout for the single run and
// discard for the loop, so that the loop counts bytes without timing any output. Each mode parses
// the file itself, and the loop does so again in every round.
static void to_stdout(void *, const char *text, size_t len)
{
    fwrite(text, 1, len, stdout);
}

static void discard(void *count, const char *, size_t len)
{
    *static_cast<size_t *>(count) += len;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: rcs_bench co|loop|annotate FILE,v REV [COUNT|-kMODE]\n");
        return 2;
    }
    program_name = argv[0];
    // A null revision stands for the head in the checkout calls; the annotate mode puts rcs->head
    // in its place.
    const char *rev = strcmp(argv[3], "head") == 0 ? nullptr : argv[3];
    if (strcmp(argv[1], "co") == 0) {
        RCSNode *rcs = RCS_parsercsfile(argv[2]);
        if (rcs == nullptr)
            return 1;
        // The fourth argument is passed on whole, with its leading -k.
        int r = RCS_checkout(rcs, nullptr, rev, nullptr, argc > 4 ? argv[4] : nullptr, RUN_TTY,
                             to_stdout, nullptr);
        fflush(stdout);
        return r;
    }
    if (strcmp(argv[1], "annotate") == 0) {
        RCSNode *rcs = RCS_parsercsfile(argv[2]);
        if (rcs == nullptr)
            return 1;
        RCS_reparsercsfile(rcs, nullptr, nullptr);
        RCS_deltas(rcs, nullptr, nullptr, rev ? rev : rcs->head, RCS_ANNOTATE, nullptr, nullptr,
                   nullptr, nullptr);
        trk_flushout();
        return 0;
    }
    if (strcmp(argv[1], "loop") == 0 && argc > 4) {
        int count = atoi(argv[4]);
        size_t total = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < count; i++) {
            RCSNode *rcs = RCS_parsercsfile(argv[2]);
            if (rcs == nullptr)
                return 1;
            RCS_checkout(rcs, nullptr, rev, nullptr, nullptr, RUN_TTY, discard, &total);
            // Closing the cache and freeing the node in each round makes the next one parse anew,
            // so the mean covers parsing and cleanup as well as the checkout.
            rcsbuf_cache_close();
            freercsnode(&rcs);
        }
        auto t1 = std::chrono::steady_clock::now();
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        // The mean over all rounds, so a slow first round is spread over count.
        double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / count;
        printf("%.1f us/checkout, %zu bytes each, max rss %ld KB\n", us, total / (size_t)count,
               ru.ru_maxrss);
        return 0;
    }
    fprintf(stderr, "rcs_bench: unknown mode %s\n", argv[1]);
    return 2;
}
