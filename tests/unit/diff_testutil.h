// Helpers shared by the diff engine's unit tests: lines of a text and the
// ed scripts the engine writes, applied without an editor.
#ifndef TRK_DIFF_TESTUTIL_H
#define TRK_DIFF_TESTUTIL_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(p, end - p));
        p = end;
    }
    return lines;
}

inline std::string join(const std::vector<std::string> &lines)
{
    std::string s;
    for (auto &l : lines)
        s += l;
    return s;
}

// Applies the ed commands the engine writes: a, c, d and the dot fix-ups.
inline bool apply_ed(const std::string &original, const std::string &script, std::string *result)
{
    std::vector<std::string> buf = split_lines(original), cmds = split_lines(script);
    for (size_t c = 0; c < cmds.size();) {
        const std::string &cmd = cmds[c++];
        long a = 0, b = 0;
        int n = 0;
        if (sscanf(cmd.c_str(), "%ld%n", &a, &n) != 1)
            return false;
        b = a;
        size_t p = n;
        if (cmd[p] == ',') {
            int m = 0;
            if (sscanf(cmd.c_str() + p + 1, "%ld%n", &b, &m) != 1)
                return false;
            p += 1 + m;
        }
        char op = cmd[p];
        if (a < 0 || b > (long) buf.size() || (op != 'a' && (a < 1 || b < a)))
            return false;
        if (op == 's') {
            // As in ed, lines of the range that do not match stay, but one must.
            std::string rest = cmd.substr(p);
            const char *prefix;
            if (rest == "s/^\\.\\././\n")
                prefix = "..";
            else if (rest == "s/^\\.//\n")
                prefix = ".";
            else
                return false;
            bool matched = false;
            for (long i = a; i <= b; i++) {
                std::string &l = buf[i - 1];
                if (l.compare(0, strlen(prefix), prefix) == 0) {
                    l.erase(0, 1);
                    matched = true;
                }
            }
            if (!matched)
                return false;
            continue;
        }
        std::vector<std::string> text;
        if (op == 'a' || op == 'c') {
            while (c < cmds.size() && cmds[c] != ".\n")
                text.push_back(cmds[c++]);
            if (c++ >= cmds.size())
                return false;
        }
        long at = a;                    // insert after line AT
        if (op == 'c' || op == 'd') {
            buf.erase(buf.begin() + (a - 1), buf.begin() + b);
            at = a - 1;
        } else if (op != 'a') {
            return false;
        }
        buf.insert(buf.begin() + at, text.begin(), text.end());
    }
    *result = join(buf);
    return true;
}

#endif
