// Tests of the engine's dispatcher and its upward senders: the acks and
// data sent upward, every kind of frame the platform sends as the transport
// hands it over, the quiet log's heartbeat summary, the upgrade command's
// start after its ack, and the network-error report of a login connection
// the cycle is leaving. Frames are captured through the send seam.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "clock.h"
#include "common.h"
#include "fake/bytes.h"
#include "fake/engine_fixture.h"
#include "fake/fake_platform.h"
#include "fake/held_upgrade.h"
#include "fake/environment.h"
#include "fake/log_capture.h"
#include "log.h"
#include "plugupgrade.h"
#include "protool.h"
#include "protool_for_test.h"

using fake::Bytes;

namespace {

// The tests seal incoming frames and build expected ones under this single key, so a mismatch with
// the engine's key would break nearly all of them at once.
const char *const kKey = fake::kEngineKey;
using fake::bytes_of;
using fake::capture_send;
using fake::cat;
using fake::deliver;
using fake::HeldUpgrade;
using fake::mgmt_plain;
using fake::report_release;
using fake::sent;
using fake::upgrade_reports;

// How far the recorded heartbeat_ack time may lie from the clock read after
// the call. The clock runs 1000 times fast here, so 100 daemon seconds are
// 100 ms: room for a loaded machine or an emulator, and still far from the
// 0 that an unrecorded ack leaves.
constexpr int kAckTimeSlack_s = 100;

class ProtoolTest : public fake::EngineFixture {};

// ---- Packets sent upward -----------------------------------------------------

TEST_F(ProtoolTest, AckFramesAreByteExact)
{
    // Without a link the senders return -1 and send nothing, so the link has to be up before the
    // first ack.
    protool_state.link_state.store(1);
    EXPECT_EQ(send_management_pack_ack(11, nullptr, 0), 0);
    EXPECT_EQ(send_management_pack_ack(0, nullptr, 0), 0);
    EXPECT_EQ(send_bissness_pack_ack(11), 0);
    // A failing result carries its text along. The length is passed separately: "6.5.1 error" is
    // 11 characters, without the terminating NUL.
    EXPECT_EQ(send_management_pack_ack(-5, "6.5.1 error", 11), 0);
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::wire_frame("management_pack_ack_11")));
    EXPECT_EQ(fake::to_hex(sent()[1]), fake::to_hex(fake::wire_frame("management_pack_ack_0")));
    EXPECT_EQ(fake::to_hex(sent()[2]), fake::to_hex(fake::wire_frame("bissness_pack_ack_11")));
    EXPECT_EQ(fake::to_hex(sent()[3]), fake::to_hex(fake::wire_frame("management_pack_ack_text")));
}

TEST_F(ProtoolTest, UpwardDataFrames)
{
    protool_state.link_state.store(1);
    Bytes data(24, 'v');
    ManagementData rec{6, 24, data.data()};
    ASSERT_EQ(send_management_pack_up(&rec), 0);
    // A management record goes up as two reserved zero bytes, the type, the length with its low
    // byte first, then the data. Here that is 0, 0, 6, 24, 0 and 24 bytes of 'v', 29 bytes in all.
    Bytes plain = cat({{0, 0, 6, 24, 0}, data});
    EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::sealed_frame(kKey, 0x31, {}, plain)));
    // The 29 plain bytes are padded to 32, and a frame without options adds 7 bytes around the
    // body: 32 + 7 = 39. The size limits in the next test follow from the same sum.
    EXPECT_EQ(sent()[0].size(), 39u);

    Bytes biz = bytes_of("hello");
    ASSERT_EQ(send_bissness_pack_up(biz.data(), 5), 0);
    // Business data has the two reserved bytes in front but no type or length field, so its
    // overhead is 2 bytes where a management record has 5.
    EXPECT_EQ(fake::to_hex(sent()[1]),
              fake::to_hex(fake::sealed_frame(kKey, 0x33, {}, cat({{0, 0}, biz}))));
}

