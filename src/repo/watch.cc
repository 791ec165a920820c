// Watch and edit bookkeeping, and the notification of watchers.
#include "watch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entries.h"
#include "fileattr.h"
#include "parseinfo.h"
#include "trk.h"

// Splits `text` at `sep`; an empty text gives no items.
static std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> items;
    if (text.empty())
        return items;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        // Empty items are kept: "a,,b" gives "a", "" and "b". A count of npos takes the rest of
        // the text.
        items.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return items;
        start = end + 1;
    }
}

// Null, an absent attribute, equals only another null and differs from an empty string.
static bool same_text(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// The actions of `who` in a _watchers value, or "" when none.
static std::string actions_of(const char *watchers, const char *who)
{
    std::string mine;
    // Including the ">" keeps "ann" from matching the entry "anna>edit". For
    // "ann>edit+commit,bob>edit" the result for ann is "edit+commit".
    std::string prefix = std::string(who) + ">";
    for (const std::string &entry : split(watchers ? watchers : "", ','))
        if (entry.compare(0, prefix.size(), prefix) == 0)
            mine = entry.substr(prefix.size());
    return mine;
}

// Changes the entry of getcaller() alone, as no user is passed in. The new action list is built
// from the words that stay, followed by the words that are new, and is then merged into the whole
// attribute.
void watch_modify_watchers(const char *file, const struct addremove_args *what)
{
    char *curattr = fileattr_get0(file, "_watchers");
    const char *who = getcaller();
    std::string mine = actions_of(curattr, who);

    // The permanent words share the adding flag, so one call either adds or removes them; the
    // temporary ones have their own flags. With everything zero but remove_temp, as notify_do
    // passes it, the permanent words stay untouched.
    struct pending {
        const char *word;
        bool temporary;
        int add, remove;
    } actions[] = {
        {"edit", false, what->adding && what->edit, !what->adding && what->edit},
        {"unedit", false, what->adding && what->unedit, !what->adding && what->unedit},
        {"commit", false, what->adding && what->commit, !what->adding && what->commit},
        {"tedit", true, what->add_tedit, what->remove_temp},
        {"tunedit", true, what->add_tunedit, what->remove_temp},
        {"tcommit", true, what->add_tcommit, what->remove_temp},
    };
    std::string updated;
    // With "edit+tedit" and remove_temp set, "edit" is kept and "tedit" is skipped, leaving
    // "+edit". Words the table does not know are kept as they are.
    for (const std::string &word : split(mine, '+')) {
        pending *known = nullptr;
        for (pending &a : actions)
            if (word == a.word)
                known = &a;
        if (known) {
            known->add = 0;             // present already
            if (known->remove)
                continue;
        }
        updated += "+" + word;
    }
    for (const pending &a : actions)
        if (a.add)
            updated += std::string("+") + a.word;

    // Each word was added with a "+" before it, so the first character is skipped. Null is passed
    // when no word is left.
    char *newattr = fileattr_modify(curattr, who, updated.empty() ? nullptr : updated.c_str() + 1,
                                    '>', ',');
    // Setting the attribute only on a real change avoids needless updates of the stored
    // attributes.
    if (!same_text(curattr, newattr))
        fileattr_set(file, "_watchers", newattr);
    free(newattr);
    free(curattr);
}

// Sets the entry of `editor` in the file's _editors attribute. notify_do passes a null val when an
// edit ends.
void editor_set(const char *filename, const char *editor, const char *val)
{
    char *edlist = fileattr_get0(filename, "_editors");
    char *newlist = fileattr_modify(edlist, editor, val, '>', ',');
    if (!same_text(edlist, newlist))
        fileattr_set(filename, "_editors", newlist);
    free(edlist);
    free(newlist);
}

// ---- notification ----

namespace {

struct notify_proc_args {
    const char *type;                   // the action as told: "edit", "temporary edit", ...
    const char *who;                    // the acting user
    const char *notifyee;               // the watcher's address
    const char *file;
};

// Parse_Info's callback receives only the repository and the value, so the rest of the event
// travels through this pointer. It refers to a local of notify_watchers and is valid only during
// that call of Parse_Info.
const notify_proc_args *notify_args = nullptr;   // the event being delivered

}  // namespace

// Looks the user up in the users file and falls back to the name itself when there is no file or
// no entry. The caller frees the result on every path.
char *notify_address(const char *user)
{
    std::string path = std::string(TRKroot_directory ? TRKroot_directory : "") + "/" TRKROOTADM
                       "/" TRKROOTADM_USERS;
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        if (errno != ENOENT)
            error(0, errno, "cannot read %s", path.c_str());
        return xstrdup(user);
    }
    std::string address;
    bool found = false;
    size_t len = strlen(user);
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, fp) >= 0) {
        // The colon must follow directly, so "ann" does not match a line for "anna". strncmp stops
        // at a shorter line's end, so line[len] is read only within the line.
        if (strncmp(line, user, len) == 0 && line[len] == ':') {
            const char *value = line + len + 1;
            // The address ends at the next colon or the newline, which getline leaves in place:
            // "ann:desk:x" gives "desk".
            address.assign(value, strcspn(value, ":\n"));
            found = true;
            break;
        }
    }
    if (ferror(fp))
        error(0, errno, "cannot read %s", path.c_str());
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", path.c_str());
    return xstrdup(found ? address.c_str() : user);
}

