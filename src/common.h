// common: the pieces every module of the daemon shares.
//
// - The console log: one coloured entry per event on standard output, in
//   the one format the gateway's log collectors expect. Each entry is
//   written with a single write call so that entries of different threads
//   never interleave.
// - The byte-order probe and the three conversions between host order and
//   the protocol's little-endian wire order.
// - The INI reader and the configuration path it reads.
// - The clock: every pause and every clock read of the daemon goes through
//   clock_sleep_s / clock_sleep_ms / clock_mono_s / clock_time, so
//   in-process tests can run whole connection cycles in compressed time.
//   The shipped daemon never changes the speed, so its pauses are exact.
//   Spans (pauses, the heartbeat watchdog's silence) are measured on the
//   monotonic clock, which no step of the system clock moves; the wall
//   clock only supplies the time a heartbeat carries.
//
// Threads: any thread may log, convert and read the clock. The byte-order
// flag is written only by probe_endianness, before any connection thread
// starts. The configuration path is set once per worker child before any
// reader runs. The hooks record is changed only while no other thread of
// the daemon runs, except its clock fields (speed and wall offset), which a
// test may change at any time: a step of the system clock can come at any
// moment, and a test speeds up a long idle stretch of a running daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/types.h>

// ---- Console log ---------------------------------------------------------

// Foreground colour codes of the two levels; the background is always 40.
constexpr int LOG_INFO = 37;
constexpr int LOG_ERROR = 31;

// Largest entry written in one piece; a longer message is cut, never split.
constexpr size_t kLogEntryMax = 4096;

