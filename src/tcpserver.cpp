// The connection to the platform: lifecycle, the receiver and dispatcher
// threads, and the locked send.
//
// Design note. The two threads wait instead of polling: the receiver sleeps
// in poll() on the socket and on a wake pipe that close/destroy write to
// after setting stop_flag, the dispatcher sleeps on the queue's condition
// variable, which every push and every stop signals (bounded only as a
// safety net, kDispatcherIdleMs). So an idle gateway is not woken for
// nothing, and a frame reaches the handler as soon as it is read.
// Every transport thread is joined by close_tcp_server (or by the next
// new_tcp_server) after it has said it ended, so no lock or queue of one
// connection is re-created while a thread of the previous one still uses it.
//
// Variables touched by more than one thread, and what guards them:
// - mTcpConnectServer: see tcpserver.h.
// - io_created: set once by new_tcp_server under life_lock, before io_ready
//   is first set; io_lock is never destroyed afterwards.
// - conn_serial: atomic; counted up by new_tcp_server under life_lock, read
//   by the dispatcher at its start and by sendData under io_lock.
// - io_ready: atomic; set by new_tcp_server, cleared by new_tcp_server and
//   destroy_tcp_server (under life_lock), read by init_tcp_sender.
// - connects_cancelled: atomic; written by cancel_tcp_connect, read by
//   connecting threads.
// - wake_fds: opened by running and closed by close_tcp_server or
//   new_tcp_server under life_lock, only while no receiver uses them; the
//   receiver reads wake_fds[0] once at its start.
// - transport_threads, threads_alive: guarded by thread_lock; thread_ended
//   is broadcast when a thread ends.
// The guards are annotations too (GUARDED_BY, REQUIRES; common.h), which
// clang's thread-safety analysis checks.
// Lock order: life_lock, then thread_lock, io_lock or the queue's lock.
// life_lock serialises the lifecycle calls against each other only; no
// transport thread takes it (no handler calls a lifecycle routine). It is
// held across close's pause and its bounded wait on purpose: a second close
// from the stop sequence must wait for the first one. thread_lock, io_lock
// and the queue's lock are never held together.
#include "tcpserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "locks.h"
#include "log.h"
#include "clock.h"
#include "common.h"
#include "net.h"
#include "frame.h"
#include "tcpqueue.h"

static const char kLogModule[] = "tcpserver";

TcpServer mTcpConnectServer;

static PlugMutex life_lock;
static int io_created GUARDED_BY(life_lock);
// Number of the current connection, counted up by every new_tcp_server. A
// network-error report counts only for the connection it came from while
// that one is current and not being closed; see report_network_error.
static std::atomic<uint32_t> conn_serial{0};
static std::atomic<int32_t> io_ready{0};
static int wake_fds[2] GUARDED_BY(life_lock) = {-1, -1};

enum { kDispatcher = 0, kReceiver = 1, kThreadRoles = 2 };

struct TransportThread {
    pthread_t tid;
    int32_t started;  // created and not yet joined or forgotten
    int32_t ended;    // the thread said it ended; joining it is immediate
};

static PlugMutex thread_lock;
static pthread_cond_t thread_ended;
static pthread_once_t thread_ended_once = PTHREAD_ONCE_INIT;
static TransportThread transport_threads[kThreadRoles] GUARDED_BY(thread_lock);
static int threads_alive GUARDED_BY(thread_lock);

// Bound of one idle wait of the dispatcher. Every push and every stop
// (wake_threads) ends the wait, so the bound is only a safety net, long
// enough that an idle daemon does not wake for nothing.
static constexpr unsigned kDispatcherIdleMs = 60000;

// ---- Helpers ---------------------------------------------------------------

static void thread_ended_init() { clock_cond_init(&thread_ended); }

// A network error of connection `serial` reaches the handler as a call
// without a frame. A report of a connection that the cycle has left (a newer
// one was prepared) or is closing (stop_flag set) is dropped: that
// connection's end is expected and must not break the one in use.
static void report_network_error(uint32_t serial)
{
    if (serial != conn_serial.load() || mTcpConnectServer.stop_flag.load() != 0)
        return;
    FrameHandler handler = mTcpConnectServer.handler.load(std::memory_order_acquire);
    if (handler == nullptr)
        return;
    handler(mTcpConnectServer.handler_context.load(), nullptr, nullptr, nullptr);
}

