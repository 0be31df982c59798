// The worker's state file and `plug --status`.
//
// Shared between threads: the Recorded record `rec`, guarded by state_lock,
// which is also held for the whole of each write so that documents reach
// the file in the order of the changes. The write only formats and renames
// a small file; nothing under the lock logs, sleeps or calls back. The
// engine's fields are read while writing, through the engine's reader: the
// 32-bit words are atomics, and the reader copies the texts under the
// engine's own lock (taken inside state_lock, never the other way round).
// What state_lock guards is annotated (GUARDED_BY, REQUIRES; common.h), and
// clang's thread-safety analysis checks it.
#include "plugstate.h"

#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "locks.h"
#include "log.h"
#include "clock.h"
#include "common.h"
#include "sharedfiles.h"
#include "devsdk.h"
#include "plugupgrade.h"

static const char kLogModule[] = "plugstate";

// The engine's reader of its fields (plugstate_set_source).
static std::atomic<PlugStateSource> state_source{nullptr};

void plugstate_set_source(PlugStateSource source) { state_source.store(source); }

static PlugMutex state_lock;

// The worker's settings record (identity texts, MAC, configuration path):
// the entry point's record itself, taken by plugstate_open; the pointer is
// guarded by state_lock like the rest.
static const PlugSettings kNoSettings{};
static const PlugSettings *state_settings GUARDED_BY(state_lock) = &kNoSettings;

namespace {
// What the engine has reported since plugstate_open.
struct Recorded {
    bool open;
    bool failure_logged;       // a failed write was logged once already
    char path[256];
    int phase;
    int64_t since;
    char last_error[kPlugStateErrorSize];
    int64_t last_error_at;     // Unix time of the last error recorded, 0 none
    int64_t error_written_at;  // Unix time the error line was last written
    int identity_source;       // kDevSource* of the identity and of the MAC
    int mac_source;
    bool mac_known;
    uint8_t mac[6];
    // When a heartbeat_ack was last written (clock_mono_scaled_ms), -1 when
    // none since the phase changed.
    int64_t ack_written_ms;
    // How often this worker reached the linked phase: the supervisor tells
    // by it a worker that linked from one that ended before it ever did.
    unsigned links;
};
}  // namespace

static Recorded rec GUARDED_BY(state_lock);
// How many workers the supervisor has started, this one included
// (plugstate_set_workers_started); guarded by state_lock.
static unsigned state_workers_started GUARDED_BY(state_lock);
// The digest of the settings in use (plugstate_set_settings_digest).
static char state_settings_digest[kConfDigestTextSize] GUARDED_BY(state_lock);

