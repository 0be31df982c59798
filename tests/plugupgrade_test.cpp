// Upgrade documents and upgrade execution: a table of documents against
// result code and stored fields; the execution against a fake HTTP server
// with the report send and the process exit replaced by recorders.
#include <gtest/gtest.h>

#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "download.h"
#include "fake/http_server.h"
#include "fake/log_capture.h"
#include "md5.h"
#include "plugupgrade.h"
#include "protool.h"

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
    int size;
    std::chrono::steady_clock::time_point at;
};

std::mutex record_lock;
std::vector<SentReport> reports;
int exit_status = -1;
std::chrono::steady_clock::time_point exit_at;

int record_report(const ManagementData *record, int size)
{
    std::lock_guard<std::mutex> g(record_lock);
    reports.push_back({record->datatype,
                       std::string(reinterpret_cast<const char *>(record->data), record->len),
                       size, std::chrono::steady_clock::now()});
    return 0;
}

void record_exit(int status)
{
    std::lock_guard<std::mutex> g(record_lock);
    exit_status = status;
    exit_at = std::chrono::steady_clock::now();
}

std::string body_of(size_t size)
{
    std::string body;
    for (size_t i = 0; i < size; i++)
        body.push_back(static_cast<char>((i * 13 + 5) & 0xFF));
    return body;
}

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

class Upgrade : public ::testing::Test {
protected:
    void SetUp() override
    {
        snprintf(download_, sizeof(download_), "/tmp/plug-up-dl-%d", static_cast<int>(getpid()));
        snprintf(status_, sizeof(status_), "/tmp/plug-up-st-%d", static_cast<int>(getpid()));
        upgrade_set_paths(download_, status_);
        upgrade_set_report_send(record_report);
        upgrade_set_exit(record_exit);
        download_set_timeout_ms(3000);
        reports.clear();
        exit_status = -1;
        memset(&upgrade_task, 0, sizeof(upgrade_task));
    }
    void TearDown() override
    {
        ASSERT_TRUE(wait_idle());
        upgrade_set_paths(nullptr, nullptr);
        upgrade_set_report_send(nullptr);
        upgrade_set_exit(nullptr);
        download_set_timeout_ms(0);
        clock_set_speed(1);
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

    std::string md5_of(const std::string &bytes)
    {
        Md5Context ctx;
        md5_init(&ctx);
        md5_update(&ctx, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        uint8_t digest[16];
        md5_final(&ctx, digest);
        char text[kMd5HexSize];
        for (int i = 0; i < 16; i++)
            snprintf(text + 2 * i, 3, "%02x", digest[i]);
        return text;
    }

    std::string status_file() const
    {
        std::ifstream in(status_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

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
    command_for(server.port(), "/p/plug.bin", md5_of(body));
    clock_set_speed(kSpeed);
    LogCapture log;

    EXPECT_EQ(gw_parse_do_upgrade(), 0);  // returns only because the exit hook does

    EXPECT_EQ(status_file(), "004\n");
    EXPECT_EQ(upgrade_task.process, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].datatype, 5);
    EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 1, 1));
    EXPECT_EQ(reports[0].size, static_cast<int>(reports[0].data.size()) + 3);
    EXPECT_EQ(exit_status, 255);
    const auto pause = exit_at - reports[0].at;
    EXPECT_GE(pause, std::chrono::milliseconds(3000 / kSpeed - 20));
    EXPECT_LT(pause, std::chrono::milliseconds(3000));
    EXPECT_TRUE(log.contains("-----------md5: down :" + md5_of(body) + "\n"));
    EXPECT_TRUE(log.contains("plug update url :/p/plug.bin\n"));
    EXPECT_TRUE(log.contains("md5: self:" + md5_of(body) + "===down :" + md5_of(body) + "\n"));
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
    command_for(server.port(), "/f", md5_of(body));
    EXPECT_EXIT(
        {
            upgrade_set_report_send(nullptr);
            upgrade_set_exit(nullptr);
            clock_set_speed(100);
            gw_parse_do_upgrade();
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(status_file(), "004\n");
}

TEST_F(Upgrade, FailuresReportZeroWriteStatus104AndKeepRunning)
{
    const std::string body = body_of(3000);
    const std::string good = md5_of(body);
    std::string upper = good;
    for (char &ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const struct {
        const char *name;
        std::string reply;
        std::string md5;
    } cases[] = {
        {"digest differs", reply_of(body), md5_of(body + "x")},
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
        EXPECT_EQ(gw_parse_do_upgrade(), 0);
        EXPECT_EQ(status_file(), "104\n");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 0, 0));
        EXPECT_EQ(exit_status, -1);
    }

    // With the link down the report is lost; status and result are the same.
    upgrade_set_report_send(nullptr);
    unlink(status_);
    FakeHttpServer server({"HTTP/1.1 404 Not Found\r\n\r\n", true, false});
    command_for(server.port(), "/f", good);
    EXPECT_EQ(gw_parse_do_upgrade(), 0);
    EXPECT_EQ(status_file(), "104\n");

    // A status file that cannot be written is the only failure result.
    upgrade_set_paths(download_, "/tmp/plug-no-such-dir/status");
    FakeHttpServer again({"HTTP/1.1 404 Not Found\r\n\r\n", true, false});
    command_for(again.port(), "/f", good);
    EXPECT_EQ(gw_parse_do_upgrade(), -1);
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
        gw_parse_do_upgrade();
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

// An accepted command runs on its own thread on a copy of its fields; a
// second command while it runs starts nothing and cannot change the copy.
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
    EXPECT_EQ(gw_parse_do_upgrade(), -2);
    EXPECT_TRUE(log.contains("upgrade already running, command not started\n"));

    server.release();
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(server.wait_client_closed(3000));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].data, report_text("P1", "1.0", "2.0", 0, 0));
    EXPECT_EQ(status_file(), "104\n");
}

} // namespace
