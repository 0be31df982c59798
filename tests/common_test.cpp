// Console log, byte order, clock, text helpers, shared files and the
// network helper.
#include <gtest/gtest.h>

#include <regex>
#include <atomic>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake/files.h"
#include "fake/environment.h"
#include "log.h"
#include "clock.h"
#include "common.h"
#include "sharedfiles.h"
#include "net.h"
#include "fake/log_capture.h"
#include "fake/loopback_peer.h"
#include "fake/resolver.h"

namespace {

std::string pid_text() { return std::to_string(getpid()); }

TEST(ConsoleLog, InfoAndErrorEntriesAreExactBytes)
{
    LogCapture log;
    console_log(LOG_INFO, "tcpqueue", 42, "over %s", "flow");
    console_log_line(LOG_ERROR, "plug", 7, "bad\n");
    const std::string expected = "\033[40;37m[TREL] [tcpqueue:42](" + pid_text() +
                                 "): over flow\033[0m\n"
                                 "\033[40;31m[TREL] [plug:7](" +
                                 pid_text() + "): bad\n\n\033[0m\n";
    EXPECT_EQ(log.text(), expected);
}

// Puts a log form in force for a test's scope and the console form back.
struct LogForm {
    explicit LogForm(int form, bool quiet = false) { console_log_set_form(form, quiet); }
    ~LogForm() { console_log_set_form(kLogFormConsole, false); }
};

// The journal form: one line per entry, "<N>" priority, no colour codes, no
// empty line, the message's own line breaks escaped; the failures the
// gateway's texts log as info at 4.
TEST(ConsoleLog, JournalFormLinesAndPriorities)
{
    const std::string p = "](" + pid_text() + "): ";
    struct Case {
        const char *name;
        int level;
        bool line_form;
        const char *message;
        std::string expected;
    } cases[] = {
        {"info", LOG_INFO, false, "over flow", "<6>[TREL] [m:1" + p + "over flow\n"},
        {"error", LOG_ERROR, true, "########Error wrong param(s).\n",
         "<3>[TREL] [m:1" + p + "########Error wrong param(s).\n"},
        {"own warning", LOG_ERROR, false, "warning: no --sn",
         "<4>[TREL] [m:1" + p + "warning: no --sn\n"},
        {"own line breaks", LOG_INFO, false, "######## VERSION = 01.00.01.00 \n\n",
         "<6>[TREL] [m:1" + p + "######## VERSION = 01.00.01.00 \n"},
        {"inner line breaks escaped", LOG_INFO, false,
         "!\n!\n########ERROR: PIN is empty, plese check your plug.conf!\n!",
         "<4>[TREL] [m:1" + p +
             "!\\n!\\n########ERROR: PIN is empty, plese check your plug.conf!\\n!\n"},
        {"heart beep error", LOG_INFO, true, "heart beep error",
         "<4>[TREL] [m:1" + p + "heart beep error\n"},
        {"resolve failure", LOG_INFO, false, "######## gethostbyname error for host:x\n",
         "<4>[TREL] [m:1" + p + "######## gethostbyname error for host:x\n"},
        {"connect failure", LOG_INFO, false, "connect to 10.0.0.1:80 failed: refused",
         "<4>[TREL] [m:1" + p + "connect to 10.0.0.1:80 failed: refused\n"},
        {"get_server_ip", LOG_INFO, true, "######## ERROR: get_server_ip failed.\n",
         "<4>[TREL] [m:1" + p + "######## ERROR: get_server_ip failed.\n"},
        {"network error", LOG_INFO, true, "net error reconnect",
         "<4>[TREL] [m:1" + p + "net error reconnect\n"},
        {"download 404", LOG_INFO, false, "found", "<4>[TREL] [m:1" + p + "found\n"},
        {"control bytes", LOG_INFO, false, "a\tb\x1b[2Jc",
         "<6>[TREL] [m:1" + p + "a\\tb\\x1b[2Jc\n"},
    };
    LogForm form(kLogFormJournal);
    for (const Case &c : cases) {
        LogCapture log;
        if (c.line_form)
            console_log_line(c.level, "m", 1, c.message);
        else
            console_log(c.level, "m", 1, "%s", c.message);
        EXPECT_EQ(log.text(), c.expected) << c.name;
    }
}

// The plain form: the same line with a time stamp instead of a priority;
// the prepared entries of the signal handlers get theirs when written.
TEST(ConsoleLog, PlainFormLinesCarryATimeStamp)
{
    // The UTC day as the system's clock gives it, before and after logging
    // (a test run across midnight sees either).
    auto utc_day = [] {
        time_t now = time(nullptr);
        struct tm tm;
        gmtime_r(&now, &tm);
        char day[16];
        strftime(day, sizeof(day), "%Y-%m-%dT", &tm);
        return std::string(day);
    };
    const std::string day_before = utc_day();
    LogForm form(kLogFormPlain);
    LogCapture log;
    console_log(LOG_ERROR, "m", 2, "two\nlines\n");
    char prepared[128];
    console_format_line(prepared, sizeof(prepared), LOG_INFO, "m", 3, "worker ends on SIGTERM\n");
    console_write_entry(prepared);
    const std::string text = log.text();
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
    const std::string pid = "\\(" + pid_text() + "\\): ";
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "\\[TREL\\] \\[m:2\\]" + pid +
                                                  "two\\\\nlines\n" + stamp +
                                                  "\\[TREL\\] \\[m:3\\]" + pid +
                                                  "worker ends on SIGTERM\n")))
        << text;
    const std::string day_after = utc_day();
    EXPECT_TRUE(text.compare(0, 11, day_before) == 0 || text.compare(0, 11, day_after) == 0)
        << text;
}

