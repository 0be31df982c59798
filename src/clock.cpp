// The clock.
//
// Shared between threads:
// - the clock's state (speed, bases, wall lead and offset): changed by
//   tests at any time through plug_set_env, under clock_write_lock, and
//   read by every thread without a lock as a sequence lock: a reader
//   retries until it has read the whole state and the source between two
//   equal even values of clock_seq, so no reading mixes two states.
// - the clock's source and pause routines: atomics, changed by tests only
//   while the daemon's threads are idle.
#include "clock.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "locks.h"

// ---- Clock ---------------------------------------------------------------
//
// The compressed clock is a line through the last change of speed: at the
// source reading real_base_ms it stood at mono_base_ms (monotonic) and the
// wall clock led the system's by lead_base_ms; from there both run `speed`
// times faster than the source. A change of speed starts a new line where
// the old one stands, so the readings go on continuously. With the
// defaults (speed 1, no lead, no offset) every reading is the system's own.

int64_t source_mono_ms_real()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms_real(unsigned milliseconds)
{
    struct timespec req;
    req.tv_sec = milliseconds / 1000;
    req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

static std::atomic<int64_t (*)()> clock_source{source_mono_ms_real};
static std::atomic<void (*)(unsigned)> clock_pause{pause_ms_real};

// The state of the line; written only under clock_write_lock, between two
// increments of clock_seq (odd while a write is under way). A pthread
// mutex (PlugMutex), not std::mutex, whose lock can throw and so brings the
// exception machinery into the gateway's binary.
static PlugMutex clock_write_lock;
static std::atomic<uint32_t> clock_seq{0};
static std::atomic<unsigned> clock_speed_factor{1};
static std::atomic<int64_t> clock_real_base_ms{0};
static std::atomic<int64_t> clock_mono_base_ms{0};
static std::atomic<int64_t> clock_lead_base_ms{0};
static std::atomic<int64_t> clock_wall_offset_s{0};

namespace {
// One consistent reading: the state and the source at one moment.
struct ClockReading {
    unsigned speed;
    int64_t source_ms;   // the source's reading
    int64_t mono_ms;     // the compressed monotonic clock
    int64_t lead_ms;     // the wall clock's lead over the system's
    int64_t offset_s;
};
}  // namespace

static ClockReading clock_read()
{
    // Every access is sequentially consistent (no standalone fence, which
    // ThreadSanitizer cannot follow): a field load that saw a write of a
    // change comes after that change's first increment, so the second load
    // of clock_seq sees the change under way and the reading is retried.
    for (;;) {
        const uint32_t before = clock_seq.load();
        if (before & 1u)
            continue;
        const unsigned speed = clock_speed_factor.load();
        const int64_t real_base = clock_real_base_ms.load();
        const int64_t mono_base = clock_mono_base_ms.load();
        const int64_t lead_base = clock_lead_base_ms.load();
        const int64_t offset = clock_wall_offset_s.load();
        // The source is read inside the section: a reading taken across a
        // change would put the new time on the old line, and at a change
        // to a lower speed the monotonic clock could go back.
        const int64_t now = clock_source.load()();
        if (clock_seq.load() != before)
            continue;
        const int64_t elapsed = now - real_base;
        return {speed, now, mono_base + elapsed * speed,
                lead_base + elapsed * (static_cast<int64_t>(speed) - 1), offset};
    }
}

void clock_set(unsigned speed, int64_t offset_s, bool lead_reset, int64_t (*source)())
{
    if (speed == 0)
        speed = 1;
    clock_write_lock.lock();
    int64_t (*const old_source)() = clock_source.load();
    if (speed == clock_speed_factor.load() && offset_s == clock_wall_offset_s.load() &&
        !lead_reset && source == old_source) {
        clock_write_lock.unlock();
        return;
    }
    clock_seq.fetch_add(1);
    const unsigned old_speed = clock_speed_factor.load();
    const int64_t elapsed = old_source() - clock_real_base_ms.load();
    clock_mono_base_ms.store(clock_mono_base_ms.load() + elapsed * old_speed);
    const int64_t lead = clock_lead_base_ms.load() + elapsed * (static_cast<int64_t>(old_speed) - 1);
    clock_lead_base_ms.store(lead_reset ? 0 : lead);
    clock_real_base_ms.store(source());
    clock_source.store(source);
    clock_speed_factor.store(speed);
    clock_wall_offset_s.store(offset_s);
    clock_seq.fetch_add(1);
    clock_write_lock.unlock();
}

int64_t clock_mono_ms() { return clock_source.load()(); }

struct timespec clock_deadline_ms(int64_t after_ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(after_ms / 1000);
    ts.tv_nsec += static_cast<long>(after_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int clock_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

unsigned clock_speed() { return clock_speed_factor.load(); }

time_t clock_time()
{
    const ClockReading r = clock_read();
    if (r.lead_ms == 0 && r.offset_s == 0)
        return time(nullptr);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t wall_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 +
                            r.lead_ms;
    // Floor division, so a wall clock set before 1970 counts down evenly.
    const int64_t wall_s = wall_ms >= 0 ? wall_ms / 1000 : -((-wall_ms + 999) / 1000);
    // Two's complement conversion: past 2038 a 32-bit time_t wraps here as
    // it does in the C library, keeping the low 32 bits.
    return static_cast<time_t>(static_cast<uint64_t>(wall_s + r.offset_s));
}

int64_t clock_mono_scaled_ms() { return clock_read().mono_ms; }

int64_t clock_mono_s() { return clock_read().mono_ms / 1000; }

unsigned clock_scaled_ms(unsigned milliseconds)
{
    return milliseconds / clock_speed_factor.load();
}

void clock_sleep_ms(unsigned milliseconds)
{
    clock_pause.load()(clock_scaled_ms(milliseconds));
}

void clock_sleep_s(unsigned seconds) { clock_sleep_ms(seconds * 1000u); }

void clock_use_pause(void (*pause)(unsigned)) { clock_pause.store(pause); }
