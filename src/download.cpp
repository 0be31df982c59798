// HTTP/1.1 download client.
//
// One download runs through these steps, each on the download's own
// connection record (DownloadClient), which download_file_md5 takes when it
// begins and hands down by pointer:
//   download_client_new (the record, cleared) -> download_open_socket
//   -> the new local file beside the name (file_replace_begin)
//   -> download_build_request -> download_connect -> download_send_request
//   -> download_read_header (byte by byte, up to CR LF CR LF or 1024 bytes)
//   -> the room check -> body: download_recv of at most 1024 bytes and never
//   beyond the announced length, into the write buffer and the new file
//   -> the digest through the new file's descriptor -> rename onto the name
//   -> download_close (on every path once a socket exists).
//
// Continuations (download_exchange, by the rules of download_next), between
// the body and the digest:
//
//   state            event                                 next
//   first answer     body complete                         digest
//                    connection ends in the body           pause (if the bounds allow)
//                    anything else                         failed
//   pause            budget spent (see download_next)      failed
//                    the next pause would pass end_ms      failed (total limit)
//                    pause over                            continuation
//   continuation     no connection, ends before its header pause (counts twice)
//                    206 that follows the bytes written    body appended, as above
//                    first 200                             file emptied, whole answer
//                    anything else                         failed
//
// Waiting: a receive first takes what the socket holds without waiting;
// only when nothing is there does it poll, until the earliest of three
// deadlines: kDownloadTimeoutS after the last byte, the moment at which
// the low-speed rule would break if no further byte came (DownloadPace),
// and the end of the whole download (end_ms). All are real monotonic
// times scaled by the clock helper, so the shipped daemon keeps the exact
// bounds and tests compress them.
//
// Shared state: the connection record belongs to one download and is seen
// only by the thread that runs it. The time-out is the download's setting
// (download_set_timeout_ms), the free-space reading the environment's
// (env.h). What stays process-wide is one slot for the new file's name, so
// plugupgrade's single-upgrade rule still keeps a second download from
// starting while one runs:
// `partial_path` and `partial_set`: the name of the new file of the download
// in progress, for download_remove_partial, which signal handlers call on
// any thread. Only the downloading thread writes them: the name while
// `partial_set` is 0, then `partial_set` 1 (release); 0 again once the file
// is renamed or removed. A reader acquires `partial_set` before it reads the
// name, so it sees a whole name or none.
#include "download.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <type_traits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "log.h"
#include "clock.h"
#include "common.h"
#include "env.h"
#include "sharedfiles.h"
#include "net.h"
#include "md5.h"

static const char kLogModule[] = "download";

