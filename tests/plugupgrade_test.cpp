// Upgrade documents and upgrade execution: a table of documents against
// result code and stored fields; the execution against a fake HTTP server
// with the report send and the process exit replaced by recorders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake/files.h"
#include "fake/environment.h"
#include "fake/upgrade.h"
#include "common.h"
#include "download.h"
#include "fake/http_server.h"
#include "fake/log_capture.h"
#include "md5.h"
#include "plug.h"
#include "plugupgrade.h"
#include "plugupgrade_for_test.h"
#include "protool.h"
#include "protool_for_test.h"

namespace {

// ---- Parsers ----------------------------------------------------------------

const char kMd5Text[] = "0123456789abcdef0123456789abcdef";

// The values every case starts from, so partial writes show.
void set_old_fields()
{
    memset(&upgrade_task, 0, sizeof(upgrade_task));
    strcpy(upgrade_task.pluginID, "oldP");
    strcpy(upgrade_task.fromVersion, "oldF");
    strcpy(upgrade_task.toVersion, "oldT");
    strcpy(upgrade_task.mDownloadServer, "oldhost");
    upgrade_task.mDownloadPort = 1234;
    strcpy(upgrade_task.mDownloadUrl, "/old");
    upgrade_task.fileLength = 7;
    strcpy(upgrade_task.fileMD5, "oldmd5");
    strcpy(upgrade_task.token, "oldtok");
}

std::string command(const std::string &url)
{
    return R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":")" + url +
           R"(","fileLength":4096,"fileMD5":")" + kMd5Text + R"(","token":"tk"})";
}

// How far a parse got: each stage stores the fields of the stages before.
enum Written { kNone, kPluginId, kFrom, kTo, kDownload, kLength, kMd5, kAll };

struct ParseCase {
    const char *name;
    std::string doc;
    int rc;
    Written written;
    // Download fields after the parse (written by the URL split on its own
    // schedule, so given explicitly).
    std::string server;
    int port;
    std::string path;
};

void check_fields(const ParseCase &c)
{
    const UpgradeTask &t = upgrade_task;
    EXPECT_STREQ(t.pluginID, c.written >= kPluginId ? "P1" : "oldP");
    EXPECT_STREQ(t.fromVersion, c.written >= kFrom ? "1.0" : "oldF");
    EXPECT_STREQ(t.toVersion, c.written >= kTo ? "2.0" : "oldT");
    EXPECT_EQ(std::string(t.mDownloadServer), c.server);
    EXPECT_EQ(t.mDownloadPort, c.port);
    EXPECT_EQ(std::string(t.mDownloadUrl), c.path);
    EXPECT_EQ(t.fileLength, c.written >= kLength ? 4096 : 7);
    EXPECT_STREQ(t.fileMD5, c.written >= kMd5 ? kMd5Text : "oldmd5");
    EXPECT_STREQ(t.token, c.written >= kAll ? "tk" : "oldtok");
    EXPECT_EQ(t.process, 0);
}

