// tcpqueue: the connection's receive queue, which cuts frames out of the
// stream. The wire format of a frame is the frame codec's (frame.h).
//
// The queue: the receiver thread appends the bytes it reads
// (tcpqueue_push); the dispatcher thread cuts complete frames out of the
// front (tcpqueue_pop) and, when there is none, waits for the next push
// (tcpqueue_wait). The queue is a flat 10240-byte buffer guarded by its own
// lock; nothing is allocated. It does not look at checksums or kinds.
//
// Threads: push and end from the receiver, pop and wait from the dispatcher,
// wake from the thread that closes the connection, init and destroy from the
// thread that opens and closes the connection while neither transport thread
// uses the queue (tcpserver makes sure of that).
//
// How the stream is cut:
// - The first 0xCC 0xDD pair decides. Bytes in front of it can never be part
//   of a frame and are dropped; when no marker is queued at all, everything
//   but a trailing 0xCC is dropped. So garbage never fills the queue.
// - A frame whose option area or body would not fit the caller's
//   kFrameBufSize-byte buffers is dropped whole as soon as its header is
//   queued: the part already queued is removed and the rest is discarded by
//   the following pushes as it arrives. One info line is logged for it.
// - A queue holding 3 bytes or fewer is never searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "frame.h"

// ==== Receive queue ==========================================================

constexpr int kTcpQueueSize = 10240;   // capacity in bytes
constexpr int kTcpQueueEnded = -2;     // tcpqueue_pop: no frame left and the stream has ended

// Creates the lock and the condition variable and empties the queue. On a
// queue that already exists it only empties it. 0, or the error number of
// the failed creation (the queue is then unusable).
int tcpqueue_init();

// Destroys the lock and drops every queued byte. 0; a queue that does not
// exist is left alone. No transport thread may use the queue any more.
int tcpqueue_destroy();

// Appends len bytes (the receiver thread). 0, also when the bytes were
// discarded as the rest of a dropped frame; -1 when they do not fit ("over
// flow" is logged and none of them is queued), when len is negative or when
// the queue does not exist.
int tcpqueue_push(const uint8_t *data, int len);

// Cuts the first complete frame out of the queue (the dispatcher thread).
//   head: the decoded header
//   opt, body: kFrameBufSize bytes each; optlen and body_len bytes are written
// Returns 0 when a frame was extracted, -1 when the queue holds no complete
// frame or does not exist, kTcpQueueEnded (once) when it holds no complete
// frame and tcpqueue_end was called: the end of the stream comes after the
// frames that arrived before it. The outputs are written only for a frame.
int tcpqueue_pop(FrameHead *head, uint8_t *opt, uint8_t *body);

// Waits until bytes were pushed since the last pop, or tcpqueue_wake was
// called, or timeout_ms milliseconds have passed (the dispatcher thread).
// 0 when woken by a push or a wake, -1 on the time-out. Never waits when a
// push is already pending. When the queue does not exist it sleeps the whole
// time-out and returns -1, so that a pop-and-wait loop cannot spin.
int tcpqueue_wait(int timeout_ms);

// The receiver's word that nothing more will arrive on this connection (the
// platform closed it, or a receive failed). Wakes the dispatcher, whose next
// pop without a complete frame returns kTcpQueueEnded.
void tcpqueue_end();

// Makes every present and future tcpqueue_wait return at once, until the
// next tcpqueue_init (the closing thread, after it set stop_flag).
void tcpqueue_wake();

// Number of queued bytes (tests and diagnostics). 0 when the queue does not
// exist.
int tcpqueue_used();
