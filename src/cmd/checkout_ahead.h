// Checking out a directory's missing files ahead of the walk.
//
// While the walk holds a directory's read lock, the read-ahead threads
// rebuild the head of each file that has no working file yet and write it
// to an unnamed file in the working directory. When the walk reaches the
// file and decides to check out that very text, it gives the prepared copy
// the file's name instead of writing it; in every other case the copy is
// dropped and the walk checks the file out itself. Every message, entry,
// lock and time stamp is made by the walk, in its order, exactly as without
// the threads.
//
// Invariants:
//  1. A prepared copy is used only after the walk's own parse of the file
//     has confirmed what the copy was built from: revision file, head,
//     position of the delta texts, the head's record, expansion mode, name
//     tag; its mode is corrected to the one the walk wants.
//  2. No working file appears before the walk reaches it, and an
//     interrupted checkout leaves no trace of the copies: they have no name
//     until then, and vanish with their descriptors.
//  3. At most 64 copies are open at a time; where the system cannot make
//     unnamed files, nothing is prepared.
//  4. Nothing is prepared under -n, -t, -p, permission preservation, a
//     join, a date or tag given to the command, in the server, or with one
//     thread (TRK_THREADS=1).
#ifndef TRK_CHECKOUT_AHEAD_H
#define TRK_CHECKOUT_AHEAD_H

struct file_info;
struct vers_ts;

// Installs the read-ahead's extra work for the walks of update and checkout.
void checkout_ahead_install(void);

// The walk is at finfo->file and is about to write revision vers->vn_rcs
// to it (with write permission when `writable`), and then to date it to the
// revision when `set_time`: 1 when a prepared copy of exactly that text,
// mode and date is now in place under the file's name (the caller must not
// date it again; its status is handed to the read-ahead for the file's time
// stamp), else 0 (the caller writes the file itself; no copy is left).
int checkout_ahead_take(struct file_info *finfo, struct vers_ts *vers, bool writable,
                        bool set_time);

// 0 when the walk's directory is known to hold no TRK/,,<file> left by an
// interrupted checkout (so there is none to remove), else 1.
int checkout_ahead_stale_possible(void);

#endif
