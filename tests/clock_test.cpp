// The clock helper: compressed time, the monotonic reading against steps of
// the wall clock, and changes of speed while other threads read the clock.
// (Steps of the wall clock while the engine is linked: clockstep_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "clock.h"
#include "common.h"
#include "fake/environment.h"

namespace {

TEST(Clock, CompressedTimeShortensPausesAndSpeedsTheClock)
{
    plug_set_env(nullptr);
    fake::set_clock_speed(1000);
    time_t before = clock_time();
    clock_sleep_s(10);  // 10 ms of real time
    EXPECT_GE(clock_time() - before, 9);
    // Back at real speed the clock keeps the lead it built up...
    const time_t compressed = clock_time();
    fake::set_clock_speed(1);
    EXPECT_GE(clock_time(), compressed);
    // ...until the default record puts the system's clock back.
    plug_set_env(nullptr);
    EXPECT_LE(std::abs(clock_time() - time(nullptr)), 1);
}

// The monotonic reading runs compressed like the pauses, goes on across a
// change of speed, and ignores a step of the wall clock; the step shows in
// clock_time only, wrapped to the low 32 bits where time_t has 32.
TEST(Clock, MonotonicReadingIgnoresWallClockSteps)
{
    plug_set_env(nullptr);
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
    plug_set_env(nullptr);
    EXPECT_LE(std::abs(clock_time() - time(nullptr)), 1);
}

// A test speeds up a long idle stretch of a running daemon: the speed
// changes while other threads read the clock. Neither clock may go back at
// a change (a heartbeat's time field or a span measured across it would),
// nor jump ahead of what the speeds in force allow.
TEST(Clock, SpeedChangesWhileThreadsReadKeepBothClocksContinuous)
{
    plug_set_env(nullptr);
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
    plug_set_env(nullptr);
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
