// Benchmark driver for check-in.
//
//   rcs_ci_bench build FILE,v COUNT    a new file with COUNT trunk revisions
//   rcs_ci_bench ci FILE,v WORKFILE    one check-in of WORKFILE as the new head
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rcs.h"
#include "trk.h"

static void write_text(const char *name, const std::string &text)
{
    FILE *fp = fopen(name, "wb");
    if (fp == nullptr || fwrite(text.data(), 1, text.size(), fp) != text.size() || fclose(fp))
        error(1, errno, "cannot write %s", name);
}

// 200 lines; revision i changes one line of the previous text.
static std::string revision_text(int i)
{
    std::string text;
    for (int l = 0; l < 200; ++l) {
        int last = i - ((i - l % 200) % 200 + 200) % 200;
        text += "line " + std::to_string(l) + " last changed in " + std::to_string(last) + "\n";
    }
    return text;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: rcs_ci_bench build FILE,v COUNT | ci FILE,v WORKFILE\n");
        return 2;
    }
    program_name = argv[0];
    if (strcmp(argv[1], "build") == 0) {
        write_text(argv[2], "head\t;\naccess;\nsymbols;\nlocks;\ncomment\t@# @;\n\n\n"
                            "desc\n@@\n");
        std::string work = std::string(argv[2]) + ".work";
        for (int i = 1, n = atoi(argv[3]); i <= n; ++i) {
            write_text(work.c_str(), revision_text(i));
            RCSNode *rcs = RCS_parsercsfile(argv[2]);
            if (rcs == nullptr || RCS_checkin(rcs, work.c_str(), "change", nullptr, CI_QUIET | CI_KEEP_WORKFILE))
                return 1;
            freercsnode(&rcs);
        }
        return 0;
    }
    if (strcmp(argv[1], "ci") == 0) {
        RCSNode *rcs = RCS_parsercsfile(argv[2]);
        if (rcs == nullptr)
            return 1;
        int r = RCS_checkin(rcs, argv[3], "bench", nullptr, CI_QUIET);
        freercsnode(&rcs);
        return r;
    }
    return 2;
}