namespace {

// Bytes received per slice of the low-speed window, in a ring: slot
// i % kPaceSlots holds slice i (a slice lasts one second on the clock
// helper). The window of slice c is slices c - kDownloadSlowWindowS to c, so
// it spans between 60 and 61 seconds: the rounding never fails a transfer
// that keeps the rule.
constexpr int kPaceSlots = kDownloadSlowWindowS + 1;

struct DownloadPace {
    int64_t start_ms;            // real monotonic time of the connect
    int64_t slice_ms;            // real length of one slice
    int64_t newest;              // slice of the newest slot written
    uint64_t bytes[kPaceSlots];  // bytes received in each of the last slices
};

struct DownloadClient {
    int32_t sock;                          // socket descriptor; 0 means none
    uint8_t connected;                     // 1 after a successful connect
    int32_t stalled;                       // why the last receive gave up waiting:
                                           // kDownloadErrTimeout, kDownloadErrSlow, or 0
    char request[kDownloadBufSize];        // request text being sent
    char header[kDownloadBufSize + 1];     // header as read, NUL-terminated
    int32_t header_len;                    // header bytes read; -1 after reset
    uint8_t header_done;                   // 1 once the header has been read
    int64_t last_byte_ms;                  // real monotonic time of the last byte (or connect)
    int64_t end_ms;                        // real monotonic end of the whole download
                                           // (kDownloadTotalS after its start)
    DownloadPace pace;                     // bytes per slice, for the low-speed rule
};

// Where a download stands between its connections.
struct DownloadResume {
    int32_t length;                        // complete length, from the answer that began the
                                           // file; 0 until a good answer's header was taken
    int32_t written;                       // body bytes in the new file
    uint64_t received;                     // body bytes received over all connections
    char validator[kDownloadValidatorMax]; // If-Range value (ETag or Last-Modified), or empty
    bool validator_etag;                   // the validator is the ETag (else Last-Modified)
    bool whole_next;                       // the next continuation asks for the whole file
    bool restarted;                        // a 200 has begun the file again
};

// What a download asks for, as the caller gave it; passed down to every
// connection of the download.
struct DownloadRequest {
    const char *server;          // host name or dotted IPv4 text; never null
    int port;                    // checked at the connect (1 to 65535)
    const char *path;            // request path; never null
    const int32_t *file_length;  // the upgrade command's fileLength, or null
};

int download_free_space_statvfs(int fd, uint64_t *free_bytes);

// The new file of the download in progress (see the list of shared state).
char partial_path[sizeof(FileReplace::tmp_path)];
std::atomic<int> partial_set{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler reads partial_set: it must be lock-free");

const char kHeaderEnd[] = "\r\n\r\n";
const char kLengthName[] = "Content-Length";

// The daemon's reading of the free space: what an unprivileged writer could
// still use, the smaller figure, so the daemon (root) never eats the
// reserve other processes of the gateway rely on.
int download_free_space_statvfs(int fd, uint64_t *free_bytes)
{
    struct statvfs vfs;
    if (fstatvfs(fd, &vfs) != 0)
        return -1;
    *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return 0;
}

// The body on its way to the new file: chunks gather in a buffer of
// kDownloadWriteBuffer bytes, written whole when the next chunk would not
// fit and at the end. Without the buffer every chunk is written at once.
struct BodyWriter {
    FileReplace *file;
    char *buf;
    size_t used;

    int flush()
    {
        if (used == 0)
            return 0;
        size_t n = used;
        used = 0;
        return file_replace_write(file, buf, n);
    }
    int put(const char *data, size_t n)
    {
        if (buf == nullptr)
            return file_replace_write(file, data, n);
        if (used + n > kDownloadWriteBuffer) {
            int rc = flush();
            if (rc != 0)
                return rc;
        }
        memcpy(buf + used, data, n);
        used += n;
        return 0;
    }
};

// ---- Low-speed rule -----------------------------------------------------------

void pace_start(DownloadPace *p, int64_t now)
{
    memset(p, 0, sizeof(*p));
    p->start_ms = now;
    p->slice_ms = std::max<int64_t>(1, clock_scaled_ms(1000));
}

// Moves the ring on to the slice of now, clearing the slices passed over.
void pace_advance(DownloadPace *p, int64_t now)
{
    int64_t slice = (now - p->start_ms) / p->slice_ms;
    if (slice <= p->newest)
        return;
    if (slice - p->newest >= kPaceSlots) {
        memset(p->bytes, 0, sizeof(p->bytes));
    } else {
        for (int64_t i = p->newest + 1; i <= slice; i++)
            p->bytes[i % kPaceSlots] = 0;
    }
    p->newest = slice;
}

void pace_add(DownloadPace *p, int64_t now, size_t n)
{
    pace_advance(p, now);
    p->bytes[p->newest % kPaceSlots] += n;
}

// The moment at which fewer than kDownloadSlowBytes would lie in the window
// if no further byte came; now when the rule is broken already. The rule
// holds from one whole window after the connect on.
int64_t pace_deadline(DownloadPace *p, int64_t now)
{
    pace_advance(p, now);
    uint64_t sum = 0;
    for (uint64_t b : p->bytes)
        sum += b;
    const int64_t window_ms = p->slice_ms * kDownloadSlowWindowS;
    if (now - p->start_ms >= window_ms && sum < kDownloadSlowBytes)
        return now;
    // Each later slice drops the oldest one still counted.
    for (int64_t slice = p->newest + 1; slice <= p->newest + kPaceSlots; slice++) {
        int64_t dropped = slice - kPaceSlots;
        if (dropped >= 0)
            sum -= p->bytes[dropped % kPaceSlots];
        if (slice >= kDownloadSlowWindowS && sum < kDownloadSlowBytes)
            return p->start_ms + slice * p->slice_ms;
    }
    return now;  // not reached: after kPaceSlots slices the window is empty
}

} // namespace

// The bound download_set_timeout_ms put in force; 0: the real bounds.
static std::atomic<unsigned> download_timeout_ms{0};

void download_set_timeout_ms(unsigned timeout_ms) { download_timeout_ms.store(timeout_ms); }

// Real milliseconds without any byte after which a download gives up.
static int64_t download_silence_ms()
{
    const unsigned timeout_ms = download_timeout_ms.load();
    return timeout_ms != 0 ? timeout_ms : clock_scaled_ms(kDownloadTimeoutS * 1000u);
}

// Closes the socket. 0 when the record shows no connection afterwards; -1
// when the close failed, which leaves everything as it was.
static int download_close(DownloadClient *c)
{
    if (c->sock != 0) {
        if (close(c->sock) != 0)
            return -1;
    }
    c->sock = 0;
    c->connected = 0;
    return 0;
}

// Clears the record of a new download: no socket, no header yet.
static void download_reset(DownloadClient *c)
{
    memset(c, 0, sizeof(*c));
    c->header_len = -1;
}

// The record is taken from the heap once per download, not from the
// upgrade thread's stack: with its two buffers and the pace ring it is
// about as large as the ConfLoad the engine keeps off its thread's stack,
// the thread runs on the C library's default stack (nothing sets its size,
// and a gateway's C library or ulimit may keep it small), and the frames
// below the download's entry already hold the logged header's text and a
// receive chunk. malloc, not new: as for the write buffer, the allocator
// behind new would bring the unwinder into the gateway build.
static_assert(std::is_trivially_destructible<DownloadClient>::value,
              "the record is released with free alone");
struct DownloadClientFree {
    void operator()(DownloadClient *c) const { free(c); }
};
using DownloadClientOwner = std::unique_ptr<DownloadClient, DownloadClientFree>;

// A cleared record for one download, or null when there is no memory for it.
static DownloadClientOwner download_client_new()
{
    void *mem = malloc(sizeof(DownloadClient));
    if (mem == nullptr)
        return DownloadClientOwner();
    DownloadClientOwner c(new (mem) DownloadClient);
    download_reset(c.get());
    return c;
}

// SO_SNDTIMEO bounds the send; the connect has its own bound (net_connect).
// Receives never block: they wait in poll (download_wait).
static void download_set_timeouts(int sock)
{
    int64_t ms = download_silence_ms();
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// 0 when a new socket was created, -1 when already connected or on failure.
static int download_open_socket(DownloadClient *c)
{
    if (c->connected)
        return -1;
    if (c->sock != 0 && c->sock != -1)
        download_close(c);
    // Never descriptor 0, which the record reads as "no socket": it would
    // never be connected or closed (net_socket moves it).
    int sock = net_socket();
    if (sock < 0) {
        c->sock = 0;
        return -1;
    }
    c->sock = sock;
    download_set_timeouts(sock);
    return 0;
}

// Real milliseconds left of the whole download (0 once it is over).
static int64_t download_time_left_ms(const DownloadClient *c)
{
    return std::max<int64_t>(0, c->end_ms - clock_mono_ms());
}

// The bound of one step of a connection (the connect, the send): the
// silence bound, or the time left of the whole download when that is less.
static int64_t download_step_ms(const DownloadClient *c)
{
    return std::min(download_silence_ms(), download_time_left_ms(c));
}

// Resolves host (first IPv4 address) and connects within the silence bound
// and the time left of the download. 0 when connected, else -1, or
// kDownloadErrTotal when the download's time ran out before or during the
// lookup or the connect (the lookup itself cannot be interrupted: it is
// bounded by the resolver's own time-outs, and the time it took is looked
// at once it returns). The lookup is common's reentrant one, the same the
// transport uses: the upgrade runs beside the engine's threads. The bounds
// of the transfer count from a successful connect.
static int download_connect(DownloadClient *c, const DownloadRequest *req)
{
    const int port = req->port;
    if (req->server == nullptr)
        return -1;
    if (c->connected) {
        download_close(c);
        return -1;
    }
    if (c->sock == 0 || port < 1 || port > 65535)
        return -1;

    if (download_time_left_ms(c) == 0)
        return kDownloadErrTotal;
    NetAddress addr;
    const int resolved = net_resolve(req->server, &addr, nullptr);
    if (download_time_left_ms(c) == 0)
        return kDownloadErrTotal;
    if (resolved != 0)
        return -1;
    if (net_connect(c->sock, addr.ipv4, port, download_step_ms(c), nullptr) != 0)
        return download_time_left_ms(c) == 0 ? kDownloadErrTotal : -1;
    c->connected = 1;
    c->last_byte_ms = clock_mono_ms();
    pace_start(&c->pace, c->last_byte_ms);
    return 0;
}

// A host or path byte that would break the request line or start a header
// field of its own.
static bool download_bad_text(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        if (*p <= ' ' || *p == 0x7F)
            return true;
    }
    return false;
}

// Writes the request into `request`; its length, or -1 when host or path
// are unusable or the request does not fit. The first request of a
// download is exactly the fixed one; a continuation (resume not null) adds
// a Range from the bytes already written and, when the answer that began
// the file named one, the If-Range that makes a changed file come whole.
static int download_build_request(DownloadClient *c, const DownloadRequest *req,
                                  const DownloadResume *resume)
{
    const char *host = req->server;
    const char *path = req->path;
    memset(c->request, 0, sizeof(c->request));
    if (path[0] != '/' || download_bad_text(host) || download_bad_text(path))
        return -1;
    int n = snprintf(c->request, sizeof(c->request),
                     "GET %s HTTP/1.1\r\n"
                     "Host:%s\r\n"
                     "Accept:*/*\r\n"
                     "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                     "Connection:Keep-Alive\r\n"
                     "%s",
                     path, host, resume == nullptr ? "\r\n" : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof(c->request))
        return -1;
    if (resume == nullptr)
        return n;
    const size_t used = static_cast<size_t>(n);
    if (resume->validator[0] != '\0')
        n = snprintf(c->request + used, sizeof(c->request) - used,
                     "Range: bytes=%d-\r\nIf-Range: %s\r\n\r\n",
                     static_cast<int>(resume->written), resume->validator);
    else
        n = snprintf(c->request + used, sizeof(c->request) - used, "Range: bytes=%d-\r\n\r\n",
                     static_cast<int>(resume->written));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(c->request) - used)
        return -1;
    return static_cast<int>(used) + n;
}

