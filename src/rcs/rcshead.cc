// The head revision rebuilt from a revision file's bytes; the contract is
// in rcshead.h.
//
// The scanner accepts a strict subset of the format: words and @-strings
// separated by white space, phrases ended by ";", the administrative
// phrases, the revision records, the description, then the head's delta
// text as "NUM log @...@ text @...@". Whatever falls outside it is a
// refusal, never a guess: the ordinary reader then sees the file itself.
#include "rcshead.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "rcs.h"

namespace {

inline bool ws(char c)
{
    return c == ' ' || (c >= 8 && c <= 13);
}

inline bool word_char(char c)
{
    return !ws(c) && c != ';' && c != '@' && c != ':';
}

bool is_revnum(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!(c >= '0' && c <= '9') && c != '.')
            return false;
    return true;
}

struct scanner {
    const char *base, *p, *end;

    void skip_ws()
    {
        while (p < end && ws(*p))
            ++p;
    }
    // A word at p (after white space); false when there is none.
    bool word(std::string *w)
    {
        skip_ws();
        const char *s = p;
        while (p < end && word_char(*p))
            ++p;
        if (p == s)
            return false;
        w->assign(s, (size_t)(p - s));
        return true;
    }
    // An @-string at p (after white space), unescaped into *s when s is given.
    bool string(std::string *s)
    {
        skip_ws();
        if (p == end || *p != '@')
            return false;
        ++p;
        if (s)
            s->clear();
        for (;;) {
            const char *at = static_cast<const char *>(memchr(p, '@', (size_t)(end - p)));
            if (at == nullptr)
                return false;
            if (s)
                s->append(p, (size_t)(at - p));
            if (at + 1 < end && at[1] == '@') {
                if (s)
                    s->push_back('@');
                p = at + 2;
                continue;
            }
            p = at + 1;
            return true;
        }
    }
};

// The values of one phrase up to its ";": the plain words in *words, the
// count of strings in *strings, the last string in *str.
bool phrase_values(scanner &sc, std::vector<std::string> *words, int *strings, std::string *str)
{
    words->clear();
    *strings = 0;
    for (;;) {
        sc.skip_ws();
        if (sc.p == sc.end)
            return false;
        char c = *sc.p;
        if (c == ';') {
            ++sc.p;
            return true;
        }
        if (c == ':') {
            ++sc.p;
            continue;
        }
        if (c == '@') {
            if (!sc.string(str))
                return false;
            ++*strings;
            continue;
        }
        std::string w;
        if (!sc.word(&w))
            return false;
        words->push_back(std::move(w));
    }
}

bool single_word(const std::vector<std::string> &words, int strings, std::string *out)
{
    if (words.size() != 1 || strings != 0)
        return false;
    *out = words[0];
    return true;
}

int kflag_of(const char *options, bool has_expand, const std::string &expand)
{
    const char *mode = options && *options ? options + 2 : has_expand ? expand.c_str() : nullptr;
    if (mode == nullptr)
        return KFLAG_KV;
    for (int i = 0; kflags[i]; ++i)
        if (strcmp(mode, kflags[i]) == 0)
            return i;
    return -1;
}

bool rebuild(const char *path, const char *data, size_t len, const char *options,
             const char *nametag, struct rcs_head_text *out)
{
    scanner sc{data, data, data + len};
    std::vector<std::string> words;
    int strings = 0;
    std::string key, str, expand;
    bool has_head = false, has_expand = false;

    // The administrative phrases, up to the first revision record.
    for (;;) {
        if (!sc.word(&key))
            return false;
        if (is_revnum(key))
            break;
        if (key == "desc")
            return false;               // no revisions
        if (!phrase_values(sc, &words, &strings, &str))
            return false;
        if (key == "head") {
            if (has_head || !single_word(words, strings, &out->head) || !is_revnum(out->head))
                return false;
            has_head = true;
        } else if (key == "branch") {
            if (!words.empty() || strings != 0)
                return false;           // a default branch: its tip, not the head
        } else if (key == "expand") {
            if (has_expand || strings != 1 || !words.empty())
                return false;
            has_expand = true;
            expand = str;
        }
    }
    if (!has_head)
        return false;

    // The revision records; the first one of the head's number counts.
    bool found = false;
    for (;;) {
        std::string num = key;
        bool mine = !found && num == out->head;
        bool got_date = false, got_author = false;
        for (;;) {
            if (!sc.word(&key))
                return false;
            if (is_revnum(key) || key == "desc")
                break;
            if (!phrase_values(sc, &words, &strings, &str))
                return false;
            if (!mine)
                continue;
            if (key == "date") {
                if (got_date || !single_word(words, strings, &out->date))
                    return false;
                got_date = true;
            } else if (key == "author") {
                if (got_author || !single_word(words, strings, &out->author))
                    return false;
                got_author = true;
            } else if (key == "state") {
                if (out->has_state || strings != 0 || words.size() > 1)
                    return false;
                out->has_state = words.size() == 1;
                if (out->has_state)
                    out->state = words[0];
                else
                    return false;       // a bare "state;": leave it to the reader
            }
        }
        if (mine) {
            if (!got_date || !got_author)
                return false;
            found = true;
        }
        if (key == "desc")
            break;
    }
    if (!found || (out->has_state && out->state == RCSDEAD))
        return false;
    if (!sc.string(nullptr))
        return false;
    out->delta_pos = (long)(sc.p - data);

    // The first delta text: its number, log and text.
    sc.skip_ws();
    const char *n = sc.p;
    while (sc.p < sc.end && ((*sc.p >= '0' && *sc.p <= '9') || *sc.p == '.'))
        ++sc.p;
    if (sc.p == n || sc.p == sc.end || !ws(*sc.p))
        return false;
    std::string log;
    if (!sc.word(&key) || key != "log" || sc.p == sc.end || !ws(*sc.p) || !sc.string(&log))
        return false;
    if (!sc.word(&key) || key != "text" || sc.p == sc.end || !ws(*sc.p) || !sc.string(&out->text))
        return false;

    int kflag = kflag_of(options, has_expand, expand);
    if (kflag < 0 || kflag == KFLAG_KVL)
        return false;
    out->kflag = kflag;
    if (kflag == KFLAG_O || kflag == KFLAG_B || out->text.find('$') == std::string::npos)
        return true;

    // The same expansion as a checkout, from a node that holds just what it reads.
    out->used_name = out->text.find("$Name") != std::string::npos;
    struct rcsnode node;
    memset(&node, 0, sizeof node);
    std::string pathbuf = path;
    node.path = pathbuf.data();
    node.head = out->head.data();
    struct rcsversnode ver;
    memset(&ver, 0, sizeof ver);
    ver.version = out->head.data();
    ver.date = out->date.data();
    ver.author = out->author.data();
    ver.state = out->has_state ? out->state.data() : nullptr;
    char *ret = nullptr;
    size_t retlen = 0;
    expand_keywords(&node, &ver, nametag, log.data(), log.size(), (enum kflag)kflag,
                    out->text.data(), out->text.size(), &ret, &retlen);
    if (ret != out->text.data()) {
        std::string expanded(ret, retlen);
        free(ret);
        out->text.swap(expanded);
    } else {
        out->text.resize(retlen);
    }
    return true;
}

} // namespace

bool RCS_head_text(const char *path, const char *data, size_t len, const char *options,
                   const char *nametag, struct rcs_head_text *out)
{
    try {
        *out = rcs_head_text();
        return rebuild(path, data, len, options, nametag, out);
    } catch (const std::bad_alloc &) {
        return false;
    }
}
