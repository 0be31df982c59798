// A fake HTTP server on 127.0.0.1 for the download and upgrade tests. It
// accepts one connection per script, in order (after the last one the port
// refuses connections), records the request bytes up to the first
// CR LF CR LF, sends a scripted reply (at once, or from a given offset on
// in small pieces with pauses between them, as a slow server does) and then
// either closes at once or holds the connection open until the client
// closes it (so a test can see that the client closed its end, or make the
// client time out).
//
// The reply bytes are written by the test by hand, never with the client's
// code. Every wait is bounded; the destructor stops the server thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeHttpServer {
public:
    struct Script {
        std::string reply;          // bytes sent once the request has arrived
        bool close_after = true;    // close after the reply; else hold until the client closes
        bool wait_release = false;  // hold the reply back until release()
        bool reset_after = false;   // end with a reset (RST) instead of a close
        // Drip: the reply from byte drip_from on goes out drip_bytes at a
        // time, drip_gap_ms of real time apart (drip_bytes 0: all at once).
        size_t drip_from = 0;
        size_t drip_bytes = 0;
        int drip_gap_ms = 0;
    };
    // What a server makes of a request's bytes: the reply (a server that
    // honours Range, or serves a file that changes); called on the server's
    // thread.
    using Answer = std::function<std::string(const std::string &request)>;

    explicit FakeHttpServer(Script script);
    // One script per connection, in order.
    explicit FakeHttpServer(std::vector<Script> scripts);
    // The same, each reply made by answer from the request instead of the
    // scripts' own.
    FakeHttpServer(std::vector<Script> scripts, Answer answer);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer &) = delete;
    FakeHttpServer &operator=(const FakeHttpServer &) = delete;

    // The listening port (bound to 127.0.0.1, chosen by the system).
    int port() const { return port_; }
    // Lets a reply held by wait_release go out.
    void release();
    // The request bytes received, once the server has read them (waits at
    // most timeout_ms for them).
    std::string request(int timeout_ms = 3000);
    // The request bytes of connection i (from 0); empty when it never came
    // (waits at most timeout_ms).
    std::string request_at(size_t i, int timeout_ms = 3000);
    // The number of connections accepted so far.
    size_t connections();
    // Whether a connection was accepted (waits at most timeout_ms).
    bool wait_accepted(int timeout_ms);
    // Whether the client closed its end after the reply (hold mode; waits at
    // most timeout_ms).
    bool wait_client_closed(int timeout_ms);

    // A port on 127.0.0.1 on which nothing listens.
    static int closed_port();

private:
    // Waits until pred (read with lock_ held) holds, at most timeout_ms; the
    // lock is released between two looks, 2 ms apart. Not a condition
    // variable: where the C library lacks the clock-choosing wait
    // (uClibc-ng), libstdc++'s timed wait returns at once and, retried,
    // holds the lock so much that the server's thread starves on it.
    template <typename Pred>
    static bool wait_polling(std::unique_lock<std::mutex> &g, int timeout_ms, Pred pred)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            g.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            g.lock();
        }
        return true;
    }
    void serve();
    void serve_one(int fd, const Script &script);

    std::vector<Script> scripts_;
    Answer answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex lock_;  // guards everything below
    bool stop_ = false;
    bool released_ = false;
    bool accepted_ = false;
    bool request_done_ = false;
    bool client_closed_ = false;
    std::vector<std::string> requests_;
    size_t accepted_count_ = 0;
    std::thread thread_;
};
