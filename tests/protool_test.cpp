// Tests of the protocol engine's cycle side: the settings it takes from the
// configuration, the frames it seals and spaces, the login and link
// requests, the stop and deinit while an upgrade runs, the watchdog and the
// spread of the pauses, with frames captured through the send seam; and
// whole connection cycles in compressed time against the fake platform of
// tests/fake on 127.0.0.1. (The dispatcher: protool_dispatch_test.cpp.)
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cjson/cJSON.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake/environment.h"
#include "log.h"
#include "clock.h"
#include "common.h"
#include "sharedfiles.h"
#include "devsdk.h"
#include "fake/bytes.h"
#include "fake/cycle_model.h"
#include "fake/engine_fixture.h"
#include "fake/files.h"
#include "fake/fake_platform.h"
#include "fake/held_upgrade.h"
#include "fake/log_capture.h"
#include "fake/loopback_peer.h"
#include "plug.h"
#include "plugupgrade.h"
#include "protool.h"
#include "protool_for_test.h"

using fake::Bytes;

namespace {

const char *const kKey = fake::kEngineKey;
using fake::bytes_of;
using fake::cat;
using fake::deliver;
using fake::HeldUpgrade;
using fake::report_release;
using fake::sent;
using fake::upgrade_reports;

int failing_send(const uint8_t *, int) { return -1; }

int64_t real_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class ProtoolTest : public fake::EngineFixture {};

// ---- Settings --------------------------------------------------------------

class SettingsTest : public ProtoolTest {
protected:
    void SetUp() override
    {
        ProtoolTest::SetUp();
        snprintf(path_, sizeof(path_), "/tmp/plug-settings-%d.conf", static_cast<int>(getpid()));
        unlink(path_);
        snprintf(settings.conf_path, sizeof(settings.conf_path), "%s", path_);
        protool_use_settings(&settings);
    }
    void TearDown() override
    {
        unlink(path_);
        ProtoolTest::TearDown();
    }
    void write_conf(const char *text)
    {
        FILE *f = fopen(path_, "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    char path_[128];
};

TEST_F(SettingsTest, MissingFileGivesDefaults)
{
    load_settings();
    std::string m = log.messages();
    size_t count = 0;
    for (size_t at = m.find("Can not fopen"); at != std::string::npos;
         at = m.find("Can not fopen", at + 1))
        ++count;
    // Once per setting the daemon always read; the optional JITTER adds none.
    EXPECT_EQ(count, 5u);
    EXPECT_NE(m.find("config para:----\n"), std::string::npos);
    EXPECT_NE(m.find("jitter-----0----1\n"), std::string::npos);
    EXPECT_NE(m.find("pin_code---------0\n"), std::string::npos);
    EXPECT_NE(m.find("sn_code---------0\n"), std::string::npos);
    EXPECT_NE(m.find("protool_key---------0\n"), std::string::npos);
    EXPECT_NE(m.find("login_port-----6033----4\n"), std::string::npos);
    in_addr addr;
    EXPECT_EQ(inet_aton(protool_state.login_server, &addr), 1) << protool_state.login_server;
    EXPECT_EQ(m.find("SN of the configuration file is not used"), std::string::npos);
}

TEST_F(SettingsTest, FileValuesAreReadCutAndMasked)
{
    write_conf("[Dev]\nPIN=123456\nSN=GW-1\n[Protool]\n"
               "KEY=0123456789012345678901234567890123456789\nPORT=7000\n");
    load_settings();
    EXPECT_STREQ(protool_state.pin_code, "123456");
    EXPECT_STREQ(protool_state.sn_code, "GW-1");
    EXPECT_STREQ(protool_state.protool_key, "0123456789012345678901234567890");
    EXPECT_STREQ(protool_state.login_port, "7000");
    std::string m = log.messages();
    EXPECT_NE(m.find("pin_code-----******----6\n"), std::string::npos);
    EXPECT_NE(m.find("protool_key-----" + std::string(31, '*') + "----31\n"), std::string::npos);
    EXPECT_NE(m.find("sn_code-----GW-1----4\n"), std::string::npos);
    EXPECT_NE(m.find("login_port-----7000----4\n"), std::string::npos);
    // The file's SN is shown, and one line says the login does not use it.
    const std::string warning = "######## warning: SN of the configuration file is not used "
                                "for the login; the identity comes from --sn/--gb28181 or the "
                                "built-in default\n";
    size_t at = m.find(warning);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(m.find(warning, at + 1), std::string::npos);
    EXPECT_EQ(m.find("123456"), std::string::npos);
    EXPECT_EQ(m.find("0123456789"), std::string::npos);
}

// JITTER is read like PORT, as text, and shown in the settings block; a
// value the pauses cannot use is said to leave them exact.
TEST_F(SettingsTest, JitterIsReadShownAndAnOutOfRangeValueWarned)
{
    const struct {
        const char *line;
        const char *stored;
        bool warned;
    } cases[] = {
        {"JITTER=10\n", "10", false},
        {"JITTER=60\n", "60", false},
        {"JITTER=61\n", "61", true},
        {"JITTER=-1\n", "-1", true},
        {"", "0", false},
    };
    for (const auto &c : cases) {
        const size_t before = log.messages().size();
        write_conf((std::string("[Dev]\nPIN=1\n[Protool]\nKEY=k\n") + c.line).c_str());
        load_settings();
        EXPECT_STREQ(protool_state.jitter, c.stored) << c.line;
        const std::string m = log.messages().substr(before);
        EXPECT_NE(m.find("jitter-----" + std::string(c.stored) + "----" +
                         std::to_string(strlen(c.stored)) + "\n"),
                  std::string::npos)
            << c.line;
        EXPECT_EQ(m.find("######## warning: JITTER is not a whole number") != std::string::npos,
                  c.warned)
            << c.line;
    }
}

// The README shows examples/plug.conf itself, and that file, copied as it
// stands, gives clean settings: no comment ends up in a value.
TEST_F(SettingsTest, ExampleFileIsTheReadmesAndReadsCleanly)
{
    const std::string example_path = std::string(PLUG_SOURCE_DIR) + "/examples/plug.conf";
    const std::string example = fake::read_file(example_path);
    ASSERT_FALSE(example.empty());
    const std::string readme = fake::read_file(std::string(PLUG_SOURCE_DIR) + "/README.md");
    size_t section = readme.find("## Configuration file");
    ASSERT_NE(section, std::string::npos);
    size_t begin = readme.find("```ini\n", section);
    ASSERT_NE(begin, std::string::npos);
    begin += 7;
    size_t end = readme.find("```", begin);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(begin, end - begin), example);

    write_conf(example.c_str());
    load_settings();
    const ProtocolState &s = protool_state;
    EXPECT_STREQ(s.pin_code, "12345678");
    EXPECT_STREQ(s.sn_code, "GW-DEMO-0001");
    EXPECT_STREQ(s.protool_key, "demo-key-0123456");
    EXPECT_STREQ(s.login_server, "127.0.0.1");
    EXPECT_STREQ(s.login_port, "6033");
}

TEST_F(SettingsTest, FileTextIsLoggedEscaped)
{
    write_conf("[Dev]\nPIN=123456\nSN=GW\x1b)0\r1\n[Protool]\nSERVER=host\x07\nPORT=70\x1b\n");
    load_settings();
    std::string m = log.messages();
    EXPECT_NE(m.find("sn_code-----GW\\x1b)0\\r1----7\n"), std::string::npos) << m;
    EXPECT_NE(m.find("login_server-----host\\x07----5\n"), std::string::npos) << m;
    EXPECT_NE(m.find("login_port-----70\\x1b----3\n"), std::string::npos) << m;
    EXPECT_EQ(log.text().find("\x1b)0"), std::string::npos);
}

// A value read from a line that also holds PIN or KEY is the secret itself
// (keys match as parts of a name): masked in the settings block and in the
// fields the state file shows, while the engine still uses it as read.
TEST_F(SettingsTest, ValuesFromALineWithPinOrKeyAreMaskedEverywhere)
{
    struct Case {
        const char *name;
        const char *file;
        std::vector<std::string> block;  // lines expected in the settings block
        const char *server_view, *port_view;  // what the state file gets
        const char *secret;                    // never in the log or the view
    } cases[] = {
        {"key after the port is read as the port",
         "[Dev]\nPIN=123456\n[Protool]\nSERVER=10.0.0.1\nPORT=6033\nKEY=S3cr3tPORTk3y99\n",
         {"login_port-----***************----15\n", "protool_key-----***************----15\n",
          "login_server-----10.0.0.1----8\n"},
         "10.0.0.1", "***************", "S3cr3t"},
        {"a PIN holding SN is read as the SN",
         "[Dev]\nSN=GW-1\nPIN=S3cr3tSN\n[Protool]\nKEY=k\n",
         {"sn_code-----********----8\n", "pin_code-----********----8\n"}, nullptr, nullptr,
         "S3cr3t"},
        {"server from a KEY line", "[Dev]\nPIN=1\n[Protool]\nSERVERKEY=S3cr3tHost\n",
         {"login_server-----**********----10\n"}, "**********", "6033", "S3cr3t"},
        {"plain lines are shown", "[Dev]\nPIN=1\nSN=GW\n[Protool]\nKEY=k\nSERVER=h\nPORT=7\n",
         {"sn_code-----GW----2\n", "login_server-----h----1\n", "login_port-----7----1\n"}, "h",
         "7", nullptr},
    };
    for (const Case &c : cases) {
        write_conf(c.file);
        const size_t before = log.messages().size();
        protool_reset();
        load_settings();
        const std::string m = log.messages().substr(before);
        for (const std::string &line : c.block)
            EXPECT_NE(m.find(line), std::string::npos) << c.name << ": " << line << "\n" << m;
        PlugStateEngine view;
        memset(&view, 0, sizeof(view));
        protool_state_view(&view);
        if (c.server_view != nullptr) {
            EXPECT_STREQ(view.login_server, c.server_view) << c.name;
            EXPECT_STREQ(view.login_port, c.port_view) << c.name;
        }
        if (c.secret != nullptr) {
            EXPECT_EQ(m.find(c.secret), std::string::npos) << c.name << "\n" << m;
            EXPECT_EQ(std::string(view.login_server).find(c.secret), std::string::npos) << c.name;
            EXPECT_EQ(std::string(view.login_port).find(c.secret), std::string::npos) << c.name;
        }
    }
    // The engine connects with the value as read.
    EXPECT_STREQ(protool_state.login_port, "7");
}

TEST_F(ProtoolTest, ResetClearsEverythingButTheSendTime)
{
    protool_state.login_state.store(1);
    protool_state.net_state.store(2);
    protool_state.heartbeat_interval.store(60);
    protool_state.link_state.store(1);
    protool_state.link_server_port.store(9);
    snprintf(protool_state.plugin_id, sizeof(protool_state.plugin_id), "x");
    // Real time here: the compressed clock would turn a scheduling delay of
    // a few milliseconds into seconds of difference.
    fake::set_clock_speed(1);
    protool_reset();
    EXPECT_EQ(protool_state.login_state.load(), 0);
    EXPECT_EQ(protool_state.net_state.load(), 0);
    EXPECT_EQ(protool_state.heartbeat_interval.load(), 10);
    EXPECT_EQ(protool_state.last_heartbeat_ack.load(), 0);
    EXPECT_EQ(protool_link_state(), 0);
    EXPECT_EQ(protool_state.link_server_port.load(), 0);
    EXPECT_EQ(protool_state.plugin_id[0], 0);
    EXPECT_EQ(protool_state.protool_key[0], 0);
    EXPECT_NEAR(protool_state.last_send_time.load(), clock_mono_s(), 2);
}

// ---- Frames ----------------------------------------------------------------

TEST_F(ProtoolTest, HeartbeatFrameLayout)
{
    // The wire example: time bytes 00 00 00 65.
    const uint8_t opt[] = {0x00, 0x00, 0x00, 0x65};
    ASSERT_EQ(send_sealed(kKindHeartbeat, 1, opt, 4, nullptr, 0, true), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::wire_frame("heartbeat_65000000")));

