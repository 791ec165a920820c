// The buffer layer: block chains, line and data reads, counted packets,
// descriptor modes, the zlib stream and single-file gzip members.
#include "buffer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "trk.h"

namespace {

// A source and a sink in memory for buffers under test.
struct mem_source {
    std::string data;
    size_t pos = 0;
    // A small value makes one line arrive over many reads; the default is in effect no cap.
    size_t max_per_call = 1 << 30;
};

// Hands out the least of the room offered, the bytes left and the cap, which may be less than
// need. At the end of the data it returns -1 only if the caller needs bytes; with need 0 it
// reports success and zero bytes.
int mem_input(void *closure, char *data, int need, int size, int *got)
{
    auto *src = static_cast<mem_source *>(closure);
    *got = 0;
    if (src->pos == src->data.size())
        return need > 0 ? -1 : 0;
    size_t n = std::min({static_cast<size_t>(size), src->data.size() - src->pos,
                         src->max_per_call});
    memcpy(data, src->data.data() + src->pos, n);
    src->pos += n;
    *got = static_cast<int>(n);
    return 0;
}

struct mem_sink {
    std::string data;
    size_t limit = std::string::npos;   // nonblocking: accept at most this many per call
};

// Takes the first bytes up to the limit and reports the number in wrote, so that the rest remains
// with the buffer. A short write still returns 0.
int mem_output(void *closure, const char *data, int have, int *wrote)
{
    auto *sink = static_cast<mem_sink *>(closure);
    size_t n = std::min(static_cast<size_t>(have), sink->limit);
    sink->data.append(data, n);
    *wrote = static_cast<int>(n);
    return 0;
}

int mem_flush(void *)
{
    return 0;
}

// Accepts each change of mode without doing anything, as memory never blocks; it lets a test
// switch the buffer to nonblocking.
int mem_block(void *, int)
{
    return 0;
}

// Unread bytes per block in chain order, which shows where the data was split.
std::vector<int> block_sizes(struct buffer *buf)
{
    std::vector<int> sizes;
    for (struct buffer_data *d = buf->data; d != nullptr; d = d->next)
        sizes.push_back(d->size);
    return sizes;
}

// Starts at bufp, so bytes already consumed are left out. The chain itself is not changed.
std::string chain_text(struct buffer *buf)
{
    std::string s;
    for (struct buffer_data *d = buf->data; d != nullptr; d = d->next)
        s.append(d->bufp, static_cast<size_t>(d->size));
    return s;
}

// The fixed seed gives the same bytes on each run. A small alphabet makes the data compressible: 4
// values carry only two bits per byte.
std::string random_bytes(size_t n, unsigned seed, int alphabet = 256)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng() % alphabet);
    return s;
}

// While it lives, a fatal exit throws Fatal instead of ending the test program, and output goes
// through capture_hooks. The destructor clears both hooks, also when a test leaves early.
struct FatalHook {
    FatalHook()
    {
        error_exit_hook = [] { throw Fatal("fatal"); };
        trk_output_hooks = &capture_hooks;
        captured.clear();
    }
    ~FatalHook()
    {
        error_exit_hook = nullptr;
        trk_output_hooks = nullptr;
    }
};

}  // namespace

TEST(Buffer, OutputSplitsIntoBlocks)
{
    struct buffer *buf = buf_nonio_initialize(nullptr);
    std::string data = random_bytes(10000, 1);
    buf_output(buf, data.data(), data.size());
    // 10000 is 2 * 4096 + 1808.
    EXPECT_EQ((std::vector<int>{4096, 4096, 1808}), block_sizes(buf));
    // buf_count_mem counts whole blocks, 12288 bytes here, and buf_length only the data in them.
    EXPECT_EQ(3 * 4096, buf_count_mem(buf));
    EXPECT_EQ(10000u, buf_length(buf));
    // Data that does not fit the last block starts a new one.
    buf_output(buf, data.data(), 3000);
    // The third block has 2288 bytes free, too few for 3000, so it stays at 1808 and nothing is
    // split.
    EXPECT_EQ((std::vector<int>{4096, 4096, 1808, 3000}), block_sizes(buf));
    buf_output(buf, "ab", 2);
    buf_append_char(buf, 'c');
    EXPECT_EQ(data + data.substr(0, 3000) + "abc", chain_text(buf));
    EXPECT_FALSE(buf_empty_p(buf));
    buf_free(buf);
}