// Text form: the formatted message is written as it stands, without an
// added newline. Then ESC[0m and a newline close the entry.
void console_log(int level, const char *module, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Line form: the fixed text followed by one newline, then the closing reset.
void console_log_line(int level, const char *module, int line, const char *text);

// Writes text as it stands, outside the entry format, in one write call to
// the log's descriptor (for the few raw lines the gateway's tools expect,
// and for entries prepared by console_format_line). Async-signal-safe.
void console_write_raw(const char *text);

// Formats one entry in line form into buf (size bytes, at least 64) without
// writing it, for a signal handler, which may only write a text prepared
// beforehand with console_write_raw. The pid is the caller's at the call.
// Returns buf.
const char *console_format_line(char *buf, size_t size, int level, const char *module,
                                int line, const char *text);

// Each source file defines `static const char kLogModule[] = "name";` once,
// then logs through these.
//
// The gateway's log collectors match the daemon's log texts byte for byte,
// so texts that look misspelled ("descrypt", "heart beep", "tocken",
// "plese", "bissness", "radom") stay exactly as they are.
#define LOGI(...) console_log(LOG_INFO, kLogModule, __LINE__, __VA_ARGS__)
#define LOGE(...) console_log(LOG_ERROR, kLogModule, __LINE__, __VA_ARGS__)
#define LOGI_LINE(text) console_log_line(LOG_INFO, kLogModule, __LINE__, text)
#define LOGE_LINE(text) console_log_line(LOG_ERROR, kLogModule, __LINE__, text)

// ---- Byte order ----------------------------------------------------------

// The frame codec (tcpqueue.h) reads and writes the wire by shifts and
// needs none of these; the probe still runs at every cycle start for its
// log line, which the gateway's tools show.

// 1 on a big-endian host once probe_endianness has run, else 0.
extern uint8_t host_big_endian;

// Finds the host byte order, logs "xiaoduan" (little) or "daduan" (big) as
// an info line and sets host_big_endian. Returns 0.
int probe_endianness();

// Host order <-> little-endian wire order; the same call converts both ways.
uint16_t wire_order16(uint16_t v);
uint32_t wire_order32(uint32_t v);
uint64_t wire_order64(uint64_t v);

// ---- Configuration -------------------------------------------------------

// The configuration file read when no --file was accepted.
constexpr char kConfDefaultPath[] = "/tmp/plug.conf";

// Size of one read of the configuration file: a line is taken up to
// kConfLineMax - 1 characters and the rest of a longer line is discarded,
// so the tail of a long comment can never become a setting.
constexpr size_t kConfLineMax = 512;
// Largest configuration file read; the settings need a few hundred bytes.
constexpr size_t kConfFileMax = 64 * 1024;

// Sets the path of the configuration file (the entry point decides which).
// Keeps a private copy. Returns 0, -1 when path is null or the copy cannot
// be allocated.
int conf_set_path(const char *path);
// Releases the path; conf_path() is null afterwards.
void conf_free_path();
// The current path, or null before conf_set_path.
const char *conf_path();

// Reads `key` of `section` from the configuration file into out (size bytes,
// terminating zero included).
//   0  the key was found with a non-empty value, or the default was copied
//      because the file holds no such value;
//  -1  the file cannot be read (the default, if any, is copied), or the
//      key is missing and no default was given (out unchanged).
// Only a regular file of at most kConfFileMax bytes is read: a FIFO, a
// device, a directory or a larger file is logged as unreadable and handled
// like a missing file. So is a file that other users may write or that is
// owned by a user other than the daemon's or root (its SERVER and KEY could
// point the daemon at someone else's platform, whose upgrades run as root):
// it is refused, with one line of its own per path set.
// Matching is deliberately loose and part of the file format: a line with a
// '[' anywhere is a section line and opens the section when it contains the
// section name as a substring; a key line matches when it contains the key
// anywhere; the last match in the section wins.
int conf_read_string(const char *section, const char *key, const char *default_str,
                     char *out, size_t size);

// States of the configuration file as conf_scan found it.
constexpr int kConfFileRead = 0;        // opened and read
constexpr int kConfFileMissing = -1;    // cannot be opened (errno in open_errno)
constexpr int kConfFileNotRegular = -2; // a FIFO, device, directory, ...
constexpr int kConfFileTooLarge = -3;   // more than kConfFileMax bytes
constexpr int kConfFileUnsafe = -4;     // writable by other users, or another user's

// Where the value of one key comes from (lines count from 1; 0 is none).
struct ConfScan {
    int file;          // one of kConfFile*
    int open_errno;    // errno of the failed open (kConfFileMissing)
    bool other_writable; // the file is writable by other users
    bool foreign_owner;  // owned by neither the daemon's user nor root
    unsigned owner_uid;
    int value_line;    // line of the value taken (the last match)
    int section_line;  // line that opened the section
    int empty_line;    // last line of the section with the key and no value
    int lines;         // lines read
    size_t value_len;  // length of the value taken, before it was cut to out
    // The whole line the value was taken from (terminated, cut at
    // kConfLineMax - 1), so callers can tell which key the line was written
    // for; empty when nothing was taken. It may hold a secret: never log it.
    char value_text[kConfLineMax];
};

// The lookup of conf_read_string without defaults and without logging, for
// the configuration check: fills *scan and, when a non-empty value is
// found, out. Returns 0 when found, -1 otherwise (out unchanged).
int conf_scan(const char *section, const char *key, char *out, size_t size, ConfScan *scan);

// conf_read_string that also fills *scan (as conf_scan does), for the
// settings load, which needs to know which line a value came from.
int conf_read_scan(const char *section, const char *key, const char *default_str, char *out,
                   size_t size, ConfScan *scan);

// ---- Clock ---------------------------------------------------------------

// The clock runs `speed` times faster than the real one in compressed time
// (PlugHooks::clock_speed), and the speed may change at any moment while
// the daemon's threads read it: every reading goes on from where the last
// change left it, so neither clock_time nor the monotonic clock jumps at a
// change, and the monotonic clock never goes back. A pause that is under
// way when the speed changes keeps the real length it began with.

// Wall-clock Unix time in seconds: the system's clock, plus the lead that
// compressed time has built up (in compressed time it runs `speed` times
// faster), plus PlugHooks::clock_wall_offset_s. Steps of the system clock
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
// run on the system's monotonic clock, never on PlugHooks::clock_source_ms.)
struct timespec clock_deadline_ms(int64_t after_ms);
// Initialises a condition variable whose timed waits run on the monotonic
// clock, so a change of the wall clock cannot stretch or cut a bounded wait.
// The result of pthread_cond_init.
int clock_cond_init(pthread_cond_t *cond);
// The speed in force (PlugHooks::clock_speed).
unsigned clock_speed();

// ---- Records shared by the modules ------------------------------------------

// Management data handed to the engine's sender: the version report and the
// upgrade report go up as such records.
struct ManagementData {
    uint8_t datatype;      // 3 notice, 4 command (down); 5 upgrade report, 6 version report (up)
    uint16_t len;          // number of data bytes, host order
    const uint8_t *data;   // len bytes, not NUL-terminated on the wire
};

// Text sizes of the command-line values (terminating zero included).
constexpr size_t kOptionTextSize = 64;
constexpr size_t kOptionPathSize = 128;

// What a worker is told by its command line, decided once by the entry point
// and handed to the engine at its start, which hands it on to the device
// hooks. Nobody below the entry point reads the command line itself.
struct PlugSettings {
    char conf_path[kOptionPathSize];  // the configuration file to read
    char sn[kOptionTextSize];         // serial number; empty: the default identity
    char gb28181[kOptionTextSize];    // GB/T 28181 identifier
    char ver[kOptionTextSize];        // version text; empty: the default version
    uint8_t mac[6];                   // all zero: the address of wlan0
};

// ---- Hooks -----------------------------------------------------------------

// Everything outside the daemon's own logic that a test or a fuzz target
// replaces sits in this one record, like an environment: the default is
// the daemon's real behaviour, and plug_set_hooks changes all of it in one
// call. The shipped daemon never calls plug_set_hooks.
struct PlugHooks {
    // Where the engine's frames go (default sendData): 0 sent, -1 not.
    int (*send)(const uint8_t *data, int len);
    // Ends the process (default exit). The engine's fatal ends do not go on
    // when it returns: the real exit follows. After a verified download the
    // upgrade returns 0 when it returns.
    void (*exit)(int status);
    // Sends a management record upward (default the engine's
    // send_management_pack_up): the version report and the upgrade report.
    int (*report_send)(const ManagementData *record, int size);
    // Starts an accepted upgrade command (default upgrade_start_async).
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
};

// The daemon's real behaviour.
PlugHooks plug_hooks_default();
// The hooks in force (a copy; any thread).
PlugHooks plug_hooks();
// Puts hooks in force (null: the default); build the record from
// plug_hooks() or plug_hooks_default() and change what is to be replaced.
// A null routine or path stands for the real one. Only while no thread of
// the daemon runs, unless the record differs from the one in force in its
// clock speed and wall offset alone: those take effect at once, the clock
// going on continuously (clock above). Null also takes back the lead that
// compressed time gave clock_time, which then reads the system's clock
// again; the monotonic clock goes on.
void plug_set_hooks(const PlugHooks *hooks);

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

// Largest text kept of one outside field logged through log_escape; with
// every byte escaped (4 bytes each) it still fits a log entry.
constexpr size_t kLogFieldMax = 256;
// Buffer that holds any log_escape result of at most kLogFieldMax bytes.
constexpr size_t kLogEscapedSize = kLogFieldMax * 4 + 4;

// Makes outside text (from the platform, an HTTP server or a file) safe for
// the log and the terminal: what could forge entries, move the cursor or
// reorder the line is escaped, ordinary text (ASCII and well-formed UTF-8
// such as accented Latin letters or CJK) stays as it is. Escaped are:
// - control bytes (below 0x20, and 0x7F): "\r", "\n", "\t" or "\xHH";
// - C1 controls (U+0080 to U+009F, the bytes C2 80 to C2 9F) and the
//   bidirectional embeddings, overrides and isolates (U+202A to U+202E,
//   U+2066 to U+2069): each of their bytes as "\xHH";
// - every byte that is not part of well-formed UTF-8 (a stray continuation
//   byte such as a raw 0x9B, a cut sequence, an overlong form, a surrogate,
//   a code point above U+10FFFF): as "\xHH".
// So no input byte becomes more than 4 output bytes. At most kLogFieldMax
// bytes of src are taken; a longer text ends in "..." (a character that
// straddles that limit is left out whole). len is the number of bytes of
// src (src need not be terminated). dst always ends with a zero when size
// is not 0; a character or escape that would not fit is left out whole, so
// the result never ends inside one. Returns dst.
const char *log_escape(const void *src, size_t len, char *dst, size_t size);

// ---- Files in shared directories -------------------------------------------

// Replacing a file in a directory other users can write (/tmp): the new
// content goes into a new file created exclusively beside the name (never
// following a link, mode 0644, owned by the daemon's user), written whole,
// then renamed onto the name. A link, FIFO or foreign file planted at the
// name is replaced rather than opened, and a reader sees the old content or
// the new one, never a part.
struct FileReplace {
    int fd;             // the new file, -1 when none is open
    char tmp_path[256]; // its name beside the target
    char path[256];     // the target name
};

constexpr int kFileReplaceNameTooLong = -2; // the target name does not fit
constexpr int kFileReplaceCreate = -3;      // the new file cannot be created
constexpr int kFileReplaceWrite = -4;       // writing or flushing failed
constexpr int kFileReplaceRename = -5;      // the name cannot be replaced (a directory)

// Creates the new file beside path. Returns 0 (fr->fd open), or
// kFileReplaceNameTooLong / kFileReplaceCreate with errno set and nothing
// left behind.
int file_replace_begin(FileReplace *fr, const char *path);
// Writes len bytes whole (short writes continued, EINTR retried). Returns 0
// or kFileReplaceWrite.
int file_replace_write(FileReplace *fr, const void *data, size_t len);
// Flushes and closes the new file and renames it onto the target. Returns 0,
// kFileReplaceWrite, or kFileReplaceRename (errno set); on failure the new
// file is removed. fr is closed afterwards in every case.
int file_replace_commit(FileReplace *fr);
// Closes and removes the new file (after a failure); harmless when closed.
void file_replace_abort(FileReplace *fr);
// The three steps for a content held in memory. Returns 0 or the code of
// the step that failed (errno set).
int file_replace_all(const char *path, const void *data, size_t len);