// Sends the request in one call (a short send counts as failed) within the
// silence bound and the time left of the download. 0 sent, -1 not
// connected or failed, kDownloadErrTotal when the download's time ran out.
static int download_send_request(DownloadClient *c, const char *text, int len)
{
    if (!c->connected)
        return -1;
    if (text == nullptr)
        text = c->request;
    if (len == 0)
        len = static_cast<int>(strlen(text));
    const int64_t ms = download_step_ms(c);
    if (ms == 0)
        return kDownloadErrTotal;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(c->sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ssize_t n = send(c->sock, text, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n == len)
        return 0;
    return download_time_left_ms(c) == 0 ? kDownloadErrTotal : -1;
}

// The first header line (after the status line) whose field name is name in
// any letter case, followed at once by its colon: the start of that line,
// or null. Header names are case-insensitive, and proxies write them in
// lower case.
static const char *header_field(const char *header, const char *name)
{
    const size_t name_len = strlen(name);
    for (const char *line = strstr(header, "\r\n"); line != nullptr;
         line = strstr(line, "\r\n")) {
        line += 2;
        if (strncasecmp(line, name, name_len) == 0 && line[name_len] == ':')
            return line;
    }
    return nullptr;
}

// Finds the announced length in the header. 0 with *length set, or the
// result code of the fault.
static int download_content_length(const char *header, int32_t *length)
{
    const char *field = header_field(header, kLengthName);
    if (field == nullptr) {
        LOGI("no Content-Length");
        return kDownloadErrNoLength;
    }
    const char *eol = strstr(field, "\r\n");
    size_t line_len = eol != nullptr ? static_cast<size_t>(eol - field) : strlen(field);
    LOGI("lengthlen %d", static_cast<int>(line_len));
    if (line_len >= static_cast<size_t>(kDownloadLengthLineMax))
        return kDownloadErrLengthLine;

    char line[kDownloadLengthLineMax];
    memset(line, 0, sizeof(line));
    memcpy(line, field, line_len);
    // The number may follow the colon after any run of white space, or none.
    const char *num = line + sizeof(kLengthName);
    char *end = nullptr;
    errno = 0;
    long value = strtol(num, &end, 10);
    if (end == num || errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
        LOGI("no Content-Length");
        return kDownloadErrNoLength;
    }
    *length = static_cast<int32_t>(value);
    LOGI("lens = %d\n", static_cast<int>(*length));
    if (*length <= kDownloadBufSize)
        return kDownloadErrTooShort;
    return 0;
}

// The value of the field name (any letter case) without the blanks around
// it, copied into out (size bytes). 0, or -1 when the field is missing, the
// value is empty, holds a control byte, or does not fit: a value we send
// back to the server must be exactly what it gave.
static int header_value(const char *header, const char *name, char *out, size_t size)
{
    const char *field = header_field(header, name);
    if (field == nullptr)
        return -1;
    const char *value = field + strlen(name) + 1;
    while (*value == ' ' || *value == '\t')
        value++;
    const char *eol = strstr(value, "\r\n");
    size_t len = eol != nullptr ? static_cast<size_t>(eol - value) : strlen(value);
    while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t'))
        len--;
    if (len == 0 || len >= size)
        return -1;
    for (size_t i = 0; i < len; i++) {
        const unsigned char ch = static_cast<unsigned char>(value[i]);
        if (ch < ' ' || ch == 0x7F)
            return -1;
    }
    memcpy(out, value, len);
    out[len] = '\0';
    return 0;
}

// The status code of the status line ("HTTP/1.x NNN ..."), or -1.
static int header_status(const char *header)
{
    if (strncmp(header, "HTTP/", 5) != 0)
        return -1;
    const char *sp = strchr(header, ' ');
    const char *eol = strstr(header, "\r\n");
    if (sp == nullptr || (eol != nullptr && sp > eol))
        return -1;
    int code = 0;
    for (int i = 1; i <= 3; i++) {
        if (sp[i] < '0' || sp[i] > '9')
            return -1;
        code = code * 10 + (sp[i] - '0');
    }
    return sp[4] == ' ' || sp[4] == '\r' ? code : -1;
}

// Reads a decimal number that fits 32 bits (non-negative) at *at and moves
// *at past it. 0, or -1.
static int scan_count(const char **at, int64_t *value)
{
    const char *p = *at;
    int64_t v = 0;
    if (*p < '0' || *p > '9')
        return -1;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX)
            return -1;
    }
    *value = v;
    *at = p;
    return 0;
}

