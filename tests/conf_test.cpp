// The configuration room: the reader's format rules, one load of all
// settings through one descriptor, the check, the digest, and the range of
// the JITTER value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "conf.h"
#include "fake/log_capture.h"

namespace {


// All tests in one process share a single path, and the process id in it keeps two test processes
// run at once apart. A test that plants something at the path must clear or overwrite it before
// the next case.
class ConfFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(path_, sizeof(path_), "/tmp/plug-conf-test-%d.conf", static_cast<int>(getpid()));
    }
    // The result is ignored because a test may already have removed the file. unlink() removes a
    // file, FIFO or link but no directory, so a test that plants a directory removes it itself.
    void TearDown() override { unlink(path_); }
    // Replaces the whole content, so a loop can call it once per case. A failed ASSERT_NE returns
    // from this helper only: the failure is recorded, but the calling test goes on.
    void write(const std::string &content)
    {
        FILE *f = fopen(path_, "w");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    char path_[64];
};

// The lookup of one key by the format's rules, over the text itself.
struct IniCase {
    const char *name;
    const char *file;
    const char *section;
    const char *key;
    size_t size;
    int result;         // 0 found, -1 not
    const char *value;  // expected buffer; "<unchanged>" when not written; null: 127 'v'
};

TEST(ConfScanText, ReadsByTheLooseMatchingRules)
{
    const std::string v200(200, 'v');
    // Kept in a named string because the table below stores only its c_str() pointer, which must
    // stay valid until the loop is done.
    const std::string line200 = "[Dev]\nSN=" + v200 + "\n";
    const char *const kUnchanged = "<unchanged>";
    // Two rows show how loose the matching is. "X=[y]" holds a bracket and so ends [Dev], which
    // leaves SN at A although SN=B follows. "MYSN=XYZ" contains "SN" and comes later than SN=ABC,
    // so XYZ wins.
    const IniCase cases[] = {
        {"plain", "[Dev]\nSN=ABC\n", "Dev", "SN", 128, 0, "ABC"},
        {"section as substring", "[MyDevice]\nSN=ABC\n", "Dev", "SN", 128, 0, "ABC"},
        {"bracket ends the section", "[Dev]\nSN=A\nX=[y]\nSN=B\n", "Dev", "SN", 128, 0, "A"},
        {"second section never read", "[Dev]\n[Other]\n[Dev]\nSN=B\n", "Dev", "SN", 128, -1,
         kUnchanged},
        {"key before any section", "SN=ABC\n[Dev]\n", "Dev", "SN", 128, -1, kUnchanged},
        {"last match wins", "[Dev]\nSN=ABC\nMYSN=XYZ\n", "Dev", "SN", 128, 0, "XYZ"},
        {"trimming", "[Dev]\nSN = ABC  \r\n", "Dev", "SN", 128, 0, "ABC"},
        {"tab belongs to value", "[Dev]\nSN=\tABC\n", "Dev", "SN", 128, 0, "\tABC"},
        {"inner spaces kept", "[Dev]\nSN=A B C\n", "Dev", "SN", 128, 0, "A B C"},
        {"empty value is not found", "[Dev]\nSN=\n", "Dev", "SN", 128, -1, kUnchanged},
        {"no equals stops, earlier kept", "[Dev]\nSN=A\nSN\nSN=B\n", "Dev", "SN", 128, 0, "A"},
        {"no equals stops", "[Dev]\nSN\nSN=B\n", "Dev", "SN", 128, -1, kUnchanged},
        {"comments", "[Dev]\n#SN=A\n  \t#SN=B\n", "Dev", "SN", 128, -1, kUnchanged},
        {"semicolon is no comment", "[Dev]\n;SN=ABC\n", "Dev", "SN", 128, 0, "ABC"},
        {"cut to the buffer", line200.c_str(), "Dev", "SN", 128, 0, nullptr},
        {"case sensitive", "[dev]\nsn=ABC\n", "Dev", "SN", 128, -1, kUnchanged},
    };
    for (const IniCase &c : cases) {
        char out[128];
        // The marker makes a lookup that fails but still writes visible: even an empty string
        // stored in the buffer would differ from "<unchanged>".
        strcpy(out, kUnchanged);
        ConfScan scan{};
        EXPECT_EQ(conf_scan_text(c.file, strlen(c.file), c.section, c.key, out, c.size, &scan),
                  c.result)
            << c.name;
        if (c.value != nullptr) {
            EXPECT_STREQ(out, c.value) << c.name;
        } else {
            // The 200-character value meets a 128-byte buffer: 127 characters are kept and the
            // last byte holds the terminator.
            EXPECT_EQ(std::string(out), v200.substr(0, 127)) << c.name;
        }
    }
}

