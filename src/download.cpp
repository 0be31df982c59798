// HTTP/1.1 download client.
//
// One download runs through these steps, each on the process-wide record
// `download_client`:
//   download_reset -> download_open_socket -> download_connect
//   -> download_build_request -> download_send_request
//   -> download_read_header (byte by byte, up to CR LF CR LF or 1024 bytes)
//   -> body: download_recv of at most 1024 bytes at a time, into the file
//   -> download_close (on every path once a socket exists).
//
// Shared state: `download_client` and `download_timeout_ms` are used by one
// download at a time and guarded by no lock; plugupgrade's single-upgrade
// rule keeps a second download from starting while one runs.
#include "download.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common.h"

static const char kLogModule[] = "download";

namespace {

struct DownloadClient {
    int32_t sock;                          // socket descriptor; 0 means none
    uint8_t connected;                     // 1 after a successful connect
    uint8_t timed_out;                     // 1 when the last receive hit the time-out
    int32_t port;                          // port of the current download
    char request[kDownloadBufSize];        // request text being sent
    char header[kDownloadBufSize + 1];     // header as read, NUL-terminated
    int32_t header_len;                    // header bytes read; -1 after reset
    uint8_t header_done;                   // 1 once the header has been read
};

DownloadClient download_client;
unsigned download_timeout_ms = 0;  // 0: kDownloadTimeoutS

const char kHeaderEnd[] = "\r\n\r\n";
const char kLengthField[] = "Content-Length:";

// Closes the local file on every return path; close() reports whether the
// buffered data reached the file.
struct LocalFile {
    FILE *f = nullptr;
    ~LocalFile() { close(); }
    bool close()
    {
        if (f == nullptr)
            return true;
        // The stream's error flag as well: uClibc's stdio drops the
        // buffered data when a write fails for good and then reports the
        // flush in fclose as a success.
        bool ok = fflush(f) == 0 && ferror(f) == 0;
        ok = fclose(f) == 0 && ok;
        f = nullptr;
        return ok;
    }
};

} // namespace

// Closes the socket. A failed close leaves everything as it was (0); else the
// record shows no connection afterwards (1).
static int download_close()
{
    DownloadClient &c = download_client;
    if (c.sock != 0) {
        if (close(c.sock) != 0)
            return 0;
    }
    c.sock = 0;
    c.connected = 0;
    return 1;
}

// Clears the record for a new download. Deliberately does not close a socket
// of an earlier download: download_file closes its own before it returns.
static void download_reset()
{
    memset(&download_client, 0, sizeof(download_client));
    download_client.header_len = -1;
}

static void download_set_timeouts(int sock)
{
    unsigned ms = download_timeout_ms != 0 ? download_timeout_ms : kDownloadTimeoutS * 1000u;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    // SO_SNDTIMEO also bounds a blocking connect on Linux.
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// 1 when a new socket was created, 0 when already connected or on failure.
static int download_open_socket()
{
    DownloadClient &c = download_client;
    if (c.connected)
        return 0;
    if (c.sock != 0 && c.sock != -1)
        download_close();
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        c.sock = 0;
        return 0;
    }
    c.sock = sock;
    download_set_timeouts(sock);
    return 1;
}

// Resolves host (first IPv4 address) and connects. 1 when connected, else 0.
// getaddrinfo rather than gethostbyname: the upgrade runs beside the engine's
// threads, and gethostbyname's shared static answer is not thread-safe.
static int download_connect(const char *host, int port)
{
    DownloadClient &c = download_client;
    if (host == nullptr)
        return 0;
    if (c.connected) {
        download_close();
        return 0;
    }
    if (c.sock == 0 || port < 1 || port > 65535)
        return 0;
    c.port = port;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr)
        return 0;
    struct sockaddr_in addr;
    memcpy(&addr, answer->ai_addr, sizeof(addr));
    freeaddrinfo(answer);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    if (connect(c.sock, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0)
        return 0;
    c.connected = 1;
    return 1;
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
// are unusable or the request does not fit.
static int download_build_request(const char *host, const char *path)
{
    DownloadClient &c = download_client;
    memset(c.request, 0, sizeof(c.request));
    if (path[0] != '/' || download_bad_text(host) || download_bad_text(path))
        return -1;
    int n = snprintf(c.request, sizeof(c.request),
                     "GET %s HTTP/1.1\r\n"
                     "Host:%s\r\n"
                     "Accept:*/*\r\n"
                     "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                     "Connection:Keep-Alive\r\n"
                     "\r\n",
                     path, host);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(c.request))
        return -1;
    return n;
}

// Sends the request in one call (a short send counts as failed). 1 sent,
// 0 not connected or failed.
static int download_send_request(const char *text, int len)
{
    DownloadClient &c = download_client;
    if (!c.connected)
        return 0;
    if (text == nullptr)
        text = c.request;
    if (len == 0)
        len = static_cast<int>(strlen(text));
    ssize_t n = send(c.sock, text, static_cast<size_t>(len), MSG_NOSIGNAL);
    return n == len ? 1 : 0;
}