TEST(ParseCommand, Table)
{
    const std::string host31(31, 'h'), host32(32, 'h');
    const std::string long127(127, 'v'), long128(128, 'v');
    const ParseCase cases[] = {
        {"no port", command("a://h/f"), 0, kAll, "h", 80, "/f"},
        {"port and deep path", command("http://h:81/d/f"), 0, kAll, "h", 81, "/d/f"},
        {"empty port", command("a://h:/f"), 0, kAll, "h", 0, "/f"},
        {"port of 7", command("a://h:0000081/f"), 0, kAll, "h", 81, "/f"},
        {"port of 8", command("a://h:12345678/f"), -7, kTo, "oldhost", 1234, "/old"},
        {"no path", command("a://h"), -9, kTo, "oldhost", 80, "/old"},
        {"port without path", command("a://h:81"), -8, kTo, "oldhost", 1234, "/old"},
        {"colon in path taken as port", command("a://h/x:1/f"), 0, kAll, "h/x", 1, "/f"},
        {"colon in path, no slash after", command("a://h/x:1"), -8, kTo, "oldhost", 1234,
         "/old"},
        {"empty host", command("a:///f"), 0, kAll, "", 80, "/f"},
        {"no scheme", command("h/f"), -10, kTo, "oldhost", 1234, "/old"},
        {"host of 31", command("a://" + host31 + ":8080/f"), 0, kAll, host31, 8080, "/f"},
        {"host of 32", command("a://" + host32 + ":8080/f"), -11, kTo, "", 8080, "/f"},
        {"url of 127", command("a://h/" + std::string(127 - 6, 'p')), 0, kAll, "h", 80,
         "/" + std::string(121, 'p')},
        {"url of 128", command("a://h/" + std::string(128 - 6, 'p')), -15, kTo, "oldhost",
         1234, "/old"},
        {"key letter case",
         R"({"PLUGINID":"P1","FromVersion":"1.0","toversion":"2.0","URL":"a://h/f",)"
         R"("filelength":4096,"FILEMD5":")" + std::string(kMd5Text) + R"(","Token":"tk"})",
         0, kAll, "h", 80, "/f"},
        {"no text", "", -2, kNone, "oldhost", 1234, "/old"},
        {"not JSON", R"({"pluginID":"P1",)", -2, kNone, "oldhost", 1234, "/old"},
        {"no pluginID", R"({"fromVersion":"1.0"})", -3, kNone, "oldhost", 1234, "/old"},
        {"pluginID a number", R"({"pluginID":5,"fromVersion":"1.0","toVersion":"2.0"})", -3,
         kNone, "oldhost", 1234, "/old"},
        {"pluginID of 128", R"({"pluginID":")" + long128 + R"("})", -15, kNone, "oldhost", 1234,
         "/old"},
        {"no fromVersion", R"({"pluginID":"P1","toVersion":"2.0"})", -4, kPluginId, "oldhost",
         1234, "/old"},
        {"no toVersion", R"({"pluginID":"P1","fromVersion":"1.0"})", -5, kFrom, "oldhost",
         1234, "/old"},
        {"no url", R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0"})", -6, kTo,
         "oldhost", 1234, "/old"},
        {"url an object",
         R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":{}})", -6, kTo,
         "oldhost", 1234, "/old"},
        {"no fileLength",
         R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":"a://h/f"})", -12,
         kDownload, "h", 80, "/f"},
        {"fileLength a string",
         R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":"a://h/f",)"
         R"("fileLength":"4096"})",
         -12, kDownload, "h", 80, "/f"},
        {"no fileMD5",
         R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":"a://h/f",)"
         R"("fileLength":4096})",
         -13, kLength, "h", 80, "/f"},
        {"fileMD5 of 64",
         R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":"a://h/f",)"
         R"("fileLength":4096,"fileMD5":")" + std::string(64, 'a') + R"("})",
         -15, kLength, "h", 80, "/f"},
        {"no token",
         R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":"a://h/f",)"
         R"("fileLength":4096,"fileMD5":")" + std::string(kMd5Text) + R"("})",
         -14, kMd5, "h", 80, "/f"},
        {"token of 64",
         R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0","url":"a://h/f",)"
         R"("fileLength":4096,"fileMD5":")" + std::string(kMd5Text) + R"(","token":")" +
             std::string(64, 't') + R"("})",
         -15, kMd5, "h", 80, "/f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_old_fields();
        EXPECT_EQ(parse_upgrade_command(c.doc.c_str()), c.rc);
        check_fields(c);
    }
    set_old_fields();
    EXPECT_EQ(parse_upgrade_command(nullptr), -1);
    EXPECT_STREQ(upgrade_task.pluginID, "oldP");

    // Values of 127 characters fit their 128-byte fields.
    set_old_fields();
    const std::string doc = R"({"pluginID":")" + long127 + R"(","fromVersion":")" + long127 +
                            R"(","toVersion":")" + long127 + R"("})";
    EXPECT_EQ(parse_upgrade_notice(doc.c_str()), 0);
    EXPECT_EQ(std::string(upgrade_task.toVersion), long127);
}

TEST(ParseCommand, LogsValuesButNeverTheToken)
{
    LogCapture log;
    set_old_fields();
    const std::string doc = R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0",)"
                            R"("url":"a://h:81/d/f","fileLength":4096,"fileMD5":")" +
                            std::string(kMd5Text) + R"(","token":"secret-token"})";
    ASSERT_EQ(parse_upgrade_command(doc.c_str()), 0);
    // One entry per value, in the order of the keys.
    EXPECT_EQ(log.messages(), std::string("########pluginID : P1\n\x1f"
                                          "########fromVersion : 1.0\n\x1f"
                                          "########toVersion : 2.0\n\x1f"
                                          "########url : a://h:81/d/f\n\x1f"
                                          "########portlen 2\n\x1f"
                                          "########server len  1\n\x1f"
                                          "########port 81;mDownloadUrl : /d/f; mDownloadServer: h \n\x1f"
                                          "########fileLength : 4096\n\x1f"
                                          "########fileMD5 : ") +
                                  kMd5Text + "\n\x1f");
    EXPECT_FALSE(log.contains("secret-token"));
}

