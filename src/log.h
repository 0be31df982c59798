// log: the console log and the escaper of outside text.
//
// One coloured entry per event on standard output, in the one format the
// gateway's log collectors expect (or one of the line forms). Each entry is
// written with a single write call so that entries of different threads
// never interleave. Text from outside (the platform, an HTTP server, a
// file) goes into an entry only through log_escape.
//
// Threads: any thread may log. It includes nothing of the daemon's own:
// the environment record (env.h) puts the log's descriptor in force through
// console_log_set_fd.
#pragma once

#include <cstddef>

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

// The descriptor entries are written to (PlugEnv::log_fd, default 1); a
// negative one drops every entry before it is formatted. Put in force by
// plug_set_env; any thread.
void console_log_set_fd(int fd);

// ---- Escaping outside text ---------------------------------------------------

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