// Covers the three reasons for a refusal: no link, bad arguments, and a frame that would exceed
// 1024 bytes. A refusal returns -1 and must leave nothing in the captured frames, which is why the
// frames are counted at the end of each half.
TEST_F(ProtoolTest, UpwardSendersRefuseBeforeLinkAndBeyondOneFrame)
{
    // Static storage makes this all zero bytes. It is longer than the largest literal length
    // passed below, 1023, so a sender that did read that far would stay inside the buffer.
    static uint8_t big[1100];
    ManagementData rec{6, 4, big};
    EXPECT_EQ(send_management_pack_ack(0, nullptr, 0), -1);
    EXPECT_EQ(send_bissness_pack_ack(11), -1);
    EXPECT_EQ(send_management_pack_up(&rec), -1);
    EXPECT_EQ(send_bissness_pack_up(big, 4), -1);
    // Checks that the refused calls did not reach the send routine at all; the return value alone
    // would not show that.
    EXPECT_TRUE(sent().empty());

    protool_state.link_state.store(1);
    ManagementData over{6, kUpwardDataMax + 1, big};
    ManagementData no_data{6, 4, nullptr};
    EXPECT_EQ(send_management_pack_up(&over), -1);
    EXPECT_EQ(send_management_pack_up(&no_data), -1);
    EXPECT_EQ(send_management_pack_up(nullptr), -1);
    // The record that was refused before the link now goes out unchanged, so the earlier -1 came
    // from the missing link and the bad calls just above leave nothing behind.
    EXPECT_EQ(send_management_pack_up(&rec), 0);
    // Largest payloads whose padded frame still fits 1024 bytes.
    ManagementData fits{6, 1002, big};
    // 1002 + 5 header bytes is 1007, padded to 1008, and the frame fits. One byte more gives 1008,
    // a whole number of blocks, which gains a full block of padding: 1024 plus 7 bytes of framing
    // is too much.
    ManagementData too_big{6, 1003, big};
    EXPECT_EQ(send_management_pack_up(&fits), 0);
    EXPECT_EQ(send_management_pack_up(&too_big), -1);
    // The same limit with a 2-byte header: 1005 + 2 = 1007 fits, 1006 + 2 = 1008 is padded to 1024
    // and does not.
    EXPECT_EQ(send_bissness_pack_up(big, 1005), 0);
    EXPECT_EQ(send_bissness_pack_up(big, 1006), -1);
    EXPECT_EQ(send_bissness_pack_up(big, 1023), -1);
    const char *text = reinterpret_cast<const char *>(big);
    // An ack also carries 2 option bytes for its result code: 1005 + 2 is padded to 1008, and with
    // 9 bytes of framing the frame has 1017. The text is all NUL bytes, so its size has to come
    // from the length argument.
    EXPECT_EQ(send_management_pack_ack(1, text, 1005), 0);
    EXPECT_EQ(send_management_pack_ack(1, text, 1022), -1);
    // Four calls succeeded after the link came up: the 4-byte record, the 1002-byte record, the
    // 1005-byte business data and the 1005-byte ack text.
    ASSERT_EQ(sent().size(), 4u);
    for (const Bytes &f : sent())
        EXPECT_LE(f.size(), 1024u);
}

// ---- Dispatcher ---------------------------------------------------------------

Bytes login_ack_plain(const Bytes &ip, uint16_t port, const char *plugin)
{
    // Plain login_ack payload of 72 bytes: 2 reserved, 32 of token, 4 of address, 2 of port, 32 of
    // plug-in id. Whatever the id does not fill stays zero and so terminates it. The caller must
    // pass at least 4 address bytes and an id of at most 32 characters, since neither copy checks.
    Bytes p(72, 0);
    for (int i = 0; i < 32; ++i)
        p[2 + i] = static_cast<uint8_t>(0xA0 + i);
    memcpy(p.data() + 34, ip.data(), 4);
    // The port travels low byte first: 0x1F92 is stored as 92 1F and must come out as 8082.
    p[38] = static_cast<uint8_t>(port & 0xFF);
    p[39] = static_cast<uint8_t>(port >> 8);
    memcpy(p.data() + 40, plugin, strlen(plugin));
    return p;
}

// Management ack for a parser's result, built from the tables.
Bytes expected_parser_ack(int r, const char *text)
{
    // The result code is two bytes, low byte first, in two's complement: -5 becomes FB FF and 11
    // becomes 0B 00.
    Bytes opt = {static_cast<uint8_t>(r & 0xFF), static_cast<uint8_t>((r >> 8) & 0xFF)};
    // Success is a bare frame with the code as its options and no body. Any other code also
    // carries a sealed body: two reserved bytes, then the error text.
    if (r == 0)
        return fake::frame(0x19, opt, {}, fake::checksum(0, opt, {}));
    return fake::sealed_frame(kKey, 0x19, opt, cat({{0, 0}, bytes_of(text)}));
}