// Values from the platform with control bytes are logged escaped, so they
// cannot forge entries or move the terminal; the fields keep their bytes.
TEST(ParseCommand, LogsControlBytesEscaped)
{
    LogCapture log;
    set_old_fields();
    const std::string doc =
        R"({"pluginID":"P\u001b[40;31m1","fromVersion":"1.0\r\n[TREL] fake","toVersion":"2\t0",)"
        R"("url":"a://h:81/d\u001b/f","fileLength":4096,"fileMD5":"m\u007fd5","token":"t"})";
    ASSERT_EQ(parse_upgrade_command(doc.c_str()), 0);
    EXPECT_STREQ(upgrade_task.pluginID, "P\x1b[40;31m1");
    EXPECT_STREQ(upgrade_task.mDownloadUrl, "/d\x1b/f");
    const char *const logged[] = {
        "########pluginID : P\\x1b[40;31m1\n",
        "########fromVersion : 1.0\\r\\n[TREL] fake\n",
        "########toVersion : 2\\t0\n",
        "########url : a://h:81/d\\x1b/f\n",
        "########port 81;mDownloadUrl : /d\\x1b/f; mDownloadServer: h \n",
        "########fileMD5 : m\\x7fd5\n",
    };
    for (const char *line : logged)
        EXPECT_TRUE(log.contains(line)) << line;
    const std::string messages = log.messages();
    for (char ctl : {'\x1b', '\r', '\t', '\x7f'})
        EXPECT_EQ(messages.find(ctl), std::string::npos) << static_cast<int>(ctl);
}

// The worker's upgrade settings reach the upgrade through the engine's
// init; an empty path reads as its default, and a path that fills its
// field without a zero still ends in one.
TEST(UpgradeSettings, TheEngineHandsThemOverAndEmptyPathsReadAsDefaults)
{
    PlugSettings settings;
    plug_settings_default(&settings);
    EXPECT_STREQ(settings.upgrade.download_path, kDownloadPathDefault);
    snprintf(settings.upgrade.download_path, sizeof(settings.upgrade.download_path), "%s",
             "/tmp/plug-settings-dl");
    memset(settings.upgrade.status_path, 's', sizeof(settings.upgrade.status_path));
    settings.upgrade.download_timeout_ms = 300;
    protool_init(&settings);
    EXPECT_STREQ(upgrade_settings().download_path, "/tmp/plug-settings-dl");
    EXPECT_EQ(strlen(upgrade_settings().status_path), kOptionPathSize - 1);
    EXPECT_EQ(upgrade_settings().download_timeout_ms, 300u);

    UpgradeSettings zeroed;
    memset(&zeroed, 0, sizeof(zeroed));
    upgrade_configure(&zeroed);
    EXPECT_STREQ(upgrade_settings().download_path, kDownloadPathDefault);
    EXPECT_STREQ(upgrade_settings().status_path, kStatusPathDefault);
    EXPECT_EQ(upgrade_settings().download_timeout_ms, 0u);
    protool_deinit();
}

TEST(ParseNotice, StoresVersionsOnlyAndKeepsTheCommandsFields)
{
    set_old_fields();
    ASSERT_EQ(parse_upgrade_command(command("a://h:81/d/f").c_str()), 0);
    EXPECT_EQ(parse_upgrade_notice(R"({"pluginid":"N1","fromVersion":"3.0","toVersion":"4.0"})"),
              0);
    EXPECT_STREQ(upgrade_task.pluginID, "N1");
    EXPECT_STREQ(upgrade_task.fromVersion, "3.0");
    EXPECT_STREQ(upgrade_task.toVersion, "4.0");
    EXPECT_STREQ(upgrade_task.mDownloadServer, "h");
    EXPECT_EQ(upgrade_task.mDownloadPort, 81);
    EXPECT_STREQ(upgrade_task.mDownloadUrl, "/d/f");
    EXPECT_STREQ(upgrade_task.fileMD5, kMd5Text);
    EXPECT_STREQ(upgrade_task.token, "tk");

    // Failures of the notice: the same codes and partial writes.
    EXPECT_EQ(parse_upgrade_notice(R"({"pluginID":"N2","fromVersion":3})"), -4);
    EXPECT_STREQ(upgrade_task.pluginID, "N2");
    EXPECT_STREQ(upgrade_task.fromVersion, "3.0");
    EXPECT_EQ(parse_upgrade_notice(R"({"pluginID":"N3","fromVersion":"5.0"})"), -5);
    EXPECT_EQ(parse_upgrade_notice("[1,2]"), -3);
    EXPECT_EQ(parse_upgrade_notice("not json"), -2);
    EXPECT_EQ(parse_upgrade_notice(nullptr), -1);
    EXPECT_STREQ(upgrade_task.fromVersion, "5.0");
}

// ---- Execution --------------------------------------------------------------

struct SentReport {
    int datatype;
    std::string data;
    std::chrono::steady_clock::time_point at;
};

std::mutex record_lock;
std::vector<SentReport> reports;
int exit_status = -1;
std::chrono::steady_clock::time_point exit_at;

int record_report(const ManagementData *record)
{
    std::lock_guard<std::mutex> g(record_lock);
    reports.push_back({record->datatype,
                       std::string(reinterpret_cast<const char *>(record->data), record->len),
                       std::chrono::steady_clock::now()});
    return 0;
}

void record_exit(int status)
{
    std::lock_guard<std::mutex> g(record_lock);
    exit_status = status;
    exit_at = std::chrono::steady_clock::now();
}

std::string body_of(size_t size) { return fake::pattern_bytes(size, 13, 5); }

std::string reply_of(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string report_text(const char *plugin, const char *from, const char *to, int process,
                        int result)
{
    return std::string("{\"pluginID\":\"") + plugin + "\",\"fromVersion\":\"" + from +
           "\",\"toVersion\":\"" + to + "\",\"process\":" + std::to_string(process) +
           ",\"result\":" + std::to_string(result) + ",\"resultDesc\":\"\"}";
}

// Longer than any upgrade of these tests takes: a cut body is continued
// after pauses of real length (5 s, then 10 s, ...) until the continuations
// are refused; shorter than the test's own time limit.
constexpr int64_t kRunBoundMs = 240000;

class Upgrade : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(download_, sizeof(download_), "/tmp/plug-up-dl-%d", static_cast<int>(getpid()));
        snprintf(status_, sizeof(status_), "/tmp/plug-up-st-%d", static_cast<int>(getpid()));
        fake::set_upgrade_files(download_, status_);
        fake::set_upgrade_timeout_ms(3000);
        fake::set_upgrade_report(record_report);
        fake::edit_env([](PlugEnv &h) { h.exit = record_exit; });
        reports.clear();
        exit_status = -1;
        memset(&upgrade_task, 0, sizeof(upgrade_task));
    }
    void TearDown() override
    {
        ASSERT_TRUE(wait_idle());
        upgrade_configure(nullptr);
        upgrade_wire(nullptr);
        fake::edit_env([](PlugEnv &h) {
            h.exit = nullptr;
            h.clock_speed = 1;
        });
        unlink(download_);
        unlink(status_);
    }

    // Points the command fields at the fake server.
    void command_for(int port, const char *path, const std::string &md5)
    {
        strcpy(upgrade_task.pluginID, "P1");
        strcpy(upgrade_task.fromVersion, "1.0");
        strcpy(upgrade_task.toVersion, "2.0");
        strcpy(upgrade_task.mDownloadServer, "127.0.0.1");
        upgrade_task.mDownloadPort = port;
        text_copy(upgrade_task.mDownloadUrl, path, sizeof(upgrade_task.mDownloadUrl));
        text_copy(upgrade_task.fileMD5, md5.c_str(), sizeof(upgrade_task.fileMD5));
    }

    std::string status_file() const { return fake::read_file(status_); }

    // Starts the upgrade the command fields name through the one entry and
    // waits for its thread: the result is the upgrade's own (0, or -1 when
    // the status file cannot be written).
    // kNotRun when it did not start or did not end within the bound.
    static int run_upgrade()
    {
        if (upgrade_start_async() != 0) {
            ADD_FAILURE() << "the upgrade did not start";
            return kNotRun;
        }
        if (upgrade_join(kRunBoundMs) != 0) {
            ADD_FAILURE() << "the upgrade did not end within " << kRunBoundMs << " ms";
            return kNotRun;
        }
        return upgrade_result_for_test();
    }
    static constexpr int kNotRun = -100;

    static bool wait_idle()
    {
        for (int i = 0; i < 1000 && upgrade_busy(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !upgrade_busy();
    }

    char download_[64];
    char status_[64];
};

TEST_F(Upgrade, VerifiedDownloadWritesStatusReportsAndExitsAfterThePause)
{
    constexpr unsigned kSpeed = 10;  // the 3 s pause lasts 300 ms
    const std::string body = body_of(5000);
    FakeHttpServer server({reply_of(body), true, false});
    command_for(server.port(), "/p/plug.bin", fake::md5_hex(body));
    fake::set_clock_speed(kSpeed);
    LogCapture log;

    EXPECT_EQ(run_upgrade(), 0);  // the thread returns only because the exit hook does

    EXPECT_EQ(status_file(), "004\n");
    EXPECT_EQ(upgrade_task.process, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].datatype, 5);
    EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 1, 1));
    EXPECT_EQ(exit_status, 255);
    const auto pause = exit_at - reports[0].at;
    EXPECT_GE(pause, std::chrono::milliseconds(3000 / kSpeed - 20));
    EXPECT_LT(pause, std::chrono::milliseconds(3000));
    EXPECT_TRUE(log.contains("-----------md5: down :" + fake::md5_hex(body) + "\n"));
    EXPECT_TRUE(log.contains("plug update url :/p/plug.bin\n"));
    EXPECT_TRUE(log.contains("md5: self:" + fake::md5_hex(body) + "===down :" +
                             fake::md5_hex(body) + "\n"));
    EXPECT_TRUE(log.contains("########exit at [gw_parse_do_upgrade] "));
}

