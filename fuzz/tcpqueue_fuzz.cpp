// Fuzzes the receive queue: byte streams pushed in arbitrary pieces, with
// the dispatcher popping after every piece, as the two transport threads do.
//
// Input: byte 0 picks the mode.
// - Even: raw stream. Then pieces of [n][n bytes]; n = 255 pushes 4096
//   copies of the next byte instead, to reach the capacity. Anything goes.
// - Odd: well-formed stream. Byte 1 is the number of frames (1-16), then 5
//   bytes per frame (kind/flag, optlen, checksum, body_len little-endian,
//   taken modulo kBodyModulo, 1100, so that some bodies exceed the caller's
//   1024-byte buffers while a run stays short); the
//   rest gives the piece sizes (byte + 1, used in turn; 1024 when there is
//   no rest). The option areas
//   and bodies are filled by the target and hold marker pairs on purpose.
//
// The dispatcher is emulated as it runs: pop until a pop finds nothing and
// changes nothing.
//
// At the end of every run the receiver's end of the stream is pushed
// (tcpqueue_end): the next pops must tell it exactly once, and nothing
// after it.
//
// Checked beyond the sanitizers, in both modes: every frame popped starts
// with the marker, its lengths fit the caller's buffers, and its bytes stand
// in the accepted stream behind the previous frame popped, unchanged. In
// the well-formed mode also: every frame whose areas fit the buffers is
// delivered, in order, and nothing else is.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "frame.h"
#include "tcpqueue.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Bodies of the well-formed mode are shorter than this.
constexpr int kBodyModulo = 1100;

// One checker serves every run: its buffers keep their capacity, so a run
// costs no allocation beyond what the queue itself does (none) and the
// fuzzer measures the cutting, not the harness.
struct Checker {
    Bytes accepted;       // every byte of every push that returned 0
    size_t searched = 0;  // where the next frame popped may start, at the earliest
    size_t popped = 0;    // frames popped so far
    bool ended = false;   // the end of the stream was told
    const std::vector<Bytes> *expected = nullptr;  // well-formed mode: the frames due
    size_t n_expected = 0;                          // how many of them
    Bytes frame;          // the frame being checked
    // Exactly kFrameBufSize bytes so that AddressSanitizer sees a write past them.
    std::unique_ptr<uint8_t[]> opt{new uint8_t[kFrameBufSize]};
    std::unique_ptr<uint8_t[]> body{new uint8_t[kFrameBufSize]};

    void reset(const std::vector<Bytes> *due, size_t n_due)
    {
        accepted.clear();
        searched = 0;
        popped = 0;
        ended = false;
        expected = due;
        n_expected = n_due;
    }

    void push(const uint8_t *data, int len)
    {
        int rc = tcpqueue_push(data, len);
        if (rc == 0)
            accepted.insert(accepted.end(), data, data + len);
        else if (rc != -1)
            abort();
        pop_all();
    }

    void pop_all()
    {
        for (;;) {
            FrameHead head;
            const int used_before = tcpqueue_used();
            int rc = tcpqueue_pop(&head, opt.get(), body.get());
            if (rc == 0) {
                if (ended)
                    abort();  // a frame after the end
                check_frame(head);
                continue;
            }
            if (rc == kTcpQueueEnded) {
                if (ended)
                    abort();  // the end is told once
                ended = true;
                return;
            }
            if (rc != -1 || ended)
                abort();
            // A pop that dropped bytes (garbage, an over-large frame) may
            // leave a complete frame behind; the dispatcher looks again at
            // once (tcpqueue_wait does not wait then). Only a pop that
            // changed nothing means no frame is there.
            if (tcpqueue_used() == used_before)
                return;
        }
    }

