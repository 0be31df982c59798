// Command line and supervisor.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake/files.h"
#include "fake/environment.h"
#include "clock.h"
#include "common.h"
#include "fake/log_capture.h"
#include "fake/resolver.h"
#include "plug.h"
#include "plugstate.h"

namespace {

// Checks the command line by calling the parser and plug_main in this process, and the supervisor
// in forked processes. The in-process tests run tables of arguments and configuration texts and
// search the captured output. The forked tests swap the fork hook, mostly with a faster clock, and
// report back through a pipe, the log and the state file; the last group executes the real binary
// through Daemon. Each supervisor needs a state path of its own, set in the environment before it
// starts, because it takes a lock beside that file.
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}

// The children of pid, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    // A process that is gone has no such file; the stream then fails to open and the result is an
    // empty list. The list is a snapshot and may be stale as soon as it is read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
    pid_t child;
    while (in >> child)
        out.push_back(child);
    return out;
}

// Signal 0 sends nothing and only tests that the pid exists. A process that has ended but has not
// been reaped still counts as alive.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Waits up to timeout_ms for pred; polls every 20 ms.
template <typename Pred> bool wait_for(Pred pred, int timeout_ms)
{
    // Adds up the sleeps, not the time pred takes, so a slow pred stretches the wait beyond
    // timeout_ms.
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the last sleep; with a timeout of 0 it is the only one.
    return pred();
}

struct ArgsCase {
    const char *name;
    // The texts are borrowed, so strings built at run time must outlive the table.
    std::vector<const char *> argv;  // without the program name
    int result;
    uint8_t mac[6];
    // Compared as C strings, so a field expected to stay unset is "" here, not null.
    const char *file, *sn, *ver, *gb;
    const char *message;  // expected in the log, or null
};

TEST(PlugParseArgs, TableOfCommandLines)
{
    const std::string long63(63, 's');
    // Longer than the serial number field, which keeps 63 characters; long63 is the expected
    // remainder. As a path it is over the 127-character limit.
    const std::string long200(200, 's');
    // Existing paths (all name /) that just fit the file field or do not.
    std::string path127 = "/";
    // 1 + 63 * 2 = 127 characters. Every "./" stays in the root directory, so the path exists and
    // length alone decides. One more "." gives an existing path of 128, which is refused.
    while (path127.size() < 127)
        path127 += "./";
    const std::string path128 = path127 + ".";
    const char *kMacError = "########Error: mac format must be \"aabbccddeeff\".\n";
    // Results: 0 accepted, -1 an unknown option or a missing argument, -2 a bad MAC, -3 a file
    // path that is too long. A short path that does not exist is no error: it is logged and the
    // field stays as it was. Options before a failing one keep their effect.
    const ArgsCase cases[] = {
        {"no options", {}, 0, {0}, "", "", "", "", nullptr},
        {"mac", {"-m", "aabbccddeeff"}, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "", "", "", "",
         "mac: AABBCCDDEEFF"},
        {"mac long form", {"--mac=AABBCCDDEEFF"}, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "", "",
         "", "", nullptr},
        {"mac all zero", {"-m", "000000000000"}, 0, {0}, "", "", "", "", "mac: 000000000000"},
        {"mac colon form", {"-m", "aa:bb:cc:dd:ee:ff"}, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "", "", "", "", "mac: AABBCCDDEEFF"},
        {"mac dash form", {"--mac", "A1-B2-C3-D4-E5-F6"}, 0, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6},
         "", "", "", "", "mac: A1B2C3D4E5F6"},
        {"mac colons, one pair short", {"-m", "aa:bb:cc:dd:ee"}, -2, {0}, "", "", "", "",
         "########Error: mac format must be \"aabbccddeeff\".\n\n"},
        {"mac short", {"-mabc"}, -2, {0}, "", "", "", "", kMacError},
        {"mac non-hex at the end", {"-m", "aabbccddeegg"}, -2, {0}, "", "", "", "", kMacError},
        {"mac non-hex digit", {"-m", "aabbccddeefg"}, -2, {0}, "", "", "", "", kMacError},
        {"mac no hex at all", {"-m", "zzzzzzzzzzzz"}, -2, {0}, "", "", "", "", kMacError},
        {"mac dash inside 12", {"-m", "aabbcc-ddeef"}, -2, {0}, "", "", "", "", kMacError},
        {"mac mixed separators", {"-m", "aa:bb-cc:dd:ee:ff"}, -2, {0}, "", "", "", "", kMacError},
        {"mac single digit pairs", {"-m", "a:b:c:d:e:f:0:1:2"}, -2, {0}, "", "", "", "", kMacError},
        {"mac other separator", {"-m", "aa.bb.cc.dd.ee.ff"}, -2, {0}, "", "", "", "", kMacError},
        {"mac pairs of three", {"-m", "aab:bcc:dde:eff:"}, -2, {0}, "", "", "", "", kMacError},
        {"file exists", {"-f", "/"}, 0, {0}, "/", "", "", "", "file / exist.\n"},
        {"file missing", {"--file", "/nonexistent/plug.conf"}, 0, {0}, "", "", "", "",
         "file /nonexistent/plug.conf not exist.\n"},
        {"file: last existing wins", {"-f", "/", "-f", "/nonexistent"}, 0, {0}, "/", "", "", "",
         nullptr},
        {"file of 127 characters", {"-f", path127.c_str()}, 0, {0}, path127.c_str(), "", "", "",
         nullptr},
        {"file of 128 characters refused", {"-f", path128.c_str()}, -3, {0}, "", "", "", "",
         "########Error: file path longer than 127 characters.\n"},
        {"missing file too long refused", {"--file", long200.c_str()}, -3, {0}, "", "", "", "",
         nullptr},
        {"commands pass", {"-h", "-V", "--check", "-t"}, 0, {0}, "", "", "", "", nullptr},
        {"texts", {"-v", "2.1", "--sn=SN1", "-gGB9"}, 0, {0}, "", "SN1", "2.1", "GB9", "gb: GB9"},
        {"texts logged", {"-v", "2.1"}, 0, {0}, "", "", "2.1", "", "ver: 2.1"},
        {"non-options ignored", {"word", "-s", "X", "other"}, 0, {0}, "", "X", "", "", "sn: X"},
        {"unknown option", {"-x"}, -1, {0}, "", "", "", "", "Unknown parameter: -x\n"},
        {"unknown long option", {"--bogus"}, -1, {0}, "", "", "", "", "Unknown parameter: --bogus\n"},
        {"missing argument", {"-s", "A", "-v"}, -1, {0}, "", "A", "", "", "Unknown parameter: -v\n"},
        {"over-long value cut", {"-s", long200.c_str()}, 0, {0}, "", long63.c_str(), "", "", nullptr},
        {"filled up to the error", {"-s", "A", "-x", "-v", "B"}, -1, {0}, "", "A", "", "", nullptr},
    };
    for (const ArgsCase &c : cases) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("plug"));
        for (const char *a : c.argv)
            argv.push_back(const_cast<char *>(a));
        // The array ends with a null pointer as in a real main, and the count passed below leaves
        // it out.
        argv.push_back(nullptr);
        PlugSettings opts;
        // The parser is called here without plug_settings_default, so zeroed settings make every
        // option that was not given compare as "" or an all-zero MAC.
        memset(&opts, 0, sizeof(opts));
        LogCapture log;
        EXPECT_EQ(plug_parse_args(&opts, static_cast<int>(argv.size()) - 1, argv.data()), c.result)
            << c.name;
        // Compared as raw bytes, since a MAC may contain zeros that would end a string comparison.
        EXPECT_EQ(memcmp(opts.mac, c.mac, 6), 0) << c.name;
        EXPECT_STREQ(opts.conf_path, c.file) << c.name;
        EXPECT_STREQ(opts.sn, c.sn) << c.name;
        EXPECT_STREQ(opts.ver, c.ver) << c.name;
        EXPECT_STREQ(opts.gb28181, c.gb) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
        }
    }
}

