// Console log, byte order, INI reader, configuration path and the network
// helper.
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
#include "fake/hooks.h"
#include "common.h"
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

class ConfFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(path_, sizeof(path_), "/tmp/plug-conf-test-%d.conf", static_cast<int>(getpid()));
        conf_ = ConfReader{path_, false};
    }
    void TearDown() override { unlink(path_); }
    void write(const std::string &content)
    {
        FILE *f = fopen(path_, "w");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    char path_[64];
    ConfReader conf_;
};

struct IniCase {
    const char *name;
    const char *file;
    const char *section;
    const char *key;
    const char *default_str;
    size_t size;
    int result;
    const char *value;  // expected buffer; "<unchanged>" when not written
};

TEST_F(ConfFile, ReadsByTheLooseMatchingRules)
{
    const std::string v200(200, 'v');
    const std::string line200 = "[Dev]\nSN=" + v200 + "\n";
    const IniCase cases[] = {
        {"plain", "[Dev]\nSN=ABC\n", "Dev", "SN", "", 128, 0, "ABC"},
        {"section as substring", "[MyDevice]\nSN=ABC\n", "Dev", "SN", "", 128, 0, "ABC"},
        {"bracket ends the section", "[Dev]\nSN=A\nX=[y]\nSN=B\n", "Dev", "SN", "", 128, 0, "A"},
        {"second section never read", "[Dev]\n[Other]\n[Dev]\nSN=B\n", "Dev", "SN", "", 128, 0, ""},
        {"key before any section", "SN=ABC\n[Dev]\n", "Dev", "SN", "dflt", 128, 0, "dflt"},
        {"last match wins", "[Dev]\nSN=ABC\nMYSN=XYZ\n", "Dev", "SN", "", 128, 0, "XYZ"},
        {"trimming", "[Dev]\nSN = ABC  \r\n", "Dev", "SN", "", 128, 0, "ABC"},
        {"tab belongs to value", "[Dev]\nSN=\tABC\n", "Dev", "SN", "", 128, 0, "\tABC"},
        {"inner spaces kept", "[Dev]\nSN=A B C\n", "Dev", "SN", "", 128, 0, "A B C"},
        {"empty value is not found", "[Dev]\nSN=\n", "Dev", "SN", "", 128, 0, ""},
        {"no equals stops, earlier kept", "[Dev]\nSN=A\nSN\nSN=B\n", "Dev", "SN", "", 128, 0, "A"},
        {"no equals stops, default", "[Dev]\nSN\nSN=B\n", "Dev", "SN", "d", 128, 0, "d"},
        {"comments", "[Dev]\n#SN=A\n  \t#SN=B\n", "Dev", "SN", "d", 128, 0, "d"},
        {"semicolon is no comment", "[Dev]\n;SN=ABC\n", "Dev", "SN", "", 128, 0, "ABC"},
        {"cut to the buffer", line200.c_str(), "Dev", "SN", "", 128, 0, nullptr},
        {"missing key, no default", "[Dev]\nPIN=1\n", "Dev", "SN", nullptr, 128, -1, "<unchanged>"},
        {"case sensitive", "[dev]\nsn=ABC\n", "Dev", "SN", "d", 128, 0, "d"},
    };
    for (const IniCase &c : cases) {
        write(c.file);
        char out[128];
        strcpy(out, "<unchanged>");
        LogCapture log;
        EXPECT_EQ(conf_read_string(&conf_, c.section, c.key, c.default_str, out, c.size), c.result)
            << c.name;
        if (c.value != nullptr) {
            EXPECT_STREQ(out, c.value) << c.name;
        } else {
            EXPECT_EQ(std::string(out), v200.substr(0, 127)) << c.name;
        }
        if (c.result == -1) {
            EXPECT_TRUE(log.contains("Not find Key=\"SN\" and no default_str to use.")) << c.name;
        }
    }
}

