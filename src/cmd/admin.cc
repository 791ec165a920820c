// admin: change the administrative data of the revision files behind
// working files directly: default branch, comment leader, locking, access
// list, tags, locks, log messages, states, descriptions, keyword mode, and
// the deletion of revisions. Every change to one file is made in memory;
// the file is rewritten once, and only when all of them succeeded.
#include "admin.h"

#include <getopt.h>
#include <grp.h>
#include <pwd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "ignore.h"
#include "lock.h"
#include "rcs.h"
#include "recurse.h"
#include "trk.h"
#include "vers_ts.h"

static const char *const admin_usage[] = {
    "Usage: %s %s rcs-options files...\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// The options of one run. The single-valued ones hold "-", the option
// letter and the argument, as they go to a server.
struct admin_data {
    std::optional<std::string> branch;      // -b[rev]
    std::optional<std::string> comment;     // -c
    int set_strict = 0;                     // -L
    int set_nonstrict = 0;                  // -U
    std::optional<std::string> delete_revs; // -o
    std::optional<std::string> kflag;       // -k, a valid mode
    std::optional<std::string> desc;        // -t[file], -t-text
    int interactive = 0;                    // -I
    int quiet = 0;                          // -q
    std::vector<std::string> av;            // -a -A -e -l -u -n -N -m -s, in order
};

// ---- the files that admin reads for the user ----
//
// -t FILE and -A FILE read a file the user names, and -t alone reads
// standard input. Locally that is what the user asks for. A server must not
// do it for a client: the name would let the client read any file the
// server's account can read (and show it through log), and the server's
// standard input is the protocol. Every such read goes through here; each
// happens once per run, however many files are administered.

// Refuses the reads when serving a client, which sends the text instead.
static void user_file_allowed(char option)
{
    if (server_active)
        error(1, 0, "admin -%c cannot read a file or standard input on the server", option);
}

// The description that -t gives: the text after "-t-", else the named
// file's contents, else standard input's.
static const std::string &description(const std::string &desc_opt)
{
    static std::optional<std::string> text;
    if (text)
        return *text;
    if (desc_opt.size() > 2 && desc_opt[2] == '-') {
        text = desc_opt.substr(3);
        return *text;
    }
    user_file_allowed('t');
    const char *name = desc_opt.size() > 2 ? desc_opt.c_str() + 2 : nullptr;
    char *buf = nullptr;
    size_t bufsize = 0, len = 0;
    get_file(name, name ? name : "standard input", "r", &buf, &bufsize, &len);
    text = buf ? std::string(buf, len) : std::string();
    free(buf);
    return *text;
}

// The access list of the revision file that -A names, split into names.
static const std::vector<std::string> &access_of(const std::string &file)
{
    static std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    for (const auto &s : seen)
        if (s.first == file)
            return s.second;
    user_file_allowed('A');
    RCSNode *rcs2 = RCS_parsercsfile(file.c_str());
    if (rcs2 == nullptr)
        error(1, 0, "cannot continue");
    std::vector<std::string> names;
    if (const char *access = RCS_getaccess(rcs2)) {
        std::string list = access;
        for (char *cp = strtok(list.data(), " \t\n"); cp; cp = strtok(nullptr, " \t\n"))
            names.push_back(cp);
    }
    freercsnode(&rcs2);
    seen.emplace_back(file, std::move(names));
    return seen.back().second;
}

// ---- one file ----

// A state or login name goes into the file unquoted, so it must be one
// word of the format: visible characters, none of its special ones.
static bool is_rcs_id(const char *s)
{
    if (*s == '\0')
        return false;
    for (const char *p = s; *p; ++p)
        if (!isgraph((unsigned char)*p) || strchr("$,.:;@", *p) != nullptr)
            return false;
    return true;
}

static std::vector<std::string> split_names(const std::string &text, const char *seps)
{
    std::vector<std::string> names;
    std::string copy = text;
    for (char *cp = strtok(copy.data(), seps); cp; cp = strtok(nullptr, seps))
        names.push_back(cp);
    return names;
}

// The revision that `name` (a number, tag or branch) selects, or null after
// "Symbolic name or revision ... is undefined": a name the file lacks must
// not silently mean its head.
static RCSVers *named_revision(RCSNode *rcs, const char *name)
{
    char *rev = RCS_gettag(rcs, name, 1, nullptr);
    Node *n = rev ? findnode(rcs->versions, rev) : nullptr;
    free(rev);
    if (n == nullptr) {
        error(0, 0, "%s: Symbolic name or revision %s is undefined", rcs->path, name);
        return nullptr;
    }
    return (RCSVers *)n->data;
}

static int set_default_branch(RCSNode *rcs, const std::string &opt)
{
    const char *value = opt.c_str() + 2;
    if (*value == '\0' || isdigit((unsigned char)*value)) {
        if (*value != '\0' && !RCS_valid_rev(value)) {
            error(0, 0, "%s: invalid branch number `%s'", rcs->path, value);
            return 1;
        }
        return RCS_setbranch(rcs, value);
    }
    char *branch = RCS_whatbranch(rcs, value);
    if (branch == nullptr) {
        error(0, 0, "%s: Symbolic name %s is undefined.", rcs->path, value);
        return 1;
    }
    int r = RCS_setbranch(rcs, branch);
    free(branch);
    return r;
}

static int delete_revisions(RCSNode *rcs, const std::string &opt)
{
    std::string s = opt.substr(2);
    int inclusive = 1;
    std::optional<std::string> rev1, rev2;
    size_t colon = s.find(':');
    if (colon == std::string::npos) {
        rev1 = rev2 = s;
    } else {
        size_t after = colon + 1;
        if (after < s.size() && s[after] == ':') {
            inclusive = 0;
            ++after;
        }
        if (colon > 0)
            rev1 = s.substr(0, colon);
        if (after < s.size())
            rev2 = s.substr(after);
    }
    if ((!rev1 || rev1->empty()) && (!rev2 || rev2->empty())) {
        error(0, 0, "no valid revisions specified in `%s' option", opt.c_str());
        return 1;
    }
    return RCS_delete_revs(rcs, rev1 ? rev1->data() : nullptr, rev2 ? rev2->data() : nullptr,
                           inclusive);
}

static int access_names(RCSNode *rcs, const std::vector<std::string> &names, bool add)
{
    for (const std::string &n : names) {
        if (!is_rcs_id(n.c_str())) {
            error(0, 0, "%s: invalid login name `%s'", rcs->path, n.c_str());
            return 1;
        }
    }
    for (const std::string &n : names) {
        if (add)
            RCS_addaccess(rcs, const_cast<char *>(n.c_str()));
        else
            RCS_delaccess(rcs, const_cast<char *>(n.c_str()));
    }
    return 0;
}

// -n and -N: bind, move or delete a tag.
static int name_option(RCSNode *rcs, const std::string &arg)
{
    if (arg.size() == 2) {
        trk_outerr("missing symbolic name after ", 0);
        trk_outerr(arg.c_str(), 0);
        trk_outerr("\n", 1);
        return 0;
    }
    size_t colon = arg.find(':');
    if (colon == std::string::npos) {
        const char *tag = arg.c_str() + 2;
        if (RCS_deltag(rcs, tag) != 0) {
            error(0, 0, "%s: Symbolic name %s is undefined.", rcs->path, tag);
            return 1;
        }
        return 0;
    }
    std::string tag = arg.substr(2, colon - 2);
    std::string revname = arg.substr(colon + 1);
    if (arg[1] == 'n') {
        Node *n = findnode(RCS_symbols(rcs), tag.c_str());
        if (n != nullptr) {
            error(0, 0, "%s: symbolic name %s already bound to %s", rcs->path, tag.c_str(),
                  (char *)n->data);
            return 1;
        }
    }
    char *rev = revname.empty() ? RCS_head(rcs) : RCS_tag2rev(rcs, revname.data());
    if (rev == nullptr) {
        error(0, 0, "%s: Symbolic name or revision %s is undefined", rcs->path,
              revname.c_str());
        return 1;
    }
    RCS_check_tag(tag.c_str());
    int r = RCS_settag(rcs, tag.c_str(), rev);
    free(rev);
    return r;
}

static int log_option(RCSNode *rcs, const std::string &arg)
{
    size_t colon = arg.find(':');
    if (colon == std::string::npos) {
        error(0, 0, "%s: -m option lacks revision number", rcs->path);
        return 1;
    }
    RCSVers *delta = named_revision(rcs, arg.substr(2, colon - 2).c_str());
    if (delta == nullptr)
        return 1;
    if (delta->text == nullptr) {
        delta->text = (Deltatext *)xmalloc(sizeof(Deltatext));
        memset(delta->text, 0, sizeof(Deltatext));
    }
    free(delta->text->version);
    delta->text->version = xstrdup(delta->version);
    free(delta->text->log);
    delta->text->log = make_message_rcslegal(arg.c_str() + colon + 1);
    return 0;
}

static int state_option(RCSNode *rcs, const std::string &arg)
{
    size_t colon = arg.find(':');
    std::string state = arg.substr(2, colon == std::string::npos ? std::string::npos : colon - 2);
    if (!is_rcs_id(state.c_str())) {
        error(0, 0, "%s: invalid state `%s'", rcs->path, state.c_str());
        return 1;
    }
    RCSVers *delta = nullptr;
    if (colon != std::string::npos) {
        delta = named_revision(rcs, arg.c_str() + colon + 1);
        if (delta == nullptr)
            return 1;
    } else {
        char *head = RCS_head(rcs);
        Node *n = head ? findnode(rcs->versions, head) : nullptr;
        free(head);
        if (n == nullptr) {
            error(0, 0, "%s: can't set state of nonexisting revision %s", rcs->path, "head");
            return 1;
        }
        delta = (RCSVers *)n->data;
    }
    std::string rev = delta->version;
    return RCS_setstate(rcs, rev.c_str(), state.c_str());
}

// The repeatable options, in command-line order; the failures counted.
static int apply_repeatable(RCSNode *rcs, const admin_data *ad, bool *tree_changed)
{
    int status = 0;
    for (const std::string &arg : ad->av) {
        switch (arg[1]) {
        case 'A':
            status |= access_names(rcs, access_of(arg.substr(2)), true);
            break;
        case 'a':
            status |= access_names(rcs, split_names(arg.substr(2), " ,\t\n"), true);
            break;
        case 'e': {
            std::vector<std::string> names = split_names(arg.substr(2), " ,\t\n");
            if (names.empty())
                RCS_delaccess(rcs, nullptr);
            else
                status |= access_names(rcs, names, false);
            break;
        }
        case 'n':
        case 'N':
            status |= name_option(rcs, arg);
            break;
        case 'l':
            status |= RCS_lock(rcs, arg.size() > 2 ? arg.c_str() + 2 : nullptr, 0);
            break;
        case 'u':
            status |= RCS_unlock(rcs, arg.size() > 2 ? const_cast<char *>(arg.c_str()) + 2
                                                     : nullptr, 0);
            break;
        case 'm':
            status |= log_option(rcs, arg);
            *tree_changed = true;
            break;
        case 's':
            status |= state_option(rcs, arg);
            *tree_changed = true;
            break;
        }
    }
    return status;
}

static int admin_fileproc(void *callerdat, struct file_info *finfo)
{
    const admin_data *ad = (const admin_data *)callerdat;
    Vers_TS *vers = Version_TS(finfo, nullptr, nullptr, nullptr, 0, 0);
    int status = 0;
    if (vers->vn_user == nullptr)
        goto done;
    if (strcmp(vers->vn_user, "0") == 0) {
        error(0, 0, "cannot admin newly added file `%s'", finfo->file);
        goto done;
    }
    if (vers->srcfile == nullptr) {
        error(0, 0, "nothing known about %s", finfo->fullname);
        status = 1;
        goto done;
    }
    {
        RCSNode *rcs = vers->srcfile;
        if (rcs->flags & RCS_HEADER_ONLY)
            RCS_reparsercsfile(rcs, nullptr, nullptr);
        if (!ad->quiet) {
            trk_output("RCS file: ", 0);
            trk_output(rcs->path, 0);
            trk_output("\n", 1);
        }
        // The description lies past the tree, so it too needs a whole rewrite.
        bool tree_changed = ad->delete_revs || ad->desc;
        if (ad->branch)
            status |= set_default_branch(rcs, *ad->branch);
        if (ad->comment) {
            free(rcs->comment);
            rcs->comment = xstrdup(ad->comment->c_str() + 2);
        }
        if (ad->set_strict)
            rcs->strict_locks = 1;
        if (ad->set_nonstrict)
            rcs->strict_locks = 0;
        if (ad->delete_revs)
            status |= delete_revisions(rcs, *ad->delete_revs);
        if (ad->desc) {
            free(rcs->desc);
            rcs->desc = xstrdup(description(*ad->desc).c_str());
        }
        if (ad->kflag) {
            const char *mode = ad->kflag->c_str() + 2;
            const char *old = RCS_getexpand(rcs);
            if (old == nullptr || strcmp(old, mode) != 0)
                RCS_setexpand(rcs, mode);
        }
        status |= apply_repeatable(rcs, ad, &tree_changed);

        if (status != 0) {
            error(0, 0, "cannot modify RCS file for `%s'", finfo->file);
            // The changes live only in this node; the cache must not keep it.
            rcsbuf_cache_close();
            status = 1;
        } else {
            if (tree_changed)
                RCS_rewrite(rcs, nullptr, nullptr);
            else
                RCS_rewrite_admin(rcs);
            if (!ad->quiet)
                trk_output("done\n", 5);
        }
    }
done:
    freevers_ts(&vers);
    return status;
}

static Dtype admin_dirproc(void *, const char *, const char *, const char *update_dir, List *)
{
    if (!quiet)
        error(0, 0, "Administrating %s", update_dir);
    return R_PROCESS;
}

// ---- the command ----

int admin_group_member(const struct group *grp, const char *user, const struct passwd *pw)
{
    if (pw != nullptr && pw->pw_gid == grp->gr_gid)
        return 1;
    for (char **m = grp->gr_mem; m != nullptr && *m != nullptr; ++m)
        if (strcmp(*m, user) == 0)
            return 1;
    return 0;
}

[[noreturn]] static void usage_hint(void)
{
    // Not command_name: in a server that may be "server".
    error(1, 0, "specify %s -H admin for usage information", program_name);
    error_exit();                       // not reached
}

static void once(std::optional<std::string> &slot, const char *duplicate, std::string value)
{
    if (slot) {
        error(0, 0, "%s", duplicate);
        usage_hint();
    }
    slot = std::move(value);
}

static std::string opt_text(char letter, const char *arg)
{
    return std::string("-") + letter + (arg ? arg : "");
}

// Returns whether only -k (and -q) were given.
static bool parse_admin_options(int argc, char **argv, admin_data *ad)
{
    bool only_k = true;
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+ib::c:a:A:e::l::u::LUn:N:m:o:s:t::IqxV:k:")) != -1;) {
        if (c != 'k' && c != 'q')
            only_k = false;
        switch (c) {
        case 'i':
            error(0, 0, "the -i option to admin is not supported");
            error(0, 0, "run add or import to create an RCS file");
            usage_hint();
        case 'b': once(ad->branch, "duplicate 'b' option", opt_text('b', optarg)); break;
        case 'c': once(ad->comment, "duplicate 'c' option", opt_text('c', optarg)); break;
        case 'a': case 'A': case 'e': case 'l': case 'u':
        case 'n': case 'N': case 'm': case 's':
            ad->av.push_back(opt_text((char)c, optarg));
            break;
        case 'L':
        case 'U':
            if (c == 'L' ? ad->set_nonstrict : ad->set_strict) {
                error(0, 0, "-U and -L are incompatible");
                usage_hint();
            }
            (c == 'L' ? ad->set_strict : ad->set_nonstrict) = 1;
            break;
        case 'o': once(ad->delete_revs, "duplicate '-o' option", opt_text('o', optarg)); break;
        case 't': once(ad->desc, "duplicate 't' option", opt_text('t', optarg)); break;
        case 'I': ad->interactive = 1; break;
        case 'q': ad->quiet = 1; break;
        case 'x':
            error(0, 0, "the -x option has never done anything useful");
            error(0, 0, "RCS files in TRK always end in ,v");
            usage_hint();
        case 'V': error(0, 0, "the `-V' option is obsolete"); break;
        case 'k': {
            if (ad->kflag) {
                error(0, 0, "duplicate '-k' option");
                usage_hint();
            }
            char *k = RCS_check_kflag(optarg);
            ad->kflag = k;
            free(k);
            break;
        }
        default: usage_hint();
        }
    }
    return only_k;
}

