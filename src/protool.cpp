// The cloud protocol engine: the choice of each cycle's settings (conf
// loads them), the cycle with its pauses, the owner thread and the
// heartbeat. The dispatcher (cb_handle) and the upward
// senders are in protool_dispatch.cpp; both files share protool_for_test.h.
//
// The owner thread (started by protool_start, waited for by protool_stop)
// runs the cycles one after another; after the login connection it runs
// each cycle's login_handle itself:
//
//   phase                 left when                                next
//   connect login server  connected (retry every 10 s), or stop    login (owner
//                                                                  runs login_handle)
//   login                 login_state 1, or net_state not 0        connect link server
//   connect link server   connected within 5 tries, net_state 0    link; else link failed
//   link                  link_state 1 (3 requests, 60 s each),    linked; else link failed
//                         or net_state not 0
//   link failed           at once                                  next cycle unless stopped
//   linked                version report (3 tries), watchdog       run
//   run                   net_state not 0 (heartbeat every         10 s pause and next cycle
//                         heartbeat_interval seconds)              when 1; end when 2
//
// Each pause before a new login and between link connection attempts is
// lengthened by a random time of up to JITTER seconds (pause_jitter_ms);
// with JITTER 0, the default, every pause keeps the length above.
//
// login_handle returns after each cycle and tells the owner which of the
// three endings it was; the owner pauses (a stop ends the pause) and starts
// the next cycle. The watchdog belongs to login_handle, which waits for it
// once the run phase is over. No engine thread is detached or starts
// another cycle.
//
// Shared between threads (see ProtocolState in protool_for_test.h for each
// field):
// - protool_state: atomics for the words; the login_ack buffers are
//   published by the release store of login_state; net_state moves from 0
//   to 1 only by compare-exchange so that a requested stop (2) is never
//   turned back into a restart by a late error report.
// - view_lock: the texts the state file shows (see its definition); the
//   dispatcher (protool_dispatch.cpp) stores the login_ack's under it too.
// - worker_settings (a pointer to the entry point's record): written by
//   protool_init / protool_use_settings while no cycle runs; read by the
//   cycle.
// - the settings in use (settings_in_use and the flags beside it): written
//   by load_settings and linked() on the owner thread (the worker's main
//   thread for the first cycle, before the owner exists), and by
//   protool_use_settings while no cycle runs.
// - engine_threads: atomic count of the owner and watchdog threads.
// - owner_state, owner_thread and stop_requested: guarded by owner_lock
//   (stop_requested is also an atomic, for the engine's pauses).
// - state_lock and state_changed: every pause of the engine waits on them
//   for a change of net_state or a stop (engine_pause_ms, the one pause
//   primitive). state_lock and owner_lock are never held together.
// view_lock and owner_lock are annotated with what they guard (GUARDED_BY,
// REQUIRES; locks.h), which clang's thread-safety analysis checks.
// Every pause and every clock read goes through the clock helper.
#include "protool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "locks.h"
#include "log.h"
#include "clock.h"
#include "common.h"
#include "devsdk.h"
#include "env.h"
#include "plugstate.h"
#include "plugupgrade.h"
#include "protool_for_test.h"

static const char kLogModule[] = "protool";

#ifndef PLUG_DEFAULT_SERVER
#define PLUG_DEFAULT_SERVER "127.0.0.1"
#endif

ProtocolState protool_state;

// Guards the texts of protool_state that the state file shows
// (login_server, login_port, link_server_ip) against the state file's
// reader (protool_state_view), which runs on whichever thread records a
// change. Held only to copy them; plugstate's lock may be held around it,
// never the other way round.
PlugMutex view_lock;

// Whether login_server and login_port were read from a line that holds a
// secret (conf_setting_secret); guarded by view_lock like the texts.
static bool login_server_secret GUARDED_BY(view_lock) = false;
static bool login_port_secret GUARDED_BY(view_lock) = false;

// The worker's settings record, handed over by protool_init: the entry
// point's record itself, never a copy (kNoSettings when none was given).
static const PlugSettings kNoSettings{};
static const PlugSettings *worker_settings = &kNoSettings;
// The settings the cycles use: the last load chosen by load_settings,
// whether a cycle with them has linked (then a later load that fails the
// checks does not replace them), the fault last logged about a refused
// load (so each fault is logged once), and whether the refusal of an unsafe
// file and a group-writable file were logged in this worker.
static ConfLoad settings_in_use;
static bool settings_linked = false;
static char settings_fault[160];
static bool refusal_logged = false;
static bool group_write_logged = false;
static std::atomic<int> engine_threads{0};

// Waits of the cycle, in seconds.
constexpr unsigned kLoginConnectRetry_s = 10;
constexpr unsigned kLinkConnectRetry_s = 5;
constexpr int kLinkConnectTries = 5;
constexpr int kRequestWait_s = 60;
constexpr int kLinkRequests = 3;
// The pause before the next cycle after a network error while linked
// (the supervisor's pause before a new worker is another: plug.cpp).
constexpr unsigned kCyclePause_s = 10;
constexpr int kVersionReportTries = 3;
constexpr int32_t kDefaultHeartbeat_s = 10;

// ---- Small helpers --------------------------------------------------------

// Ends the process (status 255) through the environment's exit; the real exit
// follows should a replaced one return, since a fatal end cannot go on.
[[noreturn]] static void engine_end()
{
    plug_env().exit(255);
    exit(255);
}