// What cannot be read safely is handled like a missing file, promptly; what
// is read is read by lines of at most kConfLineMax - 1 characters, the rest
// of a longer line dropped.
TEST_F(ConfFile, TakesOnlyWhatItCanHandle)
{
    // The comment line alone exceeds the limit, and the case puts a good SN=ABC before it. A
    // reader that merely stopped at the limit would give ABC; the expected empty SN shows that the
    // whole file is refused.
    const std::string big_tail = "#" + std::string(kConfFileMax, 'x') + "\n";
    // The text around the filler is 15 characters: 6 for "[Dev]" and its newline, 7 for "SN=ABC"
    // and its newline, the "#" and the final newline. With kConfFileMax - 15 filler characters the
    // file has exactly kConfFileMax bytes, the largest size still read.
    const std::string fill_to_max = "[Dev]\nSN=ABC\n#" + std::string(kConfFileMax - 15, 'x') + "\n";
    // If the dropped rest of the line were taken as a line of its own, it would have lost its "#",
    // and SN=EVIL would replace GOOD as the last match.
    const std::string long_comment = "[Dev]\nSN=GOOD\n#" + std::string(515, 'x') + "SN=EVIL\n";
    const std::string long_value = "[Dev]\nSN=" + std::string(600, 'v') + "SN=TAIL\n";
    // Dropping the rest of a long line has to stop at its newline, or the SN=NEXT line would be
    // lost with it.
    const std::string after_long = "[Dev]\n#" + std::string(600, 'x') + "\nSN=NEXT\n";
    // There is no final newline here, so the dropping must also end at the end of the file,
    // without reading SN=EVIL as a setting.
    const std::string long_last = "[Dev]\n#" + std::string(600, 'x') + "SN=EVIL";
    struct Case {
        const char *name;
        // Puts something other than a regular file at the path; null means that content is written
        // with write(). The lambdas capture nothing, which lets them convert to this plain
        // function pointer.
        void (*plant)(const char *path, const std::string &content);
        std::string content;
        int file;           // the load's kConfFile* state
        std::string value;  // the SN the load gives ("" is its default)
        const char *message;  // "@" stands for the path; null: none expected
    } cases[] = {
        {"fifo", [](const char *p, const std::string &) { ASSERT_EQ(mkfifo(p, 0644), 0); }, "",
         kConfFileNotRegular, "", "Can not read(\"@\"): not a regular file."},
        {"link to /dev/zero",
         [](const char *p, const std::string &) { ASSERT_EQ(symlink("/dev/zero", p), 0); }, "",
         kConfFileNotRegular, "", "Can not read(\"@\"): not a regular file."},
        {"directory", [](const char *p, const std::string &) { ASSERT_EQ(mkdir(p, 0755), 0); },
         "", kConfFileNotRegular, "", "Can not read(\"@\"): not a regular file."},
        {"oversized file", nullptr, "[Dev]\nSN=ABC\n" + big_tail, kConfFileTooLarge, "",
         "Can not read(\"@\"): larger than 65536 bytes."},
        {"file of exactly the limit", nullptr, fill_to_max, kConfFileRead, "ABC", nullptr},
        {"tail of a long comment line", nullptr, long_comment, kConfFileRead, "GOOD", nullptr},
        {"tail of a long last line", nullptr, long_last, kConfFileRead, "", nullptr},
        {"tail of a long value line", nullptr, long_value, kConfFileRead, std::string(127, 'v'),
         nullptr},
        {"line after a long line", nullptr, after_long, kConfFileRead, "NEXT", nullptr},
    };
    // Guards the arithmetic of fill_to_max: if the fixed text around the filler changed, the case
    // would no longer sit on the limit and would prove nothing about it.
    ASSERT_EQ(fill_to_max.size(), kConfFileMax);
    // One object serves all cases, so a value left over from an earlier load would show. The long
    // last line, for example, expects an empty SN right after a case that loaded GOOD.
    static ConfLoad load;
    for (const Case &c : cases) {
        if (c.plant != nullptr) {
            c.plant(path_, c.content);
        } else {
            write(c.content);
        }
        // Capturing starts before the load, so a row without a message demands silence from both
        // conf_load and conf_load_log_file.
        LogCapture log;
        // A FIFO that blocked the reader would end the test here, not hang it.
        alarm(10);
        EXPECT_EQ(conf_load(path_, &load), c.file) << c.name;
        // Cancels the timer; left pending, it would kill the process during a later case or test.
        alarm(0);
        EXPECT_EQ(std::string(load.values[kSettingSn]), c.value) << c.name;
        bool refusal_logged = false;
        conf_load_log_file(load, path_, &refusal_logged);
        if (c.message != nullptr) {
            std::string expected = c.message;
            expected.replace(expected.find('@'), 1, path_);
            EXPECT_TRUE(log.contains(expected)) << c.name << "\n" << log.messages();
        } else {
            EXPECT_EQ(log.messages(), "") << c.name;
        }
        // remove() also deletes the empty directory of the third case, which unlink() would not,
        // and it takes away the link rather than /dev/zero. The path must be free, since mkfifo,
        // symlink and mkdir fail on an existing name.
        remove(path_);
    }
}

