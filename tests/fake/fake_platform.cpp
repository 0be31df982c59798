/*
 * Builds and reads the daemon's wire frames and runs a scripted server on the loopback interface
 * for tests. One thread polls the sockets, cuts the received bytes into frames, records each frame
 * and answers it as the script says, at once or from a per-connection queue. The test's thread
 * changes the script, injects frames, ends connections and takes copies of the record. lock_
 * guards the state both threads share and is not held during the poll. Received frames, sent
 * frames and connection ends draw their numbers from the one counter seq_, so the two lists can be
 * merged into a single order.
 */
#include "fake/fake_platform.h"

#include "clock.h"

#include <algorithm>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mbedtls/aes.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fake {

// Real milliseconds on a clock that never steps back. The script's delays and wait_until's
// timeouts count on it, so a faster daemon clock does not shorten them.
static int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Skips every character that is not a hex digit, so text from to_hex can be read back. Digits are
// taken in pairs and a lone last digit is ignored: "12 3" gives the single byte 0x12.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &bytes)
{
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof(buf), "%02X ", b);
        out += buf;
    }
    return out;
}

Bytes wire_frame(const std::string &name)
{
    std::ifstream in(PLUG_WIRE_FRAMES);
    if (!in)
        throw std::runtime_error(std::string("cannot read ") + PLUG_WIRE_FRAMES);
    // One frame a line, "NAME: HEX BYTES"; '#' starts a comment line.
    std::string line;
    // The colon belongs to the match, so asking for "login" does not find a line that starts with
    // "login_ack:". The first matching line wins.
    const std::string prefix = name + ":";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return from_hex(line.substr(prefix.size()));
    throw std::runtime_error("no frame " + name + " in " + PLUG_WIRE_FRAMES);
}

// Fits a key of any length to AES-128: a shorter one is filled up with zero bytes, a longer one is
// cut to its first 16.
static void key16(const std::string &key, unsigned char out[16])
{
    memset(out, 0, 16);
    memcpy(out, key.data(), key.size() < 16 ? key.size() : 16);
}

// AES-128-CBC without padding, so blocks must be a multiple of 16 bytes long. The IV starts at
// zero on each call, which makes equal plaintexts under one key give equal bytes. The cipher call
// updates iv in place, so it has to be a fresh local.
Bytes encrypt_raw(const std::string &key, const Bytes &blocks)
{
    unsigned char k[16], iv[16] = {0};
    key16(key, k);
    Bytes out(blocks.size());
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, k, 128);
    if (!blocks.empty())
        mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, blocks.size(), iv, blocks.data(),
                              out.data());
    mbedtls_aes_free(&ctx);
    return out;
}

Bytes encrypt(const std::string &key, const Bytes &plain)
{
    Bytes padded = plain;
    // Padding is always added, 1 to 16 bytes each holding the pad length: 72 bytes get 8 and
    // become 80, while 16 bytes get a whole block and become 32. unpad relies on that last byte
    // being there.
    size_t pad = 16 - plain.size() % 16;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    return encrypt_raw(key, padded);
}

Bytes decrypt(const std::string &key, const Bytes &body)
{
    unsigned char k[16], iv[16] = {0};
    key16(key, k);
    // Only whole blocks are decrypted; a body of 20 bytes yields 16. The padding stays on, for
    // unpad to take off.
    size_t n = body.size() / 16 * 16;
    Bytes out(n);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_dec(&ctx, k, 128);
    if (n > 0)
        mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, n, iv, body.data(), out.data());
    mbedtls_aes_free(&ctx);
    return out;
}

// Judges the padding by its last byte alone. An empty result can mean empty input, a bad pad
// length or a plaintext that was nothing but padding, and the caller cannot tell these apart.
Bytes unpad(const Bytes &plain)
{
    if (plain.empty())
        return {};
    size_t pad = plain.back();
    if (pad == 0 || pad > 16 || pad > plain.size())
        return {};
    return Bytes(plain.begin(), plain.end() - static_cast<long>(pad));
}

// Mixes two views of the body: body_len is the encrypted length, but the bytes summed are the
// plaintext. A link answer with code 0 and interval 30 has the plaintext 0 0 30 0 and a body of
// 16, so the sum is 16 + 30 = 46. The result is kept modulo 256.
uint8_t checksum(uint16_t body_len, const Bytes &opt, const Bytes &plain)
{
    unsigned sum = (body_len & 0xFF) + (body_len >> 8);
    for (uint8_t b : opt)
        sum += b;
    for (uint8_t b : plain)
        sum += b;
    return static_cast<uint8_t>(sum);
}

