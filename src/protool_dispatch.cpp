// The engine's dispatcher and its upward senders.
//
// cb_handle runs on the connection's dispatcher thread for every frame the
// receive queue cuts out (and once with a null head for a network error):
// it checks the frame (decryption, padding, checksum), answers the
// platform's acks and hands management and business data on. The senders
// below seal the engine's upward messages. The cycle that owns the
// connection is protool.cpp's; the two files share the engine's record and
// internals through protool_for_test.h.
#include "protool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "locks.h"
#include "log.h"
#include "clock.h"
#include "common.h"
#include "devsdk.h"
#include "plugstate.h"
#include "plugupgrade.h"
#include "protool_for_test.h"

static const char kLogModule[] = "protool";

// The shortest heartbeat interval a login_ack may set, in seconds.
constexpr int32_t kMinHeartbeat_s = 5;

static const char kUpgradeNoticeError[] = "6.5.1 error";
static const char kUpgradeCommandError[] = "6.5.2 error";

// ---- Dispatcher -------------------------------------------------------------

namespace {
// One inbound frame as the dispatcher sees it. Lengths are those of the
// header, bounded by what was passed: a missing area counts as empty.
struct Inbound {
    uint8_t kind;
    uint8_t checksum;
    int optlen;
    int body_len;
    const uint8_t *opt;
    const uint8_t *body;
};
}  // namespace

// Decrypts the body into plain (kFrameBufSize bytes). A body larger than
// the buffer is refused like an undecryptable one.
static int decrypt_body(const Inbound &in, uint8_t *plain, int *plain_len, bool may_dump)
{
    *plain_len = 0;
    if (in.body == nullptr || in.body_len > kFrameBufSize)
        return -1;
    return aes_decrypt(protool_state.protool_key, in.body, plain, in.body_len, plain_len,
                       may_dump);
}

// Result code of a login_ack or link_ack; false when the option area is too
// short to hold one.
static bool ack_code(const Inbound &in, uint16_t *code)
{
    FrameReader r = frame_reader(in.opt, in.optlen);
    if (frame_read_le16(&r, code) != 0) {
        LOGI("######## ack without result code, optlen %d\n", in.optlen);
        return false;
    }
    return true;
}

