// HTTP download client against a fake HTTP server on 127.0.0.1: the exact
// request bytes, the answers that succeed, every failure ending promptly
// with its code, the connection closed, the name left as it was and no new
// file left behind; the bounds of a download (silence, low speed, room, the
// announced length) in compressed time; a socket on descriptor 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake/files.h"
#include "fake/environment.h"
#include "clock.h"
#include "common.h"
#include "download.h"
#include "fake/http_server.h"
#include "fake/log_capture.h"
#include "fake/resolver.h"
#include "md5.h"

namespace {

std::string body_of(size_t size) { return fake::pattern_bytes(size, 37, 11); }

std::string ok_header(const std::string &length_field)
{
    return "HTTP/1.1 200 OK\r\nServer: fake\r\n" + length_field + "\r\nX-Other: 1\r\n\r\n";
}

// The log form of header bytes: CR, LF and ESC escaped (the only control
// bytes these tests send).
std::string escaped(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '\x1b')
            out += "\\x1b";
        else
            out += ch;
    }
    return out;
}

int count_fds() { return static_cast<int>(fake::dir_entries("/proc/self/fd").size()); }

// The fixture's free-space reading (the environment record's free_space).
uint64_t free_bytes_given;
bool free_known;
const char *mkdir_at_room_check;  // a name to turn into a directory meanwhile

int fake_free_space(int, uint64_t *free_bytes)
{
    if (mkdir_at_room_check != nullptr)
        mkdir(mkdir_at_room_check, 0755);
    if (!free_known)
        return -1;
    *free_bytes = free_bytes_given;
    return 0;
}

class Download : public fake::TempDirTest {
protected:
    Download() : TempDirTest("/tmp/plug-dl-XXXXXX", "plug_download") {}
    void SetUp() override
    {
        TempDirTest::SetUp();
        // A quiet server makes the client give up after this long, not 30 s.
        download_set_timeout_ms(300);
        mkdir_at_room_check = nullptr;
    }
    void TearDown() override
    {
        download_set_timeout_ms(0);
        fake::edit_env([](PlugEnv &h) {
            h.free_space = nullptr;
            h.clock_speed = 1;
        });
        TempDirTest::TearDown();
    }

    // The names in the test's directory: only "plug_download" may be there
    // after a download, never a new file left behind.
    std::vector<std::string> entries() const { return fake::dir_entries(dir_); }

    std::string file_bytes() const { return fake::read_file(path_); }

    // Bytes at the name before a download, so a failure can be seen to
    // leave it alone.
    void put_old() const { std::ofstream(path_, std::ios::binary) << "old"; }

    int fetch(const FakeHttpServer &server) const
    {
        return download_file("127.0.0.1", server.port(), "/f", path_.c_str());
    }
};

const std::vector<std::string> kOnlyTheName = {"plug_download"};

TEST_F(Download, RequestBytesAreExact)
{
    FakeHttpServer server({ok_header("Content-Length: 1025") + body_of(1025), true, false});
    EXPECT_EQ(download_file("127.0.0.1", server.port(), "/d/f", path_.c_str()), 0);
    EXPECT_EQ(server.request(),
              "GET /d/f HTTP/1.1\r\n"
              "Host:127.0.0.1\r\n"
              "Accept:*/*\r\n"
              "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
              "Connection:Keep-Alive\r\n"
              "\r\n");
}

// Every answer that reaches the server, with its result and, on success, the
// bytes the file must hold; after a failure the name keeps its old bytes.
// The server holds the connection after its reply (unless it closes to make
// the case) so each case also proves that the client ended and closed its
// end promptly.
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
        {"body larger than the write buffer", ok_header("Content-Length: 100000") + body_of(100000),
         false, 0, body_of(100000)},
        // The whole reply waits in the socket, but the client never asks for
        // more than is still missing: the 500 extra bytes stay unread.
        {"more than announced is never written", ok_header("Content-Length: 1025") + b1525,
         false, 0, b1025},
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
        {"quiet in the header", "HTTP/1.1 200 OK\r\n", false, -9, ""},
        {"field name in lower case", ok_header("content-length: 3000") + b3000, false, 0, b3000},
        {"field name in mixed case", ok_header("CONTENT-length:3000") + b3000, false, 0, b3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_old();
        FakeHttpServer server({c.reply, c.close_after, false});
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(fetch(server), c.rc);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(5));
        const std::string got = file_bytes();
        const std::string want = c.rc == 0 ? c.file : "old";
        EXPECT_TRUE(got == want) << got.size() << " bytes, expected " << want.size();
        EXPECT_EQ(entries(), kOnlyTheName);
        if (!c.close_after) {
            EXPECT_TRUE(server.wait_client_closed(3000));
        }
    }
}