TEST(ConsoleLog, OverlongMessageIsCutButEntryStaysClosed)
{
    LogCapture log;
    std::string big(3 * kLogEntryMax, 'x');
    console_log(LOG_INFO, "common", 1, "%s", big.c_str());
    const std::string text = log.text();
    EXPECT_LE(text.size(), kLogEntryMax);
    EXPECT_EQ(text.substr(text.size() - 5), "\033[0m\n");
}

// Entries of several threads at once must each arrive whole.
TEST(ConsoleLog, EntriesOfThreadsNeverInterleave)
{
    LogCapture log;
    constexpr int kThreads = 4, kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            std::string msg(200, static_cast<char>('a' + t));
            for (int i = 0; i < kEntries; i++)
                console_log(LOG_INFO, "common", t, "%s\n", msg.c_str());
        });
    }
    for (auto &th : threads)
        th.join();
    const std::string text = log.text();
    size_t pos = 0;
    int entries = 0;
    const std::string head = "\033[40;37m[TREL] [common:";
    while (pos < text.size()) {
        ASSERT_EQ(text.compare(pos, head.size(), head), 0) << "entry " << entries;
        size_t body = text.find("): ", pos) + 3;
        char c = text[body];
        ASSERT_EQ(text.compare(body, 200, std::string(200, c)), 0);
        ASSERT_EQ(text.compare(body + 200, 6, "\n\033[0m\n"), 0);
        pos = body + 206;
        entries++;
    }
    EXPECT_EQ(entries, kThreads * kEntries);
}

TEST(ByteOrder, ProbeMatchesTheHost)
{
    LogCapture log;
    EXPECT_EQ(probe_endianness(), 0);
    uint16_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    EXPECT_TRUE(log.contains(first == 1 ? "): xiaoduan\n" : "): daduan\n"));
}

TEST(Clock, CompressedTimeShortensPausesAndSpeedsTheClock)
{
    plug_set_env(nullptr);
    fake::set_clock_speed(1000);
    time_t before = clock_time();
    clock_sleep_s(10);  // 10 ms of real time
    EXPECT_GE(clock_time() - before, 9);
    // Back at real speed the clock keeps the lead it built up...
    const time_t compressed = clock_time();
    fake::set_clock_speed(1);
    EXPECT_GE(clock_time(), compressed);
    // ...until the default record puts the system's clock back.
    plug_set_env(nullptr);
    EXPECT_LE(std::abs(clock_time() - time(nullptr)), 1);
}

// The monotonic reading runs compressed like the pauses, goes on across a
// change of speed, and ignores a step of the wall clock; the step shows in
// clock_time only, wrapped to the low 32 bits where time_t has 32.
TEST(Clock, MonotonicReadingIgnoresWallClockSteps)
{
    plug_set_env(nullptr);
    fake::set_clock_speed(1000);
    const int64_t mono = clock_mono_s();
    const int64_t wall = clock_time();
    fake::set_wall_offset(-INT64_C(86400));
    EXPECT_LE(std::abs(static_cast<int64_t>(clock_time()) + 86400 - wall), 2);
    clock_sleep_s(10);
    EXPECT_GE(clock_mono_s() - mono, 9);
    EXPECT_LT(clock_mono_s() - mono, 1000);
    const int64_t compressed = clock_mono_s();
    fake::set_clock_speed(1);
    EXPECT_GE(clock_mono_s(), compressed);

    const int64_t wrap = INT64_C(2147483648) + 5;  // 2038-01-19 03:14:13 UTC
    fake::set_wall_offset(0);
    fake::set_wall_offset(wrap - static_cast<int64_t>(clock_time()));
    const uint32_t low = static_cast<uint32_t>(clock_time());
    EXPECT_LE(low - static_cast<uint32_t>(wrap), 1u);
    plug_set_env(nullptr);
    EXPECT_LE(std::abs(clock_time() - time(nullptr)), 1);
}

