// The history log: TRKROOT/history, one record per line appended by the
// commands that check out, update, commit, tag and release.
#ifndef TRK_HISTORY_H
#define TRK_HISTORY_H

#define TRKROOTADM_HISTORY "history"

// Appends one record "<type><time as %08lx>|<user>|<dir>|<repos>|<revs>|<name>\n".
// type: one of O E F T W U P G C M A R. update_dir may be null; for type T
// it carries the tag kind and repository is "". Logging is on only while
// the history file exists (its absence switches it off for the run) and the
// global -l is not given; under -n only the trace line is printed. Every
// failure to write is fatal: the log must not lose records silently.
void history_write(int type, const char *update_dir, const char *revs, const char *name,
                   const char *repository);

// The working-directory field of a record: `curdir` with a leading home
// directory (`home` as given, else its physical path; only at a path
// component boundary) replaced by "~", then "/" and `update_dir` when that
// is not empty; then a tail of at least three characters shared with
// `repos` (never the field's first character) becomes "*" and the
// hexadecimal offset in `repos` where that tail starts. home may be null.
// New string.
char *history_dir_field(const char *curdir, const char *home, const char *update_dir,
                        const char *repos);

#endif