// The entry point decides the worker's settings: --file replaces the
// default configuration path, the other options are carried as given.
TEST(PlugSettings, OptionFileReplacesTheDefaultPath)
{
    PlugSettings settings;
    // The defaults go in first and the parser writes over them; the other order would lose the
    // options.
    plug_settings_default(&settings);
    EXPECT_STREQ(settings.conf_path, "/tmp/plug.conf");
    EXPECT_STREQ(settings.sn, "");
    std::vector<std::string> args = {"plug", "-f", "/", "-s", "SN", "-g", "GB", "-v", "1.2",
                                     "-m", "000000000007"};
    std::vector<char *> argv;
    // Points into the strings of args, which must neither change nor go away while argv is in use.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    LogCapture log;
    ASSERT_EQ(plug_parse_args(&settings, static_cast<int>(args.size()), argv.data()), 0);
    EXPECT_STREQ(settings.conf_path, "/");
    EXPECT_STREQ(settings.sn, "SN");
    EXPECT_STREQ(settings.gb28181, "GB");
    EXPECT_STREQ(settings.ver, "1.2");
    EXPECT_EQ(settings.mac[5], 7);
}

// Runs plug_main in this process (only for command lines that never fork)
// (each call fills a settings record of its own); its result and everything it wrote.
int run_main(std::vector<std::string> args, std::string *out)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("plug"));
    // args was passed by value, so these pointers refer to a private copy that lasts until
    // plug_main has returned.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    LogCapture log;
    int rc = plug_main(static_cast<int>(argv.size()) - 1, argv.data());
    *out = log.text();
    return rc;
}

