// plugstate: the worker's state file, and `plug --status`, which prints it
// for a person.
//
// A worker keeps one small JSON document at a fixed path under /tmp
// (kPlugStatePath) that says where it stands: the phase of its connection
// cycle and since when, the login and link server, the identity and MAC it
// logs in with and where each comes from, the heartbeat interval, the time
// of the last heartbeat_ack, the last error line of the cycle and its time,
// whether an upgrade runs, the version it reports, the configuration file,
// its start time, its supervisor and how many workers that one started. The file is
// replaced whole by rename (file_replace_all), mode 0644, and holds no
// secret: neither the PIN, the key, the link token nor the upgrade token.
// It is written when the phase or the last error line changes and for a
// heartbeat_ack at most once per heartbeat interval and once every five
// minutes (the first ack of a phase at once), never on a timer, however
// many acks arrive: an idle linked worker writes it every five minutes.
//
// It does not decide anything: the engine (protool) reports its phases and
// errors here; the other fields are read from the engine through the reader it
// registers (plugstate_set_source), the settings record handed to
// plugstate_open, dev_identity and upgrade_busy at the
// moment of writing. Nothing is written until plugstate_open: only a worker
// child opens it, so in-process tests of the engine leave the shared path
// alone.
//
// Staleness: the file names the worker's process id and start time, the
// supervisor's pid and start time, and after a worker's end how it ended
// and when the next one starts (written by the supervisor, which also marks
// a stop as the phase "stopped"). `plug --status` reports the daemon as
// running while that worker or that supervisor runs (each pid checked with
// its start time), never after a stop, and believes only a file owned by
// root or the asking user that nobody else may write. The supervisor also
// keeps the lock of one daemon per state file beside it (plugstate_lock).
//
// Threads: the recording routines are called by the worker's main thread
// (first protool_start), the engine's owner thread, the dispatcher thread
// (heartbeat_ack, network errors) and the watchdog thread. state_lock in the
// .cpp guards the recorded fields and each write, so the file is replaced in
// the order of the changes. The reader runs in the `plug --status` process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common.h"
#include "conf.h"
#include "devsdk.h"

// Where the worker keeps the file, and the environment variable that names
// another path (for several daemons on one machine, as in the end-to-end
// tests). Both the worker and `plug --status` honour it.
constexpr char kPlugStatePath[] = "/tmp/plug.state";
constexpr char kPlugStateEnv[] = "PLUG_STATE_FILE";

// Phases of the connection cycle, as the file names them.
constexpr int kPlugPhaseConnecting = 0;  // connecting to the login server
constexpr int kPlugPhaseLoggingIn = 1;   // login requests sent, no login_ack yet
constexpr int kPlugPhaseLinking = 2;     // connecting to the link server, link requests
constexpr int kPlugPhaseLinked = 3;      // linked: version report, heartbeats
constexpr int kPlugPhasePaused = 4;      // paused after an error: the 10 s before the next
                                         // cycle, or the worker ended on an error
constexpr int kPlugPhaseCount = 5;

// The phase's name in the file ("connecting", "logging in", "linking",
// "linked", "paused after an error"); null for a number out of range.
const char *plugstate_phase_name(int phase);

// Largest state file the reader accepts; the writer's documents stay far
// below it.
constexpr size_t kPlugStateMax = 4096;

// Results of plugstate_status, also the exit status of `plug --status`.
constexpr int kPlugStatusRunning = 0;  // the worker that wrote the file runs
constexpr int kPlugStatusStale = 3;    // no file, an unusable one, or its worker has ended

// Results of plugstate_read.
constexpr int kPlugStateAbsent = -1;   // no file at the path
constexpr int kPlugStateInvalid = -2;  // not a regular file, unreadable, too large, or not
                                       // a state document
constexpr int kPlugStateUntrusted = -3;  // owned by neither root nor this user, or writable
                                         // by others: anyone could have planted it

// ---- Worker side ------------------------------------------------------------

// The path to use: the environment's kPlugStateEnv when set and not empty,
// else kPlugStatePath. The text stays valid for the life of the process.
const char *plugstate_default_path();

// Starts keeping the file at path (null: plugstate_default_path()) with the
// worker's settings record (the identity texts, the MAC and the
// configuration path it shows; null: none), kept by pointer: it must stay
// valid while the file is kept, forgets what an earlier cycle recorded, and writes
// the first document (phase connecting). 0, or -1 when the path does not
// fit (nothing is kept then). A worker child calls it once, before
// protool_init.
int plugstate_open(const char *path, const PlugSettings *settings);
// Stops keeping the file (it stays on disk). Harmless when not open.
void plugstate_close();

