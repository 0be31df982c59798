// MD5: the RFC 1321 test suite, chunked feeding, and whole files around the
// 1024-byte read compared with the system's md5sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fake/files.h"
#include "md5.h"

namespace {

using fake::md5_hex;
using fake::md5_text;

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite)
{
    const struct {
        const char *msg;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5_hex(c.msg), c.digest) << "message \"" << c.msg << "\"";
}

// Feeding in pieces of every size across block boundaries gives the digest of
// the whole message (the buffered part, whole blocks and the remainder).
TEST(Md5, PiecewiseFeedEqualsWhole)
{
    std::string msg;
    for (int i = 0; i < 300; i++)
        msg.push_back(static_cast<char>(i * 7 + 3));
    const std::string whole = md5_hex(msg);
    for (size_t piece = 1; piece <= 130; piece++) {
        Md5Context ctx;
        md5_init(&ctx);
        md5_update(&ctx, nullptr, 0);
        for (size_t at = 0; at < msg.size(); at += piece) {
            size_t n = std::min(piece, msg.size() - at);
            md5_update(&ctx, reinterpret_cast<const uint8_t *>(msg.data()) + at, n);
        }
        uint8_t digest[16];
        md5_final(&ctx, digest);
        ASSERT_EQ(md5_text(digest), whole) << "piece " << piece;
    }
}

class Md5File : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(path_, sizeof(path_), "/tmp/plug-md5-%d-XXXXXX", static_cast<int>(getpid()));
        int fd = mkstemp(path_);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override { unlink(path_); }

    void write_bytes(size_t size)
    {
        FILE *f = fopen(path_, "wb");
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < size; i++)
            fputc(static_cast<int>((i * 131 + i / 251) & 0xFF), f);
        fclose(f);
    }

    std::string md5sum()
    {
        std::string cmd = std::string("md5sum ") + path_;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return "";
        char out[64] = {0};
        size_t n = fread(out, 1, 32, p);
        pclose(p);
        return std::string(out, n);
    }

    char path_[64];
};

TEST_F(Md5File, SizesAroundTheReadMatchMd5sum)
{
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 1024 * 1024};
    for (size_t size : sizes) {
        write_bytes(size);
        char text[kMd5HexSize];
        ASSERT_EQ(md5_file_hex(path_, text), 0) << "size " << size;
        EXPECT_EQ(strlen(text), 32u) << "size " << size;
        EXPECT_EQ(std::string(text), md5sum()) << "size " << size;
        for (const char *p = text; *p != '\0'; p++)
            EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << "size " << size;
    }
}

// A digest of `path` that fails: -1, the error on stderr starting with
// `report` (the call that failed), the caller's text left alone.
void expect_failure(const char *path, const char *report)
{
    char text[kMd5HexSize] = "unchanged";
    testing::internal::CaptureStderr();
    EXPECT_EQ(md5_file_hex(path, text), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(report, 0), 0u) << err;
    EXPECT_STREQ(text, "unchanged");
}

TEST_F(Md5File, MissingFileReportsFopenAndLeavesTextAlone)
{
    expect_failure("/tmp/plug-md5-no-such-dir/none", "fopen: ");
}

// A directory opens but cannot be read: the read error is reported.
TEST_F(Md5File, ReadErrorReportsFread) { expect_failure("/tmp", "fread: "); }

} // namespace
