// The head revision of a revision file, rebuilt from the file's bytes alone.
//
// This is the part of a checkout that may run on a helper thread, ahead of
// the walk: it keeps no state, reads no globals that change during a walk,
// opens nothing and reports nothing. It understands only the plain layout
// that the system itself writes (a trunk head with its log and text first
// among the delta texts); anything else, and any damage, makes it give up,
// so that the caller takes the ordinary path, which reports what it finds.
//
// What it found is returned beside the text so that the caller can check it
// against its own parse of the same file before using the text: the text is
// exactly what RCS_checkout would write for revision `head` with expansion
// `kflag`, provided the parsed node has the same path, head, delta-text
// offset and head record (date, author, state), and, when `used_name`, the
// same name tag.
#ifndef TRK_RCSHEAD_H
#define TRK_RCSHEAD_H

#include <cstddef>
#include <string>

struct rcs_head_text {
    std::string text;           // the working file's bytes
    std::string head;           // the head revision the text is of
    std::string date, author;   // the head's record
    std::string state;          // empty when the record has none
    bool has_state = false;
    long delta_pos = 0;         // offset just past the description
    int kflag = 0;              // the enum kflag the text was expanded with
    bool used_name = false;     // a Name keyword was expanded (with `nametag`)
};

// Rebuilds the head of the revision file `path` whose bytes are data[0..len)
// with the keyword options `options` (null, "" or "-k" and a mode, as for
// RCS_checkout) and the name tag `nametag` (may be null). true with *out
// filled; false when the file is not of the plain layout, is damaged, its
// head is dead or on a default branch, or the mode needs more than the file
// (-kkvl). Safe on any thread.
bool RCS_head_text(const char *path, const char *data, size_t len, const char *options,
                   const char *nametag, struct rcs_head_text *out);

#endif
