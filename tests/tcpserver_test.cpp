// The connection against a small platform stand-in on 127.0.0.1: resolution
// and connect failures, frames delivered to the handler, the network-error
// reports, the locked send, idle behaviour and the lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fake/environment.h"
#include "fake/fake_platform.h"
#include "fake/files.h"
#include "fake/log_capture.h"
#include "fake/loopback_peer.h"
#include "fake/resolver.h"
#include "frame.h"
#include "tcpqueue.h"
#include "tcpserver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// The transport does not look at checksums: its frames carry this one.
// Frames are built from the wire layout, independently of the daemon
// (fake::frame).
constexpr uint8_t kAnyChecksum = 0x11;

// One handler call as the handler saw it.
struct Call {
    uint32_t context;
    uint8_t kind_flag;
    uint8_t optlen;
    uint16_t body_len;
    bool network_error;  // no header, opt and body null
    Bytes opt;
    Bytes body;
    bool kind11_logged;  // the kind-11 line was in the log when the call came
};

std::mutex calls_lock;
std::condition_variable calls_changed;
std::vector<Call> calls;
std::atomic<LogCapture *> active_log{nullptr};  // set by tests that look at the kind-11 line

int record_handler(uint32_t context, const FrameHead *head, const uint8_t *opt,
                   const uint8_t *body)
{
    Call c{context, 0, 0, 0, head == nullptr, {}, {}, false};
    if (head != nullptr) {
        c.kind_flag = head->kind_flag;
        c.optlen = head->optlen;
        c.body_len = head->body_len;
    }
    EXPECT_EQ(head == nullptr, opt == nullptr && body == nullptr);
    if (head != nullptr && opt != nullptr)
        c.opt.assign(opt, opt + head->optlen);
    if (head != nullptr && body != nullptr)
        c.body.assign(body, body + head->body_len);
    LogCapture *log = active_log.load();
    if (log != nullptr)
        c.kind11_logged = log->contains("login_status or connnect ack len = ");
    std::lock_guard<std::mutex> g(calls_lock);
    calls.push_back(c);
    calls_changed.notify_all();
    return 0;
}

// Waits (bounded) until at least n calls were recorded; returns a copy.
std::vector<Call> wait_calls(size_t n, int timeout_ms = 5000)
{
    std::unique_lock<std::mutex> g(calls_lock);
    calls_changed.wait_for(g, milliseconds(timeout_ms), [n] { return calls.size() >= n; });
    return calls;
}

size_t call_count()
{
    std::lock_guard<std::mutex> g(calls_lock);
    return calls.size();
}

std::vector<std::string> task_ids() { return fake::dir_entries("/proc/self/task"); }

long voluntary_switches(const std::string &tid)
{
    std::ifstream in("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::atol(line.c_str() + 24);
    }
    return -1;
}

// Waits until the socket of the connection is gone (the receiver closes it
// after a report).
bool wait_no_socket()
{
    for (int i = 0; i < 500 && mTcpConnectServer.sock_fd.load() != 0; i++)
        std::this_thread::sleep_for(milliseconds(10));
    return mTcpConnectServer.sock_fd.load() == 0;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // close_tcp_server's 1 s pause becomes 10 ms.
        fake::set_clock_speed(100);
        {
            std::lock_guard<std::mutex> g(calls_lock);
            calls.clear();
        }
        set_frame_handler(7, record_handler);
    }
    void TearDown() override
    {
        close_tcp_server();
        destroy_tcp_server();
        fake::set_clock_speed(1);
    }
    // Connects to the peer and starts the threads.
    void connect_to(LoopbackPeer &peer, bool start_threads = true)
    {
        ASSERT_NE(peer.port(), 0);
        ASSERT_EQ(new_tcp_server("127.0.0.1", peer.port()), 0);
        ASSERT_EQ(init_tcp_sender(), 0);
        ASSERT_TRUE(peer.accept_client());
        if (start_threads) {
            ASSERT_EQ(running(), 0);
        }
    }
};

