// common: the pieces every module of the daemon shares.
//
// - The console log: one coloured entry per event on standard output, in
//   the one format the gateway's log collectors expect. Each entry is
//   written with a single write call so that entries of different threads
//   never interleave.
// - The byte-order probe (its log line; the wire is read and written by
//   shifts in the frame codec).
// - The clock: every pause and every clock read of the daemon goes through
//   clock_sleep_s / clock_sleep_ms / clock_mono_s / clock_time, so
//   in-process tests can run whole connection cycles in compressed time.
//   The shipped daemon never changes the speed, so its pauses are exact.
//   Spans (pauses, the heartbeat watchdog's silence) are measured on the
//   monotonic clock, which no step of the system clock moves; the wall
//   clock only supplies the time a heartbeat carries.
// - The network helper: the one host lookup, the one way a socket is made
//   and the one bounded connect, shared by the transport, the download and
//   the configuration check, so a name the check accepts is a name the
//   daemon resolves.
// - The lock annotations that clang's thread-safety analysis checks, and
//   PlugMutex, the pthread mutex they can be put on.
//
// Threads: any thread may log, read the clock and use the network helper.
// The hooks record is
// changed only while no other thread of the daemon runs, except its clock
// fields (speed and wall offset), which a test may change at any time: a
// step of the system clock can come at any moment, and a test speeds up a
// long idle stretch of a running daemon.
#pragma once

#include <atomic>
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

// A log write that fails (the reader of a pipe went away, a full disk)
// drops its entry and never ends the process; the first failure writes one
// note to standard error. Called once by the entry point before the first
// fork, this makes "first" mean the first of the daemon's processes, so the
// supervisor and its workers say it once between them. Main thread, before
// any other thread runs.
void console_log_share_failures();

// The forms of the log. The console form is the default, byte for byte the
// gateway's. The line forms write each entry as one line without colour
// codes: the message's trailing line breaks are left out and any other
// control byte in it is shown escaped ("\n", "\r", "\t", "\xHH"), so
// no entry is split or leaves an empty line. The journal form begins each
// line with sd-daemon's "<N>" priority (error 3; the daemon's own warnings,
// error texts beginning with "warning", 4; the failures the gateway's texts
// log as info, listed in common.cpp and the README, 4; other info 6); the
// plain form with a UTC time stamp "YYYY-mm-ddTHH:MM:SS.mmm ".
constexpr int kLogFormConsole = 0;
constexpr int kLogFormJournal = 1;
constexpr int kLogFormPlain = 2;

// Sets the form and whether the log is quiet (console_log_quiet). The
// entry point, before the first fork; the workers inherit it.
void console_log_set_form(int form, bool quiet);
int console_log_form();
// Quiet: the modules leave out their hex dumps and per-heartbeat lines
// (the engine writes a heartbeat summary instead). Any thread.
bool console_log_quiet();

// Writes an entry prepared by console_format_line in one write call, with
// the plain form's time stamp of now in front. Async-signal-safe.
void console_write_entry(const char *prepared);

// Formats one entry in line form into buf (size bytes, at least 64) without
// writing it, for a signal handler, which may only write a text prepared
// beforehand with console_write_entry. The pid is the caller's at the call.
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
// needs no probe; the probe still runs at every cycle start for its log
// line, which the gateway's tools show.

// Finds the host byte order and logs "xiaoduan" (little) or "daduan" (big)
// as an info line. Returns 0.
int probe_endianness();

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

// ---- Locks -----------------------------------------------------------------

// What guards a shared field is written beside it as an annotation that
// clang's thread-safety analysis (-Wthread-safety) checks: a field
// GUARDED_BY(m) touched without m held, a routine that REQUIRES(m) called
// without it, a lock taken twice or left held on one return path is an
// error in the clang build that scripts/test.sh runs. Other compilers see
// nothing: the macros are empty there.
#if defined(__clang__)
#define PLUG_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLUG_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(name) PLUG_THREAD_ANNOTATION(capability(name))
#define GUARDED_BY(m) PLUG_THREAD_ANNOTATION(guarded_by(m))
#define REQUIRES(...) PLUG_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PLUG_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLUG_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) PLUG_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For the few routines that touch guarded fields while no other thread can
// (before the threads start, after they ended); each says why where it is
// used.
#define NO_THREAD_SAFETY_ANALYSIS PLUG_THREAD_ANNOTATION(no_thread_safety_analysis)