// One row of the dispatcher table: the engine state before the call, the frame to hand over, and
// what must follow in the log, the state and the captured frames. The frame and the answer are
// functions, so they are built while the row runs, after the engine was reset.
struct DispatchCase {
    const char *name;
    int login_state;
    int link_state;
    std::function<Bytes()> frame;       // empty result: a network-error report
    std::vector<std::string> logs;      // messages expected
    std::vector<std::string> absent;    // texts that must not be logged
    std::function<void()> check;        // state after the call
    std::function<Bytes()> answer;      // the frame sent in answer; empty: none
    // The connection matters as well as the kind: once login_state is 1, a frame of kind 0x0B is a
    // link_ack on the link connection but is dropped on the login connection.
    uint32_t conn = kConnLink;          // the connection it arrives on
};

const ProtocolState &st() { return protool_state; }

// A quiet log: no line per heartbeat_ack, however many come, but one
// summary at the first and then at most one per 10 minutes.
TEST_F(ProtoolTest, QuietLogSummarisesHeartbeatAcks)
{
    console_log_set_form(kLogFormConsole, true);
    // The test relies on an unused heartbeat count here, because the first summary has to read
    // exactly 1 ack in 0 s.
    fake::engine_reset();
    // Real time for the flood, so no ten minutes pass in it on a slow machine.
    fake::set_clock_speed(1);
    const Bytes ack = fake::frame(0x02, {}, {}, 0);
    LogCapture first;
    for (int i = 0; i < 1000; i++)
        deliver(ack);
    const std::string flood = first.messages();
    EXPECT_EQ(flood.find("heart beep ack"), std::string::npos);
    // Position 0 means that the summary is the first thing logged. The search from position 1 that
    // follows then proves there is no second one among the 1000 acks.
    EXPECT_EQ(flood.find("heartbeat acks: 1 in the last 0 s"), 0u) << flood;
    EXPECT_EQ(flood.find("heartbeat acks", 1), std::string::npos) << flood;
    // Ten minutes of the daemon's clock later the next ack brings the summary.
    fake::set_clock_speed(1000);
    const int64_t start_s = clock_mono_s();
    // Both readings are whole seconds, so a difference of 601 guarantees that a full 600 s have
    // passed. At 1000 times speed the wait takes about 0.6 s of real time.
    while (clock_mono_s() - start_s < 601)
        clock_sleep_ms(10000);
    LogCapture later;
    deliver(ack);
    // The second ack falls inside the new ten-minute window, so it must not add a line of its own.
    deliver(ack);
    fake::set_clock_speed(1);
    // The quiet form is switched off before the ASSERT below, because a failing ASSERT leaves the
    // test at once and would keep later tests quiet.
    console_log_set_form(kLogFormConsole, false);
    const std::string text = later.messages();
    unsigned acks = 0;
    long long span_s = 0;
    ASSERT_EQ(sscanf(text.c_str(), "heartbeat acks: %u in the last %lld s", &acks, &span_s), 2)
        << text;
    // The first summary already counted ack 1. The other 999 of the flood and the one that
    // triggers this summary make 1000; the ack after it belongs to the next summary.
    EXPECT_EQ(acks, 1000u);
    EXPECT_GE(span_s, 600);
    EXPECT_EQ(text.find("heartbeat acks", 1), std::string::npos) << text;
}

