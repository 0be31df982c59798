// The frame codec. It keeps no state.
#include "frame.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mbedtls/aes.h>

#include "log.h"

// The cipher's trace lines have always carried the engine's module name,
// and the gateway's log collectors key on it.
static const char kCipherLogModule[] = "protool";

// ---- Frame codec ------------------------------------------------------------

void frame_head_write(uint8_t *frame, uint8_t kind, uint8_t flag, uint8_t optlen,
                      uint8_t checksum, uint16_t body_len)
{
    frame_put_le16(frame, kFrameMagic);
    // Masking first keeps an oversized kind or flag out of the other's bits: kind 19 with flag 2
    // gives 0x13 | 0x40 = 0x53, and a flag of 9 is cut to 1.
    frame[kFrameKindAt] =
        static_cast<uint8_t>((kind & kFrameKindMask) | ((flag & kFrameFlagMask) << kFrameFlagShift));
    frame[kFrameOptlenAt] = optlen;
    frame[kFrameChecksumAt] = checksum;
    frame_put_le16(frame + kFrameBodyLenAt, body_len);
}

FrameReader frame_reader(const uint8_t *data, int len)
{
    FrameReader r;
    r.at = data;
    // With null data or a negative length nothing is left, so the first read of one byte or more
    // fails and at is never dereferenced.
    r.left = data != nullptr && len > 0 ? len : 0;
    r.failed = false;
    return r;
}

// Takes n bytes off the reader; null (and the reader failed) when fewer are
// left.
static const uint8_t *reader_take(FrameReader *r, int n)
{
    // The count is compared with what is left before the pointer moves, so a failed take leaves at
    // and left as they were. A negative n has to be refused here, since it would pass the size
    // test and step the reader backwards.
    if (r->failed || n < 0 || n > r->left) {
        r->failed = true;
        return nullptr;
    }
    const uint8_t *at = r->at;
    r->at += n;
    r->left -= n;
    return at;
}

int frame_read_u8(FrameReader *r, uint8_t *out)
{
    const uint8_t *at = reader_take(r, 1);
    // Null can only mean failure here: a successful take of one byte needs left >= 1, which
    // frame_reader grants only over non-null data.
    if (at == nullptr)
        return kFrameReadShort;
    *out = at[0];
    return 0;
}

int frame_read_le16(FrameReader *r, uint16_t *out)
{
    const uint8_t *at = reader_take(r, 2);
    if (at == nullptr)
        return kFrameReadShort;
    *out = frame_get_le16(at);
    return 0;
}

// A read of 0 bytes from a reader over no data takes a null pointer without
// failing, so these look at the reader's state, not at the pointer.
int frame_read_bytes(FrameReader *r, void *out, int n)
{
    const uint8_t *at = reader_take(r, n);
    if (r->failed)
        return kFrameReadShort;
    if (n > 0)
        memcpy(out, at, static_cast<size_t>(n));
    return 0;
}

int frame_read_skip(FrameReader *r, int n)
{
    reader_take(r, n);
    return r->failed ? kFrameReadShort : 0;
}

