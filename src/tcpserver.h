// tcpserver: the one client connection of the daemon, mTcpConnectServer, its
// two transport threads and the locked send.
//
// Despite its name the daemon is the connecting side. One connection lives
// at a time: first to the login server, then to each link server, each time
// through the same cycle:
//   new_tcp_server -> init_tcp_sender -> running -> close_tcp_server
//   -> destroy_tcp_server.
// The receiver thread (recv_handle) waits for the socket to become readable,
// reads and appends to the receive queue (tcpqueue.h); the dispatcher thread
// (response_handle) cuts frames out of the queue and hands each to the
// registered FrameHandler. A receive failure, an orderly close by the
// platform, a fatal send failure and a frame cut short by a failing send are
// reported to the handler as a network error: no header, opt and body null.
// Only the current connection reports: once the next new_tcp_server has run,
// or while close_tcp_server or destroy_tcp_server is at work, a failure of
// the old connection is expected and dropped. sendData is the locked send
// used by every protocol message. Frames are neither parsed nor checked
// here beyond their lengths.
//
// Threads:
// - new_tcp_server, init_tcp_sender, running, close_tcp_server and
//   destroy_tcp_server: the thread that runs a connection cycle (the engine's
//   owner thread, or the main thread at start and stop). close and destroy
//   may also come from another thread at the same time (the stop sequence);
//   the lifecycle calls are serialised among themselves. Never from a
//   transport thread: the handler does not close its own connection.
// - set_frame_handler: the engine, before running (so that no report of a
//   new connection finds no handler).
// - sendData: any thread, the dispatcher (acks sent by the handler) included.
// - The handler runs on the dispatcher thread for frames and for the report
//   of a receive failure or close (after every frame that arrived before
//   it), and on the sending thread for a send failure. No lock of this
//   module is held while it runs.
//
// Shared fields of mTcpConnectServer and what guards them:
// - server_ip, server_port: written by new_tcp_server only, while no
//   transport thread runs.
// - sock_fd: written under io_lock (new_tcp_server also clears it while no
//   transport thread runs); sendData's first test reads it unlocked.
// - stop_flag: atomic; set by close/destroy, cleared by new_tcp_server, read
//   by the transport threads.
// - handler, handler_context: atomics written by set_frame_handler only.
// - io_lock: serialises every socket call on sock_fd (connect's install of
//   the socket, each receive, each whole sendData, each close). Never held
//   while a thread waits for the socket or the queue, nor while the handler
//   runs, nor together with the queue's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "locks.h"
#include "frame.h"

// ---- Limits ----------------------------------------------------------------

constexpr int kServerIpSize = 16;          // dotted IPv4 text with its terminating zero
constexpr int kResolveBufSize = 64;        // buffer that new_tcp_server resolves into
constexpr int kSendBufBytes = 12800;       // SO_SNDBUF, and the most one send call is given
constexpr int kRecvPieceBytes = 1022;      // the most one receive call asks for
constexpr int kConnectTimeoutMs = 10000;   // bound of the connect in init_tcp_sender
constexpr int kSendFullWaitMs = 5;         // how long sendData waits for a full socket
constexpr int kThreadEndWaitMs = 5000;     // how long close waits for the threads to end
constexpr int kThreadRecheckMs = 1000;     // how long new_tcp_server waits for threads left over

// ---- Records ---------------------------------------------------------------

// Called on the dispatcher thread for every frame: head is its decoded
// header, opt and body point to head->optlen and head->body_len bytes (the
// body still encrypted); all three are valid for the call only. Called with
// head, opt and body null for a network error of the current connection:
// on the dispatcher thread when the receiver found it (after the frames
// that came before it), on the sending thread for a send. context is the
// value registered with the handler. The result is ignored.
typedef int (*FrameHandler)(uint32_t context, const FrameHead *head, const uint8_t *opt,
                            const uint8_t *body);

// The connection record. Zero-initialised in static storage; reset by
// new_tcp_server except io_lock (created once, kept for the process) and the
// handler fields, which survive every reset.
struct TcpServer {
    char server_ip[kServerIpSize];           // dotted address of the server
    int32_t server_port;                     // TCP port, host order
    std::atomic<int32_t> sock_fd;            // 0: no socket
    std::atomic<int32_t> stop_flag;          // 1 tells both transport threads to end
    PlugMutex io_lock;                       // see the contract above
    std::atomic<FrameHandler> handler;       // the registered frame handler, or null
    std::atomic<uint32_t> handler_context;   // first argument passed to handler
};

