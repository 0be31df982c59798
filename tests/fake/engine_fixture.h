// The fixtures of the engine's in-process tests.
//
// EngineFixture: every frame the engine sends is captured through its send
// seam instead of reaching a socket, the clock runs 1000 times fast, and the
// state is reset with a known key.
// Frames reach the dispatcher through deliver, as the transport hands them
// over; mgmt_plain builds the plaintext of a management_pack_down.
//
// CycleFixture: whole cycles of the engine and transport against the fake
// platform, in compressed time, started from a worker's command line and a
// configuration file of the test's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "sharedfiles.h"
#include "fake/fake_platform.h"
#include "fake/environment.h"
#include "fake/log_capture.h"
#include "plug.h"
#include "protool.h"
#include "protool_for_test.h"

namespace fake {

constexpr char kEngineKey[] = "0123456789abcdef";

// The frames sent since the fixture's SetUp, in order.
inline std::vector<Bytes> &sent()
{
    static std::vector<Bytes> frames;
    return frames;
}

// Puts send in force as the engine's send (null: the transport's).
inline void set_send(int (*send)(const uint8_t *data, int len))
{
    EngineWiring wiring = engine_wiring();
    wiring.send = send;
    protool_wire(&wiring);
}

inline int capture_send(const uint8_t *data, int len)
{
    sent().emplace_back(data, data + len);
    return 0;
}

// Hands a frame to the dispatcher as the transport would, by default as one
// received on the link connection.
inline void deliver(const Bytes &frame, uint32_t conn = kConnLink)
{
    static uint8_t opt[1024], body[1024];
    FrameHead head;
    head.kind_flag = frame[2];
    head.optlen = frame[3];
    head.checksum = frame[4];
    head.body_len = static_cast<uint16_t>(frame[5] | (frame[6] << 8));
    size_t body_at = 7 + head.optlen;
    memcpy(opt, frame.data() + 7, head.optlen);
    size_t body_have = frame.size() - body_at;
    memcpy(body, frame.data() + body_at, body_have < sizeof(body) ? body_have : sizeof(body));
    cb_handle(conn, &head, opt, body);
}

// The plaintext of a management_pack_down: reserved bytes, data type,
// length (little-endian) and the data.
inline Bytes mgmt_plain(uint8_t type, const std::string &data)
{
    Bytes p = {0, 0, type, static_cast<uint8_t>(data.size() & 0xFF),
               static_cast<uint8_t>(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The engine's state as a test starts from, and as a table test starts
// each case from: every field reset, then the key its frames are sealed
// with.
inline void engine_reset(const char *key = kEngineKey)
{
    protool_reset();
    snprintf(protool_state.protool_key, sizeof(protool_state.protool_key), "%s", key);
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::set_clock_speed(1000);
        // No command-line options: the engine's settings record all zero.
        memset(&settings, 0, sizeof(settings));
        // As a worker's start sequence does: the upgrade's wiring too.
        protool_init(&settings);
        engine_reset();
        sent().clear();
        fake::set_send(capture_send);
    }
    void TearDown() override
    {
        fake::set_send(nullptr);
        fake::set_clock_speed(1);
    }
    LogCapture log;
    PlugSettings settings;
};

// How a CycleFixture runs: `tag` names its configuration file
// (/tmp/plug-<tag>-<pid>.conf), `mac_tail` is the last two bytes of the MAC
// 02:00:00:00:xx:yy on the command line, `sn` the serial number, `speed`
// daemon seconds per real second, `stop_ms` how long the engine's threads
// may take to end after protool_stop.
struct CycleSetup {
    const char *tag;
    uint16_t mac_tail;
    const char *sn;
    unsigned speed;
    int stop_ms;
};

class CycleFixture : public ::testing::Test {
protected:
    explicit CycleFixture(const CycleSetup &setup) : setup_(setup) {}

    // The worker's settings as the entry point makes them from the command
    // line, the configuration (PIN 123456, the fixture's key, the platform's
    // port) written, and the engine initialised but not started.
    void SetUp() override
    {
        fake::set_clock_speed(setup_.speed);
        fake::set_wall_offset(0);
        plug_settings_default(&settings_);
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(setup_.mac_tail >> 8),
                                static_cast<uint8_t>(setup_.mac_tail & 0xFF)};
        memcpy(settings_.mac, mac, sizeof(mac));
        snprintf(settings_.sn, sizeof(settings_.sn), "%s", setup_.sn);
        snprintf(path_, sizeof(path_), "/tmp/plug-%s-%d.conf", setup_.tag,
                 static_cast<int>(getpid()));
        snprintf(settings_.conf_path, sizeof(settings_.conf_path), "%s", path_);
        write_conf("123456", kEngineKey);
        protool_init(&settings_);
    }
    // Stops the engine when started, waits for its threads, and puts back the
    // send seam, the clock and the file.
    void TearDown() override
    {
        if (started_)
            protool_stop();
        EXPECT_TRUE(fake::FakePlatform::wait_until([] { return protool_threads_running() == 0; },
                                                   setup_.stop_ms));
        fake::set_send(nullptr);
        protool_deinit();
        fake::set_wall_offset(0);
        fake::set_clock_speed(1);
        unlink(path_);
    }

    // `more`: further lines of the [Protool] section.
    void write_conf(const char *pin, const char *key, const char *more = "")
    {
        const std::string text = std::string("[Dev]\nPIN=") + pin + "\n[Protool]\nKEY=" + key +
                                 "\nSERVER=127.0.0.1\nPORT=" + std::to_string(platform_.port()) +
                                 "\n" + more;
        ASSERT_EQ(file_replace_all(path_, text.data(), text.size()), 0) << path_;
    }
    void start()
    {
        started_ = true;
        protool_start();
    }

    LogCapture log_;
    fake::FakePlatform platform_{kEngineKey};
    char path_[128];
    // The worker's settings as the entry point fills them; the engine keeps
    // a pointer to this record.
    PlugSettings settings_;

private:
    CycleSetup setup_;
    bool started_ = false;
};

}  // namespace fake
