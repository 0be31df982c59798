// Console log, byte order, INI reader and clock.
//
// Shared between threads:
// - log_fd: atomic; changed by tests only.
// - the clock's state (speed, bases, wall lead and offset): changed by
//   tests at any time through plug_set_hooks, under clock_write_lock, and
//   read by every thread without a lock as a sequence lock: a reader
//   retries until it has read the whole state and the source between two
//   equal even values of clock_seq, so no reading mixes two states.
// - the clock's source and pause routines: atomics, changed by tests only
//   while the daemon's threads are idle.
// - the network helper keeps no state: each lookup has its own buffer, and
//   the stop word of a connect is the caller's atomic.
#include "common.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kLogModule[] = "common";

// ---- Console log ---------------------------------------------------------

static std::atomic<int> log_fd{STDOUT_FILENO};

// Set by the first log write that failed. It lives in a page the
// supervisor shares with its workers once console_log_share_failures has
// run, so the note below is written once for the daemon's log, not once per
// process; until then (tests, tools) it is the process's own.
static std::atomic<bool> log_write_failed_own{false};
static std::atomic<bool> *log_write_failed = &log_write_failed_own;

void console_log_share_failures()
{
    void *page = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return;  // each process then says it once
    static_assert(std::atomic<bool>::is_always_lock_free, "shared between processes");
    log_write_failed = new (page) std::atomic<bool>(log_write_failed_own.load());
}

// The log's reader went away (a closed pipe, a dead logger, a full disk):
// the entry is dropped and the process goes on (SIGPIPE is ignored from the
// start of plug_main), and the first failure says so once on standard
// error, the only other place left. Async-signal-safe.
static void log_write_failure(int err)
{
    if (log_write_failed->exchange(true))
        return;
    // Fixed texts: no formatting routine in a path a signal handler takes.
    static const char kGone[] = "plug: the log's reader went away; log entries are dropped\n";
    static const char kFailed[] = "plug: the log cannot be written; log entries are dropped\n";
    const char *note = err == EPIPE ? kGone : kFailed;
    ssize_t ignored = write(STDERR_FILENO, note, strlen(note));
    (void)ignored;
}