TEST(Buffer, AppendBufferMovesBlocks)
{
    struct buffer *a = buf_nonio_initialize(nullptr);
    struct buffer *b = buf_nonio_initialize(nullptr);
    buf_output0(a, "first ");
    buf_output0(b, "second");
    buf_append_buffer(a, b);
    // The emptied buffer still exists and is freed on its own below.
    EXPECT_TRUE(buf_empty_p(b));
    EXPECT_EQ("first second", chain_text(a));
    buf_free(a);
    buf_free(b);
}

TEST(Buffer, ReadLine)
{
    // Only text that ends in a newline counts as a line: "last" is never returned and the read
    // ends with -1. The newline is dropped but a carriage return stays. The 9000 x's need more
    // than one block and several reads.
    struct {
        std::string input;
        size_t per_call;
        std::vector<std::string> lines;
    } cases[] = {
        {"one\ntwo\r\n\nlast", 1 << 30, {"one", "two\r", ""}},
        {"one\ntwo\r\n\nlast", 1, {"one", "two\r", ""}},
        {std::string(9000, 'x') + "\nshort\n", 1000, {std::string(9000, 'x'), "short"}},
        {"", 1, {}},
    };
    for (auto &c : cases) {
        mem_source src{c.input, 0, c.per_call};
        struct buffer *buf =
            buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr, &src);
        std::vector<std::string> got;
        char *line;
        size_t len;
        int status;
        // The line belongs to the caller, who frees it.
        while ((status = buf_read_line(buf, &line, &len)) == 0) {
            got.emplace_back(line, len);
            free(line);
        }
        EXPECT_EQ(-1, status);
        EXPECT_EQ(c.lines, got) << "input of " << c.input.size() << " bytes";
        buf_free(buf);
    }
}

TEST(Buffer, ReadLineBound)
{
    // The limit is a global, so it is put back at the end for the other tests.
    size_t saved = buf_line_limit;
    buf_line_limit = 10000;
    mem_source src{std::string(20000, 'y') + "\n", 0, 3000};
    struct buffer *buf = buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr, &src);
    char *line;
    // At 3000 bytes per call the bound is passed with the fourth call, at 12000; the check on
    // src.pos below leaves room for one more.
    EXPECT_EQ(BUF_LINE_TOO_LONG, buf_read_line(buf, &line, nullptr));
    // Nothing is read far past the bound.
    EXPECT_LT(src.pos, 16000u);
    buf_free(buf);
    buf_line_limit = saved;
    EXPECT_GE(BUF_MAX_LINE, 256UL << 20);
}

TEST(Buffer, ReadDataAfterLine)
{
    mem_source src{"5\nhello tail", 0, 1 << 30};
    // The source has no cap, so reading the first line may also take in "hello tail". The data
    // read must then begin with those buffered bytes.
    struct buffer *buf = buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr, &src);
    char *line;
    ASSERT_EQ(0, buf_read_line(buf, &line, nullptr));
    EXPECT_STREQ("5", line);
    free(line);
    std::string got;
    // buf_read_data may give fewer bytes than asked for, for instance at the end of a block, hence
    // the loop. Asking only for what is still missing keeps " tail" in the buffer.
    while (got.size() < 5) {
        char *data;
        int n;
        ASSERT_EQ(0, buf_read_data(buf, 5 - got.size(), &data, &n));
        got.append(data, static_cast<size_t>(n));
    }
    EXPECT_EQ("hello", got);
    ASSERT_EQ(-1, buf_read_line(buf, &line, nullptr));
    buf_free(buf);
}

TEST(Buffer, CopyLines)
{
    struct buffer *in = buf_nonio_initialize(nullptr);
    struct buffer *out = buf_nonio_initialize(nullptr);
    std::string longline(5000, 'z');
    buf_output0(in, "a\n");
    buf_output(in, longline.data(), longline.size());
    buf_output0(in, "\npartial");
    // Only whole lines move, each with "M " in front. The 5000 z's cross a block boundary and must
    // still get just one prefix, and "partial" waits in the input for its newline.
    buf_copy_lines(out, in, 'M');
    EXPECT_EQ("M a\nM " + longline + "\n", chain_text(out));
    EXPECT_EQ("partial", chain_text(in));
    buf_free(in);
    buf_free(out);
}