// Each row starts from a reset engine, so rows do not depend on their order. A new kind of frame
// or a new failure is covered by adding a row; the loop at the end needs no change.
TEST_F(ProtoolTest, DispatcherTable)
{
    // This document is 16 bytes long, which is the "len 16" expected in the log of the two upgrade
    // rows.
    const std::string doc = "{\"pluginID\":\"p\"}";
    const DispatchCase cases[] = {
        {"network error report", 0, 0, [] { return Bytes(); }, {"net error reconnect\n"}, {},
         [] { EXPECT_EQ(st().net_state.load(), 1); }, nullptr},
        {"frame whose status word is FF FF is a frame", 0, 0,
         [] { return fake::frame(0x02, {}, Bytes(16, 0xFF), 0); }, {"heart beep ack\n"},
         {"net error"}, [] {
             // A network error is reported by a call without data, not by a byte pattern, so a
             // body full of FF must leave net_state alone.
             EXPECT_EQ(st().net_state.load(), 0);
             EXPECT_NEAR(st().last_heartbeat_ack.load(), clock_mono_s(), kAckTimeSlack_s);
         },
         nullptr},
        {"heartbeat_ack with body", 0, 0,
         [] { return fake::frame(0x22, {1, 2, 3, 4}, Bytes(16, 7), 0); }, {"heart beep ack\n"}, {},
         [] { EXPECT_NEAR(st().last_heartbeat_ack.load(), clock_mono_s(), kAckTimeSlack_s); },
         nullptr},
        {"unknown kind dropped silently", 0, 0, [] { return fake::frame(0x05, {1}, {}, 1); }, {},
         {"protool:"}, [] { EXPECT_EQ(st().net_state.load(), 0); }, nullptr},
        {"good login_ack, flag bits ignored", 0, 0,
         [] {
             // 0x2B is kind 0x0B with the bit 0x20 set, which the dispatcher ignores. The 72
             // payload bytes are already whole blocks, so padding adds 8 more and the log shows
             // length 80.
             return fake::sealed_frame(kKey, 0x2B, {0, 0},
                                       login_ack_plain({10, 0, 0, 7}, 0x1F92, "plugin-7"));
         },
         {"######## optlen 2, err code or radom [0]\n\n", "login ack ===len 80\n",
          "login ack======ip:10,0,0,7,port:8082,pluginId plugin-7\n", "login ok tocken ,port 8082\n",
          "######## func: aes_decrypt len = 80\n"},
         {"A0 A1 A2"},
         [] {
             EXPECT_EQ(st().login_state.load(), 1);
             EXPECT_STREQ(st().link_server_ip, "10.0.0.7");
             EXPECT_EQ(st().link_server_port.load(), 8082);
             // The first and last token bytes, A0 and A0 + 31 = BF, show that all 32 were taken
             // from the right offset. The row also forbids "A0 A1 A2" in the log, so the token
             // must not be dumped there.
             EXPECT_EQ(st().link_token[0], 0xA0);
             EXPECT_EQ(st().link_token[31], 0xBF);
             EXPECT_STREQ(st().plugin_id, "plugin-7");
         },
         nullptr},
        {"login_ack whose plug-in id carries control bytes", 0, 0,
         [] {
             // ESC, CR and LF in the id must appear in the log as visible escapes. Written raw,
             // they would drive the terminal or split one message into two lines.
             return fake::sealed_frame(kKey, 0x0B, {0, 0},
                                       login_ack_plain({10, 0, 0, 7}, 80, "p\x1b[2J\r\nfake"));
         },
         {"pluginId p\\x1b[2J\\r\\nfake\n"}, {"\x1b[2J", "\r\nfake"},
         [] { EXPECT_EQ(st().login_state.load(), 1); }, nullptr},
        {"login_ack with result code", 0, 0,
         [] {
             // With a result code other than 0 the body is not even decrypted. A login_ack shows
             // FF FF as 65535, while the link_ack further down shows the same bytes as -1.
             return fake::sealed_frame(kKey, 0x0B, {0xFF, 0xFF},
                                       login_ack_plain({1, 2, 3, 4}, 1, "x"));
         },
         {"err code or radom [65535]\n\n", "login ack error\n"}, {"aes_decrypt"},
         [] { EXPECT_EQ(st().login_state.load(), 0); }, nullptr},
        {"login_ack without result code", 0, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {0}, login_ack_plain({1, 2, 3, 4}, 1, "x")); },
         {"ack without result code, optlen 1\n"}, {},
         [] {
             EXPECT_EQ(st().login_state.load(), 0);
             // Nothing from the payload may be stored when the two-byte result code is incomplete,
             // even though the body itself is well formed.
             EXPECT_EQ(st().link_server_ip[0], 0);
         },
         nullptr},
        {"login_ack payload too short", 0, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {0, 0}, Bytes(40, 1)); },
         {"login ack payload too short: 48\n"}, {},
         [] {
             // The 40 bytes are padded to 48, and for a login_ack the log names that padded
             // length. 72 bytes would be needed, so neither the token nor the state may change.
             EXPECT_EQ(st().login_state.load(), 0);
             EXPECT_EQ(st().link_token[0], 0);
         },
         nullptr},
        {"login_ack body too large to decrypt", 0, 0,
         [] { return fake::frame(0x0B, {0, 0}, Bytes(1040, 1), 0); }, {"descrypt error\n"}, {},
         [] { EXPECT_EQ(st().login_state.load(), 0); }, nullptr},
        // A platform that answers the first login only after the second:
        // the second login_ack must not be read as a link_ack (its token
        // bytes A0 A1 would be an interval of 41376 s).
        {"login_ack repeated on the login connection", 1, 0,
         [] {
             return fake::sealed_frame(kKey, 0x0B, {0, 0},
                                       login_ack_plain({10, 0, 0, 7}, 0x1F92, "plugin-7"));
         },
         {"######## kind 11 on the login connection after its login_ack, dropped\n"},
         {"link ack", "aes_decrypt"},
         [] {
             EXPECT_EQ(st().link_state.load(), 0);
             // 10 is the interval after a reset, so this shows that the dropped frame did not
             // touch it.
             EXPECT_EQ(st().heartbeat_interval.load(), 10);
             EXPECT_EQ(st().net_state.load(), 0);
         },
         nullptr, kConnLogin},
        {"link_ack with result code on the login connection", 1, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {0xFF, 0xFF}, {0, 0, 60, 0}); },
         {"after its login_ack, dropped\n"}, {"link ack error"},
         [] { EXPECT_EQ(st().net_state.load(), 0); }, nullptr, kConnLogin},
        {"link_ack interval 3 is raised to 5", 1, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {0, 0}, {0, 0, 3, 0}); },
         {"link ack\n", "######## optlen 2, err code or radom [0]\n\n",
          "link ack heartbeep interval 3\n"},
         {},
         [] {
             // The log keeps the 3 that was received, while the stored interval is raised to the
             // minimum of 5.
             EXPECT_EQ(st().heartbeat_interval.load(), 5);
             EXPECT_EQ(st().link_state.load(), 1);
         },
         nullptr},
        {"link_ack interval 60", 1, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {0, 0}, {0, 0, 60, 0}); },
         {"link ack heartbeep interval 60\n"}, {},
         [] { EXPECT_EQ(st().heartbeat_interval.load(), 60); }, nullptr},
        // Found by the generated scenarios: a payload of the reserved bytes
        // alone is padded with 0E bytes, which were read as an interval of
        // 3598 s and a link.
        {"link_ack whose payload ends before the interval", 1, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {0, 0}, {0, 0}); },
         {"link ack payload too short: 2\n"}, {"heartbeep interval"},
         [] {
             // The length of 2 in the log is counted after the padding was removed. That is what
             // keeps pad bytes from being taken for an interval, unlike the login_ack above, whose
             // logged length includes them.
             EXPECT_EQ(st().link_state.load(), 0);
             EXPECT_EQ(st().heartbeat_interval.load(), 10);
         },
         nullptr},
        {"link_ack with result code FF FF", 1, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {0xFF, 0xFF}, {0, 0, 60, 0}); },
         {"link ack\n", "err code or radom [-1]\n\n", "link ack error\n"}, {"aes_decrypt"},
         [] {
             // An explicit refusal of the link counts as a network error, so net_state becomes 1.
             // In the next row the code is missing altogether, and there the frame is only logged
             // and net_state stays 0.
             EXPECT_EQ(st().net_state.load(), 1);
             EXPECT_EQ(st().link_state.load(), 0);
         },
         nullptr},
        {"link_ack without result code", 1, 0,
         [] { return fake::sealed_frame(kKey, 0x0B, {}, {0, 0, 60, 0}); },
         {"link ack\n", "ack without result code, optlen 0\n"}, {},
         [] {
             EXPECT_EQ(st().link_state.load(), 0);
             EXPECT_EQ(st().net_state.load(), 0);
         },
         nullptr},
        {"link_ack payload too short", 1, 0,
         [] { return fake::frame(0x0B, {0, 0}, Bytes(8, 1), 0); },
         {"link ack payload too short: 0\n"}, {},
         [] { EXPECT_EQ(st().link_state.load(), 0); }, nullptr},
        {"management_pack_down bad checksum", 1, 1,
         [] {
             Bytes f = fake::sealed_frame(kKey, 0x12, {}, mgmt_plain(7, "abc"));
             // Byte 4 lies in front of the body when the frame has no options. The body therefore
             // still decrypts to type 7 and length 3, and just the checksum comparison fails,
             // which is answered with code 11.
             f[4] ^= 1;
             return f;
         },
         {"management_pack_down\n", "management_pack_down datatype 7,len 3\n",
          "len 16,outlen = 8,99\n", "checks = "},
         {"61 62 63"}, nullptr, [] { return fake::wire_frame("management_pack_ack_11"); }},
        {"management_pack_down type 7 with flag bits", 1, 1,
         [] { return fake::sealed_frame(kKey, 0x32, {}, mgmt_plain(7, "abc")); },
         {"management_pack_down datatype 7,len 3\n"}, {}, nullptr,
         [] { return fake::wire_frame("management_pack_ack_0"); }},
        {"management_pack_down upgrade notice", 1, 1,
         [doc] { return fake::sealed_frame(kKey, 0x12, {1, 2}, mgmt_plain(3, doc)); },
         {"management_pack_down datatype 3,len 16\n"}, {}, nullptr,
         [doc] { return expected_parser_ack(parse_upgrade_notice(doc.c_str()), "6.5.1 error"); }},
        {"management_pack_down upgrade command", 1, 1,
         [doc] { return fake::sealed_frame(kKey, 0x12, {}, mgmt_plain(4, doc)); },
         {"management_pack_down datatype 4,len 16\n"}, {}, nullptr,
         [doc] { return expected_parser_ack(parse_upgrade_command(doc.c_str()), "6.5.2 error"); }},
        {"management_pack_down without body", 1, 1, [] { return fake::frame(0x12, {1}, {}, 1); },
         {"management_pack_down\n"}, {"datatype"}, nullptr, nullptr},
        {"management_pack_down undecryptable", 1, 1,
         [] { return fake::frame(0x12, {}, Bytes(1040, 1), 0); }, {"descrypt error\n"}, {},
         nullptr, nullptr},
        {"management_pack_down pad value 0", 1, 1,
         [] {
             Bytes blocks = mgmt_plain(7, "abc");
             // The plain text is 8 bytes: 2 reserved, type, 2 of length, 3 of data. Filling it to
             // 16 with zeros and encrypting it without added padding makes the last byte, read as
             // the pad count, 0.
             blocks.resize(16, 0);
             return fake::frame(0x12, {}, fake::encrypt_raw(kKey, blocks), 0);
         },
         {"bad padding 0 of 16 bytes\n"}, {"checks ="}, nullptr,
         [] { return fake::wire_frame("management_pack_ack_11"); }},
        {"management_pack_down pad value beyond the data", 1, 1,
         [] {
             Bytes blocks = mgmt_plain(7, "abc");
             // As above, but the pad count is 0x20 = 32, more than the 16 bytes there are.
             // Removing that many would give a negative length.
             blocks.resize(16, 0x20);
             return fake::frame(0x12, {}, fake::encrypt_raw(kKey, blocks), 0);
         },
         {"bad padding 32 of 16 bytes\n"}, {}, nullptr,
         [] { return fake::wire_frame("management_pack_ack_11"); }},
        {"management_pack_down len beyond the data", 1, 1,
         [] {
             Bytes p = mgmt_plain(3, "abc");
             // Overwrites the low byte of the length field, so the record claims 200 bytes but
             // holds 3. The frame is sealed after the change, so padding and checksum are good and
             // only the length check can refuse it.
             p[3] = 200;
             return fake::sealed_frame(kKey, 0x12, {}, p);
         },
         {"management_pack_down datatype 3,len 200\n", "management data of 200 bytes"}, {},
         nullptr, [] { return fake::wire_frame("management_pack_ack_11"); }},
        {"management_pack_down before the link is not answered", 1, 0,
         [] { return fake::sealed_frame(kKey, 0x12, {}, mgmt_plain(7, "abc")); },
         {"management_pack_down datatype 7,len 3\n"}, {}, nullptr, nullptr},
        {"bissness_pack_down good", 1, 1,
         [] { return fake::sealed_frame(kKey, 0x14, {5}, cat({{0, 0}, bytes_of("hello")})); },
         {"bissness_pack_down\n", "len 16,outlen = 7,6F\n", "######## data=hello len=5 \n",
          "######## dev_data_down OK. \n"},
         {}, nullptr, nullptr},
        {"bissness_pack_down with control bytes", 1, 1,
         [] {
             // The data is 10 bytes long. The log escapes it for display but still reports len=10,
             // the count before escaping.
             return fake::sealed_frame(kKey, 0x14, {},
                                       cat({{0, 0}, bytes_of("a\x1b[31mb\r\n\x7f")}));
         },
         {"######## data=a\\x1b[31mb\\r\\n\\x7f len=10 \n"}, {"\x1b[31m", "b\r\n"}, nullptr,
         nullptr},
        {"bissness_pack_down bad checksum", 1, 1,
         [] {
             Bytes f = fake::sealed_frame(kKey, 0x14, {}, cat({{0, 0}, bytes_of("hello")}));
             // A damaged business frame is answered with code 11 and its data must not be logged,
             // whereas the good frame above gets no answer at all.
             f[4] ^= 0x80;
             return f;
         },
         {"checks = "}, {"data=hello"}, nullptr,
         [] { return fake::wire_frame("bissness_pack_ack_11"); }},
        {"bissness_pack_down bad padding", 1, 1,
         [] { return fake::frame(0x14, {}, fake::encrypt_raw(kKey, Bytes(16, 0)), 0); },
         {"bad padding 0 of 16 bytes\n"}, {"dev_data_down"}, nullptr,
         [] { return fake::wire_frame("bissness_pack_ack_11"); }},
        {"bissness_pack_down without body", 1, 1, [] { return fake::frame(0x14, {1}, {}, 1); },
         {"bissness_pack_down\n"}, {"dev_data_down"}, nullptr, nullptr},
        {"management_pack_ack decrypted", 1, 1,
         [] { return fake::sealed_frame(kKey, 0x19, {0, 0}, bytes_of("ok")); },
         {"management_pack_ack 16\n", "descrypt succ, out=16\n"}, {}, nullptr, nullptr},
        {"management_pack_ack undecryptable", 1, 1,
         [] { return fake::frame(0x19, {0, 0}, Bytes(1040, 0), 0); },
         {"management_pack_ack 1040\n", "descrypt error, result:-1, out=0\n"}, {}, nullptr,
         nullptr},
        {"management_pack_ack without body", 1, 1, [] { return fake::frame(0x19, {0, 0}, {}, 0); },
         {"management_pack_ack 0\n"}, {"descrypt"}, nullptr, nullptr},
        {"bissness_pack_ack", 1, 1,
         [] { return fake::sealed_frame(kKey, 0x1A, {0, 0}, bytes_of("ok")); },
         {"bissness_pack_ack 16\n"}, {"descrypt error"}, nullptr, nullptr},
    };
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset comes first because it would wipe the states stored on the next two lines.
        // Frames are cleared and the log capture starts after that, so both hold only what this
        // row causes.
        fake::engine_reset();
        protool_state.login_state.store(c.login_state);
        protool_state.link_state.store(c.link_state);
        sent().clear();
        LogCapture clog;
        Bytes f = c.frame();
        // A row without a frame stands for the transport's error report, which is the same
        // callback with null pointers instead of data.
        if (f.empty()) {
            cb_handle(c.conn, nullptr, nullptr, nullptr);
        } else {
            deliver(f, c.conn);
        }
        std::string m = clog.messages();
        for (const std::string &s : c.logs)
            EXPECT_NE(m.find(s), std::string::npos) << "missing: " << s << "\nlog:\n" << m;
        for (const std::string &s : c.absent)
            EXPECT_EQ(clog.text().find(s), std::string::npos) << "present: " << s;
        // The state is checked before the answer is built, since building some answers runs the
        // upgrade parsers again.
        if (c.check)
            c.check();
        if (c.answer) {
            // An ASSERT, because the next line reads the first frame. If it fails, the rows after
            // this one do not run.
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(c.answer()));
        } else {
            EXPECT_TRUE(sent().empty());
        }
    }
}