    // send_heartbeat puts the current time, little-endian, in the option area.
    uint32_t before = static_cast<uint32_t>(clock_time());
    ASSERT_EQ(send_heartbeat(), 0);
    uint32_t after = static_cast<uint32_t>(clock_time());
    const Bytes &f = sent()[1];
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(fake::to_hex(Bytes(f.begin(), f.begin() + 4)), "CC DD 21 04 ");
    uint32_t t = f[7] | (f[8] << 8) | (f[9] << 16) | (static_cast<uint32_t>(f[10]) << 24);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(f[4], fake::checksum(0, Bytes(f.begin() + 7, f.end()), {}));
}

TEST_F(ProtoolTest, SendFrameRefusals)
{
    // A frame over 1024 bytes is refused whole; one of exactly 1024 goes.
    static uint8_t plain[1008];
    const uint8_t opt9[9] = {0};
    EXPECT_EQ(send_sealed(kKindManagementUp, 1, opt9, 9, plain, 1008, true), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(send_sealed(kKindManagementUp, 1, opt9, 9, plain, 1007, true), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].size(), 1024u);

    // A failed send is reported.
    fake::set_send(failing_send);
    const uint8_t opt[] = {1, 2};
    EXPECT_EQ(send_sealed(kKindManagementAck, 0, opt, 2, nullptr, 0, true), -1);
    EXPECT_TRUE(log.contains("mTcpConnectServer->sendData error\n"));
}

// The pauses the engine asks the clock for, in real milliseconds, while the
// clock stands still: what a send waits is read off exactly, however
// loaded the machine, and no second can turn between two readings.
std::atomic<unsigned> paused_ms{0};
void recording_pause(unsigned milliseconds) { paused_ms.fetch_add(milliseconds); }
int64_t frozen_source_ms() { return 5000000; }

TEST_F(ProtoolTest, FramesInOneSecondAreSpacedByHalfASecond)
{
    fake::edit_env([](PlugEnv &env) {
        env.clock_speed = 1;
        env.clock_source_ms = frozen_source_ms;
        env.clock_pause_ms = recording_pause;
    });
    const uint8_t opt[] = {1, 2};
    // Same second as the previous frame: waits 500 ms.
    protool_state.last_send_time.store(static_cast<int32_t>(clock_mono_s()));
    paused_ms.store(0);
    send_sealed(kKindManagementAck, 0, opt, 2, nullptr, 0, true);
    EXPECT_EQ(paused_ms.load(), 500u);
    // A different second: goes out at once.
    protool_state.last_send_time.store(static_cast<int32_t>(clock_mono_s()) - 5);
    paused_ms.store(0);
    send_sealed(kKindManagementAck, 0, opt, 2, nullptr, 0, true);
    EXPECT_EQ(paused_ms.load(), 0u);
    EXPECT_EQ(sent().size(), 2u);
    fake::edit_env([](PlugEnv &env) {
        env.clock_source_ms = nullptr;
        env.clock_pause_ms = nullptr;
    });
}

// ---- Login and link requests -------------------------------------------------

struct LoginCase {
    const char *name;
    const char *pin;
    const char *sn;
    const char *gb;
    Bytes mac;           // empty: no --mac
    const char *pin12;   // the PIN field as sent (zero-padded to 12)
    const char *identity;
};

TEST_F(ProtoolTest, LoginRequestBytes)
{
    const LoginCase cases[] = {
        {"6-char PIN, sn and gb", "123456", "ABC", "XYZ", {1, 2, 3, 4, 5, 6}, "123456", "ABC|XYZ"},
        {"12-char PIN", "123456789012", "ABC", "", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "123456789012", "ABC|"},
        {"13-char PIN is cut", "1234567890123", "ABC", "", {1, 1, 1, 1, 1, 1}, "123456789012",
         "ABC|"},
        {"default identity", "654321", "", "XYZ", {9, 8, 7, 6, 5, 4}, "654321", kDevDefaultIdentity},
        {"MAC from wlan0 or its default", "123456", "S", "G", {}, "123456", "S|G"},
    };
    for (const LoginCase &c : cases) {
        SCOPED_TRACE(c.name);
        sent().clear();
        LogCapture clog;
        snprintf(protool_state.pin_code, sizeof(protool_state.pin_code), "%s", c.pin);
        memset(&settings, 0, sizeof(settings));
        snprintf(settings.sn, sizeof(settings.sn), "%s", c.sn);
        snprintf(settings.gb28181, sizeof(settings.gb28181), "%s", c.gb);
        Bytes mac = c.mac;
        if (mac.empty()) {
            mac.resize(6);
            dev_mac(mac.data());
        } else {
            memcpy(settings.mac, mac.data(), 6);
        }
        protool_use_settings(&settings);
        ASSERT_EQ(send_login(), 0);
        ASSERT_EQ(sent().size(), 1u);
        const Bytes &f = sent()[0];

        Bytes pin12(12, 0);
        memcpy(pin12.data(), c.pin12, strlen(c.pin12));
        Bytes opt = cat({{0x02, 0x00, 0x00}, pin12});
        Bytes identity = bytes_of(c.identity);
        Bytes plain = cat({{0, 0}, pin12, {static_cast<uint8_t>(identity.size())}, identity, mac,
                           Bytes(32, 0)});
        Bytes expected = fake::sealed_frame(kKey, 0x29, opt, plain);
        EXPECT_EQ(fake::to_hex(f), fake::to_hex(expected));
        EXPECT_EQ(f.size(), 7 + 15 + (plain.size() / 16 + 1) * 16);
        // Neither the PIN nor the plaintext shows in the log.
        EXPECT_FALSE(clog.contains(c.pin12));
        EXPECT_TRUE(clog.contains("######## func: aes_encrypt len = " +
                                  std::to_string(plain.size()) + "\n"));
        EXPECT_TRUE(clog.contains("sn: " + std::string(c.identity)));
    }
}

TEST_F(ProtoolTest, LoginRequestOfTheSharedExample)
{
    // PIN 123456, identity "A|B", MAC 11:22:11:33:11:39: payload 56, body 64,
    // frame 86, byte for byte the shared example.
    snprintf(protool_state.pin_code, sizeof(protool_state.pin_code), "123456");
    snprintf(settings.sn, sizeof(settings.sn), "A");
    snprintf(settings.gb28181, sizeof(settings.gb28181), "B");
    const uint8_t mac[6] = {0x11, 0x22, 0x11, 0x33, 0x11, 0x39};
    memcpy(settings.mac, mac, sizeof(mac));
    protool_use_settings(&settings);
    ASSERT_EQ(send_login(), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::wire_frame("login")));
    EXPECT_EQ(sent()[0].size(), 86u);
    EXPECT_EQ(sent()[0][5], 64);
    EXPECT_EQ(fake::unpad(fake::decrypt(kKey, Bytes(sent()[0].begin() + 22, sent()[0].end()))).size(),
              56u);
}

