// Receive queue: byte streams pushed in chosen pieces against the frames cut
// out of them, the capacity, and the dispatcher's wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake/bytes.h"
#include "fake/fake_platform.h"
#include "fake/log_capture.h"
#include "frame.h"
#include "tcpqueue.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::cat;

// The queue does not look at checksums: its frames carry this one. Frames
// are built from the wire layout, independently of the queue (fake::frame).
constexpr uint8_t kAnyChecksum = 0x5A;

Bytes filled(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

std::vector<Bytes> split(const Bytes &b, size_t piece)
{
    std::vector<Bytes> out;
    for (size_t i = 0; i < b.size(); i += piece)
        out.emplace_back(b.begin() + static_cast<long>(i),
                         b.begin() + static_cast<long>(std::min(b.size(), i + piece)));
    return out;
}

// Pops one frame and rebuilds its wire bytes from the decoded header (the
// marker is the one every frame carries) and the two areas. The result of
// tcpqueue_pop.
int pop_result(Bytes *out)
{
    FrameHead head;
    uint8_t opt[kFrameBufSize], body[kFrameBufSize];
    int rc = tcpqueue_pop(&head, opt, body);
    if (rc != 0)
        return rc;
    *out = {kFrameMarker0, kFrameMarker1, head.kind_flag, head.optlen, head.checksum,
            static_cast<uint8_t>(head.body_len & 0xFF), static_cast<uint8_t>(head.body_len >> 8)};
    out->insert(out->end(), opt, opt + head.optlen);
    out->insert(out->end(), body, body + head.body_len);
    return 0;
}

bool pop_frame(Bytes *out) { return pop_result(out) == 0; }

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tcpqueue_init(), 0); }
    void TearDown() override { tcpqueue_destroy(); }
};

struct PoppedFrame {
    size_t after_piece;  // index of the push after which it came out
    Bytes bytes;
};

struct StreamCase {
    const char *name;
    std::vector<Bytes> pieces;
    std::vector<PoppedFrame> expected;
    int used_after;
};

const Bytes kLogin = fake::frame(0x2B, {0x00, 0x00}, filled(32, 1), kAnyChecksum);
const Bytes kBeat = fake::frame(0x02, {}, {}, kAnyChecksum);
const Bytes kOneOpt = fake::frame(0x19, {0x07, 0x00}, {}, kAnyChecksum);

std::vector<StreamCase> stream_cases()
{
    std::vector<StreamCase> cases;
    cases.push_back({"two frames in one piece", {cat({kLogin, kOneOpt})},
                     {{0, kLogin}, {0, kOneOpt}}, 0});
    {
        std::vector<Bytes> bytes = split(kLogin, 1);
        cases.push_back({"frame byte by byte", bytes, {{bytes.size() - 1, kLogin}}, 0});
    }
    cases.push_back({"frame split inside the header and the body",
                     {Bytes(kLogin.begin(), kLogin.begin() + 5),
                      Bytes(kLogin.begin() + 5, kLogin.begin() + 20),
                      Bytes(kLogin.begin() + 20, kLogin.end())},
                     {{2, kLogin}}, 0});
    cases.push_back({"stray bytes before a marker",
                     {cat({{0x01, 0x02, 0xDD, 0xCC, 0x05}, kLogin})}, {{0, kLogin}}, 0});
    {
        Bytes reversed = kLogin;
        reversed[0] = 0xDD;
        reversed[1] = 0xCC;
        cases.push_back({"reversed marker is no marker", {reversed, kBeat},
                         {{1, kBeat}}, 0});
    }
    cases.push_back({"empty option area and body", {kBeat}, {{0, kBeat}}, 0});
    cases.push_back({"frame with option area only", {kOneOpt}, {{0, kOneOpt}}, 0});
    cases.push_back({"three bytes are never searched", {{0xCC, 0xDD, 0x21}}, {}, 3});
    cases.push_back({"incomplete frame stays queued",
                     {Bytes(kLogin.begin(), kLogin.end() - 1)}, {},
                     static_cast<int>(kLogin.size()) - 1});
    {
        // 5000-byte body: fits the queue but not the caller's buffers.
        Bytes big = fake::frame(0x12, {}, filled(5000, 3), kAnyChecksum);
        std::vector<Bytes> pieces = split(big, 700);
        pieces.push_back(kLogin);
        cases.push_back({"over-large frame dropped whole", pieces,
                         {{pieces.size() - 1, kLogin}}, 0});
    }
    {
        // 60000-byte body: larger than the queue itself.
        Bytes huge = fake::frame(0x14, {0x01}, filled(60000, 9), kAnyChecksum);
        std::vector<Bytes> pieces = split(huge, 1022);
        pieces.push_back(kBeat);
        cases.push_back({"frame larger than the queue dropped whole", pieces,
                         {{pieces.size() - 1, kBeat}}, 0});
    }
    {
        // The dropped frame's tail and the next frame arrive in one piece.
        Bytes big = fake::frame(0x12, {}, filled(2000, 3), kAnyChecksum);
        Bytes tail_and_next = cat({Bytes(big.begin() + 1500, big.end()), kOneOpt});
        cases.push_back({"frame behind the tail of a dropped one",
                         {Bytes(big.begin(), big.begin() + 1500), tail_and_next},
                         {{1, kOneOpt}}, 0});
    }
    {
        Bytes big = fake::frame(0x12, {}, filled(1500, 3), kAnyChecksum);
        cases.push_back({"frame behind a dropped one in the same piece",
                         {cat({big, kLogin})}, {{0, kLogin}}, 0});
    }
    {
        // More garbage than the queue holds, then a frame.
        std::vector<Bytes> pieces = split(filled(12000, 0x10), 1000);
        pieces.push_back(kLogin);
        cases.push_back({"garbage without a marker is not kept", pieces,
                         {{pieces.size() - 1, kLogin}}, 0});
    }
    return cases;
}

