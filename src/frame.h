// frame: the wire format of a frame, one codec for every byte that goes
// out or comes in.
//
// It holds the frame constants once, the message kinds, byte order by
// shifts (right on any host, no probe needed), a checked reader for every
// byte that comes from outside, the checksum, the payload cipher and the
// one routine that seals an outgoing frame: pad -> encrypt -> checksum ->
// header. It keeps no state; any thread may call it. What the payloads of
// the engine's messages hold is protool.h's business; the codec only
// carries them. The receive queue (tcpqueue.h) cuts frames in this format
// out of the stream.
#pragma once

#include <cstddef>
#include <cstdint>

// ==== Frame codec ===========================================================
//
// Every multi-byte integer of the wire (header, option area, payload
// plaintext) is little-endian. A frame is exactly 7 + optlen + body_len
// bytes:
//
//   offset  size     field
//   0       2        marker: bytes CC DD (0xDDCC read little-endian)
//   2       1        bits 0-4 kind, bits 5-7 flag
//   3       1        optlen
//   4       1        checksum (below)
//   5       2        body_len
//   7       optlen   option area, plain
//   7+optlen body_len body: AES-128-CBC of the payload, zero IV, PKCS#7
//                    padding of 1 to 16 bytes (so a multiple of 16)
//
// checksum = sum mod 256 of: the two body_len bytes as sent, the option
// area, the payload plaintext without padding. The ciphertext never counts.

constexpr int kFrameHeadSize = 7;       // marker, kind/flag, optlen, checksum, body_len
// The largest frame the daemon builds, and the size of every option area,
// body, payload and plaintext buffer on either side.
constexpr int kFrameBufSize = 1024;
constexpr uint8_t kFrameMarker0 = 0xCC; // byte 0
constexpr uint8_t kFrameMarker1 = 0xDD; // byte 1
constexpr uint16_t kFrameMagic = 0xDDCC; // the marker as a little-endian word
constexpr uint8_t kFrameKindMask = 0x1F; // byte 2: the kind
constexpr int kFrameFlagShift = 5;       // byte 2: the flag above the kind
constexpr uint8_t kFrameFlagMask = 0x07;
// Offsets of the header fields.
constexpr int kFrameKindAt = 2;
constexpr int kFrameOptlenAt = 3;
constexpr int kFrameChecksumAt = 4;
constexpr int kFrameBodyLenAt = 5;
// Cipher block; every body is a whole number of blocks.
constexpr int kAesBlock = 16;

// Message kinds (frame byte 2 & kFrameKindMask).
constexpr uint8_t kKindHeartbeat = 1;
constexpr uint8_t kKindHeartbeatAck = 2;
constexpr uint8_t kKindForceDisconnect = 3;
constexpr uint8_t kKindLogin = 9;
constexpr uint8_t kKindLinkService = 10;
constexpr uint8_t kKindLoginLinkAck = 11;  // login_ack, then link_ack on the link connection
constexpr uint8_t kKindManagementUp = 17;
constexpr uint8_t kKindManagementDown = 18;
constexpr uint8_t kKindBissnessUp = 19;
constexpr uint8_t kKindBissnessDown = 20;
constexpr uint8_t kKindManagementAck = 25;
constexpr uint8_t kKindBissnessAck = 26;

// The header of a received frame, decoded once by tcpqueue_pop (the marker
// is always kFrameMagic and is not kept).
struct FrameHead {
    uint8_t kind_flag;  // byte 2: bits 0-4 kind, bits 5-7 flag
    uint8_t optlen;     // byte 3
    uint8_t checksum;   // byte 4
    uint16_t body_len;  // bytes 5-6, host order
};

// Little-endian wire order by shifts: the same result on any host.
inline void frame_put_le16(uint8_t *at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v & 0xFF);
    at[1] = static_cast<uint8_t>(v >> 8);
}
inline void frame_put_le32(uint8_t *at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t frame_get_le16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// The kind of a frame's byte 2.
inline uint8_t frame_kind(uint8_t kind_flag) { return kind_flag & kFrameKindMask; }

// Writes the 7 header bytes. Our own data: the caller keeps the lengths
// within kFrameBufSize.
void frame_head_write(uint8_t *frame, uint8_t kind, uint8_t flag, uint8_t optlen,
                      uint8_t checksum, uint16_t body_len);

// A checked reader over bytes that came from outside: every read fails once
// fewer bytes are left than it needs, and every read after a failure fails
// too, so a parser can read all its fields and look at the result once.
struct FrameReader {
    const uint8_t *at;  // next byte
    int left;           // bytes not yet read
    bool failed;        // a read ran past the end
};
constexpr int kFrameReadShort = -1;  // a read asked for more bytes than are left

// A reader over len bytes of data (a negative len or null data: none).
FrameReader frame_reader(const uint8_t *data, int len);
// 0, or kFrameReadShort (nothing stored, the reader failed).
int frame_read_u8(FrameReader *r, uint8_t *out);
int frame_read_le16(FrameReader *r, uint16_t *out);
int frame_read_bytes(FrameReader *r, void *out, int n);
int frame_read_skip(FrameReader *r, int n);

// Unsigned sum of n bytes modulo 256; 0 when n <= 0 or bytes is null.
uint8_t frame_checksum(const uint8_t *bytes, int n);

// Checksum of a frame: body_len as sent, option area, plaintext.
uint8_t frame_payload_checksum(uint16_t body_len, const uint8_t *opt, int optlen,
                               const uint8_t *plain, int plain_len);

// Ciphertext length of a plaintext of n bytes (PKCS#7: 1 to 16 bytes added).
inline int frame_padded_len(int n) { return n / kAesBlock * kAesBlock + kAesBlock; }

// AES-128-CBC under the first 16 bytes of key (the protool_key buffer, at
// least 16 bytes), IV 16 zero bytes, a fresh context per call.
//
// aes_encrypt: pads len bytes of in with PKCS#7 to size = len / 16 * 16 + 16
// bytes and encrypts them into out, which must hold size bytes. Stores size
// through out_len. 0, or -1 when in, out or out_len is null, len is
// negative, the scratch buffer cannot be allocated or the key cannot be set.
//
// aes_decrypt: decrypts the whole blocks of len bytes of in (a trailing
// partial block is ignored) into out, which must hold len bytes, and stores
// their length through out_len; the padding stays. 0, or -1 as above.
//
// Both trace the call in the log under the engine's module name: a length
// line, and a hex dump of the plaintext only when may_dump is true. Payloads
// carrying a PIN, a link token or an upgrade token are passed with may_dump
// false.
int aes_encrypt(const char *key, const uint8_t *in, uint8_t *out, int len, int *out_len,
                bool may_dump);
int aes_decrypt(const char *key, const uint8_t *in, uint8_t *out, int len, int *out_len,
                bool may_dump);

// Seals one outgoing frame into frame (kFrameBufSize bytes): pads and
// encrypts the plaintext under key (no body when plain_len is 0), sums the
// checksum, writes the header, the option area and the body. Stores the
// frame's length through frame_len.
//   0                 sealed
//   kFrameTooLarge    the frame would exceed kFrameBufSize bytes, or an
//                     argument is negative or null where bytes are
//                     needed (nothing encrypted, nothing logged)
//   kFrameSealCipher  the encryption failed (aes_encrypt logged why)
constexpr int kFrameTooLarge = -1;
constexpr int kFrameSealCipher = -2;
int frame_seal(const char *key, uint8_t kind, uint8_t flag, const uint8_t *opt, int optlen,
               const uint8_t *plain, int plain_len, bool may_dump, uint8_t *frame,
               int *frame_len);
