// The receive queue.
//
// Shared between threads (the receiver, the dispatcher, the closing thread):
// - queue.buffer, used, fresh, woken, skip, ended: guarded by queue.lock.
// - queue.ready: written by init and destroy only, while no transport thread
//   runs; read by everyone.
// The guards are annotated in TcpQueue (GUARDED_BY; locks.h) and checked
// by clang's thread-safety analysis. Nothing is logged while queue.lock is
// held.
#include "tcpqueue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "locks.h"
#include "log.h"
#include "clock.h"

static const char kLogModule[] = "tcpqueue";

// ---- Receive queue ----------------------------------------------------------

// The one receive queue of the process. All fields but `ready` are guarded
// by `lock`; it is reached only through the functions of tcpqueue.h.
namespace {
struct TcpQueue {
    uint8_t buffer[kTcpQueueSize] GUARDED_BY(lock);  // queued bytes, from the first byte on
    int32_t used GUARDED_BY(lock);   // number of queued bytes, 0 to kTcpQueueSize
    PlugMutex lock;
    pthread_cond_t pushed;           // signalled by every push and by tcpqueue_wake
    int32_t fresh GUARDED_BY(lock);  // 1: bytes were pushed since the last pop
    int32_t woken GUARDED_BY(lock);  // 1: tcpqueue_wake was called since init
    int32_t skip GUARDED_BY(lock);   // bytes of a dropped frame still to come
    int32_t ended GUARDED_BY(lock);  // 1: the receiver said the stream ended; 2: pop said so
    int32_t ready;                   // 1 between init and destroy (written by them only)
};
}  // namespace

static TcpQueue queue;

// Drops every queued byte and clears the flags.
static void queue_empty() REQUIRES(queue.lock)
{
    memset(queue.buffer, 0, sizeof(queue.buffer));
    queue.used = 0;
    queue.fresh = 0;
    queue.woken = 0;
    queue.skip = 0;
    queue.ended = 0;
}

// The queue emptied while no transport thread uses it (tcpqueue_init and
// tcpqueue_destroy, whose callers make sure of that), so the lock, which
// may not even exist yet, is not taken.
static void queue_empty_unshared() NO_THREAD_SAFETY_ANALYSIS { queue_empty(); }

int tcpqueue_init()
{
    if (queue.ready) {
        queue.lock.lock();
        queue_empty();
        queue.lock.unlock();
        return 0;
    }
    queue_empty_unshared();

    int rc = queue.lock.init();
    if (rc != 0)
        return rc;
    // The dispatcher's wait is a bounded one; a monotonic clock keeps a
    // change of the wall clock from stretching or cutting it.
    rc = clock_cond_init(&queue.pushed);
    if (rc != 0) {
        queue.lock.destroy();
        return rc;
    }
    queue.ready = 1;
    return 0;
}

int tcpqueue_destroy()
{
    if (!queue.ready)
        return 0;
    queue.ready = 0;
    pthread_cond_destroy(&queue.pushed);
    queue.lock.destroy();
    queue_empty_unshared();
    return 0;
}

int tcpqueue_push(const uint8_t *data, int len)
{
    if (!queue.ready || len < 0 || (len > 0 && data == nullptr))
        return -1;

    queue.lock.lock();
    // The rest of a frame that was too large for the dispatcher's buffers is
    // discarded as it arrives, so it never takes space in the queue.
    if (queue.skip > 0) {
        int dropped = len < queue.skip ? len : queue.skip;
        queue.skip -= dropped;
        data += dropped;
        len -= dropped;
    }
    if (len == 0) {
        queue.lock.unlock();
        return 0;
    }
    if (len > kTcpQueueSize - queue.used) {
        queue.lock.unlock();
        LOGI_LINE("over flow");
        return -1;
    }
    memcpy(queue.buffer + queue.used, data, static_cast<size_t>(len));
    queue.used += len;
    queue.fresh = 1;
    pthread_cond_signal(&queue.pushed);
    queue.lock.unlock();
    return 0;
}

// Removes the first n queued bytes.
static void queue_consume(int n) REQUIRES(queue.lock)
{
    memmove(queue.buffer, queue.buffer + n, static_cast<size_t>(queue.used - n));
    queue.used -= n;
}

// Position of the first marker, or -1. A marker may start at any byte but the
// last one.
static int queue_find_marker() REQUIRES(queue.lock)
{
    for (int i = 0; i + 1 < queue.used; i++) {
        if (queue.buffer[i] == kFrameMarker0 && queue.buffer[i + 1] == kFrameMarker1)
            return i;
    }
    return -1;
}

