/*
 * Sends the process's log through a pair of loopback UDP sockets and keeps each entry with its
 * time. The constructor starts read_loop() on its own thread and only then points the log at
 * write_fd_. That thread takes datagrams from read_fd_, converts their kernel stamps to the
 * monotonic clock and appends them to entries_ under lock_, where entries() and messages() copy
 * them. The destructor restores the log before it stops the thread.
 */
#include "fake/stamped_log.h"

#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake/environment.h"

namespace fake {

static int64_t ms_of(const struct timespec &ts)
{
    // Fractions of a millisecond are cut off: 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The message of one entry: after the prefix's "): ", before the reset.
static std::string message_of(const std::string &entry)
{
    size_t start = entry.find("): ");
    // Without the prefix mark the message starts at the first byte, and without the reset it runs
    // to the end.
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = entry.find("\033[0m\n", start);
    return entry.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

StampedLog::StampedLog()
{
    read_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    write_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int one = 1;
    // As much room as the system gives, so a reader that runs late loses
    // nothing.
    int room = 8 << 20;
    if (read_fd_ < 0 || write_fd_ < 0 ||
        bind(read_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(read_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        setsockopt(read_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) != 0 ||
        setsockopt(read_fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one)) != 0 ||
        setsockopt(read_fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)) != 0 ||
        connect(write_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        // Without a capture the log stays where it was and nothing is read:
        // the rules on it see an empty log, marked lost.
        dropped_ = 1;
        return;
    }
    struct timespec wall, mono;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Computed before the thread starts, since read_loop() uses the value without a lock.
    wall_minus_mono_ms_ = ms_of(wall) - ms_of(mono);
    thread_ = std::thread([this] { read_loop(); });
    previous_fd_ = set_log_fd(write_fd_);
}

StampedLog::~StampedLog()
{
    if (thread_.joinable()) {
        // Restored first so that no new entry joins the queue. read_loop() looks at stop_ only
        // when poll reports nothing to read, so entries already queued are still collected.
        set_log_fd(previous_fd_);
        stop_ = true;
        thread_.join();
    }
    if (write_fd_ >= 0)
        close(write_fd_);
    if (read_fd_ >= 0)
        close(read_fd_);
}

void StampedLog::read_loop()
{
    // Entries are at most kLogEntryMax bytes; room to spare.
    char buf[8192];
    char control[256];
    for (;;) {
        pollfd p{read_fd_, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) {
            if (stop_)
                return;
            continue;
        }
        iovec iov{buf, sizeof(buf)};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(read_fd_, &m, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        Entry e;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Stands only when the datagram carries no kernel stamp.
        e.real_ms = ms_of(now);
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                struct timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                // If the wall clock read 1000000 ms and the monotonic clock 4000 ms at the start,
                // the difference is 996000, and a stamp of 1002500 becomes 6500.
                e.real_ms = ms_of(ts) - wall_minus_mono_ms_;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t dropped;
                memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
                // The kernel reports a running total for the socket, so the value replaces the old
                // one instead of being added.
                dropped_ = dropped;
            }
        }
        e.text = message_of(std::string(buf, static_cast<size_t>(n)));
        std::lock_guard<std::mutex> hold(lock_);
        entries_.push_back(std::move(e));
    }
}

std::vector<StampedLog::Entry> StampedLog::entries() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
}

std::string StampedLog::messages() const
{
    std::string out;
    std::lock_guard<std::mutex> hold(lock_);
    for (const Entry &e : entries_) {
        out += e.text;
        out.push_back('\x1f');
    }
    return out;
}

}  // namespace fake
