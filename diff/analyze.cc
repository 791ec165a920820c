// The comparison of one file pair: discarding, the O(ND) middle-snake search,
// boundary shifting, the edit script, and the driver that prints it.
#include "diff.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Finds the changed lines of two files and prints them in the chosen style. diff_2_files reads the
// pair and either compares bytes or goes on to the line comparison, which works on the class
// numbers in equivs instead of the text. Lines unlikely to help are dropped first, compareseq and
// diag search the rest, and realindexes leads back to the original line numbers. The result is a
// flag per line in changed_flag, which is then shifted and turned into a linked list of changes.
// The search and the printers share their state through dg, whose files entries are copies of
// filevec that point to the same tables.
void release_files(struct file_data filevec[2]);
void read_rest(struct file_data *current);

#define SNAKE_LIMIT 20                  // a snake this long is a "big" one

// The point where a range is split in two. Each flag is handed to compareseq as minimal for its
// half: 1 demands a full search there, 0 lets the search give up early.
struct partition {
    int xmid, ymid;
    int lo_minimal, hi_minimal;
};

// --- Discarding -----------------------------------------------------------

// Cancels provisional marks inside one run of discardable lines [i, i+length).
static void cancel_run_provisionals(char *discards, unsigned i, unsigned length)
{
    // The limit grows roughly with the square root of a quarter of the run: length 64 gives tem
    // 16, two doublings to 4, and a minimum of 5.
    unsigned minimum = 1;
    unsigned tem = length / 4;
    while ((tem >>= 2) > 0)
        minimum *= 2;
    minimum++;

    // A long enough sub-run of provisionals stays in the comparison.
    for (unsigned j = 0, consec = 0; j < length; j++) {
        // When the sub-run reaches the minimum, j goes back to just before its start, and consec,
        // now above the minimum, makes the second walk clear each line. At the start of the array
        // j wraps below zero and the loop's ++ brings it back to 0.
        if (discards[i + j] != 2)
            consec = 0;
        else if (minimum == ++consec)
            j -= consec;                // back up to cancel the whole sub-run
        else if (minimum < consec)
            discards[i + j] = 0;
    }

    // Near either end, provisionals are kept until the run is solid.
    for (unsigned j = 0, consec = 0; j < length; j++) {
        // The scan ends at three definite discards in a row, or at the first one after eight
        // lines. Marks 1 2 1 1 1 become 1 0 1 1 1, and the scan stops at the last of them.
        if (j >= 8 && discards[i + j] == 1)
            break;
        if (discards[i + j] == 2)
            consec = 0, discards[i + j] = 0;
        else if (discards[i + j] == 0)
            consec = 0;
        else
            consec++;
        if (consec == 3)
            break;
    }
    // The same scan from the other end. length is at least 1, because the caller's run starts with
    // a definite discard.
    unsigned last = i + length - 1;
    for (unsigned j = 0, consec = 0; j < length; j++) {
        if (j >= 8 && discards[last - j] == 1)
            break;
        if (discards[last - j] == 2)
            consec = 0, discards[last - j] = 0;
        else if (discards[last - j] == 0)
            consec = 0;
        else
            consec++;
        if (consec == 3)
            break;
    }
}

// A provisional mark (2) survives only inside a run that starts and ends with a definite one (1)
// and is at most a quarter provisional. The others go back to 0, which keeps the line in the
// comparison.
static void cancel_provisionals(char *discards, unsigned end)
{
    for (unsigned i = 0; i < end; i++) {
        // Runs are consumed whole below, so a 2 met here has no definite discard before it in its
        // run.
        if (discards[i] == 2) {
            discards[i] = 0;
            continue;
        }
        if (discards[i] == 0)
            continue;
        unsigned j, provisional = 0;
        for (j = i; j < end; j++) {
            if (discards[j] == 0)
                break;
            if (discards[j] == 2)
                ++provisional;
        }
        // Trailing provisionals are cut off, so the run ends in a definite discard. This stops at
        // i at the latest, where the mark is 1.
        while (j > i && discards[j - 1] == 2)
            discards[--j] = 0, --provisional;
        unsigned length = j - i;
        // With marks 1 2 1, 4 > 3 cancels the provisional; with 1 2 1 1, 4 > 4 fails and the run
        // gets the finer rules.
        if (provisional * 4 > length) {
            while (j > i)
                if (discards[--j] == 2)
                    discards[j] = 0;
        } else {
            cancel_run_provisionals(discards, i, length);
            // Leaves i on the run's last line, and the loop's ++ moves past it.
            i += length - 1;
        }
    }
}

