// Byte-order probe, text helpers and the hooks record.
//
// Shared between threads: the hooks record in force, written only while no
// other thread of the daemon runs, except the entries a test changes under
// running threads (hook_store writes an entry only when it changes); the
// log's descriptor and the clock's state it puts in force are the log's
// and the clock's (log.cpp, clock.cpp).
#include "common.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "clock.h"
#include "log.h"

static const char kLogModule[] = "common";

// ---- Byte order ----------------------------------------------------------

int probe_endianness()
{
    uint32_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    LOGI_LINE(first == 1 ? "xiaoduan" : "daduan");
    return 0;
}

// ---- Text helpers --------------------------------------------------------

size_t text_copy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size == 0)
        return len;
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

// ---- Hooks -----------------------------------------------------------------
//
// common names no routine of a module above it: the engine installs its
// own and the transport's and the upgrade's (plug_hooks_install_defaults)
// when it is initialised. Until then those entries are null.

namespace {
// The paths put in force by plug_set_hooks (the record points at the
// defaults until then).
char hook_download_path[kOptionPathSize];
char hook_status_path[kOptionPathSize];
// The real behaviour that common knows: libc's exit and fork, the log on
// standard output, real time, the upgrade's two paths, the C library's
// host lookup.
constexpr PlugHooks hooks_real()
{
    return PlugHooks{nullptr,
                     exit,
                     nullptr,
                     nullptr,
                     1,
                     0,
                     source_mono_ms_real,
                     pause_ms_real,
                     STDOUT_FILENO,
                     kDownloadPathDefault,
                     kStatusPathDefault,
                     0,
                     nullptr,
                     fork,
                     gethostbyname_r};
}
// What a null entry stands for: hooks_real and the installed routines.
PlugHooks hooks_defaults = hooks_real();
// The record in force. Constant-initialised, so it holds the defaults
// before any code runs.
PlugHooks hooks_in_force = hooks_real();

// Writes an entry only when it changes: a test that changes one entry (the
// log's descriptor, say) while a lingering thread of the daemon reads
// another never writes what that thread reads.
template <typename T>
void hook_store(T *entry, T value)
{
    if (*entry != value)
        *entry = value;
}
}  // namespace

PlugHooks plug_hooks_default() { return hooks_defaults; }

const PlugHooks &plug_hooks() { return hooks_in_force; }

// Puts a copy of path in force in buf, unless the entry already holds that
// text (the record's own text handed back by plug_hooks, or the same one).
static void set_hook_path(const char **entry, char *buf, size_t size, const char *path)
{
    if (strcmp(*entry, path) == 0)
        return;
    text_copy(buf, path, size);
    hook_store(entry, static_cast<const char *>(buf));
}

void plug_hooks_install_defaults(const PlugHooks *defaults)
{
    PlugHooks &d = hooks_defaults;
    PlugHooks &h = hooks_in_force;
    if (defaults->send != nullptr) {
        if (h.send == nullptr || h.send == d.send)
            hook_store(&h.send, defaults->send);
        d.send = defaults->send;
    }
    if (defaults->report_send != nullptr) {
        if (h.report_send == nullptr || h.report_send == d.report_send)
            hook_store(&h.report_send, defaults->report_send);
        d.report_send = defaults->report_send;
    }
    if (defaults->upgrade_start != nullptr) {
        if (h.upgrade_start == nullptr || h.upgrade_start == d.upgrade_start)
            hook_store(&h.upgrade_start, defaults->upgrade_start);
        d.upgrade_start = defaults->upgrade_start;
    }
}

void plug_set_hooks(const PlugHooks *hooks)
{
    const PlugHooks &real = hooks_defaults;
    const PlugHooks h = hooks != nullptr ? *hooks : real;
    PlugHooks &in = hooks_in_force;
    hook_store(&in.send, h.send != nullptr ? h.send : real.send);
    hook_store(&in.exit, h.exit != nullptr ? h.exit : real.exit);
    hook_store(&in.report_send, h.report_send != nullptr ? h.report_send : real.report_send);
    hook_store(&in.upgrade_start, h.upgrade_start != nullptr ? h.upgrade_start : real.upgrade_start);
    set_hook_path(&in.download_path, hook_download_path, sizeof(hook_download_path),
                  h.download_path != nullptr ? h.download_path : real.download_path);
    set_hook_path(&in.status_path, hook_status_path, sizeof(hook_status_path),
                  h.status_path != nullptr ? h.status_path : real.status_path);
    hook_store(&in.download_timeout_ms, h.download_timeout_ms);
    hook_store(&in.free_space, h.free_space);
    hook_store(&in.fork, h.fork != nullptr ? h.fork : real.fork);
    hook_store(&in.resolve, h.resolve != nullptr ? h.resolve : real.resolve);
    hook_store(&in.log_fd, h.log_fd);
    console_log_set_fd(h.log_fd);
    // The clock fields take effect at once and the clock goes on
    // continuously (clock_set); a null record also drops the wall clock's lead.
    const unsigned speed = h.clock_speed == 0 ? 1u : h.clock_speed;
    const auto pause = h.clock_pause_ms != nullptr ? h.clock_pause_ms : real.clock_pause_ms;
    const auto source = h.clock_source_ms != nullptr ? h.clock_source_ms : real.clock_source_ms;
    hook_store(&in.clock_speed, speed);
    hook_store(&in.clock_wall_offset_s, h.clock_wall_offset_s);
    hook_store(&in.clock_pause_ms, pause);
    hook_store(&in.clock_source_ms, source);
    clock_use_pause(pause);
    clock_set(speed, h.clock_wall_offset_s, hooks == nullptr, source);
}
