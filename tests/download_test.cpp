// HTTP download client against a fake HTTP server on 127.0.0.1: the exact
// request bytes, the answers that succeed, and every failure ending promptly
// with its code, the local file closed and the connection closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "download.h"
#include "fake/http_server.h"
#include "fake/log_capture.h"

namespace {

std::string body_of(size_t size)
{
    std::string body;
    for (size_t i = 0; i < size; i++)
        body.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return body;
}

std::string ok_header(const std::string &length_field)
{
    return "HTTP/1.1 200 OK\r\nServer: fake\r\n" + length_field + "\r\nX-Other: 1\r\n\r\n";
}

class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(path_, sizeof(path_), "/tmp/plug-dl-%d-XXXXXX", static_cast<int>(getpid()));
        int fd = mkstemp(path_);
        ASSERT_GE(fd, 0);
        close(fd);
        // A quiet server makes the client give up after this long, not 30 s.
        download_set_timeout_ms(300);
    }
    void TearDown() override
    {
        download_set_timeout_ms(0);
        unlink(path_);
    }

    std::string file_bytes() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    char path_[64];
};

TEST_F(Download, RequestBytesAreExact)
{
    FakeHttpServer server({ok_header("Content-Length: 1025") + body_of(1025), true, false});
    EXPECT_EQ(download_file("127.0.0.1", server.port(), "/d/f", path_), 0);
    EXPECT_EQ(server.request(),
              "GET /d/f HTTP/1.1\r\n"
              "Host:127.0.0.1\r\n"
              "Accept:*/*\r\n"
              "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
              "Connection:Keep-Alive\r\n"
              "\r\n");
}

// Every answer that reaches the server, with its result and, on success, the
// bytes the file must hold. The server holds the connection after its reply
// (unless it closes to make the case) so each case also proves that the
// client ended and closed its end promptly.
TEST_F(Download, AnswerTable)
{
    const std::string b1025 = body_of(1025);
    const std::string b3000 = body_of(3000);
    const std::string b1525 = body_of(1525);
    // A header of exactly 1024 bytes without CR LF CR LF: what follows is body.
    std::string long_head = "HTTP/1.1 200 OK\r\nContent-Length: 1100\r\nX-Pad: ";
    long_head.append(1024 - long_head.size(), 'p');
    const std::string b1100 = body_of(1100);

    const struct {
        const char *name;
        std::string reply;
        bool close_after;
        int rc;
        std::string file;  // expected file bytes when rc is 0
    } cases[] = {
        {"1025 bytes", ok_header("Content-Length: 1025") + b1025, false, 0, b1025},
        {"3000 bytes", ok_header("Content-Length: 3000") + b3000, false, 0, b3000},
        {"no blank after colon", ok_header("Content-Length:3000") + b3000, false, 0, b3000},
        // The header is read byte by byte, so by then the whole reply waits in
        // the socket: the second receive brings all 500 extra bytes.
        {"last chunk brings more than announced", ok_header("Content-Length: 1025") + b1525,
         true, 0, b1525},
        {"500 downloaded like a good answer",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1025\r\n\r\n" + b1025, false, 0,
         b1025},
        {"no CR LF CR LF within 1024 bytes", long_head + b1100, false, 0, b1100},
        {"exactly 1024 bytes", ok_header("Content-Length: 1024") + body_of(1024), false, -5, ""},
        {"404 on the status line", "HTTP/1.1 404 Not Found\r\nContent-Length: 2000\r\n\r\n",
         false, -3, ""},
        {"404 in another field", "HTTP/1.1 200 OK\r\nX-Why: 404 Not Found\r\n\r\n", false, -3,
         ""},
        {"length line of 64", ok_header("Content-Length: " + std::string(48, '1')), false, -4,
         ""},
        {"length line of 63", ok_header("Content-Length: " + std::string(43, '0') + "2000") + body_of(2000),
         false, 0, body_of(2000)},
        {"no length field", "HTTP/1.1 200 OK\r\n\r\n" + b1025, false, -7, ""},
        {"no number", ok_header("Content-Length: many") + b1025, false, -7, ""},
        {"number beyond 32 bits", ok_header("Content-Length: 99999999999") + b1025, false, -7,
         ""},
        {"negative length", ok_header("Content-Length: -5000"), false, -5, ""},
        {"ends before the header end", "HTTP/1.1 200 OK\r\nContent-Le", true, -2, ""},
        {"ends with no answer", "", true, -2, ""},
        {"ends before the announced length", ok_header("Content-Length: 3000") + b1025, true,
         -8, ""},
        {"quiet in the header", "HTTP/1.1 200 OK\r\n", false, -9, ""},
        {"quiet in the body", ok_header("Content-Length: 3000") + b1025, false, -9, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server({c.reply, c.close_after, false});
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(download_file("127.0.0.1", server.port(), "/f", path_), c.rc);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(5));
        if (c.rc == 0) {
            const std::string got = file_bytes();
            EXPECT_TRUE(got == c.file) << got.size() << " bytes, expected " << c.file.size();
        }
        if (!c.close_after) {
            EXPECT_TRUE(server.wait_client_closed(3000));
        }
    }
}

TEST_F(Download, LogsHeaderAndLength)
{
    LogCapture log;
    const std::string header = ok_header("Content-Length: 1025");
    FakeHttpServer server({header + body_of(1025), true, false});
    ASSERT_EQ(download_file("127.0.0.1", server.port(), "/f", path_), 0);
    EXPECT_TRUE(log.contains("head " + header + "\n"));
    EXPECT_TRUE(log.contains("lengthlen 20"));
    EXPECT_TRUE(log.contains("lens = 1025\n"));
}

TEST_F(Download, FailuresBeforeAnyAnswer)
{
    {
        LogCapture log;
        FakeHttpServer server({"", true, false});
        EXPECT_EQ(download_file("127.0.0.1", server.port(), "/f", "/tmp/plug-no-dir/x/y"), -1);
        EXPECT_TRUE(log.contains("can't open local file"));
        EXPECT_FALSE(server.wait_accepted(200)) << "connected despite the file error";
    }
    EXPECT_EQ(download_file("127.0.0.1", FakeHttpServer::closed_port(), "/f", path_), -6);
    EXPECT_EQ(download_file("127.0.0.1", 0, "/f", path_), -6);
    EXPECT_EQ(download_file("127.0.0.1", 65536, "/f", path_), -6);
    EXPECT_EQ(download_file("", 80, "/f", path_), -6);
    {
        // A CR LF in the path would add a header field of its own.
        FakeHttpServer server({"", true, false});
        EXPECT_EQ(download_file("127.0.0.1", server.port(), "/f\r\nX-Evil: 1", path_), -10);
        EXPECT_EQ(download_file("127.0.0.1", server.port(), "f", path_), -10);
        EXPECT_FALSE(server.wait_accepted(200));
    }
}

} // namespace
