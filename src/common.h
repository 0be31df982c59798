// common: the records every module shares, and the little that goes with
// them.
//
// - The byte-order probe (its log line; the wire is read and written by
//   shifts in the frame codec).
// - The records handed between modules: the management data, the
//   command line's settings, and the hooks record, everything outside the
//   daemon's own logic that a test or a fuzz target replaces.
// - Small owners and text helpers.
//
// The rest of what every module uses has a room of its own: the log and
// its escaper (log.h), the clock (clock.h), the lock wrappers (locks.h),
// files in shared directories (sharedfiles.h) and the network helper (net.h).
// common sits above log and clock (putting the hooks record in force sets
// the log's descriptor and the clock) and below sharedfiles and net.
//
// Threads: the hooks record is
// changed only while no other thread of the daemon runs, except its clock
// fields (speed and wall offset), which a test may change at any time: a
// step of the system clock can come at any moment, and a test speeds up a
// long idle stretch of a running daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// ---- Byte order ----------------------------------------------------------

// The frame codec (frame.h) reads and writes the wire by shifts and
// needs no probe; the probe still runs at every cycle start for its log
// line, which the gateway's tools show.

// Finds the host byte order and logs "xiaoduan" (little) or "daduan" (big)
// as an info line. Returns 0.
int probe_endianness();

// ---- Records shared by the modules ------------------------------------------

// Management data handed to the engine's sender: the version report and the
// upgrade report go up as such records.
// Management data types (the datatype byte of a management payload).
constexpr uint8_t kDataUpgradeNotice = 3;   // down: an upgrade notice
constexpr uint8_t kDataUpgradeCommand = 4;  // down: an upgrade command
constexpr uint8_t kDataUpgradeReport = 5;   // up: the upgrade's report
constexpr uint8_t kDataVersionReport = 6;   // up: the version report

struct ManagementData {
    uint8_t datatype;      // one of kData*
    uint16_t len;          // number of data bytes, host order
    const uint8_t *data;   // len bytes, not NUL-terminated on the wire
};

// Text sizes of the command-line values (terminating zero included).
constexpr size_t kOptionTextSize = 64;
constexpr size_t kOptionPathSize = 128;

// What the command line and the defaults decided: the one record of them.
// The entry point fills it once (plug_settings_default, then
// plug_parse_args) and hands it down by pointer: the engine, the state file
// and the device hooks read it there and keep no copy, so the record must
// outlive their use (a worker's lasts for the process). Nobody below the
// entry point reads the command line itself.
struct PlugSettings {
    char conf_path[kOptionPathSize];  // the configuration file to read (--file, else
                                      // kConfDefaultPath)
    char sn[kOptionTextSize];         // serial number; empty: the default identity
    char gb28181[kOptionTextSize];    // GB/T 28181 identifier
    char ver[kOptionTextSize];        // version text; empty: the default version
    uint8_t mac[6];                   // raw bytes, first written byte first; all zero:
                                      // the address of wlan0
};

// ---- Hooks -----------------------------------------------------------------

struct hostent;

// The upgrade's two files, the defaults of the hooks record's paths.
constexpr char kDownloadPathDefault[] = "/tmp/plug_download";
constexpr char kStatusPathDefault[] = "/tmp/plugstatus";

