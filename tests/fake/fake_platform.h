// A fake cloud platform for tests, and the frame helpers it is built on.
//
// The helpers build and read frames from the wire tables on their own
// (padding, checksum, header), using the AES block cipher directly, so a
// fault in the daemon's encoder cannot hide behind the same fault here.
//
// FakePlatform listens on 127.0.0.1 (port chosen by the system), accepts
// any number of connections, records every frame the daemon sends and
// answers login, link_service and heartbeat requests as its script says. It
// serves as login server and link server at once: its login_ack names its
// own port (or script.link_port). One thread serves everything with poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &hex);
std::string to_hex(const Bytes &bytes);

// The frame of this name in tests/data/wire_frames.txt (path compiled in as
// PLUG_WIRE_FRAMES): the expected bytes shared with the simulator's codec
// tests and the fuzz seeds. Throws std::runtime_error when the file cannot
// be read or has no such frame, so the calling test fails with the reason.
Bytes wire_frame(const std::string &name);

// AES-128-CBC with zero IV under the first 16 bytes of the key text (zero
// bytes after a shorter text). encrypt adds PKCS#7 padding; encrypt_raw
// takes whole blocks as they are; decrypt returns the whole blocks with the
// padding left in place.
Bytes encrypt(const std::string &key, const Bytes &plain);
Bytes encrypt_raw(const std::string &key, const Bytes &blocks);
Bytes decrypt(const std::string &key, const Bytes &body);
// Drops PKCS#7 padding; empty when the pad value is not 1 to 16 or too large.
Bytes unpad(const Bytes &plain);

// Sum modulo 256 of body_len (LE), option area and plaintext.
uint8_t checksum(uint16_t body_len, const Bytes &opt, const Bytes &plain);

// A whole frame. body is sent as given; checksum as given.
Bytes frame(uint8_t kind_flag, const Bytes &opt, const Bytes &body, uint8_t checksum);
// A whole down frame whose body is the encryption of plain (none when plain
// is empty) and whose checksum is computed from the tables.
Bytes sealed_frame(const std::string &key, uint8_t kind_flag, const Bytes &opt,
                   const Bytes &plain);

// One frame received from the daemon.
struct Received {
    int conn = 0;        // 1 for the first connection accepted, and so on
    uint8_t kind = 0;
    uint8_t flag = 0;
    uint8_t checksum = 0;
    Bytes opt;
    Bytes body;
    Bytes plain;         // decrypted, padding removed
    Bytes raw;           // the whole frame
    int64_t at_ms = 0;   // real milliseconds since the platform started
    // The daemon's monotonic clock (clock_mono_scaled_ms) at the same
    // moment, in milliseconds since the platform started: the time scale of
    // the daemon's own timers, whatever speed changes came in between.
    int64_t daemon_ms = 0;
    int64_t seq = 0;     // place in the one order of Received and Sent events
};

// What the platform did on a connection, in the same order as Received.
// kind is the frame kind sent (11 for login_ack and link_ack, 18, 20, 2, 3)
// or one of the ends below; good marks a login_ack or link_ack with code 0
// and a whole payload.
constexpr uint8_t kEndFin = 100;        // the platform closed in order
constexpr uint8_t kEndReset = 101;      // the platform reset the connection
constexpr uint8_t kEndBlackHole = 102;  // the platform stopped reading and answering
constexpr uint8_t kEndByDaemon = 103;   // the daemon closed (end of input seen)
// Events without a connection (conn 0): the listener closed (connects are
// refused) and opened again on the same port.
constexpr uint8_t kRefuseOn = 104;
constexpr uint8_t kRefuseOff = 105;
struct Sent {
    int conn = 0;
    uint8_t kind = 0;
    uint16_t code = 0;
    bool good = false;
    int heartbeat_interval = 0;  // a good link_ack: the interval announced
    int64_t at_ms = 0;
    int64_t daemon_ms = 0;  // as Received::daemon_ms
    int64_t seq = 0;
};