// A pthread mutex that the analysis knows: neither pthread_mutex_t nor
// libstdc++'s std::mutex carries the annotations. It stays a pthread mutex
// because the daemon's bounded waits use condition variables on the
// monotonic clock (clock_cond_init), which std::condition_variable does
// not offer. Ready from static initialisation on, like
// PTHREAD_MUTEX_INITIALIZER; init and destroy serve the locks that are
// created and destroyed with what they guard. Any thread.
class CAPABILITY("mutex") PlugMutex {
public:
    // The result of pthread_mutex_init.
    int init() { return pthread_mutex_init(&mutex_, nullptr); }
    void destroy() { pthread_mutex_destroy(&mutex_); }
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&mutex_); }
    // pthread_cond_timedwait on cond with this mutex, which is held again
    // on return: 0 when woken, ETIMEDOUT once deadline (on cond's clock)
    // has passed.
    int timed_wait(pthread_cond_t *cond, const struct timespec *deadline) REQUIRES(this)
    {
        return pthread_cond_timedwait(cond, &mutex_, deadline);
    }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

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

// ---- Network ---------------------------------------------------------------

// The lowest descriptor a socket of the daemon holds. Descriptors 0 to 2
// are the standard ones, and a worker started with one of them closed gets
// its next socket there: on 0 the transport's and the download's records
// read it as "no socket" (never connected, never closed), on 1 every console
// log entry would be written into the platform's connection, on 2 whatever
// the C library reports. So a socket below the floor is moved above the
// standard descriptors, for every caller.
constexpr int kNetFdFloor = 3;

// The lookup's work buffer: it starts at kNetResolveBufStart bytes and is
// doubled while the resolver says ERANGE, up to kNetResolveBufMax. The
// largest answer a name server can give (64 KiB, some 4000 addresses)
// fits the largest buffer with its pointers and aliases, so any name the
// resolver can answer is resolved whole, however many addresses it has.
constexpr size_t kNetResolveBufStart = 2048;
constexpr size_t kNetResolveBufMax = 256 * 1024;

// Results of net_resolve.
constexpr int kNetResolveFailed = -1;     // the lookup failed (*h_err says why)
constexpr int kNetResolveNoAddress = -2;  // answered without an IPv4 address

// What a lookup found: the first IPv4 address and the official name. The
// name is kept up to kLogFieldMax + 3 bytes, enough for log_escape to show
// it as it would show the whole name.
struct NetAddress {
    uint32_t ipv4;                 // network order
    char name[kLogFieldMax + 4];   // official name of the answer, terminated
};

// Looks host up (a dotted IPv4 address or a host name, gethostbyname's
// semantics) through the hooks record's resolver, growing the work buffer
// as described above; reentrant, so the transport and the download may
// resolve at the same time. Nothing is logged. host and out are the
// caller's; h_err may be null.
//   0                     resolved; *out filled
//   kNetResolveFailed     host null, no answer, no memory for the buffer,
//                         or an answer larger than kNetResolveBufMax;
//                         *h_err holds the resolver's reason (0 when none)
//   kNetResolveNoAddress  the answer holds no IPv4 address
int net_resolve(const char *host, NetAddress *out, int *h_err);
// Text of a lookup failure's reason (hstrerror), for messages.
const char *net_resolve_error(int h_err);

// Creates an IPv4 TCP socket, close-on-exec, at kNetFdFloor or above (one
// that lands below is moved). The descriptor, or -1 with errno set.
int net_socket();

// Connects fd to ipv4:port (ipv4 in network order, port 0 to 65535 or the
// connect fails with EINVAL) within timeout_ms real milliseconds. The wait
// looks at *stop (may be null) every tenth of a second: once it is not 0,
// a connect in progress ends, and none starts. The descriptor's blocking
// mode is as it was afterwards. Any thread.
//   0   connected
//  -1   failed, errno says why: ETIMEDOUT for the time-out, ECANCELED for a
//       stop, else the connect's own error
int net_connect(int fd, uint32_t ipv4, int port, int64_t timeout_ms,
                const std::atomic<int32_t> *stop);
