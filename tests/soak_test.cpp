// Soak: whole connection cycles of the engine and transport, in compressed
// time, against the fake platform.
//
// - 1,000 cycles in which the platform drops the connection once the daemon
//   is linked and has sent its first heartbeat (PLUG_SOAK_CYCLES=N in the
//   environment runs N instead, 100 at the least, e.g. a shorter run under
//   the sanitizers; a smaller or unreadable value fails the test);
// - an hour of daemon time on one link with heartbeats every 10 s;
// - one whole login/link/heartbeat cycle with a clean stop, the run that
//   Valgrind's memcheck checks (see CMakeLists.txt).
//
// Thread count, open descriptors and heap in use must come back to what
// they were at the same point early in the run. The heap check allows for
// the fake platform, which keeps every frame it receives; a leak of the
// daemon's own is caught by LeakSanitizer (asan preset) and Valgrind, which
// see every block, so the heap comparison only runs in the plain build.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <unistd.h>

#include "fake/environment.h"
#include "fake/cycle_model.h"
#include "fake/engine_fixture.h"
#include "fake/fake_platform.h"
#include "fake/files.h"
#include "fake/log_capture.h"
#include "plug.h"
#include "protool.h"
#include "protool_for_test.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainBuild = false;
#else
constexpr bool kPlainBuild = true;
#endif

// Daemon seconds per real second: for one cycle, for the thousand cycles
// (a cycle is about 17 daemon seconds, mostly the 10 s pause and the first
// heartbeat interval), and for the hour.
constexpr unsigned kSpeed = 500;
constexpr unsigned kCycleSpeed = 1000;
constexpr unsigned kHourSpeed = 100;

// The cycles of ThousandConnectionCycles: PLUG_SOAK_CYCLES when set, else
// 1,000. Fewer than 100 leave too little after the baseline at cycle 10 to
// show growth, so such a value, like one that is not a whole number, is
// refused: false, with the reason in `why`.
constexpr int kDefaultCycles = 1000;
constexpr int kMinCycles = 100;

