// download: a minimal HTTP/1.1 client that fetches one file with a GET
// over a plain IPv4 TCP connection and writes the response body into a
// local file. The upgrade execution (plugupgrade) fetches the new plug-in
// with it.
//
// What it looks at in the first answer: only a literal "404 Not Found"
// anywhere in the header and the Content-Length field (its name in any
// letter case, as HTTP allows). Any other status (a 500 with an error page,
// say) is downloaded like a good answer; the caller's digest check rejects
// such a file.
//
// Gateways sit on links that drop connections every few minutes, so a
// connection that ends (closed, reset, failed, silent for kDownloadTimeoutS
// or under the low-speed limit) after the header of that answer and before
// the announced length is continued: after a pause, a new connection sends
// the same request plus "Range: bytes=N-" (N the bytes written) and
// "If-Range:" with the first answer's strong ETag, else its Last-Modified.
// Only a 206 that carries the same field with exactly the value sent, whose
// Content-Range starts at N and whose complete length is the first answer's
// Content-Length is appended; a 200 (ranges ignored, or the file changed)
// begins the file again, and so does a 206 with a different or no
// validator (a proxy that ignores If-Range): the next continuation asks for
// the whole file; once per download. When the first answer gave no
// validator, nothing could tell the same file from a changed one of the
// same length: each continuation then sends the fixed request and takes
// only a 200, from byte 0. Anything else ends the download
// (kDownloadErrResume). Two different files are never spliced, and the
// caller's digest still decides. The continuations, whole-file ones
// included, are bounded (kDownloadResumeMax below), and the whole download,
// pauses, lookups, connects and sends included, ends after kDownloadTotalS.
// Each continuation logs "download resumes at byte N of L, continuation K"
// (N 0 for a whole-file one). The first request of a download is always
// exactly the fixed one.
//
// The header of each answer is read one byte per receive so no body byte is
// consumed with it; the body goes to the file in receives of at most
// kDownloadChunk bytes until exactly the announced length has arrived: a
// byte beyond it is never read, so never written.
//
// The local file lives in a directory other users can write (/tmp), so it is
// never opened in place: the body goes into a new file created exclusively
// beside the name (common.h's file_replace_*), which is renamed onto the
// name only once the whole body is in it. A link or FIFO planted at the name
// is replaced, a failed download leaves the name as it was and no partial
// file behind, and the digest is taken through the descriptor the body was
// written to, before the rename, so it is the digest of the daemon's file.
// A worker that ends during a download removes the new file on its way out
// (download_remove_partial); what a killed worker leaves is removed at a
// later worker's start (download_remove_stale).
//
// It never hangs, and a slow server cannot hold the only upgrade slot:
// kDownloadTimeoutS seconds without any byte end a connection (the same
// bound, or the time left of the whole download when less, limits the
// connect and the send; the name lookup is looked at against the time left
// before and after it), and so do fewer than
// kDownloadSlowBytes bytes in the last kDownloadSlowWindowS seconds, header
// included; kDownloadTotalS ends the whole download. An announced
// length that would leave less than kDownloadMinFreeBytes free in the local
// file's file system (RAM on a gateway) is refused before any body byte is
// written. Every time bound runs on the clock helper (common.h), so tests
// compress it. Every failure ends with a negative result, the new file
// removed and the connection closed.
//
// Threads: each download has its own connection record, but the name of
// the new file in progress (for download_remove_partial) is one
// process-wide slot, so only one download may run at a time
// (plugupgrade's single-upgrade rule ensures it). The calling thread is
// held for the whole download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Size of the request buffer, of the most header bytes read, of the chunk
// buffer of the body, and of one receive of the body.
constexpr int kDownloadBufSize = 1024;
constexpr int kDownloadChunk = 1024;
// Size of the write buffer in front of the local file, allocated for the
// duration of one download: fewer write system calls, the same chunk
// receives, and the same fixed memory whatever the file's length.
constexpr size_t kDownloadWriteBuffer = 32 * 1024;
// Longest "Content-Length:" line accepted (exclusive): 64 or more gives -4.
constexpr int kDownloadLengthLineMax = 64;
// Longest time without any byte (and bound of the connect and the send).
constexpr int kDownloadTimeoutS = 30;
// The download's one setting: 0 (the default) keeps the real bounds; else
// one bound of this many real milliseconds for the connect, each receive
// and the low-speed window, so a test of a silent or slow server ends
// quickly. The upgrade puts its settings' value in force
// (upgrade_configure). Only while no download runs.
void download_set_timeout_ms(unsigned timeout_ms);
// Low-speed limit: the transfer fails once fewer than kDownloadSlowBytes
// arrived in the last kDownloadSlowWindowS seconds (from one window after
// the connect on; header bytes count).
constexpr int kDownloadSlowBytes = 1024;
constexpr int kDownloadSlowWindowS = 60;
// Continuations of a download whose connection ended early: at most
// kDownloadResumeMax of them since the last connection that brought body
// bytes (one that follows a connection that brought none counts twice, so a
// server that gives nothing more is left after three), the first after
// kDownloadResumePauseS seconds, each further one without progress twice
// the pause before, up to kDownloadResumePauseMaxS. A connection that
// brings bytes starts the count and the pause afresh: a link that drops
// every few minutes still gets the file through, within kDownloadTotalS.
constexpr int kDownloadResumeMax = 5;
constexpr unsigned kDownloadResumePauseS = 5;
constexpr unsigned kDownloadResumePauseMaxS = 60;
// The whole download, every connection and pause included, ends after this
// long: a server that trickles just above the low-speed limit cannot hold
// the only upgrade slot for hours.
constexpr unsigned kDownloadTotalS = 30 * 60;
// Longest ETag or Last-Modified value sent back in If-Range (exclusive): a
// longer one is not used.
constexpr size_t kDownloadValidatorMax = 128;
// Room that must stay free in the local file's file system once the
// announced length is written.
constexpr uint64_t kDownloadMinFreeBytes = 1024 * 1024;