TEST_F(TransportTest, ResolutionResultsAndMessages)
{
    LogCapture log;
    char ip[kServerIpSize] = "x";
    EXPECT_EQ(get_server_ip("127.0.0.1", ip), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(log.messages(), "######## hostname: 127.0.0.1\n\x1f######## ip: 127.0.0.1\n\x1f");

    // A label longer than 63 characters fails in the resolver itself, so no
    // query leaves the machine.
    const std::string bad = std::string(70, 'a') + ".invalid";
    LogCapture log2;
    EXPECT_EQ(new_tcp_server(bad.c_str(), 1), -1);
    EXPECT_EQ(log2.messages(), "######## gethostbyname error for host:" + bad +
                                   "\n\x1f######## ERROR: get_server_ip failed.\n\n\x1f");

    // A host text with control bytes is logged escaped.
    const std::string forged = std::string(70, 'b') + "\r\n\x1b[31m.invalid";
    LogCapture log4;
    EXPECT_EQ(new_tcp_server(forged.c_str(), 1), -1);
    EXPECT_EQ(log4.messages(), "######## gethostbyname error for host:" + std::string(70, 'b') +
                                   "\\r\\n\\x1b[31m.invalid\n\x1f"
                                   "######## ERROR: get_server_ip failed.\n\n\x1f");

    // Without a successful new_tcp_server there is no io_lock to use.
    LogCapture log3;
    EXPECT_EQ(init_tcp_sender(), -1);
    EXPECT_EQ(log3.messages(), "can not connect to :1 \n\x1f");
    EXPECT_EQ(mTcpConnectServer.sock_fd.load(), 0);
}

// A name with many addresses (more than a fixed lookup buffer holds)
// resolves to its first address and connects, with the prescribed lines.
TEST_F(TransportTest, NameWithManyAddressesConnects)
{
    fake::ManyAddressesResolver resolver(300);
    LoopbackPeer peer;
    ASSERT_NE(peer.port(), 0);
    LogCapture log;
    ASSERT_EQ(new_tcp_server(fake::kManyAddressesName, peer.port()), 0);
    EXPECT_EQ(log.messages(), std::string("######## hostname: ") + fake::kManyAddressesName +
                                  "\n\x1f######## ip: 127.0.0.1\n\x1f");
    EXPECT_GT(fake::many_addresses_erange.load(), 0);
    ASSERT_EQ(init_tcp_sender(), 0);
    EXPECT_TRUE(peer.accept_client());
}

TEST_F(TransportTest, RefusedConnectFailsAndCanBeRetried)
{
    LoopbackPeer peer;
    const int port = peer.port();
    peer.stop_listening();
    ASSERT_EQ(new_tcp_server("127.0.0.1", port), 0);
    for (int attempt = 0; attempt < 2; attempt++) {
        LogCapture log;
        EXPECT_EQ(init_tcp_sender(), -1);
        // The prescribed line, then one of our own naming the reason.
        EXPECT_EQ(log.messages(), "init_tcp_sender() - connecting to 127.0.0.1\n\x1f"
                                  "can not connect to 127.0.0.1:" +
                                      std::to_string(port) + " \n\x1f"
                                  "connect to 127.0.0.1:" + std::to_string(port) +
                                      " failed: Connection refused\x1f");
        EXPECT_EQ(mTcpConnectServer.sock_fd.load(), 0);
    }
    EXPECT_EQ(call_count(), 0u);
}

// A server that never answers the connect (its accept queue is full, so
// the kernel drops our SYN) costs the connect bound, not the kernel's
// two-minute time-out.
TEST_F(TransportTest, ConnectToSilentServerIsBounded)
{
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    LogCapture log;
    const int port = silent.port();
    ASSERT_EQ(new_tcp_server("127.0.0.1", port), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(init_tcp_sender(), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(log.contains("can not connect to 127.0.0.1:" + std::to_string(port) + " \n"));
    EXPECT_TRUE(log.contains("connect to 127.0.0.1:" + std::to_string(port) +
                             " failed: Connection timed out"))
        << log.messages();
    EXPECT_EQ(mTcpConnectServer.sock_fd.load(), 0);
}

TEST_F(TransportTest, FramesReachTheHandlerInOrder)
{
    LoopbackPeer peer;
    LogCapture log;
    // The handler looks at the log; the connection must end before the log.
    struct Watch {
        explicit Watch(LogCapture *log) { active_log = log; }
        ~Watch()
        {
            close_tcp_server();
            active_log = nullptr;
        }
    } watch(&log);
    connect_to(peer);

    Bytes login_body(32, 0x42);
    login_body[0] = 0xFF;  // first body word 0xFFFF (once read as -1): still a frame
    login_body[1] = 0xFF;
    const Bytes login_ack = fake::frame(0x2B, {0x00, 0x00}, login_body, kAnyChecksum);
    const Bytes beat_ack = fake::frame(0x02, {}, {}, kAnyChecksum);
    Bytes mgmt_body(48, 0x99);
    mgmt_body[0] = 0x34;
    mgmt_body[1] = 0x12;
    const Bytes mgmt = fake::frame(0x12, {0x05}, mgmt_body, kAnyChecksum);

    // Two frames together, then one in two pieces.
    Bytes together = login_ack;
    together.insert(together.end(), beat_ack.begin(), beat_ack.end());
    ASSERT_TRUE(peer.send_bytes(together));
    ASSERT_TRUE(peer.send_bytes(Bytes(mgmt.begin(), mgmt.begin() + 10)));
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(peer.send_bytes(Bytes(mgmt.begin() + 10, mgmt.end())));

    std::vector<Call> got = wait_calls(3);
    ASSERT_EQ(got.size(), 3u);
    const struct {
        uint8_t kind_flag;
        Bytes opt;
        Bytes body;
    } expected[] = {
        {0x2B, {0x00, 0x00}, login_body},
        {0x02, {}, {}},
        {0x12, {0x05}, mgmt_body},
    };
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].context, 7u);
        EXPECT_EQ(got[i].kind_flag, expected[i].kind_flag);
        EXPECT_FALSE(got[i].network_error);
        EXPECT_EQ(got[i].optlen, expected[i].opt.size());
        EXPECT_EQ(got[i].body_len, expected[i].body.size());
        EXPECT_EQ(got[i].opt, expected[i].opt);
        EXPECT_EQ(got[i].body, expected[i].body);
    }
    EXPECT_TRUE(got[0].kind11_logged);
    const std::string msgs = log.messages();
    const std::string kind11 = "login_status or connnect ack len = 32,2\n";
    EXPECT_NE(msgs.find(kind11), std::string::npos);
    EXPECT_EQ(msgs.find(kind11), msgs.rfind(kind11));
}