// Reads "Content-Range: bytes first-last/complete" (the name in any letter
// case). 0 with the three numbers, or -1 when it is missing or malformed
// (an unknown complete length "*" included).
static int header_content_range(const char *header, int64_t *first, int64_t *last,
                                int64_t *complete)
{
    char value[kDownloadValidatorMax];
    if (header_value(header, "Content-Range", value, sizeof(value)) != 0)
        return -1;
    if (strncasecmp(value, "bytes", 5) != 0)
        return -1;
    const char *p = value + 5;
    while (*p == ' ')
        p++;
    if (scan_count(&p, first) != 0 || *p++ != '-' || scan_count(&p, last) != 0 ||
        *p++ != '/' || scan_count(&p, complete) != 0 || *p != '\0')
        return -1;
    return *first <= *last && *last < *complete ? 0 : -1;
}

// What a continuation sends in If-Range: a strong ETag (a weak one may not
// stand there), else Last-Modified, else nothing. *etag tells which.
static void header_validator(const char *header, char *out, size_t size, bool *etag)
{
    *etag = true;
    if (header_value(header, "ETag", out, size) == 0 && strncmp(out, "W/", 2) != 0)
        return;
    *etag = false;
    if (header_value(header, "Last-Modified", out, size) == 0)
        return;
    out[0] = '\0';
}

// Whether a 206 names the file the If-Range asked about: its own field of
// the validator's kind is exactly the value sent. A server (or a proxy in
// front of it) that ignores If-Range answers a changed file with a 206 of
// the new file's bytes; its different or missing validator shows it.
static bool header_same_validator(const char *header, const DownloadResume *resume)
{
    char value[kDownloadValidatorMax];
    if (header_value(header, resume->validator_etag ? "ETag" : "Last-Modified", value,
                     sizeof(value)) != 0)
        return false;
    return strcmp(value, resume->validator) == 0;
}