TEST(PlugMain, HelpVersionAndRejectedCommandLines)
{
    // result is the plain return value of plug_main: -1 for a rejected command line, which a shell
    // would see as 255.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int result;
        std::vector<std::string> shown;  // each expected in the output
        const char *absent;              // never in the output, or null
    } cases[] = {
        {"help", {"-h"}, 0, {"Usage: plug [options]", "--mac MAC", "--file PATH", "--ver", "--sn",
                             "--gb28181", "--check", "--status", "--version", "--help",
                             "/tmp/plug.conf",
                             "standard output", "SIGHUP"},
         "GW_LATTICE"},
        {"help wins over a bad option", {"--help", "-x"}, 0, {"Usage: plug"}, "Unknown"},
        {"version", {"--version"}, 0,
         {"plug 01.00.01.00\nversion reported to the platform: V0.0.1\n"}, "GW_LATTICE"},
        {"version after options", {"-s", "X", "-V"}, 0, {"plug 01.00.01.00\n"}, "sn: X"},
        {"version with --ver", {"-V", "--ver", "2.1\x1b[2J", "-v", "2.2"}, 0,
         {"plug 01.00.01.00\nversion reported to the platform: 2.2\n"}, "ver: "},
        {"bad MAC names every accepted form", {"-m", "aabbcc"}, -1,
         {"mac format must be \"aabbccddeeff\".\n", "accepted forms of --mac: aabbccddeeff, "
          "aa:bb:cc:dd:ee:ff or aa-bb-cc-dd-ee-ff", "########Error wrong param(s).\n"}, nullptr},
        {"status with an option", {"--status", "-f", "/tmp/x"}, -1,
         {"plug: --status takes no options; run it alone: plug --status\n"}, "Unknown"},
        {"status after an option", {"-t", "--status"}, -1,
         {"--status takes no options"}, "Unknown"},
        // Only an option counts: here "--status" is the argument of --ver.
        {"status as the argument of --ver", {"--ver", "--status", "-V"}, 0,
         {"version reported to the platform: --status\n"}, "takes no options"},
        {"check with a bad option", {"-t", "-x"}, -1,
         {"Unknown parameter: -x\n", "########Error wrong param(s).\n"}, "test is"},
        {"check with a bad MAC", {"-t", "-m", "aa:bb:cc:dd:ee:zz"}, -1,
         {"mac format must be", "########Error wrong param(s).\n"}, "test is"},
        {"check with a file path too long", {"-t", "-f", std::string(128, '/')}, -1,
         {"file path longer than 127", "########Error wrong param(s).\n"}, "test is"},
    };
    for (Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_main(c.args, &out), c.result) << c.name;
        for (const std::string &s : c.shown)
            EXPECT_NE(out.find(s), std::string::npos) << c.name << ": " << s << "\n" << out;
        // Tells apart paths that end early: a rejected --check must stop before it prints a
        // verdict, and --help must win before the bad option is reported.
        if (c.absent != nullptr) {
            EXPECT_EQ(out.find(c.absent), std::string::npos) << c.name << "\n" << out;
        }
    }
}