// One receive of at most size bytes. 0 or less ends the connection (closed
// here); `timed_out` tells a time-out from an end or error.
static int download_recv(char *buf, int size)
{
    DownloadClient &c = download_client;
    if (!c.connected)
        return 0;
    ssize_t n;
    do {
        n = recv(c.sock, buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        c.timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        download_close();
    }
    return static_cast<int>(n);
}

// Reads the header once per download, one byte per receive so that the
// body stays unread: until the last four bytes are CR LF CR LF or
// kDownloadBufSize bytes were read. 0, kDownloadErrHead when the connection
// ended first, kDownloadErrTimeout when it went quiet.
static int download_read_header()
{
    DownloadClient &c = download_client;
    if (c.header_done)
        return 0;
    int len = 0;
    while (len < kDownloadBufSize) {
        char byte;
        if (download_recv(&byte, 1) <= 0)
            return c.timed_out ? kDownloadErrTimeout : kDownloadErrHead;
        c.header[len++] = byte;
        if (len >= 4 && memcmp(c.header + len - 4, kHeaderEnd, 4) == 0)
            break;
    }
    c.header[len] = '\0';
    c.header_len = len;
    c.header_done = 1;
    return 0;
}

// Finds the announced length in the header. 0 with *length set, or the
// result code of the fault.
static int download_content_length(const char *header, int32_t *length)
{
    const char *field = strstr(header, kLengthField);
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
    const char *num = line + sizeof(kLengthField) - 1;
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

// Copies body bytes into the file until at least length bytes arrived; all
// bytes of the last receive are written, even beyond the length.
static int download_body(FILE *f, int32_t length)
{
    char chunk[kDownloadChunk];
    int64_t received = 0;
    if (fseek(f, 0, SEEK_SET) != 0)
        return kDownloadErrWrite;
    while (received < length) {
        int n = download_recv(chunk, static_cast<int>(sizeof(chunk)));
        if (n <= 0) {
            if (download_client.timed_out) {
                LOGI("recv timeout");
                return kDownloadErrTimeout;
            }
            LOGI("body ended early");
            return kDownloadErrBodyEnded;
        }
        received += n;
        if (fwrite(chunk, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
            LOGI("can't write local file");
            return kDownloadErrWrite;
        }
    }
    return 0;
}

// Everything after the file is open; the caller closes file and socket.
static int download_exchange(FILE *f, const char *server, int port, const char *path)
{
    download_reset();
    download_client.port = port;
    int req_len = download_build_request(server, path);
    if (req_len < 0) {
        LOGI("request not sent");
        return kDownloadErrRequest;
    }
    if (download_open_socket() != 1 || download_connect(server, port) != 1) {
        LOGI("download connect failed");
        return kDownloadErrConnect;
    }
    if (download_send_request(download_client.request, req_len) != 1) {
        LOGI("request not sent");
        return kDownloadErrRequest;
    }

    int rc = download_read_header();
    if (rc == kDownloadErrTimeout) {
        LOGI("recv timeout");
        return rc;
    }
    if (rc != 0) {
        LOGI("head error");
        return rc;
    }
    const char *header = download_client.header;
    LOGI("head %s\n", header);
    if (strstr(header, "404 Not Found") != nullptr) {
        LOGI("found");
        return kDownloadErrNotFound;
    }
    int32_t length = 0;
    rc = download_content_length(header, &length);
    if (rc != 0)
        return rc;
    return download_body(f, length);
}

int download_file(const char *server, int port, const char *path, const char *local_path)
{
    // Declared before the file so that it outlives the fclose.
    // malloc, not new: the gateway build carries no exception support, and
    // the throwing allocator would bring the unwinder into the binary.
    std::unique_ptr<char, decltype(&free)> stdio_buf(
        static_cast<char *>(malloc(kDownloadStdioBuffer)), free);
    LocalFile file;
    if (local_path != nullptr)
        file.f = fopen(local_path, "wb");
    if (file.f == nullptr) {
        LOGI("can't open local file");
        return kDownloadErrFile;
    }
    // The body still goes to the file in writes of at most 1024 bytes; the
    // larger buffer behind them means one write system call per
    // kDownloadStdioBuffer bytes instead of one per 4 KiB. Without the
    // memory the default buffer does the job.
    if (stdio_buf != nullptr)
        setvbuf(file.f, stdio_buf.get(), _IOFBF, kDownloadStdioBuffer);
    int rc = download_exchange(file.f, server != nullptr ? server : "",
                               port, path != nullptr ? path : "");
    // The connection is not reused; close it on every path.
    download_close();
    if (!file.close() && rc == 0) {
        LOGI("can't write local file");
        rc = kDownloadErrWrite;
    }
    return rc;
}

void download_set_timeout_ms(unsigned timeout_ms) { download_timeout_ms = timeout_ms; }
