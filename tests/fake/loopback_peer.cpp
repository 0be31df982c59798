/*
 * Provides two loopback TCP endpoints for connection tests. LoopbackPeer holds a listening socket
 * and at most one accepted client; accept_client() must succeed before bytes can be sent or read,
 * and a descriptor of -1 means closed. SilentListener instead fills its accept queue with
 * connections of its own and keeps them open until it is destroyed, so that later connects get no
 * answer.
 */
#include "fake/loopback_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Taken from the steady clock, so a step of the wall clock cannot stretch or cut a deadline.
int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

LoopbackPeer::LoopbackPeer(int rcvbuf_bytes)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return;
    // Set on the listening socket because accepted sockets inherit the size, and before listen
    // because TCP settles its window scale in the handshake.
    if (rcvbuf_bytes > 0)
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_bytes, sizeof(rcvbuf_bytes));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        stop_listening();
        return;
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackPeer::~LoopbackPeer()
{
    close_client();
    stop_listening();
}

bool LoopbackPeer::accept_client(int timeout_ms)
{
    // The old client goes first even if no new one arrives, so after a time-out client_fd_ is -1.
    close_client();
    if (listen_fd_ < 0)
        return false;
    struct pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return false;
    client_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_fd_ >= 0;
}

bool LoopbackPeer::send_bytes(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which would end the test process.
        ssize_t n = send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> LoopbackPeer::read_bytes(size_t count, int timeout_ms)
{
    std::vector<uint8_t> out;
    const int64_t deadline = now_ms() + timeout_ms;
    uint8_t buf[16384];
    while (out.size() < count && client_fd_ >= 0) {
        // Recomputed on each pass, so bytes that trickle in cannot stretch the total wait past
        // timeout_ms.
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {client_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        // Asks for no more than is still missing: with count 20000 and 16384 bytes read, want is
        // 3616. Later bytes stay in the socket for the next call.
        size_t want = count - out.size() < sizeof(buf) ? count - out.size() : sizeof(buf);
        ssize_t n = recv(client_fd_, buf, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void LoopbackPeer::close_client()
{
    if (client_fd_ >= 0)
        close(client_fd_);
    client_fd_ = -1;
}

void LoopbackPeer::reset_client()
{
    if (client_fd_ < 0)
        return;
    struct linger lg = {1, 0};
    setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close_client();
}

void LoopbackPeer::stop_listening()
{
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

SilentListener::SilentListener()
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 0) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return;
    // A backlog of 0 still queues one connection; a few more make sure the
    // queue is full whatever the kernel rounds it to.
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // The socket is non-blocking, so this returns at once even when the queue is already full.
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        fillers_.push_back(fd);
    }
    // The fillers' handshakes complete on the loopback within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set last, so the early returns above leave port() at 0.
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener()
{
    for (int fd : fillers_)
        close(fd);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}