// The platform ends the connection: one report, after the frames that came
// before the end, the receiver closes the socket, and a later send fails
// silently.
TEST_F(TransportTest, PeerEndingTheConnectionIsReportedOnce)
{
    const Bytes ack = fake::frame(0x0B, {0, 0}, Bytes(80, 0x42), kAnyChecksum);
    const Bytes beat_ack = fake::frame(0x02, {}, {}, kAnyChecksum);
    const struct {
        const char *name;
        Bytes before;  // sent right before the end, in one piece with it
        size_t frames;
        bool reset;
        const char *message;
    } cases[] = {
        {"orderly close", {}, 0, false, "net error errno 0\n"},
        {"frames, then an orderly close", ack, 2, false, "net error errno 0\n"},
        {"reset", {}, 0, true, "net error errno 104\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(calls_lock);
            calls.clear();
        }
        LoopbackPeer peer;
        LogCapture log;
        connect_to(peer);
        Bytes frames = c.before;
        for (size_t i = 1; i < c.frames; i++)
            frames.insert(frames.end(), beat_ack.begin(), beat_ack.end());
        if (!frames.empty()) {
            ASSERT_TRUE(peer.send_bytes(frames));
        }
        if (c.reset)
            peer.reset_client();
        else
            peer.close_client();

        std::vector<Call> got = wait_calls(c.frames + 1);
        ASSERT_EQ(got.size(), c.frames + 1);
        for (size_t i = 0; i < c.frames; i++)
            EXPECT_FALSE(got[i].network_error) << i;
        const Call &end = got[c.frames];
        EXPECT_TRUE(end.network_error);
        EXPECT_EQ(end.context, 7u);
        EXPECT_EQ(end.optlen, 0);
        EXPECT_EQ(end.body_len, 0);
        EXPECT_TRUE(log.contains(c.message));
        ASSERT_TRUE(wait_no_socket());
        // The receiver logs its own end after the report; the silent send
        // below is compared against the log from then on.
        for (int i = 0; i < 200 && !log.contains("pthread_exit at [recv_handle]"); i++)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_TRUE(log.contains("pthread_exit at [recv_handle]"));

        const std::string before = log.messages();
        const Bytes beat = fake::frame(0x21, {1, 2, 3, 4}, {}, kAnyChecksum);
        EXPECT_EQ(sendData(beat.data(), static_cast<int>(beat.size())), -1);
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(call_count(), c.frames + 1);
        EXPECT_EQ(log.messages(), before);
        close_tcp_server();
        destroy_tcp_server();
    }
}

