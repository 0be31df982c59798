// md5: the MD5 message digest exactly as RFC 1321 defines it, and the
// routine that digests a whole file into its 32-digit text. The upgrade
// execution (plugupgrade) uses it to prove a downloaded plug-in against the
// "fileMD5" text of the upgrade command.
//
// The digest is the daemon's own code (no other library's digest is used),
// written after the RFC 1321 reference: words and bytes convert in
// little-endian order, the padding is 0x80 followed by zero bytes up to 56
// bytes modulo 64, then the 64-bit bit count, low word first.
//
// Threads: no state outside the caller's context and buffers, so any thread
// may digest any file at any time.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of one read of md5_file_hex: a file of any length is digested with
// this one fixed buffer.
constexpr size_t kMd5ReadChunk = 1024;
// Size of the stdio buffer behind those reads, allocated for the duration of
// one md5_file_hex call: fewer read system calls, the same 1024-byte reads.
constexpr size_t kMd5StdioBuffer = 32 * 1024;
// The digest text: 32 lower-case hexadecimal digits and a terminating NUL.
constexpr size_t kMd5HexSize = 33;

// State of one digest computation, laid out as in the RFC 1321 reference.
struct Md5Context {
    uint32_t state[4];   // chaining values A, B, C, D
    uint32_t count[2];   // bit count, low word first, modulo 2^64
    uint8_t buffer[64];  // the part of the current 64-byte block held so far
};

// Sets the bit count to 0 and the state to the RFC 1321 initial values.
void md5_init(Md5Context *ctx);
// Feeds len bytes (0 allowed; data may then be null). ctx must have been
// initialised by md5_init.
void md5_update(Md5Context *ctx, const uint8_t *data, size_t len);
// Pads, appends the bit count and writes the 16 digest bytes. The context is
// not wiped; it must be initialised again before it is reused.
void md5_final(Md5Context *ctx, uint8_t digest[16]);

// Digests the whole file at path, reading it in kMd5ReadChunk-byte pieces,
// and writes the digest text (33 bytes, caller-owned) into text.
//   0  success;
//  -1  the file cannot be opened (reported on standard error as "fopen: "
//      and the system's error text) or a read fails (reported as "fread: ...").
//      text is left as it was.
// These two reports are the only output; nothing goes to the console log.
int md5_file_hex(const char *path, char text[33]);

// Digests, from its first byte to its end, the file open on fd (readable;
// caller-owned, stays open, its offset is left at the end), the same way and
// with the same results and reports as md5_file_hex; a descriptor that
// cannot be rewound or copied is reported as "lseek" or "fdopen". The
// download digests the file it wrote through its own descriptor this way,
// so no file put at the name meanwhile can take its place.
int md5_fd_hex(int fd, char text[33]);