// Counts the places where needle starts. The search resumes one character after each hit, so
// overlapping matches count too: "aa" is found twice in "aaa".
static size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// A file someone else could have written is refused like an unreadable
// one (the defaults apply), with one line of its own per worker.
TEST_F(ConfFile, RefusesAFileOthersMayWriteOncePerWorker)
{
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;          // changed only when the test runs as root
        int file;
        const char *value;
        const char *refusal;  // null: read, no refusal
    } cases[] = {
        {"own file", 0644, 0, kConfFileRead, "ABC", nullptr},
        {"group may write", 0664, 0, kConfFileRead, "ABC", nullptr},
        {"writable by others", 0666, 0, kConfFileUnsafe, "",
         "refused: writable by other users; whoever can write it"},
        {"writable by others, read-only for us", 0602, 0, kConfFileUnsafe, "",
         "refused: writable by other users"},
        {"another user's file", 0644, 4242, kConfFileUnsafe, "",
         "refused: owned by uid 4242, neither the daemon's user nor root"},
    };
    static ConfLoad load;
    for (const Case &c : cases) {
        // Giving a file to another user needs root, so without it the row is skipped rather than
        // failed.
        if (c.owner != 0 && geteuid() != 0)
            continue;
        write("[Dev]\nSN=ABC\n");
        // The mode is set explicitly because the umask filters the one fopen creates with: under
        // umask 022 a new file would be 0644 and the rows for group and others would test nothing.
        ASSERT_EQ(chmod(path_, c.mode), 0);
        if (c.owner != 0) {
            // The mode of this row stays 0644, which passes in the first row, so the owner alone
            // must cause the refusal.
            ASSERT_EQ(chown(path_, c.owner, 0), 0);
        }
        LogCapture log;
        bool refusal_logged = false;  // as at the start of a worker
        // Three loads share one flag. A refused file must therefore leave one line in the log, not
        // three, while every load still reports the refusal in its result.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(conf_load(path_, &load), c.file) << c.name;
            conf_load_log_file(load, path_, &refusal_logged);
        }
        EXPECT_STREQ(load.values[kSettingSn], c.value) << c.name;
        const std::string text = log.messages();
        const size_t refusals = count_of(text, "config file \"" + std::string(path_) + "\" refused");
        EXPECT_EQ(refusals, c.refusal ? 1u : 0u) << c.name << "\n" << text;
        // A refusal has its own message and must not be logged as a missing file as well.
        EXPECT_EQ(text.find("Can not fopen"), std::string::npos) << c.name;
        if (c.refusal != nullptr) {
            EXPECT_TRUE(log.contains(c.refusal)) << c.name << "\n" << text;
            // A new worker says it again.
            refusal_logged = false;
            conf_load_log_file(load, path_, &refusal_logged);
            // The capture still holds the line from the loop, so clearing the flag and logging
            // once more makes two.
            EXPECT_EQ(count_of(log.messages(), "refused"), 2u) << c.name;
        }
        chmod(path_, 0600);
        // Removing the file makes the next write() create a new one; an existing file would keep
        // its owner and mode when rewritten.
        remove(path_);
    }
}