bool soak_cycles(int *cycles, std::string *why)
{
    const char *text = getenv("PLUG_SOAK_CYCLES");
    if (text == nullptr) {
        *cycles = kDefaultCycles;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (end == text || *end != '\0') {
        *why = "PLUG_SOAK_CYCLES=\"" + std::string(text) + "\" is not a whole number of cycles";
        return false;
    }
    if (errno == ERANGE || n > INT_MAX) {
        *why = "PLUG_SOAK_CYCLES=" + std::string(text) + " is more cycles than the test counts";
        return false;
    }
    if (n < kMinCycles) {
        *why = "PLUG_SOAK_CYCLES=" + std::string(text) + " is below the least soak of " +
               std::to_string(kMinCycles) + " cycles";
        return false;
    }
    *cycles = static_cast<int>(n);
    return true;
}

int threads() { return fake::dir_count("/proc/self/task"); }
int descriptors() { return fake::dir_count("/proc/self/fd"); }
size_t heap_in_use() { return mallinfo2().uordblks; }

// Heap that the fake platform's record of the frames from `from` on takes:
// each non-empty byte vector is one block (size rounded up to 16 plus 16 of
// allocator overhead), and the vector of records doubles its capacity.
size_t block(size_t n) { return n == 0 ? 0 : (n + 15) / 16 * 16 + 16; }
size_t capacity(size_t n)
{
    size_t c = 1;
    while (c < n)
        c *= 2;
    return n == 0 ? 0 : c;
}
size_t platform_share(const std::vector<fake::Received> &frames, size_t from)
{
    size_t bytes = (capacity(frames.size()) - capacity(from)) * sizeof(fake::Received);
    for (size_t i = from; i < frames.size(); i++) {
        const fake::Received &r = frames[i];
        bytes += block(r.raw.size()) + block(r.opt.size()) + block(r.body.size()) +
                 block(r.plain.size());
    }
    return bytes;
}

class SoakTest : public fake::CycleFixture {
protected:
    SoakTest() : CycleFixture({"soak", 0x50AC, "SOAK", kSpeed, 10000}) {}
    void SetUp() override
    {
        CycleFixture::SetUp();
        fake::Script script;
        script.heartbeat_interval = fake::kModelMinHeartbeat_s;
        platform_.set_script(script);
    }

    // Waits for a heartbeat on a connection newer than `after`; returns that
    // connection's number, or 0 after the time-out.
    int wait_heartbeat_after(int after, int timeout_ms)
    {
        int conn = 0;
        fake::FakePlatform::wait_until(
            [&] {
                const int last = platform_.last_conn_of(kKindHeartbeat);
                if (last > after)
                    conn = last;
                return conn != 0;
            },
            timeout_ms);
        return conn;
    }

    // Waits (bounded) until the thread and descriptor counts are back at
    // the given values; transient extras come from a cycle's hand-over.
    void expect_counts(int want_threads, int want_fds, const char *when)
    {
        EXPECT_TRUE(fake::FakePlatform::wait_until(
            [&] {
                seen_threads_ = threads();
                seen_fds_ = descriptors();
                return seen_threads_ == want_threads && seen_fds_ == want_fds;
            },
            5000))
            << when << ": threads " << seen_threads_ << " (was " << want_threads
            << "), descriptors " << seen_fds_ << " (was " << want_fds << ")";
    }

    // The figures of a run, for the reliability notes.
    void report(const char *what, int base_threads, int base_fds, size_t base_heap,
                size_t heap, size_t base_frames)
    {
        printf("soak %s: threads %d -> %d, descriptors %d -> %d", what, base_threads,
               seen_threads_, base_fds, seen_fds_);
        if (kPlainBuild)
            printf(", heap in use %zu -> %zu (fake platform's records %zu of that)", base_heap,
                   heap, platform_share(platform_.frames(), base_frames));
        printf("\n");
    }
    int seen_threads_ = 0;
    int seen_fds_ = 0;

    // The last lines of the daemon's log, to tell where a cycle stopped.
    void print_log_tail(size_t lines)
    {
        const std::string text = log_.messages();
        size_t at = text.size();
        for (size_t n = 0; n <= lines && at > 0; n++)
            at = text.rfind('\n', at - 1);
        printf("last log lines:\n%s\n", text.substr(at == std::string::npos ? 0 : at).c_str());
    }

    // The daemon's log lines that name a failure, to tell why a run failed.
    void print_log_lines_with(const std::string &word)
    {
        const std::string text = log_.messages();
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.find(word) != std::string::npos)
                printf("log: %s\n", line.c_str());
            at = end + 1;
        }
    }

};

// 1,000 cycles (or PLUG_SOAK_CYCLES), each dropped by the platform after the
// daemon's first heartbeat on the link: the daemon pauses 10 s (10 ms here),
// logs in and links again every time, and leaves nothing behind.
TEST_F(SoakTest, ThousandConnectionCycles)
{
    int cycles = 0;
    std::string why;
    ASSERT_TRUE(soak_cycles(&cycles, &why)) << why;
    constexpr int kBaselineCycle = 10;
    // The login's 60 s wait for its ack is 60 ms here: on a loaded machine
    // the daemon may send a second login before the ack is handled, and a
    // second login_ack would be taken as a link_ack (as it would in the
    // field), setting a heartbeat interval of hours from its token bytes.
    // That is not what this test is about: one answer per connection.
    fake::Script script;
    script.heartbeat_interval = fake::kModelMinHeartbeat_s;
    script.answer_login_once = true;
    platform_.set_script(script);
    fake::set_clock_speed(kCycleSpeed);
    start();
    int conn = 0;
    int base_threads = 0, base_fds = 0;
    size_t base_heap = 0, base_frames = 0;
    for (int cycle = 1; cycle <= cycles; cycle++) {
        conn = wait_heartbeat_after(conn, 20000);
        if (conn == 0)
            print_log_tail(40);
        ASSERT_NE(conn, 0) << "cycle " << cycle << " did not reach a heartbeat";
        if (cycle == kBaselineCycle) {
            base_threads = threads();
            base_fds = descriptors();
            base_heap = heap_in_use();
            base_frames = platform_.frames().size();
        }
        if (cycle == cycles)
            break;
        platform_.drop_connections();
    }
    const std::string what = std::to_string(cycles) + " cycles";
    expect_counts(base_threads, base_fds, ("after " + what).c_str());
    const size_t heap = heap_in_use();
    report(what.c_str(), base_threads, base_fds, base_heap, heap, base_frames);
    if (kPlainBuild) {
        const size_t allowed = platform_share(platform_.frames(), base_frames) + 64 * 1024;
        EXPECT_LE(heap, base_heap + allowed) << "heap grew by " << heap - base_heap
                                             << " bytes over " << cycles - kBaselineCycle
                                             << " cycles";
    }
    EXPECT_GE(platform_.frames_of(kKindLogin).size(), static_cast<size_t>(cycles));
    EXPECT_FALSE(log_.contains("still running"));
}

