// Directory comparison: two sorted listings merged name by name.
#include "diff.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>

#include <algorithm>
#include <cstring>

// Compares two directories by loading each side's entry names, sorting both lists by byte value
// and walking them in step. A name found on both sides goes to compare_files as a pair, a name
// found on one side with a null partner. If either listing fails, the result is 2 and no entry is
// compared; otherwise it is the largest value compare_files gave, or 0.
static bool excluded_filename(const char *name)
{
    for (auto &pat : dg.exclusions)
        if (fnmatch(pat.c_str(), name, 0) == 0)
            return true;
    return false;
}

// Reads a directory into a sorted list; an absent directory is empty.
// Returns -1 with errno on failure.
static int dir_sort(const struct file_data *dir, std::vector<std::string> *names)
{
    names->clear();
    if (dir->desc == -1)
        return 0;
    DIR *reading = opendir(dir->name);
    if (!reading)
        return -1;
    struct dirent *next;
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // to tell the two apart after the loop.
    while ((errno = 0, (next = readdir(reading)) != nullptr)) {
        const char *d = next->d_name;
        if (d[0] == '.' && (d[1] == 0 || (d[1] == '.' && d[2] == 0)))
            continue;
        if (excluded_filename(d))
            continue;
        names->emplace_back(d);
    }
    int e = errno;
    if (closedir(reading) != 0 && !e)
        e = errno;
    if (e) {
        errno = e;
        return -1;
    }
    std::sort(names->begin(), names->end(),
              [](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    return 0;
}

int diff_dirs(struct file_data filevec[2], int depth)
{
    std::vector<std::string> list[2];
    int val = 0;
    for (int i = 0; i < 2; i++) {
        if (dir_sort(&filevec[i], &list[i]) != 0) {
            perror_with_name(filevec[i].name);
            val = 2;
        }
    }
    if (val)
        return val;

    size_t i0 = 0, i1 = 0;
    if (dg.dir_start_file && depth == 0) {
        while (i0 < list[0].size() && strcmp(list[0][i0].c_str(), dg.dir_start_file) < 0)
            i0++;
        while (i1 < list[1].size() && strcmp(list[1][i1].c_str(), dg.dir_start_file) < 0)
            i1++;
    }
    // The names outlive the recursion into each pair.
    std::string name0 = filevec[0].name, name1 = filevec[1].name;
    while (i0 < list[0].size() || i1 < list[1].size()) {
        // An exhausted list counts as greater, so the other one drains. The lists a, c and b, c
        // give the pairs (a, null), (null, b) and (c, c); this relies on dir_sort using the same
        // strcmp order.
        int order = i0 == list[0].size()   ? 1
                    : i1 == list[1].size() ? -1
                                           : strcmp(list[0][i0].c_str(), list[1][i1].c_str());
        const char *n0 = order > 0 ? nullptr : list[0][i0++].c_str();
        const char *n1 = order < 0 ? nullptr : list[1][i1++].c_str();
        int v = compare_files(name0.c_str(), n0, name1.c_str(), n1, depth + 1);
        if (v > val)
            val = v;
    }
    return val;
}
