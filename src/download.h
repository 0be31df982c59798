// download: a minimal HTTP/1.1 client that fetches one file with a single
// GET over a plain IPv4 TCP connection and writes the response body into a
// local file. The upgrade execution (plugupgrade) fetches the new plug-in
// with it.
//
// What it looks at in the answer: only a literal "404 Not Found" anywhere in
// the header and the "Content-Length:" field. Any other status (a 500 with an
// error page, say) is downloaded like a good answer; the caller's digest
// check rejects such a file. The header is read one byte per receive so no
// body byte is consumed with it; the body goes to the file in receives of at
// most kDownloadChunk bytes until at least the announced length has arrived.
//
// It never hangs: the socket carries a receive and send time-out
// (kDownloadTimeoutS, which also bounds the connect), and every failure ends
// with a negative result, the local file closed and the connection closed.
//
// Threads: the client's state is one process-wide record without a lock, so
// only one download may run at a time (plugupgrade's single-upgrade rule
// ensures it). The calling thread is held for the whole download.
#pragma once

#include <cstdint>

// Size of the request buffer, of the most header bytes read, of the chunk
// buffer of the body, and of one receive of the body.
constexpr int kDownloadBufSize = 1024;
constexpr int kDownloadChunk = 1024;
// Longest "Content-Length:" line accepted (exclusive): 64 or more gives -4.
constexpr int kDownloadLengthLineMax = 64;
// Receive (and send/connect) time-out of the download socket.
constexpr int kDownloadTimeoutS = 30;

// Result codes of download_file. -1 to -5 log their own line as given.
constexpr int kDownloadOk = 0;
constexpr int kDownloadErrFile = -1;        // "can't open local file": local_path cannot be
                                            // opened for writing; nothing went on the network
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
                                            // close of) the local file fails

// Fetches path from server:port into local_path (created, or emptied when it
// exists, mode "wb").
//   server      host name or dotted IPv4 text, at most 31 characters in
//               practice (the upgrade command's capacity); caller-owned.
//   port        1 to 65535.
//   path        request path beginning with "/"; caller-owned.
//   local_path  the file to write; caller-owned.
// Returns one of the codes above: 0 when the announced number of body bytes
// (or more, when the last receive brought more) was received and written.
// The local file stays behind after a failure, possibly empty or partial.
// Logs "head %s\n" with the whole header, "lengthlen %d" and "lens = %d\n" on
// the way, and the line of the failure.
int download_file(const char *server, int port, const char *path, const char *local_path);

// Tests only: sets the socket time-out in milliseconds (0 restores
// kDownloadTimeoutS). Call while no download runs.
void download_set_timeout_ms(unsigned timeout_ms);