// The real end of the process, with the link down (the default send refuses).
TEST_F(Upgrade, VerifiedDownloadEndsTheProcessWith255)
{
    // The default "fast" style forks here, after SetUp, so the child writes
    // to this test's status path. The server stays in this process: a
    // server thread left unjoined in the child would be reported as a leak
    // by the thread sanitizer.
    const std::string body = body_of(3000);
    FakeHttpServer server({reply_of(body), true, false});
    command_for(server.port(), "/f", fake::md5_hex(body));
    EXPECT_EXIT(
        {
            upgrade_wire(nullptr);
            fake::edit_env([](PlugEnv &h) {
                h.exit = nullptr;
                h.clock_speed = 100;
            });
            run_upgrade();
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(status_file(), "004\n");
}

TEST_F(Upgrade, FailuresReportZeroWriteStatus104AndKeepRunning)
{
    const std::string body = body_of(3000);
    const std::string good = fake::md5_hex(body);
    std::string upper = good;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const struct {
        const char *name;
        std::string reply;
        std::string md5;
    } cases[] = {
        {"digest differs", reply_of(body), fake::md5_hex(body + "x")},
        {"digest in upper case", reply_of(body), upper},
        {"empty digest", reply_of(body), ""},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 3000\r\n\r\n" + body, good},
        {"body cut short", reply_of(body).substr(0, 2000), good},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        unlink(status_);
        FakeHttpServer server({c.reply, true, false});
        command_for(server.port(), "/f", c.md5);
        EXPECT_EQ(run_upgrade(), 0);
        EXPECT_EQ(status_file(), "104\n");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 0, 0));
        EXPECT_EQ(exit_status, -1);
    }

    // With the link down the report is lost; status and result are the same.
    upgrade_wire(nullptr);
    unlink(status_);
    FakeHttpServer server({"HTTP/1.1 404 Not Found\r\n\r\n", true, false});
    command_for(server.port(), "/f", good);
    EXPECT_EQ(run_upgrade(), 0);
    EXPECT_EQ(status_file(), "104\n");

    // A status file that cannot be written is the only failure result.
    fake::set_upgrade_files(download_, "/tmp/plug-no-such-dir/status");
    FakeHttpServer again({"HTTP/1.1 404 Not Found\r\n\r\n", true, false});
    command_for(again.port(), "/f", good);
    EXPECT_EQ(run_upgrade(), -1);
}