// Opens /proc/<pid>/stat the way every process sees the same text. QEMU's
// user emulation answers a process's reads of its own /proc/<pid>/stat (and
// /proc/self) itself, with a start time of its own making (a forked worker
// even gets its supervisor's), while another process reading that pid gets
// the kernel's: the worker's recorded start time never matched what `plug
// --status` read. A path relative to an opened /proc is passed through to
// the kernel, so writer and reader read the same field. A stdio stream, or
// null.
static FILE *proc_stat_open(int64_t pid)
{
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return nullptr;
    char name[32];
    snprintf(name, sizeof(name), "%lld/stat", static_cast<long long>(pid));
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

uint64_t plugstate_process_start(int64_t pid)
{
    if (pid <= 0)
        return 0;
    FileCloser f{proc_stat_open(pid)};
    if (f.f == nullptr)
        return 0;
    char line[1024];
    if (fgets(line, sizeof(line), f.f) == nullptr)
        return 0;
    // "pid (comm) state ppid ...": the start time is the 22nd field, the
    // 20th after the last ')' (comm may hold one).
    const char *p = strrchr(line, ')');
    if (p == nullptr)
        return 0;
    for (int field = 2; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (p == nullptr)
            return 0;
    }
    char *end = nullptr;
    unsigned long long ticks = strtoull(p + 1, &end, 10);
    return end != p + 1 ? static_cast<uint64_t>(ticks) : 0;
}

void plugstate_set_settings_digest(const char *digest)
{
    state_lock.lock();
    text_copy(state_settings_digest, digest, sizeof(state_settings_digest));
    state_lock.unlock();
}

void plugstate_set_workers_started(unsigned count)
{
    state_lock.lock();
    state_workers_started = count;
    state_lock.unlock();
}

static const char *const kPhaseNames[kPlugPhaseCount] = {
    "connecting", "logging in", "linking", "linked", "paused after an error",
};

const char *plugstate_phase_name(int phase)
{
    return phase >= 0 && phase < kPlugPhaseCount ? kPhaseNames[phase] : nullptr;
}

const char *plugstate_default_path()
{
    const char *env = getenv(kPlugStateEnv);
    return env != nullptr && env[0] != '\0' ? env : kPlugStatePath;
}

// ---- Writing ---------------------------------------------------------------

// The MAC as 12 upper-case hexadecimal digits: the one the login carried,
// else the command line's when given, else empty (wlan0's is read only by
// the login itself, which logs the query).
static void state_mac_text(char *out, size_t size) REQUIRES(state_lock)
{
    static const uint8_t zero[6] = {0};
    const uint8_t *mac = nullptr;
    if (rec.mac_known)
        mac = rec.mac;
    else if (memcmp(state_settings->mac, zero, sizeof(zero)) != 0)
        mac = state_settings->mac;
    if (mac == nullptr) {
        out[0] = '\0';
        return;
    }
    snprintf(out, size, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
}

// The document of the recorded state and the engine's fields. Null when cJSON cannot allocate; else the caller frees the text
// (cJSON's default allocation hooks are kept, so with free).
static char *state_document() REQUIRES(state_lock)
{
    PlugStateEngine s;
    memset(&s, 0, sizeof(s));
    PlugStateSource source = state_source.load();
    if (source != nullptr)
        source(&s);
    char login[sizeof(s.login_server) + sizeof(s.login_port) + 2];
    snprintf(login, sizeof(login), "%.*s:%.*s", static_cast<int>(sizeof(s.login_server) - 1),
             s.login_server, static_cast<int>(sizeof(s.login_port) - 1), s.login_port);
    char link[sizeof(s.link_server_ip) + 8] = "";
    int32_t link_port = s.link_server_port;
    if (link_port != 0)
        snprintf(link, sizeof(link), "%.*s:%d", static_cast<int>(sizeof(s.link_server_ip) - 1),
                 s.link_server_ip, static_cast<int>(link_port));
    char identity[kDevIdentitySize];
    if (dev_identity(state_settings, identity, sizeof(identity)) != 0)
        identity[0] = '\0';
    char mac[kPlugStateMacTextSize];
    state_mac_text(mac, sizeof(mac));
    char version[kDevVersionSize];
    if (dev_version(state_settings, version) != 0)
        version[0] = '\0';

    cJSON *doc = cJSON_CreateObject();
    if (doc == nullptr)
        return nullptr;
    cJSON_AddNumberToObject(doc, "pid", static_cast<double>(getpid()));
    // With the pid, the start time tells a reused pid from the worker.
    cJSON_AddNumberToObject(doc, "start_time",
                            static_cast<double>(plugstate_process_start(getpid())));
    cJSON_AddNumberToObject(doc, "supervisor_pid", static_cast<double>(getppid()));
    cJSON_AddNumberToObject(doc, "supervisor_start",
                            static_cast<double>(plugstate_process_start(getppid())));
    cJSON_AddNumberToObject(doc, "workers_started", state_workers_started);
    cJSON_AddNumberToObject(doc, "links", rec.links);
    cJSON_AddStringToObject(doc, "phase", plugstate_phase_name(rec.phase));
    cJSON_AddNumberToObject(doc, "since", static_cast<double>(rec.since));
    cJSON_AddNumberToObject(doc, "updated", static_cast<double>(clock_time()));
    cJSON_AddStringToObject(doc, "login_server", login);
    cJSON_AddStringToObject(doc, "link_server", link);
    cJSON_AddStringToObject(doc, "identity", identity);
    cJSON_AddStringToObject(doc, "identity_source", dev_source_name(rec.identity_source));
    cJSON_AddStringToObject(doc, "mac", mac);
    cJSON_AddStringToObject(doc, "mac_source", dev_source_name(rec.mac_source));
    cJSON_AddNumberToObject(doc, "heartbeat_interval", s.heartbeat_interval);
    // The engine keeps the ack's monotonic second; people read Unix time.
    const int64_t ack_wall =
        s.last_heartbeat_ack == 0
            ? 0
            : static_cast<int64_t>(clock_time()) -
                  static_cast<int32_t>(static_cast<uint32_t>(clock_mono_s()) -
                                       static_cast<uint32_t>(s.last_heartbeat_ack));
    cJSON_AddNumberToObject(doc, "last_heartbeat_ack", static_cast<double>(ack_wall));
    cJSON_AddStringToObject(doc, "last_error", rec.last_error);
    cJSON_AddNumberToObject(doc, "last_error_at", static_cast<double>(rec.last_error_at));
    cJSON_AddStringToObject(doc, "version", version);
    cJSON_AddStringToObject(doc, "config_file", state_settings->conf_path);
    cJSON_AddStringToObject(doc, "settings_digest", state_settings_digest);
    cJSON_AddBoolToObject(doc, "upgrade_in_progress", upgrade_busy() != 0);
    char upgrade[kUpgradeOutcomeSize];
    upgrade_outcome(upgrade, sizeof(upgrade));
    cJSON_AddStringToObject(doc, "upgrade", upgrade);
    char *text = cJSON_Print(doc);
    cJSON_Delete(doc);
    return text;
}

// Replaces the file at path with the document text and a closing newline,
// like any text file. 0 or the file_replace code of the step that failed
// (errno as that step left it).
static int state_put(const char *path, const char *text)
{
    FileReplace fr;
    int rc = file_replace_begin(&fr, path);
    if (rc != 0)
        return rc;
    rc = file_replace_write(&fr, text, strlen(text));
    if (rc == 0)
        rc = file_replace_write(&fr, "\n", 1);
    if (rc != 0) {
        file_replace_abort(&fr);
        return rc;
    }
    return file_replace_commit(&fr);
}

// Writes the document. 0, -1 when not open or out of
// memory, or the file_replace code. *failure_errno is set to the failure's
// errno when this failure is the first of the worker (else left alone).
static int state_write_locked(int *failure_errno) REQUIRES(state_lock)
{
    if (!rec.open)
        return -1;
    char *text = state_document();
    if (text == nullptr) {
        if (!rec.failure_logged) {
            rec.failure_logged = true;
            *failure_errno = ENOMEM;
        }
        return -1;
    }
    int rc = state_put(rec.path, text);
    int saved = errno;
    free(text);
    if (rc != 0 && !rec.failure_logged) {
        rec.failure_logged = true;
        *failure_errno = saved != 0 ? saved : EIO;
    }
    return rc;
}

// Runs `change` on the record under the lock, then writes when it says so,
// and logs a first failure after the lock is released.
template <typename Change>
static int state_update(Change change)
{
    int failure_errno = 0;
    int rc = 0;
    char path[sizeof(rec.path)];
    state_lock.lock();
    if (change())
        rc = state_write_locked(&failure_errno);
    text_copy(path, rec.path, sizeof(path));
    state_lock.unlock();
    if (failure_errno != 0)
        LOGI("state file %s not written (%s); the worker goes on without it\n", path,
             strerror(failure_errno));
    return rc;
}

int plugstate_open(const char *path, const PlugSettings *settings)
{
    if (path == nullptr)
        path = plugstate_default_path();
    state_lock.lock();
    memset(&rec, 0, sizeof(rec));
    state_settings = settings != nullptr ? settings : &kNoSettings;
    bool fits = text_copy(rec.path, path, sizeof(rec.path)) < sizeof(rec.path);
    state_lock.unlock();
    if (!fits) {
        LOGI("state file path too long, not kept\n");
        return -1;
    }
    // A file that cannot be written is logged and does not stop the worker.
    const int identity_source = dev_identity_source(settings);
    const int mac_source = dev_mac_source(settings);
    state_update([identity_source, mac_source]() REQUIRES(state_lock) {
        rec.open = true;
        rec.identity_source = identity_source;
        rec.mac_source = mac_source;
        rec.ack_written_ms = -1;
        rec.phase = kPlugPhaseConnecting;
        rec.since = static_cast<int64_t>(clock_time());
        return true;
    });
    return 0;
}

void plugstate_close()
{
    state_lock.lock();
    rec.open = false;
    state_settings = &kNoSettings;
    state_lock.unlock();
}

void plugstate_phase(int phase)
{
    if (plugstate_phase_name(phase) == nullptr)
        return;
    state_update([phase]() REQUIRES(state_lock) {
        if (!rec.open || rec.phase == phase)
            return false;
        rec.phase = phase;
        rec.since = static_cast<int64_t>(clock_time());
        rec.ack_written_ms = -1;
        if (phase == kPlugPhaseLinked)
            rec.links++;
        return true;
    });
}

void plugstate_error(const char *line)
{
    if (line == nullptr)
        return;
    state_update([line]() REQUIRES(state_lock) {
        if (!rec.open)
            return false;
        const int64_t now = static_cast<int64_t>(clock_time());
        if (strncmp(rec.last_error, line, sizeof(rec.last_error) - 1) == 0) {
            // The same error again refreshes its time; the file shows it with
            // the next write, or now when the time it shows is more than
            // kPlugStateAckSpacing_s old, so a retry loop costs no more writes
            // than an idle link.
            rec.last_error_at = now;
            if (now - rec.error_written_at < kPlugStateAckSpacing_s)
                return false;
        } else {
            text_copy(rec.last_error, line, sizeof(rec.last_error));
            rec.last_error_at = now;
        }
        rec.error_written_at = now;
        return true;
    });
}

void plugstate_fatal(const char *line)
{
    state_update([line]() REQUIRES(state_lock) {
        if (!rec.open)
            return false;
        if (line != nullptr) {
            text_copy(rec.last_error, line, sizeof(rec.last_error));
            rec.last_error_at = static_cast<int64_t>(clock_time());
        }
        if (rec.phase != kPlugPhasePaused) {
            rec.phase = kPlugPhasePaused;
            rec.since = static_cast<int64_t>(clock_time());
        }
        return true;
    });
}

void plugstate_set_mac(const uint8_t mac[6])
{
    state_lock.lock();
    memcpy(rec.mac, mac, sizeof(rec.mac));
    rec.mac_known = true;
    state_lock.unlock();
}

// Acks are written at most once per heartbeat interval and at most once per
// kPlugStateAckSpacing_s: the first of a phase at once, later ones only when
// that much time has passed since the last one written. A platform (or
// anyone on the path) that floods 7-byte acks then costs no more file
// writes than one that answers every heartbeat, and a linked, idle worker
// writes every five minutes: the file is what a person reads, the watchdog
// keeps the exact time.
void plugstate_heartbeat_ack(int32_t interval_s)
{
    const int64_t spacing_ms =
        static_cast<int64_t>(interval_s > kPlugStateAckSpacing_s ? interval_s
                                                                 : kPlugStateAckSpacing_s) *
        1000;
    state_update([spacing_ms]() REQUIRES(state_lock) {
        if (!rec.open)
            return false;
        const int64_t now_ms = clock_mono_scaled_ms();
        if (rec.ack_written_ms >= 0 && now_ms - rec.ack_written_ms < spacing_ms)
            return false;
        rec.ack_written_ms = now_ms;
        return true;
    });
}

int plugstate_write()
{
    return state_update([]() REQUIRES(state_lock) { return true; });
}

// ---- Reading ---------------------------------------------------------------

// Reads the whole file into buf (size bytes, always terminated). 0,
// kPlugStateAbsent, or kPlugStateInvalid when it is not a regular file,
// cannot be read, or does not fit.
static int state_load(const char *path, char *buf, size_t size)
{
    // No link is followed and no FIFO blocks the reader: anyone may plant a
    // name in /tmp.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? kPlugStateAbsent : kPlugStateInvalid;
    struct stat st;
    size_t used = 0;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Only a file the daemon's user (root) or this user wrote, and nobody
    // else can write, is believed: anyone can plant a name in /tmp.
    if (ok && ((st.st_uid != 0 && st.st_uid != geteuid()) ||
               (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        close(fd);
        return kPlugStateUntrusted;
    }
    while (ok) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && used + static_cast<size_t>(n) >= size - 1)) {
            ok = false;  // an error, or more than the largest document
            break;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buf[used] = '\0';
    return ok ? 0 : kPlugStateInvalid;
}

static void view_text(const cJSON *doc, const char *key, char *out, size_t size)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, key);
    const char *text = cJSON_IsString(item) ? item->valuestring : nullptr;
    text_copy(out, text != nullptr ? text : "", size);
}

static int64_t view_number(const cJSON *doc, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(doc, key);
    if (!cJSON_IsNumber(item))
        return 0;
    double v = item->valuedouble;
    // Only what a 32-bit time or process id can hold is taken as it is.
    if (!(v >= 0 && v <= 4294967295.0))
        return 0;
    return static_cast<int64_t>(v);
}

int plugstate_read(const char *path, PlugStateView *view)
{
    if (path == nullptr)
        path = plugstate_default_path();
    memset(view, 0, sizeof(*view));
    char buf[kPlugStateMax + 1];
    int rc = state_load(path, buf, sizeof(buf));
    if (rc != 0)
        return rc;
    cJSON *doc = cJSON_Parse(buf);
    if (doc == nullptr)
        return kPlugStateInvalid;
    const cJSON *pid = cJSON_GetObjectItemCaseSensitive(doc, "pid");
    const cJSON *phase = cJSON_GetObjectItemCaseSensitive(doc, "phase");
    if (!cJSON_IsObject(doc) || !cJSON_IsNumber(pid) || !cJSON_IsString(phase)) {
        cJSON_Delete(doc);
        return kPlugStateInvalid;
    }
    view->pid = view_number(doc, "pid");
    view_text(doc, "phase", view->phase, sizeof(view->phase));
    view->since = view_number(doc, "since");
    view->updated = view_number(doc, "updated");
    view_text(doc, "login_server", view->login_server, sizeof(view->login_server));
    view_text(doc, "link_server", view->link_server, sizeof(view->link_server));
    view_text(doc, "identity", view->identity, sizeof(view->identity));
    view_text(doc, "mac", view->mac, sizeof(view->mac));
    view->heartbeat_interval = view_number(doc, "heartbeat_interval");
    view->last_heartbeat_ack = view_number(doc, "last_heartbeat_ack");
    view_text(doc, "last_error", view->last_error, sizeof(view->last_error));
    view->upgrade_in_progress = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc,
                                                                             "upgrade_in_progress"));
    const cJSON *start = cJSON_GetObjectItemCaseSensitive(doc, "start_time");
    // Clock ticks since boot outgrow 32 bits; a double holds them exactly.
    if (cJSON_IsNumber(start) && start->valuedouble >= 0 && start->valuedouble < 9007199254740992.0)
        view->start_time = static_cast<uint64_t>(start->valuedouble);
    view->supervisor_pid = view_number(doc, "supervisor_pid");
    view->workers_started = view_number(doc, "workers_started");
    view->last_error_at = view_number(doc, "last_error_at");
    view_text(doc, "version", view->version, sizeof(view->version));
    view_text(doc, "config_file", view->config_file, sizeof(view->config_file));
    view_text(doc, "worker_end", view->worker_end, sizeof(view->worker_end));
    view_text(doc, "settings_digest", view->settings_digest, sizeof(view->settings_digest));
    view_text(doc, "reload_refused", view->reload_refused, sizeof(view->reload_refused));
    view_text(doc, "identity_source", view->identity_source, sizeof(view->identity_source));
    view_text(doc, "mac_source", view->mac_source, sizeof(view->mac_source));
    const cJSON *sup_start = cJSON_GetObjectItemCaseSensitive(doc, "supervisor_start");
    if (cJSON_IsNumber(sup_start) && sup_start->valuedouble >= 0 &&
        sup_start->valuedouble < 9007199254740992.0)
        view->supervisor_start = static_cast<uint64_t>(sup_start->valuedouble);
    view->links = view_number(doc, "links");
    view_text(doc, "upgrade", view->upgrade, sizeof(view->upgrade));
    view->restart_at = view_number(doc, "restart_at");
    view->failures = view_number(doc, "failures");
    view_text(doc, "restart_cause", view->restart_cause, sizeof(view->restart_cause));
    cJSON_Delete(doc);
    return 0;
}