// Cuts the first complete frame out of the queue. Called with queue.lock
// held, which it keeps. 0 for a frame, -1 when none is complete, 1 when a
// frame too large for the caller's buffers was dropped (its lengths stored
// for the log line, which is written once the lock is released).
static int queue_cut(FrameHead *head, uint8_t *opt, uint8_t *body, int *drop_optlen,
                     int *drop_body_len) REQUIRES(queue.lock)
{
    if (queue.used <= 3)
        return -1;

    int at = queue_find_marker();
    if (at < 0) {
        // No frame can start in these bytes; keep only a trailing 0xCC,
        // which may be the first half of the next marker.
        int keep = queue.buffer[queue.used - 1] == kFrameMarker0 ? 1 : 0;
        queue_consume(queue.used - keep);
        return -1;
    }
    // Bytes in front of the first marker belong to no frame.
    queue_consume(at);
    if (queue.used < kFrameHeadSize)
        return -1;

    const uint8_t *frame = queue.buffer;
    int optlen = frame[kFrameOptlenAt];
    int body_len = frame_get_le16(frame + kFrameBodyLenAt);
    int frame_len = kFrameHeadSize + optlen + body_len;

    if (optlen > kFrameBufSize || body_len > kFrameBufSize) {
        // Too large for the caller's buffers: drop it whole. What is not yet
        // queued is discarded by the following pushes. fresh stays set so
        // that the dispatcher looks at the bytes behind it at once.
        int queued = queue.used < frame_len ? queue.used : frame_len;
        queue.skip = frame_len - queued;
        queue_consume(queued);
        queue.fresh = 1;
        *drop_optlen = optlen;
        *drop_body_len = body_len;
        return 1;
    }
    if (queue.used < frame_len)
        return -1;

    head->kind_flag = frame[kFrameKindAt];
    head->optlen = static_cast<uint8_t>(optlen);
    head->checksum = frame[kFrameChecksumAt];
    head->body_len = static_cast<uint16_t>(body_len);
    if (optlen > 0)
        memcpy(opt, frame + kFrameHeadSize, static_cast<size_t>(optlen));
    if (body_len > 0)
        memcpy(body, frame + kFrameHeadSize + optlen, static_cast<size_t>(body_len));
    queue_consume(frame_len);
    return 0;
}

int tcpqueue_pop(FrameHead *head, uint8_t *opt, uint8_t *body)
{
    if (!queue.ready)
        return -1;

    int drop_optlen = 0;
    int drop_body_len = 0;
    queue.lock.lock();
    queue.fresh = 0;
    int rc = queue_cut(head, opt, body, &drop_optlen, &drop_body_len);
    // The end is reported only when no complete frame is left, and under the
    // same lock as the search, so no frame pushed before the end can come
    // after it. A dropped frame may have complete frames behind it: the
    // caller pops again at once (fresh stays set) before the end is told.
    if (rc == -1 && queue.ended == 1) {
        queue.ended = 2;
        rc = kTcpQueueEnded;
    }
    queue.lock.unlock();
    if (rc == 1) {
        LOGI("frame dropped, optlen %d body_len %d larger than %d\n", drop_optlen,
             drop_body_len, kFrameBufSize);
        return -1;
    }
    return rc;
}

int tcpqueue_wait(int timeout_ms)
{
    if (timeout_ms < 0)
        timeout_ms = 0;
    if (!queue.ready) {
        // Nothing can be pushed; still take the time, so that a caller's
        // pop-and-wait loop cannot spin.
        struct timespec pause = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        return -1;
    }

    const struct timespec deadline = clock_deadline_ms(timeout_ms);

    int result = 0;
    queue.lock.lock();
    while (!queue.fresh && !queue.woken) {
        if (queue.lock.timed_wait(&queue.pushed, &deadline) == ETIMEDOUT) {
            result = (queue.fresh || queue.woken) ? 0 : -1;
            break;
        }
    }
    queue.lock.unlock();
    return result;
}

void tcpqueue_end()
{
    if (!queue.ready)
        return;
    queue.lock.lock();
    if (queue.ended == 0)
        queue.ended = 1;
    queue.fresh = 1;
    pthread_cond_signal(&queue.pushed);
    queue.lock.unlock();
}

void tcpqueue_wake()
{
    if (!queue.ready)
        return;
    queue.lock.lock();
    queue.woken = 1;
    pthread_cond_broadcast(&queue.pushed);
    queue.lock.unlock();
}

int tcpqueue_used()
{
    if (!queue.ready)
        return 0;
    queue.lock.lock();
    int used = queue.used;
    queue.lock.unlock();
    return used;
}