// Result codes of download_file and download_file_md5. Each failure logs
// its own line as given.
constexpr int kDownloadOk = 0;
constexpr int kDownloadErrFile = -1;        // "can't open local file": no new file can be
                                            // created beside local_path (no such directory,
                                            // name too long, no permission), or no memory for
                                            // the download's connection record; nothing went
                                            // on the network
constexpr int kDownloadErrHead = -2;        // "head error": the connection ended or failed
                                            // before the header's CR LF CR LF
constexpr int kDownloadErrNotFound = -3;    // "found": the header contains "404 Not Found"
constexpr int kDownloadErrLengthLine = -4;  // the "Content-Length:" line is 64 characters or
                                            // longer (the "lengthlen %d" line shows it)
constexpr int kDownloadErrTooShort = -5;    // the announced length is 1024 bytes or less
                                            // (the "lens = %d\n" line shows it)
constexpr int kDownloadErrConnect = -6;     // "download connect failed": no socket, the host
                                            // cannot be resolved, the port is not 1 to 65535,
                                            // or the connect fails or times out
constexpr int kDownloadErrNoLength = -7;    // "no Content-Length": the header has no
                                            // "Content-Length:" field, or no number that fits
                                            // 32 bits after it
constexpr int kDownloadErrBodyEnded = -8;   // "body ended early": the connection ended or
                                            // failed before the announced length arrived
constexpr int kDownloadErrTimeout = -9;     // "recv timeout": kDownloadTimeoutS seconds
                                            // passed without any byte, in header or body
constexpr int kDownloadErrRequest = -10;    // "request not sent": the path does not begin with
                                            // "/", host or path hold a control
                                            // character or blank, the request does not fit
                                            // its buffer, or the send fails
constexpr int kDownloadErrWrite = -11;      // "can't write local file": a write to (or the
                                            // close of) the new file fails
