// Fuzzes the download client's reading of the server's answer, header and
// body. The socket is not what is under test, so the target links the
// client's socket calls (socket, setsockopt, connect, send, recv, close) to
// an in-memory peer (-Wl,--wrap): the request is captured, and each receive
// is served from the input as a real connection would deliver it, in
// pieces, ending the way the input says. Every other descriptor passes
// through to the real calls.
//
// Input: byte 0 picks the piece size of the answer (byte + 1; a receive
// returns at most the rest of the current piece, so the client meets short
// reads); byte 1 how the exchange goes (modulo 6): the answer is delivered
// and then 0 the peer closes, 1 the receive times out, 2 the connection is
// reset, 3 as 0 with an interrupted receive (EINTR) before every piece; or
// 4 the connect is refused, 5 the request cannot be sent; the rest is the
// answer.
//
// Checked beyond the sanitizers: the request is a GET of the asked path
// ending in an empty line, sent whole in one call; the result is one of
// the documented codes, "cannot connect" and "request not sent" exactly
// when the peer refused, "recv timeout" only when the answer ended in a
// time-out, never "cannot open file"; a download reported whole left a
// file; every socket opened is closed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download.h"
#include "fuzz_util.h"

namespace {

// The in-memory peer of one download.
struct Peer {
    int fd = -1;            // the descriptor handed out as the socket
    bool open = false;      // handed out and not yet closed
    const uint8_t *answer = nullptr;
    size_t size = 0;
    size_t at = 0;          // bytes of the answer delivered
    size_t piece = 1;
    size_t piece_left = 0;  // bytes left of the current piece
    int end = 0;            // 0 close, 1 time-out, 2 reset, 3 close with EINTR,
                            // 4 connect refused, 5 send fails
    bool interrupted = false;
    std::string request;
};

Peer peer;
fuzz::ScratchFile *local_file;

bool is_peer(int fd) { return peer.open && fd == peer.fd; }

}  // namespace

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int __real_connect(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t __real_send(int fd, const void *buf, size_t len, int flags);
ssize_t __real_recv(int fd, void *buf, size_t len, int flags);
int __real_close(int fd);

int __wrap_socket(int domain, int type, int protocol)
{
    if (domain != AF_INET || (type & SOCK_STREAM) == 0)
        return __real_socket(domain, type, protocol);
    if (peer.open)
        abort();  // one socket per download
    peer.open = true;
    return peer.fd;
}

int __wrap_setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    return is_peer(fd) ? 0 : __real_setsockopt(fd, level, name, value, len);
}

int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (!is_peer(fd))
        return __real_connect(fd, addr, len);
    if (peer.end == 4) {
        errno = ECONNREFUSED;
        return -1;
    }
    return 0;
}

ssize_t __wrap_send(int fd, const void *buf, size_t len, int flags)
{
    if (!is_peer(fd))
        return __real_send(fd, buf, len, flags);
    if (peer.end == 5) {
        errno = EPIPE;
        return -1;
    }
    peer.request.append(static_cast<const char *>(buf), len);
    return static_cast<ssize_t>(len);
}

ssize_t __wrap_recv(int fd, void *buf, size_t len, int flags)
{
    if (!is_peer(fd))
        return __real_recv(fd, buf, len, flags);
    if (peer.end == 3 && !peer.interrupted) {
        peer.interrupted = true;
        errno = EINTR;
        return -1;
    }
    if (peer.at == peer.size) {
        if (peer.end == 1) {
            errno = EAGAIN;
            return -1;
        }
        if (peer.end == 2) {
            errno = ECONNRESET;
            return -1;
        }
        return 0;
    }
    if (peer.piece_left == 0) {
        peer.piece_left = peer.piece;
        if (peer.piece_left > peer.size - peer.at)
            peer.piece_left = peer.size - peer.at;
    }
    size_t n = len < peer.piece_left ? len : peer.piece_left;
    memcpy(buf, peer.answer + peer.at, n);
    peer.at += n;
    peer.piece_left -= n;
    if (peer.piece_left == 0)
        peer.interrupted = false;
    return static_cast<ssize_t>(n);
}

int __wrap_close(int fd)
{
    if (!is_peer(fd))
        return __real_close(fd);
    peer.open = false;
    return 0;
}
}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    local_file = new fuzz::ScratchFile("plug_download_fuzz");
    // A descriptor number of our own that nothing else can get while the
    // target runs: the peer's socket stands in for it.
    peer.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (peer.fd < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    peer.answer = data + 2;
    peer.size = size - 2;
    peer.at = 0;
    peer.piece = data[0] + 1u;
    peer.piece_left = 0;
    peer.end = data[1] % 6;
    peer.interrupted = false;
    peer.request.clear();
    const int rc = download_file("127.0.0.1", 8080, "/plug/plug.bin", local_file->path());

    if (peer.open)
        abort();  // the socket was left open
    if ((rc == kDownloadErrConnect) != (peer.end == 4) ||
        (rc == kDownloadErrRequest) != (peer.end == 5))
        abort();
    if (peer.end >= 4)
        return 0;
    const std::string want = "GET /plug/plug.bin HTTP/1.1\r\n";
    if (peer.request.compare(0, want.size(), want) != 0 ||
        peer.request.compare(peer.request.size() - 4, 4, "\r\n\r\n") != 0)
        abort();
    if (rc > 0 || rc < -11 || rc == kDownloadErrFile)
        abort();
    if (rc == kDownloadErrTimeout && peer.end != 1)
        abort();
    struct stat st;
    if (rc == 0 && stat(local_file->path(), &st) != 0)
        abort();
    return 0;
}