TEST_F(ProtoolTest, LinkRequestBytes)
{
    EXPECT_EQ(link_service(), -1);  // neither logged in nor linked
    EXPECT_TRUE(sent().empty());

    snprintf(protool_state.pin_code, sizeof(protool_state.pin_code), "123456");
    for (int i = 0; i < 32; ++i)
        protool_state.link_token[i] = static_cast<uint8_t>(0xA0 + i);
    protool_state.login_state.store(1);
    ASSERT_EQ(link_service(), 0);
    ASSERT_EQ(sent().size(), 1u);
    // PIN 123456 and the token A0 A1 ... BF: the shared example.
    EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::wire_frame("link_service")));
    EXPECT_TRUE(log.contains(">>>>>link_service command  \n"));
}

// ---- Stop, deinit and the watchdog ---------------------------------------------

// The stop waits for the upgrade thread an accepted command started: when
// protool_stop returns, that thread has ended, and a bounded wait that runs
// out says so.
TEST_F(ProtoolTest, StopWaitsForTheUpgradeThread)
{
    HeldUpgrade upgrade;
    protool_state.login_state.store(1);
    protool_state.link_state.store(1);
    deliver(upgrade.command());
    ASSERT_EQ(upgrade_busy(), 1);
    EXPECT_EQ(upgrade_join(0), -1);
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        report_release.store(true);
    });
    EXPECT_EQ(protool_stop(), 0);
    EXPECT_EQ(upgrade_busy(), 0);
    EXPECT_EQ(upgrade_reports.load(), 1);
    release.join();
    EXPECT_FALSE(log.contains("upgrade thread still running"));
}