// An hour of daemon time on one link: 360 heartbeats at the default 10 s,
// every one acknowledged, no reconnection, nothing growing. Less compressed
// than the cycles: the watchdog allows 30 s of daemon time between acks,
// which must stay well above a loaded machine's scheduling delays.
TEST_F(SoakTest, HourOfHeartbeats)
{
    constexpr int kInterval_s = 10;
    constexpr size_t kBeats = 3600 / kInterval_s;
    fake::set_clock_speed(kHourSpeed);
    fake::Script script;
    script.heartbeat_interval = kInterval_s;
    platform_.set_script(script);
    start();
    const int conn = wait_heartbeat_after(0, 20000);
    ASSERT_NE(conn, 0);
    // Baseline after ten minutes.
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [&] { return platform_.frames_of(kKindHeartbeat).size() >= kBeats / 6; }, 60000));
    const int base_threads = threads();
    const int base_fds = descriptors();
    const size_t base_heap = heap_in_use();
    const size_t base_frames = platform_.frames().size();

    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [&] { return platform_.frames_of(kKindHeartbeat).size() >= kBeats; }, 120000));
    // Measured before any copy of the platform's records is held.
    const size_t heap = heap_in_use();
    EXPECT_EQ(platform_.frames_of(kKindHeartbeat).back().conn, conn)
        << "the link was rebuilt during the hour";
    EXPECT_EQ(platform_.connections(), conn);
    expect_counts(base_threads, base_fds, "after an hour");
    report("hour of heartbeats", base_threads, base_fds, base_heap, heap, base_frames);
    if (kPlainBuild) {
        const size_t allowed = platform_share(platform_.frames(), base_frames) + 64 * 1024;
        EXPECT_LE(heap, base_heap + allowed) << "heap grew by " << heap - base_heap << " bytes";
    }
    EXPECT_FALSE(log_.contains("heart beep error"));
    if (HasFailure()) {
        print_log_lines_with("error");
        auto all = platform_.frames_of(kKindHeartbeat);
        for (size_t i = 1; i < all.size(); i++)
            if (all[i].at_ms - all[i - 1].at_ms > 60)
                printf("gap %lld ms before heartbeat %zu (conn %d)\n",
                       static_cast<long long>(all[i].at_ms - all[i - 1].at_ms), i, all[i].conn);
    }
}

// One whole cycle, then a clean stop: the run Valgrind checks for leaks and
// invalid accesses.
TEST_F(SoakTest, OneCycle)
{
    start();
    const int conn = wait_heartbeat_after(0, 60000);
    ASSERT_NE(conn, 0);
    ASSERT_TRUE(fake::FakePlatform::wait_until(
        [&] { return platform_.frames_of(kKindHeartbeat).size() >= 3; }, 60000));
    EXPECT_FALSE(platform_.frames_of(kKindManagementUp).empty());  // the version report
}

}  // namespace