TEST_F(QueueTest, StreamsCutIntoFrames)
{
    for (const StreamCase &c : stream_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tcpqueue_init(), 0);
        std::vector<PoppedFrame> got;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            ASSERT_EQ(tcpqueue_push(c.pieces[i].data(), static_cast<int>(c.pieces[i].size())), 0)
                << "piece " << i;
            Bytes f;
            // As the dispatcher does: pop until the queue has nothing
            // complete and no push is pending.
            for (;;) {
                if (pop_frame(&f))
                    got.push_back({i, f});
                else if (tcpqueue_wait(0) != 0)
                    break;
            }
        }
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t k = 0; k < got.size(); k++) {
            EXPECT_EQ(got[k].after_piece, c.expected[k].after_piece) << "frame " << k;
            EXPECT_EQ(got[k].bytes, c.expected[k].bytes) << "frame " << k;
        }
        EXPECT_EQ(tcpqueue_used(), c.used_after);
    }
}

TEST_F(QueueTest, OverLargeFrameIsLoggedOnce)
{
    LogCapture log;
    Bytes big = fake::frame(0x12, {}, filled(1025, 0), kAnyChecksum);
    ASSERT_EQ(tcpqueue_push(big.data(), static_cast<int>(big.size())), 0);
    Bytes f;
    EXPECT_FALSE(pop_frame(&f));
    EXPECT_FALSE(pop_frame(&f));
    EXPECT_EQ(log.messages(), "frame dropped, optlen 0 body_len 1025 larger than 1024\n\x1f");
}

// The header comes out decoded, body_len in host order; bodies of any
// length (none, one byte) are handed over as they came.
TEST_F(QueueTest, HeaderIsDecodedAndBodiesHandedOverWhole)
{
    const Bytes opt = {0x01, 0x02};
    const Bytes body = filled(0x0120, 0);
    Bytes f = fake::frame(0x32, opt, body, 0x7F);
    ASSERT_EQ(tcpqueue_push(f.data(), static_cast<int>(f.size())), 0);
    FrameHead head;
    uint8_t opt_out[kFrameBufSize], body_out[kFrameBufSize];
    ASSERT_EQ(tcpqueue_pop(&head, opt_out, body_out), 0);
    EXPECT_EQ(frame_kind(head.kind_flag), 18);
    EXPECT_EQ(head.kind_flag, 0x32);
    EXPECT_EQ(head.optlen, 2);
    EXPECT_EQ(head.checksum, 0x7F);
    EXPECT_EQ(head.body_len, 0x0120);
    EXPECT_EQ(Bytes(opt_out, opt_out + 2), opt);
    EXPECT_EQ(Bytes(body_out, body_out + 0x0120), body);

    const Bytes bodies[] = {{0x34, 0x12, 0, 0}, {0xFF, 0xFF, 0, 0}, {}, {0x00}, {0x00, 0x00}};
    for (const Bytes &b : bodies) {
        Bytes g = fake::frame(0x12, {}, b, kAnyChecksum);
        ASSERT_EQ(tcpqueue_push(g.data(), static_cast<int>(g.size())), 0);
        Bytes out;
        ASSERT_TRUE(pop_frame(&out));
        EXPECT_EQ(out, g) << "body of " << b.size();
    }
}

