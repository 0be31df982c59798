// The console log: its forms, whole entries under threads, and the escaping
// of outside text (log_escape).
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "fake/log_capture.h"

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

}  // namespace
