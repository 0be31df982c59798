// Receive queue: a flat buffer that the receiver appends to and the
// dispatcher cuts frames from.
//
// Shared between threads (the receiver, the dispatcher, the closing thread):
// - queue.buffer, used, fresh, woken, skip, ended: guarded by queue.lock.
// - queue.ready: written by init and destroy only, while no transport thread
//   runs; read by everyone.
// Nothing is logged while queue.lock is held.
#include "tcpqueue.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common.h"

static const char kLogModule[] = "tcpqueue";

static TcpQueue queue;

static constexpr uint8_t kMarker0 = 0xCC;
static constexpr uint8_t kMarker1 = 0xDD;

int tcpqueue_init()
{
    if (queue.ready) {
        pthread_mutex_lock(&queue.lock);
        memset(queue.buffer, 0, sizeof(queue.buffer));
        queue.used = 0;
        queue.fresh = 0;
        queue.woken = 0;
        queue.skip = 0;
        queue.ended = 0;
        pthread_mutex_unlock(&queue.lock);
        return 0;
    }
    memset(queue.buffer, 0, sizeof(queue.buffer));
    queue.used = 0;
    queue.fresh = 0;
    queue.woken = 0;
    queue.skip = 0;
    queue.ended = 0;

    int rc = pthread_mutex_init(&queue.lock, nullptr);
    if (rc != 0)
        return rc;
    // The dispatcher's wait is a bounded one; a monotonic clock keeps a
    // change of the wall clock from stretching or cutting it.
    rc = clock_cond_init(&queue.pushed);
    if (rc != 0) {
        pthread_mutex_destroy(&queue.lock);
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
    pthread_mutex_destroy(&queue.lock);
    memset(queue.buffer, 0, sizeof(queue.buffer));
    queue.used = 0;
    queue.fresh = 0;
    queue.woken = 0;
    queue.skip = 0;
    queue.ended = 0;
    return 0;
}

int tcpqueue_push(const uint8_t *data, int len)
{
    if (!queue.ready || len < 0 || (len > 0 && data == nullptr))
        return -1;

    pthread_mutex_lock(&queue.lock);
    // The rest of a frame that was too large for the dispatcher's buffers is
    // discarded as it arrives, so it never takes space in the queue.
    if (queue.skip > 0) {
        int dropped = len < queue.skip ? len : queue.skip;
        queue.skip -= dropped;
        data += dropped;
        len -= dropped;
    }
    if (len == 0) {
        pthread_mutex_unlock(&queue.lock);
        return 0;
    }
    if (len > kTcpQueueSize - queue.used) {
        pthread_mutex_unlock(&queue.lock);
        LOGI_LINE("over flow");
        return -1;
    }
    memcpy(queue.buffer + queue.used, data, static_cast<size_t>(len));
    queue.used += len;
    queue.fresh = 1;
    pthread_cond_signal(&queue.pushed);
    pthread_mutex_unlock(&queue.lock);
    return 0;
}

// Removes the first n queued bytes. Called with queue.lock held.
static void queue_consume(int n)
{
    memmove(queue.buffer, queue.buffer + n, static_cast<size_t>(queue.used - n));
    queue.used -= n;
}

// Position of the first marker, or -1. A marker may start at any byte but the
// last one. Called with queue.lock held.
static int queue_find_marker()
{
    for (int i = 0; i + 1 < queue.used; i++) {
        if (queue.buffer[i] == kMarker0 && queue.buffer[i + 1] == kMarker1)
            return i;
    }
    return -1;
}

// Cuts the first complete frame out of the queue. Called with queue.lock
// held, which it keeps. 0 for a frame, -1 when none is complete, 1 when a
// frame too large for the caller's buffers was dropped (its lengths stored
// for the log line, which is written once the lock is released).
static int queue_cut(uint8_t head1[3], uint8_t head2[4], uint8_t *opt, uint8_t *body,
                     int16_t *status, int *drop_optlen, int *drop_body_len)
{
    if (queue.used <= 3)
        return -1;

    int at = queue_find_marker();
    if (at < 0) {
        // No frame can start in these bytes; keep only a trailing 0xCC,
        // which may be the first half of the next marker.
        int keep = queue.buffer[queue.used - 1] == kMarker0 ? 1 : 0;
        queue_consume(queue.used - keep);
        return -1;
    }
    // Bytes in front of the first marker belong to no frame.
    queue_consume(at);
    if (queue.used < kFrameHeadSize)
        return -1;

    const uint8_t *frame = queue.buffer;
    int optlen = frame[3];
    int body_len = frame[5] | (frame[6] << 8);
    int frame_len = kFrameHeadSize + optlen + body_len;

    if (optlen > kFrameAreaMax || body_len > kFrameAreaMax) {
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

    memcpy(head1, frame, 3);
    memcpy(head2, frame + 3, 4);
    uint16_t body_len16 = static_cast<uint16_t>(body_len);
    memcpy(head2 + 2, &body_len16, sizeof(body_len16));
    if (optlen > 0)
        memcpy(opt, frame + kFrameHeadSize, static_cast<size_t>(optlen));
    if (body_len > 0) {
        const uint8_t *b = frame + kFrameHeadSize + optlen;
        // A one-byte body has no second byte; it counts as zero.
        int hi = body_len > 1 ? b[1] : 0;
        *status = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (hi << 8)));
        memcpy(body, b, static_cast<size_t>(body_len));
    }
    queue_consume(frame_len);
    return 0;
}

int tcpqueue_pop(uint8_t head1[3], uint8_t head2[4], uint8_t *opt, uint8_t *body,
                 int16_t *status)
{
    if (!queue.ready)
        return -1;

    int drop_optlen = 0;
    int drop_body_len = 0;
    pthread_mutex_lock(&queue.lock);
    queue.fresh = 0;
    int rc = queue_cut(head1, head2, opt, body, status, &drop_optlen, &drop_body_len);
    // The end is reported only when no complete frame is left, and under the
    // same lock as the search, so no frame pushed before the end can come
    // after it. A dropped frame may have complete frames behind it: the
    // caller pops again at once (fresh stays set) before the end is told.
    if (rc == -1 && queue.ended == 1) {
        queue.ended = 2;
        rc = kTcpQueueEnded;
    }
    pthread_mutex_unlock(&queue.lock);
    if (rc == 1) {
        LOGI("frame dropped, optlen %d body_len %d larger than %d\n", drop_optlen,
             drop_body_len, kFrameAreaMax);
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
    pthread_mutex_lock(&queue.lock);
    while (!queue.fresh && !queue.woken) {
        if (pthread_cond_timedwait(&queue.pushed, &queue.lock, &deadline) == ETIMEDOUT) {
            result = (queue.fresh || queue.woken) ? 0 : -1;
            break;
        }
    }
    pthread_mutex_unlock(&queue.lock);
    return result;
}

void tcpqueue_end()
{
    if (!queue.ready)
        return;
    pthread_mutex_lock(&queue.lock);
    if (queue.ended == 0)
        queue.ended = 1;
    queue.fresh = 1;
    pthread_cond_signal(&queue.pushed);
    pthread_mutex_unlock(&queue.lock);
}

void tcpqueue_wake()
{
    if (!queue.ready)
        return;
    pthread_mutex_lock(&queue.lock);
    queue.woken = 1;
    pthread_cond_broadcast(&queue.pushed);
    pthread_mutex_unlock(&queue.lock);
}

int tcpqueue_used()
{
    if (!queue.ready)
        return 0;
    pthread_mutex_lock(&queue.lock);
    int used = queue.used;
    pthread_mutex_unlock(&queue.lock);
    return used;
}