constexpr int kDownloadErrSlow = -12;       // "download too slow": fewer than
                                            // kDownloadSlowBytes bytes arrived in the last
                                            // kDownloadSlowWindowS seconds, header included
constexpr int kDownloadErrNoRoom = -13;     // "no room for download": the announced length
                                            // would leave less than kDownloadMinFreeBytes
                                            // free in the local file's file system, or its
                                            // free space cannot be read; no body byte was
                                            // received or written
constexpr int kDownloadErrReplace = -14;    // "can't replace local file": local_path is a
                                            // directory (found before any traffic), or the
                                            // rename onto it fails at the end
constexpr int kDownloadErrDigest = -15;     // "can't digest local file": download_file_md5
                                            // could not read the new file back for its digest
constexpr int kDownloadErrTotal = -16;      // "download took too long": kDownloadTotalS
                                            // passed since the download began (found in a
                                            // wait, a receive, a lookup, connect or send)
constexpr int kDownloadErrResume = -17;     // "continuation refused: ...": a continuation was
                                            // answered with anything but a 206 that follows
                                            // the bytes written with the complete length the
                                            // file began with, or a second 200

// ---- The continuation rules ----------------------------------------------
//
// Whether a download goes on after one of its connections has ended, and
// after how long a pause: a pure function of what that connection brought,
// the counters of the continuations so far and the time, so the whole rule
// can be read (and tested) in one place. download_file applies it after
// every connection; the HTTP side (which answer is taken, what a
// continuation asks for) stays in download.cpp.

// What a continuation gives when a 206 named another file than the one
// begun: the next continuation asks for the whole file. Never a result of
// download_file: when no continuation follows it reads kDownloadErrResume.
constexpr int kDownloadRestartWhole = -1000;

// The counters of one download's continuations; all 0 before the first.
struct DownloadCounters {
    int spent;   // continuations counted against kDownloadResumeMax since the
                 // last connection that brought body bytes (one without: 2)
    int streak;  // continuations made since that connection
    int made;    // continuations made in all
};

// How the connection that just ended went.
struct DownloadOutcome {
    int rc;         // its result: 0 (the file is complete), a code above, or
                    // kDownloadRestartWhole
    bool began;     // a good answer's header has been taken by this or an
                    // earlier connection: the complete length is known
    bool progress;  // it brought body bytes (a connection that asked for the
                    // whole file again: more than the file held before it)
};

// What follows a connection.
enum class DownloadStep {
    kContinue,  // pause pause_s (clock helper), then the next continuation
    kFinished,  // no continuation applies: the download ends with `result`
    kGivenUp,   // the budget of kDownloadResumeMax is spent: ends with `result`
    kTooLong,   // the pause would reach the end of the whole download: ends
                // with kDownloadErrTotal
};

struct DownloadNext {
    DownloadStep step;
    int result;                 // the download's result unless kContinue: the
                                // connection's (kDownloadRestartWhole read as
                                // kDownloadErrResume), or kDownloadErrTotal
    unsigned pause_s;           // the pause before the continuation (kContinue,
                                // and the one refused for kTooLong)
    DownloadCounters counters;  // the counters from here on: with kContinue they
                                // count the continuation that follows the pause;
                                // with kGivenUp, streak is the number of
                                // continuations made without progress
};

// The continuation rules. A connection is continued only when the complete
// length is known and it ended early: closed or failed in the body, silent
// (kDownloadErrTimeout) or under the low-speed limit (kDownloadErrSlow), a
// restart of the whole file, or, on a continuation (counters.made > 0), no
// connection, no request or no header. A connection that brought body bytes
// clears spent and streak; the continuation costs 1, or 2 without progress,
// and is given up once spent would pass kDownloadResumeMax. The pause is
// kDownloadResumePauseS doubled per continuation of the streak, at most
// kDownloadResumePauseMaxS; it is refused when now_ms plus its real length
// (pause_s * 1000 / speed ms) reaches end_ms. now_ms and end_ms are real
// monotonic milliseconds, speed the clock helper's speed (clock_speed; 1
// in the shipped daemon, never 0). Pure: reads nothing else, changes nothing, logs
// nothing.
DownloadNext download_next(const DownloadOutcome &last, const DownloadCounters &counters,
                           int64_t now_ms, int64_t end_ms, unsigned speed);

