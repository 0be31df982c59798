// Steps of the wall clock while linked, in compressed time against the fake
// platform: a gateway without a real-time clock that booted in 1970 and is
// set to today by NTP (56 years forward), a clock set back by a day, and a
// run across 2038-01-19 03:14:08 UTC, where a signed 32-bit Unix time wraps.
//
// In every case: the link stays up and no "heart beep error" is logged while
// the platform acknowledges across the step; each heartbeat carries exactly
// the low 32 bits of the wall clock at its sending; and once the platform
// stops answering (the clock stepped again inside the silence), the
// watchdog still declares the link dead after three intervals and within a
// second more, because it measures the silence on the monotonic clock,
// which no step moves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "fake/engine_fixture.h"
#include "fake/fake_platform.h"
#include "fake/environment.h"
#include "fake/log_capture.h"
#include "plug.h"
#include "protool.h"
#include "protool_for_test.h"
#include "tcpserver.h"

namespace {

// Daemon seconds per real second: a daemon second is 100 real ms, so the
// scheduling delays of a loaded machine (and the test's polls, every 2 ms)
// stay well inside the half second of slack allowed on the detection time.
constexpr unsigned kSpeed = 10;
constexpr int kInterval_s = 5;
constexpr double kSchedulingSlack_s = 0.5;

constexpr int64_t kWrap2038 = INT64_C(2147483648);        // 2038-01-19 03:14:08 UTC
constexpr int64_t kFiftySixYears_s = INT64_C(20454) * 86400;  // 1970 -> 2026
constexpr int64_t kDay_s = 86400;

// One heartbeat as handed to the connection: its time field and the low 32
// bits of the wall clock at that moment.
struct Beat {
    uint32_t field;
    uint32_t wall;
};

std::mutex beats_lock;
std::vector<Beat> beats;

size_t beat_count()
{
    std::lock_guard<std::mutex> hold(beats_lock);
    return beats.size();
}

// The send seam: records each heartbeat, then sends as the daemon would.
int record_send(const uint8_t *data, int len)
{
    if (len == 11 && (data[2] & 0x1F) == kKindHeartbeat) {
        const uint32_t field = static_cast<uint32_t>(data[7]) | (static_cast<uint32_t>(data[8]) << 8) |
                               (static_cast<uint32_t>(data[9]) << 16) |
                               (static_cast<uint32_t>(data[10]) << 24);
        std::lock_guard<std::mutex> hold(beats_lock);
        beats.push_back({field, static_cast<uint32_t>(clock_time())});
    }
    return sendData(data, len);
}

struct StepCase {
    const char *name;
    int64_t start_wall;  // what the wall clock shows when the cycle starts; 0: the real time
    int64_t step_s;      // step applied once linked and armed, and again in the silence
};

const StepCase kCases[] = {
    {"ForwardFiftySixYearsAfterBootIn1970", 1000, kFiftySixYears_s},
    {"BackADay", 0, -kDay_s},
    // Linked and acknowledged before the wrap; the silence spans it.
    {"AcrossThe2038Wrap", kWrap2038 - 40, 0},
};

class ClockStepTest : public fake::CycleFixture, public ::testing::WithParamInterface<StepCase> {
protected:
    ClockStepTest() : CycleFixture({"clockstep", 0x0038, "GW", kSpeed, budget_ms(60)}) {}
    void SetUp() override
    {
        CycleFixture::SetUp();
        script_.heartbeat_interval = kInterval_s;
        platform_.set_script(script_);
        {
            std::lock_guard<std::mutex> hold(beats_lock);
            beats.clear();
        }
        fake::set_send(record_send);
    }

    static int budget_ms(int daemon_s) { return daemon_s * 1000 / static_cast<int>(kSpeed) + 3000; }
    static double daemon_s(int64_t real_ms) { return static_cast<double>(real_ms) * kSpeed / 1000.0; }

    bool wait_beats(size_t n)
    {
        return fake::FakePlatform::wait_until([&] { return beat_count() >= n; },
                                              budget_ms(kInterval_s * 3));
    }

    fake::Script script_;
};

TEST_P(ClockStepTest, LinkSurvivesAndSilenceIsStillDetected)
{
    const StepCase &c = GetParam();
    int64_t offset = 0;
    if (c.start_wall != 0)
        offset = c.start_wall - static_cast<int64_t>(clock_time());
    fake::set_wall_offset(offset);
    start();

    // Linked, and the watchdog armed by the first acknowledged heartbeat.
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [] { return protool_state.last_heartbeat_ack.load() != 0; }, budget_ms(30)));
    const int conn = platform_.connections();

    // The step, right after a heartbeat, so that none is being built.
    const size_t before_step = beat_count();
    ASSERT_TRUE(wait_beats(before_step + 1));
    fake::set_wall_offset(offset + c.step_s);

    // Four intervals on the stepped clock, every heartbeat acknowledged.
    const size_t stepped = beat_count();
    ASSERT_TRUE(wait_beats(stepped + 4));
    EXPECT_EQ(protool_state.net_state.load(), kNetRunning);
    EXPECT_FALSE(log_.contains("heart beep error"));
    EXPECT_EQ(platform_.connections(), conn) << "the link was rebuilt";

    // Stop answering right after a heartbeat, and step the clock once more
    // inside the silence (where a watchdog on the wall clock would fire at
    // once, or go blind for the day). The last ack's monotonic second stays
    // in last_heartbeat_ack: the verdict must come at the start of the
    // 16th second after it, so more than 15 s and at most 16 s after the
    // ack itself.
    ASSERT_TRUE(wait_beats(beat_count() + 1));
    script_.answer_heartbeat = false;
    platform_.set_script(script_);
    fake::set_wall_offset(offset + 2 * c.step_s);
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [] { return protool_state.net_state.load() != kNetRunning; }, budget_ms(30)));
    const int64_t detected_ms = clock_mono_scaled_ms();
    const int64_t last_ack_ms = static_cast<int64_t>(protool_state.last_heartbeat_ack.load()) * 1000;
    const double silence_s = static_cast<double>(detected_ms - last_ack_ms) / 1000.0;
    // The line follows the state change.
    EXPECT_TRUE(fake::FakePlatform::wait_until([&] { return log_.contains("heart beep error"); },
                                               budget_ms(1)));
    EXPECT_GE(silence_s, 3.0 * kInterval_s + 1);
    EXPECT_LE(silence_s, 3.0 * kInterval_s + 1 + kSchedulingSlack_s);
    printf("%s: silence declared %.2f daemon seconds after the start of the last ack's second\n",
           c.name, silence_s);

    // Each heartbeat carried the wall clock's low 32 bits: equal to the
    // reading taken when it reached the connection, or a second before it
    // (the frame is built before the half-second spacing of send_sealed).
    std::lock_guard<std::mutex> hold(beats_lock);
    bool before_wrap = false, after_wrap = false;
    for (size_t i = 0; i < beats.size(); i++) {
        EXPECT_LE(beats[i].wall - beats[i].field, 1u)
            << "heartbeat " << i << ": field " << beats[i].field << ", clock " << beats[i].wall;
        (beats[i].field < 0x80000000u ? before_wrap : after_wrap) = true;
    }
    if (c.start_wall == kWrap2038 - 40) {
        EXPECT_TRUE(before_wrap && after_wrap) << "the run did not cross the wrap";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StepCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