// The process-wide connection.
extern TcpServer mTcpConnectServer;

// ---- Lifecycle -------------------------------------------------------------

// Resolves host (a dotted IPv4 address or a host name) into its first IPv4
// address in dotted form, with common's net_resolve (the lookup the
// download and plug -t use too). out must hold kServerIpSize bytes.
//   0  resolved; out holds the address
//  -1  the lookup failed (host null included)
//  -2  no address was written
int get_server_ip(const char *host, char *out);

// Prepares the connection record for host:port: resolves the host (before
// taking the lifecycle lock, so a close never waits behind a lookup), then
// resets the record (a socket still open is closed), creates the receive
// queue and makes io_lock usable. Opens no socket.
//   0       ready for init_tcp_sender
//   -1, -2  the result of get_server_ip; io_lock stays unusable, so
//           init_tcp_sender fails until a new_tcp_server succeeds
//   errno   the error number of a failed lock creation ("######## ERROR:
//           pthread_mutex_init failed: errno: %d \n\n"), or EBUSY when a
//           transport thread of the previous connection has not ended
//           within kThreadRecheckMs ("######## ERROR: new_tcp_server: a
//           thread of the previous connection still runs"; nothing is reset
//           then; retry later)
int new_tcp_server(const char *host, int port);

// Opens the socket, sets SO_REUSEADDR and SO_SNDBUF, connects to
// server_ip:server_port within kConnectTimeoutMs and leaves the socket in
// non-blocking mode. A socket still open is closed first.
//   0   connected
//  -1   no socket, an option could not be set, the connect failed or timed
//       out, or no successful new_tcp_server preceded (each logged); the
//       call may be repeated
int init_tcp_sender();

// With cancel non-zero: a connect of init_tcp_sender in progress on any
// thread ends (failed) within a tenth of a second, and every later one
// fails, until called with 0. protool_stop cancels, so that a stop never waits out a connect the
// platform leaves hanging; protool_start withdraws it. Any thread.
void cancel_tcp_connect(int cancel);

// Starts the dispatcher and then the receiver thread of this connection.
//   0      both run
//   errno  the error number of the creation that failed (the dispatcher may
//          be running then; the caller ends the process), or EBUSY when the
//          threads of this connection already run
int running();

// Stores the handler and its context; the registration survives later
// connections until replaced. Returns 0.
int set_frame_handler(uint32_t context, FrameHandler handler);

// Sends len bytes under io_lock as one unit, in send calls of at most
// kSendBufBytes, so frames of different threads never interleave; never
// raises SIGPIPE. The bytes go out whole or the connection is broken.
//   0   all sent; also for len 0
//  -1   not sent:
//       - no socket, the socket closed meanwhile, len negative or data null
//         (silently);
//       - ECONNRESET, ENOTSOCK or EPIPE: "send error no =%d" is logged and
//         the handler gets a network-error report on this thread;
//       - nothing went out because the socket stayed full for
//         kSendFullWaitMs (silently), or because of another send error
//         ("send error no =%d"): the bytes are dropped, the connection kept;
//       - part went out and the rest could not follow, the socket full for
//         kSendFullWaitMs ("send stalled after %d of %d bytes") or another
//         send error ("send error no =%d"): the socket is shut for writing
//         and the handler gets a network-error report on this thread.
//       Only EINTR is retried at once; a send error is never retried.
int sendData(const uint8_t *data, int len);

// Tells both transport threads to end and wakes them, pauses 1 s (clock
// time), then waits up to kThreadEndWaitMs for both threads to end, closes
// the socket and destroys the receive queue. Should a thread not end in
// time (a handler that does not return), the queue is kept for it and
// new_tcp_server refuses until it has ended. Not for a transport thread
// (a handler would wait kThreadEndWaitMs for its own thread). Returns 0.
int close_tcp_server();

// Tells the threads to end and makes io_lock unusable for this connection
// (init_tcp_sender then fails until the next new_tcp_server). The mutex
// itself is kept for the life of the process, because a sender on another
// thread may still reach it. Returns 0.
int destroy_tcp_server();