// The check reads the file as the daemon would and names each problem with
// its file and line; "@" stands for the file's path.
TEST(PlugMain, CheckReportsEachProblemWithItsLine)
{
    // Knows a name with more addresses than a fixed lookup buffer holds;
    // every other name goes to the real resolver.
    fake::ManyAddressesResolver resolver(300);
    // One path serves all cases in turn. The pid keeps test processes running side by side from
    // overwriting each other's file.
    const std::string path = "/tmp/plug-check-" + std::to_string(getpid()) + ".conf";
    // The value of KEY doubles as a marker: the loop below searches the output of every case for
    // it, as it does for the PIN text, to prove that secrets are not printed.
    const std::string good_protool = "[Protool]\nKEY=k3y-Secret\nSERVER=127.0.0.1\nPORT=7000\n";
    // The result is 0 when the check passes, warnings included, and 1 when it fails. A line number
    // counts from 1 and includes comment and section lines; a missing key is reported at the line
    // of its section header.
    struct Case {
        const char *name;
        std::string file;  // empty: a FIFO is put at the path
        int result;
        std::vector<std::string> lines;  // expected, in order
    } cases[] = {
        {"good", "[Dev]\nPIN=PinSecret1\nSN=GW\n" + good_protool, 0,
         {"plug: configuration file @ test is successful\n"}},
        {"README with trailing comments",
         "[Dev]\nPIN=PinSecret1          # the gateway's PIN (required)\n"
         "SN=GW-0001            # serial number for the login\n[Protool]\n"
         "KEY=k3y-Secret  # AES key text\nSERVER=127.0.0.1      # login server\n"
         "PORT=6033             # login server port\n",
         1,
         {"@:2: PIN carries what looks like a comment; a comment is a whole line starting with #\n",
          "@:3: warning: SN \"GW-0001            # serial number for the login\" carries what "
          "looks like a comment",
          "@:5: KEY carries what looks like a comment",
          "@:6: SERVER \"127.0.0.1      # login server\" carries what looks like a comment",
          "@:7: PORT \"6033             # login server port\" carries", "test failed\n"}},
        {"semicolon comment", "[Dev]\nPIN=PinSecret1 ; pin\n" + good_protool, 1,
         {"@:2: PIN carries what looks like a comment"}},
        {"empty PIN", "[Dev]\nSN=GW\nPIN=\n" + good_protool, 1, {"@:3: PIN is empty\n"}},
        {"missing PIN", "# gateway\n[Dev]\nSN=GW\n" + good_protool, 1,
         {"@:2: PIN is missing from section [Dev]\n"}},
        {"no Dev section", good_protool, 1, {"@: PIN is missing: no section [Dev]\n"}},
        {"empty KEY", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=\nSERVER=127.0.0.1\n", 1,
         {"@:4: KEY is empty\n"}},
        {"no Protool section", "[Dev]\nPIN=PinSecret1\n", 1,
         {"@: KEY is missing: no section [Protool]\n"}},
        {"PIN and KEY both wrong", "[Dev]\nPIN=\n[Protool]\n", 1,
         {"@:2: PIN is empty\n", "@:3: KEY is missing from section [Protool]\n"}},
        {"defaults for server and port", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\n", 0,
         {"test is successful"}},
        {"port 0", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nPORT=0\n", 1,
         {"@:5: PORT \"0\" is not a number in 1-65535\n"}},
        {"port 65536", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nPORT=65536\n", 1,
         {"@:5: PORT \"65536\" is not a number in 1-65535\n"}},
        {"port with letters", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nPORT=70x\n", 1,
         {"@:5: PORT \"70x\" is not a number"}},
        {"jitter 61", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nJITTER=61\n", 1,
         {"@:5: JITTER \"61\" is not a whole number of seconds in 0-60\n"}},
        {"jitter 2.5", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nJITTER=2.5\n", 1,
         {"@:5: JITTER \"2.5\" is not a whole number"}},
        {"jitter 60", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nJITTER=60\n", 0,
         {"test is successful"}},
        {"port 65535", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nPORT=65535\n", 0,
         {"test is successful"}},
        {"server does not resolve",
         "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nSERVER=bad..name\n", 1,
         {"@:5: SERVER \"bad..name\" does not resolve: "}},
        {"server with many addresses",
         std::string("[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nSERVER=") +
             fake::kManyAddressesName + "\n",
         0, {"test is successful"}},
        {"server control bytes escaped",
         "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nSERVER=bad\x01\x1b" "name\n", 1,
         {"@:5: SERVER \"bad\\x01\\x1bname\" does not resolve"}},
        {"not a regular file", "", 1, {"@: not a regular file\n", "test failed\n"}},
        {"too large", "[Dev]\nPIN=PinSecret1\n#" + std::string(kConfFileMax, 'x') + "\n", 1,
         {"@: larger than 65536 bytes\n"}},
        // The format's traps: keys match as parts of a name, the last match
        // wins; a value from a line that holds PIN or KEY is a secret.
        {"interval read as the port",
         "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nPORT=7000\nREPORT_INTERVAL=30\n", 0,
         {"@:6: warning: \"REPORT_INTERVAL\" is read as PORT: keys match as parts of a name and "
          "the last match in the section wins\n", "test is successful"}},
        {"keyboard read as the key",
         "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nKEYBOARD=us\n", 0,
         {"@:5: warning: \"KEYBOARD\" is read as KEY", "@:5: warning: KEY has 2 bytes; the cipher "
          "uses 16, the missing ones are zeros\n"}},
        {"key read as the port is never shown",
         "[Dev]\nPIN=PinSecret1\n[Protool]\nSERVER=127.0.0.1\nPORT=6033\nKEY=S3cr3tPORTk3y99\n", 1,
         {"@:6: warning: \"KEY\" is read as PORT: keys match as parts of a name and the last "
          "match in the section wins; its value is treated as a secret\n",
          "@:6: PORT \"***************\" is not a number in 1-65535\n"}},
        {"PIN read as the SN is never shown",
         "[Dev]\nSN=GW\nPIN=S3cr3tSNpin # x\n" + good_protool, 1,
         {"@:3: PIN carries what looks like a comment",
          "@:3: warning: SN carries what looks like a comment"}},
        {"server from a line with KEY is refused, never looked up",
         "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret\nSERVERKEY=S3cr3t..x\n", 1,
         {"@:5: warning: \"SERVERKEY\" is read as KEY",
          "@:5: warning: \"SERVERKEY\" is read as SERVER",
          "@:5: SERVER is taken from a line that holds PIN or KEY; a secret is never used as a "
          "host name"}},
        {"key of 16 bytes", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret-0016\n", 0,
         {"test is successful"}},
        {"key of 20 bytes", "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret-000020000\n", 0,
         {"@:4: warning: KEY has 20 bytes; the cipher uses the first 16, the rest is ignored\n",
          "test is successful"}},
    };
    for (Case &c : cases) {
        if (c.file.empty()) {
            // Opening a FIFO for reading normally blocks until a writer comes, so this case would
            // also show a check that hangs instead of refusing the file.
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        } else {
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before the check reads it.
            std::ofstream(path) << c.file;
        }
        std::string out;
        EXPECT_EQ(run_main({"-t", "--file", path}, &out), c.result) << c.name;
        size_t at = 0;
        // Copied, because the "@" in it is replaced by the path and the table should stay as
        // written.
        for (std::string line : c.lines) {
            // Ends because the path itself contains no "@".
            for (size_t p = line.find('@'); p != std::string::npos; p = line.find('@'))
                line.replace(p, 1, path);
            size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << line << "\n" << out;
            if (found != std::string::npos)
                at = found + line.size();
        }
        EXPECT_EQ(out.find("PinSecret1"), std::string::npos) << c.name << ": PIN shown";
        EXPECT_EQ(out.find("k3y-Secret"), std::string::npos) << c.name << ": KEY shown";
        EXPECT_EQ(out.find("S3cr3t"), std::string::npos) << c.name << ": a secret shown";

        EXPECT_EQ(out.find("GW_LATTICE"), std::string::npos) << c.name << ": no banner";
        // Must go before the next case: mkfifo fails on an existing path, and writing to a
        // leftover FIFO would block.
        unlink(path.c_str());
    }

    // --strict: any warning fails the check too, for a firmware's build
    // check; a file and options without one pass it.
    {
        std::ofstream(path) << "[Dev]\nPIN=PinSecret1\n[Protool]\nKEY=k3y-Secret-0016\n"
                               "SEVRER=127.0.0.1\n";
        std::string out;
        EXPECT_EQ(run_main({"-t", "--file", path}, &out), 0) << out;
        EXPECT_NE(out.find(path + ":5: warning: \"SEVRER\" matches no setting and is ignored\n"),
                  std::string::npos) << out;
        EXPECT_NE(out.find(path + ":3: warning: no SERVER in [Protool]: the built-in default \""),
                  std::string::npos) << out;
        EXPECT_EQ(run_main({"-t", "--strict", "--file", path}, &out), 1) << out;
        EXPECT_NE(out.find("test failed (--strict: warnings count)"), std::string::npos) << out;
        // Leaves nothing to warn about: KEY has exactly 16 bytes, server, port and serial number
        // are set, and --sn and --mac replace the built-in identity and MAC.
        std::ofstream(path) << "[Dev]\nPIN=PinSecret1\nSN=GW\n[Protool]\nKEY=k3y-Secret-00016\n"
                               "SERVER=127.0.0.1\nPORT=6033\n";
        EXPECT_EQ(run_main({"-t", "--strict", "--file", path, "--sn", "GW-1", "--mac",
                            "aabbccddeeff"}, &out), 0) << out;
        unlink(path.c_str());
    }

    // The defaults every gateway without its own options shares are named
    // as warnings: the exit status stays.
    std::ofstream(path) << "[Dev]\nPIN=PinSecret1\n" + good_protool;
    // The warning about the built-in MAC is expected just on machines without this interface, so
    // the table has to follow the host the test runs on.
    const bool no_wlan0 = access("/sys/class/net/wlan0", F_OK) != 0;
    struct DefaultsCase {
        const char *name;
        std::vector<std::string> options;
        bool identity_warning, mac_warning;
    } defaults[] = {
        {"no options", {}, true, no_wlan0},
        {"--sn", {"--sn", "GW-1"}, false, no_wlan0},
        {"--mac", {"--mac", "a1b2c3d4e5f6"}, true, false},
        {"both", {"-s", "GW-1", "-g", "3402", "-m", "a1b2c3d4e5f6"}, false, false},
    };
    for (const DefaultsCase &d : defaults) {
        std::vector<std::string> args = {"-t", "--file", path};
        args.insert(args.end(), d.options.begin(), d.options.end());
        std::string text;
        EXPECT_EQ(run_main(args, &text), 0) << d.name << "\n" << text;
        // Compares presence with the expected flag, so a warning that should be missing fails the
        // case as surely as one that should appear.
        EXPECT_EQ(text.find(path + ": warning: no --sn: the login uses the built-in identity "
                            "123455432112339|123455432112339, the same on every gateway") !=
                      std::string::npos,
                  d.identity_warning) << d.name << "\n" << text;
        EXPECT_EQ(text.find("the login uses the built-in MAC 11:22:11:33:11:39") !=
                      std::string::npos,
                  d.mac_warning) << d.name << "\n" << text;
    }
    unlink(path.c_str());

    // The file named is the one checked: missing, or refused for who may
    // write it, the check fails naming it (the daemon would fall back).
    std::string out;
    // The file was removed just above. Without --check a missing file is merely logged; here it
    // fails the check.
    EXPECT_EQ(run_main({"-t", "--file", path}, &out), 1);
    EXPECT_NE(out.find("file " + path + " not exist."), std::string::npos) << out;
    EXPECT_NE(out.find(path + ": cannot be opened: No such file or directory\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("plug: configuration file " + path + " test failed\n"), std::string::npos)
        << out;
    std::ofstream(path) << "[Dev]\nPIN=PinSecret1\n" + good_protool;
    // Set explicitly because the umask usually strips write permission for others when the file is
    // created.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(run_main({"-t", "--file", path}, &out), 1);
    EXPECT_NE(out.find(path + ": refused: writable by other users\n"), std::string::npos) << out;
    unlink(path.c_str());
}

// ---- The supervisor in a forked test process ---------------------------------

// A state file (and its lock beside it) of this test process's own, so
// supervisors of parallel tests do not take each other's lock.
std::string fake_state_path()
{
    // The pid separates test processes and the counter separates calls within one, giving names
    // ending in -0, -1 and so on.
    static int counter = 0;
    return "/tmp/plug-sup-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
           ".state";
}

// Removes a state file and its lock at the end of a test.
struct StateFiles {
    std::string path;
    ~StateFiles()
    {
        // Runs in the parent alone: the forked children leave through _exit, which skips
        // destructors. A child that ran it would delete the files while the test still uses them.
        unlink(path.c_str());
        unlink((path + ".lock").c_str());
    }
};

// The failing fork of the pause test: each attempt's time goes down a pipe,
// and the fourth attempt ends the process.
int fork_times_fd = -1;
// Counts in the forked supervisor's copy of memory; the parent's copy stays 0, so the parent
// learns the attempts from the pipe.
int fork_attempts = 0;
pid_t failing_fork()
{
    int64_t now = clock_mono_ms();
    (void)!write(fork_times_fd, &now, sizeof(now));
    // Counted after the time is written, so the fourth attempt is in the pipe although it never
    // returns. Status 0 marks this planned end.
    if (++fork_attempts == 4)
        _exit(0);
    // EAGAIN is 11 on Linux, the number the tests look for in "fork() error=11".
    errno = EAGAIN;
    return -1;
}

// Unlike failing_fork it does not end the process, so the supervisor goes on until a signal stops
// it.
pid_t always_failing_fork()
{
    errno = EAGAIN;
    return -1;
}

// Waits up to timeout_ms for pid to end; its exit status, or -1 (then it
// has been killed).
int wait_exit_status(pid_t pid, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // With WNOHANG the call returns 0 while the process runs. An end by a signal has no exit
        // status and gives -1, the same as a time-out.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // Reaps the killed process, so no zombie is left for the rest of the test run.
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(Supervisor, FailedForkWaitsThreeSecondsBeforeTheNextAttempt)
{
    const std::string state = fake_state_path();
    StateFiles gone{state};
    int times[2];
    ASSERT_EQ(pipe(times), 0);
    // Installed before the fork so that the supervisor's output lands in the capture that the
    // parent reads.
    LogCapture log;
    const unsigned speed = 100;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(times[0]);
        fork_times_fd = times[1];
        // Set after the fork, so the faster clock applies to the supervisor and the parent's own
        // time-outs keep real time.
        fake::set_clock_speed(speed);
        setenv(kPlugStateEnv, state.c_str(), 1);
        fake::edit_env([](PlugEnv &h) { h.fork = failing_fork; });
        char name[] = "plug";
        char *argv[] = {name, nullptr};
        // 10 and 11 mean that plug_main returned, which it must not do here; the expected 0 comes
        // from failing_fork.
        _exit(plug_main(1, argv) == 0 ? 10 : 11);
    }
    // The parent has to drop its write end, or the read loop below would wait for more data
    // forever instead of seeing the end of the pipe.
    close(times[1]);
    EXPECT_EQ(wait_exit_status(pid, 10000), 0);
    std::vector<int64_t> at;
    int64_t t;
    // Reading after the supervisor has ended is fine because four 8-byte values fit the pipe's
    // buffer and its writes did not block.
    while (read(times[0], &t, sizeof(t)) == static_cast<ssize_t>(sizeof(t)))
        at.push_back(t);
    close(times[0]);
    ASSERT_EQ(at.size(), 4u);
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_GE(at[i] - at[i - 1], 3000 / speed - 1) << "attempt " << i;
    const std::string text = log.messages();
    // Three messages for four attempts, since the fourth ends the process before its failure could
    // be logged.
    EXPECT_EQ(count_of(text, "fork() error=11"), 3u) << text;
    EXPECT_EQ(count_of(text, "orvane abort exit"), 0u) << "no child ended";
}

// The workers of the restart spacing test: each fork's time goes down a
// pipe; worker number kLinkingWorker reaches the linked phase (its state
// file says so) before it ends, every other one ends at once with status
// 255, like a worker with a file the platform refuses. After kLastWorker
// forks the supervisor process ends.
constexpr int kLinkingWorker = 9;
constexpr int kLastWorker = 11;
int worker_forks = 0;
pid_t short_lived_fork()
{
    int64_t now = clock_mono_ms();
    (void)!write(fork_times_fd, &now, sizeof(now));
    // Incremented before the real fork, so the worker inherits its own number and can tell whether
    // it is the one that links.
    if (++worker_forks == kLastWorker)
        _exit(0);
    pid_t pid = fork();
    // The supervisor gets the pid, or -1 on a real failure, just as from fork itself; the lines
    // below run in the worker.
    if (pid != 0)
        return pid;
    // Without arguments of its own, this relies on the state path the supervisor process put in
    // the environment before plug_main.
    plugstate_open(nullptr, nullptr);
    if (worker_forks == kLinkingWorker)
        plugstate_phase(kPlugPhaseLinked);
    else
        plugstate_fatal("########ERROR: KEY is empty, plese check your plug.conf!");
    // Leaves without returning into the supervisor's code, which this copy of the process would
    // otherwise run a second time.
    _exit(255);
}

// Workers that end before they link are restarted 3 s apart three times,
// then twice as far apart each time up to 60 s; one that links ends the
// row. Each longer pause is logged once and shown in the state file.
TEST(Supervisor, WorkersThatNeverLinkAreRestartedFurtherApart)
{
    int times[2];
    ASSERT_EQ(pipe(times), 0);
    const std::string state = fake_state_path();
    StateFiles gone{state};
    LogCapture log;
    // Cuts 3 s to 60 ms and 60 s to 1.2 s. The ten pauses add up to 165 s, about 3.3 s here, well
    // inside the 20 s time-outs.
    const unsigned speed = 50;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(times[0]);
        fork_times_fd = times[1];
        setenv(kPlugStateEnv, state.c_str(), 1);
        fake::set_clock_speed(speed);
        fake::edit_env([](PlugEnv &h) { h.fork = short_lived_fork; });
        char name[] = "plug";
        char *argv[] = {name, nullptr};
        _exit(plug_main(1, argv) == 0 ? 10 : 11);
    }
    close(times[1]);
    // Poll the state file during the long pauses for what --status shows.
    PlugStateView restarting{};
    bool seen = wait_for(
        [&] {
            PlugStateView v;
            // Six failures are followed by the 24 s pause, 480 ms at this speed, which leaves the
            // 20 ms polling many chances to see it.
            if (plugstate_read(state.c_str(), &v) == 0 && v.failures == 6) {
                // Copied on a match alone, so the checks at the end work on the state of that
                // pause and not on a later one.
                restarting = v;
                return true;
            }
            return false;
        },
        20000);
    EXPECT_EQ(wait_exit_status(pid, 20000), 0);
    std::vector<int64_t> at;
    int64_t t;
    while (read(times[0], &t, sizeof(t)) == static_cast<ssize_t>(sizeof(t)))
        at.push_back(t);
    close(times[0]);
    // The supervisor has ended and the wanted state was copied above, so the file is no longer
    // needed.
    unlink(state.c_str());
    // The pause before each fork, in seconds of the daemon's clock.
    const unsigned expected_s[] = {3, 3, 3, 6, 12, 24, 48, 60, 3, 3};
    ASSERT_EQ(at.size(), static_cast<size_t>(kLastWorker));
    // Eleven forks give ten gaps. Worker 9 links, so the pauses before workers 10 and 11 are back
    // at 3 s. Before worker 7 the bound is 24 * 1000 / 50 - 1 = 479 ms.
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_GE(at[i] - at[i - 1], expected_s[i - 1] * 1000 / speed - 1) << "worker " << i + 1;
    const std::string text = log.messages();
    const unsigned logged[] = {6, 12, 24, 48, 60};
    for (size_t i = 0; i < sizeof(logged) / sizeof(logged[0]); i++) {
        // The first entry reads 4 workers and 6 s, the last 8 workers and 60 s, where doubling 48
        // would give 96 but for the ceiling.
        const std::string line = "warning: " + std::to_string(i + 4) +
                                 " workers in a row ended before they linked; the next starts "
                                 "in " + std::to_string(logged[i]) +
                                 " s (last: ########ERROR: KEY is empty, plese check your "
                                 "plug.conf!)";
        EXPECT_EQ(count_of(text, line), 1u) << line << "\n" << text;
    }
    // Five in all, so the 3 s pauses wrote no such line, neither at the start nor after the worker
    // that linked.
    EXPECT_EQ(count_of(text, "workers in a row ended before they linked"), 5u) << text;
    // Asserted this late so that a miss does not end the test before the supervisor has been
    // reaped.
    ASSERT_TRUE(seen) << "the state file never showed six failures";
    EXPECT_GT(restarting.restart_at, 0);
    EXPECT_STREQ(restarting.restart_cause, "########ERROR: KEY is empty, plese check your plug.conf!");
}

TEST(Supervisor, StopSignalEndsThePauseAfterAFailedFork)
{
    const std::string state = fake_state_path();
    StateFiles gone{state};
    LogCapture log;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kPlugStateEnv, state.c_str(), 1);
        // The clock keeps its normal speed here: the pause must last long enough for the signal to
        // arrive within it.
        fake::edit_env([](PlugEnv &h) { h.fork = always_failing_fork; });
        char name[] = "plug";
        char *argv[] = {name, nullptr};
        // Here 0 means that plug_main itself returned 0, the orderly end after a stop signal.
        _exit(plug_main(1, argv) == 0 ? 0 : 11);
    }
    // The logged failure shows that the supervisor has reached its pause; a signal sent earlier
    // would test something else.
    ASSERT_TRUE(wait_for([&] { return log.contains("fork() error=11"); }, 5000));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit_status(pid, 5000), 0);
    EXPECT_TRUE(log.contains("supervisor ends on SIGTERM")) << log.messages();
    // Ended within the first pause, not after it.
    EXPECT_EQ(count_of(log.messages(), "fork() error=11"), 1u);
}

