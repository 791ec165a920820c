// Read-ahead for the walk over one directory's files.
//
// While the recursion engine hands a directory's files to a command one by
// one, a few threads open each file's revision file and read its first block
// and examine its working file, ahead of the walk; the walk then finds that
// work done. Nothing else moves off the main thread: every message, entry,
// lock and output is made there, in the order of the walk.
//
// Invariants:
//  1. One batch at a time (the walk's current directory); it is begun after
//     the directory's read lock is taken and ended before it is released,
//     so what is read ahead is what the walk itself would read.
//  2. A result is used once, by the first reader of that file at the walk's
//     current position (RCS_parse, time_stamp); any later reader goes to the
//     file system itself. A working file that the program changes before its
//     first look (unlink_file, rename_file, copy_file) loses its result.
//  3. At most RA_WINDOW files are read ahead of the walk: memory and open
//     descriptors stay bounded. Unused results are released at the end.
//  4. The threads block every signal, never report anything and never touch
//     the program's state; with one thread (TRK_THREADS=1) the walk does the
//     same work itself, file by file, just before it needs it.
//  5. Extra work (readahead_extra_hook) runs on the threads only, never on
//     the walk's own turn; its result for a file is offered to the walk at
//     that file and discarded on the walk's thread once the walk has moved
//     past it, or at the end of the batch.
#ifndef TRK_READAHEAD_H
#define TRK_READAHEAD_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

#define RA_RCS 1                // open repository/name,v (or Attic/name,v), read the first block
#define RA_STAT 2               // lstat the working file name in the current directory
#define RA_WINDOW 32

// What was found for a revision file: the open stream with its first block
// (`block`, malloc'd, `len` bytes; a full block may be followed by more) and
// whether it came from Attic; or no stream, with the errno of the open of
// repository/name,v (`err`) and, when that was ENOENT, of the Attic copy.
struct readahead_rcs {
    FILE *fp;
    char *block;
    size_t len;
    int in_attic;
    int err;
    int attic_err;
};

// The number of threads reading ahead, the walk's own included: the value
// of TRK_THREADS when set (1 to RA_MAX_THREADS), else a small default.
#define RA_MAX_THREADS 16
int readahead_threads(void);

// Starts a batch for the files `names` (n of them, in the walk's order) of
// the current directory, whose repository directory is `repository` (null
// without RA_RCS). `block_size` is the size of the first block.
void readahead_begin(const char *repository, const char *const *names, size_t n, int what,
                     size_t block_size);
// The walk is at names[i]: returns once its work is done.
void readahead_at(size_t i);
// Hands over the revision file of `file` in `repository` when the walk is at
// that file and its result is still unused: 1 (out filled, the stream and
// block now the caller's), else 0.
int readahead_take_rcs(const char *repository, const char *file, struct readahead_rcs *out);
// Likewise the working file's lstat: 1 with *rc (0 or -1) and *st, else 0.
int readahead_take_stat(const char *file, int *rc, struct stat *st);
// The program has just made `file` itself and knows its status: the next
// look at it (readahead_take_stat) gets `st`.
void readahead_put_stat(const char *file, const struct stat *st);
// The program is about to change `file`: its working-file result is dropped.
void readahead_forget(const char *file);
// Ends the batch: waits for the threads and frees what was not used.
void readahead_end(void);

// Work beyond reading for a command that writes what it reads (a checkout
// writes the files that are missing), installed by that command.
struct readahead_extra {
    // The walk's thread, at the start of a batch of n files: the batch's
    // closure, or null for no extra work in this batch.
    void *(*begin)(const char *repository, size_t n);
    // A thread, for a file `name` of the directory `dirfd` whose revision
    // file is open outside Attic (`fd`, its first `len` bytes in `block`,
    // which may be null) and whose working file does not exist: a result
    // for the walk, or null.
    void *(*work)(void *batch, int dirfd, const char *name, int fd, const char *block,
                  size_t len);
    // The walk's thread: a result that was not taken.
    void (*discard)(void *result);
    // The walk's thread, after the threads have left the batch.
    void (*end)(void *batch);
};
extern const struct readahead_extra *readahead_extra_hook;
// The extra result for `file` when the walk is at that file: the caller's
// from now on; null when there is none.
void *readahead_take_extra(const char *file);

// A spinning thread's hint to the processor, for the short waits of the
// read-ahead and lock-ahead threads.
inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

#endif