Bytes frame(uint8_t kind_flag, const Bytes &opt, const Bytes &body, uint8_t cs)
{
    // Sized once and filled in place: GCC 12 warns falsely about growing a
    // vector from a short initializer list at -O2.
    Bytes out(7 + opt.size() + body.size());
    // The body length goes low byte first: 300 (0x012C) is written 2C 01. The option length has
    // one byte, so opt may hold at most 255 bytes.
    const uint8_t head[7] = {0xCC, 0xDD, kind_flag, static_cast<uint8_t>(opt.size()), cs,
                             static_cast<uint8_t>(body.size() & 0xFF),
                             static_cast<uint8_t>(body.size() >> 8)};
    std::copy(head, head + 7, out.begin());
    std::copy(opt.begin(), opt.end(), out.begin() + 7);
    std::copy(body.begin(), body.end(), out.begin() + 7 + static_cast<long>(opt.size()));
    return out;
}

Bytes sealed_frame(const std::string &key, uint8_t kind_flag, const Bytes &opt, const Bytes &plain)
{
    // An empty plaintext stays an empty body; encrypt would turn it into a 16-byte block of
    // padding.
    Bytes body = plain.empty() ? Bytes() : encrypt(key, plain);
    return frame(kind_flag, opt, body,
                 checksum(static_cast<uint16_t>(body.size()), opt, plain));
}

FakePlatform::FakePlatform(const std::string &key) : key_(key)
{
    start_ms_ = now_ms();
    // Two origins are taken together, one for real time and one for the daemon's scaled clock, so
    // each event can be stamped on both scales.
    daemon_start_ms_ = clock_mono_scaled_ms();
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests can run side by side. getsockname reads
    // the choice back, and set_refusing needs it to reopen the same port.
    addr.sin_port = 0;
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    listen(listen_fd_, 8);
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve uses the listener and the start times at once.
    thread_ = std::thread([this] { serve(); });
}

FakePlatform::~FakePlatform()
{
    // The thread is joined before lock_ is taken: serve needs the lock to finish its pass, so
    // holding it here would deadlock. The poll's 5 ms timeout lets the thread notice stop_ soon.
    stop_ = true;
    thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (Conn &c : conns_)
        close(c.fd);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void FakePlatform::set_script(const Script &script)
{
    std::lock_guard<std::mutex> g(lock_);
    script_ = script;
}

std::vector<Received> FakePlatform::frames() const
{
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
}

std::vector<Received> FakePlatform::frames_of(uint8_t kind) const
{
    std::vector<Received> out;
    // Goes through frames(), which locks and copies. Taking lock_ here as well would deadlock, as
    // the mutex is not recursive.
    for (const Received &r : frames())
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

// Searches from the newest frame back and returns 0 when no frame of the kind came.
int FakePlatform::last_conn_of(uint8_t kind) const
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto r = frames_.rbegin(); r != frames_.rend(); ++r)
        if (r->kind == kind)
            return r->conn;
    return 0;
}

int FakePlatform::connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return accepted_;
}