// Writes the whole entry; a short write is continued so the entry stays one
// piece in the order of the writer. EINTR is retried; any other error drops
// the entry (log_write_failure), never the process.
static void log_write_all(const char *buf, size_t len)
{
    int fd = log_fd.load(std::memory_order_relaxed);
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log_write_failure(errno);
            return;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

void console_write_raw(const char *text)
{
    if (log_fd.load(std::memory_order_relaxed) < 0)
        return;
    log_write_all(text, strlen(text));
}

// A negative descriptor drops every entry before it is formatted.
static bool log_off() { return log_fd.load(std::memory_order_relaxed) < 0; }

static const char kLogReset[] = "\033[0m\n";

// Formats the prefix into buf; returns its length (always < size).
static size_t log_prefix(char *buf, size_t size, int level, const char *module, int line)
{
    int n = snprintf(buf, size, "\033[40;%dm[TREL] [%s:%d](%d): ", level, module, line,
                     static_cast<int>(getpid()));
    if (n < 0)
        return 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Closes the entry with the reset sequence (kept even when the message had
// to be cut) and writes it.
static void log_finish(char *buf, size_t used, size_t size)
{
    size_t reset_len = sizeof(kLogReset) - 1;
    if (used > size - reset_len)
        used = size - reset_len;
    memcpy(buf + used, kLogReset, reset_len);
    log_write_all(buf, used + reset_len);
}

// ---- The line forms (journal, plain) ----

static std::atomic<int> log_form{kLogFormConsole};
static std::atomic<bool> log_quiet{false};

void console_log_set_form(int form, bool quiet)
{
    log_form.store(form);
    log_quiet.store(quiet);
}

int console_log_form() { return log_form.load(std::memory_order_relaxed); }

bool console_log_quiet() { return log_quiet.load(std::memory_order_relaxed); }

// Failures the gateway's log texts give at info level, which the journal
// form raises to warning (4) so that `journalctl -p warning` finds them:
// fragments of the messages, looked for anywhere in the text.
static const char *const kInfoFailures[] = {
    "gethostbyname error",       "server_ip is empty",         "get_server_ip failed",
    "Tcp socket() fail",         "mTcpConnectServer->Init() error",
    "mTcpConnectServer->sendData error",                       "heart beep error",
    "net error reconnect",       "PIN is empty",               "KEY is empty",
    "SN is empty",               "login ack error",            "link ack error",
    "link_status failed",        "descrypt error",             "download connect failed",
    "recv timeout",              "download too slow",          "download took too long",
    "continuation refused",      "can't open local file",      "can't write local file",
    "can't replace local file",  "can't digest local file",    "head error",
    "body ended early",          "no room for download",
};

// The journal's priority of an entry (sd-daemon's "<N>" prefixes): error
// 3, the daemon's own warnings (error-level texts that begin with
// "warning") 4, the failures above 4, other info 6.
static int log_priority(int level, const char *msg)
{
    if (level == LOG_ERROR)
        return strncmp(msg, "warning", 7) == 0 ? 4 : 3;
    // "connect to HOST:PORT failed: reason"
    if (strncmp(msg, "connect to ", 11) == 0 && strstr(msg, " failed") != nullptr)
        return 4;
    // The 404 of a download is logged as the bare word.
    if (strcmp(msg, "found") == 0)
        return 4;
    for (const char *fragment : kInfoFailures) {
        if (strstr(msg, fragment) != nullptr)
            return 4;
    }
    return 6;
}

// "YYYY-mm-ddTHH:MM:SS.mmm " in UTC from the system's clock, made by
// arithmetic alone so that a signal handler may call it. Returns the length
// written (24), or 0 when size is too small.
static size_t log_timestamp(char *out, size_t size)
{
    if (size < 25)
        return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t secs = static_cast<int64_t>(ts.tv_sec);
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    const int64_t fields[] = {y, m, d, rem / 3600, rem / 60 % 60, rem % 60, ms};
    const int widths[] = {4, 2, 2, 2, 2, 2, 3};
    const char seps[] = {'-', '-', 'T', ':', ':', '.', ' '};
    size_t used = 0;
    for (size_t f = 0; f < 7; f++) {
        int64_t v = fields[f] < 0 ? 0 : fields[f];
        for (int w = widths[f] - 1; w >= 0; w--) {
            out[used + static_cast<size_t>(w)] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        used += static_cast<size_t>(widths[f]);
        out[used++] = seps[f];
    }
    out[used] = '\0';
    return used;
}

// One entry of a line form into buf (size bytes): "<N>" (journal) or the
// time stamp (plain), the prefix without colours, the message with its
// trailing line breaks left out and every other control byte shown
// escaped ("\n", "\r", "\t", "\xHH"), one newline. Returns the length.
static size_t log_format_lined(char *buf, size_t size, int form, int level, const char *module,
                               int line, const char *msg)
{
    size_t used = 0;
    int n = 0;
    if (form == kLogFormJournal)
        n = snprintf(buf, size, "<%d>", log_priority(level, msg));
    else if (form == kLogFormPlain)
        n = static_cast<int>(log_timestamp(buf, size));
    used = n > 0 ? static_cast<size_t>(n) : 0;
    n = snprintf(buf + used, size - used, "[TREL] [%s:%d](%d): ", module, line,
                 static_cast<int>(getpid()));
    if (n > 0)
        used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
    size_t len = strlen(msg);
    while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r'))
        len--;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(msg[i]);
        char esc[4];
        size_t esc_len = 0;
        if (c >= 0x20 && c != 0x7F) {
            esc[esc_len++] = static_cast<char>(c);
        } else {
            esc[esc_len++] = '\\';
            if (c == '\n' || c == '\r' || c == '\t') {
                esc[esc_len++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            } else {
                esc[esc_len++] = 'x';
                esc[esc_len++] = kHex[c >> 4];
                esc[esc_len++] = kHex[c & 15];
            }
        }
        if (used + esc_len + 2 > size)
            break;  // cut, never split: the newline below still closes it
        memcpy(buf + used, esc, esc_len);
        used += esc_len;
    }
    buf[used++] = '\n';
    buf[used] = '\0';
    return used;
}

void console_write_entry(const char *prepared)
{
    if (log_off())
        return;
    if (log_form.load(std::memory_order_relaxed) != kLogFormPlain) {
        log_write_all(prepared, strlen(prepared));
        return;
    }
    char buf[kLogEntryMax];
    size_t used = log_timestamp(buf, sizeof(buf));
    size_t len = strlen(prepared);
    if (len > sizeof(buf) - used)
        len = sizeof(buf) - used;
    memcpy(buf + used, prepared, len);
    log_write_all(buf, used + len);
}

void console_log(int level, const char *module, int line, const char *fmt, ...)
{
    if (log_off())
        return;
    const int form = log_form.load(std::memory_order_relaxed);
    if (form != kLogFormConsole) {
        char msg[kLogEntryMax];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof(msg), fmt, ap);
        va_end(ap);
        char buf[kLogEntryMax + 64];
        log_write_all(buf, log_format_lined(buf, sizeof(buf), form, level, module, line, msg));
        return;
    }
    char buf[kLogEntryMax];
    size_t used = log_prefix(buf, sizeof(buf), level, module, line);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + used, sizeof(buf) - used, fmt, ap);
    va_end(ap);
    if (n > 0)
        used += static_cast<size_t>(n) < sizeof(buf) - used ? static_cast<size_t>(n)
                                                             : sizeof(buf) - used - 1;
    log_finish(buf, used, sizeof(buf));
}

// Formats an entry in line form into buf and returns its length.
static size_t log_format_line(char *buf, size_t size, int level, const char *module, int line,
                              const char *text)
{
    size_t used = log_prefix(buf, size, level, module, line);
    int n = snprintf(buf + used, size - used, "%s\n", text ? text : "");
    if (n > 0)
        used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
    size_t reset_len = sizeof(kLogReset) - 1;
    if (used > size - 1 - reset_len)
        used = size - 1 - reset_len;
    memcpy(buf + used, kLogReset, reset_len + 1);
    return used + reset_len;
}

void console_log_line(int level, const char *module, int line, const char *text)
{
    if (log_off())
        return;
    const int form = log_form.load(std::memory_order_relaxed);
    char buf[kLogEntryMax + 64];
    if (form != kLogFormConsole)
        log_write_all(buf, log_format_lined(buf, sizeof(buf), form, level, module, line,
                                            text ? text : ""));
    else
        log_write_all(buf, log_format_line(buf, kLogEntryMax, level, module, line, text));
}

const char *console_format_line(char *buf, size_t size, int level, const char *module,
                                int line, const char *text)
{
    // The plain form's time stamp is added when the entry is written
    // (console_write_entry), not now.
    const int form = log_form.load(std::memory_order_relaxed);
    if (form == kLogFormJournal)
        log_format_lined(buf, size, form, level, module, line, text ? text : "");
    else if (form == kLogFormPlain)
        log_format_lined(buf, size, kLogFormConsole, level, module, line, text ? text : "");
    else
        log_format_line(buf, size, level, module, line, text);
    return buf;
}

// ---- Byte order ----------------------------------------------------------

int probe_endianness()
{
    uint32_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    LOGI_LINE(first == 1 ? "xiaoduan" : "daduan");
    return 0;
}

// ---- Configuration -------------------------------------------------------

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

// Length of the well-formed UTF-8 sequence of two to four bytes at p, of
// which avail bytes are held; 0 when the bytes there are no such sequence
// (a stray continuation byte, a lead byte without all its continuation
// bytes, an overlong form, a surrogate, a code point above U+10FFFF, or a
// lead byte of 0xF5 or more). The second byte's range depends on the lead
// byte; that is where overlongs, surrogates and too large code points are
// refused.
static size_t utf8_sequence_len(const unsigned char *p, size_t avail)
{
    const unsigned char c = p[0];
    size_t n;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (avail < n || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < n; i++) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return n;
}

// Whether the well-formed sequence of n bytes at p is a character that
// changes how a terminal shows what follows: a C1 control (U+0080 to U+009F,
// which terminals obey like ESC sequences; U+009B is a CSI) or a
// bidirectional embedding, override or isolate (U+202A to U+202E, U+2066 to
// U+2069), which reorders the rest of the line.
static bool utf8_is_control(const unsigned char *p, size_t n)
{
    if (n == 2)
        return p[0] == 0xC2 && p[1] <= 0x9F;
    if (n != 3 || p[0] != 0xE2)
        return false;
    return (p[1] == 0x80 && p[2] >= 0xAA && p[2] <= 0xAE) ||
           (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9);
}

// The log form of the next character of in[0..avail): its escape, or the
// bytes themselves. Writes it to piece (room for 16 bytes) and returns its
// length; *taken is the number of input bytes it stands for.
static size_t log_escape_piece(const unsigned char *in, size_t avail, char *piece,
                               size_t *taken)
{
    const unsigned char c = in[0];
    *taken = 1;
    if (c == '\r' || c == '\n' || c == '\t') {
        piece[0] = '\\';
        piece[1] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        return 2;
    }
    if (c >= 0x20 && c < 0x7F) {
        piece[0] = static_cast<char>(c);
        return 1;
    }
    size_t n = c < 0x80 ? 0 : utf8_sequence_len(in, avail);
    if (n == 0) {
        // A control byte, or a byte that starts no well-formed character:
        // escaped alone, and the next byte is looked at afresh.
        snprintf(piece, 5, "\\x%02x", c);
        return 4;
    }
    *taken = n;
    if (!utf8_is_control(in, n)) {
        memcpy(piece, in, n);
        return n;
    }
    for (size_t i = 0; i < n; i++)
        snprintf(piece + 4 * i, 5, "\\x%02x", in[i]);
    return 4 * n;
}

const char *log_escape(const void *src, size_t len, char *dst, size_t size)
{
    if (size == 0)
        return dst;
    const unsigned char *in = static_cast<const unsigned char *>(src);
    const bool cut = len > kLogFieldMax;
    const size_t take = cut ? kLogFieldMax : len;
    size_t used = 0;
    // Room for the terminating zero and, when cut, the "..." marker.
    const size_t room = size - 1 - (cut && size > 4 ? 3 : 0);
    size_t i = 0;
    while (i < take) {
        // A character is judged on all bytes held, so one that straddles
        // the kLogFieldMax cut is recognised and then left out whole.
        char piece[17];
        size_t taken;
        size_t n = log_escape_piece(in + i, len - i, piece, &taken);
        if (i + taken > take || used + n > room)
            break;
        memcpy(dst + used, piece, n);
        used += n;
        i += taken;
    }
    if (cut && size > 4) {
        memcpy(dst + used, "...", 3);
        used += 3;
    }
    dst[used] = '\0';
    return dst;
}

// ---- Files in shared directories -------------------------------------------

int file_replace_begin(FileReplace *fr, const char *path)
{
    fr->fd = -1;
    fr->tmp_path[0] = '\0';
    if (text_copy(fr->path, path, sizeof(fr->path)) >= sizeof(fr->path)) {
        errno = ENAMETOOLONG;
        return kFileReplaceNameTooLong;
    }
    int n = snprintf(fr->tmp_path, sizeof(fr->tmp_path), "%s.XXXXXX", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(fr->tmp_path)) {
        fr->tmp_path[0] = '\0';
        errno = ENAMETOOLONG;
        return kFileReplaceNameTooLong;
    }
    // mkstemp creates with O_CREAT | O_EXCL: an existing name, a link
    // included, is never opened.
    fr->fd = mkstemp(fr->tmp_path);
    if (fr->fd < 0) {
        fr->tmp_path[0] = '\0';
        return kFileReplaceCreate;
    }
    if (fchmod(fr->fd, 0644) != 0) {
        int saved = errno;
        file_replace_abort(fr);
        errno = saved;
        return kFileReplaceCreate;
    }
    return 0;
}

int file_replace_write(FileReplace *fr, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fr->fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return kFileReplaceWrite;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int file_replace_commit(FileReplace *fr)
{
    int fd = fr->fd;
    fr->fd = -1;
    if (close(fd) != 0) {
        int saved = errno;
        unlink(fr->tmp_path);
        fr->tmp_path[0] = '\0';
        errno = saved;
        return kFileReplaceWrite;
    }
    if (rename(fr->tmp_path, fr->path) != 0) {
        int saved = errno;
        unlink(fr->tmp_path);
        fr->tmp_path[0] = '\0';
        errno = saved;
        return kFileReplaceRename;
    }
    fr->tmp_path[0] = '\0';
    return 0;
}

void file_replace_abort(FileReplace *fr)
{
    int saved = errno;
    if (fr->fd >= 0)
        close(fr->fd);
    fr->fd = -1;
    if (fr->tmp_path[0] != '\0')
        unlink(fr->tmp_path);
    fr->tmp_path[0] = '\0';
    errno = saved;
}

int file_replace_all(const char *path, const void *data, size_t len)
{
    FileReplace fr;
    int rc = file_replace_begin(&fr, path);
    if (rc != 0)
        return rc;
    rc = file_replace_write(&fr, data, len);
    if (rc != 0) {
        file_replace_abort(&fr);
        return rc;
    }
    return file_replace_commit(&fr);
}

// ---- Clock ---------------------------------------------------------------
//
// The compressed clock is a line through the last change of speed: at the
// source reading real_base_ms it stood at mono_base_ms (monotonic) and the
// wall clock led the system's by lead_base_ms; from there both run `speed`
// times faster than the source. A change of speed starts a new line where
// the old one stands, so the readings go on continuously. With the
// defaults (speed 1, no lead, no offset) every reading is the system's own.

static int64_t source_mono_ms_real()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void pause_ms_real(unsigned milliseconds)
{
    struct timespec req;
    req.tv_sec = milliseconds / 1000;
    req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

static std::atomic<int64_t (*)()> clock_source{source_mono_ms_real};
static std::atomic<void (*)(unsigned)> clock_pause{pause_ms_real};

// The state of the line; written only under clock_write_lock, between two
// increments of clock_seq (odd while a write is under way). A pthread
// mutex (PlugMutex), not std::mutex, whose lock can throw and so brings the
// exception machinery into the gateway's binary.
static PlugMutex clock_write_lock;
static std::atomic<uint32_t> clock_seq{0};
static std::atomic<unsigned> clock_speed_factor{1};
static std::atomic<int64_t> clock_real_base_ms{0};
static std::atomic<int64_t> clock_mono_base_ms{0};
static std::atomic<int64_t> clock_lead_base_ms{0};
static std::atomic<int64_t> clock_wall_offset_s{0};

namespace {
// One consistent reading: the state and the source at one moment.
struct ClockReading {
    unsigned speed;
    int64_t source_ms;   // the source's reading
    int64_t mono_ms;     // the compressed monotonic clock
    int64_t lead_ms;     // the wall clock's lead over the system's
    int64_t offset_s;
};
}  // namespace

static ClockReading clock_read()
{
    // Every access is sequentially consistent (no standalone fence, which
    // ThreadSanitizer cannot follow): a field load that saw a write of a
    // change comes after that change's first increment, so the second load
    // of clock_seq sees the change under way and the reading is retried.
    for (;;) {
        const uint32_t before = clock_seq.load();
        if (before & 1u)
            continue;
        const unsigned speed = clock_speed_factor.load();
        const int64_t real_base = clock_real_base_ms.load();
        const int64_t mono_base = clock_mono_base_ms.load();
        const int64_t lead_base = clock_lead_base_ms.load();
        const int64_t offset = clock_wall_offset_s.load();
        // The source is read inside the section: a reading taken across a
        // change would put the new time on the old line, and at a change
        // to a lower speed the monotonic clock could go back.
        const int64_t now = clock_source.load()();
        if (clock_seq.load() != before)
            continue;
        const int64_t elapsed = now - real_base;
        return {speed, now, mono_base + elapsed * speed,
                lead_base + elapsed * (static_cast<int64_t>(speed) - 1), offset};
    }
}

// Starts a new line at the current reading, on the given source (whose
// own reading becomes the line's real base). lead_reset drops the wall
// clock's lead (back to the system's clock); the monotonic clock goes on.
static void clock_set(unsigned speed, int64_t offset_s, bool lead_reset, int64_t (*source)())
{
    if (speed == 0)
        speed = 1;
    clock_write_lock.lock();
    int64_t (*const old_source)() = clock_source.load();
    if (speed == clock_speed_factor.load() && offset_s == clock_wall_offset_s.load() &&
        !lead_reset && source == old_source) {
        clock_write_lock.unlock();
        return;
    }
    clock_seq.fetch_add(1);
    const unsigned old_speed = clock_speed_factor.load();
    const int64_t elapsed = old_source() - clock_real_base_ms.load();
    clock_mono_base_ms.store(clock_mono_base_ms.load() + elapsed * old_speed);
    const int64_t lead = clock_lead_base_ms.load() + elapsed * (static_cast<int64_t>(old_speed) - 1);
    clock_lead_base_ms.store(lead_reset ? 0 : lead);
    clock_real_base_ms.store(source());
    clock_source.store(source);
    clock_speed_factor.store(speed);
    clock_wall_offset_s.store(offset_s);
    clock_seq.fetch_add(1);
    clock_write_lock.unlock();
}

int64_t clock_mono_ms() { return clock_source.load()(); }

struct timespec clock_deadline_ms(int64_t after_ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(after_ms / 1000);
    ts.tv_nsec += static_cast<long>(after_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int clock_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

unsigned clock_speed() { return clock_speed_factor.load(); }

time_t clock_time()
{
    const ClockReading r = clock_read();
    if (r.lead_ms == 0 && r.offset_s == 0)
        return time(nullptr);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t wall_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 +
                            r.lead_ms;
    // Floor division, so a wall clock set before 1970 counts down evenly.
    const int64_t wall_s = wall_ms >= 0 ? wall_ms / 1000 : -((-wall_ms + 999) / 1000);
    // Two's complement conversion: past 2038 a 32-bit time_t wraps here as
    // it does in the C library, keeping the low 32 bits.
    return static_cast<time_t>(static_cast<uint64_t>(wall_s + r.offset_s));
}

int64_t clock_mono_scaled_ms() { return clock_read().mono_ms; }

int64_t clock_mono_s() { return clock_read().mono_ms / 1000; }

unsigned clock_scaled_ms(unsigned milliseconds)
{
    return milliseconds / clock_speed_factor.load();
}

void clock_sleep_ms(unsigned milliseconds)
{
    clock_pause.load()(clock_scaled_ms(milliseconds));
}

void clock_sleep_s(unsigned seconds) { clock_sleep_ms(seconds * 1000u); }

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
    log_fd.store(h.log_fd);
    // The clock fields take effect at once and the clock goes on
    // continuously (clock_set); a null record also drops the wall clock's lead.
    const unsigned speed = h.clock_speed == 0 ? 1u : h.clock_speed;
    const auto pause = h.clock_pause_ms != nullptr ? h.clock_pause_ms : real.clock_pause_ms;
    const auto source = h.clock_source_ms != nullptr ? h.clock_source_ms : real.clock_source_ms;
    hook_store(&in.clock_speed, speed);
    hook_store(&in.clock_wall_offset_s, h.clock_wall_offset_s);
    hook_store(&in.clock_pause_ms, pause);
    hook_store(&in.clock_source_ms, source);
    clock_pause.store(pause);
    clock_set(speed, h.clock_wall_offset_s, hooks == nullptr, source);
}

// ---- Network ---------------------------------------------------------------

int net_resolve(const char *host, NetAddress *out, int *h_err)
{
    int reason = 0;
    int rc = kNetResolveFailed;
    memset(out, 0, sizeof(*out));
    if (host != nullptr) {
        const auto resolve = plug_hooks().resolve;
        struct hostent entry;
        struct hostent *result = nullptr;
        // The answer lives in the buffer: a name with many addresses needs
        // more than any fixed size, so the buffer grows until it fits.
        for (size_t size = kNetResolveBufStart; size <= kNetResolveBufMax; size *= 2) {
            std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(size)), free);
            if (buf == nullptr)
                break;
            result = nullptr;
            reason = 0;
            int err = resolve(host, &entry, buf.get(), size, &result, &reason);
            if (err == ERANGE)
                continue;
            if (err != 0 || result == nullptr)
                break;
            if (result->h_addrtype != AF_INET || result->h_length != 4 ||
                result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) {
                rc = kNetResolveNoAddress;
                break;
            }
            memcpy(&out->ipv4, result->h_addr_list[0], sizeof(out->ipv4));
            text_copy(out->name, result->h_name != nullptr ? result->h_name : "",
                      sizeof(out->name));
            rc = 0;
            break;
        }
    }
    if (h_err != nullptr)
        *h_err = rc == kNetResolveFailed ? reason : 0;
    return rc;
}

const char *net_resolve_error(int h_err) { return hstrerror(h_err); }

int net_socket()
{
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    if (fd < kNetFdFloor) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, kNetFdFloor);
        int saved = errno;
        close(fd);
        errno = saved;
        return moved;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The slice in which a connect looks at its stop word.
constexpr int kNetConnectSliceMs = 100;

// The connect of net_connect on a non-blocking descriptor.
static int net_connect_wait(int fd, const struct sockaddr_in *addr, int64_t timeout_ms,
                            const std::atomic<int32_t> *stop)
{
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr)) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return -1;
    const int64_t deadline = clock_mono_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - clock_mono_ms();
        if (left <= 0 || (stop != nullptr && stop->load() != 0)) {
            errno = left <= 0 ? ETIMEDOUT : ECANCELED;
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(left < kNetConnectSliceMs ? left : kNetConnectSliceMs));
        if ((n < 0 && errno == EINTR) || n == 0)
            continue;
        if (n < 0)
            return -1;
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

int net_connect(int fd, uint32_t ipv4, int port, int64_t timeout_ms,
                const std::atomic<int32_t> *stop)
{
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    if (stop != nullptr && stop->load() != 0) {
        errno = ECANCELED;
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = ipv4;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    // The wait is ours (poll), so the connect itself never blocks.
    if ((flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = net_connect_wait(fd, &addr, timeout_ms, stop);
    if ((flags & O_NONBLOCK) == 0) {
        int saved = errno;
        fcntl(fd, F_SETFL, flags);
        errno = saved;
    }
    return rc;
}
