// Fuzzes the inbound dispatcher cb_handle with sequences of frames as the
// transport delivers them, with the link up or down, including bodies that
// are the valid encryption of fuzzed plaintext, so the inputs reach past
// decryption into the parsing of every kind and into the upgrade parsers.
//
// Input (read from the front):
//   byte 0   bit 0: login_state at the start, bit 1: link_state at the
//            start, bit 2: every send fails, bit 3: the frames arrive on
//            the login connection (else on the link connection)
//   then frames, each
//     kind/flag, optlen, checksum, mode, len (2, little-endian),
//     option area (optlen bytes), content (len bytes, cut to what is left)
//   mode 0: the body is the content as it stands;
//   mode 1: the body is the encryption of the content;
//   mode 2: as 1, and the checksum byte is replaced by the right one;
//   mode 3: the content is management data: its first byte the datatype,
//           the rest the data; the payload 00 00, datatype, length, data is
//           encrypted and the checksum set right (reaches the documents).
// Kind 3 (force_disconnect) ends the process by design and is fuzzed as
// kind 2. Accepted upgrade commands would start a download: the target
// links upgrade_start_async to a stub that only counts. Sends never pause
// (the spacing of frames is not under test) and the log is off.
//
// Checked beyond the sanitizers, for every frame the daemon sends: it is an
// ack (kind 25 or 26, flag 0), its lengths agree, it fits 1024 bytes, its
// body is whole blocks with good padding under the key, its checksum is
// right, and it goes out only while link_state is 1. A management packet
// with a body of 1 to 1024 bytes gets exactly one ack while linked; other
// kinds get at most one; the heartbeat interval never drops below 5; the
// closing network-error report sets net_state to 1, except after a good
// login_ack of the same run (the cycle is leaving that connection).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mbedtls/aes.h>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "protool.h"
#include "protool_for_test.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const char kKey[] = "demo-key-0123456";

int acks_sent;
bool sends_fail;
// The connection the frames of one input arrive on (kConnLogin or kConnLink).
uint32_t conn = kConnLink;

void aes_cbc(int mode, const uint8_t *in, uint8_t *out, size_t len)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    const unsigned char *key = reinterpret_cast<const unsigned char *>(kKey);
    if ((mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128)
                                     : mbedtls_aes_setkey_dec(&ctx, key, 128)) != 0)
        abort();
    unsigned char iv[16] = {0};
    mbedtls_aes_crypt_cbc(&ctx, mode, len, iv, in, out);
    mbedtls_aes_free(&ctx);
}

// PKCS#7 padding to whole blocks, then AES-128-CBC with a zero IV.
Bytes encrypt(const Bytes &plain)
{
    Bytes padded(plain);
    const size_t pad = 16 - plain.size() % 16;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    Bytes out(padded.size());
    aes_cbc(MBEDTLS_AES_ENCRYPT, padded.data(), out.data(), padded.size());
    return out;
}

uint8_t checksum(uint16_t body_len, const uint8_t *opt, size_t optlen, const Bytes &plain)
{
    unsigned sum = (body_len & 0xFF) + (body_len >> 8);
    for (size_t i = 0; i < optlen; i++)
        sum += opt[i];
    for (uint8_t b : plain)
        sum += b;
    return static_cast<uint8_t>(sum);
}

// The half-second spacing of frames sent in one second is not under test
// and would be most of the run time: the record of the last send is set to
// a second that never comes, so send_sealed never pauses.
void no_spacing() { protool_state.last_send_time.store(-1); }

