// md5: the RFC 1321 digest of a file, used to verify an upgrade download.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
    uint32_t state[4];
    uint32_t count[2];   // bit count, low word first
    uint8_t buffer[64];
};

void md5_init(Md5Context *ctx);
void md5_update(Md5Context *ctx, const uint8_t *data, size_t len);
void md5_final(Md5Context *ctx, uint8_t digest[16]);

// Digests the whole file at path into 32 lower-case hexadecimal digits and a
// terminating zero (text: 33 bytes). 0, or -1 when the file cannot be read.
int md5_file_hex(const char *path, char text[33]);