TEST_F(TransportTest, SendOnResetConnectionReportsAndDoesNotKill)
{
    LoopbackPeer peer;
    LogCapture log;
    connect_to(peer, false);  // no receiver: the send finds the failure
    peer.reset_client();
    std::this_thread::sleep_for(milliseconds(50));

    const Bytes beat = fake::frame(0x21, {1, 2, 3, 4}, {}, kAnyChecksum);
    // The second send runs into EPIPE, which would raise SIGPIPE.
    EXPECT_EQ(sendData(beat.data(), static_cast<int>(beat.size())), -1);
    EXPECT_EQ(sendData(beat.data(), static_cast<int>(beat.size())), -1);
    std::vector<Call> got = wait_calls(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].network_error && got[1].network_error);
    const std::string msgs = log.messages();
    EXPECT_TRUE(msgs.find("send error no =104\x1f") != std::string::npos ||
                msgs.find("send error no =32\x1f") != std::string::npos)
        << msgs;
}

// Fills the connection's socket with filler bytes until it takes no more;
// returns them.
Bytes fill_socket()
{
    Bytes filler;
    uint8_t piece[4096];
    for (size_t i = 0; i < sizeof(piece); i++)
        piece[i] = static_cast<uint8_t>(0x30 + i % 10);
    for (;;) {
        ssize_t n = send(mTcpConnectServer.sock_fd.load(), piece, sizeof(piece),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        filler.insert(filler.end(), piece, piece + n);
    }
    return filler;
}

// A peer that stops reading, with small socket buffers: a send of which
// nothing went out is dropped and the connection kept; one that stalls half
// way is a network error, and the peer reads the cut bytes followed by the
// end of the connection, never another frame behind them.
TEST_F(TransportTest, SendIsWholeOrBreaksTheConnection)
{
    const Bytes beat = fake::frame(0x21, {1, 2, 3, 4}, {}, kAnyChecksum);
    Bytes big(300000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i % 251);
    const struct {
        const char *name;
        bool fill_first;  // the socket is full before the send starts
        const Bytes *data;
        bool broken;
    } cases[] = {
        {"socket full before the frame", true, &beat, false},
        {"peer stops reading half way", false, &big, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(calls_lock);
            calls.clear();
        }
        LoopbackPeer peer(4096);
        LogCapture log;
        connect_to(peer, false);  // no receiver: only the send reports
        const Bytes filler = c.fill_first ? fill_socket() : Bytes();

        EXPECT_EQ(sendData(c.data->data(), static_cast<int>(c.data->size())), -1);
        if (c.broken) {
            const Bytes got = peer.read_bytes(c.data->size(), 5000);
            // The cut bytes, then the end: read_bytes stopped at the close.
            ASSERT_GT(got.size(), 0u);
            ASSERT_LT(got.size(), c.data->size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), c.data->begin()));
            EXPECT_TRUE(log.contains("send stalled after " + std::to_string(got.size()) + " of " +
                                     std::to_string(c.data->size()) + " bytes\n"))
                << log.messages();
            std::vector<Call> reports = wait_calls(1);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_TRUE(reports[0].network_error);
            // Nothing more goes out on the broken connection.
            EXPECT_EQ(sendData(beat.data(), static_cast<int>(beat.size())), -1);
        } else {
            // The frame was dropped whole: the next frame follows the filler
            // directly on the connection, which is still in use.
            EXPECT_EQ(peer.read_bytes(filler.size()), filler);
            EXPECT_EQ(call_count(), 0u);
            EXPECT_FALSE(log.contains("send "));
            EXPECT_EQ(sendData(beat.data(), static_cast<int>(beat.size())), 0);
            EXPECT_EQ(peer.read_bytes(beat.size()), beat);
        }
        close_tcp_server();
        destroy_tcp_server();
    }
}

TEST_F(TransportTest, SendWithoutSocketIsSilent)
{
    LogCapture log;
    const Bytes beat = fake::frame(0x21, {1, 2, 3, 4}, {}, kAnyChecksum);
    EXPECT_EQ(sendData(beat.data(), static_cast<int>(beat.size())), -1);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(call_count(), 0u);
}

TEST_F(TransportTest, LargeSendArrivesWhole)
{
    LoopbackPeer peer;
    connect_to(peer);
    Bytes big(30000);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i * 7 + i / 256);
    Bytes received;
    std::thread reader([&] { received = peer.read_bytes(big.size()); });
    EXPECT_EQ(sendData(big.data(), static_cast<int>(big.size())), 0);
    reader.join();
    EXPECT_EQ(received, big);
}