// A test speeds up a long idle stretch of a running daemon: the speed
// changes while other threads read the clock. Neither clock may go back at
// a change (a heartbeat's time field or a span measured across it would),
// nor jump ahead of what the speeds in force allow.
TEST(Clock, SpeedChangesWhileThreadsReadKeepBothClocksContinuous)
{
    plug_set_env(nullptr);
    const unsigned speeds[] = {100, 3600, 1, 1000, 100, 7200, 50};
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::atomic<long> readings{0};
    auto reader = [&] {
        int64_t last_mono = clock_mono_scaled_ms();
        int64_t last_wall = clock_time();
        while (!stop.load()) {
            const int64_t mono = clock_mono_scaled_ms();
            const int64_t wall = clock_time();
            if (mono < last_mono || wall < last_wall)
                backwards.fetch_add(1);
            last_mono = mono;
            last_wall = wall;
            readings.fetch_add(1);
        }
    };
    std::thread a(reader), b(reader);
    const int64_t mono_start = clock_mono_scaled_ms();
    const int64_t real_start = clock_mono_ms();
    const time_t wall_start = clock_time();
    for (int i = 0; i < 140; ++i) {
        fake::set_clock_speed(speeds[i % (sizeof(speeds) / sizeof(speeds[0]))]);
        usleep(2000);
    }
    stop.store(true);
    a.join();
    b.join();
    const int64_t real_ms = clock_mono_ms() - real_start;
    const int64_t mono_ms = clock_mono_scaled_ms() - mono_start;
    const int64_t wall_s = clock_time() - wall_start;
    plug_set_env(nullptr);
    EXPECT_GT(readings.load(), 1000);
    EXPECT_EQ(backwards.load(), 0);
    // Ahead at most as the fastest speed allows, and the wall clock keeps
    // pace with the monotonic one (the same line, plus the system's own
    // time, which runs like the real monotonic clock).
    EXPECT_LE(mono_ms, real_ms * 7200);
    EXPECT_GE(mono_ms, real_ms);
    EXPECT_LE(std::abs(wall_s - mono_ms / 1000), 2);
}

}  // namespace

