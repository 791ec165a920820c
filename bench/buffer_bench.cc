// Throughput of the buffer layer's zlib chain (Gzip-stream at -z 6) against
// zlib's own deflate and inflate of the same bytes at level 6.
// Usage: buffer_bench LIST_FILE [MAX_MB]
//   LIST_FILE names one input file per line; up to MAX_MB (default 200) of
//   their bytes are loaded into memory first, so file reading is not timed.
// Prints one line per direction: MB/s of zlib, MB/s of the buffers, ratio,
// and the block pool's size afterwards (the memory the buffers held).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <zlib.h>

#include "buffer.h"

namespace {

// Compresses and restores one in-memory string by two routes, zlib called directly and the buffer
// chain, and compares their best times. main loads the string, times each compressor three times,
// then gives each decompressor the stream its own side produced. The callbacks count_output and
// mem_input sit at the far end of the chain, so no device is involved. Lengths and Adler-32 sums
// of the restored bytes must match the input before the speeds are printed.
const size_t PIECE = 65536;             // what one buf_output call hands over
const size_t ZCHUNK = 16384;            // zlib's output chunk, as in its examples

// The clock is steady, so a change of the system time during a run cannot distort the difference
// of two calls.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct counter {
    size_t bytes = 0;
    uLong adler = adler32(0, Z_NULL, 0);
    std::string *keep = nullptr;        // the compressed stream, for the other direction
};

// Accepts all it is offered in one call, so the chain above sees no partial write.
int count_output(void *closure, const char *data, int have, int *wrote)
{
    auto *c = static_cast<counter *>(closure);
    c->bytes += static_cast<size_t>(have);
    if (c->keep)
        c->keep->append(data, static_cast<size_t>(have));
    *wrote = have;
    return 0;
}

int no_flush(void *)
{
    return 0;
}

struct source {
    // Borrowed: the string must outlive the buffer that reads from it.
    const std::string *data;
    size_t pos = 0;
};

int mem_input(void *closure, char *data, int need, int size, int *got)
{
    auto *s = static_cast<source *>(closure);
    *got = 0;
    // At the end of the string a caller that needs at least one byte gets -1; one that needs none
    // gets 0 with *got at 0.
    if (s->pos == s->data->size())
        return need > 0 ? -1 : 0;
    size_t n = std::min(static_cast<size_t>(size), s->data->size() - s->pos);
    memcpy(data, s->data->data() + s->pos, n);
    s->pos += n;
    *got = static_cast<int>(n);
    return 0;
}

double zlib_deflate(const std::string &in, std::string *out)
{
    double t0 = now();
    z_stream zs{};
    deflateInit(&zs, 6);
    std::vector<unsigned char> chunk(ZCHUNK);
    out->clear();
    // The test is <= so that an empty input still makes one pass, in which Z_FINISH writes a valid
    // empty stream.
    for (size_t pos = 0; pos <= in.size(); pos += PIECE) {
        size_t n = std::min(PIECE, in.size() - std::min(pos, in.size()));
        // An input of exactly 131072 bytes is finished with its second piece, at pos 65536, and
        // needs no extra empty one.
        bool last = pos + PIECE >= in.size();
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data() + pos));
        zs.avail_in = static_cast<uInt>(n);
        // A full chunk can mean that more output waits inside zlib, so deflate runs again until it
        // leaves room; by then it has taken the whole piece.
        do {
            zs.next_out = chunk.data();
            zs.avail_out = ZCHUNK;
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            out->append(reinterpret_cast<char *>(chunk.data()), ZCHUNK - zs.avail_out);
        } while (zs.avail_out == 0);
        if (last)
            break;
    }
    deflateEnd(&zs);
    return now() - t0;
}

double zlib_inflate(const std::string &in, size_t *outlen, uLong *adler)
{
    double t0 = now();
    z_stream zs{};
    inflateInit(&zs);
    std::vector<unsigned char> chunk(ZCHUNK);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    *outlen = 0;
    *adler = adler32(0, Z_NULL, 0);
    int status;
    // Z_STREAM_END and errors both end the loop; main's check of length and sum tells a complete
    // result from a broken one.
    do {
        zs.next_out = chunk.data();
        zs.avail_out = ZCHUNK;
        status = inflate(&zs, Z_NO_FLUSH);
        size_t n = ZCHUNK - zs.avail_out;
        *outlen += n;
        *adler = adler32(*adler, chunk.data(), static_cast<uInt>(n));
    } while (status == Z_OK);
    inflateEnd(&zs);
    return now() - t0;
}