// Closes the socket, if any. io_lock must exist.
static void close_socket()
{
    mTcpConnectServer.io_lock.lock();
    int fd = mTcpConnectServer.sock_fd.load();
    if (fd != 0)
        close(fd);
    mTcpConnectServer.sock_fd.store(0);
    mTcpConnectServer.io_lock.unlock();
}

// Called after stop_flag was set.
static void wake_threads() REQUIRES(life_lock)
{
    if (wake_fds[1] >= 0) {
        const char byte = 1;
        // The pipe is never drained, so one byte keeps it readable for good;
        // a full pipe is readable already.
        ssize_t ignored = write(wake_fds[1], &byte, 1);
        (void)ignored;
    }
    tcpqueue_wake();
}

// Called once no receiver uses the pipe.
static void close_wake_pipe() REQUIRES(life_lock)
{
    for (int &fd : wake_fds) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

static int open_wake_pipe() REQUIRES(life_lock)
{
    if (wake_fds[0] >= 0)
        return 0;
    if (pipe(wake_fds) != 0) {
        wake_fds[0] = wake_fds[1] = -1;
        return errno;
    }
    for (int fd : wake_fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return 0;
}

// The last thing a transport thread does.
static void transport_thread_end(int role)
{
    thread_lock.lock();
    TransportThread &t = transport_threads[role];
    if (t.started && pthread_equal(t.tid, pthread_self()))
        t.ended = 1;
    threads_alive--;
    pthread_cond_broadcast(&thread_ended);
    thread_lock.unlock();
}

// Waits up to bound_ms for every transport thread to end and joins those
// that did. Never called on a transport thread (no handler closes its own
// connection). Returns the number of transport threads still alive.
static int transport_reap(int bound_ms)
{
    pthread_once(&thread_ended_once, thread_ended_init);
    thread_lock.lock();
    struct timespec deadline = clock_deadline_ms(bound_ms);
    while (threads_alive > 0) {
        if (thread_lock.timed_wait(&thread_ended, &deadline) == ETIMEDOUT)
            break;
    }
    for (TransportThread &t : transport_threads) {
        if (t.started && t.ended) {
            pthread_join(t.tid, nullptr);
            t.started = 0;
            t.ended = 0;
        }
    }
    int left = threads_alive;
    thread_lock.unlock();
    return left;
}

// ---- Resolution and connection ---------------------------------------------

int get_server_ip(const char *host, char *out)
{
    if (out != nullptr)
        out[0] = '\0';
    // The host comes from the configuration file and the official name from
    // the resolver: both are logged escaped.
    char shown[kLogEscapedSize];
    if (host == nullptr || out == nullptr) {
        LOGI("######## gethostbyname error for host:%s\n",
             host ? log_escape(host, strlen(host), shown, sizeof(shown)) : "");
        return -1;
    }

    // The lookup is common's, the one the download and the configuration
    // check use: reentrant (the download may resolve on another thread at
    // the same time), and it grows its buffer for a name with many
    // addresses.
    NetAddress found;
    const int rc = net_resolve(host, &found, nullptr);
    if (rc == kNetResolveFailed) {
        LOGI("######## gethostbyname error for host:%s\n",
             log_escape(host, strlen(host), shown, sizeof(shown)));
        return -1;
    }
    if (rc == 0) {
        LOGI("######## hostname: %s\n",
             log_escape(found.name, strlen(found.name), shown, sizeof(shown)));
        struct in_addr addr;
        addr.s_addr = found.ipv4;
        if (inet_ntop(AF_INET, &addr, out, kServerIpSize) == nullptr)
            out[0] = '\0';
        LOGI("######## ip: %s\n", out);
    }
    if (out[0] == '\0') {
        LOGI_LINE("######## server_ip is empty.");
        return -2;
    }
    return 0;
}

int new_tcp_server(const char *host, int port)
{
    TcpServer &s = mTcpConnectServer;
    // Resolved before life_lock is taken: a lookup can take as long as the
    // resolver likes, and a close from the stop sequence must not wait
    // behind it.
    char ip[kResolveBufSize] = {0};
    const int resolved = get_server_ip(host, ip);

    life_lock.lock();

    // Threads of the previous connection have normally been joined by its
    // close; a destroy without close, or a handler that did not return in
    // time, leaves them for here.
    if (transport_reap(kThreadRecheckMs) > 0) {
        life_lock.unlock();
        LOGI_LINE("######## ERROR: new_tcp_server: a thread of the previous connection still runs");
        return EBUSY;
    }
    close_wake_pipe();
    if (io_created)
        close_socket();
    io_ready.store(0);
    conn_serial.fetch_add(1);

    memset(s.server_ip, 0, sizeof(s.server_ip));
    s.server_port = port;
    s.sock_fd.store(0);
    s.stop_flag.store(0);

    int rc = tcpqueue_init();
    if (rc != 0) {
        life_lock.unlock();
        LOGI("######## ERROR: pthread_mutex_init failed: errno: %d \n\n", rc);
        return rc;
    }

    if (resolved != 0) {
        life_lock.unlock();
        LOGI_LINE("######## ERROR: get_server_ip failed.\n");
        return resolved;
    }
    text_copy(s.server_ip, ip, sizeof(s.server_ip));

    // io_lock is created once and kept: a sender on another thread may still
    // be on its way to it when a connection is destroyed.
    if (!io_created) {
        rc = s.io_lock.init();
        if (rc != 0) {
            life_lock.unlock();
            LOGI("######## ERROR: pthread_mutex_init failed: errno: %d \n\n", rc);
            return rc;
        }
        io_created = 1;
    }
    io_ready.store(1);
    life_lock.unlock();
    return 0;
}

// ---- Cancelling connects ---------------------------------------------------
//
// A stop must not wait for a connect that the platform leaves hanging (a
// link server whose accept queue is full answers no SYN for the whole
// connect bound). While connects are cancelled, a new one fails and one in
// progress ends at its next look at the flag, which common's net_connect
// takes every tenth of a second. Only a connect in progress wakes this way;
// an idle daemon does not.

static std::atomic<int32_t> connects_cancelled{0};

void cancel_tcp_connect(int cancel) { connects_cancelled.store(cancel ? 1 : 0); }

int init_tcp_sender()
{
    TcpServer &s = mTcpConnectServer;
    if (!io_ready.load()) {
        // No successful new_tcp_server since the last destroy: there is no
        // usable io_lock and no resolved address.
        LOGI("can not connect to %s:%d \n", s.server_ip, s.server_port);
        return -1;
    }
    close_socket();

    // Never descriptor 0, which sock_fd reads as "no socket" (net_socket).
    int fd = net_socket();
    if (fd < 0) {
        LOGI("Tcp socket() fail.");
        return -1;
    }
    LOGI("init_tcp_sender() - connecting to %s\n", s.server_ip);

    int32_t reuse = 1;
    int32_t sndbuf = kSendBufBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) {
        LOGI_LINE("init_tcp_sender(), setsockopt() - error");
        close(fd);
        return -1;
    }

    // Non-blocking from here on: the connect waits in poll, and the
    // transport threads never block on the socket.
    int on = 1;
    ioctl(fd, FIONBIO, &on);
    struct in_addr addr;
    bool addr_ok = inet_aton(s.server_ip, &addr) != 0 && s.server_port >= 0 &&
                   s.server_port <= 65535;
    if (!addr_ok ||
        net_connect(fd, addr.s_addr, s.server_port, kConnectTimeoutMs, &connects_cancelled) != 0) {
        const int err = addr_ok ? errno : EINVAL;
        LOGI("can not connect to %s:%d \n", s.server_ip, s.server_port);
        // One line of our own after the prescribed one: why.
        LOGI("connect to %s:%d failed: %s", s.server_ip, s.server_port, strerror(err));
        close(fd);
        return -1;
    }
    LOGI("init_tcp_sender() - connected to %s\n", s.server_ip);

    // The connect ran without io_lock; a socket installed meanwhile (a
    // second caller) is closed rather than leaked.
    s.io_lock.lock();
    int old = s.sock_fd.load();
    if (old != 0)
        close(old);
    s.sock_fd.store(fd);
    s.io_lock.unlock();
    return 0;
}

int close_tcp_server()
{
    TcpServer &s = mTcpConnectServer;
    life_lock.lock();
    s.stop_flag.store(1);
    wake_threads();
    // The pause the platform side has always been given; the threads have
    // normally ended long before it is over.
    clock_sleep_s(1);
    int left = transport_reap(kThreadEndWaitMs);
    if (io_created)
        close_socket();
    if (left == 0) {
        tcpqueue_destroy();
        close_wake_pipe();
    }
    life_lock.unlock();
    if (left > 0)
        LOGI("######## %d transport thread(s) still running, receive queue kept\n", left);
    return 0;
}

int destroy_tcp_server()
{
    life_lock.lock();
    mTcpConnectServer.stop_flag.store(1);
    wake_threads();
    io_ready.store(0);
    life_lock.unlock();
    return 0;
}

// ---- Transport threads -----------------------------------------------------

// Sleeps until the socket is readable or closed, or the wake pipe says stop.
static void recv_wait(int fd, int wake_fd)
{
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (wake_fd < 0) {
        poll(p, 1, 100);  // no wake pipe: fall back to checking now and then
        return;
    }
    poll(p, 2, -1);
}

// The receiver's end of the wake pipe, read once at its start without
// life_lock: running() opened the pipe before it created the thread, and
// nobody closes it before the receiver has ended.
static int receiver_wake_fd() NO_THREAD_SAFETY_ANALYSIS { return wake_fds[0]; }

static void *recv_handle(void *)
{
    TcpServer &s = mTcpConnectServer;
    LOGI_LINE(">>>>>>recv_handle");
    const int wake_fd = receiver_wake_fd();
    uint8_t piece[kRecvPieceBytes];

    while (s.stop_flag.load() == 0) {
        s.io_lock.lock();
        int fd = s.sock_fd.load();
        ssize_t n = -1;
        int err = EBADF;
        if (fd > 0) {
            n = recv(fd, piece, sizeof(piece), MSG_DONTWAIT);
            err = errno;
        }
        s.io_lock.unlock();

        if (n > 0) {
            tcpqueue_push(piece, static_cast<int>(n));  // a piece that does not fit is lost
            continue;
        }
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            recv_wait(fd, wake_fd);
            continue;
        }
        if (n < 0 && err == EINTR)
            continue;
        // An orderly close by the platform (n == 0, logged as errno 0) ends
        // the connection like any failure: nothing more can arrive on it.
        // The dispatcher reports it once it has handled every frame that
        // came before it: a login_ack followed at once by the close must
        // take effect first.
        LOGI("net error errno %d\n", n == 0 ? 0 : err);
        tcpqueue_end();
        break;
    }
    close_socket();
    LOGI("########pthread_exit at [%s] %d \n\n", "recv_handle", __LINE__);
    transport_thread_end(kReceiver);
    return nullptr;
}

