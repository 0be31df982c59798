// A stand-in for the platform on 127.0.0.1: listens on a port the system
// chooses, accepts one connection at a time, sends scripted bytes, reads and
// keeps what the daemon sends, and ends the connection in an orderly way or
// with a reset. Every call is bounded in time. Used from one test thread;
// reading may run on a second thread while the first one sends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LoopbackPeer {
public:
    // Listening at once; port() is 0 when that failed. A receive buffer size
    // other than 0 is set before listening, so that a test can let the daemon
    // send that much without reading.
    explicit LoopbackPeer(int rcvbuf_bytes = 0);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int port() const { return port_; }

    // Accepts the next connection (closing a previous one). False on time-out.
    bool accept_client(int timeout_ms = 5000);
    // Sends all bytes on the accepted connection. False on failure.
    bool send_bytes(const std::vector<uint8_t> &bytes);
    // Reads until `count` bytes arrived, the connection ended or timeout_ms
    // passed; returns what arrived.
    std::vector<uint8_t> read_bytes(size_t count, int timeout_ms = 5000);
    // Ends the accepted connection with FIN.
    void close_client();
    // Ends the accepted connection with RST (linger 0).
    void reset_client();
    // Closes the listening socket: later connects to port() are refused.
    void stop_listening();

private:
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int port_ = 0;
};

// A server on 127.0.0.1 that never answers a connect: its accept queue is
// full of connections nobody accepts, so the kernel drops every later SYN
// and a connect hangs until its own bound. port() is 0 when it could not be
// set up.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
};