// Records the phase; when it differs from the recorded one, also "since"
// (the clock's now) and writes the file.
void plugstate_phase(int phase);
// Records the last error line (our own constant text, cut to fit); writes the
// file when the text differs from the recorded one, so an error repeated
// every retry costs one write.
void plugstate_error(const char *line);
// Records an error that ends the worker: the line, the phase paused, and
// writes the file before the caller ends the process.
void plugstate_fatal(const char *line);
// Records the MAC address the login request carries (no write; the next
// write shows it).
void plugstate_set_mac(const uint8_t mac[6]);
// Least spacing, in seconds, of two writes for heartbeat_acks; a longer
// heartbeat interval spaces them by the interval. A write costs about a
// millisecond of an idle worker's CPU (as much as all of its heartbeat
// work in a minute), so a linked, idle worker writes every five minutes.
constexpr int32_t kPlugStateAckSpacing_s = 300;

// A heartbeat_ack arrived (the engine's record already holds its time);
// interval_s is the cycle's heartbeat interval. Writes the file for the
// first ack of the phase, then only when the larger of interval_s and
// kPlugStateAckSpacing_s seconds (clock time) has passed since the last
// ack written. Dispatcher thread.
void plugstate_heartbeat_ack(int32_t interval_s);

// The digest (conf_digest) of the settings the worker's cycles use, which
// the supervisor compares with the file's on SIGHUP; shown from the next
// write on. The owner thread, at each settings load.
void plugstate_set_settings_digest(const char *digest);
// How many workers the supervisor has started, this one included; shown
// from the next write on. The worker's main thread, before plugstate_open.
void plugstate_set_workers_started(unsigned count);

// The start time of process pid (clock ticks since boot, from /proc), 0
// when it cannot be read. With the pid it names one process for good: a
// reused pid has another start time.
uint64_t plugstate_process_start(int64_t pid);

// Writes the file now from what is recorded and the engine's fields. 0, -1
// when not open, or the file_replace_all code (logged once per worker).
int plugstate_write();

// Sizes of the state texts, terminating zero included: the engine's three
// texts (the sizes the engine keeps them in), the last error line, the MAC
// as 12 hexadecimal digits.
constexpr size_t kPlugStateServerSize = 32;
constexpr size_t kPlugStatePortSize = 16;
constexpr size_t kPlugStateAddrSize = 16;
constexpr size_t kPlugStateErrorSize = 128;
constexpr size_t kPlugStateMacTextSize = 16;

// The engine's fields the file shows, read at each write.
struct PlugStateEngine {
    char login_server[kPlugStateServerSize];  // texts terminated, cut to fit
    char login_port[kPlugStatePortSize];
    char link_server_ip[kPlugStateAddrSize];
    int32_t link_server_port;    // 0: no link server yet
    int32_t heartbeat_interval;  // seconds
    int32_t last_heartbeat_ack;  // monotonic second (clock_mono_s) of the last ack; 0 none
};
// Fills the record; called with the module's lock held, so it must not call
// back into this module.
using PlugStateSource = void (*)(PlugStateEngine *out);
// Where the engine's fields come from (the engine registers its reader at
// protool_init; null: none, the fields stay empty and zero). Main thread,
// while no cycle runs.
void plugstate_set_source(PlugStateSource source);

// ---- One daemon per state file ------------------------------------------------

// Results of plugstate_lock.
constexpr int kPlugLockHeld = -1;     // another process holds the lock (*holder says which)
constexpr int kPlugLockFailed = -2;   // the lock file cannot be made or locked (errno set)

// Takes the lock of one daemon per state file: an exclusive flock on the
// file "<state file>.lock" beside path (null: plugstate_default_path()),
// which holds the pid of the process that has it. Two daemons with one
// state file would log in with one identity and fight over the platform's
// session. The file is opened without following a link; a link, FIFO or
// file of another user planted at the name (in /tmp) is removed and a new
// one created exclusively. The descriptor (close-on-exec; the lock lasts
// while it is open, so a worker closes its inherited copy), or
// kPlugLockHeld with *holder the pid written in the file (0 when unknown),
// or kPlugLockFailed. The supervisor, before its first worker.
int plugstate_lock(const char *path, int64_t *holder);

// ---- Reader (`plug --status`) ---------------------------------------------