static void discard_confusing_lines(struct file_data filevec[2])
{
    size_t n0 = filevec[0].buffered_lines, n1 = filevec[1].buffered_lines;
    // One block holds all four arrays and starts at filevec[0].undiscarded. The size is at least
    // 1, since malloc(0) may return null, which would look like a lack of memory for two empty
    // files.
    int *p = (int *) malloc(std::max<size_t>(1, (n0 + n1) * 2 * sizeof(int)));
    if (!p)
        fatal("memory exhausted");
    filevec[0].undiscarded = p;
    filevec[0].realindexes = p + n0;
    filevec[1].undiscarded = p + 2 * n0;
    filevec[1].realindexes = p + 2 * n0 + n1;

    size_t nclasses = filevec[0].equiv_max;
    // Counts how often each class occurs in each file, so that a line's number of matches on the
    // other side is a single lookup.
    std::vector<int> counts(2 * nclasses, 0);
    int *equiv_count[2] = {counts.data(), counts.data() + nclasses};
    for (size_t i = 0; i < n0; ++i)
        ++equiv_count[0][filevec[0].equivs[i]];
    for (size_t i = 0; i < n1; ++i)
        ++equiv_count[1][filevec[1].equivs[i]];

    // One mark per line: 0 keeps it, 1 discards it, 2 discards it only if its surroundings agree.
    std::vector<char> marks(n0 + n1 + 1, 0);
    char *discarded[2] = {marks.data(), marks.data() + n0};

    for (int f = 0; f < 2; f++) {
        unsigned end = filevec[f].buffered_lines;
        char *discards = discarded[f];
        const int *other = equiv_count[1 - f];
        const int *equivs = filevec[f].equivs;
        // The limit for a frequent line grows with the file: 6400 lines give tem 100, three
        // doublings, and 40 matches.
        unsigned many = 5;
        unsigned tem = end / 64;
        while ((tem >>= 2) > 0)
            many *= 2;
        for (unsigned i = 0; i < end; i++) {
            // Lines of class 0 get no mark and stay in the comparison.
            if (equivs[i] == 0)
                continue;
            unsigned nmatch = other[equivs[i]];
            if (nmatch == 0)
                discards[i] = 1;
            else if (nmatch > many)
                discards[i] = 2;
        }
    }

    for (int f = 0; f < 2; f++)
        cancel_provisionals(discarded[f], filevec[f].buffered_lines);

    for (int f = 0; f < 2; f++) {
        const char *discards = discarded[f];
        int end = filevec[f].buffered_lines;
        int *und = filevec[f].undiscarded;
        int *real = filevec[f].realindexes;
        const int *equivs = filevec[f].equivs;
        char *changed = filevec[f].changed_flag;
        const bool keep_all = dg.no_discards;  // a local: the stores may alias dg
        int j = 0;
        for (int i = 0; i < end; ++i) {
            if (keep_all || discards[i] == 0) {
                // The kept lines are packed together; realindexes remembers where each stood, as
                // the search sees only packed positions.
                und[j] = equivs[i];
                real[j++] = i;
            } else {
                // The search will not see this line, so it is recorded as changed here.
                changed[i] = 1;
            }
        }
        filevec[f].nondiscarded_lines = j;
    }
}

// --- The middle snake -----------------------------------------------------

// One step of the forward search on diagonals fmax, fmax - 2, ..., fmin.
// With meets, returns the first diagonal in [meet, meet + span] where the
// front reaches the backward one; else, or if none, INT_MIN. Out of line so
// that the hot loop has the registers to itself.
template <bool meets>
__attribute__((noinline)) static int sweep_forward(int *fd, const int *bd, const int *xv,
                                                   const int *yv, int fmin, int fmax, int xlim,
                                                   int ylim, int meet, unsigned span,
                                                   int *big_snake)
{
    int big = 0;
    // fd[d] is the furthest x reached on diagonal d = x - y. A sweep writes every second diagonal
    // and reads only those between, so it can update the array in place.
    int hi = fd[fmax + 1];              // the upper neighbour is the last lower one
    for (int d = fmax; d >= fmin; d -= 2) {
        int lo = fd[d - 1];
        // Either a line of the first file is deleted, which comes from d - 1 and advances x, or a
        // line of the second is inserted, which comes from d + 1 and keeps x.
        int x = std::max(lo + 1, hi);
        hi = lo;
        int y = x - d;
        if (x < xlim && y < ylim && xv[x] == yv[y]) {
            int run = std::min(xlim - x, ylim - y);
            int k = 1;
            while (k < run && xv[x + k] == yv[y + k])
                ++k;
            big |= k > SNAKE_LIMIT;
            x += k;
        }
        fd[d] = x;
        // One unsigned comparison tests both bounds. With meet -3 and span 6, d from -3 to 3
        // passes, while d = -5 gives -2, which wraps to a huge value.
        if (meets && (unsigned) (d - meet) <= span && bd[d] <= x) {
            *big_snake |= big;
            return d;
        }
    }
    *big_snake |= big;
    return INT_MIN;
}