// Frames larger than one send call, sent by two threads at once, arrive
// each in one piece.
TEST_F(TransportTest, FramesOfTwoSendersNeverInterleave)
{
    // Room for everything even if the reader is slow: a send never has to
    // give up on a full socket.
    LoopbackPeer peer(2 * 1024 * 1024);
    connect_to(peer);
    constexpr int kFramesEach = 5;
    auto make = [](uint8_t tag, int i) {
        return fake::frame(0x31, {}, Bytes(static_cast<size_t>(13000 + 700 * i), tag),
                           kAnyChecksum);
    };
    size_t total = 0;
    for (int i = 0; i < kFramesEach; i++)
        total += 2 * make(0, i).size();

    Bytes received;
    std::thread reader([&] { received = peer.read_bytes(total, 10000); });
    auto sender = [&](uint8_t tag) {
        for (int i = 0; i < kFramesEach; i++) {
            Bytes f = make(tag, i);
            EXPECT_EQ(sendData(f.data(), static_cast<int>(f.size())), 0);
        }
    };
    std::thread a(sender, 0xA1);
    std::thread b(sender, 0xB2);
    a.join();
    b.join();
    reader.join();
    ASSERT_EQ(received.size(), total);

    // Walk the stream frame by frame: every body is one tag throughout.
    std::map<uint8_t, int> frames_of;
    size_t at = 0;
    while (at < received.size()) {
        ASSERT_LE(at + 7, received.size());
        ASSERT_EQ(received[at], 0xCC) << "at " << at;
        ASSERT_EQ(received[at + 1], 0xDD) << "at " << at;
        size_t body_len = received[at + 5] | (received[at + 6] << 8);
        ASSERT_LE(at + 7 + body_len, received.size());
        const uint8_t tag = received[at + 7];
        for (size_t k = 0; k < body_len; k++)
            ASSERT_EQ(received[at + 7 + k], tag) << "frame at " << at << " byte " << k;
        frames_of[tag]++;
        at += 7 + body_len;
    }
    EXPECT_EQ(frames_of[0xA1], kFramesEach);
    EXPECT_EQ(frames_of[0xB2], kFramesEach);
}

// An idle connection does not wake its threads periodically (the receiver
// sleeps in poll, the dispatcher at most once per second), and a frame that
// then arrives is still delivered.
TEST_F(TransportTest, IdleConnectionSleepsAndStillDelivers)
{
    fake::set_clock_speed(1);
    LoopbackPeer peer;
    LogCapture log;
    const std::vector<std::string> before = task_ids();
    connect_to(peer);
    std::vector<std::string> ours;
    for (const std::string &t : task_ids()) {
        if (std::find(before.begin(), before.end(), t) == before.end())
            ours.push_back(t);
    }
    ASSERT_EQ(ours.size(), 2u);
    std::this_thread::sleep_for(milliseconds(200));  // let both settle in their waits

    long switches = 0;
    for (const std::string &t : ours)
        switches -= voluntary_switches(t);
    std::this_thread::sleep_for(milliseconds(2500));
    for (const std::string &t : ours)
        switches += voluntary_switches(t);
    // Polling every 100 ms and sleeping 1 s would be about 27 wake-ups; the
    // dispatcher's 1 s bound gives 2 or 3.
    EXPECT_LE(switches, 4);

    const Bytes beat_ack = fake::frame(0x02, {}, {}, kAnyChecksum);
    ASSERT_TRUE(peer.send_bytes(beat_ack));
    std::vector<Call> got = wait_calls(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind_flag, 0x02);

    // The close keeps its pause of one second.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close_tcp_server(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1000));
    fake::set_clock_speed(100);  // no thread runs now; keeps the teardown short
}

// Many connection cycles leave no thread and no descriptor behind.
// A joined thread can stay listed in /proc for a moment after the join
// (seen under load and under QEMU), so counts are compared after a bounded
// wait.
// Waits (bounded) until the process has `tasks` threads again.
bool wait_tasks(int tasks)
{
    for (int i = 0; i < 500 && fake::dir_count("/proc/self/task") != tasks; i++)
        std::this_thread::sleep_for(milliseconds(10));
    return fake::dir_count("/proc/self/task") == tasks;
}