TEST_F(ConfFile, MissingFileGivesTheDefaultAndMinusOne)
{
    unlink(path_);
    LogCapture log;
    char out[16] = "old";
    EXPECT_EQ(conf_read_string(&conf_, "Protool", "PORT", "6033", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "6033");
    EXPECT_TRUE(log.contains("Can not fopen(\"" + std::string(path_) + "\")."));
    EXPECT_EQ(conf_read_string(&conf_, "Protool", "PORT", nullptr, out, sizeof(out)), -1);
    EXPECT_TRUE(log.contains("Not find Key=\"PORT\" and no default_str to use."));
}

// What cannot be read safely is handled like a missing file, promptly; what
// is read is read by lines of at most kConfLineMax - 1 characters, the rest
// of a longer line dropped.
TEST_F(ConfFile, TakesOnlyWhatItCanHandle)
{
    const std::string big_tail = "#" + std::string(kConfFileMax, 'x') + "\n";
    const std::string fill_to_max = "[Dev]\nSN=ABC\n#" + std::string(kConfFileMax - 15, 'x') + "\n";
    const std::string long_comment = "[Dev]\nSN=GOOD\n#" + std::string(515, 'x') + "SN=EVIL\n";
    const std::string long_value = "[Dev]\nSN=" + std::string(600, 'v') + "SN=TAIL\n";
    const std::string after_long = "[Dev]\n#" + std::string(600, 'x') + "\nSN=NEXT\n";
    const std::string long_last = "[Dev]\n#" + std::string(600, 'x') + "SN=EVIL";
    struct Case {
        const char *name;
        void (*plant)(const char *path, const std::string &content);
        std::string content;
        int result;
        std::string value;
        const char *message;  // "@" stands for the path; null: none expected
    } cases[] = {
        {"fifo", [](const char *p, const std::string &) { ASSERT_EQ(mkfifo(p, 0644), 0); }, "",
         -1, "dflt", "Can not read(\"@\"): not a regular file."},
        {"link to /dev/zero",
         [](const char *p, const std::string &) { ASSERT_EQ(symlink("/dev/zero", p), 0); }, "",
         -1, "dflt", "Can not read(\"@\"): not a regular file."},
        {"directory", [](const char *p, const std::string &) { ASSERT_EQ(mkdir(p, 0755), 0); },
         "", -1, "dflt", "Can not read(\"@\"): not a regular file."},
        {"oversized file", nullptr, "[Dev]\nSN=ABC\n" + big_tail, -1, "dflt",
         "Can not read(\"@\"): larger than 65536 bytes."},
        {"file of exactly the limit", nullptr, fill_to_max, 0, "ABC", nullptr},
        {"tail of a long comment line", nullptr, long_comment, 0, "GOOD", nullptr},
        {"tail of a long last line", nullptr, long_last, 0, "dflt", nullptr},
        {"tail of a long value line", nullptr, long_value, 0, std::string(127, 'v'), nullptr},
        {"line after a long line", nullptr, after_long, 0, "NEXT", nullptr},
    };
    ASSERT_EQ(fill_to_max.size(), kConfFileMax);
    for (const Case &c : cases) {
        if (c.plant != nullptr) {
            c.plant(path_, c.content);
        } else {
            write(c.content);
        }
        char out[128] = "old";
        LogCapture log;
        // A FIFO that blocked the reader would end the test here, not hang it.
        alarm(10);
        EXPECT_EQ(conf_read_string(&conf_, "Dev", "SN", "dflt", out, sizeof(out)), c.result) << c.name;
        alarm(0);
        EXPECT_EQ(std::string(out), c.value) << c.name;
        if (c.message != nullptr) {
            std::string expected = c.message;
            expected.replace(expected.find('@'), 1, path_);
            EXPECT_TRUE(log.contains(expected)) << c.name << "\n" << log.messages();
        }
        remove(path_);
    }
}

static size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// A file someone else could have written is refused like an unreadable
// one (the defaults apply), with one line of its own per reader.
TEST_F(ConfFile, RefusesAFileOthersMayWriteOncePerPath)
{
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;          // changed only when the test runs as root
        int result;
        const char *value;
        const char *refusal;  // null: read, no refusal
    } cases[] = {
        {"own file", 0644, 0, 0, "ABC", nullptr},
        {"group may write", 0664, 0, 0, "ABC", nullptr},
        {"writable by others", 0666, 0, -1, "dflt",
         "refused: writable by other users; whoever can write it"},
        {"writable by others, read-only for us", 0602, 0, -1, "dflt",
         "refused: writable by other users"},
        {"another user's file", 0644, 4242, -1, "dflt",
         "refused: owned by uid 4242, neither the daemon's user nor root"},
    };
    for (const Case &c : cases) {
        if (c.owner != 0 && geteuid() != 0)
            continue;
        conf_ = ConfReader{path_, false};  // as at the start of a child
        write("[Dev]\nSN=ABC\n");
        ASSERT_EQ(chmod(path_, c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(path_, c.owner, 0), 0);
        }
        LogCapture log;
        char out[16] = "old";
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(conf_read_string(&conf_, "Dev", "SN", "dflt", out, sizeof(out)), c.result)
                << c.name;
        EXPECT_STREQ(out, c.value) << c.name;
        const std::string text = log.messages();
        const size_t refusals = count_of(text, "config file \"" + std::string(path_) + "\" refused");
        EXPECT_EQ(refusals, c.refusal ? 1u : 0u) << c.name << "\n" << text;
        EXPECT_EQ(text.find("Can not fopen"), std::string::npos) << c.name;
        if (c.refusal != nullptr) {
            EXPECT_TRUE(log.contains(c.refusal)) << c.name << "\n" << text;
            ConfScan scan;
            EXPECT_EQ(conf_scan(path_, "Dev", "SN", out, sizeof(out), &scan), -1) << c.name;
            EXPECT_EQ(scan.file, kConfFileUnsafe) << c.name;
            // A new child has a new reader and says so again.
            conf_ = ConfReader{path_, false};
            conf_read_string(&conf_, "Dev", "SN", "", out, sizeof(out));
            EXPECT_EQ(count_of(log.messages(), "refused"), 2u) << c.name;
        }
        chmod(path_, 0600);
        remove(path_);
    }
}