[[noreturn]] void protool_exit(const char *routine, int site)
{
    LOGI("########exit at [%s] %d \n\n", routine, site);
    engine_end();
}

static int32_t net_state() { return protool_state.net_state.load(); }

// ---- Pauses that end with the cycle ----------------------------------------
//
// Every pause of the engine is engine_pause_ms, which ends early on the
// event that makes the rest of it pointless: the run phase and the watchdog
// on any move of net_state away from kNetRunning, every other pause on a
// stop only. Rather than waking every second to look, a pause waits on
// state_changed, which every move of net_state away from kNetRunning and
// every stop signals: a linked, idle daemon then wakes for its heartbeat
// and little else. Where the design polls once a second (the waits for the
// login_ack and the link_ack, wait_for), the loop stays and each of its
// one-second pauses is this one, ended by a stop. state_lock guards nothing
// but the wait itself; net_state and stop_requested stay atomics that are
// stored before the signal, and a waiter tests them under state_lock, so no
// signal is lost. A change that is stored without a signal (tests do) is
// still seen when the pause runs out.

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t state_changed;
static pthread_once_t state_changed_once = PTHREAD_ONCE_INIT;

static void state_changed_init() { clock_cond_init(&state_changed); }

static void signal_state_changed()
{
    pthread_once(&state_changed_once, state_changed_init);
    pthread_mutex_lock(&state_lock);
    pthread_cond_broadcast(&state_changed);
    pthread_mutex_unlock(&state_lock);
}

// What ends a pause before its time.
enum class PauseEnd {
    kNetChange,  // net_state is or becomes other than kNetRunning
    kStop,       // a stop is requested; a network error does not end it
};

// Set by protool_stop under owner_lock together with net_state 2, cleared
// by protool_start; an atomic so that a pause can test it (see owner_lock).
static std::atomic<bool> stop_requested{false};

// Whether the pause must end now.
static bool pause_over(PauseEnd end)
{
    if (end == PauseEnd::kNetChange)
        return net_state() != kNetRunning;
    return net_state() == kNetStop || stop_requested.load();
}