// The backward counterpart: meets when the front reaches the forward one.
template <bool meets>
__attribute__((noinline)) static int sweep_backward(int *bd, const int *fd, const int *xv,
                                                    const int *yv, int bmin, int bmax, int xoff,
                                                    int yoff, int meet, unsigned span,
                                                    int *big_snake)
{
    int big = 0;
    int hi = bd[bmax + 1];
    for (int d = bmax; d >= bmin; d -= 2) {
        int lo = bd[d - 1];
        // Walking backward, an insertion comes from d - 1 with the same x and a deletion from d +
        // 1 with x one less; the smaller x is the further progress.
        int x = std::min(lo, hi - 1);
        hi = lo;
        int y = x - d;
        if (x > xoff && y > yoff && xv[x - 1] == yv[y - 1]) {
            int run = std::min(x - xoff, y - yoff);
            int k = 1;
            while (k < run && xv[x - 1 - k] == yv[y - 1 - k])
                ++k;
            big |= k > SNAKE_LIMIT;
            x -= k;
        }
        bd[d] = x;
        if (meets && (unsigned) (d - meet) <= span && x <= fd[d]) {
            *big_snake |= big;
            return d;
        }
    }
    *big_snake |= big;
    return INT_MIN;
}

// Finds the midpoint of the shortest edit script for the ranges; returns the
// cost. Beyond too_expensive the search settles for the furthest progress.
static int diag(int xoff, int xlim, int yoff, int ylim, int minimal, struct partition *part)
{
    int *const fd = dg.fdiag;
    int *const bd = dg.bdiag;
    const int *const xv = dg.xvec;
    const int *const yv = dg.yvec;
    // dmin and dmax bound the diagonals that cross the ranges; the forward search starts on fmid
    // and the backward one on bmid.
    const int dmin = xoff - ylim;
    const int dmax = xlim - yoff;
    const int fmid = xoff - yoff;
    const int bmid = xlim - ylim;
    int fmin = fmid, fmax = fmid;
    int bmin = bmid, bmax = bmid;
    // The parity of the cost equals that of the distance between the two starting diagonals. With
    // 3 lines against 2 it is odd, so the fronts meet in a forward sweep.
    const int odd = (fmid - bmid) & 1;

    fd[fmid] = xoff;
    bd[bmid] = xlim;

    for (int c = 1;; ++c) {
        int d;
        int big_snake = 0;

        // Each round widens the front by one diagonal and puts -1 just outside it, so that max
        // takes the real neighbour. At the edge of the ranges the front shrinks instead, which
        // keeps the alternation of even and odd diagonals.
        if (fmin > dmin)
            fd[--fmin - 1] = -1;
        else
            ++fmin;
        if (fmax < dmax)
            fd[++fmax + 1] = -1;
        else
            --fmax;
        // The fronts can meet only on diagonals both cover, and only in the
        // sweep whose parity matches.
        if (odd && bmin <= bmax)
            d = sweep_forward<true>(fd, bd, xv, yv, fmin, fmax, xlim, ylim, bmin,
                                    (unsigned) (bmax - bmin), &big_snake);
        else
            d = sweep_forward<false>(fd, bd, xv, yv, fmin, fmax, xlim, ylim, 0, 0, &big_snake);
        // The forward front has made c steps and the backward one c - 1, hence the cost 2c - 1.
        if (d != INT_MIN) {
            part->xmid = fd[d];
            part->ymid = fd[d] - d;
            part->lo_minimal = part->hi_minimal = 1;
            return 2 * c - 1;
        }

        // INT_MAX is the matching border value here, because the backward sweep takes the minimum.
        if (bmin > dmin)
            bd[--bmin - 1] = INT_MAX;
        else
            ++bmin;
        if (bmax < dmax)
            bd[++bmax + 1] = INT_MAX;
        else
            --bmax;
        if (!odd && fmin <= fmax)
            d = sweep_backward<true>(bd, fd, xv, yv, bmin, bmax, xoff, yoff, fmin,
                                     (unsigned) (fmax - fmin), &big_snake);
        else
            d = sweep_backward<false>(bd, fd, xv, yv, bmin, bmax, xoff, yoff, 0, 0, &big_snake);
        if (d != INT_MIN) {
            part->xmid = bd[d];
            part->ymid = bd[d] - d;
            part->lo_minimal = part->hi_minimal = 1;
            return 2 * c;
        }

        if (minimal)
            continue;

        // With -H: accept a diagonal that made much progress and ends in a
        // long snake.
        if (c > 200 && big_snake && dg.heuristic) {
            int best = 0;
            for (d = fmax; d >= fmin; d -= 2) {
                int dd = d - fmid;
                int x = fd[d];
                int y = x - d;
                // v is the number of lines passed in both files together, (x - xoff) + (y - yoff).
                // On the starting diagonal at c = 201 it has to exceed 2412.
                int v = (x - xoff) * 2 - dd;
                if (v > 12 * (c + (dd < 0 ? -dd : dd)) && v > best && xoff + SNAKE_LIMIT <= x
                    && x < xlim && yoff + SNAKE_LIMIT <= y && y < ylim) {
                    // Confirms that the last 20 lines before the point all match. The bounds
                    // tested above keep x - k and y - k inside the ranges.
                    for (int k = 1; xv[x - k] == yv[y - k]; k++) {
                        if (k == SNAKE_LIMIT) {
                            best = v;
                            part->xmid = x;
                            part->ymid = y;
                            break;
                        }
                    }
                }
            }
            if (best > 0) {
                // The part behind the front was reached in few steps, so searching it fully is
                // affordable; the part ahead is unknown and may be cut short.
                part->lo_minimal = 1;
                part->hi_minimal = 0;
                return 2 * c - 1;
            }
            best = 0;
            for (d = bmax; d >= bmin; d -= 2) {
                int dd = d - bmid;
                int x = bd[d];
                int y = x - d;
                int v = (xlim - x) * 2 + dd;
                if (v > 12 * (c + (dd < 0 ? -dd : dd)) && v > best && xoff < x
                    && x <= xlim - SNAKE_LIMIT && yoff < y && y <= ylim - SNAKE_LIMIT) {
                    // Here the snake starts at the point itself, so k runs from 0 to 19.
                    for (int k = 0; xv[x + k] == yv[y + k]; k++) {
                        if (k == SNAKE_LIMIT - 1) {
                            best = v;
                            part->xmid = x;
                            part->ymid = y;
                            break;
                        }
                    }
                }
            }
            if (best > 0) {
                part->lo_minimal = 0;
                part->hi_minimal = 1;
                return 2 * c - 1;
            }
        }

        // The cost limit is reached, so the best point so far is taken, even if the resulting
        // script is not the shortest.
        if (c >= dg.too_expensive) {
            int fxybest = -1, fxbest = 0;
            for (d = fmax; d >= fmin; d -= 2) {
                // A front may have run past the end of a range, so each point is pulled back onto
                // the border along its own diagonal before it is compared.
                int x = std::min(fd[d], xlim);
                int y = x - d;
                if (ylim < y)
                    x = ylim + d, y = ylim;
                if (fxybest < x + y) {
                    fxybest = x + y;
                    fxbest = x;
                }
            }
            int bxybest = INT_MAX, bxbest = 0;
            for (d = bmax; d >= bmin; d -= 2) {
                int x = std::max(xoff, bd[d]);
                int y = x - d;
                if (y < yoff)
                    x = yoff + d, y = yoff;
                if (x + y < bxybest) {
                    bxybest = x + y;
                    bxbest = x;
                }
            }
            // The front that has passed more lines supplies the split, and its side is the one to
            // be searched fully. A tie goes to the backward front.
            if ((xlim + ylim) - bxybest < fxybest - (xoff + yoff)) {
                part->xmid = fxbest;
                part->ymid = fxybest - fxbest;
                part->lo_minimal = 1;
                part->hi_minimal = 0;
            } else {
                part->xmid = bxbest;
                part->ymid = bxybest - bxbest;
                part->lo_minimal = 0;
                part->hi_minimal = 1;
            }
            return 2 * c - 1;
        }
    }
}