// Texts that need escaping stay valid JSON, and long ones are not cut.
TEST_F(Upgrade, ReportIsValidJsonAndNotCut)
{
    const struct {
        std::string plugin, from, to;
    } cases[] = {
        {"a\"b\\c", "line\nbreak\t", std::string("ctl\x01", 4)},
        {std::string(127, 'p'), std::string(127, 'f'), std::string(127, 't')},
    };
    for (const auto &c : cases) {
        reports.clear();
        FakeHttpServer server({"HTTP/1.1 404 Not Found\r\n\r\n", true, false});
        command_for(server.port(), "/f", "x");
        text_copy(upgrade_task.pluginID, c.plugin.c_str(), sizeof(upgrade_task.pluginID));
        text_copy(upgrade_task.fromVersion, c.from.c_str(), sizeof(upgrade_task.fromVersion));
        text_copy(upgrade_task.toVersion, c.to.c_str(), sizeof(upgrade_task.toVersion));
        run_upgrade();
        ASSERT_EQ(reports.size(), 1u);
        cJSON *root = cJSON_Parse(reports[0].data.c_str());
        ASSERT_NE(root, nullptr) << reports[0].data;
        EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "pluginID")->valuestring), c.plugin);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "fromVersion")->valuestring), c.from);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "toVersion")->valuestring), c.to);
        EXPECT_EQ(cJSON_GetObjectItem(root, "process")->valueint, 0);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(root, "resultDesc")->valuestring), "");
        cJSON_Delete(root);
    }
    EXPECT_EQ(reports[0].data.size(), 3 * 127 + 86u);
}