TEST(ConfScanText, TellsWhereTheValueComesFrom)
{
    struct Case {
        const char *name;
        const char *file;
        // Lines are counted from 1, with comment and section lines included; 0 means that no such
        // line was seen.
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
        // Smaller than the 20 digits of the SPINDLE row, whose key matches because it contains
        // "PIN". The buffer has room for 15 digits, yet value_len must still be 20, the length
        // before the cut.
        char out[16] = "old";
        ConfScan scan{};
        EXPECT_EQ(conf_scan_text(c.file, strlen(c.file), "Dev", "PIN", out, sizeof(out), &scan),
                  c.result)
            << c.name;
        EXPECT_EQ(scan.value_line, c.value_line) << c.name;
        EXPECT_EQ(scan.section_line, c.section_line) << c.name;
        EXPECT_EQ(scan.empty_line, c.empty_line) << c.name;
        EXPECT_STREQ(scan.value_text, c.value_text) << c.name;
        EXPECT_EQ(scan.value_len, c.value_len) << c.name;
    }
}

// One load: every setting's value, origin (its line, or 0 for the default)
// and secret flag, by the format's rules.
TEST_F(ConfFile, LoadGivesEachSettingItsValueOriginAndSecrecy)
{
    // Taken from the settings table, so the expected rows follow the built-in default when it
    // changes.
    const char *const kDefaultServer = kConfSettings[kSettingServer].default_str;
    struct Case {
        const char *name;
        const char *file;
        // The three arrays share one index order, the kSetting* order, which the rows give as PIN,
        // SN, KEY, SERVER, PORT, JITTER.
        const char *values[kSettingCount];
        int lines[kSettingCount];
        bool secret[kSettingCount];
    } cases[] = {
        {"plain", "[Dev]\nPIN=1234\nSN=S1\n[Protool]\nKEY=k\nSERVER=10.0.0.1\nPORT=7000\nJITTER=7\n",
         {"1234", "S1", "k", "10.0.0.1", "7000", "7"}, {2, 3, 5, 6, 7, 8},
         {true, false, true, false, false, false}},
        {"defaults", "[Dev]\nPIN=1\n",
         {"1", "", "", kDefaultServer, "6033", "0"}, {2, 0, 0, 0, 0, 0},
         {true, false, true, false, false, false}},
        // No SERVER line: the KEY line holding "SERVER" is read as SERVER,
        // and that value is the key itself.
        {"key read as server", "[Protool]\nKEY=xxSERVERxx\n",
         {"", "", "xxSERVERxx", "xxSERVERxx", "6033", "0"}, {0, 0, 2, 2, 0, 0},
         {true, false, true, true, false, false}},
        {"key read as port", "[Protool]\nPORT=6033\nKEY=S3cr3tPORTk3y99\n",
         {"", "", "S3cr3tPORTk3y99", kDefaultServer, "S3cr3tPORTk3y99", "0"},
         {0, 0, 3, 0, 3, 0}, {true, false, true, false, true, false}},
        {"sections case-sensitive", "[dev]\nPIN=1\n[protool]\nKEY=2\n",
         {"", "", "", kDefaultServer, "6033", "0"}, {0, 0, 0, 0, 0, 0},
         {true, false, true, false, false, false}},
    };
    for (const Case &c : cases) {
        write(c.file);
        // Reused across the cases, so each load must also write the defaults: the "defaults" row
        // would otherwise still see S1 as the SN of the row before.
        static ConfLoad load;
        ASSERT_EQ(conf_load(path_, &load), kConfFileRead) << c.name;
        for (int i = 0; i < kSettingCount; i++) {
            EXPECT_STREQ(load.values[i], c.values[i]) << c.name << " " << kConfSettings[i].key;
            EXPECT_EQ(load.scans[i].value_line, c.lines[i]) << c.name << " " << kConfSettings[i].key;
            EXPECT_EQ(load.secret[i], c.secret[i]) << c.name << " " << kConfSettings[i].key;
        }
    }
}

TEST_F(ConfFile, LoadOfAMissingFileLogsFiveTimesAndGivesDefaults)
{
    unlink(path_);
    ConfLoad load;
    EXPECT_EQ(conf_load(path_, &load), kConfFileMissing);
    EXPECT_STREQ(load.values[kSettingPort], "6033");
    EXPECT_EQ(load.scans[kSettingPort].value_line, 0);
    // Created after conf_load, so the five lines counted below come from the single
    // conf_load_log_file call.
    LogCapture log;
    bool refusal_logged = false;
    conf_load_log_file(load, path_, &refusal_logged);
    EXPECT_EQ(count_of(log.messages(), "Can not fopen(\"" + std::string(path_) + "\")."), 5u);
}