// The bounds of a transfer in compressed time (50 times faster: a second
// lasts 20 ms, the 60 s window 1.2 s, the 30 s of silence 600 ms). Each
// case ends with its code, not before its bound, and promptly after it.
TEST_F(Download, BoundsTable)
{
    constexpr unsigned kSpeed = 50;
    download_set_timeout_ms(0);
    fake::set_clock_speed(kSpeed);
    const std::string header = ok_header("Content-Length: 5000");
    const std::string body = body_of(5000);
    // A bound that ends the body starts continuations; this server takes one
    // connection only, so each is refused (no progress: the third uses up the
    // five) and the download ends with the refused connect.
    const struct {
        const char *name;
        size_t drip_from;  // bytes sent at once before the drip
        size_t drip_bytes;
        int gap_ms;        // real time between pieces
        int rc;
        int at_least_ms;   // real time the download lasts at least
        const char *line;  // the bound's log line
    } cases[] = {
        // 2 bytes every 2 s: 60 a minute, the silence bound never reached.
        {"slow drip in the header", 0, 2, 100, kDownloadErrSlow, 60 * 1000 / kSpeed,
         "download too slow"},
        {"slow drip in the body", header.size(), 8, 100, kDownloadErrConnect,
         60 * 1000 / kSpeed, "download too slow"},
        // 200 bytes every 3 s: 4000 a minute, for longer than a minute.
        {"slow but above the limit", 0, 200, 60, 0, 60 * 1000 / kSpeed, "lens = 5000"},
        {"silent in the body", header.size() + 100, 100, 10000, kDownloadErrConnect,
         30 * 1000 / kSpeed, "recv timeout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_old();
        LogCapture log;
        FakeHttpServer::Script script{header + body, false, false};
        script.drip_from = c.drip_from;
        script.drip_bytes = c.drip_bytes;
        script.drip_gap_ms = c.gap_ms;
        FakeHttpServer server(script);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(fetch(server), c.rc);
        const auto took = std::chrono::steady_clock::now() - start;
        // Less 2 ms: the client's monotonic clock counts whole milliseconds.
        EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms - 2));
        EXPECT_LT(took, std::chrono::seconds(8));
        EXPECT_EQ(file_bytes(), c.rc == 0 ? body : "old");
        EXPECT_EQ(entries(), kOnlyTheName);
        EXPECT_TRUE(server.wait_client_closed(3000));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(log.contains("download given up after 3 continuations without progress"),
                  c.rc == kDownloadErrConnect);
    }
}

// ---- Continuations -------------------------------------------------------

constexpr size_t kResumeLength = 150000;

// A whole answer for body with its validator fields (e.g. "ETag: \"v1\"\r\n").
std::string whole(const std::string &body, const std::string &fields = "ETag: \"v1\"\r\n")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields +
           "\r\n" + body;
}

// A 206 for body from byte `from` on, claiming `complete` as the whole length.
// Its ETag is etag (none when empty), with the further fields given.
std::string part(const std::string &body, size_t from, size_t complete,
                 const std::string &names = "Content-Range", const std::string &etag = "\"v1\"",
                 const std::string &fields = "")
{
    return "HTTP/1.1 206 Partial Content\r\n" + names + ": bytes " + std::to_string(from) + "-" +
           std::to_string(body.size() - 1) + "/" + std::to_string(complete) +
           "\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\n" +
           (etag.empty() ? "" : "ETag: " + etag + "\r\n") + fields + "\r\n" + body.substr(from);
}

// The header of an answer and its first n body bytes, then the end.
std::string cut(const std::string &answer, size_t n)
{
    return answer.substr(0, answer.find("\r\n\r\n") + 4 + n);
}

FakeHttpServer::Script ends(const std::string &reply) { return {reply, true, false}; }
FakeHttpServer::Script resets(const std::string &reply)
{
    FakeHttpServer::Script s{reply, true, false};
    s.reset_after = true;
    return s;
}

// The fields a continuation adds after the fixed request.
std::string range_fields(size_t from, const std::string &validator)
{
    std::string out = "Range: bytes=" + std::to_string(from) + "-\r\n";
    if (!validator.empty())
        out += "If-Range: " + validator + "\r\n";
    return out + "\r\n";
}

const char kFixedRequest[] = "GET /f HTTP/1.1\r\n"
                             "Host:127.0.0.1\r\n"
                             "Accept:*/*\r\n"
                             "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                             "Connection:Keep-Alive\r\n";

class Resume : public Download {
protected:
    void SetUp() override
    {
        Download::SetUp();
        // 200 times faster: the pauses of 5 to 60 s last 25 to 300 ms.
        fake::edit_env([](PlugEnv &h) { h.clock_speed = 200; });
    }
};