// What a reader of the two files may find while an upgrade whose file fails
// the digest follows a verified one: the unverified file at the download's
// name beside a status of 004 is the one thing it must never find.
std::string seen_download_path, seen_status_path, unverified_bytes;
std::atomic<int> disagreements{0};

// The download's name is read first: the status does not go back to 004
// during the failed upgrade, so the status read after it is as new or newer.
void look_for_disagreement()
{
    if (fake::read_file(seen_download_path) == unverified_bytes &&
        fake::read_file(seen_status_path) == "004\n")
        disagreements.fetch_add(1);
}

// The report send comes between the download and the end of the upgrade.
int report_after_look(const ManagementData *record)
{
    look_for_disagreement();
    return record_report(record);
}

// After a verified upgrade, one whose file fails the digest still puts that
// file at the download's name, but the status says 104 before the file gets
// there. Looked at from a reader polling both files and at the report send.
TEST_F(Upgrade, StatusNeverCallsAnUnverifiedFileVerified)
{
    fake::set_clock_speed(100);  // the 3 s before the exit
    const std::string verified = body_of(20000);
    {
        FakeHttpServer server({reply_of(verified), true, false});
        command_for(server.port(), "/v", fake::md5_hex(verified));
        EXPECT_EQ(run_upgrade(), 0);
    }
    ASSERT_EQ(exit_status, 255);
    ASSERT_EQ(status_file(), "004\n");
    ASSERT_EQ(fake::read_file(download_), verified);

    // The next worker's upgrade: its file differs from the command's digest.
    reports.clear();
    exit_status = -1;
    upgrade_task.process = 0;
    seen_download_path = download_;
    seen_status_path = status_;
    unverified_bytes = fake::pattern_bytes(20000, 7, 3);
    disagreements.store(0);
    fake::set_upgrade_report(report_after_look);
    std::atomic<bool> done{false};
    std::thread reader([&done] {
        while (!done.load())
            look_for_disagreement();
    });
    int rc;
    {
        FakeHttpServer server({reply_of(unverified_bytes), true, false});
        command_for(server.port(), "/u", fake::md5_hex(verified));
        rc = run_upgrade();
    }
    done.store(true);
    reader.join();

    EXPECT_EQ(disagreements.load(), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status_file(), "104\n");
    EXPECT_EQ(fake::read_file(download_), unverified_bytes);  // kept at the name
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 0, 0));
    EXPECT_EQ(exit_status, -1);
}