// An upgrade thread that outlived the stop's bound keeps the engine's state
// and key in use: the deinit and the next start refuse until it has ended.
TEST_F(ProtoolTest, DeinitAndStartRefuseWhileTheUpgradeRuns)
{
    HeldUpgrade upgrade;
    protool_state.login_state.store(1);
    protool_state.link_state.store(1);
    deliver(upgrade.command());
    ASSERT_EQ(upgrade_busy(), 1);
    EXPECT_EQ(protool_deinit(), kProtoolStillRunning);
    EXPECT_TRUE(log.contains("protool_deinit: the upgrade thread still runs, not deinitialised"));
    EXPECT_FALSE(log.contains("pthread_mutex_destroy::Protool"));
    EXPECT_EQ(protool_start(), kProtoolStillRunning);
    EXPECT_TRUE(log.contains("protool_start: the upgrade thread still runs, not started"));
    EXPECT_EQ(protool_threads_running(), 0);
    report_release.store(true);
    ASSERT_EQ(upgrade_join(30000), 0);
    EXPECT_EQ(upgrade_reports.load(), 1);
    EXPECT_EQ(protool_deinit(), 0);
}

TEST_F(ProtoolTest, StopIsNotTurnedIntoARestartByALateError)
{
    protool_state.net_state.store(2);
    cb_handle(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(protool_state.net_state.load(), 2);
}

TEST_F(ProtoolTest, WatchdogLimitIsThreeIntervalsAfterTheFirstAck)
{
    struct {
        const char *name;
        int32_t interval_s;
        int32_t ack_age_s;  // 0: no ack yet; negative: ack in the future
        bool fires;
    } cases[] = {
        {"no ack yet", 10, 0, false},
        {"30 s at interval 10", 10, fake::kModelWatchdogIntervals * 10, false},
        {"31 s at interval 10", 10, fake::kModelWatchdogIntervals * 10 + 1, true},
        {"16 s at interval 5", fake::kModelMinHeartbeat_s,
         fake::kModelWatchdogIntervals * fake::kModelMinHeartbeat_s + 1, true},
        {"ack stamped an hour ahead", 10, -3600, false},
    };
    // Ten times compressed: a second lasts 100 ms, long enough for the age
    // to stay put between the store and the watchdog's first check.
    fake::set_clock_speed(10);
    for (const auto &c : cases) {
        protool_reset();
        protool_state.heartbeat_interval.store(c.interval_s);
        // Start right after a second begins, so the age is exact at the
        // watchdog's first check.
        int64_t second = clock_mono_s();
        while (clock_mono_s() == second)
            usleep(1000);
        if (c.ack_age_s != 0)
            protool_state.last_heartbeat_ack.store(static_cast<int32_t>(clock_mono_s()) - c.ack_age_s);
        LogCapture clog;
        // The watchdog's first check happens at once; end it after that
        // check when it has not ended itself.
        std::thread watchdog(heartbeat_check);
        usleep(20 * 1000);
        EXPECT_EQ(protool_state.net_state.load(), c.fires ? kNetError : kNetRunning) << c.name;
        EXPECT_EQ(clog.contains("heart beep error"), c.fires) << c.name;
        protool_state.net_state.store(kNetStop);
        watchdog.join();
    }
}

// ---- Spread of the pauses ----------------------------------------------------

// With JITTER 0 a pause is its fixed length, whatever the generator holds;
// otherwise every draw lies in [base, base + JITTER] and the draws cover
// that range (a draw stuck at one end, or a range cut short, fails).
TEST(PauseJitter, ZeroIsExactAndDrawsStayWithinTheirBounds)
{
    PauseJitter j;
    pause_jitter_seed(&j, "GW-1", 12345);
    const uint64_t state = j.state;
    for (unsigned base_s : {0u, 5u, 10u}) {
        EXPECT_EQ(pause_jitter_ms(&j, base_s, 0), static_cast<int64_t>(base_s) * 1000);
        EXPECT_EQ(pause_jitter_ms(&j, base_s, -3), static_cast<int64_t>(base_s) * 1000);
    }
    EXPECT_EQ(j.state, state) << "JITTER 0 draws nothing";

    const struct {
        unsigned base_s;
        int jitter_s;
        int64_t max_extra_ms;  // the bound; above 60 the bound is 60 s
    } cases[] = {{0, 1, 1000}, {5, 10, 10000}, {10, 10, 10000}, {10, 60, 60000}, {10, 600, 60000}};
    for (const auto &c : cases) {
        const int64_t base_ms = static_cast<int64_t>(c.base_s) * 1000;
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (int i = 0; i < 20000; ++i) {
            const int64_t ms = pause_jitter_ms(&j, c.base_s, c.jitter_s);
            ASSERT_GE(ms, base_ms) << c.base_s << "+" << c.jitter_s;
            ASSERT_LE(ms, base_ms + c.max_extra_ms) << c.base_s << "+" << c.jitter_s;
            lo = std::min(lo, ms);
            hi = std::max(hi, ms);
        }
        EXPECT_LT(lo - base_ms, c.max_extra_ms / 50) << c.base_s << "+" << c.jitter_s;
        EXPECT_GT(hi - base_ms, c.max_extra_ms - c.max_extra_ms / 50)
            << c.base_s << "+" << c.jitter_s;
    }
}

// Gateways draw apart when their identities or their clocks differ, and one
// seed gives one sequence.
TEST(PauseJitter, SeedsFromIdentityAndClock)
{
    auto draws = [](const char *identity, uint64_t clock_mix) {
        PauseJitter j;
        pause_jitter_seed(&j, identity, clock_mix);
        std::vector<int64_t> out;
        for (int i = 0; i < 8; ++i)
            out.push_back(pause_jitter_ms(&j, 10, 60));
        return out;
    };
    EXPECT_EQ(draws("GW-1", 1), draws("GW-1", 1));
    EXPECT_NE(draws("GW-1", 1), draws("GW-2", 1));
    EXPECT_NE(draws("GW-1", 1), draws("GW-1", 2));
    EXPECT_NE(draws(nullptr, 1), draws("GW-1", 1));
}

// ---- Whole cycles against the fake platform, in compressed time --------------

// Daemon seconds per real second. The daemon's pauses are relative, so a
// loaded machine stretches them; the upper bounds below leave room for that
// and only tell the intended period from a much longer one.
constexpr unsigned kSpeed = 100;

double daemon_s(int64_t real_ms_value) { return static_cast<double>(real_ms_value) * kSpeed / 1000.0; }

// Real milliseconds that `seconds` of daemon time take, with room for the
// scheduler.
int budget_ms(int seconds) { return static_cast<int>(seconds * 1000 / kSpeed) + 3000; }

// The pauses of a link phase whose every connect is refused.
constexpr int kLinkConnectsSpan_s = fake::kModelLinkConnects * fake::kModelLinkConnectPause_s;

class CycleTest : public fake::CycleFixture {
protected:
    CycleTest() : CycleFixture({"cycle", 0x0001, "GW", kSpeed, budget_ms(60)}) {}
    size_t count(uint8_t kind) const { return platform_.frames_of(kind).size(); }
    bool wait_frames(uint8_t kind, size_t n, int seconds)
    {
        return fake::FakePlatform::wait_until([&] { return count(kind) >= n; }, budget_ms(seconds));
    }
};

TEST_F(CycleTest, UnansweredLoginIsRepeatedEverySixtySeconds)
{
    fake::Script script;
    script.answer_login = false;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindLogin, 3, 200));
    auto logins = platform_.frames_of(kKindLogin);
    for (size_t i = 1; i < 3; ++i) {
        double gap = daemon_s(logins[i].at_ms - logins[i - 1].at_ms);
        EXPECT_GT(gap, fake::kModelRequestWait_s - 5.0);
        EXPECT_LT(gap, fake::kModelRequestWait_s + 30.0);
        EXPECT_EQ(logins[i].conn, 1);
    }
    EXPECT_EQ(count(kKindLinkService), 0u);
}