// Only members of the admin group, when the system has one, may change
// more than the keyword mode.
static void check_group(bool only_k)
{
    if (only_k)
        return;
    struct group *grp = getgrnam(TRK_ADMIN_GROUP);
    if (grp == nullptr)
        return;
    const char *user = getcaller();
    if (!admin_group_member(grp, user, getpwnam(user)))
        error(1, 0, "usage is restricted to members of the group %s", TRK_ADMIN_GROUP);
}

// Numeric revisions over more than one file would hit every file alike.
static void check_numerics(const admin_data *ad, int argc, char **argv)
{
    for (const std::string &arg : ad->av)
        if (arg[1] == 'm' || arg[1] == 'l' || arg[1] == 'u')
            check_numeric(arg.c_str() + 2, argc, argv);
    if (ad->branch)
        check_numeric(ad->branch->c_str() + 2, argc, argv);
    if (ad->delete_revs) {
        const char *range = ad->delete_revs->c_str() + 2;
        check_numeric(range, argc, argv);
        if (const char *p = strchr(range, ':')) {
            p += p[1] == ':' ? 2 : 1;
            if (isdigit((unsigned char)*p))
                check_numeric(p, argc, argv);
        }
    }
}

// -t as a client: the server reads no file and no standard input for a
// client, so the description goes as text ("-t-text").
static std::string desc_for_server(const std::string &desc_opt)
{
    if (desc_opt.size() > 2 && desc_opt[2] == '-')
        return desc_opt;
    const char *name = desc_opt.size() > 2 ? desc_opt.c_str() + 2 : nullptr;
    char *buf = nullptr;
    size_t bufsize = 0, len = 0;
    get_file(name, name ? name : "standard input", "r", &buf, &bufsize, &len);
    std::string text = "-t-" + (buf ? std::string(buf, len) : std::string());
    free(buf);
    return text;
}