struct Script {
    bool answer_login = true;
    // Only the first login request of a connection is answered. In
    // compressed time a loaded machine can delay the login_ack past the
    // daemon's 60 s wait, and the daemon then sends a second login, whose
    // ack would be taken as a link_ack (tests that are not about that set
    // this).
    bool answer_login_once = false;
    // Good login_acks sent for each login request answered: 2 acts out a
    // platform that answers a repeated login twice, back to back.
    int login_acks = 1;
    bool answer_link = true;
    // Real milliseconds between a link_service and its link_ack.
    int link_ack_delay_ms = 0;
    bool answer_heartbeat = true;
    uint16_t link_code = 0;            // result code of the link_ack
    uint16_t heartbeat_interval = 10;  // announced by the link_ack
    int link_port = 0;                 // 0: this platform's own port
    bool disconnect_on_heartbeat = false;  // answer a heartbeat with force_disconnect
    // Orderly close (FIN) of the connection this many real milliseconds
    // after a good login_ack or link_ack was sent on it; -1: never.
    int close_after_login_ack_ms = -1;
    int close_after_link_ack_ms = -1;
    // Result code of the login_acks; a short payload (cut to 40 bytes, too
    // short to hold the plug-in id); real milliseconds between a login and
    // its login_acks.
    uint16_t login_code = 0;
    bool login_short = false;
    int login_ack_delay_ms = 0;
    // link_acks sent per link_service; a short payload (2 bytes, no interval).
    int link_acks = 1;
    bool link_short = false;
};

class FakePlatform {
public:
    explicit FakePlatform(const std::string &key);
    ~FakePlatform();
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;

    int port() const { return port_; }
    void set_script(const Script &script);

    std::vector<Received> frames() const;
    std::vector<Received> frames_of(uint8_t kind) const;
    // The connection of the newest frame of this kind, 0 when none; without
    // copying the record, for polls in long runs.
    int last_conn_of(uint8_t kind) const;
    int connections() const;
    // Number of connections currently open.
    int open_connections() const;

    // Sends raw bytes on the newest open connection; false when none.
    bool send_latest(const Bytes &bytes);
    // Like send_latest on the newest connection that is still served (not
    // black-holed), recorded as a Sent event; its seq, or -1 when none.
    int64_t send_newest(const Bytes &bytes);
    // Ends the newest served connection: kEndFin, kEndReset or
    // kEndBlackHole (kept open, never read or answered again). False when
    // there is none.
    bool end_newest(uint8_t how);
    // Refuses new connections (the listening socket closed) or takes them
    // again on the same port; recorded as kRefuseOn / kRefuseOff.
    void set_refusing(bool refusing);
    // The events of the platform's own side, in order.
    std::vector<Sent> sent_events() const;
    // Closes every open connection (the daemon sees a reset).
    void drop_connections();
    // Stops accepting: the listening socket is closed.
    void stop_listening();

    // Real milliseconds since the platform started: the time scale of
    // Received::at_ms, for a test to place its own events on it.
    int64_t elapsed_ms() const;
    // The daemon's monotonic milliseconds since the platform started: the
    // time scale of daemon_ms.
    int64_t daemon_elapsed_ms() const;

    // Polls pred every 2 ms for at most timeout_ms real milliseconds.
    static bool wait_until(const std::function<bool()> &pred, int timeout_ms);

private:
    struct Pending {
        int64_t at_ms;
        Bytes bytes;
        Sent event;
    };
    struct Conn {
        int id;
        int fd;
        Bytes in;
        int64_t close_at_ms;  // real ms since the start at which to close; -1 never
        int logins_answered;  // login requests answered on this connection
        bool black_hole = false;  // neither read nor answered any more
        // Answers due later: real ms since the start, and the bytes.
        std::vector<Pending> pending = {};
    };
    void serve();
    void close_due();
    void send_due();
    void read_conn(Conn &c);
    void answer(Conn &c, const Received &r);
    void write_all(int fd, const Bytes &bytes);
    // Writes an answer and records it (lock_ held).
    void emit(Conn &c, const Bytes &bytes, Sent event);
    void record_end(int conn, uint8_t how);

    std::string key_;
    int listen_fd_ = -1;
    int port_ = 0;
    int64_t start_ms_ = 0;
    int64_t daemon_start_ms_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;  // guards everything below and socket writes
    Script script_;
    std::vector<Conn> conns_;
    std::vector<Received> frames_;
    std::vector<Sent> sent_;
    int64_t seq_ = 0;
    int accepted_ = 0;
    std::thread thread_;
};

}  // namespace fake