TEST(Buffer, CountedPackets)
{
    struct buffer *in = buf_nonio_initialize(nullptr);
    struct buffer *out = buf_nonio_initialize(nullptr);
    int special;
    // A count that straddles two blocks.
    std::string filler(4094, 'f');
    int count = 6;
    // The filler leaves two bytes free in a block of 4096, so the first half of the count ends
    // this block and the rest goes into the next.
    buf_output(in, filler.data(), filler.size());
    struct buffer_data *d = in->data;
    d->bufp += 4094;                    // consumed already
    d->size = 0;
    buf_output(in, reinterpret_cast<char *>(&count), 2);
    // The result is the number of bytes still missing: two of the four count bytes are there, so
    // 2.
    EXPECT_EQ(2, buf_copy_counted(out, in, &special));
    // Only 3 of the 4 count bytes: one missing.
    buf_output(in, reinterpret_cast<char *>(&count) + 2, 1);
    EXPECT_EQ(1, buf_copy_counted(out, in, &special));
    buf_output(in, reinterpret_cast<char *>(&count) + 3, 1);
    // With the count complete, the answer changes to the 6 bytes of the packet itself.
    EXPECT_EQ(6, buf_copy_counted(out, in, &special));
    buf_output0(in, "packet");
    int minus_one = -1;
    buf_output(in, reinterpret_cast<char *>(&minus_one), 4);
    // One call copies the packet and goes on to the count after it. A negative count has no data;
    // it is handed back through special.
    EXPECT_EQ(0, buf_copy_counted(out, in, &special));
    EXPECT_EQ(-1, special);
    EXPECT_EQ("packet", chain_text(out));
    // With the input used up, a whole new count of 4 bytes is missing, and special is back at 0.
    EXPECT_EQ(4, buf_copy_counted(out, in, &special));
    EXPECT_EQ(0, special);
    buf_free(in);
    buf_free(out);

    // A special count alone moves nothing.
    in = buf_nonio_initialize(nullptr);
    out = buf_nonio_initialize(nullptr);
    buf_output(in, reinterpret_cast<char *>(&minus_one), 4);
    EXPECT_EQ(0, buf_copy_counted(out, in, &special));
    EXPECT_EQ(-1, special);
    EXPECT_TRUE(buf_empty_p(out));
    buf_free(in);
    buf_free(out);
}

TEST(Buffer, SendCountedPrefixesLength)
{
    mem_sink sink;
    struct buffer *buf =
        buf_initialize(nullptr, mem_output, mem_flush, nullptr, nullptr, nullptr, &sink);
    buf_output0(buf, "abc");
    ASSERT_EQ(0, buf_send_counted(buf));
    // Four bytes of count and three of text; the count does not include itself.
    ASSERT_EQ(7u, sink.data.size());
    int count;
    memcpy(&count, sink.data.data(), 4);
    EXPECT_EQ(3, count);
    EXPECT_EQ("abc", sink.data.substr(4));
    ASSERT_EQ(0, buf_send_special_count(buf, -1));
    // The special count follows at offset 7 as four bare bytes without data.
    memcpy(&count, sink.data.data() + 7, 4);
    EXPECT_EQ(-1, count);
    buf_free(buf);
}

TEST(Buffer, NonblockingPartialWriteKeepsTail)
{
    mem_sink sink;
    sink.limit = 1000;
    struct buffer *buf =
        buf_initialize(nullptr, mem_output, mem_flush, mem_block, nullptr, nullptr, &sink);
    ASSERT_EQ(0, set_nonblock(buf));
    std::string data = random_bytes(5000, 2);
    buf_output(buf, data.data(), data.size());
    // A partial write is no error in nonblocking mode: 1000 bytes are gone and 4000 stay queued.
    EXPECT_EQ(0, buf_send_output(buf));
    EXPECT_EQ(1000u, sink.data.size());
    EXPECT_EQ(4000u, buf_length(buf));
    // A blocking flush delivers the rest.
    sink.limit = std::string::npos;
    EXPECT_EQ(0, buf_flush(buf, 1));
    // The blocking flush must leave the buffer in the mode it found.
    EXPECT_TRUE(buf->nonblocking);
    EXPECT_EQ(data, sink.data);
    buf_free(buf);
}