// Stands in for the connection: checks every frame the daemon sends.
int capture_send(const uint8_t *data, int len)
{
    if (protool_state.link_state.load() != 1)
        abort();  // acks go out only while linked
    if (len < 7 || len > kFrameBufSize || data[0] != 0xCC || data[1] != 0xDD)
        abort();
    const int kind = data[2] & 0x1F;
    if ((kind != kKindManagementAck && kind != kKindBissnessAck) || (data[2] >> 5) != 0)
        abort();
    const int optlen = data[3];
    const uint16_t body_len = static_cast<uint16_t>(data[5] | data[6] << 8);
    if (7 + optlen + body_len != len || optlen != 2 || body_len % 16 != 0)
        abort();
    Bytes plain;
    if (body_len > 0) {
        if (kind != kKindManagementAck)
            abort();  // business acks carry no text
        Bytes dec(body_len);
        aes_cbc(MBEDTLS_AES_DECRYPT, data + 7 + optlen, dec.data(), body_len);
        const uint8_t pad = dec.back();
        if (pad == 0 || pad > 16)
            abort();
        for (size_t i = dec.size() - pad; i < dec.size(); i++)
            if (dec[i] != pad)
                abort();
        plain.assign(dec.begin(), dec.end() - pad);
    }
    if (checksum(body_len, data + 7, optlen, plain) != data[4])
        abort();
    acks_sent++;
    no_spacing();
    return sends_fail ? -1 : 0;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    size_t left() const { return size - at; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    Bytes bytes(size_t n)
    {
        n = std::min(n, left());
        Bytes b(data + at, data + at + n);
        at += n;
        return b;
    }
};

void one_frame(Reader *in)
{
    uint8_t kind_flag = in->byte();
    if ((kind_flag & 0x1F) == kKindForceDisconnect)
        kind_flag = static_cast<uint8_t>((kind_flag & 0xE0) | kKindHeartbeatAck);
    const uint8_t optlen = in->byte();
    uint8_t sum = in->byte();
    const uint8_t mode = in->byte() & 3;
    size_t len = in->byte();
    len |= static_cast<size_t>(in->byte()) << 8;
    Bytes opt = in->bytes(optlen);
    opt.resize(optlen);  // short input: zero-filled rather than a lying header
    Bytes content = in->bytes(len);

    Bytes body;
    if (mode == 0) {
        content.resize(std::min<size_t>(content.size(), kFrameBufSize));
        body = content;
    } else {
        Bytes plain;
        if (mode == 3) {
            const uint8_t datatype = content.empty() ? 0 : content[0];
            const size_t data_len = content.empty() ? 0 : content.size() - 1;
            plain = {0, 0, datatype, static_cast<uint8_t>(data_len & 0xFF),
                     static_cast<uint8_t>(data_len >> 8)};
            if (!content.empty())
                plain.insert(plain.end(), content.begin() + 1, content.end());
        } else {
            plain = content;
        }
        plain.resize(std::min<size_t>(plain.size(), kFrameBufSize - 16));
        body = encrypt(plain);
        if (mode >= 2)
            sum = checksum(static_cast<uint16_t>(body.size()), opt.data(), opt.size(), plain);
    }

    FrameHead head;
    head.kind_flag = kind_flag;
    head.optlen = optlen;
    head.checksum = sum;
    head.body_len = static_cast<uint16_t>(body.size());
    // Exact sizes, so AddressSanitizer sees every read past the frame.
    std::unique_ptr<uint8_t[]> opt_buf(new uint8_t[opt.size()]);
    std::unique_ptr<uint8_t[]> body_buf(new uint8_t[body.size()]);
    if (!opt.empty())
        memcpy(opt_buf.get(), opt.data(), opt.size());
    if (!body.empty())
        memcpy(body_buf.get(), body.data(), body.size());

    const bool linked = protool_state.link_state.load() == 1;
    acks_sent = 0;
    cb_handle(conn, &head, opt_buf.get(), body_buf.get());

    const int kind = kind_flag & 0x1F;
    if (kind == kKindManagementDown && linked && !body.empty() && acks_sent != 1)
        abort();
    if (acks_sent > 1 || (kind != kKindManagementDown && kind != kKindBissnessDown && acks_sent))
        abort();
    if (protool_state.heartbeat_interval.load() < 5)
        abort();
    if (memchr(protool_state.link_server_ip, '\0', sizeof(protool_state.link_server_ip)) ==
        nullptr)
        abort();
}

}  // namespace

// Accepted upgrade commands reach this instead of the real upgrade start:
// a fuzzed command must not start a download.
static int no_upgrade_start() { return -1; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    EngineWiring wiring;
    wiring.send = capture_send;
    wiring.upgrade_start = no_upgrade_start;
    protool_wire(&wiring);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Reader in{data, size};
    const uint8_t flags = in.byte();
    protool_reset();
    no_spacing();
    text_copy(protool_state.protool_key, kKey, sizeof(protool_state.protool_key));
    protool_state.login_state.store(flags & 1);
    protool_state.link_state.store((flags >> 1) & 1);
    sends_fail = (flags & 4) != 0;
    // Bit 3 puts the frames on the login connection; by default they come
    // on the link connection, as in the seeds written before it existed.
    conn = (flags & 8) != 0 ? kConnLogin : kConnLink;
    while (in.left() > 0)
        one_frame(&in);
    // The network-error report, which every connection ends with. Once a
    // good login_ack arrived, the cycle is done with the login connection
    // and its end is ignored.
    const bool ignored = conn == kConnLogin && protool_state.login_state.load() == 1;
    const int32_t before = protool_state.net_state.load();
    cb_handle(conn, nullptr, nullptr, nullptr);
    if (protool_state.net_state.load() != (ignored ? before : kNetError))
        abort();
    return 0;
}