// The load reads the file once, through one descriptor: a file replaced
// (renamed over) while loads run gives each load one version, never the
// PIN of one and the KEY of the other.
TEST_F(ConfFile, ReplacedWhileLoadingNeverMixesTwoVersions)
{
    // In the same directory as the real file, because rename() replaces a name atomically only
    // within one filesystem.
    const std::string tmp = std::string(path_) + ".new";
    // Writes and closes the new version completely before renaming it over the path. A reader
    // opening the path finds the old file or the new one, never a half-written one, so a mixed
    // pair could only come from the load itself.
    auto put = [&tmp, this](const char *pin, const char *key) {
        FILE *f = fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "[Dev]\nPIN=%s\n# filler to make the read take a little longer\n"
                   "[Protool]\nKEY=%s\n", pin, key);
        fclose(f);
        ASSERT_EQ(rename(tmp.c_str(), path_), 0);
    };
    // Puts the first version in place before the writer thread starts, so the first load already
    // has a file to read.
    put("pin-a", "key-a");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); i++)
            put(i % 2 ? "pin-b" : "pin-a", i % 2 ? "key-b" : "key-a");
    });
    int mixed = 0;
    for (int i = 0; i < 3000; i++) {
        ConfLoad load;
        // Only a load that read the file can be judged; the default PIN and KEY are empty and have
        // no fifth character to compare.
        if (conf_load(path_, &load) != kConfFileRead)
            continue;
        // Index 4 is the version letter, the "a" of "pin-a" or the "b" of "key-b", so unequal
        // letters mean two versions in one load.
        const char pin = load.values[kSettingPin][4];
        const char key = load.values[kSettingKey][4];
        mixed += pin != key;
    }
    stop.store(true);
    // The join comes before the unlink, since a running writer could create the temporary file
    // again. It must also come before the test returns, because the thread uses stop and put by
    // reference.
    writer.join();
    unlink(tmp.c_str());
    EXPECT_EQ(mixed, 0);
}

// What the check reports: problems stop a login, warnings are the format's
// traps. Each expected text must appear; a value the daemon masks never does.
TEST_F(ConfFile, CheckNamesProblemsAndWarningsAtTheirLines)
{
    struct Case {
        const char *name;
        const char *file;
        // The exact number of problems. Warnings do not count here, so a row may expect a warning
        // and still have 0.
        int problems;
        // Searched for as a part of the whole report, so a row may cause other messages too. In
        // "value cut to its field" the key has 32 characters plus "XY", which gives the 34 in the
        // message.
        const char *expected;  // "line: text" as reported
        const char *never;     // must not appear anywhere (a secret); null none
    } cases[] = {
        {"good", "[Dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef\nSERVER=1.2.3.4\nPORT=1\n", 0,
         nullptr, nullptr},
        {"typo of a key", "[Dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef\nSEVRER=1.2.3.4\n", 0,
         "5: warning: \"SEVRER\" matches no setting and is ignored", nullptr},
        {"server falls back", "[Dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef\n", 0,
         "3: warning: no SERVER in [Protool]: the built-in default", nullptr},
        {"section of the wrong case", "[dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef\n", 1,
         "1: warning: section line \"[dev]\" names no section read", nullptr},
        {"section again", "[Dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef\n[Dev]\nSN=x\n", 0,
         "5: warning: section line \"[Dev]\" opens a section again", nullptr},
        {"key before any section", "PIN=1\n[Dev]\n[Protool]\nKEY=0123456789abcdef\n", 1,
         "1: warning: \"PIN\" stands before any section line and is ignored", nullptr},
        {"quoted value", "[Dev]\nPIN=\"1234\"\n[Protool]\nKEY=0123456789abcdef\n", 0,
         "2: warning: PIN is in quotes", "1234"},
        {"value cut to its field",
         "[Dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef0123456789abcdefXY\n", 0,
         "4: warning: KEY has 34 characters; only the first 31 are read", "abcdefXY"},
        {"key read as server", "[Dev]\nPIN=1\n[Protool]\nKEY=xxSERVERxxxxxxxx\n", 1,
         "4: SERVER is taken from a line that holds PIN or KEY", "xxSERVERxx"},
        {"empty pin", "[Dev]\nPIN=\n[Protool]\nKEY=0123456789abcdef\n", 1, "2: PIN is empty",
         nullptr},
        {"bad port", "[Dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef\nPORT=70000\n", 1,
         "5: PORT \"70000\" is not a number in 1-65535", nullptr},
    };
    for (const Case &c : cases) {
        write(c.file);
        ConfLoad load;
        conf_load(path_, &load);
        std::string out;
        // The callback captures nothing and reaches the string through ctx. It ignores the flag
        // for warnings, as the text already carries the word "warning:" that the expected strings
        // contain.
        ConfVerdict v = conf_check(load, false, [](void *ctx, int line, bool, const char *text) {
            *static_cast<std::string *>(ctx) += std::to_string(line) + ": " + text + "\n";
        }, &out);
        EXPECT_EQ(v.problems, c.problems) << c.name << "\n" << out;
        if (c.expected != nullptr) {
            EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << "\n" << out;
        }
        if (c.never != nullptr) {
            EXPECT_EQ(out.find(c.never), std::string::npos) << c.name << "\n" << out;
        }
        char why[160];
        // conf_usable has to agree with conf_check: one problem is enough for -1, while warnings
        // alone leave it at 0.
        EXPECT_EQ(conf_usable(load, why, sizeof(why)), c.problems > 0 ? -1 : 0) << c.name;
    }
}

