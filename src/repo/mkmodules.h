// Repository creation (init) and the rebuild of the plain copies of the
// administrative files in TRKROOT.
#ifndef TRK_MKMODULES_H
#define TRK_MKMODULES_H

// Rebuilds the plain copies in the TRKROOT directory `dir` from the newest
// revisions of their revision files: modules first (its duplicate keys are
// reported), then the other administrative files, then every file that
// checkoutlist names within TRKROOT. Each copy replaces the old one in one
// step, the old one staying as ".#name". Problems are reported and the
// rebuild goes on; returns 0. A failure to change directories ends the
// program. Nothing under noexec.
int mkmodules(const char *dir);

// Creates the repository at `root_dir` (an absolute path), or completes one
// that is there: the directory, TRKROOT with Emptydir, a revision file and
// plain copy for each administrative file that has no revision file yet
// (an existing plain file becomes its first revision), and, in a TRKROOT
// made now, the empty history file (mode 0666). Sets the umask to trkumask.
// Any failure to create something ends the program. Nothing under noexec.
void init_repository(const char *root_dir);

#endif