// Whether /proc shows the process as ended but not yet reaped (a worker
// whose supervisor was killed waits for init to collect it).
static bool process_is_zombie(pid_t pid)
{
    FileCloser f{proc_stat_open(pid)};
    if (f.f == nullptr)
        return false;
    char line[512];
    if (fgets(line, sizeof(line), f.f) == nullptr)
        return false;
    // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
    const char *end = strrchr(line, ')');
    return end != nullptr && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X');
}

// Whether pid runs and is not a zombie (EPERM: it runs under another user,
// the daemon as root and a user asking).
static bool process_alive(int64_t pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    return !process_is_zombie(static_cast<pid_t>(pid));
}

bool plugstate_worker_running(const PlugStateView &view)
{
    if (!process_alive(view.pid))
        return false;
    // The pid may have been reused since: only the process that started at
    // the recorded time is the worker that wrote the file.
    return view.start_time != 0 && plugstate_process_start(view.pid) == view.start_time;
}

bool plugstate_supervisor_running(const PlugStateView &view)
{
    // pid 1 is never the daemon's supervisor: a worker whose supervisor died
    // is re-parented there.
    if (view.supervisor_pid <= 1 || !process_alive(view.supervisor_pid))
        return false;
    return view.supervisor_start != 0 &&
           plugstate_process_start(view.supervisor_pid) == view.supervisor_start;
}