// An accepted command runs on its own thread on a copy of its fields; a
// second command while it runs starts nothing and cannot change the copy.
// The thread is joined, not left to itself.
TEST_F(Upgrade, AsyncRunsOneAtATimeOnACopy)
{
    FakeHttpServer server({"HTTP/1.1 404 Not Found\r\n\r\n", false, true});
    const std::string first = R"({"pluginID":"P1","fromVersion":"1.0","toVersion":"2.0",)"
                              R"("url":"http://127.0.0.1:)" + std::to_string(server.port()) +
                              R"(/first","fileLength":1,"fileMD5":"m","token":"t"})";
    ASSERT_EQ(parse_upgrade_command(first.c_str()), 0);
    ASSERT_EQ(upgrade_start_async(), 0);
    EXPECT_EQ(upgrade_busy(), 1);
    ASSERT_EQ(server.request().rfind("GET /first HTTP/1.1\r\n", 0), 0u);

    LogCapture log;
    ASSERT_EQ(parse_upgrade_command(
                  R"({"pluginID":"P2","fromVersion":"1.0","toVersion":"3.0","url":"a://h/second",)"
                  R"("fileLength":1,"fileMD5":"m","token":"t"})"),
              0);
    EXPECT_EQ(upgrade_start_async(), -1);
    EXPECT_TRUE(log.contains("upgrade already running, command not started\n"));

    // The thread has an owner: a bounded wait tells it still runs, and once
    // joined it is over, its slot free at once.
    EXPECT_EQ(upgrade_join(0), -1);
    server.release();
    ASSERT_EQ(upgrade_join(5000), 0);
    EXPECT_EQ(upgrade_busy(), 0);
    EXPECT_EQ(upgrade_join(0), 0);
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(server.wait_client_closed(3000));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 0, 0));
    EXPECT_EQ(status_file(), "104\n");
}

// An upgrade's run logs the command's digest and path escaped too.
TEST_F(Upgrade, ExecutionLogsFieldsEscaped)
{
    LogCapture log;
    command_for(FakeHttpServer::closed_port(), "/f\x1b[2J", "m\x1b" "d5");
    EXPECT_EQ(run_upgrade(), 0);
    EXPECT_TRUE(log.contains("-----------md5: down :m\\x1bd5\n"));
    EXPECT_TRUE(log.contains("plug update url :/f\\x1b[2J\n"));
    EXPECT_EQ(log.messages().find('\x1b'), std::string::npos);
}