TEST_F(CycleTest, LoginLinkVersionReportAndHeartbeats)
{
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindHeartbeat, 2, 60));
    EXPECT_EQ(protool_link_state(), 1);
    EXPECT_EQ(protool_state.heartbeat_interval.load(), fake::kModelMinHeartbeat_s);

    auto frames = platform_.frames();
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0].kind, kKindLogin);
    EXPECT_EQ(frames[0].conn, 1);
    EXPECT_EQ(frames[1].kind, kKindLinkService);
    EXPECT_EQ(frames[1].conn, 2);
    EXPECT_EQ(fake::to_hex(Bytes(frames[1].opt.begin() + 12, frames[1].opt.begin() + 14)), "A0 A1 ");
    ASSERT_EQ(frames[2].kind, kKindManagementUp);
    ASSERT_GE(frames[2].plain.size(), 5u);
    EXPECT_EQ(frames[2].plain[2], 6);
    EXPECT_EQ(frames[3].kind, kKindHeartbeat);
    EXPECT_EQ(frames[4].kind, kKindHeartbeat);
    double first = daemon_s(frames[3].at_ms - frames[2].at_ms);
    double second = daemon_s(frames[4].at_ms - frames[3].at_ms);
    EXPECT_GT(first, fake::kModelMinHeartbeat_s - 1.0);
    EXPECT_LT(first, 2.0 * fake::kModelMinHeartbeat_s);
    EXPECT_GT(second, fake::kModelMinHeartbeat_s - 1.0);
    EXPECT_LT(second, 2.0 * fake::kModelMinHeartbeat_s);
    std::string m = log_.messages();
    EXPECT_NE(m.find("quit login_status,start link_status 127.0.0.1:" +
                     std::to_string(platform_.port()) + "\n"),
              std::string::npos);
    EXPECT_NE(m.find("######## dev_version_report done!\n"), std::string::npos);
    EXPECT_EQ(log_.text().find("123456"), std::string::npos);  // the PIN
}

TEST_F(CycleTest, UnansweredLinkFailsAfterThreeRequestsAndRestarts)
{
    fake::Script script;
    script.answer_link = false;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindLogin, 2, 300));
    auto links = platform_.frames_of(kKindLinkService);
    auto logins = platform_.frames_of(kKindLogin);
    ASSERT_EQ(links.size(), static_cast<size_t>(fake::kModelLinkRequests));
    EXPECT_EQ(logins[1].conn, 3);
    double restart = daemon_s(logins[1].at_ms - links.back().at_ms);
    EXPECT_GT(restart, fake::kModelRequestWait_s - 2.0);
    EXPECT_LT(restart, fake::kModelRequestWait_s + 30.0);
    EXPECT_TRUE(log_.contains("link_status failed !\n"));
}

TEST_F(CycleTest, UnreachableLinkServerFailsAfterFiveAttempts)
{
    int closed_port;
    {
        fake::FakePlatform gone{kKey};
        closed_port = gone.port();
    }
    fake::Script script;
    script.link_port = closed_port;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindLogin, 2, 120));
    auto logins = platform_.frames_of(kKindLogin);
    EXPECT_EQ(logins[1].conn, 2);
    double restart = daemon_s(logins[1].at_ms - logins[0].at_ms);
    EXPECT_GT(restart, kLinkConnectsSpan_s - 1.0);
    EXPECT_LT(restart, kLinkConnectsSpan_s + 25.0);
    std::string m = log_.messages();
    size_t failures = 0;
    for (size_t at = m.find("mTcpConnectServer->Init() error"); at != std::string::npos;
         at = m.find("mTcpConnectServer->Init() error", at + 1))
        ++failures;
    EXPECT_EQ(failures, static_cast<size_t>(fake::kModelLinkConnects));
    EXPECT_NE(m.find("link_status failed !\n"), std::string::npos);
}