static void compareseq(int xoff, int xlim, int yoff, int ylim, int minimal)
{
    const int *const xv = dg.xvec;
    const int *const yv = dg.yvec;
    for (;;) {
        // Removing the common start and end leaves ranges that differ at both ends, or an empty
        // one. diag relies on this.
        while (xoff < xlim && yoff < ylim && xv[xoff] == yv[yoff])
            ++xoff, ++yoff;
        while (xlim > xoff && ylim > yoff && xv[xlim - 1] == yv[ylim - 1])
            --xlim, --ylim;

        // Nothing is left of the first file, so the remaining lines of the second are all
        // insertions.
        if (xoff == xlim) {
            while (yoff < ylim)
                dg.files[1].changed_flag[dg.files[1].realindexes[yoff++]] = 1;
            return;
        }
        if (yoff == ylim) {
            while (xoff < xlim)
                dg.files[0].changed_flag[dg.files[0].realindexes[xoff++]] = 1;
            return;
        }
        struct partition part;
        int c = diag(xoff, xlim, yoff, ylim, minimal, &part);
        // Two non-empty ranges that differ at both ends need at least one deletion and one
        // insertion, so a cost of 1 contradicts the trimming above.
        if (c == 1)
            fatal("internal error: partition of cost 1");
        compareseq(xoff, part.xmid, yoff, part.ymid, part.lo_minimal);
        // The upper half is handled by the loop to bound the recursion.
        xoff = part.xmid;
        yoff = part.ymid;
        minimal = part.hi_minimal;
    }
}