// Waits until the socket is readable or a bound is reached. 0: receive
// again; kDownloadErrTimeout or kDownloadErrSlow: the bound that ended the
// wait; -1: the wait itself failed.
static int download_wait(DownloadClient *c)
{
    for (;;) {
        const int64_t now = clock_mono_ms();
        const int64_t quiet_end = c->last_byte_ms + download_silence_ms();
        const int64_t slow_end = pace_deadline(&c->pace, now);
        if (now >= c->end_ms)
            return kDownloadErrTotal;
        if (now >= quiet_end)
            return kDownloadErrTimeout;
        if (now >= slow_end)
            return kDownloadErrSlow;
        const int64_t wait_ms = std::min(std::min(quiet_end, slow_end), c->end_ms) - now;
        struct pollfd p = {c->sock, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(wait_ms, INT_MAX)));
        if (n > 0)
            return 0;  // data, or an end or error that the receive reports
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

// One receive of at most size bytes, waiting within the bounds. 0 or less
// ends the connection (closed here); `stalled` tells a bound that ran out
// from an end or error of the connection.
static int download_recv(DownloadClient *c, char *buf, int size)
{
    if (!c->connected)
        return 0;
    c->stalled = 0;
    for (;;) {
        // The whole download's end holds even while bytes keep waiting.
        if (clock_mono_ms() >= c->end_ms) {
            c->stalled = kDownloadErrTotal;
            download_close(c);
            return -1;
        }
        ssize_t n = recv(c->sock, buf, static_cast<size_t>(size), MSG_DONTWAIT);
        if (n > 0) {
            c->last_byte_ms = clock_mono_ms();
            pace_add(&c->pace, c->last_byte_ms, static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            download_close(c);
            return static_cast<int>(n);
        }
        int rc = download_wait(c);
        if (rc != 0) {
            c->stalled = rc == -1 ? 0 : rc;
            download_close(c);
            return -1;
        }
    }
}

// Reads the header once per download, one byte per receive so that the
// body stays unread: until the last four bytes are CR LF CR LF or
// kDownloadBufSize bytes were read. 0, kDownloadErrHead when the connection
// ended first, kDownloadErrTimeout or kDownloadErrSlow when a bound ran out.
static int download_read_header(DownloadClient *c)
{
    if (c->header_done)
        return 0;
    int len = 0;
    while (len < kDownloadBufSize) {
        char byte;
        if (download_recv(c, &byte, 1) <= 0)
            return c->stalled != 0 ? c->stalled : kDownloadErrHead;
        c->header[len++] = byte;
        if (len >= 4 && memcmp(c->header + len - 4, kHeaderEnd, 4) == 0)
            break;
    }
    c->header[len] = '\0';
    c->header_len = len;
    c->header_done = 1;
    return 0;
}

// Logs the line of a receive that ended early: a bound, or the end or
// failure of the connection (ended_line).
static void download_log_stall(int rc, const char *ended_line)
{
    if (rc == kDownloadErrTimeout)
        LOGI("recv timeout");
    else if (rc == kDownloadErrTotal)
        LOGI("download took too long");
    else if (rc == kDownloadErrSlow)
        LOGI("download too slow");
    else
        LOGI("%s", ended_line);
}

// Logs the header as "head %s\n", its control bytes (the CR LF of every
// line, or whatever the server put there) escaped. log_escape takes at most
// kLogFieldMax bytes per call, so the header goes through it in slices.
static void download_log_header(const char *header, int len)
{
    char text[kDownloadBufSize * 4 + 1];
    size_t used = 0;
    text[0] = '\0';
    for (int at = 0; at < len; at += static_cast<int>(kLogFieldMax)) {
        size_t n = std::min(kLogFieldMax, static_cast<size_t>(len - at));
        log_escape(header + at, n, text + used, sizeof(text) - used);
        used += strlen(text + used);
    }
    LOGI("head %s\n", text);
}

// Refuses an announced length that would not leave kDownloadMinFreeBytes
// free beside it. 0, or kDownloadErrNoRoom.
static int download_check_room(int fd, int32_t length)
{
    uint64_t free_bytes = 0;
    int (*free_space)(int, uint64_t *) = plug_env().free_space;
    if (free_space == nullptr)
        free_space = download_free_space_statvfs;
    if (free_space(fd, &free_bytes) != 0) {
        LOGI("no room for download: free space unknown");
        return kDownloadErrNoRoom;
    }
    if (static_cast<uint64_t>(length) + kDownloadMinFreeBytes > free_bytes) {
        LOGI("no room for download: %d bytes, %llu free", static_cast<int>(length),
             static_cast<unsigned long long>(free_bytes));
        return kDownloadErrNoRoom;
    }
    return 0;
}

// Copies exactly count body bytes of this connection into the new file, on
// top of what it holds: no receive asks for more than is still missing, so
// a byte beyond the announced length is never read. When the connection
// ends or a bound runs out, whatever arrived is written out first, so a
// continuation can start right after it.
static int download_body(DownloadClient *c, BodyWriter *out, int32_t count,
                         DownloadResume *resume)
{
    char chunk[kDownloadChunk];
    int32_t received = 0;
    int rc = 0;
    while (received < count) {
        const int want = static_cast<int>(
            std::min<int32_t>(static_cast<int32_t>(sizeof(chunk)), count - received));
        int n = download_recv(c, chunk, want);
        if (n <= 0) {
            rc = c->stalled != 0 ? c->stalled : kDownloadErrBodyEnded;
            download_log_stall(rc, "body ended early");
            break;
        }
        received += n;
        resume->received += static_cast<uint64_t>(n);
        if (out->put(chunk, static_cast<size_t>(n)) != 0) {
            LOGI("can't write local file");
            return kDownloadErrWrite;
        }
        resume->written += n;
    }
    if (out->flush() != 0) {
        LOGI("can't write local file");
        return kDownloadErrWrite;
    }
    return rc;
}

// One connection up to its header: connect, the request (the fixed one, or
// a continuation's when resume is given), the header, logged. 0, or the
// code of the step that failed.
static int download_open(DownloadClient *c, const DownloadRequest *req,
                         const DownloadResume *resume)
{
    int req_len = download_build_request(c, req, resume);
    if (req_len < 0) {
        LOGI("request not sent");
        return kDownloadErrRequest;
    }
    c->header_done = 0;
    c->header_len = -1;
    memset(c->header, 0, sizeof(c->header));
    if (c->sock == 0 && download_open_socket(c) != 0) {
        LOGI("download connect failed");
        return kDownloadErrConnect;
    }
    int rc = download_connect(c, req);
    if (rc == kDownloadErrTotal) {
        LOGI("download took too long");
        return rc;
    }
    if (rc != 0) {
        LOGI("download connect failed");
        return kDownloadErrConnect;
    }
    rc = download_send_request(c, c->request, req_len);
    if (rc == kDownloadErrTotal) {
        LOGI("download took too long");
        return rc;
    }
    if (rc != 0) {
        LOGI("request not sent");
        return kDownloadErrRequest;
    }
    rc = download_read_header(c);
    if (rc != 0) {
        download_log_stall(rc, "head error");
        return rc;
    }
    download_log_header(c->header, c->header_len);
    return 0;
}

// An answer that carries the whole file (the first one, or a 200 to a
// continuation): its length, the room for it, the validator for later
// continuations, then the body from the start of the file.
static int download_take_whole(DownloadClient *c, BodyWriter *out, const DownloadRequest *req,
                               DownloadResume *resume)
{
    const char *header = c->header;
    const int32_t *file_length = req->file_length;
    if (strstr(header, "404 Not Found") != nullptr) {
        LOGI("found");
        return kDownloadErrNotFound;
    }
    int32_t length = 0;
    int rc = download_content_length(header, &length);
    if (rc != 0)
        return rc;
    if (file_length != nullptr && *file_length != length)
        LOGI("Content-Length %d differs from fileLength %d", static_cast<int>(length),
             static_cast<int>(*file_length));
    rc = download_check_room(out->file->fd, length);
    if (rc != 0)
        return rc;
    resume->length = length;
    header_validator(header, resume->validator, sizeof(resume->validator),
                     &resume->validator_etag);
    // Without a validator no continuation can tell the same file from a
    // changed one of the same length: a broken connection then brings the
    // whole file again.
    resume->whole_next = resume->validator[0] == '\0';
    return download_body(c, out, length, resume);
}

// Empties the new file for an answer that brings the whole file again.
static int download_truncate(BodyWriter *out, DownloadResume *resume)
{
    out->used = 0;
    resume->written = 0;
    if (ftruncate(out->file->fd, 0) != 0 || lseek(out->file->fd, 0, SEEK_SET) != 0) {
        LOGI("can't write local file");
        return kDownloadErrWrite;
    }
    return 0;
}

// One continuation. When the file begun has no validator, or a 206 showed
// that it changed, the fixed request asks for the whole file again and only
// a 200 is taken, from byte 0. Else only a 206 that carries the validator
// sent in If-Range, whose range starts right after the bytes written and
// whose complete length is the one the file began with is appended; a 200,
// or a 206 of another file, begins the file again, once per download;
// anything else ends the download. Two different files are never spliced.
static int download_continue(DownloadClient *c, BodyWriter *out, const DownloadRequest *req,
                             DownloadResume *resume)
{
    const bool whole = resume->whole_next;
    int rc = download_open(c, req, whole ? nullptr : resume);
    if (rc != 0)
        return rc;
    const char *header = c->header;
    const int status = header_status(header);
    if (whole) {
        if (status != 200) {
            LOGI("continuation refused: status %d", status);
            return kDownloadErrResume;
        }
        rc = download_truncate(out, resume);
        return rc != 0 ? rc : download_take_whole(c, out, req, resume);
    }
    if (status == 206 && !header_same_validator(header, resume)) {
        if (resume->restarted) {
            LOGI("continuation refused: the partial answer names another file");
            return kDownloadErrResume;
        }
        resume->restarted = true;
        resume->whole_next = true;
        LOGI("download begins again: the partial answer names another file");
        return kDownloadRestartWhole;
    }
    if (status == 206) {
        int64_t first = 0, last = 0, complete = 0;
        if (header_content_range(header, &first, &last, &complete) != 0 ||
            first != resume->written || complete != resume->length) {
            LOGI("continuation refused: range does not follow %d of %d bytes",
                 static_cast<int>(resume->written), static_cast<int>(resume->length));
            return kDownloadErrResume;
        }
        rc = download_body(c, out, static_cast<int32_t>(last - first + 1), resume);
        // A server may send less than asked for: the rest is one more
        // continuation away.
        if (rc == 0 && resume->written < resume->length)
            rc = kDownloadErrBodyEnded;
        return rc;
    }
    if (status == 200 && !resume->restarted) {
        resume->restarted = true;
        LOGI("download begins again: the server sent the whole file");
        rc = download_truncate(out, resume);
        return rc != 0 ? rc : download_take_whole(c, out, req, resume);
    }
    LOGI("continuation refused: status %d", status);
    return kDownloadErrResume;
}

// Whether a connection that ended this way is worth a continuation: it
// ended, failed or ran out of a per-connection bound, in the body or, on a
// continuation, before it.
static bool download_resumable(int rc, bool continuation)
{
    if (rc == kDownloadErrBodyEnded || rc == kDownloadErrTimeout || rc == kDownloadErrSlow ||
        rc == kDownloadRestartWhole)
        return true;
    return continuation && (rc == kDownloadErrConnect || rc == kDownloadErrRequest ||
                            rc == kDownloadErrHead);
}

// The pause before a continuation, `streak` continuations after the last
// connection that brought body bytes: kDownloadResumePauseS, doubled for
// each one, at most kDownloadResumePauseMaxS.
static unsigned download_pause_s(int streak)
{
    unsigned pause = kDownloadResumePauseS;
    for (int i = 0; i < streak && pause < kDownloadResumePauseMaxS; i++)
        pause *= 2;
    return std::min(pause, kDownloadResumePauseMaxS);
}

// The budget of kDownloadResumeMax and the growing pause count from the
// last connection that brought body bytes: a link that drops every few
// minutes but carries data in between gets its file through (the total
// limit bounds that), a server that gives nothing more is left after three
// continuations.
DownloadNext download_next(const DownloadOutcome &last, const DownloadCounters &counters,
                           int64_t now_ms, int64_t end_ms, unsigned speed)
{
    DownloadNext next;
    next.step = DownloadStep::kFinished;
    // A restart the bounds do not allow any more ends the download as a
    // refused continuation.
    next.result = last.rc == kDownloadRestartWhole ? kDownloadErrResume : last.rc;
    next.pause_s = 0;
    next.counters = counters;
    if (!last.began || !download_resumable(last.rc, counters.made > 0))
        return next;
    if (last.progress) {
        next.counters.spent = 0;
        next.counters.streak = 0;
    }
    const int cost = last.progress ? 1 : 2;
    if (next.counters.spent + cost > kDownloadResumeMax) {
        next.step = DownloadStep::kGivenUp;
        return next;
    }
    next.pause_s = download_pause_s(next.counters.streak);
    if (now_ms + (next.pause_s * 1000u) / speed >= end_ms) {
        next.step = DownloadStep::kTooLong;
        next.result = kDownloadErrTotal;
        return next;
    }
    next.step = DownloadStep::kContinue;
    next.counters.spent += cost;
    next.counters.streak++;
    next.counters.made++;
    return next;
}

// The whole transfer: the first connection, then continuations while
// download_next allows them. The result is that of the last connection,
// kDownloadErrTotal when the total limit ran out. The caller closes the
// socket and commits or removes the file.
static int download_exchange(DownloadClient *c, BodyWriter *out, const DownloadRequest *req)
{
    DownloadResume resume;
    memset(&resume, 0, sizeof(resume));
    int rc = download_open(c, req, nullptr);
    if (rc == 0)
        rc = download_take_whole(c, out, req, &resume);
    DownloadCounters counters = {0, 0, 0};
    bool progress = resume.received > 0;
    for (;;) {
        const DownloadOutcome last = {rc, resume.length > 0, progress};
        const DownloadNext next =
            download_next(last, counters, clock_mono_ms(), c->end_ms, clock_speed());
        if (next.step == DownloadStep::kFinished)
            return next.result;
        download_close(c);
        if (next.step == DownloadStep::kGivenUp) {
            LOGI("download given up after %d continuations without progress",
                 next.counters.streak);
            return next.result;
        }
        if (next.step == DownloadStep::kTooLong) {
            LOGI("download took too long");
            return next.result;
        }
        clock_sleep_s(next.pause_s);
        counters = next.counters;
        // A continuation that asks for the whole file starts at byte 0 and
        // has made progress only once it got beyond the bytes the file had.
        const int32_t from = resume.whole_next ? 0 : resume.written;
        LOGI("download resumes at byte %d of %d, continuation %d", static_cast<int>(from),
             static_cast<int>(resume.length), counters.made);
        const uint64_t before = resume.received;
        const int32_t had = resume.written;
        rc = download_continue(c, out, req, &resume);
        progress = from == 0 && had > 0 ? resume.written > had : resume.received > before;
    }
}

// Publishes the name of the new file for download_remove_partial.
static void download_partial_track(const FileReplace *file)
{
    partial_set.store(0, std::memory_order_release);
    text_copy(partial_path, file->tmp_path, sizeof(partial_path));
    partial_set.store(1, std::memory_order_release);
}

// The new file has been renamed or removed: nothing left to remove.
static void download_partial_untrack() { partial_set.store(0, std::memory_order_release); }

void download_remove_partial()
{
    if (partial_set.load(std::memory_order_acquire) == 1)
        unlink(partial_path);
}

// Digests the complete new file through its descriptor, lets the caller act
// on the digest, then renames the file onto the name. 0, or the code of the
// step that failed (the file is removed).
static int download_finish(FileReplace *file, char *md5_hex,
                           const DownloadBeforeRename *before_rename)
{
    char digest[kMd5HexSize];
    if (md5_hex != nullptr && md5_fd_hex(file->fd, digest) != 0) {
        LOGI("can't digest local file");
        file_replace_abort(file);
        return kDownloadErrDigest;
    }
    if (md5_hex != nullptr && before_rename != nullptr && before_rename->call != nullptr)
        before_rename->call(digest, before_rename->arg);
    int rc = file_replace_commit(file);
    if (rc == kFileReplaceRename) {
        LOGI("can't replace local file");
        return kDownloadErrReplace;
    }
    if (rc != 0) {
        LOGI("can't write local file");
        return kDownloadErrWrite;
    }
    if (md5_hex != nullptr)
        memcpy(md5_hex, digest, sizeof(digest));
    return 0;
}

int download_file_md5(const char *server, int port, const char *path, const char *local_path,
                      const int32_t *file_length, char md5_hex[33],
                      const DownloadBeforeRename *before_rename)
{
    // No memory for the record is a local failure before any traffic, as a
    // new file that cannot be created is.
    const DownloadClientOwner client = download_client_new();
    if (!client) {
        LOGI("can't open local file");
        return kDownloadErrFile;
    }
    DownloadClient *c = client.get();
    c->end_ms = clock_mono_ms() + clock_scaled_ms(kDownloadTotalS * 1000u);
    if (local_path == nullptr) {
        LOGI("can't open local file");
        return kDownloadErrFile;
    }
    // A directory at the name can never be renamed over: say so before any
    // traffic rather than after the whole body (the rename still decides).
    struct stat st;
    if (lstat(local_path, &st) == 0 && S_ISDIR(st.st_mode)) {
        LOGI("can't replace local file");
        return kDownloadErrReplace;
    }
    // The socket exists before the new file, the connect comes after it: a
    // file that cannot be created still sends nothing.
    if (download_open_socket(c) != 0) {
        LOGI("download connect failed");
        return kDownloadErrConnect;
    }
    FileReplace file;
    if (file_replace_begin(&file, local_path) != 0) {
        LOGI("can't open local file");
        download_close(c);
        return kDownloadErrFile;
    }
    download_partial_track(&file);
    // malloc, not new: the gateway build carries no exception support, and
    // the throwing allocator would bring the unwinder into the binary.
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(kDownloadWriteBuffer)),
                                               free);
    BodyWriter out{&file, buf.get(), 0};
    const DownloadRequest req = {server != nullptr ? server : "", port,
                                 path != nullptr ? path : "", file_length};
    int rc = download_exchange(c, &out, &req);
    // The connection is not reused; close it on every path.
    download_close(c);
    if (rc != 0)
        file_replace_abort(&file);
    else
        rc = download_finish(&file, md5_hex, before_rename);
    download_partial_untrack();
    return rc;
}