// A worker of the file's supervisor that runs but is not the file's: one
// that could not write its state file. 0 when there is none, and when the
// supervisor named in the file is not the one that runs under its pid now
// (any process with a child would otherwise pass for it).
static int64_t unrecorded_worker(const PlugStateView &view)
{
    if (!plugstate_supervisor_running(view))
        return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%lld/task/%lld/children",
             static_cast<long long>(view.supervisor_pid),
             static_cast<long long>(view.supervisor_pid));
    FileCloser f{fopen(path, "r")};
    long long child = 0;
    while (f.f != nullptr && fscanf(f.f, "%lld", &child) == 1) {
        if (child != view.pid && !process_is_zombie(static_cast<pid_t>(child)))
            return child;
    }
    return 0;
}

// The document the supervisor amends for worker: the worker's own (only
// when the worker named in it is that one, and the file is to be believed),
// else a short one of the supervisor's. Null when out of memory.
static cJSON *supervisor_document(const char *path, int64_t worker)
{
    char buf[kPlugStateMax + 1];
    cJSON *doc = nullptr;
    PlugStateView view;
    if (plugstate_read(path, &view) == 0 && view.pid == worker &&
        state_load(path, buf, sizeof(buf)) == 0)
        doc = cJSON_Parse(buf);
    if (doc != nullptr)
        return doc;
    doc = cJSON_CreateObject();
    if (doc == nullptr)
        return nullptr;
    cJSON_AddNumberToObject(doc, "pid", static_cast<double>(worker));
    cJSON_AddStringToObject(doc, "phase", plugstate_phase_name(kPlugPhasePaused));
    cJSON_AddNumberToObject(doc, "since", static_cast<double>(clock_time()));
    cJSON_AddNumberToObject(doc, "supervisor_pid", static_cast<double>(getpid()));
    cJSON_AddNumberToObject(doc, "supervisor_start",
                            static_cast<double>(plugstate_process_start(getpid())));
    return doc;
}