static void *response_handle(void *)
{
    TcpServer &s = mTcpConnectServer;
    FrameHead head;
    uint8_t opt[kFrameBufSize];
    uint8_t body[kFrameBufSize];
    // Fixed for the thread's life: new_tcp_server counts up only once the
    // threads of the connection have ended.
    const uint32_t serial = conn_serial.load();

    while (s.stop_flag.load() == 0) {
        int rc = tcpqueue_pop(&head, opt, body);
        if (rc == kTcpQueueEnded) {
            // The receiver found the end of the stream; every frame before
            // it has been handled.
            report_network_error(serial);
            continue;
        }
        if (rc != 0) {
            unsigned idle_ms = clock_scaled_ms(kDispatcherIdleMs);
            tcpqueue_wait(idle_ms > 0 ? static_cast<int>(idle_ms) : 1);
            continue;
        }
        if (frame_kind(head.kind_flag) == kKindLoginLinkAck)
            LOGI("login_status or connnect ack len = %d,%d\n", head.body_len, head.optlen);
        FrameHandler handler = s.handler.load(std::memory_order_acquire);
        if (handler != nullptr)
            handler(s.handler_context.load(), &head, opt, body);
    }
    LOGI("########pthread_exit at [%s] %d \n\n", "response_handle", __LINE__);
    transport_thread_end(kDispatcher);
    return nullptr;
}