// Records the frame and then reports failure, so a test can tell an ack that was handed over but
// not sent from one that was refused before the send routine.
int capture_then_fail(const uint8_t *data, int len)
{
    capture_send(data, len);
    return -1;
}

// An accepted upgrade command starts the upgrade only when its ack was sent:
// not before the login_ack or the link_ack (the ack is refused), nor when
// the ack's send fails.
TEST_F(ProtoolTest, UpgradeStartsOnlyAfterItsAckWasSent)
{
    HeldUpgrade upgrade;
    const struct {
        const char *name;
        int login_state;
        int link_state;
        int (*send)(const uint8_t *data, int len);
        bool ack_handed_over;  // the ack reached the send routine
        bool started;
    } cases[] = {
        {"before the login_ack", 0, 0, capture_send, false, false},
        {"before the link_ack", 1, 0, capture_send, false, false},
        {"linked", 1, 1, capture_send, true, true},
        {"linked, the ack's send fails", 1, 1, capture_then_fail, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the status file left by the case before; otherwise a case that starts nothing
        // could read the old "104" and fail.
        unlink(upgrade.status_path);
        upgrade_reports.store(0);
        // Must be false before the command is delivered. It holds a started upgrade at its report,
        // so that upgrade_busy() below cannot find it already finished.
        report_release.store(false);
        protool_state.login_state.store(c.login_state);
        protool_state.link_state.store(c.link_state);
        fake::set_send(c.send);
        sent().clear();
        deliver(upgrade.command());

        ASSERT_EQ(sent().size(), c.ack_handed_over ? 1u : 0u);
        if (c.ack_handed_over) {
            EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::wire_frame("management_pack_ack_0")));
        }
        // Only the linked case with a working send may be busy. When the send fails, the complete
        // ack was captured, yet the upgrade must stay unstarted.
        EXPECT_EQ(upgrade_busy(), c.started ? 1 : 0);
        report_release.store(true);
        // Waiting for the end in each case keeps an upgrade from running on into the next one.
        // Where nothing started, the condition holds at once.
        EXPECT_TRUE(fake::FakePlatform::wait_until([] { return upgrade_busy() == 0; }, 30000));
        EXPECT_EQ(upgrade_reports.load(), c.started ? 1 : 0);
        EXPECT_EQ(upgrade.status(), c.started ? "104\n" : "");
    }
    // Checked after the loop, so it covers the log of all four cases, including the one whose
    // upgrade ran to its end.
    EXPECT_FALSE(log.contains("T0K3N"));
}