// With JITTER the five link attempts and the restart behind them take
// longer than their fixed 25 s: six draws of up to 60 s each. Their sum
// stays below 10 s with a chance of about 3e-8, so the lower bound tells a
// spread pause from a fixed one.
TEST_F(CycleTest, JitterLengthensTheLinkAttemptPauses)
{
    int closed_port;
    {
        fake::FakePlatform gone{kKey};
        closed_port = gone.port();
    }
    write_conf("123456", kKey, "JITTER=60\n");
    fake::Script script;
    script.link_port = closed_port;
    platform_.set_script(script);
    start();
    // A draw for each pause after a refused connect, and one for the pause
    // before the next login.
    const int draws = fake::kModelLinkConnects + 1;
    ASSERT_TRUE(wait_frames(kKindLogin, 2, kLinkConnectsSpan_s + draws * 60 + 30));
    auto logins = platform_.frames_of(kKindLogin);
    double restart = daemon_s(logins[1].at_ms - logins[0].at_ms);
    EXPECT_GT(restart, kLinkConnectsSpan_s + 10.0);
    EXPECT_LT(restart, kLinkConnectsSpan_s + draws * 60 + 25.0);
    EXPECT_TRUE(log_.contains("jitter-----60----2\n"));
}

// The pause after a linked connection ends stays within [10, 10 + JITTER] s.
TEST_F(CycleTest, JitterPauseAfterALinkedConnectionStaysWithinItsBound)
{
    write_conf("123456", kKey, "JITTER=20\n");
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindHeartbeat, 1, 30));
    const int64_t dropped_ms = platform_.elapsed_ms();
    platform_.drop_connections();
    ASSERT_TRUE(wait_frames(kKindLogin, 2, 60));
    const double pause = daemon_s(platform_.frames_of(kKindLogin)[1].at_ms - dropped_ms);
    EXPECT_GT(pause, fake::kModelRestartPause_s - 0.5);
    EXPECT_LT(pause, fake::kModelRestartPause_s + 20.0 + 20);
}

// A login connection lost before its login_ack leaves no link server to
// connect to: the five link attempts still keep their 5 s pauses, so a
// platform that drops every login connection is not met in a tight loop.
// Meanwhile the state file shows the wait after the login connection's
// error, not a link phase with a link server nobody named.
TEST_F(CycleTest, LoginConnectionLostKeepsTheLinkAttemptPauses)
{
    const std::string dir = fake::temp_dir("/tmp/plug-cycle-state.XXXXXX");
    const std::string state_path = dir + "/plug.state";
    // The state module keeps the record by pointer, also past a failed check.
    static PlugSettings settings;
    memset(&settings, 0, sizeof(settings));
    ASSERT_EQ(plugstate_open(state_path.c_str(), &settings), 0);
    fake::Script script;
    script.answer_login = false;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindLogin, 1, 30));
    platform_.drop_connections();
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [this] { return log_.contains("mTcpConnectServer->Init() error"); }, budget_ms(30)));
    PlugStateView view;
    ASSERT_EQ(plugstate_read(state_path.c_str(), &view), 0);
    EXPECT_STREQ(view.phase, "paused after an error");
    EXPECT_STREQ(view.last_error, "net error reconnect (login server)");
    EXPECT_STREQ(view.link_server, "");
    ASSERT_TRUE(wait_frames(kKindLogin, 2, 120));
    ASSERT_EQ(plugstate_read(state_path.c_str(), &view), 0);
    EXPECT_STREQ(view.last_error, "net error reconnect (login server)");
    plugstate_close();
    fake::remove_dir(dir);
    auto logins = platform_.frames_of(kKindLogin);
    EXPECT_EQ(logins[1].conn, 2);
    EXPECT_GT(daemon_s(logins[1].at_ms - logins[0].at_ms), kLinkConnectsSpan_s - 1.0);
    EXPECT_NE(log_.messages().find("link_status failed !\n"), std::string::npos);
}

// A platform that answers a repeated login twice sends two good login_acks
// back to back on the login connection. The second is not the link_ack:
// read as one, its token bytes would set a heartbeat interval of 41376 s and
// a link that never happened. The real link_ack comes 0.6 s after the
// link_service, on the link connection; the version report and the
// heartbeats wait for it and follow its interval.
TEST_F(CycleTest, RepeatedLoginAckIsNotTakenForTheLinkAck)
{
    fake::Script script;
    script.login_acks = 2;
    script.link_ack_delay_ms = 600 / static_cast<int>(kSpeed);
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindHeartbeat, 2, 60));
    EXPECT_EQ(protool_state.heartbeat_interval.load(), fake::kModelMinHeartbeat_s);
    EXPECT_EQ(count(kKindLinkService), 1u);
    auto beats = platform_.frames_of(kKindHeartbeat);
    const double gap = daemon_s(beats[1].at_ms - beats[0].at_ms);
    EXPECT_GT(gap, fake::kModelMinHeartbeat_s - 1.0);
    EXPECT_LT(gap, 2.0 * fake::kModelMinHeartbeat_s);
    const std::string m = log_.messages();
    const size_t dropped =
        m.find("######## kind 11 on the login connection after its login_ack, dropped\n");
    const size_t linked = m.find("link ack heartbeep interval 5\n");
    const size_t reported = m.find("######## dev_version_report done!\n");
    ASSERT_NE(linked, std::string::npos) << m;
    ASSERT_NE(reported, std::string::npos) << m;
    // The second login_ack is dropped when it is read before the login
    // connection closes; on a slow machine the close may come first, and
    // the frame is never read at all.
    if (dropped != std::string::npos) {
        EXPECT_LT(dropped, linked);
    }
    EXPECT_LT(linked, reported);
    EXPECT_EQ(m.find("heartbeep interval 41376"), std::string::npos);
}