// Fetches path from server:port into local_path.
//   server      host name or dotted IPv4 text, at most 31 characters in
//               practice (the upgrade command's capacity); caller-owned.
//   port        1 to 65535.
//   path        request path beginning with "/"; caller-owned.
//   local_path  the name the file gets; caller-owned. The body is written to
//               a new file beside it (local_path and a random suffix, mode
//               0644) and renamed onto it after the last byte; whatever held
//               the name before (a file, a link, a FIFO) is replaced, never
//               opened.
// Returns one of the codes above: 0 when exactly the announced number of
// body bytes was received (over one connection or several, see above),
// written and renamed onto local_path. When continuations run out, the
// result is that of the last connection. After a
// failure local_path is as it was and the new file is removed.
// Logs "head %s\n" with the whole header (control bytes escaped),
// "lengthlen %d" and "lens = %d\n" on the way, and the line of the failure.
int download_file(const char *server, int port, const char *path, const char *local_path);

// What download_file_md5 calls once the digest of the complete new file is
// known and before the file is renamed onto local_path: `call` gets the
// digest text (kMd5HexSize bytes, valid during the call) and `arg` as given.
// The rename follows whatever it does. The upgrade brings its status file in
// line here, so the status never calls the file at the name verified while
// an unverified one is taking the name. Runs on the downloading thread.
struct DownloadBeforeRename {
    void (*call)(const char *md5_hex, void *arg);
    void *arg;
};

// download_file for the upgrade, with three additions:
//   file_length    the length the upgrade command announced ("fileLength"),
//                  or null. Informative only: platforms may round it, so a
//                  different Content-Length is logged ("Content-Length %d
//                  differs from fileLength %d") and the download goes on.
//   md5_hex        on success, the digest text (kMd5HexSize bytes,
//                  caller-owned) of the file as written, read back through
//                  the daemon's own descriptor before the rename; untouched
//                  on failure. A failed read-back gives kDownloadErrDigest.
//   before_rename  called between the digest and the rename (see above), or
//                  null; caller-owned, only used during the call. Only with
//                  md5_hex: without a digest it is never called.
int download_file_md5(const char *server, int port, const char *path, const char *local_path,
                      const int32_t *file_length, char md5_hex[33],
                      const DownloadBeforeRename *before_rename);

// ---- Files a download leaves behind -------------------------------------

// Removes the new file of the download in progress, if there is one, so a
// worker that ends in the middle of a download leaves no partial file in
// /tmp (RAM on a gateway). Async-signal-safe: the name is kept in a fixed
// buffer published by an atomic flag once complete, and only unlink() is
// called. For the worker's signal handlers and its exit; any thread. The
// download itself, if it goes on, then fails at its rename.
void download_remove_partial();

// How long a file of a download's own naming must have been left unchanged
// before download_remove_stale takes it for the leftover of an ended worker:
// far beyond any download in progress, which ends after kDownloadTimeoutS
// without a byte.
constexpr int64_t kDownloadStaleAge_s = 3600;

// Removes what ended workers left beside local_path (a worker killed with
// SIGKILL cannot remove its partial file): the entries of local_path's
// directory named local_path's last part, a dot and the six letters or
// digits of the new-file suffix, that are regular files of this process's
// user not modified for kDownloadStaleAge_s seconds before now_s (wall
// clock, as file times are). Nothing else is touched: no other name, no
// link (never followed), no other user's file, no younger file. Logs
// "removed stale download %s" for each. Returns the number removed, or -1
// when the directory cannot be read. Called at a worker's start, before
// any download can run in it.
int download_remove_stale(const char *local_path, time_t now_s);