// Pauses `ms` milliseconds of clock time, or less as `end` says. A pause
// that compressed time shortens below a real millisecond still waits one,
// so a caller that pauses until a moment never spins.
static void engine_pause_ms(int64_t ms, PauseEnd end = PauseEnd::kNetChange)
{
    if (ms <= 0)
        return;
    pthread_once(&state_changed_once, state_changed_init);
    unsigned real_ms = clock_scaled_ms(static_cast<unsigned>(ms));
    const struct timespec deadline = clock_deadline_ms(real_ms > 0 ? real_ms : 1);
    pthread_mutex_lock(&state_lock);
    while (!pause_over(end)) {
        if (pthread_cond_timedwait(&state_changed, &state_lock, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&state_lock);
}

static void engine_pause_s(int seconds, PauseEnd end = PauseEnd::kNetChange)
{
    engine_pause_ms(static_cast<int64_t>(seconds) * 1000, end);
}

// ---- Spread of the pauses -----------------------------------------------------

// The generator of the JITTER draws: seeded by protool_start before it
// starts the owner thread, then drawn from by the owner thread only.
static PauseJitter cycle_jitter;

static uint64_t splitmix64(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void pause_jitter_seed(PauseJitter *jitter, const char *identity, uint64_t clock_mix)
{
    // FNV-1a of the identity, so that gateways started in the same
    // millisecond still start apart.
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char *p = identity != nullptr ? identity : ""; *p != '\0'; p++)
        h = (h ^ static_cast<uint8_t>(*p)) * 0x100000001B3ull;
    jitter->state = h ^ clock_mix;
    splitmix64(&jitter->state);
}

int64_t pause_jitter_ms(PauseJitter *jitter, unsigned base_s, int jitter_s)
{
    const int64_t base_ms = static_cast<int64_t>(base_s) * 1000;
    if (jitter_s <= 0)
        return base_ms;
    if (jitter_s > kJitterMax_s)
        jitter_s = kJitterMax_s;
    // Whole milliseconds 0..jitter_s*1000, bounds included; the modulo bias
    // of a 64-bit draw over at most 60001 values is below 1e-14.
    const uint64_t span = static_cast<uint64_t>(jitter_s) * 1000 + 1;
    return base_ms + static_cast<int64_t>(splitmix64(&jitter->state) % span);
}

// The cycle's pause of base_s seconds, lengthened as the cycle's JITTER
// says; a JITTER that is not valid leaves the pause exact (load_settings
// said so in the settings block).
static void cycle_pause_s(unsigned base_s, PauseEnd end = PauseEnd::kNetChange)
{
    const int jitter_s = jitter_parse(protool_state.jitter);
    engine_pause_ms(pause_jitter_ms(&cycle_jitter, base_s, jitter_s), end);
}

// Moves net_state from running to error; a stop request stays in force.
void set_net_error()
{
    int32_t expected = kNetRunning;
    if (protool_state.net_state.compare_exchange_strong(expected, kNetError))
        signal_state_changed();
}

// Chooses the cycle's settings from a new load: true when they are kept
// (the load fails the checks and the settings in use have linked).
static bool settings_choose(ConfLoad *load, const char *path)
{
    char why[sizeof(settings_fault)];
    if (conf_usable(*load, why, sizeof(why)) != 0 && settings_linked) {
        if (strcmp(why, settings_fault) != 0) {
            text_copy(settings_fault, why, sizeof(settings_fault));
            char shown[kLogEscapedSize];
            log_escape(why, strlen(why), shown, sizeof(shown));
            LOGE("configuration file \"%s\" not used: %s; the settings that linked are kept",
                 path, shown);
            // Cut to the state file's field: the log above has it whole.
            char line[kPlugStateErrorSize + sizeof(settings_fault)];
            snprintf(line, sizeof(line), "configuration file not used, last good kept: %s", why);
            line[kPlugStateErrorSize - 1] = '\0';
            plugstate_error(line);
        }
        return true;
    }
    settings_fault[0] = '\0';
    conf_load_log_file(*load, path, &refusal_logged);
    if (load->file.file == kConfFileRead && load->file.group_writable && !group_write_logged) {
        group_write_logged = true;
        LOGE("warning: configuration file \"%s\" is writable by its group: anyone in it can "
             "point the daemon at another platform",
             path);
    }
    conf_load_forget_lines(load);
    memcpy(&settings_in_use, load, sizeof(settings_in_use));
    settings_linked = false;
    return false;
}

int load_settings()
{
    ProtocolState &s = protool_state;
    const char *path = worker_settings->conf_path;
    static ConfLoad load;  // owner thread only; too large for a thread's stack
    conf_load(path, &load);
    const bool kept = settings_choose(&load, path);
    memset(&load, 0, sizeof(load));
    const ConfLoad &in_use = settings_in_use;

    char *const fields[kSettingCount] = {s.pin_code, s.sn_code, s.protool_key, nullptr, nullptr,
                                         s.jitter};
    static_assert(sizeof(s.pin_code) == kPinCodeSize && sizeof(s.sn_code) == kSnCodeSize &&
                      sizeof(s.protool_key) == kProtoolKeySize &&
                      sizeof(s.login_server) == kLoginServerSize &&
                      sizeof(s.login_port) == kLoginPortSize && sizeof(s.jitter) == kJitterSize &&
                      kAesKeyBytes == 16,
                  "the settings table gives the field sizes");
    for (int i = 0; i < kSettingCount; i++) {
        if (fields[i] != nullptr)
            text_copy(fields[i], in_use.values[i], kConfSettings[i].size);
    }
    // The two texts the state file shows are stored under view_lock.
    view_lock.lock();
    text_copy(s.login_server, in_use.values[kSettingServer], sizeof(s.login_server));
    text_copy(s.login_port, in_use.values[kSettingPort], sizeof(s.login_port));
    login_server_secret = in_use.secret[kSettingServer];
    login_port_secret = in_use.secret[kSettingPort];
    view_lock.unlock();
    char digest[kConfDigestTextSize];
    conf_digest(in_use, digest);
    plugstate_set_settings_digest(digest);

    // The file's texts are shown escaped: it may hold anything.
    const bool *secret = in_use.secret;
    char shown[kLogEscapedSize];
    LOGI_LINE("config para:----");
    LOGI("pin_code-----%s----%d\n", conf_value_shown(s.pin_code, secret[kSettingPin], shown,
                                                  sizeof(shown)),
         static_cast<int>(strlen(s.pin_code)));
    LOGI("sn_code-----%s----%d\n", conf_value_shown(s.sn_code, secret[kSettingSn], shown,
                                                 sizeof(shown)),
         static_cast<int>(strlen(s.sn_code)));
    LOGI("protool_key-----%s----%d\n", conf_value_shown(s.protool_key, secret[kSettingKey], shown,
                                                     sizeof(shown)),
         static_cast<int>(strlen(s.protool_key)));
    LOGI("login_server-----%s----%d\n", conf_value_shown(s.login_server, secret[kSettingServer],
                                                      shown, sizeof(shown)),
         static_cast<int>(strlen(s.login_server)));
    LOGI("login_port-----%s----%d\n", conf_value_shown(s.login_port, secret[kSettingPort], shown,
                                                    sizeof(shown)),
         static_cast<int>(strlen(s.login_port)));
    LOGI("jitter-----%s----%d\n", conf_value_shown(s.jitter, secret[kSettingJitter], shown,
                                                 sizeof(shown)),
         static_cast<int>(strlen(s.jitter)));
    if (jitter_parse(s.jitter) < 0)
        LOGI_LINE("######## warning: JITTER is not a whole number of seconds in 0-60; "
                  "the pauses keep their fixed lengths");
    // The login's identity comes from the command line (dev_identity);
    // send_login overwrites sn_code with it, so a file's SN never reaches
    // the platform. Said once per settings block, so nobody relies on it.
    if (s.sn_code[0] != '\0')
        LOGI_LINE("######## warning: SN of the configuration file is not used for the login; "
                  "the identity comes from --sn/--gb28181 or the built-in default");
    return kept ? 1 : 0;
}

void protool_reset()
{
    ProtocolState &s = protool_state;
    s.login_state.store(0);
    s.net_state.store(kNetRunning);
    s.heartbeat_interval.store(kDefaultHeartbeat_s);
    s.last_heartbeat_ack.store(0);
    s.link_state.store(0);
    s.link_server_port.store(0);
    view_lock.lock();
    memset(s.link_server_ip, 0, sizeof(s.link_server_ip));
    memset(s.login_server, 0, sizeof(s.login_server));
    memset(s.login_port, 0, sizeof(s.login_port));
    login_server_secret = false;
    login_port_secret = false;
    view_lock.unlock();
    memset(s.link_token, 0, sizeof(s.link_token));
    memset(s.plugin_id, 0, sizeof(s.plugin_id));
    memset(s.pin_code, 0, sizeof(s.pin_code));
    memset(s.sn_code, 0, sizeof(s.sn_code));
    memset(s.protool_key, 0, sizeof(s.protool_key));
    memset(s.jitter, 0, sizeof(s.jitter));
    s.last_send_time.store(static_cast<int32_t>(clock_mono_s()));
}

void protool_use_settings(const PlugSettings *settings)
{
    worker_settings = settings != nullptr ? settings : &kNoSettings;
    settings_linked = false;
    settings_fault[0] = '\0';
    refusal_logged = false;
    group_write_logged = false;
}

void protool_state_view(PlugStateEngine *out)
{
    static_assert(kLoginServerSize == kPlugStateServerSize && kLoginPortSize == kPlugStatePortSize &&
                      kServerIpSize == kPlugStateAddrSize,
                  "the state file shows the engine's texts whole");
    const ProtocolState &s = protool_state;
    view_lock.lock();
    // A value read from a line that also holds the PIN or the key is shown
    // as the settings block shows it: masked.
    if (login_server_secret)
        conf_mask(s.login_server, out->login_server, sizeof(out->login_server));
    else
        text_copy(out->login_server, s.login_server, sizeof(out->login_server));
    if (login_port_secret)
        conf_mask(s.login_port, out->login_port, sizeof(out->login_port));
    else
        text_copy(out->login_port, s.login_port, sizeof(out->login_port));
    text_copy(out->link_server_ip, s.link_server_ip, sizeof(out->link_server_ip));
    view_lock.unlock();
    out->link_server_port = s.link_server_port.load();
    out->heartbeat_interval = s.heartbeat_interval.load();
    out->last_heartbeat_ack = s.last_heartbeat_ack.load();
}

namespace {
constexpr EngineWiring engine_wiring_real()
{
    EngineWiring w;
    w.send = sendData;
    w.upgrade_start = upgrade_start_async;
    return w;
}
EngineWiring engine_wiring_in_force = engine_wiring_real();
}  // namespace

const EngineWiring &engine_wiring() { return engine_wiring_in_force; }

void protool_wire(const EngineWiring *wiring)
{
    const EngineWiring real = engine_wiring_real();
    const EngineWiring given = wiring != nullptr ? *wiring : real;
    EngineWiring &in = engine_wiring_in_force;
    const auto send = given.send != nullptr ? given.send : real.send;
    const auto start = given.upgrade_start != nullptr ? given.upgrade_start : real.upgrade_start;
    // A thread of the engine may read an entry a test keeps.
    if (in.send != send)
        in.send = send;
    if (in.upgrade_start != start)
        in.upgrade_start = start;
}

int protool_init(const PlugSettings *settings)
{
    protool_use_settings(settings);
    plugstate_set_source(protool_state_view);
    // The upgrade works with the worker's settings, and its reports go up
    // through the engine's sender.
    upgrade_configure(settings != nullptr ? &settings->upgrade : nullptr);
    UpgradeWiring upward;
    upward.report = send_management_pack_up;
    upgrade_wire(&upward);
    protool_reset();
    return 0;
}

int protool_deinit()
{
    // Resetting the state under a running cycle would pull its settings and
    // link server away mid-phase.
    if (engine_threads.load() != 0) {
        LOGI_LINE("protool_deinit: the engine's threads still run, not deinitialised");
        return kProtoolStillRunning;
    }
    // An upgrade thread that outlived the stop's bound still seals its
    // report with the key and sends it over the engine's state.
    if (upgrade_join(0) != 0) {
        LOGI_LINE("protool_deinit: the upgrade thread still runs, not deinitialised");
        return kProtoolStillRunning;
    }
    // The line the gateway's tools know for the end of the engine.
    LOGI_LINE("pthread_mutex_destroy::Protool");
    protool_reset();
    protool_use_settings(nullptr);
    return 0;
}


int protool_link_state() { return protool_state.link_state.load(); }

int protool_threads_running() { return engine_threads.load(); }


// ---- Frames ---------------------------------------------------------------

// Frames started in the same second are spaced by half a second; the
// platform drops bursts. The second is the monotonic clock's, so a step of
// the wall clock (or a C library whose time() fails past 2038) cannot make
// every frame wait. The second read here is the one stored, not the time
// after the pause.
static void space_frames()
{
    int32_t now = static_cast<int32_t>(clock_mono_s());
    if (now == protool_state.last_send_time.load())
        clock_sleep_ms(500);
    protool_state.last_send_time.store(now);
}

// Hands a whole frame to the connection.
static int hand_over(const uint8_t *frame, int len)
{
    int (*const send)(const uint8_t *, int) = engine_wiring().send;
    if (send == nullptr || send(frame, len) == -1) {
        LOGI_LINE("mTcpConnectServer->sendData error");
        return -1;
    }
    return 0;
}

// A sealed frame: spacing, then the connection.
static int send_whole(const uint8_t *frame, int len)
{
    space_frames();
    return hand_over(frame, len);
}

int send_sealed(uint8_t kind, uint8_t flag, const uint8_t *opt, int optlen,
                const uint8_t *plain, int plain_len, bool may_dump)
{
    uint8_t frame[kFrameBufSize];
    int frame_len = 0;
    if (frame_seal(protool_state.protool_key, kind, flag, opt, optlen, plain, plain_len, may_dump,
                   frame, &frame_len) != 0)
        return -1;
    return send_whole(frame, frame_len);
}

// ---- Requests of the cycle --------------------------------------------------

// The MAC of the login: the command line's unless all zero, else wlan0's.
static void login_mac(uint8_t mac[6])
{
    static const uint8_t zero[6] = {0};
    if (memcmp(worker_settings->mac, zero, sizeof(zero)) != 0)
        memcpy(mac, worker_settings->mac, 6);
    else
        dev_mac(mac);
}

// What the state file gives as the cause of an empty PIN or KEY: the
// refusal of the whole file when it was refused (its owner or mode), which
// is what a person has to fix, else the engine's own line.
static void record_empty_setting(const char *line)
{
    const ConfScan &file = settings_in_use.file;
    if (file.file != kConfFileUnsafe) {
        plugstate_fatal(line);
        return;
    }
    char cause[kPlugStateErrorSize];
    if (file.foreign_owner)
        snprintf(cause, sizeof(cause), "configuration file refused: owned by uid %u",
                 file.owner_uid);
    else
        snprintf(cause, sizeof(cause), "configuration file refused: writable by other users");
    plugstate_fatal(cause);
}

// Ends the worker (status 255, no exit line) when the PIN or the KEY is
// empty: no login can succeed without them.
static void require_pin_and_key()
{
    const ProtocolState &s = protool_state;
    if (s.pin_code[0] == '\0') {
        record_empty_setting("########ERROR: PIN is empty, plese check your plug.conf!");
        LOGI("!\n!\n!\n!\n########ERROR: PIN is empty, plese check your plug.conf!\n!\n!\n!");
        engine_end();
    }
    if (s.protool_key[0] == '\0') {
        record_empty_setting("########ERROR: KEY is empty, plese check your plug.conf!");
        LOGI("!\n!\n!\n!\n########ERROR: KEY is empty, plese check your plug.conf!\n!\n!\n!");
        engine_end();
    }
    // A SERVER taken from a line that holds the PIN or the key is that
    // secret: looking it up would send it out as a name query.
    bool server_secret;
    view_lock.lock();
    server_secret = login_server_secret;
    view_lock.unlock();
    if (server_secret) {
        plugstate_fatal("########ERROR: SERVER is read from a PIN or KEY line, not used as a host");
        LOGE("########ERROR: SERVER is read from a line that holds PIN or KEY; a secret is never "
             "used as a host name, please check your plug.conf!");
        engine_end();
    }
}

int send_login()
{
    ProtocolState &s = protool_state;
    require_pin_and_key();
    LOGI_LINE("######## PIN code and KEY are set");
    if (dev_identity(worker_settings, s.sn_code, sizeof(s.sn_code)) != 0) {
        LOGI("!\n!\n!\n!\n########ERROR: SN is empty!\n!\n!\n!");
        engine_end();
    }
    LOGI("sn: %s", s.sn_code);
    uint8_t mac[6];
    login_mac(mac);
    plugstate_set_mac(mac);
    LOGI("######## gwdev mac: %02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
         mac[5]);

    // The identity is at most 127 characters, so the payload stays far
    // below the frame limit.
    int n = static_cast<int>(strnlen(s.sn_code, sizeof(s.sn_code) - 1));
    // The PIN fills exactly 12 bytes in both places: cut when longer,
    // followed by the zero bytes of the cleared buffers when shorter.
    const size_t pin_len = strnlen(s.pin_code, kPinFieldLen);
    uint8_t opt[kLoginOptLen] = {0x02, 0, 0};
    memcpy(opt + kLoginOptPinAt, s.pin_code, pin_len);
    uint8_t plain[kFrameBufSize] = {0};
    memcpy(plain + kLoginPinAt, s.pin_code, pin_len);
    plain[kLoginIdLenAt] = static_cast<uint8_t>(n);
    memcpy(plain + kLoginIdAt, s.sn_code, static_cast<size_t>(n));
    memcpy(plain + kLoginIdAt + n, mac, kMacLen);
    int plain_len = kLoginIdAt + n + kMacLen + kLoginTrailerZeros;

    // Sealed here rather than through send_sealed: the body's length is
    // logged between the encryption and the send.
    uint8_t frame[kFrameBufSize];
    int frame_len = 0;
    if (frame_seal(s.protool_key, kKindLogin, 1, opt, kLoginOptLen, plain, plain_len, false,
                   frame, &frame_len) != 0) {
        LOGE("aes_crypt_ecb encode: ----len %d---, result:\n", 0);
        return -1;
    }
    LOGI("aes_crypt_ecb encode: ----len %d---\n", frame_len - kFrameHeadSize - kLoginOptLen);
    return send_whole(frame, frame_len);
}

int link_service()
{
    ProtocolState &s = protool_state;
    if (s.login_state.load(std::memory_order_acquire) == 0 && s.link_state.load() == 0)
        return -1;
    LOGI_LINE(">>>>>link_service command  ");
    uint8_t opt[kLinkOptLen];
    memcpy(opt, s.pin_code, kPinFieldLen);
    memcpy(opt + kPinFieldLen, s.link_token, kLinkTokenSize);
    static const uint8_t plain[7] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
    return send_sealed(kKindLinkService, 1, opt, kLinkOptLen, plain, sizeof(plain), true);
}

// ---- Heartbeat ------------------------------------------------------------

int send_heartbeat()
{
    uint8_t opt[kHeartbeatOptLen];
    frame_put_le32(opt, static_cast<uint32_t>(clock_time()));
    return send_sealed(kKindHeartbeat, 1, opt, sizeof(opt), nullptr, 0, true);
}

// The monotonic second of a reading in milliseconds, as kept in
// last_heartbeat_ack, where 0 stands for "no ack yet": a reading of 0 (the
// first second after boot) is kept as 1.
static int32_t mono_stamp(int64_t mono_ms)
{
    int32_t second = static_cast<int32_t>(mono_ms / 1000);
    return second != 0 ? second : 1;
}

int32_t ack_stamp() { return mono_stamp(clock_mono_scaled_ms()); }

void heartbeat_check()
{
    ProtocolState &s = protool_state;
    while (net_state() == kNetRunning) {
        // The silence is measured on the monotonic clock: a step of the wall
        // clock (NTP setting a gateway that booted in 1970, a clock set
        // back, the 2038 wrap) neither fires the watchdog nor blinds it.
        int64_t now_ms = clock_mono_scaled_ms();
        int32_t now = mono_stamp(now_ms);
        int32_t last = s.last_heartbeat_ack.load();
        // Armed only by the first ack of the cycle; the 32-bit difference
        // wraps, so it stays right whatever the readings' range.
        int32_t interval = s.heartbeat_interval.load();
        int32_t age = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(last));
        if (last != 0 && age > 3 * interval) {
            // The cycle acts on net_state at once; the state file records
            // the error afterwards, so a slow file system cannot delay the
            // reconnect.
            set_net_error();
            LOGI_LINE("heart beep error");
            plugstate_error("heart beep error");
        }
        // The next check is due at the start of the first second in which
        // the test can fire: armed, that is the limit of the newest ack (an
        // ack only moves the limit later, so a check there sees either the
        // silence or a later limit to sleep to); unarmed, nothing can fire
        // before three intervals after a first ack, so one interval is
        // early enough to arm. So the check fires at the start of the same
        // second as a check made every second would fire in, and a linked
        // worker that gets its acks wakes here about once per two
        // intervals rather than every second.
        // An ack stamped ahead of now (a negative age) waits no longer than
        // a fresh one.
        const int64_t limit_s = 3 * static_cast<int64_t>(interval) + 1;
        int64_t pause_ms = static_cast<int64_t>(interval) * 1000;
        if (last != 0)
            pause_ms = (limit_s - (age < 0 ? 0 : age)) * 1000 - now_ms % 1000;
        engine_pause_ms(pause_ms < 1 ? 1 : pause_ms);
    }
}

static void *heartbeat_thread(void *)
{
    heartbeat_check();
    engine_threads.fetch_sub(1);
    return nullptr;
}

// ---- The cycle ------------------------------------------------------------

// How a cycle ended, as login_handle tells its owner.
enum CycleEnd {
    kCycleRestartNow,         // link failed: the next cycle at once
    kCycleRestartAfterPause,  // network error while linked: 10 s, then the next cycle
    kCycleOver,               // net_state 2: no next cycle
};

// Waits up to `seconds`, checking net_state and then `word` before each
// one-second pause: the design polls here, once a second. A stop ends the
// pause in progress.
static void wait_for(const std::atomic<int32_t> &word, int seconds)
{
    for (int i = 0; i < seconds; ++i) {
        if (net_state() != kNetRunning)
            return;
        if (word.load(std::memory_order_acquire) != 0)
            return;
        engine_pause_s(1, PauseEnd::kStop);
    }
}

static void close_connection()
{
    close_tcp_server();
    destroy_tcp_server();
}

// Connects to the link server; true when connected within five tries.
// Without a login_ack (the login phase ended on a network error) there is
// no link server: the attempts still run with their pauses, but the state
// file keeps the login connection's error rather than naming a link server
// that was never given.
static bool connect_link_server()
{
    ProtocolState &s = protool_state;
    const bool known = s.login_state.load(std::memory_order_acquire) != 0;
    LOGI("quit login_status,start link_status %s:%d\n", s.link_server_ip,
         s.link_server_port.load());
    bool prepared = new_tcp_server(s.link_server_ip, s.link_server_port.load()) == 0;
    if (!prepared)
        LOGI("######## ERROR: new_tcp_server failed.\n");
    for (int attempt = 0; attempt < kLinkConnectTries; ++attempt) {
        // Without a prepared record there is no io_lock to connect under;
        // the attempt fails like a refused connection.
        if (prepared && init_tcp_sender() == 0)
            return true;
        LOGI_LINE("mTcpConnectServer->Init() error");
        if (known)
            plugstate_error("mTcpConnectServer->Init() error (link server)");
        // Whole pauses even after a network error of the login connection:
        // the next cycle follows these attempts at once, so a platform
        // that drops every login connection is met 25 s apart, not in a
        // tight loop. A stop ends them at once.
        cycle_pause_s(kLinkConnectRetry_s, PauseEnd::kStop);
        if (net_state() == kNetStop)
            break;
    }
    return false;
}

// Link phase; true once linked.
static bool link_phase()
{
    ProtocolState &s = protool_state;
    for (int request = 0; request < kLinkRequests; ++request) {
        link_service();
        wait_for(s.link_state, kRequestWait_s);
        if (net_state() != kNetRunning)
            return false;
        if (s.link_state.load() != 0)
            return true;
    }
    return false;
}

static void run_phase()
{
    ProtocolState &s = protool_state;
    while (net_state() == kNetRunning) {
        engine_pause_s(s.heartbeat_interval.load());
        send_heartbeat();
    }
}

// Linked and run phases. The watchdog is login_handle's: started here, and
// waited for once the run phase is over (it ends with the same change of
// net_state that ended the run phase).
static CycleEnd linked()
{
    // These settings have linked: a later load that fails the checks will
    // not replace them.
    settings_linked = true;
    plugstate_phase(kPlugPhaseLinked);
    // One second between attempts; after the last failure the run phase
    // starts at once.
    for (int attempt = 0; attempt < kVersionReportTries; ++attempt) {
        if (dev_version_report(worker_settings, send_management_pack_up) == 0) {
            LOGI("######## dev_version_report done!\n");
            break;
        }
        if (attempt + 1 < kVersionReportTries)
            engine_pause_s(1, PauseEnd::kStop);
    }
    pthread_t watchdog;
    engine_threads.fetch_add(1);
    int rc = pthread_create(&watchdog, nullptr, heartbeat_thread, nullptr);
    if (rc != 0) {
        engine_threads.fetch_sub(1);
        LOGI("Unable to create a thread for checkThreadId thread %s exit !!!!!", strerror(rc));
        protool_exit("login_handle", __LINE__);
    }
    run_phase();
    pthread_join(watchdog, nullptr);
    close_connection();
    return net_state() == kNetError ? kCycleRestartAfterPause : kCycleOver;
}

// The login, link, linked and run phases of one cycle, run by the owner
// thread. The login connection is up and its threads run.
static CycleEnd login_handle()
{
    ProtocolState &s = protool_state;
    LOGI("Login %d,%d\n", s.login_state.load(), net_state());
    while (s.login_state.load(std::memory_order_acquire) == 0 && net_state() == kNetRunning) {
        send_login();
        plugstate_phase(kPlugPhaseLoggingIn);
        wait_for(s.login_state, kRequestWait_s);
    }
    close_connection();
    // Left without a login_ack: the login connection failed (or a stop
    // came), and what follows is the wait before the next cycle.
    const bool logged_in = s.login_state.load(std::memory_order_acquire) != 0;
    plugstate_phase(logged_in ? kPlugPhaseLinking : kPlugPhasePaused);

    if (connect_link_server() && net_state() == kNetRunning) {
        // Registered before the threads start, so that a network error in
        // their first moment already finds the handler.
        set_frame_handler(kConnLink, cb_handle);
        if (running() != 0) {
            LOGI_LINE("mTcpConnectServer->Running() error exit !!!!!");
            protool_exit("login_handle", __LINE__);
        }
        if (link_phase())
            return linked();
    }
    LOGI_LINE("link_status failed !");
    if (logged_in)
        plugstate_error("link_status failed !");
    close_connection();
    return net_state() == kNetStop ? kCycleOver : kCycleRestartNow;
}

// ---- The owner of the cycles ------------------------------------------------
//
// One owner thread per started engine runs the cycles one after another: it
// resets the state, loads the settings, connects to the login server, runs
// the cycle's login_handle, pauses when the cycle asks for it, and starts
// the next cycle, until a stop. protool_stop waits for the owner, which has
// waited for everything it started.

// owner_state and stop_requested are guarded by owner_lock; owner_ended is
// signalled when the owner is about to return.
static PlugMutex owner_lock;
static pthread_cond_t owner_ended;
static pthread_once_t owner_ended_once = PTHREAD_ONCE_INIT;
static pthread_t owner_thread GUARDED_BY(owner_lock);
constexpr int kOwnerNone = 0;     // no owner, or it was waited for
constexpr int kOwnerRunning = 1;
constexpr int kOwnerEnded = 2;    // ended, not yet waited for
static int owner_state GUARDED_BY(owner_lock) = kOwnerNone;

static void owner_ended_init() { clock_cond_init(&owner_ended); }

// Starts a cycle: the state reset under owner_lock, so that a stop
// requested at any moment stays in force; false when stopped first.
static bool cycle_begin()
{
    owner_lock.lock();
    const bool stopped = stop_requested.load();
    if (!stopped)
        protool_reset();
    owner_lock.unlock();
    return !stopped;
}

// Reads the cycle's settings. A file without PIN or KEY can never log in:
// the worker ends here, before it connects, rather than at its first login
// request (which made a fleet with a bad file connect every 3 s).
static void cycle_prepare()
{
    load_settings();
    require_pin_and_key();
    probe_endianness();
}

static void *engine_owner(void *)
{
    // protool_start reset the state and prepared the first cycle.
    for (bool first = true; first || cycle_begin(); first = false) {
        if (!first)
            cycle_prepare();
        plugstate_phase(kPlugPhaseConnecting);
        if (login_process() != 0) {
            close_connection();  // stopped before the login server answered
            break;
        }
        const CycleEnd end = login_handle();
        if (end == kCycleOver)
            break;
        // A stop requested during the pause wins over the restart. After a
        // failed link the next cycle follows at once, unless JITTER asks
        // for a spread.
        if (end == kCycleRestartAfterPause) {
            plugstate_phase(kPlugPhasePaused);
            // Said when the pause begins, with its drawn length: an operator
            // (and the cycle's tests) can tell when the next login is due.
            const int64_t pause_ms = pause_jitter_ms(&cycle_jitter, kCyclePause_s,
                                                     jitter_parse(protool_state.jitter));
            LOGI("the link ended; the next login follows in %lld ms",
                 static_cast<long long>(pause_ms));
            engine_pause_ms(pause_ms, PauseEnd::kStop);
        } else {
            cycle_pause_s(0, PauseEnd::kStop);
        }
    }
    owner_lock.lock();
    owner_state = kOwnerEnded;
    pthread_cond_broadcast(&owner_ended);
    owner_lock.unlock();
    engine_threads.fetch_sub(1);
    return nullptr;
}

int login_process()
{
    ProtocolState &s = protool_state;
    int port = atoi(s.login_port);
    while (new_tcp_server(s.login_server, port) != 0) {
        LOGI("######## ERROR: new_tcp_server failed.\n");
        plugstate_error("new_tcp_server failed (login server)");
        cycle_pause_s(kLoginConnectRetry_s);
        if (net_state() != kNetRunning)
            return -1;
    }
    while (true) {
        if (net_state() != kNetRunning)
            return -1;
        if (init_tcp_sender() == 0)
            break;
        LOGI_LINE("mTcpConnectServer->Init() error");
        plugstate_error("mTcpConnectServer->Init() error (login server)");
        cycle_pause_s(kLoginConnectRetry_s);
    }
    set_frame_handler(kConnLogin, cb_handle);
    if (running() != 0) {
        LOGI_LINE("mTcpConnectServer->Running() error !!!!!");
        protool_exit("login_process", __LINE__);
    }
    return 0;
}

// Waits up to wait_ms real milliseconds for an owner to end and then for
// its thread. 0 when no owner is left.
static int owner_wait_locked(int64_t wait_ms) REQUIRES(owner_lock)
{
    pthread_once(&owner_ended_once, owner_ended_init);
    const struct timespec deadline = clock_deadline_ms(wait_ms);
    while (owner_state == kOwnerRunning) {
        if (owner_lock.timed_wait(&owner_ended, &deadline) == ETIMEDOUT)
            break;
    }
    if (owner_state == kOwnerRunning)
        return -1;
    if (owner_state == kOwnerEnded) {
        pthread_join(owner_thread, nullptr);
        owner_state = kOwnerNone;
    }
    return 0;
}

// Seeds the JITTER draws of this process: its identity, the wall clock,
// the monotonic clock and the process id, so that no two gateways, nor two
// workers of one gateway, draw the same pauses.
static void seed_cycle_jitter()
{
    char identity[kDevIdentitySize];
    if (dev_identity(worker_settings, identity, sizeof(identity)) != 0)
        identity[0] = '\0';
    const uint64_t mix = static_cast<uint64_t>(clock_time()) * 1000003ull ^
                         static_cast<uint64_t>(clock_mono_ms()) ^
                         (static_cast<uint64_t>(getpid()) << 40);
    pause_jitter_seed(&cycle_jitter, identity, mix);
}

int protool_start()
{
    owner_lock.lock();
    if (owner_wait_locked(0) != 0) {
        owner_lock.unlock();
        LOGI_LINE("protool_start: the engine's threads still run, not started");
        return kProtoolStillRunning;
    }
    if (upgrade_join(0) != 0) {
        owner_lock.unlock();
        LOGI_LINE("protool_start: the upgrade thread still runs, not started");
        return kProtoolStillRunning;
    }
    stop_requested.store(false);
    protool_reset();
    owner_lock.unlock();
    cancel_tcp_connect(0);
    seed_cycle_jitter();
    // The first cycle is prepared here, on the calling thread: a file
    // without PIN or KEY ends the worker before any thread of it starts.
    cycle_prepare();

    owner_lock.lock();
    owner_state = kOwnerRunning;
    engine_threads.fetch_add(1);
    int rc = pthread_create(&owner_thread, nullptr, engine_owner, nullptr);
    if (rc != 0) {
        owner_state = kOwnerNone;
        engine_threads.fetch_sub(1);
        owner_lock.unlock();
        LOGI("Unable to create a thread for login_status thread %s error !!!!!", strerror(rc));
        protool_exit("protool_start", __LINE__);
    }
    owner_lock.unlock();
    return 0;
}

int protool_stop()
{
    owner_lock.lock();
    stop_requested.store(true);
    protool_state.net_state.store(kNetStop);
    owner_lock.unlock();
    signal_state_changed();
    // A connect in progress (up to its 10 s bound) ends at once as well.
    cancel_tcp_connect(1);

    const int64_t deadline_ms = clock_mono_ms() + kStopWaitMs;
    owner_lock.lock();
    int rc = owner_wait_locked(kStopWaitMs);
    owner_lock.unlock();
    if (rc != 0)
        LOGI("protool_stop: engine threads still running after %d ms\n", kStopWaitMs);
    // Also when no cycle ran, or when its threads did not end in time.
    close_tcp_server();
    destroy_tcp_server();
    // The upgrade thread started from this engine's dispatcher is waited
    // for last, within the same bound: the connection is closed as before,
    // and a download in progress goes on to its end.
    const int64_t left_ms = deadline_ms - clock_mono_ms();
    if (upgrade_join(left_ms > 0 ? left_ms : 0) != 0) {
        LOGI("protool_stop: upgrade thread still running after %d ms\n", kStopWaitMs);
        rc = -1;
    }
    return rc;
}