int download_file(const char *server, int port, const char *path, const char *local_path)
{
    return download_file_md5(server, port, path, local_path, nullptr, nullptr, nullptr);
}

// ---- Files a download leaves behind ---------------------------------------

// Whether name is base, a dot and the six letters or digits that
// file_replace_begin's mkstemp puts in place of its XXXXXX.
static bool download_is_own_name(const char *name, const char *base, size_t base_len)
{
    constexpr size_t kSuffixLen = 6;
    if (strncmp(name, base, base_len) != 0 || name[base_len] != '.')
        return false;
    const char *suffix = name + base_len + 1;
    if (strlen(suffix) != kSuffixLen)
        return false;
    for (size_t i = 0; i < kSuffixLen; i++) {
        const char ch = suffix[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
            return false;
    }
    return true;
}

int download_remove_stale(const char *local_path, time_t now_s)
{
    if (local_path == nullptr)
        return -1;
    const char *last = strrchr(local_path, '/');
    const char *base = last != nullptr ? last + 1 : local_path;
    const size_t base_len = strlen(base);
    char dir_path[sizeof(FileReplace::path)];
    if (base_len == 0 || strlen(local_path) >= sizeof(dir_path))
        return -1;
    if (last == nullptr) {
        text_copy(dir_path, ".", sizeof(dir_path));
    } else {
        // The directory part; "/" for a name in the root directory.
        const size_t dir_len = last == local_path ? 1 : static_cast<size_t>(last - local_path);
        memcpy(dir_path, local_path, dir_len);
        dir_path[dir_len] = '\0';
    }

    DIR *dir = opendir(dir_path);
    if (dir == nullptr)
        return -1;
    const int dir_fd = dirfd(dir);
    const uid_t self = geteuid();
    int removed = 0;
    while (const struct dirent *e = readdir(dir)) {
        if (!download_is_own_name(e->d_name, base, base_len))
            continue;
        // The entry itself, never what a link points to; a name swapped for
        // a link after this test is removed as a link, which changes nothing
        // elsewhere.
        struct stat st;
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const int64_t age_s = static_cast<int64_t>(now_s) - static_cast<int64_t>(st.st_mtime);
        if (!S_ISREG(st.st_mode) || st.st_uid != self || age_s < kDownloadStaleAge_s)
            continue;
        if (unlinkat(dir_fd, e->d_name, 0) == 0) {
            LOGI("removed stale download %s/%s", dir_path, e->d_name);
            removed++;
        }
    }
    closedir(dir);
    return removed;
}