// Connections cut at various points and what the continuations are answered
// with: the file is the one complete body or the name keeps its old bytes,
// never a splice of two; each continuation asks for exactly the bytes
// written, with the validator of the answer that began the file.
TEST_F(Resume, ContinuationTable)
{
    const std::string body = body_of(kResumeLength);
    const std::string other = fake::pattern_bytes(120000, 13, 5);  // the file changed
    const std::string same_length = fake::pattern_bytes(kResumeLength, 13, 5);
    const std::string lm = "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
    const struct {
        const char *name;
        std::vector<FakeHttpServer::Script> scripts;
        int rc;
        std::string file;                  // expected bytes when rc is 0
        std::vector<std::string> ranges;   // fields of each continuation's request
        const char *line;                  // a log line the case shows
    } cases[] = {
        {"cut after 1 byte", {ends(cut(whole(body), 1)), ends(part(body, 1, kResumeLength))},
         0, body, {range_fields(1, "\"v1\"")},
         "download resumes at byte 1 of 150000, continuation 1"},
        {"reset after 1000 bytes",
         {resets(cut(whole(body), 1000)), ends(part(body, 1000, kResumeLength))}, 0, body,
         {range_fields(1000, "\"v1\"")}, "continuation 1"},
        {"cut after 100000 bytes",
         {ends(cut(whole(body), 100000)), ends(part(body, 100000, kResumeLength))}, 0, body,
         {range_fields(100000, "\"v1\"")}, "download resumes at byte 100000 of 150000"},
        {"cut twice",
         {ends(cut(whole(body), 1000)), resets(cut(part(body, 1000, kResumeLength), 49000)),
          ends(part(body, 50000, kResumeLength))},
         0, body, {range_fields(1000, "\"v1\""), range_fields(50000, "\"v1\"")}, "continuation 2"},
        {"206 with a wrong start",
         {ends(cut(whole(body), 1000)), ends(part(body, 999, kResumeLength))}, kDownloadErrResume,
         "", {range_fields(1000, "\"v1\"")}, "continuation refused"},
        {"206 with a wrong complete length",
         {ends(cut(whole(body), 1000)), ends(part(body, 1000, kResumeLength + 1))},
         kDownloadErrResume, "", {range_fields(1000, "\"v1\"")}, "continuation refused"},
        {"206 without Content-Range",
         {ends(cut(whole(body), 1000)), ends(part(body, 1000, kResumeLength, "X-Range"))},
         kDownloadErrResume, "", {range_fields(1000, "\"v1\"")}, "continuation refused"},
        {"416 to the range",
         {ends(cut(whole(body), 1000)),
          ends("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")},
         kDownloadErrResume, "", {range_fields(1000, "\"v1\"")},
         "continuation refused: status 416"},
        {"200: ranges ignored, begins again",
         {ends(cut(whole(body), 1000)), ends(whole(body))}, 0, body,
         {range_fields(1000, "\"v1\"")}, "download begins again"},
        {"ETag changed: the new file whole, never spliced",
         {ends(cut(whole(body), 100000)), resets(cut(whole(other, "ETag: \"v2\"\r\n"), 5000)),
          ends(part(other, 5000, other.size(), "Content-Range", "\"v2\""))},
         0, other, {range_fields(100000, "\"v1\""), range_fields(5000, "\"v2\"")},
         "download begins again"},
        {"a second 200 fails",
         {ends(cut(whole(body), 1000)), ends(cut(whole(body), 2000)), ends(whole(body))},
         kDownloadErrResume, "", {range_fields(1000, "\"v1\""), range_fields(2000, "\"v1\"")},
         "continuation refused: status 200"},
        {"Last-Modified when there is no ETag",
         {ends(cut(whole(body, lm), 1000)),
          ends(part(body, 1000, kResumeLength, "Content-Range", "", lm))},
         0, body,
         {range_fields(1000, "Tue, 15 Dec 2026 10:00:00 GMT")}, "continuation 1"},
        {"a weak ETag is not sent back",
         {ends(cut(whole(body, "ETag: W/\"w1\"\r\n" + lm), 1000)),
          ends(part(body, 1000, kResumeLength, "Content-Range", "W/\"w1\"", lm))},
         0, body, {range_fields(1000, "Tue, 15 Dec 2026 10:00:00 GMT")}, "continuation 1"},
        {"no validator: the whole file again",
         {ends(cut(whole(body, ""), 1000)), ends(whole(body, ""))}, 0, body, {"\r\n"},
         "download resumes at byte 0 of 150000, continuation 1"},
        {"no validator: a changed file of the same length is never spliced",
         {ends(cut(whole(body, ""), 100000)), ends(whole(same_length, ""))}, 0, same_length,
         {"\r\n"}, "continuation 1"},
        {"no validator: a 206 to the whole-file request is refused",
         {ends(cut(whole(body, ""), 1000)), ends(part(body, 0, kResumeLength))},
         kDownloadErrResume, "", {"\r\n"}, "continuation refused: status 206"},
        {"no validator: each restart a continuation, until one gets further",
         {ends(cut(whole(body, ""), 5000)), ends(cut(whole(body, ""), 4000)),
          ends(cut(whole(body, ""), 60000)), ends(whole(body, ""))},
         0, body, {"\r\n", "\r\n", "\r\n"}, "continuation 3"},
        {"206 of another file (If-Range ignored): the whole file again",
         {ends(cut(whole(body), 100000)),
          ends(part(same_length, 100000, kResumeLength, "Content-Range", "\"v2\"")),
          ends(whole(same_length, "ETag: \"v2\"\r\n"))},
         0, same_length, {range_fields(100000, "\"v1\""), "\r\n"},
         "download begins again: the partial answer names another file"},
        {"206 without a validator: the whole file again",
         {ends(cut(whole(body), 1000)), ends(part(body, 1000, kResumeLength, "Content-Range", "")),
          ends(whole(body))},
         0, body, {range_fields(1000, "\"v1\""), "\r\n"}, "names another file"},
        {"206 with another Last-Modified",
         {ends(cut(whole(body, lm), 1000)),
          ends(part(body, 1000, kResumeLength, "Content-Range", "",
                    "Last-Modified: Wed, 16 Dec 2026 10:00:00 GMT\r\n")),
          ends(whole(body, lm))},
         0, body, {range_fields(1000, "Tue, 15 Dec 2026 10:00:00 GMT"), "\r\n"},
         "names another file"},
        {"a second file change fails",
         {ends(cut(whole(body), 1000)), ends(part(body, 1000, kResumeLength, "Content-Range", "")),
          ends(cut(whole(body), 2000)), ends(part(body, 2000, kResumeLength, "Content-Range", ""))},
         kDownloadErrResume, "", {range_fields(1000, "\"v1\""), "\r\n", range_fields(2000, "\"v1\"")},
         "continuation refused: the partial answer names another file"},
        {"field names in lower case",
         {ends(cut("HTTP/1.1 200 OK\r\ncontent-length: 150000\r\netag: \"v1\"\r\n\r\n" + body,
                   1000)),
          ends(part(body, 1000, kResumeLength, "content-range"))},
         0, body, {range_fields(1000, "\"v1\"")}, "continuation 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_old();
        LogCapture log;
        FakeHttpServer server(c.scripts);
        ASSERT_EQ(fetch(server), c.rc);
        const std::string got = file_bytes();
        const std::string want = c.rc == 0 ? c.file : "old";
        EXPECT_TRUE(got == want) << got.size() << " bytes, expected " << want.size();
        EXPECT_EQ(entries(), kOnlyTheName);
        EXPECT_EQ(server.request_at(0), std::string(kFixedRequest) + "\r\n");
        for (size_t i = 0; i < c.ranges.size(); i++) {
            EXPECT_EQ(server.request_at(i + 1), kFixedRequest + c.ranges[i]) << "continuation "
                                                                            << i + 1;
        }
        EXPECT_EQ(server.connections(), c.ranges.size() + 1);
        EXPECT_TRUE(log.contains(c.line));
    }
}

// The bounds of the continuations in compressed time: a budget of five
// since the last connection that brought body bytes, one after a connection
// that brought nothing counting twice; pauses of 5 s doubling (to at most
// 60 s) while nothing comes, back to 5 s after bytes came. A link that
// drops again and again but carries data in between gets the file through.
TEST_F(Resume, BoundsTable)
{
    const std::string body = body_of(kResumeLength);
    auto step = [&](size_t from) { return ends(cut(part(body, from, kResumeLength), 1000)); };
    auto empty = [&](size_t from) { return ends(cut(part(body, from, kResumeLength), 0)); };
    const struct {
        const char *name;
        std::vector<FakeHttpServer::Script> scripts;
        int rc;
        size_t connections;
        const char *line;
        int at_least_s;  // compressed seconds of pauses the download lasts at least
    } cases[] = {
        {"seven continuations that each bring bytes",
         {ends(cut(whole(body), 1000)), step(1000), step(2000), step(3000), step(4000),
          step(5000), step(6000), ends(part(body, 7000, kResumeLength))},
         0, 8, "continuation 7", 7 * 5},
        {"continuations that bring nothing count twice",
         {ends(cut(whole(body), 1000)), empty(1000), empty(1000), empty(1000),
          ends(part(body, 1000, kResumeLength))},
         kDownloadErrBodyEnded, 4, "download given up after 3 continuations without progress",
         5 + 10 + 20},
        {"bytes start the count afresh",
         {ends(cut(whole(body), 1000)), empty(1000), empty(1000), step(1000), empty(2000),
          empty(2000), ends(part(body, 2000, kResumeLength))},
         0, 7, "continuation 6", 5 + 10 + 20 + 5 + 10 + 20},
        {"a header without a body byte counts twice at once",
         {ends(cut(whole(body), 0)), empty(0), empty(0), ends(whole(body))},
         kDownloadErrBodyEnded, 3, "download given up after 2 continuations without progress",
         5 + 10},
        {"refused connects count twice", {ends(cut(whole(body), 1000))}, kDownloadErrConnect, 1,
         "download given up after 3 continuations without progress", 5 + 10 + 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_old();
        LogCapture log;
        FakeHttpServer server(c.scripts);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(fetch(server), c.rc);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(c.at_least_s * 1000 / 200 - 2));
        EXPECT_EQ(file_bytes(), c.rc == 0 ? body : "old");
        EXPECT_EQ(entries(), kOnlyTheName);
        EXPECT_EQ(server.connections(), c.connections);
        EXPECT_TRUE(log.contains(c.line));
    }
}

// The continuation rules on their own, row by row: which endings are
// continued, the budget counted from the last progress, the doubling pause
// and its cap, and the end of the whole download. The Resume tables above
// show the same rules through real connections.
TEST(DownloadNext, RulesTable)
{
    using S = DownloadStep;
    constexpr int64_t kNow = 1000000;
    constexpr int64_t kFar = kNow + 10 * 60 * 1000;  // ten real minutes left
    const struct {
        const char *name;
        DownloadOutcome last;
        DownloadCounters counters;
        int64_t end_ms;
        unsigned speed;
        S step;
        int result;  // when the step is not kContinue
        unsigned pause_s;
        DownloadCounters after;
    } cases[] = {
        // What ends the download at once, whatever the counters.
        {"complete", {0, true, true}, {0, 0, 0}, kFar, 1, S::kFinished, 0, 0, {0, 0, 0}},
        {"complete after continuations", {0, true, true}, {3, 2, 4}, kFar, 1, S::kFinished, 0, 0,
         {3, 2, 4}},
        {"cut before any good header", {kDownloadErrBodyEnded, false, false}, {0, 0, 0}, kFar, 1,
         S::kFinished, kDownloadErrBodyEnded, 0, {0, 0, 0}},
        {"first connection refused", {kDownloadErrConnect, false, false}, {0, 0, 0}, kFar, 1,
         S::kFinished, kDownloadErrConnect, 0, {0, 0, 0}},
        {"first header cut", {kDownloadErrHead, false, false}, {0, 0, 0}, kFar, 1, S::kFinished,
         kDownloadErrHead, 0, {0, 0, 0}},
        {"404", {kDownloadErrNotFound, false, false}, {0, 0, 0}, kFar, 1, S::kFinished,
         kDownloadErrNotFound, 0, {0, 0, 0}},
        {"no room", {kDownloadErrNoRoom, false, false}, {0, 0, 0}, kFar, 1, S::kFinished,
         kDownloadErrNoRoom, 0, {0, 0, 0}},
        {"write failed in the body", {kDownloadErrWrite, true, true}, {0, 0, 0}, kFar, 1,
         S::kFinished, kDownloadErrWrite, 0, {0, 0, 0}},
        {"total limit in a receive", {kDownloadErrTotal, true, true}, {0, 0, 0}, kFar, 1,
         S::kFinished, kDownloadErrTotal, 0, {0, 0, 0}},
        {"continuation refused", {kDownloadErrResume, true, false}, {1, 1, 1}, kFar, 1,
         S::kFinished, kDownloadErrResume, 0, {1, 1, 1}},
        // The first connection: only an end in the body is continued.
        {"first ended in the body", {kDownloadErrBodyEnded, true, true}, {0, 0, 0}, kFar, 1,
         S::kContinue, 0, 5, {1, 1, 1}},
        {"first silent in the body", {kDownloadErrTimeout, true, true}, {0, 0, 0}, kFar, 1,
         S::kContinue, 0, 5, {1, 1, 1}},
        {"first too slow in the body", {kDownloadErrSlow, true, true}, {0, 0, 0}, kFar, 1,
         S::kContinue, 0, 5, {1, 1, 1}},
        {"first header without a body byte", {kDownloadErrBodyEnded, true, false}, {0, 0, 0},
         kFar, 1, S::kContinue, 0, 5, {2, 1, 1}},
        {"first connection: a refused connect is not continued",
         {kDownloadErrConnect, true, false}, {0, 0, 0}, kFar, 1, S::kFinished,
         kDownloadErrConnect, 0, {0, 0, 0}},
        {"first connection: a cut header is not continued", {kDownloadErrHead, true, false},
         {0, 0, 0}, kFar, 1, S::kFinished, kDownloadErrHead, 0, {0, 0, 0}},
        // A continuation is continued also when it got no connection, sent
        // no request or read no header.
        {"continuation refused its connect", {kDownloadErrConnect, true, false}, {1, 1, 1}, kFar,
         1, S::kContinue, 0, 10, {3, 2, 2}},
        {"continuation's request not sent", {kDownloadErrRequest, true, false}, {1, 1, 1}, kFar,
         1, S::kContinue, 0, 10, {3, 2, 2}},
        {"continuation's header cut", {kDownloadErrHead, true, false}, {1, 1, 1}, kFar, 1,
         S::kContinue, 0, 10, {3, 2, 2}},
        {"another file: the whole file next", {kDownloadRestartWhole, true, false}, {1, 1, 1},
         kFar, 1, S::kContinue, 0, 10, {3, 2, 2}},
        // The budget: five since the last progress, two per empty one.
        {"third without progress", {kDownloadErrConnect, true, false}, {3, 2, 2}, kFar, 1,
         S::kContinue, 0, 20, {5, 3, 3}},
        {"fourth without progress given up", {kDownloadErrConnect, true, false}, {5, 3, 3}, kFar,
         1, S::kGivenUp, kDownloadErrConnect, 0, {5, 3, 3}},
        {"given up on a restart", {kDownloadRestartWhole, true, false}, {4, 2, 2}, kFar, 1,
         S::kGivenUp, kDownloadErrResume, 0, {4, 2, 2}},
        {"progress starts the count afresh", {kDownloadErrBodyEnded, true, true}, {5, 3, 3},
         kFar, 1, S::kContinue, 0, 5, {1, 1, 4}},
        {"progress after many continuations", {kDownloadErrSlow, true, true}, {5, 1, 40}, kFar,
         1, S::kContinue, 0, 5, {1, 1, 41}},
        // The pause doubles with the streak, at most 60 s.
        {"pause of a streak of 3", {kDownloadErrTimeout, true, false}, {0, 3, 3}, kFar, 1,
         S::kContinue, 0, 40, {2, 4, 4}},
        {"pause of a streak of 4 capped", {kDownloadErrTimeout, true, false}, {0, 4, 4}, kFar, 1,
         S::kContinue, 0, 60, {2, 5, 5}},
        {"pause of a long streak capped", {kDownloadErrTimeout, true, false}, {0, 40, 40}, kFar,
         1, S::kContinue, 0, 60, {2, 41, 41}},
        // The end of the whole download: a pause that would reach it is not
        // begun; the pause's real length follows the clock's speed.
        {"pause ends 1 ms before the end", {kDownloadErrBodyEnded, true, true}, {0, 0, 0},
         kNow + 5001, 1, S::kContinue, 0, 5, {1, 1, 1}},
        {"pause ends at the end", {kDownloadErrBodyEnded, true, true}, {0, 0, 0}, kNow + 5000, 1,
         S::kTooLong, kDownloadErrTotal, 5, {0, 0, 0}},
        {"end already passed", {kDownloadErrBodyEnded, true, true}, {0, 0, 0}, kNow - 1, 1,
         S::kTooLong, kDownloadErrTotal, 5, {0, 0, 0}},
        {"compressed pause fits", {kDownloadErrBodyEnded, true, false}, {2, 1, 1}, kNow + 51,
         200, S::kContinue, 0, 10, {4, 2, 2}},
        {"compressed pause reaches the end", {kDownloadErrBodyEnded, true, false}, {2, 1, 1},
         kNow + 50, 200, S::kTooLong, kDownloadErrTotal, 10, {2, 1, 1}},
        {"the budget is looked at before the time", {kDownloadErrConnect, true, false},
         {5, 3, 3}, kNow - 1, 1, S::kGivenUp, kDownloadErrConnect, 0, {5, 3, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DownloadNext next = download_next(c.last, c.counters, kNow, c.end_ms, c.speed);
        EXPECT_EQ(next.step, c.step);
        if (c.step != S::kContinue) {
            EXPECT_EQ(next.result, c.result);
        }
        EXPECT_EQ(next.pause_s, c.pause_s);
        EXPECT_EQ(next.counters.spent, c.after.spent);
        EXPECT_EQ(next.counters.streak, c.after.streak);
        EXPECT_EQ(next.counters.made, c.after.made);
    }
}

// A server that sends 30 bytes a second (above the low-speed limit of 1024
// a minute, never silent) would hold the upgrade slot for most of an hour
// with 100 kB: the total limit of 30 minutes ends it (500 times faster:
// 3.6 s).
TEST_F(Resume, TotalLimitEndsATrickle)
{
    constexpr unsigned kSpeed = 500;
    fake::edit_env([](PlugEnv &h) { h.clock_speed = kSpeed; });
    put_old();
    LogCapture log;
    const std::string body = body_of(100000);
    FakeHttpServer::Script script{whole(body), false, false};
    script.drip_from = whole(body).size() - body.size();
    script.drip_bytes = 60;  // every 2 s: 4 real ms
    script.drip_gap_ms = 4;
    FakeHttpServer server(script);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(fetch(server), kDownloadErrTotal);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kDownloadTotalS * 1000 / kSpeed - 2));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains("download took too long"));
    EXPECT_FALSE(log.contains("download too slow"));
    EXPECT_EQ(file_bytes(), "old");
    EXPECT_EQ(entries(), kOnlyTheName);
    EXPECT_TRUE(server.wait_client_closed(3000));
}

