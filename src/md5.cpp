// MD5 after the RFC 1321 reference implementation: a compression function of
// four rounds of sixteen steps over one 64-byte block, fed from a block
// buffer that collects partial input.
#include "md5.h"

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "common.h"

namespace {

// Per-step left rotations of the four rounds (RFC 1321, section 3.4).
constexpr uint32_t S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr uint32_t S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr uint32_t S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr uint32_t S41 = 6, S42 = 10, S43 = 15, S44 = 21;

inline uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }
// F in its select form: the same value as the RFC's (x & y) | (~x & z), one
// operation shorter. G, (x & z) | (y & ~z), is written out in GG below.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + f(b, c, d) + x + ac) <<< s). The message word and
// the constant go in first since they do not wait for b, c and d.
inline void FF(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a += x + ac;
    a += F(b, c, d);
    a = rotl(a, s) + b;
}
inline void GG(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a += x + ac;
    a += d & b;  // G(b, c, d): the two terms share no bit, so they can be
    a += ~d & c; // added one by one, which shortens the dependency chain
    a = rotl(a, s) + b;
}
inline void HH(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a += x + ac;
    a += H(b, c, d);
    a = rotl(a, s) + b;
}
inline void II(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac)
{
    a += x + ac;
    a += I(b, c, d);
    a = rotl(a, s) + b;
}

// Little-endian bytes to words and back, independent of the host order. On
// a little-endian host the block's bytes already are its words, so decode is
// one copy (memcpy also copes with an input that is not word-aligned).
void decode(uint32_t *out, const uint8_t *in, size_t len)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(out, in, len);
#else
    for (size_t i = 0, j = 0; j < len; i++, j += 4)
        out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
                 (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
#endif
}

void encode(uint8_t *out, const uint32_t *in, size_t len)
{
    for (size_t i = 0, j = 0; j < len; i++, j += 4) {
        out[j] = static_cast<uint8_t>(in[i]);
        out[j + 1] = static_cast<uint8_t>(in[i] >> 8);
        out[j + 2] = static_cast<uint8_t>(in[i] >> 16);
        out[j + 3] = static_cast<uint8_t>(in[i] >> 24);
    }
}

void md5_transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t x[16];
    decode(x, block, 64);

    FF(a, b, c, d, x[0], S11, 0xd76aa478); FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db); FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf); FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613); FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8); FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1); FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122); FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e); FF(b, c, d, a, x[15], S14, 0x49b40821);

    GG(a, b, c, d, x[1], S21, 0xf61e2562); GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51); GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d); GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681); GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6); GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87); GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905); GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9); GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    HH(a, b, c, d, x[5], S31, 0xfffa3942); HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122); HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44); HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60); HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6); HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085); HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039); HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8); HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    II(a, b, c, d, x[0], S41, 0xf4292244); II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7); II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3); II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d); II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f); II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314); II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82); II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb); II(b, c, d, a, x[9], S44, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void md5_init(Md5Context *ctx)
{
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void md5_update(Md5Context *ctx, const uint8_t *data, size_t len)
{
    if (len == 0)
        return;
    size_t index = (ctx->count[0] >> 3) & 0x3F;

    // The bit count is kept modulo 2^64 in two words; the carry of the low
    // word goes into the high one. len << 3 may not fit 32 bits, so the high
    // part of the byte count is added separately.
    uint32_t add_bits = static_cast<uint32_t>(len << 3);
    ctx->count[0] += add_bits;
    if (ctx->count[0] < add_bits)
        ctx->count[1]++;
    ctx->count[1] += static_cast<uint32_t>(static_cast<uint64_t>(len) >> 29);

    size_t part = sizeof(ctx->buffer) - index;
    size_t i = 0;
    if (len >= part) {
        memcpy(&ctx->buffer[index], data, part);
        md5_transform(ctx->state, ctx->buffer);
        for (i = part; i + 63 < len; i += 64)
            md5_transform(ctx->state, &data[i]);
        index = 0;
    }
    memcpy(&ctx->buffer[index], &data[i], len - i);
}

void md5_final(Md5Context *ctx, uint8_t digest[16])
{
    static const uint8_t kPadding[64] = {0x80};
    uint8_t bits[8];
    encode(bits, ctx->count, sizeof(bits));

    size_t index = (ctx->count[0] >> 3) & 0x3F;
    size_t pad_len = index < 56 ? 56 - index : 120 - index;
    md5_update(ctx, kPadding, pad_len);
    md5_update(ctx, bits, sizeof(bits));
    encode(digest, ctx->state, 16);
}

// Digests f from its current position to its end into text. 0, or -1 after
// a read error (reported as "fread"); text is untouched on failure.
static int md5_stream_hex(FILE *f, char text[33])
{
    Md5Context ctx;
    md5_init(&ctx);
    uint8_t chunk[kMd5ReadChunk];
    size_t n;
    do {
        n = fread(chunk, 1, sizeof(chunk), f);
        if (n < sizeof(chunk) && ferror(f)) {
            perror("fread");
            return -1;
        }
        md5_update(&ctx, chunk, n);
    } while (n == sizeof(chunk));

    uint8_t digest[16];
    md5_final(&ctx, digest);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(digest); i++) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    text[2 * sizeof(digest)] = '\0';
    return 0;
}

int md5_file_hex(const char *path, char text[33])
{
    // Declared before the file so that it outlives the fclose.
    // malloc, not new: the gateway build carries no exception support, and
    // the throwing allocator would bring the unwinder into the binary.
    std::unique_ptr<char, decltype(&free)> stdio_buf(
        static_cast<char *>(malloc(kMd5StdioBuffer)), free);
    FileCloser file{fopen(path, "rb")};
    if (file.f == nullptr) {
        perror("fopen");
        return -1;
    }
    // The reads stay 1024 bytes at the call level; the larger buffer behind
    // them means one read system call per kMd5StdioBuffer bytes instead of
    // one per 4 KiB. Without the memory the default buffer does the job.
    if (stdio_buf != nullptr)
        setvbuf(file.f, stdio_buf.get(), _IOFBF, kMd5StdioBuffer);
    return md5_stream_hex(file.f, text);
}

int md5_fd_hex(int fd, char text[33])
{
    std::unique_ptr<char, decltype(&free)> stdio_buf(
        static_cast<char *>(malloc(kMd5StdioBuffer)), free);
    // The copy shares the caller's file offset, so rewind first; the caller's
    // descriptor stays open when the copy is closed.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        perror("lseek");
        return -1;
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FileCloser file{copy >= 0 ? fdopen(copy, "rb") : nullptr};
    if (file.f == nullptr) {
        perror("fdopen");
        if (copy >= 0)
            close(copy);
        return -1;
    }
    if (stdio_buf != nullptr)
        setvbuf(file.f, stdio_buf.get(), _IOFBF, kMd5StdioBuffer);
    return md5_stream_hex(file.f, text);
}
