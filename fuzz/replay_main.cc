// Replays saved fuzz inputs through a target without libFuzzer, so that the
// regression seeds run in every ordinary build and in CI.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs the linked fuzz target once on files named on the command line and on those found below
// named directories. replay recurses and counts, replay_file loads the bytes and makes the call,
// and main turns the summed failures into the exit status.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The return value is not looked at: a finding ends the whole process through abort().
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

static int replay(const std::string &path, int *count)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;                       // no seeds saved yet
    if (!S_ISDIR(st.st_mode)) {
        ++*count;
        return replay_file(path);
    }
    DIR *d = opendir(path.c_str());
    if (!d)
        return 1;
    std::vector<std::string> names;
    // Skipping names that start with a dot also leaves out "." and "..", which would otherwise
    // make the recursion endless.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(path + "/" + e->d_name);
    closedir(d);
    int failures = 0;
    for (auto &n : names)
        failures += replay(n, count);
    return failures;
}

int main(int argc, char **argv)
{
    int failures = 0, count = 0;
    for (int i = 1; i < argc; i++)
        failures += replay(argv[i], &count);
    std::printf("replayed %d inputs\n", count);
    return failures ? 1 : 0;
}