// ---- The real binary ---------------------------------------------------------

// Runs the daemon with its log in a file of its own, against a configuration
// that names a local port nobody listens on.
class Daemon {
public:
    // Writes the configuration and then forks and executes the binary. The constructor returns at
    // once, so tests must wait for a child, an exit or a log line before they judge anything.
    explicit Daemon(std::vector<std::string> args,
                    const std::string &conf_text = "[Dev]\nPIN=1234\nSN=SUP\n[Protool]\nKEY=k\n"
                                                   "SERVER=127.0.0.1\nPORT=9\n")
    {
        std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter_++);
        log_ = "/tmp/plug-sup-" + tag + ".log";
        conf_ = "/tmp/plug-sup-" + tag + ".conf";
        state_ = "/tmp/plug-sup-" + tag + ".state";
        std::ofstream(conf_) << conf_text;
        pid_ = fork();
        if (pid_ == 0) {
            // Redirects descriptor 1 itself, which survives execv, so the supervisor and its
            // workers write to this file.
            FILE *f = freopen(log_.c_str(), "w", stdout);
            (void)f;
            // Its workers keep their state file beside the log, not in the
            // machine's /tmp/plug.state.
            setenv(kPlugStateEnv, state_.c_str(), 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(PLUG_BINARY));
            // Comes ahead of the test's own arguments, so a --file among those is handled after
            // this one.
            argv.push_back(const_cast<char *>("--file"));
            argv.push_back(&conf_[0]);
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(PLUG_BINARY, argv.data());
            // Reached only if execv failed; 127 differs from the 0, 1 and 255 that the tests
            // expect.
            _exit(127);
        }
    }
    ~Daemon()
    {
        // After wait_exit has reaped the process its pid may belong to another one, so it must not
        // be signalled again.
        if (!reaped_)
            stop();
        unlink(log_.c_str());
        unlink(conf_.c_str());
        unlink(state_.c_str());
        unlink((state_ + ".lock").c_str());
    }
    void stop()
    {
        // The children go first: once the supervisor is dead they are no longer listed under its
        // pid and could not be found.
        for (pid_t c : children_of(pid_))
            kill(c, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return fake::read_file(log_); }
    const std::string &conf() const { return conf_; }
    // Waits for the daemon to end by itself; its exit status, or -1.
    int wait_exit(int timeout_ms)
    {
        int status = 0;
        bool done = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
        // reaped_ stays false on a time-out, so the destructor still kills the daemon and its
        // children.
        if (!done)
            return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static int counter_;
    pid_t pid_;
    bool reaped_ = false;
    std::string log_, conf_, state_;
};
int Daemon::counter_ = 0;

TEST(Supervisor, RejectedOptionsEndWith255WithoutFork)
{
    Daemon d({"-x"});
    // The -1 returned by plug_main leaves the process as its low 8 bits, 255.
    EXPECT_EQ(d.wait_exit(5000), 255);
    const std::string log = d.log();
    EXPECT_NE(log.find("Unknown parameter: -x\n"), std::string::npos);
    EXPECT_NE(log.find("########Error wrong param(s).\n\n\033[0m\n"), std::string::npos);
    EXPECT_EQ(log.find("xiaoduan"), std::string::npos) << "a child was started";
}

// The exit statuses of the binary for what the command line asks.
TEST(Supervisor, CommandLineExitStatuses)
{
    const std::string good = "[Dev]\nPIN=1234\n[Protool]\nKEY=k\nSERVER=127.0.0.1\nPORT=9\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string conf;
        int status;
        const char *shown;
    } cases[] = {
        {"help", {"--help"}, good, 0, "Usage: plug [options]\n"},
        {"version", {"-V"}, good, 0, "plug 01.00.01.00\n"},
        {"check passes", {"--check"}, good, 0, "test is successful\n"},
        {"check fails", {"-t"}, "[Dev]\nPIN=\n", 1, ":2: PIN is empty\n"},
        {"MAC refused", {"-m", "aabbcc-ddeef"}, good, 255, "########Error wrong param(s).\n"},
        {"file path too long", {"-f", "/" + std::string(127, 'x')}, good, 255,
         "file path longer than 127 characters"},
    };
    // A new daemon per case, so its log holds that case's output and nothing of an earlier one.
    // The over-long path has 1 + 127 = 128 characters, one more than allowed.
    for (const Case &c : cases) {
        Daemon d(c.args, c.conf);
        EXPECT_EQ(d.wait_exit(5000), c.status) << c.name;
        const std::string log = d.log();
        EXPECT_NE(log.find(c.shown), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find("xiaoduan"), std::string::npos) << c.name << ": a child was started";
    }
}