// --- Shifting boundaries and the edit script ------------------------------

// Moves runs of changes so that they line up with the other file's runs and
// end as late as possible; this merges adjacent hunks.
static void shift_boundaries(struct file_data filevec[2])
{
    // When the horizon differs from the context, runs are not slid backward and do not slide on
    // past a change in the other file.
    int inhibit_hunk_merge = dg.horizon_lines != dg.context;
    for (int f = 0; f < 2; f++) {
        char *changed = filevec[f].changed_flag;
        const char *other_changed = filevec[1 - f].changed_flag;
        const int *equivs = filevec[f].equivs;
        int i = 0;
        int j = 0;
        int i_end = filevec[f].buffered_lines;

        for (;;) {
            int runlength, start, corresponding;
            // i and j move in step over unchanged lines, which pair up one to one; changed lines
            // of the other file are skipped on the way.
            while (i < i_end && changed[i] == 0) {
                while (other_changed[j++])
                    continue;
                i++;
            }
            if (i == i_end)
                break;
            start = i;
            // The zero byte behind the last line's flag ends this loop at the end of the file.
            while (changed[++i])
                continue;
            while (other_changed[j])
                j++;

            // Sliding may join the run to a neighbour, and the longer run may slide further, so
            // this repeats until the length stays the same.
            do {
                runlength = i - start;
                if (!inhibit_hunk_merge) {
                    while (start && equivs[start - 1] == equivs[i - 1]) {
                        changed[--start] = 1;
                        changed[--i] = 0;
                        while (changed[start - 1])
                            start--;
                        while (other_changed[--j])
                            continue;
                    }
                }
                // corresponding is the last end position at which the run touched a change in the
                // other file, or i_end if there was none.
                corresponding = other_changed[j - 1] ? i : i_end;
                while (i != i_end && equivs[start] == equivs[i]
                       && !(inhibit_hunk_merge && other_changed[j])) {
                    changed[start++] = 0;
                    changed[i++] = 1;
                    while (changed[i])
                        i++;
                    while (other_changed[++j])
                        corresponding = i;
                }
            } while (runlength != i - start);

            // Goes back to that position. The last round joined no runs, so each step only undoes
            // a forward slide it made; with i_end nothing moves.
            while (corresponding < i) {
                changed[--start] = 1;
                changed[--i] = 0;
                while (other_changed[--j])
                    continue;
            }
        }
    }
}

// Owner of one pair's edit script.
struct script_store {
    // head and the link fields point into this vector, so it must not reallocate while the script
    // is built.
    std::vector<change> changes;
    struct change *head = nullptr;
};

