// Console log and the escaper of outside text.
//
// Shared between threads:
// - log_fd: atomic; changed by tests only (plug_set_env).
// - log_write_failed: atomic, in a page the daemon's processes share once
//   console_log_share_failures has run.
// - the form and the quiet flag: atomics, set by the entry point before
//   any other thread runs.
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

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

void console_log_set_fd(int fd) { log_fd.store(fd); }

// ---- Escaping outside text ---------------------------------------------------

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
