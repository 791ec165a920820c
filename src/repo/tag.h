// Tag validation and the repository's record of known tags, val-tags.
// (The tag and rtag commands belong beside it.)
#ifndef TRK_TAG_H
#define TRK_TAG_H

#define TRKROOTADM_VALTAGS "val-tags"

// Returns only when `name` is a valid tag for the given files: a revision
// number (digits and dots), "BASE", "HEAD", a tag listed in val-tags, or a
// tag that one of the files' revision files carries (found by walking
// them with read locks; the Attic too, and the working directory when
// `repository` is ""; `repository` null walks the current directory,
// another string is the repository directory to walk in). A tag found by
// the walk is added to val-tags unless noexec. Every refusal is fatal;
// failing to record the tag is reported and the command goes on. Nothing
// is checked in client mode: the server does it.
void tag_check_valid(const char *name, int argc, char **argv, int local, int aflag,
                     const char *repository);
// The same for a -j argument, which may be "tag:date" (only the tag is
// checked; a numeric tag or an empty tag with a date is fatal).
void tag_check_valid_join(const char *join_tag, int argc, char **argv, int local, int aflag,
                          const char *repository);

// Whether val-tags lists `name`: 1 or 0. A val-tags that exists but cannot
// be read is fatal.
int val_tags_lookup(const char *name);
// Adds `name` to val-tags (creating it under the repository umask): 0, or
// 1 after a message. The file is replaced through a temporary name, so a
// failure leaves the old one whole.
int val_tags_record(const char *name);

#endif