// Groups changes as the two builders do, so that reserving this many elements keeps the earlier
// ones in place.
static size_t count_changes(const struct file_data filevec[2])
{
    const char *c0 = filevec[0].changed_flag, *c1 = filevec[1].changed_flag;
    int len0 = filevec[0].buffered_lines, len1 = filevec[1].buffered_lines;
    size_t n = 0;
    int i0 = 0, i1 = 0;
    while (i0 < len0 || i1 < len1) {
        if (c0[i0] || c1[i1]) {
            n++;
            while (c0[i0])
                ++i0;
            while (c1[i1])
                ++i1;
        }
        i0++, i1++;
    }
    return n;
}

static struct change *add_change(script_store &s, int line0, int line1, int deleted,
                                 int inserted, struct change *old)
{
    s.changes.push_back(change{old, inserted, deleted, line0, line1, 0});
    return &s.changes.back();
}

// Ascending order.
static void build_script(const struct file_data filevec[2], script_store &s)
{
    const char *changed0 = filevec[0].changed_flag;
    const char *changed1 = filevec[1].changed_flag;
    int i0 = filevec[0].buffered_lines, i1 = filevec[1].buffered_lines;
    struct change *script = nullptr;
    s.changes.reserve(count_changes(filevec));
    // Walks from the end and puts each change in front of the list, which leaves it ascending. At
    // index 0 the flags are read at -1, where a zero guard byte lies.
    while (i0 >= 0 || i1 >= 0) {
        if (changed0[i0 - 1] || changed1[i1 - 1]) {
            int line0 = i0, line1 = i1;
            while (changed0[i0 - 1])
                --i0;
            while (changed1[i1 - 1])
                --i1;
            script = add_change(s, i0, i1, line0 - i0, line1 - i1, script);
        }
        i0--, i1--;
    }
    s.head = script;
}

// Descending order, for the ed style.
static void build_reverse_script(const struct file_data filevec[2], script_store &s)
{
    const char *changed0 = filevec[0].changed_flag;
    const char *changed1 = filevec[1].changed_flag;
    int len0 = filevec[0].buffered_lines, len1 = filevec[1].buffered_lines;
    int i0 = 0, i1 = 0;
    struct change *script = nullptr;
    s.changes.reserve(count_changes(filevec));
    // Walking forward and prepending leaves the last change of the file at the head.
    while (i0 < len0 || i1 < len1) {
        if (changed0[i0] || changed1[i1]) {
            int line0 = i0, line1 = i1;
            while (changed0[i0])
                ++i0;
            while (changed1[i1])
                ++i1;
            script = add_change(s, line0, line1, i0 - line0, i1 - line1, script);
        }
        i0++, i1++;
    }
    s.head = script;
}

static bool line_is_ignorable(const struct file_data *f, int i)
{
    const char *line = f->linbuf[i];
    if (dg.ignore_blank_lines_flag && line[0] == '\n')
        return true;
    // The length comes from the start of the next line, so linbuf needs an entry after the last
    // line as well.
    size_t len = f->linbuf[i + 1] - line;
    return regexp_matches(dg.ignore_regexp_list, line, len) != 0;
}

void analyze_hunk(struct change *hunk, int *first0, int *last0, int *first1, int *last1,
                  int *deletes, int *inserts)
{
    int l0 = 0, l1 = 0, show_from = 0, show_to = 0;
    // trivial can be true only when an ignore option is set, and the first line that counts clears
    // it.
    bool trivial = dg.ignore_blank_lines_flag || dg.ignore_regexp_list;
    *first0 = hunk->line0;
    *first1 = hunk->line1;
    for (struct change *next = hunk; next; next = next->link) {
        // The last line is inclusive, so an empty side ends before it starts: line0 7 with nothing
        // deleted gives 6.
        l0 = next->line0 + next->deleted - 1;
        l1 = next->line1 + next->inserted - 1;
        show_from += next->deleted;
        show_to += next->inserted;
        for (int i = next->line0; i <= l0 && trivial; i++)
            if (!line_is_ignorable(&dg.files[0], i))
                trivial = false;
        for (int i = next->line1; i <= l1 && trivial; i++)
            if (!line_is_ignorable(&dg.files[1], i))
                trivial = false;
    }
    *last0 = l0;
    *last1 = l1;
    // Zero counts tell the caller that the hunk holds only ignorable lines; the line ranges are
    // still filled in.
    if (trivial)
        show_from = show_to = 0;
    *deletes = show_from;
    *inserts = show_to;
}

// --- One file pair ----------------------------------------------------------