static void doc_set_number(cJSON *doc, const char *key, double value)
{
    cJSON_DeleteItemFromObjectCaseSensitive(doc, key);
    cJSON_AddNumberToObject(doc, key, value);
}

static void doc_set_text(cJSON *doc, const char *key, const char *value)
{
    cJSON_DeleteItemFromObjectCaseSensitive(doc, key);
    cJSON_AddStringToObject(doc, key, value);
}

// Writes doc (and frees it). 0, -1 out of memory, or the file_replace code.
static int supervisor_put(const char *path, cJSON *doc)
{
    char *text = cJSON_Print(doc);
    cJSON_Delete(doc);
    if (text == nullptr)
        return -1;
    int rc = state_put(path, text);
    free(text);
    return rc;
}

int plugstate_reload_refused(const char *path, int64_t worker, const char *why)
{
    if (path == nullptr)
        path = plugstate_default_path();
    char buf[kPlugStateMax + 1];
    PlugStateView view;
    if (plugstate_read(path, &view) != 0 || view.pid != worker ||
        state_load(path, buf, sizeof(buf)) != 0)
        return -1;
    cJSON *doc = cJSON_Parse(buf);
    if (doc == nullptr)
        return -1;
    doc_set_text(doc, "reload_refused", why);
    doc_set_number(doc, "reload_refused_at", static_cast<double>(clock_time()));
    return supervisor_put(path, doc);
}

