// The environment record in force.
//
// Shared between threads: the record in force, written only while no other
// thread of the daemon runs, except the entries a test changes under
// running threads (env_store writes an entry only when it changes); the
// log's descriptor and the clock's state it puts in force are the log's
// and the clock's (log.cpp, clock.cpp).
#include "env.h"

#include <cstdlib>
#include <netdb.h>
#include <unistd.h>

#include "clock.h"
#include "log.h"

namespace {
// The real behaviour: libc's exit and fork, the log on standard output,
// real time, the C library's host lookup.
constexpr PlugEnv env_real()
{
    PlugEnv env;
    env.exit = exit;
    env.clock_source_ms = source_mono_ms_real;
    env.clock_pause_ms = pause_ms_real;
    env.log_fd = STDOUT_FILENO;
    env.fork = fork;
    env.resolve = gethostbyname_r;
    return env;
}
constexpr PlugEnv kEnvReal = env_real();
// The record in force. Constant-initialised, so it holds the real behaviour
// before any code runs.
PlugEnv env_in_force = env_real();

// Writes an entry only when it changes: a test that changes one entry (the
// log's descriptor, say) while a lingering thread of the daemon reads
// another never writes what that thread reads.
template <typename T>
void env_store(T *entry, T value)
{
    if (*entry != value)
        *entry = value;
}

template <typename T>
T or_real(T given, T real)
{
    return given != nullptr ? given : real;
}
}  // namespace

const PlugEnv &plug_env() { return env_in_force; }

void plug_set_env(const PlugEnv *env)
{
    const PlugEnv given = env != nullptr ? *env : kEnvReal;
    PlugEnv &in = env_in_force;
    env_store(&in.exit, or_real(given.exit, kEnvReal.exit));
    env_store(&in.free_space, given.free_space);
    env_store(&in.fork, or_real(given.fork, kEnvReal.fork));
    env_store(&in.resolve, or_real(given.resolve, kEnvReal.resolve));
    env_store(&in.log_fd, given.log_fd);
    console_log_set_fd(given.log_fd);
    // The clock fields take effect at once and the clock goes on
    // continuously (clock_set); a null record also drops the wall clock's lead.
    const unsigned speed = given.clock_speed == 0 ? 1u : given.clock_speed;
    const auto pause = or_real(given.clock_pause_ms, kEnvReal.clock_pause_ms);
    const auto source = or_real(given.clock_source_ms, kEnvReal.clock_source_ms);
    env_store(&in.clock_speed, speed);
    env_store(&in.clock_wall_offset_s, given.clock_wall_offset_s);
    env_store(&in.clock_pause_ms, pause);
    env_store(&in.clock_source_ms, source);
    clock_use_pause(pause);
    clock_set(speed, given.clock_wall_offset_s, env == nullptr, source);
}
