// Fuzzes the frame codec's checked reader, the one way every payload byte
// from the platform is read, against a model of its contract.
//
// Input: byte 0 is the length of the data (cut to what the input holds),
// then the data (copied to a heap block of exactly that size, so that a
// read past it is seen); the rest is a sequence of reads, one byte each
// (modulo 4: u8, le16, bytes, skip), bytes and skip followed by their count
// as a signed byte (negative counts included).
//
// Checked beyond the sanitizers, for every read: the result is 0 exactly
// when the model still has the bytes and never failed, else
// kFrameReadShort; a read that succeeds yields the model's bytes
// (little-endian for le16); a failed read stores nothing; once failed, the
// reader fails every later read.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame.h"

// LLVMFuzzerInitialize (the console log off): fuzz/quiet_initialize.cpp.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t len = data[0];
    if (len > size - 1)
        len = size - 1;
    std::unique_ptr<uint8_t[]> block(new uint8_t[len > 0 ? len : 1]);
    memcpy(block.get(), data + 1, len);
    FrameReader r = frame_reader(len > 0 ? block.get() : nullptr, static_cast<int>(len));

    size_t model_at = 0;  // bytes of the data the model has read
    bool model_failed = false;
    uint8_t out[256];
    for (size_t at = 1 + len; at < size;) {
        const int op = data[at++] & 3;
        int n = op == 0 ? 1 : 2;
        if (op >= 2) {
            n = at < size ? static_cast<int8_t>(data[at++]) : 0;
        }
        const bool fits = !model_failed && n >= 0 && model_at + static_cast<size_t>(n) <= len;
        memset(out, 0xA5, sizeof(out));
        int rc;
        if (op == 0) {
            rc = frame_read_u8(&r, out);
        } else if (op == 1) {
            uint16_t v = 0xA5A5;
            rc = frame_read_le16(&r, &v);
            out[0] = static_cast<uint8_t>(v & 0xFF);
            out[1] = static_cast<uint8_t>(v >> 8);
        } else if (op == 2) {
            rc = frame_read_bytes(&r, out, n);
        } else {
            rc = frame_read_skip(&r, n);
        }
        if (rc != (fits ? 0 : kFrameReadShort))
            abort();
        if (fits) {
            if (op != 3 && n > 0 && memcmp(out, block.get() + model_at, static_cast<size_t>(n)) != 0)
                abort();
            model_at += static_cast<size_t>(n);
        } else {
            model_failed = true;
            for (uint8_t b : out)
                if (b != 0xA5)
                    abort();  // a failed read stored something
        }
    }
    return 0;
}