TEST(Buffer, DescriptorPipeNonblocking)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    struct buffer *in = fd_buffer_initialize(fds[0], 1, nullptr);
    struct buffer *out = fd_buffer_initialize(fds[1], 0, nullptr);
    ASSERT_EQ(0, set_nonblock(in));
    // A value no read would give, so that the 0 below shows the call did set it.
    int count = -5;
    // An empty pipe with its write end open is not the end of the input: the result is 0 with no
    // bytes, not -1.
    EXPECT_EQ(0, buf_input_data(in, &count));
    EXPECT_EQ(0, count);
    buf_output0(out, "line one\nline two\n");
    ASSERT_EQ(0, buf_flush(out, 1));
    EXPECT_EQ(0, buf_input_data(in, &count));
    // Two lines of 9 bytes, newlines included.
    EXPECT_EQ(18, count);
    ASSERT_EQ(0, set_block(in));
    char *line;
    ASSERT_EQ(0, buf_read_line(in, &line, nullptr));
    EXPECT_STREQ("line one", line);
    free(line);
    // The second line was read into the buffer before this, so it still comes out; only the read
    // after it meets the end of the pipe.
    close(fds[1]);
    ASSERT_EQ(0, buf_read_line(in, &line, nullptr));
    EXPECT_STREQ("line two", line);
    free(line);
    EXPECT_EQ(-1, buf_read_line(in, &line, nullptr));
    close(fds[0]);
    buf_free(in);
    buf_free(out);
}

TEST(Buffer, StdioAndLog)
{
    char name[] = "/tmp/trk-buflog-XXXXXX";
    int lfd = mkstemp(name);
    ASSERT_GE(lfd, 0);
    FILE *log = fdopen(lfd, "wb");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    FILE *wf = fdopen(fds[1], "wb");
    FILE *rf = fdopen(fds[0], "rb");
    struct buffer *out = log_buffer_initialize(stdio_buffer_initialize(wf, 0, nullptr), log, 0,
                                               nullptr);
    buf_output0(out, "Root /repo\nvalid-requests\n");
    // Without the flush the line read below could wait forever on an empty pipe, as both ends are
    // in this one thread.
    ASSERT_EQ(0, buf_flush(out, 1));
    struct buffer *in = stdio_buffer_initialize(rf, 1, nullptr);
    char *line;
    ASSERT_EQ(0, buf_read_line(in, &line, nullptr));
    EXPECT_STREQ("Root /repo", line);
    free(line);
    EXPECT_EQ(0, buf_shutdown(out));    // closes the log
    EXPECT_EQ("Root /repo\nvalid-requests\n", slurp(name));
    unlink(name);
    // The test closes the two pipe streams itself, but not log, which the shutdown has closed.
    fclose(wf);
    fclose(rf);
    buf_free(in);
    buf_free(out);
}

// The zlib stream both ways through a pipe, in odd-sized pieces, with a
// flush in the middle that must make everything so far readable.
TEST(Buffer, CompressStreamRoundTrip)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    struct buffer *raw_out = fd_buffer_initialize(fds[1], 0, nullptr);
    struct buffer *raw_in = fd_buffer_initialize(fds[0], 1, nullptr);
    struct buffer *out = compress_buffer_initialize(raw_out, 0, 6, nullptr);
    struct buffer *in = compress_buffer_initialize(raw_in, 1, 6, nullptr);

    buf_output0(out, "Gzip hello\n");
    ASSERT_EQ(0, buf_flush(out, 1));
    char *line;
    ASSERT_EQ(0, buf_read_line(in, &line, nullptr));
    EXPECT_STREQ("Gzip hello", line);
    free(line);

    // Nothing reads until the writer is done, so the compressed data has to fit the pipe. At about
    // two bits per byte, 30000 bytes shrink to roughly 7500.
    std::string data = random_bytes(30000, 3, 4);
    buf_output(out, data.data(), data.size());
    ASSERT_EQ(0, buf_send_output(out));
    ASSERT_EQ(0, buf_shutdown(out));
    // The shutdown ends the zlib stream first; closing the descriptor then lets the reader see the
    // end of the pipe.
    close(fds[1]);
    std::string got;
    for (;;) {
        char *p;
        int n;
        int status = buf_read_data(in, 777, &p, &n);
        // -1 is the normal end here, so it is tested before the assertion that would fail on it.
        if (status == -1)
            break;
        ASSERT_EQ(0, status);
        got.append(p, static_cast<size_t>(n));
    }
    EXPECT_EQ(data, got);
    EXPECT_EQ(0, buf_shutdown(in));
    close(fds[0]);
    buf_free(in);                       // and the buffers they wrap
    buf_free(out);
}