// A continuation's name lookup that takes the rest of the 30 minutes (a
// resolver waiting on dead name servers): the download ends there, with no
// connect and no request after the deadline.
int lookups;
int slow_second_lookup(const char *name, struct hostent *entry, char *buf, size_t size,
                       struct hostent **result, int *h_err)
{
    if (++lookups == 2)
        clock_sleep_s(kDownloadTotalS);
    return gethostbyname_r(name, entry, buf, size, result, h_err);
}

TEST_F(Resume, TotalLimitBoundsTheLookup)
{
    fake::edit_env([](PlugEnv &h) {
        h.clock_speed = 3000;  // 30 minutes: 0.6 s
        h.resolve = slow_second_lookup;
    });
    lookups = 0;
    put_old();
    LogCapture log;
    const std::string body = body_of(kResumeLength);
    FakeHttpServer server(std::vector<FakeHttpServer::Script>{
        ends(cut(whole(body), 1000)), ends(part(body, 1000, kResumeLength))});
    const int rc = fetch(server);
    fake::edit_env([](PlugEnv &h) { h.resolve = nullptr; });
    EXPECT_EQ(rc, kDownloadErrTotal);
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(server.request_at(1, 1000), "") << "a request after the deadline";
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_TRUE(log.contains("download took too long"));
    EXPECT_EQ(file_bytes(), "old");
    EXPECT_EQ(entries(), kOnlyTheName);
}