// The supervisor's entry after it reaped a worker: how it ended, and after
// a stop the phase "stopped"; a restart announced earlier is over.
int plugstate_worker_ended(const char *path, int64_t worker, const char *how, bool stopped)
{
    if (path == nullptr)
        path = plugstate_default_path();
    cJSON *doc = supervisor_document(path, worker);
    if (doc == nullptr)
        return -1;
    const double now = static_cast<double>(clock_time());
    doc_set_text(doc, "worker_end", how);
    doc_set_number(doc, "updated", now);
    cJSON_DeleteItemFromObjectCaseSensitive(doc, "restart_at");
    if (stopped) {
        doc_set_text(doc, "phase", "stopped");
        doc_set_number(doc, "since", now);
    }
    return supervisor_put(path, doc);
}

int plugstate_worker_restarting(const char *path, int64_t worker, unsigned failures,
                                unsigned pause_s, const char *cause)
{
    if (path == nullptr)
        path = plugstate_default_path();
    cJSON *doc = supervisor_document(path, worker);
    if (doc == nullptr)
        return -1;
    const int64_t now = static_cast<int64_t>(clock_time());
    doc_set_number(doc, "updated", static_cast<double>(now));
    doc_set_number(doc, "restart_at", static_cast<double>(now + pause_s));
    doc_set_number(doc, "failures", failures);
    char cut[kPlugStateErrorSize];
    text_copy(cut, cause != nullptr ? cause : "", sizeof(cut));
    doc_set_text(doc, "restart_cause", cut);
    return supervisor_put(path, doc);
}

void plugstate_worker_outcome(const char *path, int64_t worker, PlugWorkerOutcome *out)
{
    memset(out, 0, sizeof(*out));
    PlugStateView view;
    if (plugstate_read(path, &view) != 0 || view.pid != worker)
        return;
    out->linked = view.links > 0;
    out->upgrade_verified = strcmp(view.upgrade, "verified") == 0;
    text_copy(out->cause, view.last_error, sizeof(out->cause));
}

// ---- One daemon per state file ------------------------------------------------