// Black-holed connections count too, since they stay in the list with their sockets open.
int FakePlatform::open_connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(conns_.size());
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL keeps a connection the daemon
// has closed from killing the test process with SIGPIPE. An error ends the loop without telling
// the caller, so a recorded event shows that a send was tried, not that it arrived.
void FakePlatform::write_all(int fd, const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Writes to the last connection in the list, black-holed or not, and leaves no event in the
// record. send_newest is the variant that records.
bool FakePlatform::send_latest(const Bytes &bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    if (conns_.empty())
        return false;
    write_all(conns_.back().fd, bytes);
    return true;
}

// Returns the sequence number of the recorded event, or -1 when no connection is left that is not
// black-holed. seq_ is still this event's number on return because lock_ is held throughout.
int64_t FakePlatform::send_newest(const Bytes &bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    for (auto c = conns_.rbegin(); c != conns_.rend(); ++c) {
        if (c->black_hole)
            continue;
        Sent e;
        e.kind = bytes.size() > 2 ? (bytes[2] & 0x1F) : 0;
        emit(*c, bytes, e);
        return seq_;
    }
    return -1;
}

bool FakePlatform::end_newest(uint8_t how)
{
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = conns_.size(); i-- > 0;) {
        Conn &c = conns_[i];
        if (c.black_hole)
            continue;
        record_end(c.id, how);
        if (how == kEndBlackHole) {
            // The socket stays open and listed, so the daemon sees no end, only silence. serve
            // stops polling it, but send_due and close_due still visit it, so its queued answers
            // and its close time must be cleared here.
            c.black_hole = true;
            c.pending.clear();
            c.close_at_ms = -1;
            return true;
        }
        if (how == kEndReset) {
            // Lingering for zero seconds makes close send a reset instead of an orderly end.
            linger lg{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        close(c.fd);
        conns_.erase(conns_.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

void FakePlatform::set_refusing(bool refusing)
{
    std::lock_guard<std::mutex> g(lock_);
    // Asking for the state already in force does nothing and records nothing. A negative
    // listen_fd_ is what marks the platform as refusing.
    if (refusing == (listen_fd_ < 0))
        return;
    if (refusing) {
        // With no listening socket the kernel itself refuses connects. Connections already
        // accepted go on.
        close(listen_fd_);
        listen_fd_ = -1;
    } else {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The same port as before, because the daemon's configuration names it.
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(listen_fd_, 8) != 0) {
            // When the port cannot be taken again the platform stays refusing, and the return
            // skips the event, so the record shows only changes that happened.
            close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
    }
    record_end(0, refusing ? kRefuseOn : kRefuseOff);
}

std::vector<Sent> FakePlatform::sent_events() const
{
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

// Numbers the event after the write but under lock_. The daemon may reply at once, yet the serving
// thread needs the same lock to record that reply, so the reply gets the higher number. A delayed
// answer is stamped here when it leaves, not when it was queued.
void FakePlatform::emit(Conn &c, const Bytes &bytes, Sent event)
{
    write_all(c.fd, bytes);
    event.conn = c.id;
    event.at_ms = now_ms() - start_ms_;
    event.daemon_ms = daemon_elapsed_ms();
    event.seq = ++seq_;
    sent_.push_back(event);
}

// Puts the end of a connection into the same list as the sent frames, with the way it ended in
// kind. Connection 0 stands for the listener, used when refusing starts or stops.
void FakePlatform::record_end(int conn, uint8_t how)
{
    Sent e;
    e.conn = conn;
    e.kind = how;
    e.at_ms = now_ms() - start_ms_;
    e.daemon_ms = daemon_elapsed_ms();
    e.seq = ++seq_;
    sent_.push_back(e);
}

void FakePlatform::drop_connections()
{
    std::lock_guard<std::mutex> g(lock_);
    for (Conn &c : conns_) {
        // A reset rather than an orderly close, so the daemon's next
        // receive or send fails.
        linger lg{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(c.fd);
        record_end(c.id, kEndReset);
    }
    conns_.clear();
}

// Unlike set_refusing, leaves no event in the record; open connections are kept.
void FakePlatform::stop_listening()
{
    std::lock_guard<std::mutex> g(lock_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

int64_t FakePlatform::elapsed_ms() const { return now_ms() - start_ms_; }

int64_t FakePlatform::daemon_elapsed_ms() const
{
    return clock_mono_scaled_ms() - daemon_start_ms_;
}

// Calls pred every 2 ms without holding lock_, so pred may use the locking accessors. The last
// call after the deadline catches a condition that came true during the final sleep, and gives a
// timeout of 0 one check.
bool FakePlatform::wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (pred())
            return true;
        usleep(2000);
    }
    return pred();
}

void FakePlatform::serve()
{
    while (!stop_) {
        // A fixed array, not a vector: a death test forks this process, and
        // a heap block owned only by this thread's stack would be reported
        // as leaked by the child's leak checker.
        pollfd fds[64];
        nfds_t nfds = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (listen_fd_ >= 0)
                fds[nfds++] = {listen_fd_, POLLIN, 0};
            // Black-holed sockets are left out, so what the daemon sends on them is never read.
            // The array holds the listener and 63 connections.
            for (const Conn &c : conns_)
                if (!c.black_hole && nfds < sizeof(fds) / sizeof(fds[0]))
                    fds[nfds++] = {c.fd, POLLIN, 0};
        }
        // lock_ is free while waiting, so tests can act meanwhile. The 5 ms timeout bounds the
        // wait before delayed answers and closes are looked at again on a quiet line.
        int ready = poll(fds, nfds, 5);
        std::lock_guard<std::mutex> g(lock_);
        // Answers go before closes: an ack delayed by 50 ms with a close 0 ms after it falls due
        // together with that close, and closing first would lose it.
        send_due();
        close_due();
        if (ready <= 0)
            continue;
        for (nfds_t i = 0; i < nfds; ++i) {
            const pollfd &p = fds[i];
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (p.fd == listen_fd_) {
                int fd = accept(listen_fd_, nullptr, nullptr);
                // The number is the running count of accepts, so unlike a descriptor it is not
                // used twice.
                if (fd >= 0)
                    conns_.push_back({++accepted_, fd, {}, -1, 0});
                continue;
            }
            // Looked up again by descriptor, because a test may have ended the connection during
            // the poll; then nothing matches and the entry is skipped.
            for (size_t i = 0; i < conns_.size(); ++i) {
                if (conns_[i].fd != p.fd)
                    continue;
                uint8_t buf[4096];
                ssize_t n = recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT);
                // Zero is the daemon's orderly close and a negative value an error such as a
                // reset; both are recorded as ended by the daemon.
                if (n <= 0) {
                    record_end(conns_[i].id, kEndByDaemon);
                    close(p.fd);
                    conns_.erase(conns_.begin() + static_cast<long>(i));
                } else {
                    conns_[i].in.insert(conns_[i].in.end(), buf, buf + n);
                    read_conn(conns_[i]);
                }
                break;
            }
        }
        // Run again so that a close due 0 ms after an answer sent in this pass happens now, not
        // after the next poll.
        close_due();
    }
}

// Closes, in an orderly way, the connections whose close time has come.
// Called with lock_ held.
void FakePlatform::close_due()
{
    int64_t now = now_ms() - start_ms_;
    for (size_t i = 0; i < conns_.size();) {
        // A negative close time means none is planned. After an erase the next connection moves
        // into slot i, so i advances only when nothing was removed.
        if (conns_[i].close_at_ms >= 0 && conns_[i].close_at_ms <= now) {
            record_end(conns_[i].id, kEndFin);
            close(conns_[i].fd);
            conns_.erase(conns_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// Sends the delayed answers whose time has come. Called with lock_ held.
void FakePlatform::send_due()
{
    int64_t now = now_ms() - start_ms_;
    for (Conn &c : conns_) {
        // Goes through the queue in the order it was filled, so doubled acks with the same delay
        // leave in order. An entry not yet due does not hold back later ones.
        for (size_t i = 0; i < c.pending.size();) {
            if (c.pending[i].at_ms <= now) {
                emit(c, c.pending[i].bytes, c.pending[i].event);
                c.pending.erase(c.pending.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
}

// Cuts complete frames out of the connection's input.
void FakePlatform::read_conn(Conn &c)
{
    for (;;) {
        Bytes &in = c.in;
        size_t start = 0;
        // Drops bytes up to the next CC DD mark. The last byte is always kept, since it may be a
        // CC whose DD has not arrived yet.
        while (start + 1 < in.size() && !(in[start] == 0xCC && in[start + 1] == 0xDD))
            ++start;
        in.erase(in.begin(), in.begin() + static_cast<long>(start));
        if (in.size() < 7)
            return;
        size_t optlen = in[3];
        size_t body_len = in[5] | (in[6] << 8);
        // A frame can arrive in pieces; what is there stays in c.in for the next receive. With 2
        // option bytes and a body of 80 the frame is complete at 7 + 2 + 80 = 89 bytes.
        if (in.size() < 7 + optlen + body_len)
            return;
        Received r;
        r.conn = c.id;
        // The low five bits are the kind, the high three the flag. The checksum is stored as
        // received and not compared here, so a test can judge it.
        r.kind = in[2] & 0x1F;
        r.flag = in[2] >> 5;
        r.checksum = in[4];
        r.opt.assign(in.begin() + 7, in.begin() + 7 + static_cast<long>(optlen));
        r.body.assign(in.begin() + 7 + static_cast<long>(optlen),
                      in.begin() + 7 + static_cast<long>(optlen + body_len));
        r.raw.assign(in.begin(), in.begin() + 7 + static_cast<long>(optlen + body_len));
        if (!r.body.empty())
            r.plain = unpad(decrypt(key_, r.body));
        r.at_ms = now_ms() - start_ms_;
        r.daemon_ms = daemon_elapsed_ms();
        r.seq = ++seq_;
        in.erase(in.begin(), in.begin() + static_cast<long>(7 + optlen + body_len));
        // Recorded before it is answered, so a request's number is lower than that of its answer.
        frames_.push_back(r);
        answer(c, r);
    }
}

void FakePlatform::answer(Conn &c, const Received &r)
{
    const int64_t now = now_ms() - start_ms_;
    // Sends at once, or queues for later when delay_ms is positive.
    auto reply = [&](const Bytes &bytes, const Sent &event, int delay_ms) {
        if (delay_ms > 0)
            c.pending.push_back({now + delay_ms, bytes, event});
        else
            emit(c, bytes, event);
    };
    // The once-only setting counts per connection: a repeated login on the same connection gets no
    // answer, while the first one on a new connection does.
    if (r.kind == 9 && script_.answer_login &&
        !(script_.answer_login_once && c.logins_answered > 0)) {
        c.logins_answered++;
        Bytes plain(72, 0);
        for (int i = 0; i < 32; ++i)
            plain[2 + i] = static_cast<uint8_t>(0xA0 + i);
        plain[34] = 127;
        plain[35] = 0;
        plain[36] = 0;
        plain[37] = 1;
        // With no link port in the script the daemon is sent back to this platform's own port, so
        // both connections land in one record.
        uint16_t port = static_cast<uint16_t>(script_.link_port ? script_.link_port : port_);
        plain[38] = static_cast<uint8_t>(port & 0xFF);
        plain[39] = static_cast<uint8_t>(port >> 8);
        memcpy(plain.data() + 40, "fake-plugin", 11);
        // Cuts the answer right after the port, so the name and all that follows are missing.
        if (script_.login_short)
            plain.resize(40);
        Bytes opt = {static_cast<uint8_t>(script_.login_code & 0xFF),
                     static_cast<uint8_t>(script_.login_code >> 8)};
        Sent e;
        e.kind = 11;
        e.code = script_.login_code;
        e.good = script_.login_code == 0 && !script_.login_short;
        for (int i = 0; i < script_.login_acks; ++i)
            reply(sealed_frame(key_, 11, opt, plain), e, script_.login_ack_delay_ms);
        // Counted from the moment the ack is due: a delay of 50 and a close after 100 end the
        // connection 150 ms after the request. A negative value leaves it open.
        if (script_.close_after_login_ack_ms >= 0)
            c.close_at_ms = now + script_.login_ack_delay_ms + script_.close_after_login_ack_ms;
    } else if (r.kind == 10 && script_.answer_link) {
        Bytes plain = {0, 0, static_cast<uint8_t>(script_.heartbeat_interval & 0xFF),
                       static_cast<uint8_t>(script_.heartbeat_interval >> 8)};
        // Leaves only the two leading bytes, so the interval is missing although the code may
        // still be 0.
        if (script_.link_short)
            plain.resize(2);
        Bytes opt = {static_cast<uint8_t>(script_.link_code & 0xFF),
                     static_cast<uint8_t>(script_.link_code >> 8)};
        Sent e;
        e.kind = 11;
        e.code = script_.link_code;
        e.good = script_.link_code == 0 && !script_.link_short;
        e.heartbeat_interval = script_.heartbeat_interval;
        for (int i = 0; i < script_.link_acks; ++i)
            reply(sealed_frame(key_, 11, opt, plain), e, script_.link_ack_delay_ms);
        // Unlike after a login, the planned close applies only when the link code is 0.
        if (script_.close_after_link_ack_ms >= 0 && script_.link_code == 0)
            c.close_at_ms = now + script_.link_ack_delay_ms + script_.close_after_link_ack_ms;
    } else if (r.kind == 1 && script_.disconnect_on_heartbeat) {
        Sent e;
        e.kind = 3;
        emit(c, frame(3, {}, {}, 0), e);
    } else if (r.kind == 1 && script_.answer_heartbeat) {
        Sent e;
        e.kind = 2;
        // Returns the heartbeat's own option bytes. There is no body, so the checksum is their sum
        // alone.
        emit(c, frame(2, r.opt, {}, checksum(0, r.opt, {})), e);
    }
}

}  // namespace fake
