// tcpqueue: the frame layer below the engine: the wire format of a frame
// (one codec for every byte that goes out or comes in) and the connection's
// receive queue that cuts frames out of the stream.
//
// The codec (first half of this header) holds the frame constants once, the
// message kinds, byte order by shifts (right on any host, no probe needed),
// a checked reader for every byte that comes from outside, the checksum, the
// payload cipher and the one routine that seals an outgoing frame:
// pad -> encrypt -> checksum -> header. It keeps no state; any thread may
// call it. What the payloads of the engine's messages hold is protool.h's
// business; the codec only carries them.
//
// The queue (second half): the receiver thread appends the bytes it reads
// (tcpqueue_push); the dispatcher thread cuts complete frames out of the
// front (tcpqueue_pop) and, when there is none, waits for the next push
// (tcpqueue_wait). The queue is a flat 10240-byte buffer guarded by its own
// lock; nothing is allocated. It does not look at checksums or kinds.
//
// Threads: push and end from the receiver, pop and wait from the dispatcher,
// wake from the thread that closes the connection, init and destroy from the
// thread that opens and closes the connection while neither transport thread
// uses the queue (tcpserver makes sure of that).
//
// How the stream is cut:
// - The first 0xCC 0xDD pair decides. Bytes in front of it can never be part
//   of a frame and are dropped; when no marker is queued at all, everything
//   but a trailing 0xCC is dropped. So garbage never fills the queue.
// - A frame whose option area or body would not fit the caller's
//   kFrameBufSize-byte buffers is dropped whole as soon as its header is
//   queued: the part already queued is removed and the rest is discarded by
//   the following pushes as it arrives. One info line is logged for it.
// - A queue holding 3 bytes or fewer is never searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>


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

// ==== Receive queue ==========================================================

constexpr int kTcpQueueSize = 10240;   // capacity in bytes
constexpr int kTcpQueueEnded = -2;     // tcpqueue_pop: no frame left and the stream has ended

// Creates the lock and the condition variable and empties the queue. On a
// queue that already exists it only empties it. 0, or the error number of
// the failed creation (the queue is then unusable).
int tcpqueue_init();

// Destroys the lock and drops every queued byte. 0; a queue that does not
// exist is left alone. No transport thread may use the queue any more.
int tcpqueue_destroy();

// Appends len bytes (the receiver thread). 0, also when the bytes were
// discarded as the rest of a dropped frame; -1 when they do not fit ("over
// flow" is logged and none of them is queued), when len is negative or when
// the queue does not exist.
int tcpqueue_push(const uint8_t *data, int len);

// Cuts the first complete frame out of the queue (the dispatcher thread).
//   head: the decoded header
//   opt, body: kFrameBufSize bytes each; optlen and body_len bytes are written
// Returns 0 when a frame was extracted, -1 when the queue holds no complete
// frame or does not exist, kTcpQueueEnded (once) when it holds no complete
// frame and tcpqueue_end was called: the end of the stream comes after the
// frames that arrived before it. The outputs are written only for a frame.
int tcpqueue_pop(FrameHead *head, uint8_t *opt, uint8_t *body);

// Waits until bytes were pushed since the last pop, or tcpqueue_wake was
// called, or timeout_ms milliseconds have passed (the dispatcher thread).
// 0 when woken by a push or a wake, -1 on the time-out. Never waits when a
// push is already pending. When the queue does not exist it sleeps the whole
// time-out and returns -1, so that a pop-and-wait loop cannot spin.
int tcpqueue_wait(int timeout_ms);

// The receiver's word that nothing more will arrive on this connection (the
// platform closed it, or a receive failed). Wakes the dispatcher, whose next
// pop without a complete frame returns kTcpQueueEnded.
void tcpqueue_end();

// Makes every present and future tcpqueue_wait return at once, until the
// next tcpqueue_init (the closing thread, after it set stop_flag).
void tcpqueue_wake();

// Number of queued bytes (tests and diagnostics). 0 when the queue does not
// exist.
int tcpqueue_used();