// A stop during the link attempts ends them at once: no connect follows it,
// a connect in progress ends without waiting out its 10 s bound, and the
// engine's threads have ended when protool_stop returns.
class LinkStopTest : public CycleTest {
protected:
    // Starts a cycle whose login_ack names port, waits for the link
    // attempts to begin, stops, and returns the real milliseconds the stop
    // took; attempts_after counts the link connects logged from the stop
    // on: at most the one that may be starting at that moment.
    int64_t stop_during_link(int port, size_t *attempts_after)
    {
        fake::Script script;
        script.link_port = port;
        platform_.set_script(script);
        start();
        const std::string link_connect = "init_tcp_sender() - connecting to";
        // Stopped right after the first link attempt: four more would follow
        // if the stop did not end them.
        EXPECT_TRUE(fake::FakePlatform::wait_until(
            [&] { return occurrences(link_connect) >= 2; }, budget_ms(30)));
        const size_t before = occurrences(link_connect);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(protool_stop(), 0);
        const auto took = std::chrono::steady_clock::now() - t0;
        usleep(static_cast<useconds_t>(30 * 1000000 / kSpeed));  // 30 daemon seconds
        *attempts_after = occurrences(link_connect) - before;
        EXPECT_EQ(protool_threads_running(), 0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }
    size_t occurrences(const std::string &text) const
    {
        const std::string m = log_.messages();
        size_t n = 0;
        for (size_t at = m.find(text); at != std::string::npos; at = m.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(LinkStopTest, StopBetweenRefusedAttempts)
{
    int closed_port;
    {
        fake::FakePlatform gone{kKey};
        closed_port = gone.port();
    }
    size_t after = 0;
    stop_during_link(closed_port, &after);
    EXPECT_LE(after, 1u);
}

// A link server whose accept queue is full answers no SYN: the connect
// hangs until its bound unless the stop ends it.
TEST_F(LinkStopTest, StopDuringAConnectThatHangs)
{
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    size_t after = 0;
    const int64_t took_ms = stop_during_link(silent.port(), &after);
    // Well inside the connect's own bound (kConnectTimeoutMs), which the
    // stop used to wait out, attempt after attempt.
    EXPECT_LT(took_ms, kConnectTimeoutMs / 2);
    EXPECT_LE(after, 1u);
}

TEST_F(CycleTest, WatchdogEndsTheCycleAfterThreeMissedIntervals)
{
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [] { return protool_state.last_heartbeat_ack.load() != 0; }, budget_ms(60)));
    script.answer_heartbeat = false;
    platform_.set_script(script);
    size_t answered = count(kKindHeartbeat);
    ASSERT_TRUE(wait_frames(kKindLogin, 2, 120));
    EXPECT_TRUE(log_.contains("heart beep error\n"));
    auto beats = platform_.frames_of(kKindHeartbeat);
    auto logins = platform_.frames_of(kKindLogin);
    // Declared after more than 15 s without an ack, then the 10 s pause.
    const int expected_s = fake::kModelWatchdogIntervals * fake::kModelMinHeartbeat_s +
                           fake::kModelRestartPause_s;
    double restart = daemon_s(logins[1].at_ms - beats[answered - 1].at_ms);
    EXPECT_GT(restart, expected_s);
    EXPECT_LT(restart, expected_s + 35.0);
}

// A file that breaks while linked (the KEY removed) does not replace the
// settings that linked: the next cycle logs what is wrong once, keeps
// them and links again; a fixed file is taken at the cycle after.
TEST_F(CycleTest, SettingsThatLinkedAreKeptWhenTheFileBreaks)
{
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [] { return protool_state.last_heartbeat_ack.load() != 0; }, budget_ms(60)));
    write_conf("123456", "");
    script.answer_heartbeat = false;
    platform_.set_script(script);
    ASSERT_TRUE(wait_frames(kKindLogin, 2, 120));
    EXPECT_TRUE(log_.contains("KEY is empty; the settings that linked are kept"))
        << log_.messages();
    EXPECT_STREQ(protool_state.protool_key, kKey);
    script.answer_heartbeat = true;
    platform_.set_script(script);
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [] { return protool_link_state() == 1; }, budget_ms(60)));
}

// A SERVER read from the KEY's line (no SERVER line; the key holds
// "SERVER") is the key itself: never looked up or connected to.
TEST_F(CycleTest, ServerFromAKeyLineEndsTheProcessBeforeAnyLookup)
{
    const std::string text = "[Dev]\nPIN=123456\n[Protool]\nKEY=0123SERVER456789\nPORT=" +
                             std::to_string(platform_.port()) + "\n";
    ASSERT_EQ(file_replace_all(path_, text.data(), text.size()), 0);
    int connections = platform_.connections();
    EXPECT_EXIT(
        {
            fake::set_log_fd(2);
            protool_start();
            usleep(static_cast<useconds_t>(budget_ms(10)) * 1000);
            exit(0);
        },
        testing::ExitedWithCode(255), "SERVER is read from a line that holds PIN or KEY");
    usleep(300 * 1000);
    EXPECT_EQ(platform_.connections(), connections);
}

TEST_F(CycleTest, StopEndsEverythingWithoutRestart)
{
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    platform_.set_script(script);
    start();
    ASSERT_TRUE(wait_frames(kKindHeartbeat, 1, 60));
    protool_stop();
    EXPECT_EQ(protool_state.net_state.load(), kNetStop);
    ASSERT_TRUE(fake::FakePlatform::wait_until([] { return protool_threads_running() == 0; },
                                               budget_ms(60)));
    int connections = platform_.connections();
    usleep(static_cast<useconds_t>(30 * 1000000 / kSpeed));  // 30 daemon seconds
    EXPECT_EQ(platform_.connections(), connections);
    EXPECT_EQ(count(kKindLogin), 1u);
}

// The platform ends a connection at each point where the cycle hands over
// from one connection or phase to the next. A close of the login connection
// once its login_ack arrived is the end of a connection the cycle leaves
// anyway: it stays linked. A close or reset of the connection in use is a
// network error: a new login at once from the link phase, after the 10 s
// pause from the run phase.
enum class HandOverOutcome {
    kLinked,
    kNewLoginAtOnce,
    kNewLoginAfterPause,
    // The close follows the link_ack at once: the cycle sees either the
    // failed link first (new login at once) or the link_ack (run phase, new
    // login after the pause). Both are right; the log tells which.
    kNewLoginAsSeen,
};

struct HandOverCase {
    const char *name;
    int close_after_login_ack_s;  // orderly close this long after the ack; -1 none
    int close_after_link_ack_s;
    bool reset_when_running;      // reset the link connection after a heartbeat
    HandOverOutcome outcome;
};

void PrintTo(const HandOverCase &c, std::ostream *os) { *os << c.name; }

// Slower than the other cycles: a new login "at once" (about 3 daemon
// seconds) must stay well apart from one after the pause (over 10) on a
// loaded machine.
constexpr unsigned kHandOverSpeed = 25;

class HandOverTest : public CycleTest, public ::testing::WithParamInterface<HandOverCase> {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        fake::set_clock_speed(kHandOverSpeed);
    }
    static int real_ms_of(int seconds) { return static_cast<int>(seconds * 1000 / kHandOverSpeed); }
    static double seconds_of(int64_t ms) { return static_cast<double>(ms) * kHandOverSpeed / 1000.0; }
    bool wait_kind(uint8_t kind, size_t n, int seconds)
    {
        return fake::FakePlatform::wait_until([&] { return count(kind) >= n; },
                                              real_ms_of(seconds) + 3000);
    }
};