// A group-writable file is read (with a warning); a link is never followed,
// even to a good file.
TEST_F(ConfFile, GroupWritableIsReadAndALinkIsNot)
{
    write("[Dev]\nPIN=1\n[Protool]\nKEY=0123456789abcdef\n");
    ASSERT_EQ(chmod(path_, 0664), 0);
    ConfLoad load;
    ASSERT_EQ(conf_load(path_, &load), kConfFileRead);
    EXPECT_TRUE(load.file.group_writable);
    std::string out;
    conf_check(load, false, [](void *ctx, int, bool warning, const char *text) {
        // Collects warnings only, so the message about the group is not found if it is reported as
        // a problem.
        if (warning)
            *static_cast<std::string *>(ctx) += text;
    }, &out);
    EXPECT_NE(out.find("writable by its group"), std::string::npos) << out;

    const std::string link = std::string(path_) + ".link";
    ASSERT_EQ(symlink(path_, link.c_str()), 0);
    // The link leads to the file that was just read successfully, so being a link is the only
    // reason for the refusal. The same object still holds PIN 1 from that load, and the empty PIN
    // expected next shows that it was reset.
    EXPECT_EQ(conf_load(link.c_str(), &load), kConfFileNotRegular);
    EXPECT_STREQ(load.values[kSettingPin], "");
    // TearDown removes only path_, so the link has to go here.
    unlink(link.c_str());
}

// The digest changes with any value the cycle uses, not with comments or
// layout, and is keyed: the same settings give another digest under
// another salt.
TEST_F(ConfFile, DigestFollowsTheSettingsNotTheText)
{
    const char *const kDefaultServer = kConfSettings[kSettingServer].default_str;
    // Takes a text through the whole path of file, load and digest, so two results can differ only
    // by the settings read or the salt in force.
    auto digest_of = [this](const char *file) {
        write(file);
        ConfLoad load;
        conf_load(path_, &load);
        char d[kConfDigestTextSize];
        conf_digest(load, d);
        return std::string(d);
    };
    conf_digest_seed();
    const std::string a = digest_of("[Dev]\nPIN=1\n[Protool]\nKEY=k\n");
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(digest_of("# comment\n[Dev]\nPIN = 1\n\n[Protool]\nKEY=k  \n"), a);
    EXPECT_NE(digest_of("[Dev]\nPIN=2\n[Protool]\nKEY=k\n"), a);
    const std::string same_server =
        "[Dev]\nPIN=1\n[Protool]\nKEY=k\nSERVER=" + std::string(kDefaultServer) + "\n";
    EXPECT_NE(digest_of(same_server.c_str()), a);  // the same value, now from a line
    // Draws a new salt; the text digested next is the one that gave a, so only the salt can make
    // the difference.
    conf_digest_seed();
    EXPECT_NE(digest_of("[Dev]\nPIN=1\n[Protool]\nKEY=k\n"), a);
}

// JITTER: whole seconds 0-60 in plain digits, anything else refused.
TEST(JitterParse, WholeSecondsZeroToSixtyOnly)
{
    const struct {
        const char *text;
        // The parsed seconds, or -1 for a refused text; 0 cannot mark a failure because it is a
        // valid setting. "060" is refused for its form, although its number would be in range.
        int value;
    } cases[] = {
        {"0", 0}, {"7", 7}, {"10", 10}, {"60", 60}, {"61", -1}, {"99", -1}, {"100", -1},
        {"", -1}, {"-1", -1}, {"+5", -1}, {"1.5", -1}, {"5s", -1}, {" 5", -1}, {"060", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jitter_parse(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