// Creates one transport thread and records it.
static int start_thread(int role, void *(*routine)(void *), pthread_t *tid) REQUIRES(life_lock)
{
    pthread_once(&thread_ended_once, thread_ended_init);
    // thread_lock is held across the creation so that the thread cannot say
    // it ended before it is recorded.
    thread_lock.lock();
    int rc = pthread_create(tid, nullptr, routine, nullptr);
    if (rc == 0) {
        transport_threads[role].tid = *tid;
        transport_threads[role].started = 1;
        transport_threads[role].ended = 0;
        threads_alive++;
    }
    thread_lock.unlock();
    return rc;
}

int running()
{
    TcpServer &s = mTcpConnectServer;
    LOGI_LINE("TcpServer::running");
    life_lock.lock();

    thread_lock.lock();
    int busy = threads_alive;
    thread_lock.unlock();
    int rc = busy > 0 ? EBUSY : open_wake_pipe();
    pthread_t tid;
    if (rc == 0)
        rc = start_thread(kDispatcher, response_handle, &tid);
    if (rc != 0) {
        life_lock.unlock();
        LOGI("Unable to create a thread for TCP server accept on port [%d], %s \n",
             s.server_port, strerror(rc));
        return rc;
    }
    LOGI("Thread #%ld has been created to accept on port [%d] \n", static_cast<long>(tid),
         s.server_port);

    rc = start_thread(kReceiver, recv_handle, &tid);
    life_lock.unlock();
    if (rc != 0) {
        LOGI("Unable to create a thread for TCP server recv on port [%d], %s \n",
             s.server_port, strerror(rc));
        return rc;
    }
    LOGI("Thread #%ld has been created to recv on port [%d] \n", static_cast<long>(tid),
         s.server_port);
    return 0;
}