    void check_frame(const FrameHead &head)
    {
        const uint16_t body_len = head.body_len;
        const int optlen = head.optlen;
        if (body_len > kFrameBufSize)
            abort();
        frame.assign({kFrameMarker0, kFrameMarker1, head.kind_flag, head.optlen, head.checksum});
        frame.push_back(static_cast<uint8_t>(body_len & 0xFF));
        frame.push_back(static_cast<uint8_t>(body_len >> 8));
        frame.insert(frame.end(), opt.get(), opt.get() + optlen);
        frame.insert(frame.end(), body.get(), body.get() + body_len);
        auto at = std::search(accepted.begin() + searched, accepted.end(), frame.begin(),
                              frame.end());
        if (at == accepted.end())
            abort();  // not in the stream, or out of order
        searched = static_cast<size_t>(at - accepted.begin()) + frame.size();
        if (expected != nullptr &&
            (popped >= n_expected || (*expected)[popped] != frame))
            abort();  // not the next frame that fits
        popped++;
    }
};

Checker *checker;

void raw_stream(const uint8_t *data, size_t size, Checker *c)
{
    static uint8_t fill[4096];
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n == 255 && at < size) {
            memset(fill, data[at++], sizeof(fill));
            c->push(fill, static_cast<int>(sizeof(fill)));
            continue;
        }
        n = std::min(n, size - at);
        c->push(data + at, static_cast<int>(n));
        at += n;
    }
}

void clean_stream(const uint8_t *data, size_t size, Checker *c)
{
    if (size < 2)
        return;
    static Bytes stream;
    static std::vector<Bytes> expected;
    if (expected.capacity() == 0) {
        stream.reserve(16 * (kBodyModulo + 255 + kFrameHeadSize));
        expected.resize(16);
        for (Bytes &e : expected)
            e.reserve(2 * kFrameBufSize + kFrameHeadSize);
    }
    stream.clear();
    size_t n_expected = 0;
    size_t frames = data[1] % 16 + 1;
    size_t at = 2;
    for (size_t f = 0; f < frames && at + 5 <= size; f++, at += 5) {
        const uint8_t optlen = data[at + 1];
        const uint16_t body_len =
            static_cast<uint16_t>((data[at + 3] | data[at + 4] << 8) % kBodyModulo);
        const size_t start = stream.size();
        const uint8_t head[] = {0xCC, 0xDD, data[at], optlen, data[at + 2],
                                static_cast<uint8_t>(body_len & 0xFF),
                                static_cast<uint8_t>(body_len >> 8)};
        stream.insert(stream.end(), head, head + sizeof(head));
        // Marker pairs and header-like bytes inside the areas must not
        // confuse the cutting: the queue always starts at a frame here.
        static const uint8_t kPattern[] = {0xCC, 0xDD, 0x2B, 0xFF, 0xFF, 0x01};
        stream.resize(stream.size() + optlen + body_len);
        for (int i = 0; i < optlen + body_len; i++)
            stream[start + sizeof(head) + i] =
                static_cast<uint8_t>(kPattern[i % sizeof(kPattern)] + f);
        if (body_len <= kFrameBufSize)
            expected[n_expected++].assign(stream.begin() + start, stream.end());
    }
    c->reset(&expected, n_expected);
    const uint8_t *pieces = data + at;
    const size_t n_pieces = size - at;
    size_t pos = 0;
    for (size_t p = 0; pos < stream.size(); p++) {
        size_t n = n_pieces == 0 ? kFrameBufSize : pieces[p % n_pieces] + 1u;
        n = std::min(n, stream.size() - pos);
        size_t before = c->accepted.size();
        c->push(stream.data() + pos, static_cast<int>(n));
        if (c->accepted.size() == before)
            abort();  // a well-formed stream popped as it arrives never overflows
        pos += n;
    }
    if (c->popped != n_expected)
        abort();  // a frame that fits was not delivered
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    checker = new Checker;
    // Room for the largest run (16 frames of up to 1100 bytes, or 4096-byte
    // fills), so that no run allocates: an allocation inside a run makes
    // libFuzzer run the input again to look for a leak.
    checker->accepted.reserve(1 << 20);
    checker->frame.reserve(2 * kFrameBufSize + kFrameHeadSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (tcpqueue_init() != 0)
        abort();
    checker->reset(nullptr, 0);
    if (data[0] & 1)
        clean_stream(data, size, checker);
    else
        raw_stream(data + 1, size - 1, checker);
    // The receiver's end of the stream: told once, after every complete
    // frame (all of them were popped as they arrived).
    tcpqueue_end();
    checker->pop_all();
    if (!checker->ended)
        abort();
    tcpqueue_destroy();
    return 0;
}