// A state document as read back; texts are NUL-terminated, empty when the
// document does not hold them, and are still outside text (escape them
// before they reach a terminal or the log).
struct PlugStateView {
    int64_t pid;
    char phase[32];
    int64_t since;              // Unix time the phase began
    int64_t updated;            // Unix time the file was written
    char login_server[64];      // host:port
    char link_server[32];       // address:port, empty before the login_ack
    char identity[kDevIdentitySize];
    char mac[kPlugStateMacTextSize];  // 12 upper-case hexadecimal digits, empty when unknown
    int64_t heartbeat_interval; // seconds
    int64_t last_heartbeat_ack; // Unix time, 0 when none in this cycle
    char last_error[kPlugStateErrorSize];
    bool upgrade_in_progress;
    uint64_t start_time;        // the worker's start (plugstate_process_start), 0 unknown
    int64_t supervisor_pid;
    int64_t workers_started;    // by that supervisor, the writer included
    int64_t last_error_at;      // Unix time, 0 when none
    char version[kOptionTextSize];     // the version text reported to the platform
    char config_file[kOptionPathSize]; // the configuration file the worker reads
    char worker_end[64];        // how the worker ended, written by the supervisor
    char settings_digest[kConfDigestTextSize];  // of the settings in use, empty unknown
    char reload_refused[160];   // why the supervisor refused the last reload, empty none
    char identity_source[32];   // "option" or "built-in"
    char mac_source[32];        // "option", "interface wlan0" or "built-in"
    uint64_t supervisor_start;  // the supervisor's start (plugstate_process_start), 0 unknown
    int64_t links;              // how often the worker reached the linked phase
    int64_t restart_at;         // Unix time the supervisor starts the next worker, 0 none
    int64_t failures;           // workers in a row that ended before they linked
    char restart_cause[kPlugStateErrorSize];  // the last such worker's cause
    char upgrade[96];           // the last upgrade's outcome (upgrade_outcome), empty: none
};

// Reads the document at path (null: plugstate_default_path()) into view. The
// file is taken as outside input: it is opened without following a link,
// must be a regular file of at most kPlugStateMax bytes, and must be a JSON
// object whose "pid" and "phase" have the right types. 0,
// kPlugStateAbsent or kPlugStateInvalid.
int plugstate_read(const char *path, PlugStateView *view);

// The supervisor, after it reaped worker: records how it ended (`how`, our
// own words: "exit status 0", "signal 15 (SIGTERM)") in the worker's
// document at path (null: plugstate_default_path()), and with stopped the
// phase "stopped" since now, so `plug --status` tells a stopped daemon from
// a worker that died. The worker's fields (its last error among them) stay;
// a document that is not that worker's is replaced by a short one of the
// supervisor's. 0, -1 out of memory, or the file_replace code.
int plugstate_worker_ended(const char *path, int64_t worker, const char *how, bool stopped);

// The supervisor refused a reload (SIGHUP) because the file fails the
// check: records why (our own words, first problem) in the running
// worker's document at path (null: plugstate_default_path()) as
// "reload_refused", until the worker next writes its document. 0, -1 when
// the document is not that worker's or cannot be written.
int plugstate_reload_refused(const char *path, int64_t worker, const char *why);

// The supervisor, for the pause before its next worker: records in the
// document of the worker that ended (after plugstate_worker_ended) when the
// next one starts (pause_s from now), how many workers in a row ended
// before they linked (failures) and the last one's cause (our own words or
// the worker's last error line). 0, -1 out of memory, or the file_replace
// code.
int plugstate_worker_restarting(const char *path, int64_t worker, unsigned failures,
                                unsigned pause_s, const char *cause);

// What the supervisor needs of an ended worker's document.
struct PlugWorkerOutcome {
    bool linked;                      // it reached the linked phase at least once
    bool upgrade_verified;            // it ended to load a verified upgrade
    char cause[kPlugStateErrorSize];  // its last error line, empty when none
};
// Fills *out from the document at path (null: plugstate_default_path());
// all false and empty when that is not worker's document.
void plugstate_worker_outcome(const char *path, int64_t worker, PlugWorkerOutcome *out);

// Whether the supervisor named in a document runs: its pid is alive, not a
// zombie, and started at the recorded supervisor_start (a reused pid, or a
// document without it, is not the supervisor).
bool plugstate_supervisor_running(const PlugStateView &view);

// Whether the process that wrote a document still runs: its pid is alive,
// not a zombie, and started at the recorded start_time (a reused pid or a
// document without start_time is not the worker).
bool plugstate_worker_running(const PlugStateView &view);

// `plug --status`: reads path (null: plugstate_default_path()) and prints it
// for a person on out, control characters escaped, the daemon's state in
// plain words first (the worker's phase; restarting in N s after K
// failures, and why; a newer worker that could not write the file).
// kPlugStatusRunning while the daemon runs: the worker that wrote it runs,
// or the supervisor named in it does, whatever its worker is doing (so a
// monitor does not see the pause between two workers as a stop). Else
// kPlugStatusStale: a document whose phase is "stopped", one whose worker
// and supervisor have both ended, and a missing, untrusted or unusable file
// (with a line saying which).
int plugstate_status(const char *path, FILE *out);