// A compressing input buffer starts with what the plain one read ahead.
TEST(Buffer, CompressTakesOverReadAhead)
{
    std::string plain = "ok\n";
    z_stream zs{};
    ASSERT_EQ(Z_OK, deflateInit(&zs, 6));
    std::string payload = "M compressed line\n";
    std::string comp(256, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(payload.data());
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = reinterpret_cast<Bytef *>(comp.data());
    zs.avail_out = static_cast<uInt>(comp.size());
    // Z_STREAM_END confirms that the whole stream fitted into the 256 bytes in a single call.
    ASSERT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    // Cuts off the unused zeros, which would otherwise follow the stream as extra input.
    comp.resize(zs.total_out);
    deflateEnd(&zs);

    // Plain line and compressed stream form one source without a cap, so the read of "ok" can pull
    // in compressed bytes that the new buffer has to use first.
    mem_source src{plain + comp, 0, 1 << 30};
    struct buffer *raw = buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr, &src);
    char *line;
    ASSERT_EQ(0, buf_read_line(raw, &line, nullptr));
    EXPECT_STREQ("ok", line);
    free(line);
    struct buffer *in = compress_buffer_initialize(raw, 1, 0, nullptr);
    ASSERT_EQ(0, buf_read_line(in, &line, nullptr));
    EXPECT_STREQ("M compressed line", line);
    free(line);
    EXPECT_EQ(-1, buf_read_line(in, &line, nullptr));
    buf_free(in);
}

// ---- single-file gzip ----

namespace {

// All data is written before anything reads it, so an input larger than the pipe's capacity would
// hang in write. Closing the write end gives read_and_gzip its end of file. The result is malloc
// memory that is freed here, with len as its used length.
std::string gzip_of(const std::string &data, int level = 6)
{
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    // Small inputs fit the pipe; the tests keep them so.
    EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fds[1], data.data(), data.size()));
    close(fds[1]);
    unsigned char *buf = nullptr;
    size_t size = 0, len = 0;
    EXPECT_EQ(0, read_and_gzip(fds[0], "file", &buf, &size, &len, level));
    close(fds[0]);
    std::string out(reinterpret_cast<char *>(buf), len);
    free(buf);
    return out;
}

// Runs the reader on `gz` (in one piece, or fed in pieces of `piece`
// bytes); the result and the decompressed bytes.
std::pair<int, std::string> gunzip_of(const std::string &gz, size_t piece = 0)
{
    char name[] = "/tmp/trk-gunzip-XXXXXX";
    int fd = mkstemp(name);
    int ret;
    if (piece == 0) {
        ret = gunzip_and_write(fd, "file", reinterpret_cast<const unsigned char *>(gz.data()),
                               gz.size());
    } else {
        struct gunzip_state *st = gunzip_begin(fd, "file");
        // The last piece may be shorter. What the single feeds return is not looked at; the
        // verdict comes from gunzip_end.
        for (size_t i = 0; i < gz.size(); i += piece)
            gunzip_feed(st, reinterpret_cast<const unsigned char *>(gz.data()) + i,
                        std::min(piece, gz.size() - i));
        ret = gunzip_end(st);
    }
    close(fd);
    // The output is read back by name even after a failure, so the caller gets whatever had been
    // written.
    std::string out = slurp(name);
    unlink(name);
    return {ret, out};
}

}  // namespace