// Opens the lock file at path as one of ours: a regular file owned by this
// user that nobody else may write. Anything else at the name (a link, a
// FIFO, another user's file planted in /tmp) is removed and the file made
// anew, exclusively, once. The descriptor or -1 (errno set).
static int lock_open(const char *path)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
                return fd;
            close(fd);
        } else if (errno != ELOOP && errno != EACCES && errno != ENXIO) {
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT)
            return -1;
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int plugstate_lock(const char *path, int64_t *holder)
{
    if (path == nullptr)
        path = plugstate_default_path();
    *holder = 0;
    char lock_path[320];  // the state file's name (at most 255) and ".lock"
    if (static_cast<size_t>(snprintf(lock_path, sizeof(lock_path), "%s.lock", path)) >=
        sizeof(lock_path)) {
        errno = ENAMETOOLONG;
        return kPlugLockFailed;
    }
    int fd = lock_open(lock_path);
    if (fd < 0)
        return kPlugLockFailed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            char text[24] = "";
            ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
            if (n > 0) {
                text[n] = '\0';
                *holder = strtoll(text, nullptr, 10);
            }
        }
        close(fd);
        errno = err;
        return err == EWOULDBLOCK ? kPlugLockHeld : kPlugLockFailed;
    }
    char text[24];
    int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        // The lock holds all the same; only the pid shown to a second daemon is missing.
    }
    return fd;
}

// ---- Printing --------------------------------------------------------------

// A text of the file as it may reach a terminal.
static const char *shown(const char *text, char *buf, size_t size)
{
    return log_escape(text, strlen(text), buf, size);
}

// "2024-06-10 12:00:00 (12 s ago)" in local time, or `none` for 0.
static const char *shown_time(int64_t t, int64_t now, const char *none, char *buf, size_t size)
{
    if (t == 0)
        return none;
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char date[32] = "?";
    if (localtime_r(&tt, &tm) != nullptr)
        strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf, size, "%s (%lld s ago)", date, static_cast<long long>(now - t));
    return buf;
}

// The engine's error lines (the texts its log carries) in plain words for
// a person; a line not in the table is shown as it stands.
static const struct {
    const char *line;
    const char *words;
} kErrorWords[] = {
    {"mTcpConnectServer->Init() error (login server)", "cannot connect to the login server"},
    {"mTcpConnectServer->Init() error (link server)", "cannot connect to the link server"},
    {"new_tcp_server failed (login server)", "cannot set up the login connection"},
    {"net error reconnect (login server)", "connection to the login server lost"},
    {"net error reconnect (link server)", "connection to the link server lost"},
    {"login ack error", "the platform refused the login"},
    {"link ack error", "the platform refused the link"},
    {"link_status failed !", "no link acknowledgement from the link server"},
    {"heart beep error", "heartbeats no longer acknowledged"},
    {"########ERROR: PIN is empty, plese check your plug.conf!",
     "no PIN in the configuration file"},
    {"########ERROR: KEY is empty, plese check your plug.conf!",
     "no KEY in the configuration file"},
    {"force disconnect exit !!!!!", "the platform forced a disconnect"},
};

static const char *error_words(const char *line, char *buf, size_t size)
{
    for (const auto &e : kErrorWords) {
        if (strcmp(line, e.line) == 0)
            return e.words;
    }
    return shown(line, buf, size);
}

static void print_view(const PlugStateView &v, const char *path, bool running, FILE *out)
{
    const int64_t now = static_cast<int64_t>(clock_time());
    char a[kLogEscapedSize], b[96];
    const bool stopped = strcmp(v.phase, "stopped") == 0;
    fprintf(out, "plug worker %lld: %s\n", static_cast<long long>(v.pid),
            running   ? "running"
            : stopped ? "stopped with the daemon (its last state follows)"
                      : "not running (its last state follows)");
    fprintf(out, "  phase               %s", shown(v.phase, a, sizeof(a)));
    fprintf(out, ", since %s\n", shown_time(v.since, now, "?", b, sizeof(b)));
    fprintf(out, "  login server        %s\n", shown(v.login_server, a, sizeof(a)));
    fprintf(out, "  link server         %s\n",
            v.link_server[0] ? shown(v.link_server, a, sizeof(a)) : "not yet known");
    fprintf(out, "  identity            %s", shown(v.identity, a, sizeof(a)));
    if (v.identity_source[0] != '\0')
        fprintf(out, " (%s)", shown(v.identity_source, a, sizeof(a)));
    fprintf(out, "\n  MAC                 %s",
            v.mac[0] ? shown(v.mac, a, sizeof(a)) : "not yet known");
    if (v.mac_source[0] != '\0')
        fprintf(out, " (%s)", shown(v.mac_source, a, sizeof(a)));
    fprintf(out, "\n");
    fprintf(out, "  heartbeat interval  %lld s\n", static_cast<long long>(v.heartbeat_interval));
    fprintf(out, "  last heartbeat ack  %s\n",
            shown_time(v.last_heartbeat_ack, now, "none in this cycle", b, sizeof(b)));
    fprintf(out, "  last error          %s",
            v.last_error[0] ? error_words(v.last_error, a, sizeof(a)) : "none");
    if (v.last_error[0] != '\0' && v.last_error_at != 0)
        fprintf(out, ", at %s", shown_time(v.last_error_at, now, "?", b, sizeof(b)));
    fprintf(out, "\n");
    if (v.worker_end[0] != '\0')
        fprintf(out, "  worker ended        %s\n", shown(v.worker_end, a, sizeof(a)));
    if (v.reload_refused[0] != '\0')
        fprintf(out, "  reload refused      %s\n", shown(v.reload_refused, a, sizeof(a)));
    fprintf(out, "  version reported    %s\n", shown(v.version, a, sizeof(a)));
    fprintf(out, "  configuration file  %s\n", shown(v.config_file, a, sizeof(a)));
    fprintf(out, "  supervisor          %lld, %lld worker(s) started\n",
            static_cast<long long>(v.supervisor_pid), static_cast<long long>(v.workers_started));
    const char *upgrade = v.upgrade[0] != '\0' ? shown(v.upgrade, a, sizeof(a)) : "none";
    fprintf(out, "  upgrade             %s\n",
            v.upgrade_in_progress && strcmp(v.upgrade, "running") != 0 ? "in progress" : upgrade);
    fprintf(out, "  state file          %s", shown(path, a, sizeof(a)));
    fprintf(out, ", written %s\n", shown_time(v.updated, now, "?", b, sizeof(b)));
}