// Everything outside the daemon's own logic that a test or a fuzz target
// replaces sits in this one record, like an environment: the default is
// the daemon's real behaviour, and plug_set_hooks changes all of it in one
// call. The shipped daemon never calls plug_set_hooks.
struct PlugHooks {
    // Where the engine's frames go (default the transport's sendData, which
    // the engine installs): 0 sent, -1 not.
    int (*send)(const uint8_t *data, int len);
    // Ends the process (default exit). The engine's fatal ends do not go on
    // when it returns: the real exit follows. After a verified download the
    // upgrade returns 0 when it returns.
    void (*exit)(int status);
    // Sends a management record upward (default the engine's
    // send_management_pack_up, installed by the engine): the version report
    // and the upgrade report. Null until then: a report goes nowhere.
    // Result: 0 handed to the connection, -1 not (see send_management_pack_up).
    int (*report_send)(const ManagementData *record);
    // Starts an accepted upgrade command (default upgrade_start_async,
    // installed by the engine).
    int (*upgrade_start)();
    // 1 is real time; N makes every pause N times shorter and the clock N
    // times faster (clock above). May change at any time.
    unsigned clock_speed;
    // Seconds added to every clock_time() reading (0 by default), to act
    // out a step of the system clock: NTP setting a gateway that booted in
    // 1970, a clock set back, the 2038 wrap. The monotonic readings and the
    // pauses are not affected. May change at any time.
    int64_t clock_wall_offset_s;
    // Where the clock takes its real monotonic milliseconds (default
    // CLOCK_MONOTONIC) and how it pauses for real milliseconds (default
    // nanosleep): a fuzz target that stands in for a slow peer makes the
    // time a wait on it would last pass at once. Every clock reading and
    // pause above goes through them, the timed waits on condition
    // variables do not.
    int64_t (*clock_source_ms)();
    void (*clock_pause_ms)(unsigned milliseconds);
    // Descriptor the console log writes to (default 1, standard output). A
    // negative one drops every entry before it is formatted (the fuzz
    // targets run this way, so the log costs them nothing).
    int log_fd;
    // The upgrade's two files (defaults /tmp/plug_download and
    // /tmp/plugstatus); copied, at most kOptionPathSize - 1 characters.
    const char *download_path;
    const char *status_path;
    // 0: the download's real bounds; else one bound of this many real
    // milliseconds for the connect, each receive and the low-speed window.
    unsigned download_timeout_ms;
    // Free bytes of the file system that holds the open file fd: 0 with
    // *free_bytes set, or -1. Null (the default): fstatvfs, the blocks
    // available to unprivileged users times the fragment size.
    int (*free_space)(int fd, uint64_t *free_bytes);
    // Creates a worker process, fork's contract (default fork).
    pid_t (*fork)();
    // The host lookup under net_resolve, gethostbyname_r's contract
    // (default gethostbyname_r): 0 with *result set, ERANGE when size bytes
    // of buf are too few for the answer, or another error number; a failed
    // lookup leaves *result null and the reason in *h_err.
    int (*resolve)(const char *name, struct hostent *entry, char *buf, size_t size,
                   struct hostent **result, int *h_err);
};

// The daemon's real behaviour, as far as the modules installed it.
PlugHooks plug_hooks_default();
// The hooks in force, read where they are used (any thread; no copy is
// made). The record stays where it is for the life of the process.
const PlugHooks &plug_hooks();
// Puts hooks in force (null: the default); build the record from
// plug_hooks() or plug_hooks_default() and change what is to be replaced.
// A null routine or path stands for the real one. Only while no thread of
// the daemon runs, except that an entry that keeps its value is never
// written (so a test may change the log's descriptor under running
// threads), and that the clock speed and wall offset may change at any
// time: they take effect at once, the clock going on continuously (clock
// above). Null also takes back the lead that compressed time gave
// clock_time, which then reads the system's clock again; the monotonic
// clock goes on.
void plug_set_hooks(const PlugHooks *hooks);
// Installs the real routines of a module above this one as the defaults a
// null entry stands for: common names none of them, so the module that
// owns the routine (or wires it, like the engine for the transport's send)
// installs it when it is initialised. The non-null routines of defaults
// among send, report_send and upgrade_start are taken, the rest of the
// record is ignored; an entry in force that held the old default takes
// the new one, a replaced one stays. Main thread, while no thread of the
// daemon runs.
void plug_hooks_install_defaults(const PlugHooks *defaults);

// ---- Small owners --------------------------------------------------------

// Closes a stdio file on every return path of its scope (null is allowed).
struct FileCloser {
    FILE *f;
    ~FileCloser()
    {
        if (f != nullptr)
            fclose(f);
    }
};

// ---- Text helpers --------------------------------------------------------

// Copies at most size - 1 bytes of src and always terminates dst (when size
// is not 0). Returns the length of src, so a result >= size means cut.
size_t text_copy(char *dst, const char *src, size_t size);
