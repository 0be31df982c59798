// Command line and supervisor.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake/log_capture.h"
#include "plug.h"

namespace {

struct ArgsCase {
    const char *name;
    std::vector<const char *> argv;  // without the program name
    int result;
    uint8_t mac[6];
    const char *file, *sn, *ver, *gb;
    const char *message;  // expected in the log, or null
};

TEST(PlugParseArgs, TableOfCommandLines)
{
    const std::string long63(63, 's');
    const std::string long200(200, 's');
    const ArgsCase cases[] = {
        {"no options", {}, 0, {0}, "", "", "", "", nullptr},
        {"mac", {"-m", "aabbccddeeff"}, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "", "", "", "",
         "mac: AABBCCDDEEFF"},
        {"mac long form", {"--mac=AABBCCDDEEFF"}, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "", "",
         "", "", nullptr},
        {"mac all zero", {"-m", "000000000000"}, 0, {0}, "", "", "", "", "mac: 000000000000"},
        {"mac with colons", {"-m", "aa:bb:cc:dd:ee"}, -2, {0}, "", "", "", "",
         "########Error: mac format must be \"aabbccddeeff\".\n\n"},
        {"mac short", {"-mabc"}, -2, {0}, "", "", "", "", nullptr},
        {"mac non-hex at the end", {"-m", "aabbccddeegg"}, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0},
         "", "", "", "", "mac: AABBCCDDEE00"},
        {"mac field ends early", {"-m", "aabbccddeefg"}, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F},
         "", "", "", "", nullptr},
        {"file exists", {"-f", "/"}, 0, {0}, "/", "", "", "", "file / exist.\n"},
        {"file missing", {"--file", "/nonexistent/plug.conf"}, 0, {0}, "", "", "", "",
         "file /nonexistent/plug.conf not exist.\n"},
        {"file: last existing wins", {"-f", "/", "-f", "/nonexistent"}, 0, {0}, "/", "", "", "",
         nullptr},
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
        argv.push_back(nullptr);
        PlugOptions opts;
        memset(&opts, 0, sizeof(opts));
        LogCapture log;
        EXPECT_EQ(plug_parse_args(&opts, static_cast<int>(argv.size()) - 1, argv.data()), c.result)
            << c.name;
        EXPECT_EQ(memcmp(opts.mac, c.mac, 6), 0) << c.name;
        EXPECT_STREQ(opts.file, c.file) << c.name;
        EXPECT_STREQ(opts.sn, c.sn) << c.name;
        EXPECT_STREQ(opts.ver, c.ver) << c.name;
        EXPECT_STREQ(opts.gb28181, c.gb) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
        }
    }
}

// ---- The real binary ---------------------------------------------------------

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}

// The children of pid, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
    pid_t child;
    while (in >> child)
        out.push_back(child);
    return out;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Waits up to timeout_ms for pred; polls every 20 ms.
template <typename Pred> bool wait_for(Pred pred, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Runs the daemon with its log in a file of its own, against a configuration
// that names a local port nobody listens on.
class Daemon {
public:
    explicit Daemon(std::vector<std::string> args)
    {
        std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter_++);
        log_ = "/tmp/plug-sup-" + tag + ".log";
        conf_ = "/tmp/plug-sup-" + tag + ".conf";
        std::ofstream(conf_) << "[Dev]\nPIN=1234\nSN=SUP\n[Protool]\nKEY=k\nSERVER=127.0.0.1\n"
                                "PORT=9\n";
        pid_ = fork();
        if (pid_ == 0) {
            FILE *f = freopen(log_.c_str(), "w", stdout);
            (void)f;
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(PLUG_BINARY));
            argv.push_back(const_cast<char *>("--file"));
            argv.push_back(&conf_[0]);
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(PLUG_BINARY, argv.data());
            _exit(127);
        }
    }
    ~Daemon()
    {
        if (!reaped_)
            stop();
        unlink(log_.c_str());
        unlink(conf_.c_str());
    }
    void stop()
    {
        for (pid_t c : children_of(pid_))
            kill(c, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(log_); }
    const std::string &conf() const { return conf_; }
    // Waits for the daemon to end by itself; its exit status, or -1.
    int wait_exit(int timeout_ms)
    {
        int status = 0;
        bool done = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
        if (!done)
            return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static int counter_;
    pid_t pid_;
    bool reaped_ = false;
    std::string log_, conf_;
};
int Daemon::counter_ = 0;

TEST(Supervisor, RejectedOptionsEndWith255WithoutFork)
{
    Daemon d({"-x"});
    EXPECT_EQ(d.wait_exit(5000), 255);
    const std::string log = d.log();
    EXPECT_NE(log.find("Unknown parameter: -x\n"), std::string::npos);
    EXPECT_NE(log.find("########Error wrong param(s).\n\n\033[0m\n"), std::string::npos);
    EXPECT_EQ(log.find("xiaoduan"), std::string::npos) << "a child was started";
}

TEST(Supervisor, ReplacesAnEndedChildAfterThreeSeconds)
{
    Daemon d({});
    pid_t first = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            auto c = children_of(d.pid());
            first = c.empty() ? 0 : c[0];
            return first != 0;
        },
        5000));
    const std::string banner = d.log();
    EXPECT_EQ(count_of(banner, "######## GW_LATTICE SDK\033[0m\n"), 1u);
    EXPECT_EQ(count_of(banner, "######## VERSION = 01.00.01.00 \n\n\033[0m\n"), 1u);
    EXPECT_EQ(count_of(banner, "orvane abort exit"), 0u);

    auto killed_at = std::chrono::steady_clock::now();
    kill(first, SIGKILL);
    pid_t second = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            auto c = children_of(d.pid());
            second = c.empty() ? 0 : c[0];
            return second != 0 && second != first;
        },
        10000));
    auto gap = std::chrono::steady_clock::now() - killed_at;
    EXPECT_GE(gap, std::chrono::milliseconds(2900));
    const std::string log = d.log();
    EXPECT_EQ(count_of(log, "***********orvane abort exit.*************\033[0m\n"), 1u);
    EXPECT_EQ(count_of(log, "GW_LATTICE SDK"), 1u) << "the banner is written once";
}

TEST(Supervisor, EndingTheSupervisorEndsItsChild)
{
    Daemon d({});
    pid_t child = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            auto c = children_of(d.pid());
            child = c.empty() ? 0 : c[0];
            return child != 0;
        },
        5000));
    kill(d.pid(), SIGKILL);
    EXPECT_TRUE(wait_for([&] { return !alive(child); }, 5000));
}

}  // namespace