uint8_t frame_checksum(const uint8_t *bytes, int n)
{
    if (bytes == nullptr || n <= 0)
        return 0;
    // Unsigned wrap-around does no harm to the result, because the range of unsigned is a multiple
    // of 256.
    unsigned sum = 0;
    for (int i = 0; i < n; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

uint8_t frame_payload_checksum(uint16_t body_len, const uint8_t *opt, int optlen,
                               const uint8_t *plain, int plain_len)
{
    // The three parts are summed separately, which equals the sum over
    // their concatenation modulo 256.
    uint8_t len_bytes[2];
    // The length is summed as its two wire bytes, not as a number. For body_len 16, no option area
    // and plaintext 01 02 the result is 0x10 + 0x00 + 0x03 = 0x13.
    frame_put_le16(len_bytes, body_len);
    unsigned sum = frame_checksum(len_bytes, 2);
    sum += frame_checksum(opt, optlen);
    sum += frame_checksum(plain, plain_len);
    return static_cast<uint8_t>(sum & 0xFF);
}

static void hex_dump(const uint8_t *data, int len)
{
    char line[3072];
    size_t used = 0;
    line[0] = '\0';
    // Each byte needs three characters plus the terminator snprintf writes, hence the 4. After
    // 1023 bytes used is 3069, and 3069 + 4 exceeds 3072, so the loop stops there whatever len is.
    for (int i = 0; i < len && used + 4 <= sizeof(line); ++i)
        used += static_cast<size_t>(snprintf(line + used, sizeof(line) - used, "%02X ", data[i]));
    console_log_line(LOG_INFO, kCipherLogModule, __LINE__, line);
}

static void trace_buffer(const uint8_t *data, int len, const char *name, bool may_dump)
{
    // A quiet log leaves the cipher's traces out: two entries per frame.
    if (console_log_quiet())
        return;
    console_log(LOG_INFO, kCipherLogModule, __LINE__, "######## func: %s len = %d\n", name, len);
    // Three characters a byte must fit the 3072-character line with its
    // terminator.
    if (may_dump && data != nullptr && len >= 0 && len <= 1023)
        hex_dump(data, len);
}

// Owns one AES context for the length of a call; freeing wipes the key
// schedule.
namespace {
struct AesContext {
    mbedtls_aes_context ctx;
    AesContext() { mbedtls_aes_init(&ctx); }
    ~AesContext() { mbedtls_aes_free(&ctx); }
    AesContext(const AesContext &) = delete;
    AesContext &operator=(const AesContext &) = delete;
};
}  // namespace

int aes_encrypt(const char *key, const uint8_t *in, uint8_t *out, int len, int *out_len,
                bool may_dump)
{
    // Traced before the arguments are checked, so a refused call still leaves its length line;
    // trace_buffer itself copes with null data and a negative length.
    trace_buffer(in, len, "aes_encrypt", may_dump);
    // A local copy, because the CBC routine updates the IV as it goes; a shared one would chain
    // one frame to the next.
    unsigned char iv[kAesBlock] = {0};
    if (key == nullptr || in == nullptr || out == nullptr || out_len == nullptr || len < 0)
        return -1;

    int size = frame_padded_len(len);
    uint8_t *scratch = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (scratch == nullptr)
        return -1;
    // The whole buffer is filled with the pad value and the plaintext then laid over its front,
    // which leaves the padding behind it. For len 20, size is 32 and the last 12 bytes stay 12.
    memset(scratch, size - len, static_cast<size_t>(size));
    memcpy(scratch, in, static_cast<size_t>(len));

    // The result is kept in rc instead of returned at once, so both outcomes pass through the
    // clean-up of scratch below.
    int rc = 0;
    {
        AesContext aes;
        if (mbedtls_aes_setkey_enc(&aes.ctx, reinterpret_cast<const unsigned char *>(key), 128) < 0) {
            console_log_line(LOG_ERROR, kCipherLogModule, __LINE__,
                             "Unable to set encryption key in AES error !!!!!");
            rc = -1;
        } else {
            mbedtls_aes_crypt_cbc(&aes.ctx, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(size), iv,
                                  scratch, out);
            *out_len = size;
        }
    }
    memset(scratch, 0, static_cast<size_t>(size));
    free(scratch);
    return rc;
}

int aes_decrypt(const char *key, const uint8_t *in, uint8_t *out, int len, int *out_len,
                bool may_dump)
{
    unsigned char iv[kAesBlock] = {0};
    if (key == nullptr || in == nullptr || out == nullptr || out_len == nullptr || len < 0)
        return -1;
    AesContext aes;
    if (mbedtls_aes_setkey_dec(&aes.ctx, reinterpret_cast<const unsigned char *>(key), 128) < 0) {
        console_log_line(LOG_ERROR, kCipherLogModule, __LINE__,
                         "Unable to set decryption key in AES error !!!!!");
        return -1;
    }
    // Integer division drops a partial block: 35 becomes 32. Fewer than 16 bytes give 0, which is
    // still a success with an output length of 0.
    int size = len / kAesBlock * kAesBlock;
    if (size > 0)
        mbedtls_aes_crypt_cbc(&aes.ctx, MBEDTLS_AES_DECRYPT, static_cast<size_t>(size), iv, in, out);
    *out_len = size;
    // The plaintext exists only now, so the trace comes last, and calls that failed above leave no
    // length line. The dump includes the padding.
    trace_buffer(out, size, "aes_decrypt", may_dump);
    return 0;
}

int frame_seal(const char *key, uint8_t kind, uint8_t flag, const uint8_t *opt, int optlen,
               const uint8_t *plain, int plain_len, bool may_dump, uint8_t *frame,
               int *frame_len)
{
    // The upper bound of 255 comes from the header, which holds optlen in one byte. frame and
    // frame_len are not checked; the caller must supply both.
    if (optlen < 0 || optlen > 255 || plain_len < 0 || (optlen > 0 && opt == nullptr) ||
        (plain_len > 0 && plain == nullptr))
        return kFrameTooLarge;
    // The size is settled before encrypting because the cipher writes straight into frame. Without
    // an option area 1007 bytes of plaintext still fit (7 + 1008 = 1015), while 1008 pad to 1024
    // and are refused.
    const int body_max = plain_len > 0 ? frame_padded_len(plain_len) : 0;
    if (kFrameHeadSize + optlen + body_max > kFrameBufSize)
        return kFrameTooLarge;

    uint8_t *body = frame + kFrameHeadSize + optlen;
    // Stays 0 without a payload, so such a frame is just header and option area, and key is not
    // used.
    int body_len = 0;
    if (plain_len > 0) {
        if (aes_encrypt(key, plain, body, plain_len, &body_len, may_dump) != 0)
            return kFrameSealCipher;
    }
    // Header and option area are written only after the cipher has succeeded; a failure leaves
    // these bytes and *frame_len untouched.
    if (optlen > 0)
        memcpy(frame + kFrameHeadSize, opt, static_cast<size_t>(optlen));
    const uint16_t blen = static_cast<uint16_t>(body_len);
    // The checksum reads the caller's plaintext after the body has been written, so plain must not
    // overlap the body area of frame, or ciphertext would be summed. With optlen 4 and 20 bytes of
    // plaintext, blen is 32 and the frame is 43 bytes long.
    frame_head_write(frame, kind, flag, static_cast<uint8_t>(optlen),
                     frame_payload_checksum(blen, opt, optlen, plain, plain_len), blen);
    *frame_len = kFrameHeadSize + optlen + body_len;
    return 0;
}