int set_frame_handler(uint32_t context, FrameHandler handler)
{
    mTcpConnectServer.handler_context.store(context);
    mTcpConnectServer.handler.store(handler, std::memory_order_release);
    return 0;
}

// ---- Sending ---------------------------------------------------------------

// A frame is sent whole or the connection is broken. A frame of which
// nothing went out (the socket stayed full, or a send error other than a
// broken connection) is dropped and the connection kept: the platform has
// lost one frame, and the time-outs decide. Once part of a frame went out,
// the stream stays readable for the platform only if the rest follows; if
// it cannot, the connection is shut for writing, so no later frame lands
// behind the cut one, and the failure is a network error. io_lock is held
// for the whole buffer, so that no frame of another thread lands between
// two pieces of this one; therefore a failing send is never retried in a
// loop: only EINTR and a full socket (for at most kSendFullWaitMs) are
// waited out.
int sendData(const uint8_t *data, int len)
{
    TcpServer &s = mTcpConnectServer;
    if (s.sock_fd.load() <= 0)
        return -1;
    if (len < 0 || (len > 0 && data == nullptr))
        return -1;

    int err = 0;           // the send's error number when it failed
    bool stalled = false;  // the socket stayed full for kSendFullWaitMs
    int64_t full_since_ms = -1;
    int sent = 0;
    s.io_lock.lock();
    // The receiver closes the socket only under io_lock, so fd stays valid
    // for the whole loop.
    const int fd = s.sock_fd.load();
    const uint32_t serial = conn_serial.load();
    while (fd > 0 && sent < len) {
        int chunk = len - sent < kSendBufBytes ? len - sent : kSendBufBytes;
        ssize_t n = send(fd, data + sent, static_cast<size_t>(chunk), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<int>(n);
            full_since_ms = -1;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            break;
        }
        int64_t now = clock_mono_ms();
        if (full_since_ms < 0)
            full_since_ms = now;
        int64_t left = kSendFullWaitMs - (now - full_since_ms);
        if (left <= 0) {
            stalled = true;
            break;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    const bool cut = sent > 0 && sent < len;
    if (cut && fd > 0)
        shutdown(fd, SHUT_WR);
    s.io_lock.unlock();

    if (fd <= 0)
        return -1;  // closed by the receiver meanwhile; it reported it
    if (sent == len)
        return 0;
    const bool fatal = err == ECONNRESET || err == ENOTSOCK || err == EPIPE;
    if (stalled && cut)
        LOGI("send stalled after %d of %d bytes\n", sent, len);
    else if (err != 0)
        LOGI("send error no =%d", err);
    if (fatal || cut)
        report_network_error(serial);
    return -1;
}