TEST_F(QueueTest, CapacityIsExactlyTheBuffer)
{
    LogCapture log;
    // Ten frames of 1024 bytes fill the queue exactly.
    std::vector<Bytes> frames;
    for (int i = 0; i < 10; i++) {
        frames.push_back(fake::frame(
            0x12, {}, filled(1024 - kFrameHeadSize, static_cast<uint8_t>(i)), kAnyChecksum));
        ASSERT_EQ(tcpqueue_push(frames.back().data(), 1024), 0) << i;
    }
    EXPECT_EQ(tcpqueue_used(), kTcpQueueSize);
    const uint8_t one = 0xCC;
    EXPECT_EQ(tcpqueue_push(&one, 1), -1);
    EXPECT_EQ(log.messages(), "over flow\n\x1f");
    EXPECT_EQ(tcpqueue_used(), kTcpQueueSize);

    // A piece that does not fit is refused whole.
    Bytes out;
    ASSERT_TRUE(pop_frame(&out));
    Bytes too_big(1025, 0xCC);
    EXPECT_EQ(tcpqueue_push(too_big.data(), 1025), -1);
    EXPECT_EQ(tcpqueue_used(), kTcpQueueSize - 1024);
    for (int i = 1; i < 10; i++) {
        ASSERT_TRUE(pop_frame(&out)) << i;
        EXPECT_EQ(out, frames[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(tcpqueue_used(), 0);
}

TEST_F(QueueTest, WaitEndsOnPushOrWakeNotBefore)
{
    // Idle: the wait runs into its time-out.
    EXPECT_EQ(tcpqueue_wait(20), -1);

    // A push wakes a long wait; its time-out would fail the test by its result.
    std::atomic<int> result{1};
    std::thread waiter([&] { result = tcpqueue_wait(60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(tcpqueue_push(kBeat.data(), static_cast<int>(kBeat.size())), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);

    // A push that is not popped yet makes the wait return at once; a pop
    // (even an empty one) clears it.
    EXPECT_EQ(tcpqueue_wait(60000), 0);
    Bytes out;
    ASSERT_TRUE(pop_frame(&out));
    EXPECT_EQ(tcpqueue_wait(10), -1);

    // A wake releases present and later waits until the next init.
    result = 1;
    std::thread woken([&] { result = tcpqueue_wait(60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tcpqueue_wake();
    woken.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(tcpqueue_wait(60000), 0);
    ASSERT_EQ(tcpqueue_init(), 0);
    EXPECT_EQ(tcpqueue_wait(10), -1);
}

// The receiver's end of the stream comes out after every complete frame
// pushed before it, once, and wakes a waiting dispatcher; a cut frame left
// in the queue does not hold it back, an over-large one is dropped first.
TEST_F(QueueTest, EndComesAfterTheFramesBeforeIt)
{
    const Bytes a = fake::frame(0x0B, {0, 0}, filled(32, 1), kAnyChecksum);
    const Bytes b = fake::frame(0x02, {}, {}, kAnyChecksum);
    Bytes over = fake::frame(0x12, {}, Bytes(1100, 7), kAnyChecksum);
    const struct {
        const char *name;
        std::vector<Bytes> pushed;
        std::vector<Bytes> frames;  // what comes out before the end
    } cases[] = {
        {"two frames", {cat({a, b})}, {a, b}},
        {"a frame and a cut one", {a, Bytes(b.begin(), b.begin() + 4)}, {a}},
        {"an over-large frame, then a frame", {cat({over, b})}, {b}},
        {"nothing", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;  // the over-large frame's line
        ASSERT_EQ(tcpqueue_init(), 0);
        std::atomic<int> woke{1};
        std::thread waiter([&] { woke = tcpqueue_wait(60000); });
        for (const Bytes &piece : c.pushed)
            ASSERT_EQ(tcpqueue_push(piece.data(), static_cast<int>(piece.size())), 0);
        tcpqueue_end();
        waiter.join();
        EXPECT_EQ(woke.load(), 0);

        // An over-large frame's drop is a pop without a frame of its own.
        std::vector<Bytes> out;
        int rc = 0;
        for (int i = 0; i < 10 && rc != kTcpQueueEnded; i++) {
            Bytes f;
            rc = pop_result(&f);
            if (rc == 0)
                out.push_back(f);
        }
        EXPECT_EQ(out, c.frames);
        EXPECT_EQ(rc, kTcpQueueEnded);
        Bytes f;
        EXPECT_EQ(pop_result(&f), -1);
        EXPECT_EQ(tcpqueue_wait(10), -1);
    }
}

TEST(QueueLifecycle, UnusableWithoutInit)
{
    tcpqueue_destroy();
    const uint8_t b[4] = {0xCC, 0xDD, 0, 0};
    FrameHead head;
    uint8_t opt[kFrameBufSize], body[kFrameBufSize];
    EXPECT_EQ(tcpqueue_push(b, 4), -1);
    EXPECT_EQ(tcpqueue_pop(&head, opt, body), -1);
    EXPECT_EQ(tcpqueue_wait(10), -1);
    EXPECT_EQ(tcpqueue_destroy(), 0);
    EXPECT_EQ(tcpqueue_init(), 0);
    EXPECT_EQ(tcpqueue_push(b, 4), 0);
    EXPECT_EQ(tcpqueue_destroy(), 0);
    EXPECT_EQ(tcpqueue_used(), 0);
}

}  // namespace
