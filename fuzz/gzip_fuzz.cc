// Fuzz target for the single-file gzip reader: any input either
// decompresses or is refused with a message, never more. The same input
// fed in pieces (sizes from the first byte) must give the same verdict and
// the same bytes, and the writer's member for the input must read back as
// the input. abort() marks a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer.h"
#include "error.h"

namespace {

void ignore_text(const char *, size_t) {}
void ignore_tagged(const char *, const char *) {}
void no_flush() {}
const struct output_hooks quiet_hooks = {ignore_text, ignore_text, ignore_text,
                                         ignore_tagged, no_flush, no_flush};

std::string contents(int fd)
{
    std::string s;
    off_t end = lseek(fd, 0, SEEK_END);
    s.resize(static_cast<size_t>(end));
    if (end > 0 && pread(fd, s.data(), s.size(), 0) != end)
        abort();
    return s;
}

int fresh_fd()
{
    int fd = memfd_create("gunzip", 0);
    if (fd < 0)
        abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    trk_output_hooks = &quiet_hooks;
    int whole = fresh_fd();
    int r1 = gunzip_and_write(whole, "f", data, size);
    std::string out1 = contents(whole);
    close(whole);

    size_t piece = size > 0 ? (data[0] % 37) + 1 : 1;
    int pieces = fresh_fd();
    struct gunzip_state *st = gunzip_begin(pieces, "f");
    for (size_t i = 0; i < size; i += piece)
        gunzip_feed(st, data + i, size - i < piece ? size - i : piece);
    int r2 = gunzip_end(st);
    std::string out2 = contents(pieces);
    close(pieces);
    if (r1 != r2 || (r1 == 0 && out1 != out2))
        abort();

    // The writer's member for these bytes reads back as them.
    int src = fresh_fd();
    if (size > 0 && write(src, data, size) != static_cast<ssize_t>(size))
        abort();
    lseek(src, 0, SEEK_SET);
    unsigned char *gz = nullptr;
    size_t gzsize = 0, gzlen = 0;
    if (read_and_gzip(src, "f", &gz, &gzsize, &gzlen, 1 + (size % 9)) != 0)
        abort();
    close(src);
    int back = fresh_fd();
    if (gunzip_and_write(back, "f", gz, gzlen) != 0)
        abort();
    if (contents(back) != std::string(reinterpret_cast<const char *>(data), size))
        abort();
    close(back);
    free(gz);
    trk_output_hooks = nullptr;
    return 0;
}
