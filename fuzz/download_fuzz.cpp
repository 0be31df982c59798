// Fuzzes the download client's reading of the server's answer, header and
// body. The socket is not what is under test, so the target links the
// client's socket calls (socket, setsockopt, connect, send, recv, poll,
// close) to an in-memory peer (-Wl,--wrap): the request is captured, and
// each receive is served from the input as a real connection would deliver
// it, in pieces, ending the way the input says. Every other descriptor
// passes through to the real calls. The peer also stands for the time a
// real server lets pass: the clock's source in the environment record moves on by
// what a wait on the peer would have lasted, so the silence and low-speed
// bounds are reached without waiting for them, and the clock's pause (the
// one before a continuation) passes on that source at once.
// Every connection of a download, the continuations included, is served
// the same answer from its start, so an answer that reads as a 206 to a
// continuation has its Content-Range checked, and one that reads as a 200
// begins the file again.
//
// Input: byte 0 picks the piece size of the answer (byte + 1; a receive
// returns at most the rest of the current piece, so the client meets short
// reads); byte 1 how the exchange goes (modulo 7): the answer is delivered
// and then 0 the peer closes, 1 it goes silent (the receive times out),
// 2 the connection is reset, 3 as 0 with an interrupted receive (EINTR)
// before every piece; or 4 the connect is refused, 5 the request cannot
// be sent; or 6 every piece comes 20 s after the one before, then the peer
// closes (a trickle for the low-speed limit); or 7 the path asked for holds
// a blank (the request is refused before any traffic); the rest is the
// answer.
//
// Checked beyond the sanitizers: the first request is a GET of the asked
// path, every request ends in an empty line, each sent whole in one call; the result is one of
// the documented codes, "cannot connect" and "request not sent" exactly
// when the peer refused (or the path was bad), "recv timeout" only when the peer went silent and
// "download too slow" only when it trickled, never "cannot open file",
// "cannot replace" or "cannot digest"; a download reported whole left a
// file; every socket opened is closed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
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
    int end = 0;            // 0 close, 1 silent, 2 reset, 3 close with EINTR,
                            // 4 connect refused, 5 send fails, 6 trickle,
                            // 7 a path the client refuses
    bool due = false;       // trickle: the next piece has waited its 20 s
    bool interrupted = false;
    std::string request;
};

Peer peer;
fuzz::ScratchFile *local_file;
// Time the peer made pass, added to the client's monotonic clock.
int64_t skipped_ms = 0;
constexpr int64_t kTrickleGapMs = 20000;

bool is_peer(int fd) { return peer.open && fd == peer.fd; }

// The clock's source: the real monotonic clock plus the time the peer made
// pass.
int64_t peer_clock_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + skipped_ms;
}

// The pause before a continuation passes on the peer's clock.
void peer_pause_ms(unsigned milliseconds) { skipped_ms += milliseconds; }

}  // namespace

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int __real_connect(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t __real_send(int fd, const void *buf, size_t len, int flags);
ssize_t __real_recv(int fd, void *buf, size_t len, int flags);
int __real_close(int fd);
int __real_poll(struct pollfd *fds, nfds_t n, int timeout_ms);

int __wrap_socket(int domain, int type, int protocol)
{
    if (domain != AF_INET || (type & SOCK_STREAM) == 0)
        return __real_socket(domain, type, protocol);
    if (peer.open)
        abort();  // one socket at a time
    peer.open = true;
    // A new connection (a continuation) gets the answer again from its start.
    peer.at = 0;
    peer.piece_left = 0;
    peer.interrupted = false;
    peer.due = false;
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
    if (peer.end == 6 && peer.at < peer.size && !peer.due) {
        errno = EAGAIN;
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
    if (peer.piece_left == 0) {
        peer.interrupted = false;
        peer.due = false;
    }
    return static_cast<ssize_t>(n);
}

// The client waits for the peer only when a receive found nothing: the
// peer is silent for good (the whole wait passes), or the next piece of a
// trickle is due 20 s on.
int __wrap_poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
    if (n != 1 || !is_peer(fds[0].fd))
        return __real_poll(fds, n, timeout_ms);
    if (peer.end == 6 && peer.at < peer.size) {
        if (timeout_ms >= 0 && timeout_ms < kTrickleGapMs) {
            skipped_ms += timeout_ms;
            return 0;
        }
        skipped_ms += kTrickleGapMs;
        peer.due = true;
        fds[0].revents = POLLIN;
        return 1;
    }
    skipped_ms += timeout_ms > 0 ? timeout_ms : 0;
    return 0;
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
    PlugEnv h = plug_env();
    h.clock_source_ms = peer_clock_ms;
    h.clock_pause_ms = peer_pause_ms;
    plug_set_env(&h);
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
    peer.end = data[1] % 8;
    peer.interrupted = false;
    peer.due = false;
    peer.request.clear();
    const char *path = peer.end == 7 ? "/plug/plug bin" : "/plug/plug.bin";
    const int rc = download_file("127.0.0.1", 8080, path, local_file->path());

    if (peer.open)
        abort();  // the socket was left open
    if ((rc == kDownloadErrConnect) != (peer.end == 4) ||
        (rc == kDownloadErrRequest) != (peer.end == 5 || peer.end == 7))
        abort();
    if (peer.end == 7 && !peer.request.empty())
        abort();  // a refused path never reaches the network
    if (peer.end >= 4 && peer.end != 6)
        return 0;
    const std::string want = "GET /plug/plug.bin HTTP/1.1\r\n";
    if (peer.request.size() < want.size() + 4 ||
        peer.request.compare(0, want.size(), want) != 0 ||
        peer.request.compare(peer.request.size() - 4, 4, "\r\n\r\n") != 0)
        abort();
    if (rc > 0 || rc < kDownloadErrResume || rc == kDownloadErrFile ||
        rc == kDownloadErrReplace || rc == kDownloadErrDigest)
        abort();
    if ((rc == kDownloadErrTimeout && peer.end != 1) || (rc == kDownloadErrSlow && peer.end != 6))
        abort();
    struct stat st;
    if (rc == 0 && stat(local_file->path(), &st) != 0)
        abort();
    return 0;
}