TEST(Gzip, RoundTrip)
{
    std::string empty = gzip_of("");
    // 10 bytes of header, 2 of empty deflate data and 8 of trailer.
    EXPECT_EQ(20u, empty.size());
    // The explicit length is needed because the header contains zero bytes, which would end a
    // plain C string.
    EXPECT_EQ(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10), empty.substr(0, 10));
    for (std::string data : {std::string(), std::string("hello\n"), random_bytes(50000, 4, 8),
                             random_bytes(40000, 5)}) {
        std::string gz = gzip_of(data);
        // Pieces of 1 stop the reader after each byte, also inside the header and the trailer; 0
        // means all in one call.
        for (size_t piece : {0, 1, 7, 4096}) {
            auto [ret, out] = gunzip_of(gz, piece);
            EXPECT_EQ(0, ret) << data.size() << " bytes in pieces of " << piece;
            EXPECT_EQ(data, out);
        }
    }
}

TEST(Gzip, OptionalHeaderFields)
{
    std::string data = "body text\n";
    std::string gz = gzip_of(data);
    // Deflate data and trailer without the fixed header, to be put behind a longer one.
    std::string body = gz.substr(10);
    // Extra field, name, comment and a correct header CRC.
    std::string hdr("\x1f\x8b\x08", 3);
    // The flag bits in the order extra field, name, comment, header CRC.
    hdr += static_cast<char>(4 | 8 | 16 | 2);
    // Time stamp (4 bytes), extra flags and operating system.
    hdr += std::string(6, '\0');
    // The extra field starts with its length, low byte first: 3, then xyz. Name and comment each
    // end in a zero byte.
    hdr += std::string("\x03\x00xyz", 5) + "name.c" + '\0' + "a comment" + '\0';
    // The CRC covers all header bytes before it; only its low 16 bits are stored, low byte first.
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(hdr.data()),
                      static_cast<uInt>(hdr.size()));
    std::string full = hdr;
    full += static_cast<char>(crc & 0xff);
    full += static_cast<char>((crc >> 8) & 0xff);
    full += body;
    for (size_t piece : {0, 1, 3}) {
        auto [ret, out] = gunzip_of(full, piece);
        EXPECT_EQ(0, ret);
        EXPECT_EQ(data, out);
    }
    // A wrong header CRC is refused.
    std::string bad = full;
    // hdr.size() is the index of the first CRC byte, so one flipped bit there spoils nothing else.
    bad[hdr.size()] ^= 1;
    EXPECT_EQ(1, gunzip_of(bad).first);
}

TEST(Gzip, HostileMembersRefused)
{
    FatalHook hook;
    std::string gz = gzip_of("some content that is long enough to matter\n");
    // The trailer is counted from the end: the CRC starts at n - 8 and the length at n - 4. The
    // cases flip one bit in either, so the deflate data stays valid and only the final check can
    // object.
    size_t n = gz.size();
    struct {
        const char *what;
        std::string data;
        const char *message;
    } cases[] = {
        {"bad magic", "\x1f\x8c" + gz.substr(2), "does not start with gzip identification"},
        {"bad method", gz.substr(0, 2) + "\x07" + gz.substr(3), "only the deflate"},
        {"reserved flag", gz.substr(0, 3) + "\x20" + gz.substr(4), "reserved header flags"},
        {"crc", gz.substr(0, n - 8) + static_cast<char>(gz[n - 8] ^ 1) + gz.substr(n - 7),
         "CRC error uncompressing file"},
        {"length", gz.substr(0, n - 4) + static_cast<char>(gz[n - 4] ^ 1) + gz.substr(n - 3),
         "invalid length uncompressing file"},
        {"trailer cut", gz.substr(0, n - 3), "ends too early"},
        {"body cut", gz.substr(0, 14), "ends too early"},
        {"garbage after", gz + "x", "goes on after its end"},
        {"header cut", gz.substr(0, 5), "ends too early"},
        {"name never ends", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\xff" "abc", 13), "ends too early"},
        {"corrupt deflate", gz.substr(0, 10) + "\xff\xff\xff\xff" + gz.substr(14), "file:"},
    };
    for (auto &c : cases) {
        // Emptied for each case, so that a message from an earlier one cannot satisfy the search.
        captured.clear();
        auto [ret, out] = gunzip_of(c.data);
        EXPECT_EQ(1, ret) << c.what;
        EXPECT_NE(std::string::npos, captured.find(c.message)) << c.what << ": " << captured;
    }
}