int notify_address_is_plain(const char *address)
{
    // A leading "-" would become an option of the mail program.
    if (address[0] == '-')
        return 0;
    // Bytes are read as unsigned, so those from 0x80 up are not taken for control characters and
    // pass. The first test also covers tab and newline.
    for (const unsigned char *p = (const unsigned char *)address; *p; p++)
        if (*p < 0x20 || *p == 0x7f || strchr(" |&;<>()$`\\\"'*?[]#~!{}", *p))
            return 0;
    return 1;
}

int notify_proc(const char *repository, const char *filter)
{
    // Null outside a delivery, in which case there is nothing to tell and no error is counted.
    const notify_proc_args *args = notify_args;
    if (!args)
        return 0;
    // notify_watchers has refused addresses that could change the command,
    // so the address goes in as it is: tables that quote "%s" themselves
    // keep working.
    std::string line;
    for (const char *p = filter; *p; p++) {
        if (*p != '%') {
            line += *p;
            continue;
        }
        if (p[1] == 's') {
            // Only the first "%s" is replaced and the rest of the filter is copied unread. With
            // the address bob, "prog -t %s -x" becomes "prog -t bob -x".
            line += args->notifyee;
            line += p + 2;
            break;
        }
    }
    // Kept beside the expanded line so that the error message can show the command before its
    // variables were filled in.
    char *prog = xstrdup(line.c_str());
    // The address is already in the line at this point. It cannot start an expansion, because
    // notify_address_is_plain refuses a "$".
    char *expanded = expand_command_line(prog, "notify", 0);
    if (!expanded) {
        free(prog);
        return 1;
    }
    FILE *pipefp = run_popen(expanded, "w");
    if (!pipefp) {
        error(0, errno, "cannot write entry to notify filter: %s", prog);
        free(prog);
        free(expanded);
        return 1;
    }
    const char *srepos = Short_Repository(repository);
    fprintf(pipefp, "%s %s\n---\n", srepos ? srepos : "", args->file);
    fprintf(pipefp, "Triggered %s watch on %s\n", args->type, repository);
    fprintf(pipefp, "By %s\n", args->who);
    free(prog);
    free(expanded);
    // pclose closes the pipe, which gives the filter its end of input, and waits for it to finish.
    int status = pclose(pipefp);
    if (status == -1)
        return 1;
    // Parse_Info adds this to its sum: an exit status of 3 counts as 3, and a filter killed by a
    // signal counts as 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The action a watcher's list asks to be told of for event `type`, or null;
// a permanent watch wins over a temporary one.
static const char *watched_action(int type, const std::string &actions)
{
    static const struct {
        int type;
        const char *word, *told;
        bool temporary;
    } table[] = {
        {'E', "edit", "edit", false},      {'U', "unedit", "unedit", false},
        {'C', "commit", "commit", false},  {'E', "tedit", "temporary edit", true},
        {'U', "tunedit", "temporary unedit", true},
        {'C', "tcommit", "temporary commit", true},
    };
    // For an 'E' event the list "tedit+edit" first gives "temporary edit", which "edit" then
    // replaces. In the order "edit+tedit" the temporary word is passed over, since told is already
    // set.
    const char *told = nullptr;
    for (const std::string &word : split(actions, '+'))
        for (const auto &t : table)
            if (t.type == type && word == t.word && (!told || !t.temporary))
                told = t.told;
    return told;
}

static void notify_watchers(int type, const char *filename, const char *who,
                            const char *repository)
{
    char *watchers = fileattr_get0(filename, "_watchers");
    for (const std::string &entry : split(watchers ? watchers : "", ',')) {
        size_t gt = entry.find('>');
        // An entry without ">" ends the walk, so watchers listed after it are not told.
        if (gt == std::string::npos)
            break;
        std::string user = entry.substr(0, gt);
        if (user == who)
            continue;                   // nobody is told of his own changes
        // Everything after the ">" is the watcher's list of actions, joined by "+".
        const char *told = watched_action(type, entry.substr(gt + 1));
        if (!told)
            continue;
        char *address = notify_address(user.c_str());
        if (!notify_address_is_plain(address)) {
            error(0, 0, "address `%s' of watcher %s holds a shell metacharacter; not notified",
                  address, user.c_str());
            free(address);
            continue;
        }
        notify_proc_args args = {told, who, address, filename};
        // Set just before the table is read and cleared straight after, because args goes out of
        // scope with this round of the loop.
        notify_args = &args;
        // The sum of errors is not used, so a failing filter leaves notify_do's result unchanged
        // and the next watcher is still told.
        Parse_Info(TRKROOTADM_NOTIFY, repository, notify_proc, 1);
        notify_args = nullptr;
        free(address);
    }
    free(watchers);
}

// Handles one event: 'E' for edit, 'U' for unedit, 'C' for commit. It updates the list of editors,
// tells the watchers, then sets or drops the caller's temporary watches. Any other type returns 0
// without touching anything.
int notify_do(int type, const char *filename, const char *who, const char *val,
              const char *watches, const char *repository)
{
    switch (type) {
    case 'E':
        // The value is stored within the _editors attribute, where "," separates entries and ">"
        // follows the name, so either one inside it would break the list apart. A null value is
        // refused for the same event.
        if (!val || strpbrk(val, ",>;=\n")) {
            error(0, 0, "invalid character in editor value");
            return 1;
        }
        editor_set(filename, who, val);
        break;
    // Unedit and commit both end the edit, so both take the same path.
    case 'U':
    case 'C':
        editor_set(filename, who, nullptr);
        break;
    default:
        return 0;
    }
    notify_watchers(type, filename, who, repository);

    struct addremove_args args;
    // Cleared whole, so that watch_modify_watchers sees no request for the permanent words.
    memset(&args, 0, sizeof args);
    if (type == 'E') {
        const char *w = watches ? watches : "";
        // The letters are taken in the fixed order E, U, C, and each may be absent: "EC" sets
        // tedit and tcommit, but "CE" sets only tcommit.
        if (*w == 'E') {
            args.add_tedit = 1;
            w++;
        }
        if (*w == 'U') {
            args.add_tunedit = 1;
            w++;
        }
        if (*w == 'C')
            args.add_tcommit = 1;
    } else {
        // The temporary watches last only as long as the edit, so all three go together.
        args.remove_temp = 1;
    }
    watch_modify_watchers(filename, &args);
    return 0;
}

void watch_print_list(const char *fullname, const char *list)
{
    // The name is printed once, and later watchers start with a tab under it. For f.c and
    // "ann>edit+commit,bob>edit" the first line holds f.c, ann, edit and commit, and the second,
    // after a leading tab, bob and edit.
    std::string out = fullname;
    for (const std::string &entry : split(list ? list : "", ',')) {
        size_t gt = entry.find('>');
        if (gt == std::string::npos)
            break;
        out += '\t';
        out += entry.substr(0, gt);
        for (const std::string &part : split(entry.substr(gt + 1), '+'))
            out += "\t" + part;
        out += '\n';
    }
    // With no entries the name still needs its newline; otherwise the last entry has written it.
    if (out.back() != '\n')
        out += '\n';
    trk_output(out.data(), out.size());
}

// ---- the working directory's edit bookkeeping ----

void mark_up_to_date(const char *file)
{
    std::string base = std::string(TRKADM_BASE) + "/" + file;
    // A missing base copy is the normal case for a file that was not being edited, so it is no
    // error.
    if (unlink_file(base.c_str()) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", file);
}

enum base_code { BASE_REGISTER, BASE_GET, BASE_DEREGISTER };

// Names the file relative to where the command began, for messages only; base_walk opens its files
// relative to the current directory.
static std::string admin_fullname(const struct file_info *finfo, const char *name)
{
    if (!finfo->update_dir || !*finfo->update_dir)
        return name;
    return std::string(finfo->update_dir) + "/" + name;
}

// Reads TRK/Baserev; for a change, writes every other file's line (and the
// new one) to TRK/Baserev.tmp and renames it over TRK/Baserev. A failed
// write leaves the old file.
static char *base_walk(base_code code, struct file_info *finfo, const char *rev)
{
    std::string fullname = admin_fullname(finfo, TRKADM_BASEREV);
    std::string tmpname = admin_fullname(finfo, TRKADM_BASEREVTMP);
    // A missing Baserev counts as an empty one, so the first registration creates it.
    FILE *fp = fopen(TRKADM_BASEREV, "r");
    if (!fp && errno != ENOENT) {
        error(0, errno, "cannot open %s for reading", fullname.c_str());
        return nullptr;
    }
    std::string kept;                   // the lines a rewrite keeps
    char *found = nullptr;
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while (fp && (n = getline(&line, &size, fp)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        if (line[0] != 'B')
            continue;
        char *slash = strchr(line + 1, '/');
        // Lines that lack the leading B or the second slash are skipped here, so a rewrite does
        // not carry them over.
        if (!slash || !strchr(slash + 1, '/'))
            continue;
        // "Bmain.c/1.4/" gives the name "main.c"; BASE_GET then takes "1.4" from between the
        // slashes.
        std::string name(line + 1, slash - (line + 1));
        // Lines for other files are kept word for word. Those for this file are left out, however
        // many there are, so registering again replaces the old revision.
        if (fncmp(name.c_str(), finfo->file) != 0) {
            kept += std::string(line) + "\n";
            continue;
        }
        if (code == BASE_GET && !found) {
            const char *r = slash + 1;
            // The second slash was checked above, so this strchr cannot return null.
            found = xstrdup(std::string(r, strchr(r, '/') - r).c_str());
        }
    }
    bool read_ok = true;
    if (fp) {
        if (ferror(fp)) {
            error(0, errno, "cannot read %s", fullname.c_str());
            read_ok = false;
        }
        if (fclose(fp) == EOF)
            error(0, errno, "cannot close %s", fullname.c_str());
    }
    free(line);
    // A rewrite after a failed read would lose the lines that were not read, so the old file is
    // left alone.
    if (code == BASE_GET || noexec || !read_ok)
        return found;

    if (code == BASE_REGISTER)
        kept += std::string("B") + finfo->file + "/" + rev + "/\n";
    FILE *newf = fopen(TRKADM_BASEREVTMP, "w");
    if (!newf) {
        error(0, errno, "cannot open %s for writing", tmpname.c_str());
        return nullptr;
    }
    bool ok = fwrite(kept.data(), 1, kept.size(), newf) == kept.size();
    if (!ok)
        error(0, errno, "error writing %s", tmpname.c_str());
    // Buffered data may reach the disk only now, so a failure here must stop the rename just as a
    // short fwrite does.
    if (fclose(newf) == EOF) {
        error(0, errno, "cannot close %s", tmpname.c_str());
        ok = false;
    }
    if (!ok) {
        unlink(TRKADM_BASEREVTMP);
        return nullptr;
    }
    if (trace) {
        std::string t = std::string(server_active ? "S" : " ") + "-> rename(" TRKADM_BASEREVTMP
                        "," TRKADM_BASEREV ")\n";
        trk_outerr(t.data(), t.size());
    }
    if (rename(TRKADM_BASEREVTMP, TRKADM_BASEREV) < 0)
        error(0, errno, "cannot rename %s to %s", tmpname.c_str(), fullname.c_str());
    return nullptr;
}

void base_register(struct file_info *finfo, const char *rev)
{
    base_walk(BASE_REGISTER, finfo, rev);
}

// Returns a new string that the caller frees, or null when the file has no entry or Baserev cannot
// be opened.
char *base_get(struct file_info *finfo)
{
    return base_walk(BASE_GET, finfo, nullptr);
}

void base_deregister(struct file_info *finfo)
{
    base_walk(BASE_DEREGISTER, finfo, nullptr);
}