// Waits (bounded) for the supervisor's child to be one other than `other`
// (0: any); its pid, or 0 after the time-out.
pid_t wait_child(const Daemon &d, int timeout_ms, pid_t other = 0)
{
    pid_t child = 0;
    const bool found = wait_for(
        [&] {
            auto c = children_of(d.pid());
            // Looks at the first child listed and takes 0 for none, which covers the moments
            // before the first fork and during a pause.
            child = c.empty() ? 0 : c[0];
            return child != 0 && child != other;
        },
        timeout_ms);
    // Decided by found, since after a time-out child may still hold the pid that the caller wanted
    // replaced.
    return found ? child : 0;
}

TEST(Supervisor, ReplacesAnEndedChildAfterThreeSeconds)
{
    Daemon d({});
    const pid_t first = wait_child(d, 5000);
    ASSERT_NE(first, 0);
    const std::string banner = d.log();
    EXPECT_EQ(count_of(banner, "######## GW_LATTICE SDK\033[0m\n"), 1u);
    EXPECT_EQ(count_of(banner, "######## VERSION = 01.00.01.00 \n\n\033[0m\n"), 1u);
    EXPECT_EQ(count_of(banner, "orvane abort exit"), 0u);

    // Taken before the kill, so the measured gap contains the whole pause; polling can only
    // lengthen it. The bound of 2900 ms leaves 100 ms of tolerance below the 3 s.
    auto killed_at = std::chrono::steady_clock::now();
    kill(first, SIGKILL);
    // Passing the first pid keeps the killed child, while it is still listed, from being taken for
    // its replacement.
    ASSERT_NE(wait_child(d, 10000, first), 0);
    auto gap = std::chrono::steady_clock::now() - killed_at;
    EXPECT_GE(gap, std::chrono::milliseconds(2900));
    const std::string log = d.log();
    EXPECT_EQ(count_of(log, "***********orvane abort exit.*************\033[0m\n"), 1u);
    EXPECT_EQ(count_of(log, "GW_LATTICE SDK"), 1u) << "the banner is written once";
}

TEST(Supervisor, EndingTheSupervisorEndsItsChild)
{
    Daemon d({});
    const pid_t child = wait_child(d, 5000);
    ASSERT_NE(child, 0);
    // SIGKILL cannot be caught, so the supervisor has no chance to pass the stop on and the child
    // must end without its help.
    kill(d.pid(), SIGKILL);
    // Once orphaned, the child is adopted and reaped by another process, which is what finally
    // makes its pid disappear.
    EXPECT_TRUE(wait_for([&] { return !alive(child); }, 5000));
}

}  // namespace