TEST_F(ConfFile, ScanTellsWhereTheValueComesFrom)
{
    struct Case {
        const char *name;
        const char *file;
        int result, value_line, section_line, empty_line;
        const char *value_text;  // the line the value came from
        size_t value_len;        // the value's length before the 16-byte cut
    } cases[] = {
        {"value", "# c\n[Dev]\nPIN=1\n", 0, 3, 2, 0, "PIN=1", 1},
        {"last match", "[Dev]\nPIN=1\nPIN=\nPIN=2\n", 0, 4, 1, 3, "PIN=2", 1},
        {"empty only", "[Dev]\nPIN=\n[Protool]\n", -1, 0, 1, 2, "", 0},
        {"no key", "[Dev]\nSN=1\n", -1, 0, 1, 0, "", 0},
        {"no section", "[Protool]\nPIN=1\n", -1, 0, 0, 0, "", 0},
        {"another key's line", "[Dev]\nPIN=1\nSPINDLE = 12345678901234567890 \r\n", 0, 3, 1, 0,
         "SPINDLE = 12345678901234567890", 20},
    };
    for (const Case &c : cases) {
        write(c.file);
        char out[16] = "old";
        ConfScan scan;
        EXPECT_EQ(conf_scan(path_, "Dev", "PIN", out, sizeof(out), &scan), c.result) << c.name;
        EXPECT_EQ(scan.file, kConfFileRead) << c.name;
        EXPECT_EQ(scan.value_line, c.value_line) << c.name;
        EXPECT_EQ(scan.section_line, c.section_line) << c.name;
        EXPECT_EQ(scan.empty_line, c.empty_line) << c.name;
        EXPECT_STREQ(scan.value_text, c.value_text) << c.name;
        EXPECT_EQ(scan.value_len, c.value_len) << c.name;
    }
}

TEST(Clock, CompressedTimeShortensPausesAndSpeedsTheClock)
{
    plug_set_hooks(nullptr);
    fake::set_clock_speed(1000);
    time_t before = clock_time();
    clock_sleep_s(10);  // 10 ms of real time
    EXPECT_GE(clock_time() - before, 9);
    // Back at real speed the clock keeps the lead it built up...
    const time_t compressed = clock_time();
    fake::set_clock_speed(1);
    EXPECT_GE(clock_time(), compressed);
    // ...until the default record puts the system's clock back.
    plug_set_hooks(nullptr);
    EXPECT_LE(std::abs(clock_time() - time(nullptr)), 1);
}

// The monotonic reading runs compressed like the pauses, goes on across a
// change of speed, and ignores a step of the wall clock; the step shows in
// clock_time only, wrapped to the low 32 bits where time_t has 32.
TEST(Clock, MonotonicReadingIgnoresWallClockSteps)
{
    plug_set_hooks(nullptr);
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
    plug_set_hooks(nullptr);
    EXPECT_LE(std::abs(clock_time() - time(nullptr)), 1);
}

// A test speeds up a long idle stretch of a running daemon: the speed
// changes while other threads read the clock. Neither clock may go back at
// a change (a heartbeat's time field or a span measured across it would),
// nor jump ahead of what the speeds in force allow.
TEST(Clock, SpeedChangesWhileThreadsReadKeepBothClocksContinuous)
{
    plug_set_hooks(nullptr);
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
    plug_set_hooks(nullptr);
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
