// The frame codec: sealed frames byte for byte against the shared expected
// frames, the frame limit, the checked reader, the checksum and the cipher
// with its trace dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame.h"
#include "fake/bytes.h"
#include "fake/fake_platform.h"
#include "fake/log_capture.h"

using fake::Bytes;
using fake::bytes_of;
using fake::cat;

namespace {

// Checks the sealer, the bounded reader, the checksum and the AES helpers by direct calls, with no
// socket involved. Sealed bytes are compared as hex with stored frames looked up by case name,
// then the cipher is checked against known answers and decrypted back. The helpers report through
// a return code plus an output length, so the tests preset that length to see whether a call wrote
// it. The trace test opens further log captures in its body to look at later calls apart from
// earlier ones.
const char kCodecKey[] = "0123456789abcdef";

// The codec's traces go to a captured log, where the tests read them.
class FrameCodec : public ::testing::Test {
protected:
    // As a fixture member it is built anew before each test body and destroyed after it, so no
    // test sees another's traces.
    LogCapture log;
};

// Sealed frames against the shared expected frames (tests/data/), byte for
// byte: the daemon's sealer and, as a check of the test fixtures, the fake
// platform's own encoder.
TEST_F(FrameCodec, SealsByteExactFrames)
{
    const Bytes ack_text = cat({{0x00, 0x00}, Bytes{'6', '.', '5', '.', '1', ' ', 'e', 'r', 'r', 'o', 'r'}});
    const Bytes version = {0x7B, 0x0A, 0x09, 0x22, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x22,
                           0x3A, 0x09, 0x22, 0x56, 0x30, 0x2E, 0x30, 0x2E, 0x31, 0x22, 0x0A, 0x7D};
    // 5 bytes before the 24 of version make 29, which pad to 32. With no optional part the frame
    // is 7 + 0 + 32 = 39 bytes, the size checked at the end of this test.
    const Bytes report = cat({{0x00, 0x00, 0x06, 0x18, 0x00}, version});
    const Bytes pin12 = {'1', '2', '3', '4', '5', '6', 0, 0, 0, 0, 0, 0};
    Bytes token;
    for (int i = 0; i < 32; ++i)
        token.push_back(static_cast<uint8_t>(0xA0 + i));
    // 2 + 12 + 4 + 6 + 32 = 56 bytes, padded to 64. With the 15 optional bytes of the login case
    // the frame comes to 7 + 15 + 64 = 86.
    const Bytes login_plain = cat({{0x00, 0x00}, pin12, {0x03, 'A', '|', 'B'},
                                   {0x11, 0x22, 0x11, 0x33, 0x11, 0x39}, Bytes(32, 0)});
    struct Case {
        const char *name;
        // Both share one byte in the fake encoder's call, flag from bit 5 up, so kind must stay
        // below 32. For kind 17 and flag 1 that byte is 0x31.
        uint8_t kind, flag;
        Bytes opt, plain;
    } cases[] = {
        {"management_pack_ack_11", 25, 0, {0x0B, 0x00}, {}},
        {"management_pack_ack_0", 25, 0, {0x00, 0x00}, {}},
        {"bissness_pack_ack_11", 26, 0, {0x0B, 0x00}, {}},
        {"heartbeat_01020304", 1, 1, {0x04, 0x03, 0x02, 0x01}, {}},
        {"heartbeat_65000000", 1, 1, {0x00, 0x00, 0x00, 0x65}, {}},
        {"management_pack_ack_text", 25, 0, {0xFB, 0xFF}, ack_text},
        {"version_report", 17, 1, {}, report},
        {"login", 9, 1, cat({{0x02, 0x00, 0x00}, pin12}), login_plain},
        {"link_service", 10, 1, cat({pin12, token}), {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
        {"login_ack_1", 11, 0, {0x01, 0x00}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = fake::wire_frame(c.name);
        uint8_t out[kFrameBufSize];
        int len = 0;
        // An assertion rather than an expectation, because out holds nothing to compare when
        // sealing fails.
        ASSERT_EQ(frame_seal(kCodecKey, c.kind, c.flag, c.opt.data(), static_cast<int>(c.opt.size()),
                             c.plain.data(), static_cast<int>(c.plain.size()), false, out, &len),
                  0);
        EXPECT_EQ(fake::to_hex(Bytes(out, out + len)), fake::to_hex(expected));
        EXPECT_EQ(fake::to_hex(fake::sealed_frame(kCodecKey, static_cast<uint8_t>(c.kind | c.flag << 5),
                                                  c.opt, c.plain)),
                  fake::to_hex(expected));
    }
    // The version report is the 39-byte frame of the examples.
    EXPECT_EQ(fake::wire_frame("version_report").size(), 39u);
}

// What does not fit one frame is refused before anything is encrypted.
TEST_F(FrameCodec, RefusesFramesOverTheLimit)
{
    Bytes plain(1008, 0x41);  // 1001 to 1007 bytes pad to 1008: 7 + 9 + 1008 = 1024
    uint8_t out[kFrameBufSize];
    int len = 0;
    // Nine optional bytes make the limit exact: with the 7 fixed bytes they leave 1008 for the
    // padded text.
    const uint8_t opt[9] = {0};
    for (int n : {1001, 1007}) {
        EXPECT_EQ(frame_seal(kCodecKey, 17, 1, opt, 9, plain.data(), n, false, out, &len), 0) << n;
        EXPECT_EQ(len, 1024) << n;
    }
    // Padding adds 1 to 16 bytes, so 1008 bytes of text grow to 1024 and the frame to 7 + 9 + 1024
    // = 1040, over the limit of 1024. The preset -1 shows that a refusal leaves the length
    // unwritten.
    len = -1;
    EXPECT_EQ(frame_seal(kCodecKey, 17, 1, opt, 9, plain.data(), 1008, false, out, &len),
              kFrameTooLarge);
    EXPECT_EQ(len, -1);
}

// The checked reader: each read fails on short input and every later read
// fails too; values come out little-endian on any host.
TEST_F(FrameCodec, ReaderFailsOnShortInput)
{
    const uint8_t bytes[] = {0x01, 0x34, 0x12, 0xAA, 0xBB};
    FrameReader r = frame_reader(bytes, sizeof(bytes));
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint8_t three[3] = {0};
    EXPECT_EQ(frame_read_u8(&r, &u8), 0);
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(frame_read_le16(&r, &u16), 0);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(frame_read_bytes(&r, three, 3), kFrameReadShort);  // 2 left
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(frame_read_u8(&r, &u8), kFrameReadShort);  // sticky, though a byte is left
    // The failed read left the caller's value from the first read in place.
    EXPECT_EQ(u8, 0x01);

    // Reads of 0 bytes take nothing and succeed, also over no data (found
    // by the framereader fuzz target: they failed when the data was null).
    FrameReader empty = frame_reader(nullptr, 0);
    EXPECT_EQ(frame_read_bytes(&empty, three, 0), 0);
    EXPECT_EQ(frame_read_skip(&empty, 0), 0);
    EXPECT_FALSE(empty.failed);
    // A null pointer with a claimed length of 5 must still fail on the first byte instead of being
    // read.
    FrameReader none = frame_reader(nullptr, 5);
    EXPECT_EQ(frame_read_skip(&none, 1), kFrameReadShort);
    // A negative length counts as no data: taking 0 bytes succeeds, taking 1 is short.
    FrameReader negative = frame_reader(bytes, -1);
    EXPECT_EQ(frame_read_skip(&negative, 0), 0);
    EXPECT_EQ(frame_read_skip(&negative, 1), kFrameReadShort);

}

// The sum is kept to 8 bits: 0xFF + 0x02 + 0x10 = 0x111, which leaves 0x11. Zero and negative
// lengths give 0.
TEST_F(FrameCodec, ChecksumWrapsAndIgnoresEmptyInput)
{
    const uint8_t bytes[] = {0xFF, 0x02, 0x10};
    EXPECT_EQ(frame_checksum(bytes, 3), 0x11);
    EXPECT_EQ(frame_checksum(bytes, 0), 0);
    EXPECT_EQ(frame_checksum(bytes, -4), 0);
}

struct AesCase {
    const char *name;
    const char *key;
    std::string plain;
    const char *cipher_hex;  // from openssl enc -aes-128-cbc -iv 0 (PKCS#7)
};

TEST_F(FrameCodec, EncryptionKnownAnswers)
{
    // Lengths 15, 16 and 17 straddle a block. 15 bytes fit one block with their padding, while 16
    // need a second block of padding alone. The long key gives the same result as its first 16
    // characters.
    const AesCase cases[] = {
        {"empty", kCodecKey, "", "377222e061a924c591cd9c27ea163ed4"},
        {"7 bytes", kCodecKey, "ABCDEFG", "8da505bbcfb78df43eecfcb0358189c0"},
        {"15 bytes", kCodecKey, "0123456789ABCDE", "6edf75f7a87080d4c82799faa6aaa379"},
        {"16 bytes", kCodecKey, "0123456789ABCDEF",
         "f2d11f0627a8d83b5191f4f9590923d0ec5a8bc2c2d4641d4f648fcf9578fc46"},
        {"17 bytes", kCodecKey, "0123456789ABCDEFG",
         "f2d11f0627a8d83b5191f4f9590923d04bc65a11b43bcaf3bff18e57e7f2f0ad"},
        {"key longer than 16", "0123456789abcdefXYZ", "ABCDEFG", "8da505bbcfb78df43eecfcb0358189c0"},
        {"key shorter than 16", "key", "ABCDEFG", "891590919cd1c44fb5752999d08fb23a"},
    };
    for (const AesCase &c : cases) {
        // The zeroed buffer gives a short key defined bytes after its text: "key" is followed by
        // 13 zeros within the first 16, and nothing is read past the literal.
        char key[32] = {0};
        snprintf(key, sizeof(key), "%s", c.key);
        Bytes plain = bytes_of(c.plain);
        uint8_t out[64];
        int out_len = -1;
        // Taken from the string, not from the vector, whose data pointer may be null when empty;
        // aes_encrypt refuses a null input.
        const uint8_t *in = reinterpret_cast<const uint8_t *>(c.plain.c_str());
        ASSERT_EQ(aes_encrypt(key, in, out, static_cast<int>(plain.size()), &out_len, true), 0)
            << c.name;
        Bytes expected = fake::from_hex(c.cipher_hex);
        EXPECT_EQ(Bytes(out, out + out_len), expected) << c.name;

        uint8_t back[64];
        int back_len = -1;
        ASSERT_EQ(aes_decrypt(key, out, back, out_len, &back_len, true), 0) << c.name;
        ASSERT_EQ(back_len, out_len) << c.name;  // padding kept
        // The last byte tells how many padding bytes to strip: 9 for 7 bytes of text, 16 for empty
        // or 16-byte text.
        int pad = back[back_len - 1];
        EXPECT_EQ(pad, 16 - static_cast<int>(plain.size()) % 16) << c.name;
        EXPECT_EQ(Bytes(back, back + back_len - pad), plain) << c.name;
    }
}

TEST_F(FrameCodec, DecryptUsesWholeBlocksAndRefusesNull)
{
    Bytes cipher = fake::from_hex("f2d11f0627a8d83b5191f4f9590923d0ec5a8bc2");  // 20 bytes
    uint8_t out[32];
    int out_len = -1;
    // Of 20 bytes only the first whole block is decrypted; the 4 left over are dropped without an
    // error.
    ASSERT_EQ(aes_decrypt(kCodecKey, cipher.data(), out, 20, &out_len, true), 0);
    EXPECT_EQ(out_len, 16);
    EXPECT_EQ(Bytes(out, out + 16), bytes_of("0123456789ABCDEF"));
    EXPECT_EQ(aes_decrypt(kCodecKey, nullptr, out, 16, &out_len, true), -1);
    EXPECT_EQ(aes_encrypt(kCodecKey, nullptr, out, 16, &out_len, true), -1);
    EXPECT_EQ(aes_encrypt(kCodecKey, out, nullptr, 16, &out_len, true), -1);
}

TEST_F(FrameCodec, TraceDumpsOnlyWhenAllowedAndShortEnough)
{
    const uint8_t three[] = {0x00, 0x1A, 0xFF};
    // Room for the largest call below: 1024 bytes plus a full block of padding.
    uint8_t out[1040];
    int out_len;
    aes_encrypt(kCodecKey, three, out, 3, &out_len, true);
    EXPECT_TRUE(log.contains("######## func: aes_encrypt len = 3\n"));
    EXPECT_TRUE(log.contains("): 00 1A FF \n"));

    LogCapture secret;
    const uint8_t pin[] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
    aes_encrypt(kCodecKey, pin, out, 6, &out_len, false);
    // Decrypts in place the one block that the 6 bytes were padded to. With false passed, the
    // length lines still appear but the bytes do not.
    aes_decrypt(kCodecKey, out, out, 16, &out_len, false);
    EXPECT_TRUE(secret.contains("######## func: aes_encrypt len = 6\n"));
    EXPECT_TRUE(secret.contains("######## func: aes_decrypt len = 16\n"));
    EXPECT_FALSE(secret.contains("31 32 33"));

    static uint8_t big[1024];
    LogCapture sizes;
    aes_encrypt(kCodecKey, big, out, 1023, &out_len, true);
    aes_encrypt(kCodecKey, big, out, 1024, &out_len, true);
    std::string m = sizes.messages();
    // In the captured text \x1f follows a message. The literal is split after it because a hex
    // escape would otherwise swallow the zeros. 1023 bytes are dumped; at 1024 the length line
    // stands alone.
    EXPECT_NE(m.find("len = 1023\n\x1f" "00 00"), std::string::npos);
    EXPECT_NE(m.find("len = 1024\n\x1f"), std::string::npos);
    EXPECT_EQ(m.find("len = 1024\n\x1f" "00 00"), std::string::npos);
}

}  // namespace