namespace {

TEST(LogEscape, ControlBytesAreEscapedOtherTextStays)
{
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "version 1.2 \"ok\" \\ path", "version 1.2 \"ok\" \\ path"},
        {"crlf", "a\r\nb", "a\\r\\nb"},
        {"escape sequence", "\033[40;37m[TREL]", "\\x1b[40;37m[TREL]"},
        {"tab, nul and del", std::string("x\ty\0z\x7f", 6), "x\\ty\\x00z\\x7f"},
        {"high bytes stay", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"valid multibyte text stays",
         "Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
         "Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"},
        // Terminals act on C1 controls as on ESC: U+009B and a raw 0x9B are
        // both a CSI.
        {"c1 csi", "a\xc2\x9b" "31mb", "a\\xc2\\x9b31mb"},
        {"c1 first and last", "\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        {"raw 0x9b", "\x9b" "2J", "\\x9b2J"},
        // Bidirectional overrides reorder what follows on the screen.
        {"bidi overrides", "x\xe2\x80\xaa\xe2\x80\xaey\xe2\x81\xa6\xe2\x81\xa9",
         "x\\xe2\\x80\\xaa\\xe2\\x80\\xaey\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        {"neighbours of the overrides stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // Bytes that are no UTF-8: each escaped, the text around them kept.
        {"stray continuation", "a\x80\xbf" "b", "a\\x80\\xbfb"},
        {"truncated sequences", "\xe4\xb8 \xf0\x9f\x98", "\\xe4\\xb8 \\xf0\\x9f\\x98"},
        {"truncated at the end", "ok\xe4", "ok\\xe4"},
        {"overlongs", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
         "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\xff", "\\xf4\\x90\\x80\\x80\\xf5\\xff"},
    };
    for (const Case &c : cases) {
        char out[kLogEscapedSize];
        EXPECT_EQ(std::string(log_escape(c.in.data(), c.in.size(), out, sizeof(out))), c.out)
            << c.name;
    }
}

TEST(LogEscape, LongOrWholeEscapedTextIsBoundedAndMarked)
{
    char out[kLogEscapedSize];
    std::string ctl(3 * kLogFieldMax, '\x01');
    std::string got = log_escape(ctl.data(), ctl.size(), out, sizeof(out));
    EXPECT_EQ(got.size(), kLogFieldMax * 4 + 3);
    EXPECT_EQ(got.substr(got.size() - 3), "...");

    // Bytes that are no UTF-8 cost no more than control bytes.
    std::string stray(3 * kLogFieldMax, '\x80');
    got = log_escape(stray.data(), stray.size(), out, sizeof(out));
    EXPECT_EQ(got.size(), kLogFieldMax * 4 + 3);

    // A character that straddles the kLogFieldMax cut is left out whole.
    std::string wide = std::string(kLogFieldMax - 1, 'a') + "\xe4\xb8\xad" + "tail";
    got = log_escape(wide.data(), wide.size(), out, sizeof(out));
    EXPECT_EQ(got, std::string(kLogFieldMax - 1, 'a') + "...");

    // A small buffer never receives a cut escape nor part of a character.
    char small[8];
    EXPECT_EQ(std::string(log_escape("ab\x01", 3, small, sizeof(small))), "ab\\x01");
    EXPECT_EQ(std::string(log_escape("abcd\x01", 5, small, sizeof(small))), "abcd");
    EXPECT_EQ(std::string(log_escape("abcde\xc3\xbc", 7, small, sizeof(small))), "abcde\xc3\xbc");
    EXPECT_EQ(std::string(log_escape("abcdef\xc3\xbc", 8, small, sizeof(small))), "abcdef");
    EXPECT_EQ(std::string(log_escape("a\xc2\x9b", 3, small, sizeof(small))), "a");
}

class FileReplaceTest : public fake::TempDirTest {
protected:
    FileReplaceTest() : TempDirTest("/tmp/plug_replace_XXXXXX", "target") {}
    std::string read(const std::string &p)
    {
        FILE *f = fopen(p.c_str(), "rb");
        if (f == nullptr)
            return "<absent>";
        char buf[256];
        size_t n = fread(buf, 1, sizeof(buf), f);
        fclose(f);
        return std::string(buf, n);
    }
    // Only the target (and what the test planted) may be left.
    size_t entries() { return fake::dir_entries(dir_).size(); }
};

TEST_F(FileReplaceTest, EachPriorStateIsReplacedNeverFollowed)
{
    struct Case {
        const char *name;
        void (*plant)(const std::string &path, const std::string &other);
    } cases[] = {
        {"absent", [](const std::string &, const std::string &) {}},
        {"own file",
         [](const std::string &p, const std::string &) {
             FILE *f = fopen(p.c_str(), "w");
             fputs("old", f);
             fclose(f);
         }},
        {"link to another file",
         [](const std::string &p, const std::string &o) { ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0); }},
        {"world-writable file",
         [](const std::string &p, const std::string &) {
             FILE *f = fopen(p.c_str(), "w");
             fclose(f);
             chmod(p.c_str(), 0666);
         }},
        {"fifo", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    };
    for (const Case &c : cases) {
        const std::string other = dir_ + "/other";
        FILE *f = fopen(other.c_str(), "w");
        fputs("precious", f);
        fclose(f);
        c.plant(path_, other);
        EXPECT_EQ(file_replace_all(path_.c_str(), "104", 3), 0) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
        EXPECT_EQ(st.st_uid, geteuid()) << c.name;
        EXPECT_EQ(read(path_), "104") << c.name;
        EXPECT_EQ(read(other), "precious") << c.name;
        EXPECT_EQ(entries(), 2u) << c.name;
        unlink(path_.c_str());
        unlink(other.c_str());
    }
}

TEST_F(FileReplaceTest, DirectoryAtTheNameFailsAndLeavesNothing)
{
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    EXPECT_EQ(file_replace_all(path_.c_str(), "1", 1), kFileReplaceRename);
    EXPECT_EQ(entries(), 1u);

    FileReplace fr;
    ASSERT_EQ(file_replace_begin(&fr, (dir_ + "/partial").c_str()), 0);
    ASSERT_EQ(file_replace_write(&fr, "half", 4), 0);
    file_replace_abort(&fr);
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(read(dir_ + "/partial"), "<absent>");
}

} // namespace

