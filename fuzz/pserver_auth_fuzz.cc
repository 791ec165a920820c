// The password server's request reader and password check on arbitrary
// bytes: the input stands for what an unauthenticated peer sends.
//
// The reader ends the program on a protocol error; here that exit throws,
// so any other way out is a finding. A request it accepts must be five
// whole lines within the bounds, and must leave every byte after them
// unread; its user and password then go through the checks against a
// small password file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "client.h"
#include "parseinfo.h"
#include "pserver_auth.h"
#include "trk.h"

namespace {

void drop(const char *, size_t) {}
const struct output_hooks quiet_hooks = {drop, drop, drop, nullptr, nullptr, nullptr};
struct Fatal {};
std::string repo;

void remove_repo()
{
    deep_remove_dir(repo.c_str());
}

bool whole_line(const std::string &s)
{
    return s.size() <= PSERVER_MAX_LINE && s.find('\n') == std::string::npos
           && s.find('\0') == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = [] {
        trk_output_hooks = &quiet_hooks;
        error_exit_hook = [] { throw Fatal(); };
        program_name = const_cast<char *>("trk");
        command_name = "pserver";
        char dir[] = "/tmp/trk-pserver-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        repo = dir;
        atexit(remove_repo);
        mkdir((repo + "/TRKROOT").c_str(), 0755);
        std::ofstream(repo + "/TRKROOT/passwd")
            << "bob:" << trk_md5_crypt("secret", nullptr) << ":sysbob\n"
            << "anon::nobody\nguest:\n";
        system_auth = 0;
        pserver_out_fd = open("/dev/null", O_WRONLY);
        return memfd_create("request", 0);
    }();
    if (fd < 0 || ftruncate(fd, 0) < 0
        || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0)
        abort();

    struct pserver_request req;
    try {
        pserver_read_request(fd, 5, &req);
    } catch (Fatal &) {
        return 0;
    }
    off_t used = lseek(fd, 0, SEEK_CUR);
    const char *begin = req.verify_only ? "BEGIN VERIFICATION REQUEST\n" : "BEGIN AUTH REQUEST\n";
    const char *end = req.verify_only ? "END VERIFICATION REQUEST\n" : "END AUTH REQUEST\n";
    std::string framed = begin + req.root + "\n" + req.user + "\n" + req.password + "\n" + end;
    if (!whole_line(req.root) || !whole_line(req.user) || !whole_line(req.password)
        || used != static_cast<off_t>(framed.size())
        || framed.compare(0, framed.size(), reinterpret_cast<const char *>(data), framed.size()) != 0)
        abort();

    char *clear = nullptr;
    try {
        clear = descramble(req.password.c_str());
        char *host_user = check_password(req.user.c_str(), clear, repo.c_str());
        // Only a listed user gets in, under the name that line gives.
        if (host_user != nullptr
            && (!pserver_valid_username(req.user.c_str()) || TRK_Username == nullptr
                || strcmp(TRK_Username, req.user.c_str()) != 0))
            abort();
        free(host_user);
    } catch (Fatal &) {
    }
    free(clear);
    free(TRK_Username);
    TRK_Username = nullptr;
    return 0;
}