// The first line while the supervisor runs between two workers.
static void print_restart(const PlugStateView &v, FILE *out)
{
    fprintf(out, "plug: running (supervisor %lld); worker %lld ended, ",
            static_cast<long long>(v.supervisor_pid), static_cast<long long>(v.pid));
    if (v.restart_at == 0) {
        fprintf(out, "starting the next worker\n");
        return;
    }
    int64_t left = v.restart_at - static_cast<int64_t>(clock_time());
    if (left < 0)
        left = 0;
    char a[kLogEscapedSize];
    const char *cause = v.restart_cause[0] ? error_words(v.restart_cause, a, sizeof(a))
                                           : "unknown";
    if (v.failures > 0)
        fprintf(out, "restarting in %lld s after %lld failure%s: %s\n",
                static_cast<long long>(left), static_cast<long long>(v.failures),
                v.failures == 1 ? "" : "s", cause);
    else
        fprintf(out, "restarting in %lld s: %s\n", static_cast<long long>(left), cause);
}

int plugstate_status(const char *path, FILE *out)
{
    if (path == nullptr)
        path = plugstate_default_path();
    char p[kLogEscapedSize];
    PlugStateView view;
    int rc = plugstate_read(path, &view);
    if (rc == kPlugStateAbsent) {
        fprintf(out, "plug: no state file %s: no worker runs, or none has started since /tmp "
                     "was cleared\n", shown(path, p, sizeof(p)));
        return kPlugStatusStale;
    }
    if (rc == kPlugStateUntrusted) {
        fprintf(out, "plug: %s is not read: it is owned by another user or others may write "
                     "it, so anyone could have put it there\n", shown(path, p, sizeof(p)));
        return kPlugStatusStale;
    }
    struct stat st;
    if (rc != 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(out, "plug: %s is a directory: no worker can write its state there\n",
                shown(path, p, sizeof(p)));
        return kPlugStatusStale;
    }
    if (rc != 0) {
        fprintf(out, "plug: %s is not a state file of plug\n", shown(path, p, sizeof(p)));
        return kPlugStatusStale;
    }
    // A stop is a stop, whatever runs under the recorded pids now.
    const bool stopped = strcmp(view.phase, "stopped") == 0;
    const bool running = !stopped && plugstate_worker_running(view);
    const int64_t other = running || stopped ? 0 : unrecorded_worker(view);
    if (other != 0) {
        // The supervisor runs a newer worker that could not replace the
        // file (a full /tmp): the file is not what runs now.
        fprintf(out, "plug worker %lld: running, but it could not write its state file %s "
                     "(its log says why); the file below is worker %lld's\n",
                static_cast<long long>(other), shown(path, p, sizeof(p)),
                static_cast<long long>(view.pid));
        print_view(view, path, false, out);
        return kPlugStatusRunning;
    }
    if (!running && !stopped && plugstate_supervisor_running(view)) {
        // Between two workers: the daemon runs all the same.
        print_restart(view, out);
        print_view(view, path, false, out);
        return kPlugStatusRunning;
    }
    print_view(view, path, running, out);
    return running ? kPlugStatusRunning : kPlugStatusStale;
}