static void handle_login_ack(const Inbound &in)
{
    ProtocolState &s = protool_state;
    uint16_t code;
    if (!ack_code(in, &code))
        return;
    LOGI("######## optlen %d, err code or radom [%d]\n\n", in.optlen, static_cast<int>(code));
    LOGI("login ack ===len %d\n", in.body_len);
    if (code != 0) {
        LOGI_LINE("login ack error");
        plugstate_error("login ack error");
        return;
    }
    uint8_t plain[kFrameBufSize];
    int plain_len;
    if (decrypt_body(in, plain, &plain_len, false) != 0) {
        LOGI_LINE("descrypt error");
        return;
    }
    // reserved, link token, link server IPv4 (first part first), port,
    // plug-in id
    uint8_t token[kLinkTokenSize];
    uint8_t ip[kLinkServerAddrLen];
    uint16_t port = 0;
    char plugin[kPluginIdSize];
    FrameReader r = frame_reader(plain, plain_len);
    frame_read_skip(&r, kReserved);
    frame_read_bytes(&r, token, sizeof(token));
    frame_read_bytes(&r, ip, sizeof(ip));
    frame_read_le16(&r, &port);
    if (frame_read_bytes(&r, plugin, sizeof(plugin)) != 0) {
        LOGI("login ack payload too short: %d\n", plain_len);
        return;
    }
    memcpy(s.link_token, token, kLinkTokenSize);
    view_lock.lock();
    snprintf(s.link_server_ip, sizeof(s.link_server_ip), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    view_lock.unlock();
    s.link_server_port.store(port);
    memcpy(s.plugin_id, plugin, kPluginIdSize);
    s.login_state.store(1, std::memory_order_release);
    char plugin_id[kLogEscapedSize];
    log_escape(s.plugin_id, strnlen(s.plugin_id, kPluginIdSize), plugin_id, sizeof(plugin_id));
    LOGI("login ack======ip:%d,%d,%d,%d,port:%d,pluginId %s\n", ip[0], ip[1], ip[2], ip[3],
         s.link_server_port.load(), plugin_id);
    LOGI("login ok tocken ,port %d\n", s.link_server_port.load());
}

static void handle_link_ack(const Inbound &in)
{
    ProtocolState &s = protool_state;
    LOGI_LINE("link ack");
    uint16_t code;
    if (!ack_code(in, &code))
        return;
    LOGI("######## optlen %d, err code or radom [%d]\n\n", in.optlen,
         static_cast<int>(static_cast<int16_t>(code)));
    if (code != 0) {
        LOGI_LINE("link ack error");
        set_net_error();
        plugstate_error("link ack error");
        return;
    }
    uint8_t plain[kFrameBufSize];
    int plain_len;
    if (decrypt_body(in, plain, &plain_len, true) != 0) {
        LOGI_LINE("descrypt error");
        return;
    }
    // reserved, heartbeat interval in seconds. The interval is read from
    // the payload only: a payload that ends before it would otherwise hand
    // over its padding bytes (0E 0E after the reserved bytes alone: 3598 s)
    // as the interval, and a link.
    const int pad = plain_len > 0 ? plain[plain_len - 1] : 0;
    if (pad >= 1 && pad <= kAesBlock && pad <= plain_len)
        plain_len -= pad;
    uint16_t interval_s = 0;
    FrameReader r = frame_reader(plain, plain_len);
    frame_read_skip(&r, kReserved);
    if (frame_read_le16(&r, &interval_s) != 0) {
        LOGI("link ack payload too short: %d\n", plain_len);
        return;
    }
    int interval = interval_s;
    s.heartbeat_interval.store(interval < kMinHeartbeat_s ? kMinHeartbeat_s : interval);
    LOGI("link ack heartbeep interval %d\n", interval);
    s.link_state.store(1, std::memory_order_release);
}

// Removes the padding; false (logged) when the pad value is 0 or larger
// than what was decrypted, which no sender of this protocol produces.
static bool unpad(const uint8_t *plain, int dec_len, int *plain_len)
{
    int pad = dec_len > 0 ? plain[dec_len - 1] : 0;
    if (pad == 0 || pad > dec_len) {
        LOGI("bad padding %d of %d bytes\n", pad, dec_len);
        return false;
    }
    *plain_len = dec_len - pad;
    return true;
}

static uint8_t inbound_checksum(const Inbound &in, const uint8_t *plain, int plain_len)
{
    uint8_t cs = frame_payload_checksum(static_cast<uint16_t>(in.body_len), in.opt, in.optlen,
                                        plain, plain_len);
    LOGI("checks = %x, %x\n", cs, in.checksum);
    return cs;
}

// Parses an accepted document (doc, NUL-terminated) and acknowledges it;
// an accepted upgrade command whose ack was sent then starts the upgrade.
static void management_document(uint8_t datatype, const char *doc)
{
    if (datatype == kDataUpgradeNotice || datatype == kDataUpgradeCommand) {
        const bool notice = datatype == kDataUpgradeNotice;
        int r = notice ? parse_upgrade_notice(doc) : parse_upgrade_command(doc);
        if (r != 0) {
            const char *text = notice ? kUpgradeNoticeError : kUpgradeCommandError;
            send_management_pack_ack(r, text, static_cast<int>(strlen(text)));
            return;
        }
        if (notice) {
            send_management_pack_ack(0, nullptr, 0);
            return;
        }
        // The slot is taken before the ack: the platform is told 0 only for
        // an upgrade that will run, and a command that arrives while one
        // runs is refused with a code of its own.
        if (upgrade_reserve() != 0) {
            send_management_pack_ack(kUpgradeErrBusy, kUpgradeCommandError,
                                     static_cast<int>(strlen(kUpgradeCommandError)));
            return;
        }
        // An upgrade starts only once the platform has been told that the
        // command was accepted: not when the ack is refused (before the
        // link_ack) or its send fails.
        int (*const start)() = engine_wiring().upgrade_start;
        if (send_management_pack_ack(0, nullptr, 0) != 0 || start == nullptr || start() != 0)
            upgrade_release();
        return;
    }
    send_management_pack_ack(0, nullptr, 0);
}

static void handle_management_down(const Inbound &in)
{
    LOGI_LINE("management_pack_down");
    if (in.body_len == 0)
        return;
    // The document may carry an upgrade token: never dumped.
    uint8_t plain[kFrameBufSize];
    int dec_len;
    if (decrypt_body(in, plain, &dec_len, false) != 0) {
        LOGI_LINE("descrypt error");
        return;
    }
    // reserved, datatype, len: logged as they came, before any check
    uint8_t datatype = 0;
    uint16_t len = 0;
    FrameReader head = frame_reader(plain, dec_len);
    frame_read_skip(&head, kReserved);
    frame_read_u8(&head, &datatype);
    if (frame_read_le16(&head, &len) != 0) {
        datatype = 0;
        len = 0;
    }
    LOGI("management_pack_down datatype %d,len %d\n", datatype, len);
    int plain_len;
    if (!unpad(plain, dec_len, &plain_len)) {
        send_management_pack_ack(kAckChecksumMismatch, nullptr, 0);
        return;
    }
    LOGI("len %d,outlen = %d,%d\n", in.body_len, plain_len,
         plain_len > 0 ? plain[plain_len - 1] : 0);
    if (inbound_checksum(in, plain, plain_len) != in.checksum) {
        send_management_pack_ack(kAckChecksumMismatch, nullptr, 0);
        return;
    }
    // The data must lie inside the plaintext and fit the document buffer
    // with its terminating zero.
    char doc[kFrameBufSize];
    memset(doc, 0, sizeof(doc));
    FrameReader data = frame_reader(plain, plain_len);
    frame_read_skip(&data, kManagementHead);
    if (len >= kFrameBufSize || frame_read_bytes(&data, doc, len) != 0) {
        LOGI("management data of %d bytes does not fit %d\n", len, plain_len);
        send_management_pack_ack(kAckChecksumMismatch, nullptr, 0);
        return;
    }
    management_document(datatype, doc);
}

static void handle_bissness_down(const Inbound &in)
{
    LOGI_LINE("bissness_pack_down");
    if (in.body_len == 0)
        return;
    uint8_t plain[kFrameBufSize];
    int dec_len;
    if (decrypt_body(in, plain, &dec_len, true) != 0) {
        LOGI_LINE("descrypt error");
        return;
    }
    // reserved, then the business data up to the padding
    int plain_len;
    if (!unpad(plain, dec_len, &plain_len)) {
        send_bissness_pack_ack(kAckChecksumMismatch);
        return;
    }
    FrameReader r = frame_reader(plain, plain_len);
    if (frame_read_skip(&r, kReserved) != 0) {
        send_bissness_pack_ack(kAckChecksumMismatch);
        return;
    }
    LOGI("len %d,outlen = %d,%02X\n", in.body_len, plain_len, plain[plain_len - 1]);
    if (inbound_checksum(in, plain, plain_len) != in.checksum) {
        send_bissness_pack_ack(kAckChecksumMismatch);
        return;
    }
    // Handed on as a text, terminated after the data.
    char data[kFrameBufSize + 1];
    const int data_len = r.left;
    frame_read_bytes(&r, data, data_len);
    data[data_len] = '\0';
    dev_data_down(data, static_cast<int16_t>(data_len));
}

static void handle_management_ack(const Inbound &in)
{
    LOGI("management_pack_ack %d\n", in.body_len);
    if (in.body_len == 0)
        return;
    uint8_t plain[kFrameBufSize];
    int out = 0;
    int rc = decrypt_body(in, plain, &out, true);
    if (rc != 0)
        LOGE("descrypt error, result:%d, out=%d\n", rc, out);
    else
        LOGI("descrypt succ, out=%d\n", out);
}

static void handle_bissness_ack(const Inbound &in)
{
    LOGI("bissness_pack_ack %d\n", in.body_len);
    if (in.body_len == 0)
        return;
    uint8_t plain[kFrameBufSize];
    int out;
    if (decrypt_body(in, plain, &out, true) != 0)
        LOGI_LINE("descrypt error");
}

// Least spacing of the heartbeat summary lines of a quiet log.
constexpr int64_t kHeartbeatSummary_s = 600;

// The log's line for a heartbeat_ack: "heart beep ack" for each one, or in
// a quiet log one summary at most every kHeartbeatSummary_s seconds (a
// platform that floods acks would otherwise fill the log). The counters are
// the dispatcher thread's alone.
static void heartbeat_ack_logged()
{
    if (!console_log_quiet()) {
        LOGI_LINE("heart beep ack");
        return;
    }
    static unsigned acks = 0;
    static int64_t since_s = -1;  // when the last summary was written; -1 none yet
    const int64_t now_s = clock_mono_s();
    acks++;
    // The first ack is told at once, so the log shows the heartbeat works.
    if (since_s >= 0 && now_s - since_s < kHeartbeatSummary_s)
        return;
    if (since_s < 0)
        since_s = now_s;
    LOGI("heartbeat acks: %u in the last %lld s", acks, static_cast<long long>(now_s - since_s));
    acks = 0;
    since_s = now_s;
}

int cb_handle(uint32_t conn, const FrameHead *head, const uint8_t *opt, const uint8_t *body)
{
    // The transport reports a broken connection without a frame.
    const bool logged_in = protool_state.login_state.load(std::memory_order_acquire) != 0;
    if (head == nullptr) {
        // Once its login_ack has arrived the cycle is done with the login
        // connection and closes it next: a platform that closes its side at
        // once must not turn that into a network error of the cycle.
        if (conn == kConnLogin && logged_in) {
            LOGI_LINE("net error of the login connection after its login_ack, ignored");
            return 0;
        }
        LOGI_LINE("net error reconnect");
        // The cycle acts on net_state; the state file records it afterwards.
        set_net_error();
        plugstate_error(conn == kConnLink ? "net error reconnect (link server)"
                                          : "net error reconnect (login server)");
        return 0;
    }
    Inbound in;
    in.kind = frame_kind(head->kind_flag);
    in.checksum = head->checksum;
    in.opt = opt;
    in.body = body;
    in.optlen = opt ? head->optlen : 0;
    in.body_len = body ? head->body_len : 0;

    switch (in.kind) {
    case kKindHeartbeatAck:
        heartbeat_ack_logged();
        protool_state.last_heartbeat_ack.store(ack_stamp());
        plugstate_heartbeat_ack(protool_state.heartbeat_interval.load());
        break;
    case kKindForceDisconnect:
        LOGI_LINE("force disconnect exit !!!!!");
        plugstate_fatal("force disconnect exit !!!!!");
        protool_exit("cb_handle", __LINE__);
    case kKindLoginLinkAck:
        // The first kind-11 frame of a cycle is its login_ack; a link_ack
        // comes only on the link connection. A platform that answers a
        // repeated login twice sends a second login_ack on the login
        // connection: taken as a link_ack, its token bytes would become the
        // heartbeat interval and a link that never happened.
        if (!logged_in)
            handle_login_ack(in);
        else if (conn == kConnLink)
            handle_link_ack(in);
        else
            LOGI_LINE("######## kind 11 on the login connection after its login_ack, dropped");
        break;
    case kKindManagementDown:
        handle_management_down(in);
        break;
    case kKindBissnessDown:
        handle_bissness_down(in);
        break;
    case kKindManagementAck:
        handle_management_ack(in);
        break;
    case kKindBissnessAck:
        handle_bissness_ack(in);
        break;
    default:
        break;
    }
    return 0;
}

// ---- Packets sent upward ----------------------------------------------------

static bool linked_now() { return protool_state.link_state.load() != 0; }

int send_management_pack_ack(int code, const char *text, int text_len)
{
    if (!linked_now() || text_len > kUpwardDataMax)
        return -1;
    uint8_t opt[kAckCodeLen];
    frame_put_le16(opt, static_cast<uint16_t>(code));
    if (text_len <= 0 || text == nullptr)
        return send_sealed(kKindManagementAck, 0, opt, sizeof(opt), nullptr, 0, true);
    uint8_t plain[kFrameBufSize] = {0};
    int plain_len = kReserved + text_len;
    if (plain_len > kFrameBufSize)
        return -1;
    memcpy(plain + kReserved, text, static_cast<size_t>(text_len));
    return send_sealed(kKindManagementAck, 0, opt, sizeof(opt), plain, plain_len, true);
}

int send_bissness_pack_ack(int code)
{
    if (!linked_now())
        return -1;
    uint8_t opt[kAckCodeLen];
    frame_put_le16(opt, static_cast<uint16_t>(code));
    return send_sealed(kKindBissnessAck, 0, opt, sizeof(opt), nullptr, 0, true);
}

int send_management_pack_up(const ManagementData *record)
{
    if (!linked_now() || record == nullptr || record->len > kUpwardDataMax ||
        (record->len > 0 && record->data == nullptr))
        return -1;
    int plain_len = kManagementHead + record->len;
    uint8_t plain[kFrameBufSize] = {0};
    plain[kManagementDatatypeAt] = record->datatype;
    frame_put_le16(plain + kManagementLenAt, record->len);
    if (record->len > 0)
        memcpy(plain + kManagementHead, record->data, record->len);
    return send_sealed(kKindManagementUp, 1, nullptr, 0, plain, plain_len, true);
}

int send_bissness_pack_up(const uint8_t *data, int data_len)
{
    if (!linked_now() || data_len < 1 || data_len > kUpwardDataMax || data == nullptr)
        return -1;
    uint8_t plain[kFrameBufSize] = {0};
    memcpy(plain + kReserved, data, static_cast<size_t>(data_len));
    return send_sealed(kKindBissnessUp, 1, nullptr, 0, plain, kReserved + data_len, true);
}