namespace {

// The lookup grows its buffer until the answer fits: a name with many
// addresses (a round-robin name of a large platform) resolves like a name
// with one, and an answer larger than the largest buffer fails rather than
// growing without end.
TEST(NetResolve, GrowsItsBufferUntilTheAnswerFits)
{
    struct Case {
        const char *name;
        int addresses;
        int rc;
        bool grew;  // the first buffer was too small
    } cases[] = {
        {"one address", 1, 0, false},
        {"300 addresses", 300, 0, true},
        {"the largest name server answer", 4096, 0, true},
        {"more than the largest buffer holds", 40000, kNetResolveFailed, true},
    };
    for (const Case &c : cases) {
        fake::ManyAddressesResolver resolver(c.addresses);
        NetAddress found;
        int h_err = -7;
        EXPECT_EQ(net_resolve(fake::kManyAddressesName, &found, &h_err), c.rc) << c.name;
        EXPECT_EQ(fake::many_addresses_erange.load() > 0, c.grew) << c.name;
        EXPECT_LE(fake::many_addresses_largest.load(), kNetResolveBufMax) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(h_err, 0) << c.name;
            EXPECT_EQ(found.ipv4, htonl(INADDR_LOOPBACK)) << c.name;
            EXPECT_STREQ(found.name, fake::kManyAddressesName) << c.name;
        }
    }
}

// Every other name goes to the real resolver: a dotted address needs no
// query, an impossible name fails with the resolver's reason.
TEST(NetResolve, DottedAddressesAndFailures)
{
    NetAddress found;
    int h_err = -7;
    ASSERT_EQ(net_resolve("127.0.0.1", &found, &h_err), 0);
    EXPECT_EQ(found.ipv4, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(found.name, "127.0.0.1");
    EXPECT_EQ(h_err, 0);

    // A label longer than 63 characters fails in the resolver itself.
    const std::string bad = std::string(70, 'a') + ".invalid";
    EXPECT_EQ(net_resolve(bad.c_str(), &found, &h_err), kNetResolveFailed);
    EXPECT_NE(h_err, 0);
    EXPECT_STRNE(net_resolve_error(h_err), "");
    EXPECT_EQ(net_resolve(nullptr, &found, nullptr), kNetResolveFailed);
}

// A worker started with standard descriptors closed gets its sockets above
// them: not on 0 (read as "no socket"), nor on 2 (where the C library
// writes), and close-on-exec.
TEST(NetSocket, NeverOnAStandardDescriptor)
{
    const int saved_in = dup(0);
    const int saved_err = dup(2);
    ASSERT_GE(saved_in, 0);
    ASSERT_GE(saved_err, 0);
    close(0);
    close(2);
    const int first = net_socket();
    const int second = net_socket();
    const bool zero_free = fcntl(0, F_GETFD) == -1;
    const bool two_free = fcntl(2, F_GETFD) == -1;
    const int first_flags = first >= 0 ? fcntl(first, F_GETFD) : -1;
    dup2(saved_in, 0);
    dup2(saved_err, 2);
    close(saved_in);
    close(saved_err);
    EXPECT_GE(first, kNetFdFloor);
    EXPECT_GE(second, kNetFdFloor);
    EXPECT_TRUE(zero_free);
    EXPECT_TRUE(two_free);
    EXPECT_NE(first_flags & FD_CLOEXEC, 0);
    if (first >= 0)
        close(first);
    if (second >= 0)
        close(second);
}

// The connect's three endings: a refused one at once, one to a server that
// never answers at its bound, and one in progress at a stop, within a tenth
// of a second or so; a stop already given refuses to start. The descriptor
// keeps its blocking mode.
TEST(NetConnect, BoundedAndEndedByAStop)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    LoopbackPeer closed;
    const int closed_port = closed.port();
    closed.stop_listening();
    int fd = net_socket();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(net_connect(fd, loopback, closed_port, 1000, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    fd = net_socket();
    EXPECT_EQ(net_connect(fd, loopback, silent.port(), 200, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(fd);

    std::atomic<int32_t> stop{0};
    fd = net_socket();
    int rc = 0, err = 0;
    std::thread connecting([&] {
        rc = net_connect(fd, loopback, silent.port(), 60000, &stop);
        err = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stopped_at = std::chrono::steady_clock::now();
    stop = 1;
    connecting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_EQ(net_connect(fd, loopback, silent.port(), 60000, &stop), -1);
    EXPECT_EQ(errno, ECANCELED);
    close(fd);
}

} // namespace