TEST_F(TransportTest, LifecycleLeavesNothingBehind)
{
    fake::set_clock_speed(1000);
    LoopbackPeer peer;
    LogCapture log;
    const int tasks_before = fake::dir_count("/proc/self/task");
    const int fds_before = fake::dir_count("/proc/self/fd");
    const Bytes beat_ack = fake::frame(0x02, {}, {}, kAnyChecksum);
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(new_tcp_server("127.0.0.1", peer.port()), 0);
        ASSERT_EQ(init_tcp_sender(), 0);
        ASSERT_TRUE(peer.accept_client());
        ASSERT_EQ(running(), 0);
        if (i % 20 == 0) {
            ASSERT_TRUE(peer.send_bytes(beat_ack));
            ASSERT_EQ(wait_calls(static_cast<size_t>(i / 20 + 1)).size(),
                      static_cast<size_t>(i / 20 + 1));
        }
        ASSERT_EQ(close_tcp_server(), 0);
        ASSERT_EQ(destroy_tcp_server(), 0);
        ASSERT_TRUE(wait_tasks(tasks_before));
    }
    peer.close_client();
    EXPECT_TRUE(wait_tasks(tasks_before));
    EXPECT_EQ(fake::dir_count("/proc/self/fd"), fds_before);
    EXPECT_EQ(tcpqueue_used(), 0);
    EXPECT_FALSE(log.contains("still running"));
}

std::atomic<int> handler_entered{0};
std::atomic<int> handler_release{0};

// Waits (bounded) until a handler below has been entered.
bool wait_handler_entered()
{
    for (int i = 0; i < 500 && !handler_entered.load(); i++)
        std::this_thread::sleep_for(milliseconds(10));
    return handler_entered.load();
}

// Holds the dispatcher inside the handler until the test releases it.
int stuck_handler(uint32_t, const FrameHead *, const uint8_t *opt, const uint8_t *)
{
    if (opt == nullptr)
        return 0;
    handler_entered = 1;
    for (int i = 0; i < 3000 && !handler_release.load(); i++)
        std::this_thread::sleep_for(milliseconds(10));
    return 0;
}

// A handler that does not return keeps its queue alive: close gives up
// waiting, and no new connection re-creates the queue under it.
TEST_F(TransportTest, StuckHandlerKeepsItsQueueUntilItReturns)
{
    LoopbackPeer peer;
    LogCapture log;
    const int tasks_before = fake::dir_count("/proc/self/task");
    handler_entered = 0;
    handler_release = 0;
    set_frame_handler(0, stuck_handler);
    connect_to(peer);
    ASSERT_TRUE(peer.send_bytes(fake::frame(0x12, {1}, {}, kAnyChecksum)));
    ASSERT_TRUE(wait_handler_entered());

    EXPECT_EQ(close_tcp_server(), 0);
    EXPECT_TRUE(log.contains("######## 1 transport thread(s) still running, receive queue kept\n"));
    EXPECT_EQ(destroy_tcp_server(), 0);
    EXPECT_EQ(new_tcp_server("127.0.0.1", peer.port()), EBUSY);
    EXPECT_TRUE(log.contains(
        "######## ERROR: new_tcp_server: a thread of the previous connection still runs\n"));

    handler_release = 1;
    EXPECT_EQ(new_tcp_server("127.0.0.1", peer.port()), 0);
    EXPECT_TRUE(wait_tasks(tasks_before));
}

// The stop sequence may close and destroy from another thread while the
// cycle's own thread does the same and a sender is busy.
TEST_F(TransportTest, ConcurrentStopsAndSends)
{
    LoopbackPeer peer(2 * 1024 * 1024);
    LogCapture log;
    const int tasks_before = fake::dir_count("/proc/self/task");
    const int fds_before = fake::dir_count("/proc/self/fd");
    connect_to(peer);
    std::atomic<bool> stop_sending{false};
    std::thread sender([&] {
        const Bytes beat = fake::frame(0x21, {1, 2, 3, 4}, {}, kAnyChecksum);
        while (!stop_sending.load())
            sendData(beat.data(), static_cast<int>(beat.size()));
    });
    auto stop = [] {
        close_tcp_server();
        destroy_tcp_server();
    };
    std::thread a(stop);
    std::thread b(stop);
    a.join();
    b.join();
    stop_sending = true;
    sender.join();
    EXPECT_EQ(mTcpConnectServer.sock_fd.load(), 0);
    EXPECT_EQ(init_tcp_sender(), -1);  // destroyed: no connect until the next new
    EXPECT_TRUE(wait_tasks(tasks_before));
    peer.close_client();
    EXPECT_EQ(fake::dir_count("/proc/self/fd"), fds_before);
    EXPECT_FALSE(log.contains("still running"));
}

}  // namespace
