// Command-line driver of the diff engine for the benchmark: runs diff_run
// (or diff3_run with "diff3" first) on its arguments, output to stdout.
#include "diffrun.h"

#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "diff3") == 0)
        return diff3_run(argc - 1, argv + 1, nullptr, nullptr);
    return diff_run(argc, argv, nullptr, nullptr);
}
