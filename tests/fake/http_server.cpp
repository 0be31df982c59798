/*
 * Plays scripted replies over a loopback socket from a thread of its own. The constructor opens
 * the port and starts serve(), which takes one connection per script and leaves reading, replying
 * and closing to serve_one(). The test's thread follows progress by polling flags and requests
 * that both threads access under lock_. The destructor raises stop_, which the server's waits
 * check, and joins the thread.
 */
#include "fake/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longest wait of the server thread for any one event.
constexpr int kServerWaitMs = 10000;
constexpr int kPollStepMs = 50;

// Port 0 lets the system pick a free port, and getsockname reads the choice back. On failure the
// result is -1 and *port is left untouched, so a caller's initial 0 stands.
int listen_local(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Waits for fd to become readable in small steps so stop is seen promptly.
// 1 readable, 0 stopped or timed out.
template <typename StopFn>
int wait_readable(int fd, int timeout_ms, StopFn stopped)
{
    // Counts nominal steps, not measured time: 120 ms is polled as 50, 50 and 20. With a timeout
    // of 0 the body does not run, so neither stopped nor fd is looked at.
    for (int waited = 0; waited < timeout_ms; waited += kPollStepMs) {
        if (stopped())
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, std::min(kPollStepMs, timeout_ms - waited));
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return 0;
    }
    return 0;
}

} // namespace

FakeHttpServer::FakeHttpServer(Script script)
    : FakeHttpServer(std::vector<Script>{std::move(script)})
{
}

FakeHttpServer::FakeHttpServer(std::vector<Script> scripts)
    : FakeHttpServer(std::move(scripts), nullptr)
{
}

FakeHttpServer::FakeHttpServer(std::vector<Script> scripts, Answer answer)
    : scripts_(std::move(scripts)), answer_(std::move(answer))
{
    // Bound before the thread starts, so port() is final once the constructor returns and an early
    // connect waits in the backlog. If this fails, no thread runs and port() stays 0.
    listen_fd_ = listen_local(&port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    // Joined before listen_fd_ is read, because serve() closes that descriptor itself and stores
    // -1.
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void FakeHttpServer::release()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
    }
}

std::string FakeHttpServer::request(int timeout_ms) { return request_at(0, timeout_ms); }

std::string FakeHttpServer::request_at(size_t i, int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    wait_polling(g, timeout_ms, [this, i] { return requests_.size() > i; });
    // Checked again because the wait may have timed out. A connection that ended without sending a
    // byte is recorded as an empty string too.
    return i < requests_.size() ? requests_[i] : std::string();
}

size_t FakeHttpServer::connections()
{
    std::lock_guard<std::mutex> g(lock_);
    return accepted_count_;
}

bool FakeHttpServer::wait_accepted(int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    return wait_polling(g, timeout_ms, [this] { return accepted_; });
}

bool FakeHttpServer::wait_client_closed(int timeout_ms)
{
    std::unique_lock<std::mutex> g(lock_);
    // serve() clears the flag at each accept, so it speaks for the latest connection.
    return wait_polling(g, timeout_ms, [this] { return client_closed_; });
}

int FakeHttpServer::closed_port()
{
    int port = 0;
    int fd = listen_local(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

void FakeHttpServer::serve()
{
    auto stopped = [this] {
        std::lock_guard<std::mutex> g(lock_);
        return stop_;
    };
    for (const Script &script : scripts_) {
        if (wait_readable(listen_fd_, kServerWaitMs, stopped) != 1)
            break;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            break;
        {
            std::lock_guard<std::mutex> g(lock_);
            accepted_ = true;
            accepted_count_++;
            client_closed_ = false;
        }
        serve_one(fd, script);
    }
    // No script left: further connections are refused.
    close(listen_fd_);
    listen_fd_ = -1;
}

void FakeHttpServer::serve_one(int fd, const Script &script)
{
    auto stopped = [this] {
        std::lock_guard<std::mutex> g(lock_);
        return stop_;
    };
    // The request: everything up to the first CR LF CR LF.
    std::string req;
    char buf[4096];
    // The end mark may be split over two reads, so the whole of req is searched. A timeout, a
    // closed client or the size limit leaves a partial request, which is still recorded and
    // answered.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        if (wait_readable(fd, kServerWaitMs, stopped) != 1)
            break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        req.append(buf, static_cast<size_t>(n));
    }
    {
        std::unique_lock<std::mutex> g(lock_);
        // Recorded before the hold, so a test can inspect the request and only then call
        // release(). Without a release the reply goes out after kServerWaitMs.
        requests_.push_back(req);
        request_done_ = true;
        if (script.wait_release)
            wait_polling(g, kServerWaitMs, [this] { return released_ || stop_; });
    }

    const std::string reply = answer_ ? answer_(req) : script.reply;
    // Sends up to `end` whole; false when the client is gone.
    size_t sent = 0;
    auto send_to = [&](size_t end) {
        while (sent < end) {
            ssize_t n = send(fd, reply.data() + sent, end - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    };
    const size_t size = reply.size();
    // With a reply of 100 bytes, drip_from 40 and drip_bytes 25, sent goes 40, 65, 90, 100. The
    // min calls keep offsets beyond the reply from reading past its end.
    if (script.drip_bytes == 0) {
        send_to(size);
    } else if (send_to(std::min(script.drip_from, size))) {
        // A client that closes (or sends) ends the drip at once.
        while (sent < size && send_to(std::min(sent + script.drip_bytes, size))) {
            if (wait_readable(fd, script.drip_gap_ms, stopped) == 1 || stopped())
                break;
        }
    }

    // Tested first, so a reset wins whatever close_after says.
    if (script.reset_after) {
        // A zero linger time makes the close send a reset.
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else if (!script.close_after) {
        // Hold the connection until the client closes it (recv gives 0).
        while (wait_readable(fd, kServerWaitMs, stopped) == 1) {
            // Further bytes from the client are read and dropped; each one restarts the wait. A
            // receive error counts as closed as well, while a stop or time-out leaves
            // client_closed_ false.
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                std::lock_guard<std::mutex> g(lock_);
                client_closed_ = true;
                break;
            }
        }
    }
    close(fd);
}
