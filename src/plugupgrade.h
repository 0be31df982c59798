// plugupgrade: the plug-in upgrade.
//
// - Parsing: the platform's upgrade notice (management data type 3) and
//   upgrade command (type 4) are JSON documents. parse_upgrade_notice and
//   parse_upgrade_command look their keys up in a fixed order (cJSON's
//   member lookup, which ignores letter case), log each value, store it in
//   the module's record of the last documents (UpgradeTask, held inside
//   the module) as soon as it is read, and return 0 or
//   the code of the first missing or malformed key. Fields stored before a
//   failure stay stored. The parsers start nothing. Values come from the
//   platform: they are logged with their control bytes escaped (log_escape),
//   so printable text logs as it stands and no value can forge an entry.
// - Execution: the upgrade thread's routine, gw_parse_do_upgrade (inside
//   the module), downloads the file the command names
//   (download module) to /tmp/plug_download, compares its MD5 digest (md5
//   module) with "fileMD5", sends an upgrade report (management data type 5)
//   through the report routine the engine wired (upgrade_wire: the engine's
//   send_management_pack_up), writes the status file /tmp/plugstatus
//   and, after a verified download, ends the process with status 255 about
//   3 s after the report so the supervisor starts the new plug-in. Both files
//   sit in a directory every user can write: each is written as a new file
//   beside its name and renamed onto it (common.h's file_replace_*), so a
//   link, FIFO or foreign file planted there is replaced, never written
//   through, and the digest is that of the daemon's own file (taken by the
//   download through its descriptor, before the rename). The two files never
//   disagree: a verified file takes the download's name before the status
//   says 004, and a file whose digest differs takes it only after the status
//   says 104 (written then, before the failure report).
// - Trigger: the dispatcher takes the one upgrade slot (upgrade_reserve)
//   for a command that parsed, acknowledges it with 0 only when it got the
//   slot, and then upgrade_start_async, the one way an upgrade starts, runs
//   the execution on a thread of its own on a copy of the command's fields,
//   one upgrade at a time. The thread is never detached: protool_stop waits
//   for it (upgrade_join, bounded), and the next upgrade_start_async joins
//   the one before.
//
// It does not install anything and never reads the two files back.
//
// Threads: the parsers and upgrade_start_async run on the dispatcher thread
// (response_handle) only, one document at a time. The execution runs on the
// upgrade thread, which reads only its own copy of the fields (taken by
// upgrade_start_async on the dispatcher thread) and writes only the
// record's `process`, a field the parsers never touch. The download
// keeps one process-wide slot for the name of its new file, so the
// single-upgrade rule (an atomic flag) also keeps two downloads apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"

// Capacities: the URL is worked on in a 128-byte copy; the port text of a URL
// has at most 7 characters.
constexpr size_t kUpgradeUrlMax = 128;
constexpr size_t kUpgradePortTextMax = 7;

// Parser results. The dispatcher sends them as the acknowledgement's code.
constexpr int kUpgradeOk = 0;
constexpr int kUpgradeErrNoText = -1;        // no text given
constexpr int kUpgradeErrJson = -2;          // not valid JSON (no field changed)
constexpr int kUpgradeErrPluginId = -3;      // "pluginID" missing or not a string
constexpr int kUpgradeErrFromVersion = -4;   // "fromVersion" missing or not a string
constexpr int kUpgradeErrToVersion = -5;     // "toVersion" missing or not a string
constexpr int kUpgradeErrUrl = -6;           // "url" missing or not a string (command only)
constexpr int kUpgradeErrPortLen = -7;       // URL port text longer than 7 characters
constexpr int kUpgradeErrPortNoPath = -8;    // URL has ":" after the host but no "/" after it
constexpr int kUpgradeErrNoPath = -9;        // URL has no ":" after "://" and no "/" after host
constexpr int kUpgradeErrNoScheme = -10;     // URL contains no "://"
constexpr int kUpgradeErrHostLen = -11;      // URL host longer than 31 characters
constexpr int kUpgradeErrFileLength = -12;   // "fileLength" missing or not a number
constexpr int kUpgradeErrFileMd5 = -13;      // "fileMD5" missing or not a string
constexpr int kUpgradeErrToken = -14;        // "token" missing or not a string
constexpr int kUpgradeErrTooLong = -15;      // a value does not fit its field (pluginID,
                                             // fromVersion, toVersion 127 characters, url 127,
                                             // fileMD5 and token 63); the field and all later
                                             // ones are left as they were, since a cut URL,
                                             // digest or version would be wrong, not shorter