double trk_compress(const std::string &in, std::string *out)
{
    double t0 = now();
    // The sink lives on this stack frame, so the chain has to be freed before the function
    // returns.
    counter sink;
    sink.keep = out;
    out->clear();
    struct buffer *raw = buf_initialize(nullptr, count_output, no_flush, nullptr, nullptr,
                                        nullptr, &sink);
    struct buffer *z = compress_buffer_initialize(raw, 0, 6, nullptr);
    for (size_t pos = 0; pos < in.size(); pos += PIECE) {
        buf_output(z, in.data() + pos, std::min(PIECE, in.size() - pos));
        if (buf_send_output(z) != 0)
            abort();
    }
    // A deflate stream holds data back until it is finished, so the shutdown comes before the
    // free, and its cost is part of the time.
    if (buf_shutdown(z) != 0)
        abort();
    buf_free(z);
    return now() - t0;
}

double trk_uncompress(const std::string &in, size_t *outlen, uLong *adler)
{
    double t0 = now();
    source src{&in};
    struct buffer *raw = buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        &src);
    struct buffer *z = compress_buffer_initialize(raw, 1, 6, nullptr);
    *outlen = 0;
    *adler = adler32(0, Z_NULL, 0);
    for (;;) {
        char *p;
        int got;
        int status = buf_read_data(z, PIECE, &p, &got);
        // -1 is the normal end of the data, anything else but 0 stops the benchmark.
        if (status == -1)
            break;
        if (status != 0)
            abort();
        *outlen += static_cast<size_t>(got);
        *adler = adler32(*adler, reinterpret_cast<Bytef *>(p), static_cast<uInt>(got));
    }
    buf_free(z);
    return now() - t0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: buffer_bench LIST_FILE [MAX_MB]\n");
        return 2;
    }
    // MAX_MB is taken in units of 1024 * 1024, while mb below is decimal: 200 allows 209715200
    // bytes, printed as 209.7 MB.
    size_t max = (argc > 2 ? strtoul(argv[2], nullptr, 10) : 200) * 1024 * 1024;
    std::string data;
    data.reserve(max);
    std::ifstream list(argv[1]);
    std::string name;
    size_t files = 0;
    while (data.size() < max && std::getline(list, name)) {
        std::ifstream f(name, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The last file is cut so that data stays within max.
        data += body.substr(0, max - data.size());
        files++;
    }
    uLong want = adler32(0, reinterpret_cast<const Bytef *>(data.data()),
                         static_cast<uInt>(std::min<size_t>(data.size(), 0)));
    want = adler32(0, Z_NULL, 0);
    // adler32 takes a 32-bit length, so the sum is carried over slices of 1 GiB.
    for (size_t pos = 0; pos < data.size(); pos += 1 << 30)
        want = adler32(want, reinterpret_cast<const Bytef *>(data.data() + pos),
                       static_cast<uInt>(std::min<size_t>(1 << 30, data.size() - pos)));
    double mb = data.size() / 1e6;
    printf("input: %zu files, %.1f MB\n", files, mb);

    std::string zref, ztrk;
    double best_zd = 1e9, best_td = 1e9, best_zi = 1e9, best_ti = 1e9;
    for (int run = 0; run < 3; run++) {
        // The least of three times is kept, which drops runs slowed by other work on the machine.
        best_zd = std::min(best_zd, zlib_deflate(data, &zref));
        best_td = std::min(best_td, trk_compress(data, &ztrk));
    }
    size_t n1, n2;
    uLong a1, a2;
    for (int run = 0; run < 3; run++) {
        best_zi = std::min(best_zi, zlib_inflate(zref, &n1, &a1));
        best_ti = std::min(best_ti, trk_uncompress(ztrk, &n2, &a2));
    }
    if (n1 != data.size() || n2 != data.size() || a1 != want || a2 != want) {
        fprintf(stderr, "buffer_bench: round trip differs\n");
        return 1;
    }
    // Read once, after both directions have run, so both rows show the same count.
    long blocks = buf_pool_blocks();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%-10s %12s %12s %7s %14s\n", "direction", "zlib MB/s", "buffers MB/s", "ratio",
           "pool blocks");
    // The ratio is zlib's time over the buffers' time: 2.0 s against 2.5 s gives 0.80, and above 1
    // the buffers are faster.
    printf("%-10s %12.1f %12.1f %7.2f %14ld\n", "compress", mb / best_zd, mb / best_td,
           best_zd / best_td, blocks);
    printf("%-10s %12.1f %12.1f %7.2f %14ld\n", "uncompress", mb / best_zi, mb / best_ti,
           best_zi / best_ti, blocks);
    printf("compressed: zlib %zu bytes, buffers %zu bytes; pool %ld KiB; max RSS %ld MiB "
           "(the input and both streams are held in memory)\n",
           zref.size(), ztrk.size(), blocks * BUFFER_DATA_SIZE / 1024, ru.ru_maxrss / 1024);
    return 0;
}