TEST_P(HandOverTest, LinkedOrNewLoginInTime)
{
    const HandOverCase &c = GetParam();
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    if (c.close_after_login_ack_s >= 0)
        script.close_after_login_ack_ms = real_ms_of(c.close_after_login_ack_s);
    if (c.close_after_link_ack_s >= 0)
        script.close_after_link_ack_ms = real_ms_of(c.close_after_link_ack_s);
    platform_.set_script(script);
    start();

    if (c.outcome == HandOverOutcome::kLinked) {
        ASSERT_TRUE(wait_kind(kKindHeartbeat, 2, 30));
        EXPECT_EQ(protool_link_state(), 1);
        EXPECT_EQ(count(kKindLogin), 1u);
        EXPECT_EQ(count(kKindLinkService), 1u);
        for (const fake::Received &beat : platform_.frames_of(kKindHeartbeat))
            EXPECT_EQ(beat.conn, 2);
        EXPECT_FALSE(log_.contains("link_status failed !"));
        EXPECT_FALSE(log_.contains("net error reconnect"));
        return;
    }

    // The last frame the daemon sent before the close.
    fake::Received before;
    int64_t dropped_ms = 0;
    if (c.reset_when_running) {
        ASSERT_TRUE(wait_kind(kKindHeartbeat, 1, 30));
        before = platform_.frames_of(kKindHeartbeat).back();
        dropped_ms = real_ms();
        platform_.drop_connections();
    } else {
        ASSERT_TRUE(wait_kind(kKindLinkService, 1, 30));
        before = platform_.frames_of(kKindLinkService).back();
    }
    ASSERT_TRUE(wait_kind(kKindLogin, 2, 60));
    if (c.reset_when_running) {
        EXPECT_GT(seconds_of(real_ms() - dropped_ms), fake::kModelRestartPause_s - 1.0);
    }
    EXPECT_TRUE(log_.contains("net error reconnect\n"));
    EXPECT_FALSE(log_.contains("ignored"));
    const fake::Received login = platform_.frames_of(kKindLogin)[1];
    EXPECT_EQ(login.conn, 3);
    const double gap = seconds_of(login.at_ms - before.at_ms);
    HandOverOutcome outcome = c.outcome;
    if (outcome == HandOverOutcome::kNewLoginAsSeen)
        outcome = log_.contains("link_status failed !\n") ? HandOverOutcome::kNewLoginAtOnce
                                                          : HandOverOutcome::kNewLoginAfterPause;
    if (outcome == HandOverOutcome::kNewLoginAtOnce) {
        EXPECT_TRUE(log_.contains("link_status failed !\n"));
        EXPECT_LT(gap, fake::kModelRestartPause_s - 2.0);
    } else {
        EXPECT_FALSE(log_.contains("link_status failed !"));
        EXPECT_GT(gap, fake::kModelRestartPause_s);
        EXPECT_LT(gap, fake::kModelRestartPause_s + 20.0);
    }
}

const HandOverCase kHandOverCases[] = {
    {"CloseRightAfterLoginAck", 0, -1, false, HandOverOutcome::kLinked},
    {"CloseTwoSecondsAfterLoginAck", 2, -1, false, HandOverOutcome::kLinked},
    {"CloseRightAfterLinkAck", -1, 0, false, HandOverOutcome::kNewLoginAsSeen},
    {"ResetWhileRunning", -1, -1, true, HandOverOutcome::kNewLoginAfterPause},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandOverTest, ::testing::ValuesIn(kHandOverCases),
                         [](const ::testing::TestParamInfo<HandOverCase> &info) {
                             return std::string(info.param.name);
                         });

// The version report fails when its document cannot be built (here: no
// memory for the JSON library). One second between attempts, none after the
// third failure: the run phase starts at once.
std::mutex report_lock;
std::vector<int64_t> report_attempts_ms;  // on the platform's time scale
const fake::FakePlatform *report_platform = nullptr;

void *failing_json_alloc(size_t)
{
    std::lock_guard<std::mutex> g(report_lock);
    report_attempts_ms.push_back(report_platform->elapsed_ms());
    return nullptr;
}

constexpr unsigned kReportSpeed = 4;

TEST_F(CycleTest, VersionReportThatFailsThreeTimesIsNotWaitedFor)
{
    fake::set_clock_speed(kReportSpeed);
    report_platform = &platform_;
    report_attempts_ms.clear();
    cJSON_Hooks hooks = {failing_json_alloc, free};
    cJSON_InitHooks(&hooks);
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    platform_.set_script(script);
    start();
    const bool beat = wait_frames(kKindHeartbeat, 1, 60);
    cJSON_InitHooks(nullptr);
    ASSERT_TRUE(beat);

    auto seconds = [](int64_t ms) { return static_cast<double>(ms) * kReportSpeed / 1000.0; };
    std::vector<int64_t> attempts;
    {
        std::lock_guard<std::mutex> g(report_lock);
        attempts = report_attempts_ms;
    }
    ASSERT_EQ(attempts.size(), static_cast<size_t>(fake::kModelReportTries));
    EXPECT_GT(seconds(attempts[1] - attempts[0]), fake::kModelReportPause_s - 0.1);
    EXPECT_GT(seconds(attempts[2] - attempts[1]), fake::kModelReportPause_s - 0.1);
    // The first heartbeat follows one interval after the third attempt; a
    // pause after it would make that six seconds.
    const double to_beat = seconds(platform_.frames_of(kKindHeartbeat)[0].at_ms - attempts[2]);
    EXPECT_GT(to_beat, fake::kModelMinHeartbeat_s - 0.1);
    EXPECT_LT(to_beat, fake::kModelMinHeartbeat_s + 0.5);
    EXPECT_EQ(count(kKindManagementUp), 0u);
    EXPECT_FALSE(log_.contains("dev_version_report done"));
}

TEST_F(CycleTest, EmptyPinOrKeyEndsTheProcessBeforeSending)
{
    struct {
        const char *pin;
        const char *key;
        const char *message;
    } cases[] = {{"", kKey, "PIN is empty, plese check your plug.conf"},
                 {"123456", "", "KEY is empty, plese check your plug.conf"}};
    for (const auto &c : cases) {
        write_conf(c.pin, c.key);
        int connections = platform_.connections();
        EXPECT_EXIT(
            {
                fake::set_log_fd(2);
                protool_start();
                usleep(static_cast<useconds_t>(budget_ms(10)) * 1000);
                exit(0);
            },
            testing::ExitedWithCode(255), c.message);
        // The settings are checked when loaded: the worker ended without
        // connecting to the login server. A connection the child made would
        // have been accepted well within this wait.
        usleep(300 * 1000);
        EXPECT_EQ(platform_.connections(), connections) << c.message;
        EXPECT_TRUE(platform_.frames().empty());
        // The login request refuses them as well, should they ever reach it.
        load_settings();
        EXPECT_EXIT(
            {
                fake::set_log_fd(2);
                send_login();
                exit(0);
            },
            testing::ExitedWithCode(255), c.message);
    }
}

}  // namespace