// Result of upgrade_reserve, sent as the acknowledgement's code of an upgrade
// command that parsed but cannot run because an upgrade already runs (with
// the parser failures' text "6.5.2 error"); the running upgrade goes on.
constexpr int kUpgradeErrBusy = -16;

// Status codes written to the status file ("%03d" and LF).
constexpr int kUpgradeStatusVerified = 4;
constexpr int kUpgradeStatusFailed = 104;

// ---- Settings and wiring -------------------------------------------------

// Puts the worker's upgrade settings (common.h) in force: copied, an empty
// path read as its default; null: the defaults. The engine calls it from
// protool_init. Only while no upgrade runs.
void upgrade_configure(const UpgradeSettings *settings);
// The settings in force, every path filled in (the defaults until
// upgrade_configure). Any thread.
const UpgradeSettings &upgrade_settings();

// What the upgrade sends upward through: the engine hands it this record
// when it is initialised.
struct UpgradeWiring {
    // Sends the upgrade report up: 0 handed to the connection, -1 not (the
    // engine's send_management_pack_up). Null: the report goes nowhere.
    int (*report)(const ManagementData *record) = nullptr;
};
// Puts wiring in force (copied; null: none). Only while no upgrade runs.
void upgrade_wire(const UpgradeWiring *wiring);

// Pause between the report of a verified upgrade and the end of the
// process: time for the report to reach the platform.
constexpr unsigned kUpgradeExitPause_s = 3;

// The upgrade report is built in a buffer of this size: large enough for the
// three texts at full capacity with every byte escaped, so it is never cut
// (send_management_pack_up still refuses a report that does not fit a frame).
constexpr size_t kUpgradeReportMax = 2560;

// Both take the NUL-terminated document text (caller-owned, only read during
// the call; null gives -1) and return 0 or one of the parser results above.
// The notice stores pluginID, fromVersion and toVersion only (download fields
// of an earlier command stay); the command stores every field but `process`.
// Dispatcher thread only.
int parse_upgrade_notice(const char *text);
int parse_upgrade_command(const char *text);

// Takes the one upgrade slot for the command just parsed (a copy of its
// fields is taken now), before the command is acknowledged: so the
// platform is told 0 only for an upgrade that will run. 0 when taken;
// kUpgradeErrBusy when an upgrade already runs or is reserved (logs
// "upgrade already running, command refused"). Dispatcher thread.
int upgrade_reserve();
// Gives back a reservation that will not be started (the ack was not
// sent). Harmless without one. Dispatcher thread.
void upgrade_release();

// The one entry of an upgrade: starts the execution (gw_parse_do_upgrade)
// on a thread of its own (joined by upgrade_join or by the next start, never
// detached): on the reservation of upgrade_reserve when there is one, else
// on a copy of the command's fields taken now. After a verified download
// that thread ends the process with status 255; after a failure it ends
// with the daemon running on. 0 when started, -1 when an upgrade already
// runs (logs "upgrade already running, command not started") or the thread
// cannot be created (the slot is free again then). Called by the dispatcher
// after it acknowledged an accepted upgrade command (parser result 0), on
// the dispatcher thread.
int upgrade_start_async();

// Writes the status file: code as "%03d" and LF, exactly 4 bytes for codes
// 0 to 999 (the daemon uses 4 and 104), into a new file renamed onto the
// name, so a reader never sees it empty or half written. 0, or -1 when it
// cannot be written: a name that cannot be replaced (a directory) logs
// "can't replace status file %s: %s\n", any other failure "can't write
// status file %s: %s\n" (path and the system's error text); the name is left
// as it was and no new file stays behind.
int write_upgrade_status(int code);

// 1 while an upgrade started by upgrade_start_async runs (or is reserved),
// else 0. Any thread.
int upgrade_busy();

// What the last upgrade of this worker came to, in plain words for the
// state file: empty when none started, "running", "verified", "digest
// mismatch", or "download failed: " and the download's reason. At most
// kUpgradeOutcomeSize bytes with the terminating zero. Any thread.
constexpr size_t kUpgradeOutcomeSize = 96;
void upgrade_outcome(char *out, size_t size);

// Called on the upgrade thread when an upgrade starts and when it ends
// (before a verified one ends the process), so that the state file shows
// both at once (null: nobody). The worker's main thread, before any
// upgrade starts.
void upgrade_set_observer(void (*observer)());

// Waits up to bound_ms real milliseconds for the thread of the upgrade
// started by upgrade_start_async to end, and joins it. A download in
// progress is not cut short (it ends within kDownloadTotalS).
//   0   no upgrade thread is left (none was started, or it was joined)
//  -1   it still runs after bound_ms; a later call may join it
// Any thread but the upgrade thread; the engine's stop calls it.
int upgrade_join(int64_t bound_ms);