static size_t buffer_lcm(size_t a, size_t b)
{
    // A size of zero counts as unknown: the other size is used, or 8192 if both are zero.
    if (!a)
        return b ? b : 8 * 1024;
    if (!b)
        return a;
    size_t m = a, n = b, r;
    // Euclid's algorithm leaves the greatest common divisor in n. For 4096 and 6144 it is 2048,
    // and the result is 12288, a multiple of both.
    while ((r = m % n) != 0)
        m = n, n = r;
    size_t l = a / n * b;
    // A multiple above 1 MiB is given up for the larger of the two sizes.
    return l > (1u << 20) ? std::max(a, b) : l;
}

// Compares two files byte for byte, a buffer-full at a time.
static int binary_differ(struct file_data filevec[2])
{
    // For regular files different sizes settle the answer without reading. The size of a pipe or
    // device says nothing about its content.
    if (filevec[0].stat.st_size != filevec[1].stat.st_size
        && (filevec[0].desc < 0 || S_ISREG(filevec[0].stat.st_mode))
        && (filevec[1].desc < 0 || S_ISREG(filevec[1].stat.st_mode)))
        return 1;
    // The same descriptor on both sides means the same input.
    if (filevec[0].desc == filevec[1].desc)
        return 0;
    if (filevec[0].maplen || filevec[1].maplen) {
        // A mapped file is whole in memory already: compare in memory.
        read_rest(&filevec[0]);
        read_rest(&filevec[1]);
        return filevec[0].buffered_chars != filevec[1].buffered_chars
               || memcmp(filevec[0].buffer, filevec[1].buffer, filevec[0].buffered_chars) != 0;
    }
    size_t bsize = buffer_lcm(filevec[0].stat.st_blksize, filevec[1].stat.st_blksize);
    for (int i = 0; i < 2; i++) {
        if (filevec[i].bufsize < bsize) {
            char *b = (char *) realloc(filevec[i].buffer, bsize);
            if (!b)
                fatal("memory exhausted");
            filevec[i].buffer = b;
            filevec[i].bufsize = bsize;
        }
    }
    // The counts are reset only between rounds, so the first round keeps the bytes already in the
    // buffers and reads on behind them.
    for (;; filevec[0].buffered_chars = filevec[1].buffered_chars = 0) {
        for (int i = 0; i < 2; i++) {
            if (filevec[i].desc < 0)
                continue;
            // read may return less than asked, so each buffer is filled up to bsize or end of
            // file; otherwise equal inputs could be compared at different offsets.
            while (filevec[i].buffered_chars != bsize) {
                ssize_t r = read(filevec[i].desc, filevec[i].buffer + filevec[i].buffered_chars,
                                 bsize - filevec[i].buffered_chars);
                if (r == 0)
                    break;
                if (r < 0) {
                    if (errno == EINTR)
                        continue;
                    pfatal_with_name(filevec[i].name);
                }
                filevec[i].buffered_chars += r;
            }
        }
        if (filevec[0].buffered_chars != filevec[1].buffered_chars
            || memcmp(filevec[0].buffer, filevec[1].buffer, filevec[0].buffered_chars) != 0)
            return 1;
        // Both counts are equal here, so a partly filled buffer means that both inputs have ended.
        if (filevec[0].buffered_chars != bsize)
            return 0;
    }
}

static bool script_has_changes(struct change *script)
{
    if (!dg.ignore_blank_lines_flag && !dg.ignore_regexp_list)
        return script != nullptr;
    for (struct change *next = script; next;) {
        struct change *end = find_change(next);
        struct change *rest = end->link;
        // analyze_hunk follows the links to the end, so the hunk is cut off for the call and
        // joined again, as the printers walk the same list later.
        end->link = nullptr;
        int f0, l0, f1, l1, deletes, inserts;
        analyze_hunk(next, &f0, &l0, &f1, &l1, &deletes, &inserts);
        end->link = rest;
        if (deletes || inserts)
            return true;
        next = rest;
    }
    return false;
}

static void print_in_style(struct change *script)
{
    switch (dg.output_style) {
    case OUTPUT_CONTEXT: print_context_script(script, 0); break;
    case OUTPUT_UNIFIED: print_context_script(script, 1); break;
    case OUTPUT_ED: print_ed_script(script); break;
    case OUTPUT_FORWARD_ED: pr_forward_ed_script(script); break;
    case OUTPUT_RCS: print_rcs_script(script); break;
    case OUTPUT_NORMAL: print_normal_script(script); break;
    case OUTPUT_IFDEF: print_ifdef_script(script); break;
    case OUTPUT_SDIFF: print_sdiff_script(script); break;
    }
}