// A worker stopped during the pause before a continuation removes the new
// file; the continuation then completes into the removed file, whose rename
// fails, so the name keeps its old bytes.
TEST_F(Resume, StopDuringPauseRemovesThePartialFile)
{
    const std::string body = body_of(kResumeLength);
    fake::edit_env([](PlugEnv &h) { h.clock_speed = 5; });  // the 5 s pause: 1 s
    put_old();
    FakeHttpServer server(std::vector<FakeHttpServer::Script>{
        ends(cut(whole(body), 1000)), ends(part(body, 1000, kResumeLength))});
    LogCapture log;
    int rc = 0;
    std::thread fetcher([&] { rc = fetch(server); });
    for (int i = 0; i < 300 && !log.contains("body ended early"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(entries().size(), 2u) << "no new file beside the name";
    download_remove_partial();
    EXPECT_EQ(entries(), kOnlyTheName);
    EXPECT_EQ(server.connections(), 1u) << "not stopped during the pause";
    fetcher.join();
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(rc, kDownloadErrReplace);
    EXPECT_EQ(file_bytes(), "old");
}

// The announced length against the command's fileLength (informative: only
// a log line) and against the room of the file system (refused before any
// body byte is written), through the free-space reading's test hook.
TEST_F(Download, AnnouncedLengthTable)
{
    fake::edit_env([](PlugEnv &h) { h.free_space = fake_free_space; });
    const std::string body = body_of(3000);
    const uint64_t exact = 3000 + kDownloadMinFreeBytes;
    const struct {
        const char *name;
        int32_t file_length;
        bool known;
        uint64_t free_bytes;
        int rc;
        bool differs_line;
    } cases[] = {
        {"as announced, room to spare", 3000, true, uint64_t{1} << 30, 0, false},
        {"fileLength rounded up", 4096, true, uint64_t{1} << 30, 0, true},
        {"the reserve left exactly", 3000, true, exact, 0, false},
        {"one byte short of the reserve", 3000, true, exact - 1, kDownloadErrNoRoom, false},
        {"no room, fileLength much smaller", 100, true, kDownloadMinFreeBytes, kDownloadErrNoRoom,
         true},
        {"free space unknown", 3000, false, 0, kDownloadErrNoRoom, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_old();
        free_known = c.known;
        free_bytes_given = c.free_bytes;
        LogCapture log;
        FakeHttpServer server({ok_header("Content-Length: 3000") + body, false, false});
        char md5[kMd5HexSize] = "untouched";
        EXPECT_EQ(download_file_md5("127.0.0.1", server.port(), "/f", path_.c_str(),
                                    &c.file_length, md5, nullptr),
                  c.rc);
        EXPECT_EQ(log.contains("Content-Length 3000 differs from fileLength " +
                               std::to_string(c.file_length)),
                  c.differs_line);
        if (c.rc == 0) {
            EXPECT_EQ(file_bytes(), body);
            EXPECT_EQ(std::string(md5), fake::md5_hex(body));
        } else {
            EXPECT_EQ(file_bytes(), "old");
            EXPECT_STREQ(md5, "untouched");
            EXPECT_TRUE(log.contains("no room for download"));
        }
        EXPECT_EQ(entries(), kOnlyTheName);
        EXPECT_TRUE(server.wait_client_closed(3000));
    }
}

// A directory put at the name while the body arrives: the rename at the end
// fails with its own line, and the new file is removed.
TEST_F(Download, NameTurnedDirectoryMeanwhile)
{
    fake::edit_env([](PlugEnv &h) { h.free_space = fake_free_space; });
    free_known = true;
    free_bytes_given = uint64_t{1} << 30;
    mkdir_at_room_check = path_.c_str();
    LogCapture log;
    FakeHttpServer server({ok_header("Content-Length: 3000") + body_of(3000), false, false});
    EXPECT_EQ(fetch(server), kDownloadErrReplace);
    EXPECT_TRUE(log.contains("can't replace local file"));
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(entries(), kOnlyTheName);
}

// A file system that refuses the body (a file-size limit stands in for a
// full one) fails the download, whether a write fails while the body arrives
// (more than the write buffer) or only the last one, and leaves the name as
// it was.
TEST_F(Download, WriteFailureIsReported)
{
    for (size_t size : {size_t{3000}, size_t{100000}}) {
        SCOPED_TRACE(size);
        put_old();
        LogCapture log;
        FakeHttpServer server({ok_header("Content-Length: " + std::to_string(size)) + body_of(size),
                               false, false});
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = 2048;
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const int rc = fetch(server);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        EXPECT_EQ(rc, kDownloadErrWrite);
        EXPECT_TRUE(log.contains("can't write local file"));
        EXPECT_EQ(file_bytes(), "old");
        EXPECT_EQ(entries(), kOnlyTheName);
        EXPECT_TRUE(server.wait_client_closed(3000));
    }
}

// The header is logged whole, control bytes escaped: a server cannot forge
// entries or move the terminal; printable text stays as it is.
TEST_F(Download, LogsHeaderEscapedAndLength)
{
    std::string long_head = "HTTP/1.1 200 OK\r\nContent-Length: 1025\r\nX-Pad: ";
    long_head.append(1020 - long_head.size(), 'p');
    long_head += "\r\n\r\n";
    const std::string cases[] = {
        ok_header("Content-Length: 1025"),
        "HTTP/1.1 200 OK\r\nX-Evil: \x1b[40;31m[TREL] fake\nentry\r\nContent-Length: 1025\r\n\r\n",
        long_head,
    };
    for (const std::string &header : cases) {
        SCOPED_TRACE(escaped(header).substr(0, 60));
        LogCapture log;
        FakeHttpServer server({header + body_of(1025), true, false});
        ASSERT_EQ(fetch(server), 0);
        EXPECT_TRUE(log.contains("head " + escaped(header) + "\n"));
        EXPECT_EQ(log.messages().find('\x1b'), std::string::npos);
        EXPECT_EQ(log.messages().find('\r'), std::string::npos);
        EXPECT_TRUE(log.contains("lengthlen 20"));
        EXPECT_TRUE(log.contains("lens = 1025\n"));
    }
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
    {
        // A directory at the name can never be replaced: refused before any
        // traffic, the directory untouched.
        LogCapture log;
        FakeHttpServer server({"", true, false});
        ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
        EXPECT_EQ(fetch(server), kDownloadErrReplace);
        EXPECT_TRUE(log.contains("can't replace local file"));
        EXPECT_FALSE(server.wait_accepted(200)) << "connected despite the directory";
        EXPECT_EQ(entries(), kOnlyTheName);
        EXPECT_EQ(rmdir(path_.c_str()), 0);
    }
    EXPECT_EQ(download_file("127.0.0.1", FakeHttpServer::closed_port(), "/f", path_.c_str()), -6);
    EXPECT_EQ(download_file("127.0.0.1", 0, "/f", path_.c_str()), -6);
    EXPECT_EQ(download_file("127.0.0.1", 65536, "/f", path_.c_str()), -6);
    EXPECT_EQ(download_file("", 80, "/f", path_.c_str()), -6);
    {
        // A CR LF in the path would add a header field of its own.
        FakeHttpServer server({"", true, false});
        EXPECT_EQ(download_file("127.0.0.1", server.port(), "/f\r\nX-Evil: 1", path_.c_str()), -10);
        EXPECT_EQ(download_file("127.0.0.1", server.port(), "f", path_.c_str()), -10);
        EXPECT_FALSE(server.wait_accepted(200));
    }
    EXPECT_TRUE(entries().empty());
}

// A name with many addresses (more than a fixed lookup buffer holds) is
// resolved like the transport resolves it, and the download goes to its
// first address.
TEST_F(Download, NameWithManyAddresses)
{
    fake::ManyAddressesResolver resolver(300);
    const std::string body = body_of(3000);
    FakeHttpServer server({ok_header("Content-Length: 3000") + body, false, false});
    EXPECT_EQ(download_file(fake::kManyAddressesName, server.port(), "/f", path_.c_str()), 0);
    EXPECT_EQ(file_bytes(), body);
    EXPECT_GT(fake::many_addresses_erange.load(), 0);
}

// With standard input closed the download's socket comes back as descriptor
// 0, which the client's record reads as "no socket": the download still
// succeeds, and afterwards descriptor 0 is free again and no descriptor is
// left open.
TEST_F(Download, SocketOnDescriptorZero)
{
    const std::string body = body_of(3000);
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    const int fds_before = count_fds();
    int rc;
    bool zero_free;
    {
        FakeHttpServer server({ok_header("Content-Length: 3000") + body, false, false});
        close(0);
        rc = fetch(server);
        zero_free = fcntl(0, F_GETFD) == -1 && errno == EBADF;
        dup2(saved_stdin, 0);
        EXPECT_TRUE(server.wait_client_closed(3000));
    }
    close(saved_stdin);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(zero_free);
    EXPECT_EQ(file_bytes(), body);
    EXPECT_EQ(count_fds(), fds_before - 1);  // saved_stdin was counted before
}

// What a worker removes on its way out: the new file of the download in
// progress, and only while it is in progress. The download, going on after
// its file was removed, fails at its rename and leaves the name alone.
TEST_F(Download, PartialFileRemovedOnlyWhileInProgress)
{
    const std::string head = ok_header("Content-Length: 3000");
    const std::string body = body_of(3000);
    put_old();
    download_set_timeout_ms(5000);
    FakeHttpServer server({head + body, false, true});
    int rc = 0;
    std::thread fetcher([&] { rc = fetch(server); });
    ASSERT_TRUE(server.wait_accepted(3000));
    std::vector<std::string> during;
    for (int i = 0; i < 300 && during.size() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        during = entries();
    }
    ASSERT_EQ(during.size(), 2u) << "no new file beside the name";
    const std::string partial = dir_ + "/" + (during[0] == "plug_download" ? during[1] : during[0]);
    download_remove_partial();
    EXPECT_EQ(entries(), kOnlyTheName);
    server.release();
    fetcher.join();
    EXPECT_EQ(rc, kDownloadErrReplace);
    EXPECT_EQ(file_bytes(), "old");

    // Once the download has ended its name is no longer removed, whatever
    // holds it now.
    std::ofstream(partial, std::ios::binary) << "someone's";
    download_remove_partial();
    EXPECT_EQ(fake::read_file(partial), "someone's");
}

// The sweep at a worker's start: old regular files of the daemon's user that
// carry the download's own temporary name go; every other entry stays.
TEST_F(Download, StaleFilesTable)
{
    const time_t now = 1700000000;  // given to the sweep, so no clock is read
    enum Kind { kFile, kLink, kDir, kFifo };
    const struct {
        const char *name;   // entry in the test's directory
        Kind kind;
        bool foreign;       // owned by another user (needs root)
        int64_t age_s;      // now minus the entry's modification time
        bool removed;
    } cases[] = {
        {"plug_download.Ab3xZ9", kFile, false, 2 * 3600, true},
        {"plug_download.000000", kFile, false, kDownloadStaleAge_s, true},
        {"plug_download.zzzzzz", kFile, false, kDownloadStaleAge_s - 1, false},
        {"plug_download.fresh0", kFile, false, 10, false},
        {"plug_download.future", kFile, false, -3600, false},
        {"plug_download.Other1", kFile, true, 2 * 3600, false},
        {"plug_download.Link01", kLink, false, 2 * 3600, false},
        {"plug_download.Dir001", kDir, false, 2 * 3600, false},
        {"plug_download.Fifo01", kFifo, false, 2 * 3600, false},
        {"plug_download", kFile, false, 2 * 3600, false},
        {"plug_download.abcde", kFile, false, 2 * 3600, false},
        {"plug_download.abcdefg", kFile, false, 2 * 3600, false},
        {"plug_download.ab-def", kFile, false, 2 * 3600, false},
        {"plug_download2.abcdef", kFile, false, 2 * 3600, false},
        {"xplug_download.abcdef", kFile, false, 2 * 3600, false},
        {"plugstatus.abcdef", kFile, false, 2 * 3600, false},
        {"target", kFile, false, 2 * 3600, false},  // what the link points to
    };
    int want_removed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name;
        switch (c.kind) {
        case kFile:
            std::ofstream(path, std::ios::binary) << "bytes";
            break;
        case kLink:
            ASSERT_EQ(symlink((dir_ + "/target").c_str(), path.c_str()), 0);
            break;
        case kDir:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        }
        if (c.foreign && geteuid() == 0) {
            ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
        }
        const time_t at = static_cast<time_t>(now - c.age_s);
        const struct timespec times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        want_removed += c.removed;
    }

    LogCapture log;
    const int removed = download_remove_stale(path_.c_str(), now);
    const std::vector<std::string> left = entries();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool gone = std::find(left.begin(), left.end(), c.name) == left.end();
        if (c.foreign && geteuid() != 0)
            continue;  // without root it is this user's file
        EXPECT_EQ(gone, c.removed);
        // Each message ends in the separator: the whole name, not a prefix.
        EXPECT_EQ(log.messages().find("removed stale download " + dir_ + "/" + c.name + "\x1f") !=
                      std::string::npos,
                  c.removed);
    }
    if (geteuid() == 0) {
        EXPECT_EQ(removed, want_removed);
    }
    EXPECT_EQ(fake::read_file(dir_ + "/target"), "bytes");
    EXPECT_EQ(download_remove_stale((dir_ + "/no-such-dir/plug_download").c_str(), now), -1);
}

} // namespace