// The status file is replaced whole: a reader polling it while it is
// rewritten never finds it missing, empty or cut.
TEST_F(Upgrade, StatusFileNeverSeenEmpty)
{
    ASSERT_EQ(write_upgrade_status(kUpgradeStatusFailed), 0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            char buf[8];
            ssize_t n = -1;
            int fd = open(status_, O_RDONLY);
            if (fd >= 0) {
                n = read(fd, buf, sizeof(buf));
                close(fd);
            }
            const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (got != "004\n" && got != "104\n")
                bad.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    int failed_writes = 0;
    for (int i = 0; i < 500; i++) {
        if (write_upgrade_status(i % 2 == 0 ? kUpgradeStatusVerified : kUpgradeStatusFailed) != 0)
            failed_writes++;
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(failed_writes, 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

// ---- The fixed files in /tmp ------------------------------------------------

// What a local user may have left at one of the daemon's fixed names.
enum class Prior { kAbsent, kOwn, kLinkToOther, kForeign, kFifo, kDirectory };

const struct PriorCase {
    const char *name;
    Prior prior;
} kPriorCases[] = {
    {"absent", Prior::kAbsent},
    {"the daemon's own file", Prior::kOwn},
    {"a link to another file", Prior::kLinkToOther},
    {"another user's world-writable file", Prior::kForeign},
    {"a FIFO", Prior::kFifo},
    {"a directory", Prior::kDirectory},
};

constexpr uid_t kOtherUser = 65534;
const char kOtherBytes[] = "another file's bytes";
const char kPlantedBytes[] = "planted";

// Each case runs in a directory of its own that holds the fixed name and
// "other", the file a planted link points to.
class FixedFiles : public Upgrade {
protected:
    void SetUp() override
    {
        Upgrade::SetUp();
        dir_ = fake::temp_dir("/tmp/plug-fixed-XXXXXX");
        ASSERT_FALSE(dir_.empty());
        other_ = dir_ + "/other";
        fixed_download_ = dir_ + "/plug_download";
        fixed_status_ = dir_ + "/plugstatus";
        fake::set_upgrade_files(fixed_download_.c_str(), fixed_status_.c_str());
    }
    void TearDown() override
    {
        fake::remove_dir(dir_);
        if (held_fd_ >= 0)
            close(held_fd_);
        Upgrade::TearDown();
    }

    std::vector<std::string> entries() const { return fake::dir_entries(dir_); }

    static void write_all(const std::string &path, const char *bytes, mode_t mode)
    {
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), mode);
    }

    // Puts the case's prior state at path (after a clean directory).
    void plant(const std::string &path, Prior prior)
    {
        fake::remove_below(dir_);
        if (held_fd_ >= 0)
            close(held_fd_);
        held_fd_ = -1;
        write_all(other_, kOtherBytes, 0600);
        switch (prior) {
        case Prior::kAbsent:
            break;
        case Prior::kOwn:
            write_all(path, "old\n", 0644);
            break;
        case Prior::kLinkToOther:
            ASSERT_EQ(symlink(other_.c_str(), path.c_str()), 0);
            break;
        case Prior::kForeign:
            write_all(path, kPlantedBytes, 0666);
            // As root the file becomes another user's; otherwise it stays a
            // world-writable file the daemon did not make.
            if (geteuid() == 0) {
                ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
            }
            chmod(path.c_str(), 0666);
            held_fd_ = open(path.c_str(), O_RDONLY);
            ASSERT_GE(held_fd_, 0);
            break;
        case Prior::kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            break;
        case Prior::kDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            write_all(path + "/inside", "inside", 0644);
            break;
        }
    }

    // What must hold afterwards: the name holds the daemon's new file (a
    // regular file of its user, mode 0644, with `bytes`) or, for a directory,
    // still the untouched directory; the other file and a planted file's
    // inode are untouched; no new file is left beside the name.
    void check_after(const std::string &path, Prior prior, const std::string &bytes)
    {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (prior == Prior::kDirectory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(fake::read_file(path + "/inside"), "inside");
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << st.st_mode;
            EXPECT_EQ(fake::read_file(path), bytes);
        }
        ASSERT_EQ(lstat(other_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(fake::read_file(other_), kOtherBytes);
        if (held_fd_ >= 0) {
            char buf[32];
            const ssize_t n = pread(held_fd_, buf, sizeof(buf), 0);
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kPlantedBytes);
            ASSERT_EQ(fstat(held_fd_, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
            if (geteuid() == 0) {
                EXPECT_EQ(st.st_uid, kOtherUser);
            }
        }
        const std::string base = path.substr(path.rfind('/') + 1);
        std::vector<std::string> want = {base, "other"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(entries(), want);
    }

    std::string dir_;
    std::string other_;
    std::string fixed_download_;
    std::string fixed_status_;
    int held_fd_ = -1;
};

TEST_F(FixedFiles, StatusFileInEachPriorState)
{
    for (const PriorCase &c : kPriorCases) {
        SCOPED_TRACE(c.name);
        plant(fixed_status_, c.prior);
        LogCapture log;
        const int rc = write_upgrade_status(kUpgradeStatusVerified);
        if (c.prior == Prior::kDirectory) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(log.contains("can't replace status file " + fixed_status_));
        } else {
            EXPECT_EQ(rc, 0);
        }
        check_after(fixed_status_, c.prior, "004\n");
    }
}

// A whole verified upgrade with the download's name in each state: the
// download goes to a new file renamed onto the name, and its digest is the
// one of that file.
TEST_F(FixedFiles, DownloadFileInEachPriorState)
{
    fake::set_clock_speed(100);  // the 3 s before the exit
    const std::string body = body_of(4000);
    for (const PriorCase &c : kPriorCases) {
        SCOPED_TRACE(c.name);
        plant(fixed_download_, c.prior);
        unlink(fixed_status_.c_str());
        reports.clear();
        exit_status = -1;
        upgrade_task.process = 0;  // the verified run of the row before set it
        LogCapture log;
        FakeHttpServer server({reply_of(body), false, false});
        command_for(server.port(), "/f", fake::md5_hex(body));
        EXPECT_EQ(run_upgrade(), 0);
        ASSERT_EQ(reports.size(), 1u);
        if (c.prior == Prior::kDirectory) {
            EXPECT_EQ(exit_status, -1);
            EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 0, 0));
            EXPECT_EQ(fake::read_file(fixed_status_), "104\n");
            EXPECT_TRUE(log.contains("can't replace local file"));
            EXPECT_FALSE(server.wait_accepted(100)) << "downloaded into nowhere";
        } else {
            EXPECT_EQ(exit_status, 255);
            EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 1, 1));
            EXPECT_EQ(fake::read_file(fixed_status_), "004\n");
        }
        // The status file sits beside the download; leave it out of the check.
        unlink(fixed_status_.c_str());
        check_after(fixed_download_, c.prior, body);
    }
}

} // namespace