static int diff_text_files(struct file_data filevec[2], int depth)
{
    // Four extra bytes give each file a zero before its first flag and after its last, which stop
    // the scans that have no bounds test. With 3 and 2 lines the flags lie at 1-3 and 6-7, the
    // guards at 0, 4, 5 and 8.
    size_t s = (size_t) filevec[0].buffered_lines + filevec[1].buffered_lines + 4;
    char *flags = (char *) calloc(s, 1);
    if (!flags)
        fatal("memory exhausted");
    filevec[0].changed_flag = flags + 1;
    filevec[1].changed_flag = flags + 1 + filevec[0].buffered_lines + 2;

    discard_confusing_lines(filevec);

    int nx = filevec[0].nondiscarded_lines, ny = filevec[1].nondiscarded_lines;
    dg.xvec = filevec[0].undiscarded;
    dg.yvec = filevec[1].undiscarded;
    // The diagonals run from -ny to nx, which makes nx + ny + 1, and each end needs one more for
    // the border value.
    size_t diags = (size_t) nx + ny + 3;
    // Left uninitialised: the search writes each diagonal before reading it.
    std::unique_ptr<int[]> diagv(new (std::nothrow) int[2 * diags]);
    if (!diagv)
        fatal("memory exhausted");
    // The pointers are moved up by ny + 1 so that negative diagonals can be used as indexes; -ny -
    // 1 is the first element.
    dg.fdiag = diagv.get() + ny + 1;
    dg.bdiag = diagv.get() + diags + ny + 1;

    // The limit is about the square root of the number of lines, but at least 256: a million lines
    // take ten doublings and give 1024.
    dg.too_expensive = 1;
    for (unsigned i = (unsigned) nx + ny; i != 0; i >>= 2)
        dg.too_expensive <<= 1;
    dg.too_expensive = std::max(256, dg.too_expensive);

    // compareseq reaches the flags and realindexes through dg.files, so the copies are made once
    // those tables exist.
    dg.files[0] = filevec[0];
    dg.files[1] = filevec[1];
    compareseq(0, nx, 0, ny, dg.no_discards);
    dg.fdiag = dg.bdiag = nullptr;
    diagv.reset();

    shift_boundaries(filevec);

    script_store store;
    // An ed script runs from the bottom up, so that an edit does not shift the line numbers of
    // those still to come.
    if (dg.output_style == OUTPUT_ED)
        build_reverse_script(filevec, store);
    else
        build_script(filevec, store);
    dg.files[0] = filevec[0];
    dg.files[1] = filevec[1];

    int changes = script_has_changes(store.head);
    if (dg.no_details_flag) {
        if (changes)
            message("Files %s and %s differ\n", filevec[0].name, filevec[1].name);
    } else if (changes || !dg.no_diff_means_no_output) {
        setup_output(dg.files[0].name, dg.files[1].name, depth);
        print_in_style(store.head);
        finish_output();
    }

    // These styles cannot express a missing final newline, so it is reported as an error and the
    // result becomes 2.
    if (!ROBUST_OUTPUT_STYLE(dg.output_style)) {
        for (int i = 0; i < 2; ++i) {
            if (filevec[i].missing_newline) {
                diff_error("No newline at end of file %s", filevec[i].name, "");
                changes = 2;
            }
        }
    }
    return changes;
}

// Frees a pair's buffers and tables however the comparison ends.
struct pair_guard {
    struct file_data *filevec;
    ~pair_guard()
    {
        // The tables go first, then dg.files is cleared, as its copies would otherwise still point
        // to them.
        release_files(filevec);
        memset(&dg.files, 0, sizeof dg.files);
    }
};

int diff_2_files(struct file_data filevec[2], int depth)
{
    pair_guard guard{filevec};
    // If only the fact of a difference is wanted and nothing is to be ignored, a byte comparison
    // is enough.
    int quick = dg.no_details_flag && !dg.ignore_some_changes;
    if (read_files(filevec, quick)) {
        int changes = binary_differ(filevec);
        if (changes)
            message(dg.no_details_flag ? "Files %s and %s differ\n"
                                       : "Binary files %s and %s differ\n",
                    filevec[0].name, filevec[1].name);
        return changes;
    }
    return diff_text_files(filevec, depth);
}
