// clock: every pause and every clock read of the daemon goes through
// clock_sleep_s / clock_sleep_ms / clock_mono_s / clock_time, so in-process
// tests can run whole connection cycles in compressed time. The shipped
// daemon never changes the speed, so its pauses are exact. Spans (pauses,
// the heartbeat watchdog's silence) are measured on the monotonic clock,
// which no step of the system clock moves; the wall clock only supplies
// the time a heartbeat carries.
//
// Threads: any thread reads the clock and pauses. Its speed, wall offset,
// source and pause are put in force by the environment record (env.h), through
// the last section below.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

// ---- Clock ---------------------------------------------------------------

// The clock runs `speed` times faster than the real one in compressed time
// (PlugEnv::clock_speed), and the speed may change at any moment while
// the daemon's threads read it: every reading goes on from where the last
// change left it, so neither clock_time nor the monotonic clock jumps at a
// change, and the monotonic clock never goes back. A pause that is under
// way when the speed changes keeps the real length it began with.

// Wall-clock Unix time in seconds: the system's clock, plus the lead that
// compressed time has built up (in compressed time it runs `speed` times
// faster), plus PlugEnv::clock_wall_offset_s. Steps of the system clock
// show here; use it only for times that leave the gateway (the heartbeat's
// time field), never to measure a span. Where time_t has 32 bits, a reading
// past 2038-01-19 03:14:07 UTC wraps as the C library's own would.
time_t clock_time();
// Monotonic seconds (CLOCK_MONOTONIC, from an unspecified start): the clock
// for spans, which a step of the wall clock never moves. In compressed time
// it runs `speed` times faster, like the pauses.
int64_t clock_mono_s();
// The same clock in milliseconds (clock_mono_s is this divided by 1000),
// for waits that must end at the start of a given monotonic second.
int64_t clock_mono_scaled_ms();
// Pauses the calling thread; divided by the speed in compressed time.
void clock_sleep_s(unsigned seconds);
void clock_sleep_ms(unsigned milliseconds);
// Real milliseconds that a pause of `milliseconds` lasts at the current
// speed (for bounded waits on conditions that stand in for a pause).
unsigned clock_scaled_ms(unsigned milliseconds);
// Real monotonic milliseconds (never compressed), for bounds and deadlines.
int64_t clock_mono_ms();
// The monotonic time after_ms real milliseconds from now: the deadline of a
// timed wait on a condition variable made by clock_cond_init. (Such waits
// run on the system's monotonic clock, never on PlugEnv::clock_source_ms.)
struct timespec clock_deadline_ms(int64_t after_ms);
// Initialises a condition variable whose timed waits run on the monotonic
// clock, so a change of the wall clock cannot stretch or cut a bounded wait.
// The result of pthread_cond_init.
int clock_cond_init(pthread_cond_t *cond);
// The speed in force (PlugEnv::clock_speed).
unsigned clock_speed();

// ---- For the environment record (plug_set_env) ----------------------

// The real source of monotonic milliseconds and the real pause: the
// defaults of PlugEnv::clock_source_ms and PlugEnv::clock_pause_ms.
int64_t source_mono_ms_real();
void pause_ms_real(unsigned milliseconds);
// Puts a pause routine in force (PlugEnv::clock_pause_ms).
void clock_use_pause(void (*pause)(unsigned));
// Starts a new line at the current reading, on the given source (whose
// own reading becomes the line's real base). lead_reset drops the wall
// clock's lead (back to the system's clock); the monotonic clock goes on.
void clock_set(unsigned speed, int64_t offset_s, bool lead_reset, int64_t (*source)());
