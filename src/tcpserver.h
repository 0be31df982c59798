// tcpserver: the one client connection of the daemon, mTcpConnectServer, and
// its two transport threads.
//
// The receiver thread (recv_handle) waits for the socket, reads and appends
// to the receive queue; the dispatcher thread (response_handle) cuts frames
// out of the queue and hands each to the registered FrameHandler. A receive
// failure or a closed connection is reported to the handler as a network
// error: opt and body null, status -1. sendData is the locked send used by
// every protocol message.
//
// Threads: new/init/close/destroy and running are called by the thread that
// runs a connection cycle; sendData by any thread; the handler runs on the
// dispatcher thread.
#pragma once

#include <cstdint>
#include <pthread.h>

// Frame bytes 0-2 as the dispatcher receives them.
struct FrameHead1 {
    uint16_t magic;     // 0xDDCC in host order
    uint8_t kind_flag;  // bits 0-4 kind, bits 5-7 flag
};

// Frame bytes 3-6, body_len converted to host order.
struct FrameHead2 {
    uint8_t optlen;
    uint8_t checksum;
    uint16_t body_len;
};

// Called on the dispatcher thread for every frame, and once with opt and
// body null and status -1 for a network error. The result is ignored.
typedef int (*FrameHandler)(uint32_t context, FrameHead1 head1, FrameHead2 head2,
                            const uint8_t *opt, const uint8_t *body, int16_t status);

// Resolves host into its first IPv4 address in dotted form (out: 16 bytes).
// 0, -1 when the lookup fails, -2 when no address was written.
int get_server_ip(const char *host, char *out);

// Prepares the connection record for host:port: receive queue, resolution,
// io_lock. Opens no socket. 0, the result of get_server_ip, or the error
// number of the failed mutex creation.
int new_tcp_server(const char *host, int port);

// Opens the socket and connects (bounded to 10 s), then switches to
// non-blocking mode. 0 when connected, -1 otherwise (also without a
// successful new_tcp_server).
int init_tcp_sender();

// Starts the dispatcher and then the receiver thread. 0, or the error number
// of the thread creation that failed.
int running();

// Stores the handler and its context; the registration survives later
// connections until replaced. Returns 0.
int set_frame_handler(uint32_t context, FrameHandler handler);

// Sends len bytes under io_lock as one unit. 0 when sent (or given up after
// the socket stayed full), -1 without a socket or on a failure.
int sendData(const uint8_t *data, int len);

// Ends both transport threads (after a 1 s pause, then a bounded wait for
// them), closes the socket and destroys the receive queue. Returns 0.
int close_tcp_server();

// Tells the threads to end and destroys io_lock. The result of destroying
// the mutex (0 on success).
int destroy_tcp_server();
