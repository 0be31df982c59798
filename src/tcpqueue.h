// tcpqueue: the connection's receive queue and the cutting of frames.
//
// The receiver thread appends the bytes it reads (tcpqueue_push); the
// dispatcher thread cuts complete frames out of the front (tcpqueue_pop).
// The queue is a flat 10240-byte buffer guarded by its own lock; nothing is
// allocated. Frame layout: 0xCC 0xDD marker, kind/flag byte, optlen, checksum,
// little-endian body_len, option area, body.
//
// Threads: push from the receiver, pop from the dispatcher, init and destroy
// from the thread that opens and closes the connection while neither of the
// two transport threads uses the queue.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kTcpQueueSize = 10240;   // capacity in bytes
constexpr int kFrameAreaMax = 1024;    // size of the caller's option and body buffers

int tcpqueue_init();
int tcpqueue_destroy();

// Appends len bytes. 0, or -1 when they do not fit (nothing is queued then).
int tcpqueue_push(const uint8_t *data, int len);

// Cuts the first complete frame out of the queue.
//   head1: 3 bytes, frame bytes 0-2 (marker, kind/flag byte)
//   head2: 4 bytes, frame bytes 3-6 (optlen, checksum, body_len in host order)
//   opt, body: kFrameAreaMax bytes each
//   status: the first two body bytes as a little-endian 16-bit value
// Returns 0 when a frame was extracted, -1 when the queue holds no complete
// frame. A frame whose option area or body would not fit the caller's
// buffers is removed whole and logged, and never copied.
int tcpqueue_pop(uint8_t head1[3], uint8_t head2[4], uint8_t *opt, uint8_t *body,
                 int16_t *status);