// While an upgrade runs, a second command that parses is refused with a code
// of its own and the usual text, not acknowledged with 0 for a download that
// never happens; the running upgrade goes on alone. Once it has ended, the
// next command runs again.
TEST_F(ProtoolTest, UpgradeCommandWhileOneRunsIsRefused)
{
    HeldUpgrade upgrade;
    protool_state.login_state.store(1);
    protool_state.link_state.store(1);
    deliver(upgrade.command());
    // The rest of the test means something only while this upgrade is held, hence an ASSERT.
    ASSERT_EQ(upgrade_busy(), 1);

    sent().clear();
    deliver(upgrade.command());
    ASSERT_EQ(sent().size(), 1u);
    // The refusal carries the busy code in its options and the same text as a command that failed
    // to parse, so the platform can tell the two apart by the code alone.
    EXPECT_EQ(fake::to_hex(sent()[0]),
              fake::to_hex(expected_parser_ack(kUpgradeErrBusy, "6.5.2 error")));
    EXPECT_TRUE(log.contains("upgrade already running, command refused\n"));

    report_release.store(true);
    ASSERT_TRUE(fake::FakePlatform::wait_until([] { return upgrade_busy() == 0; }, 30000));
    // One report for two commands: the refused one was neither started nor queued for later.
    EXPECT_EQ(upgrade_reports.load(), 1);

    // The hold has to be set again before the third command, or that upgrade could end before
    // upgrade_busy() is read.
    report_release.store(false);
    sent().clear();
    deliver(upgrade.command());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::wire_frame("management_pack_ack_0")));
    EXPECT_EQ(upgrade_busy(), 1);
}

// The login connection's end after a good login_ack is expected: the cycle
// leaves that connection next. A new cycle counts reports again.
TEST_F(ProtoolTest, ReportAfterTheLoginAckIsIgnoredUntilTheNextCycle)
{
    deliver(fake::sealed_frame(kKey, 0x0B, {0, 0}, login_ack_plain({127, 0, 0, 1}, 80, "p")));
    ASSERT_EQ(protool_state.login_state.load(), 1);
    cb_handle(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(protool_state.net_state.load(), kNetRunning);
    EXPECT_TRUE(log.contains("net error of the login connection after its login_ack, ignored\n"));
    // Has to be checked before the reset, because the second half of the test logs exactly this
    // text.
    EXPECT_FALSE(log.contains("net error reconnect"));

    protool_reset();
    // The same call as before, on the same connection. Only the reset lies between them, so it is
    // what makes the report count as a network error again.
    cb_handle(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(protool_state.net_state.load(), kNetError);
    EXPECT_TRUE(log.contains("net error reconnect\n"));
}

}  // namespace