// The client half: sends the options, the files and "admin".
static int admin_as_client(const admin_data *ad, int argc, char **argv)
{
    if (ad->interactive)
        error(1, 0, "-I option not useful with client/server");
    // Read before the connection: a file that cannot be read ends the
    // command with nothing sent.
    std::optional<std::string> desc;
    if (ad->desc)
        desc = desc_for_server(*ad->desc);
    start_server();
    ign_setup();
    if (ad->branch)
        send_arg(ad->branch->c_str());
    if (ad->comment)
        send_arg(ad->comment->c_str());
    if (ad->set_strict)
        send_arg("-L");
    if (ad->set_nonstrict)
        send_arg("-U");
    if (ad->delete_revs)
        send_arg(ad->delete_revs->c_str());
    if (desc)
        send_arg(desc->c_str());
    if (ad->quiet)
        send_arg("-q");
    if (ad->kflag)
        send_arg(ad->kflag->c_str());
    for (const std::string &arg : ad->av)
        send_arg(arg.c_str());
    send_arg("--");
    send_files(argc, argv, 0, 0, SEND_NO_CONTENTS);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    send_to_server("admin\n", 0);
    return get_responses_and_close();
}

int admin(int argc, char **argv)
{
    if (argc <= 1)
        usage(admin_usage);
    wrap_setup();
    admin_data ad;
    bool only_k = parse_admin_options(argc, argv, &ad);
    argc -= optind;
    argv += optind;
    if (!client_active)
        check_group(only_k);
    check_numerics(&ad, argc, argv);
    if (client_active)
        return admin_as_client(&ad, argc, argv);

    lock_tree_for_write(argc, argv, 0, 0);
    int err = start_recursion(admin_fileproc, nullptr, admin_dirproc, nullptr, &ad, argc, argv,
                              0, SCAN_LOCAL, 0, 0, nullptr, 1);
    Lock_Cleanup();
    return err;
}
