// The rules of the connection cycle (cycle_model.h), checked on a trace.
#include "fake/cycle_model.h"

#include <algorithm>
#include <climits>
#include <map>
#include <sstream>

namespace fake {

namespace {

constexpr uint8_t kHeartbeat = 1;
constexpr uint8_t kLogin = 9;
constexpr uint8_t kLinkService = 10;
constexpr uint8_t kAckKind = 11;
constexpr uint8_t kManagementUp = 17;
constexpr uint8_t kManagementDown = 18;
constexpr uint8_t kManagementAck = 25;
constexpr uint8_t kVersionReportType = 6;

// One event of the merged record: a frame the daemon sent (frame set) or
// something the platform did (sent set).
struct Event {
    int64_t seq;
    const Received *frame;
    const Sent *sent;
};

// What the model knows of one connection.
struct ConnModel {
    uint8_t first_kind = 0;          // kind of the daemon's first frame on it; 0 none yet
    bool good_login_ack = false;     // sent before the daemon closed it
    bool good_link_ack = false;
    int min_interval_s = INT_MAX;    // of the good link_acks, floor applied
    int max_interval_s = 0;
    bool link_service = false;
    bool linked = false;             // the version report or a heartbeat came
    int64_t last_activity_ms = -1;   // the version report or the last heartbeat
    // A heartbeat before its interval is the one the run phase still sends
    // when the cycle ends during its pause: it must be the last frame.
    int64_t early_beat_ms = -1;
    int64_t last_beat_stamp = -1;    // the daemon's second in the last heartbeat
    int64_t last_beat_ms = -1;       // when the platform read it
    int64_t first_beat_stamp = -1;
    int64_t first_beat_ms = -1;      // when the platform read the first one
    int beats = 0;
    // The requests of the login and link phases: when the last one came,
    // and how many link_services.
    int64_t last_login_ms = -1;
    int link_services = 0;
    int64_t last_link_service_ms = -1;
    bool link_ack_sent = false;      // any kind 11 on a link connection, good or not
    bool platform_ended = false;
    bool reset = false;
    uint8_t platform_end = 0;
    int64_t platform_end_ms = -1;
    bool linked_at_platform_end = false;
    bool daemon_closed = false;
    int64_t daemon_close_ms = -1;    // when the platform saw the daemon's close
    std::vector<const DownNote *> ackable;  // management packets its acks answer, in order
    size_t acks = 0;
    int version_reports = 0;
    int64_t version_report_ms = -1;
    int heartbeats = 0;              // every heartbeat, stamped or not
    bool bad_link_ack = false;       // a link_ack with an error or cut short
    // The heartbeat_acks: when the last one was sent, and the heartbeats
    // that came after it.
    int64_t last_hb_ack_ms = -1;
    int beats_after_ack = 0;
};


std::string kind_name(uint8_t kind)
{
    switch (kind) {
    case kHeartbeat: return "heartbeat";
    case 2: return "heartbeat_ack";
    case 3: return "force_disconnect";
    case kLogin: return "login";
    case kLinkService: return "link_service";
    case kAckKind: return "login_ack/link_ack";
    case kManagementUp: return "management_pack_up";
    case kManagementDown: return "management_pack_down";
    case 20: return "bissness_pack_down";
    case kManagementAck: return "management_pack_ack";
    case 26: return "bissness_pack_ack";
    case kEndFin: return "FIN by the platform";
    case kEndReset: return "RST by the platform";
    case kEndBlackHole: return "black hole by the platform";
    case kEndByDaemon: return "closed by the daemon";
    case kRefuseOn: return "refuses connections";
    case kRefuseOff: return "takes connections again";
    default: return "kind " + std::to_string(kind);
    }
}

std::vector<Event> merged(const CycleTrace &t)
{
    std::vector<Event> out;
    for (const Received &r : t.frames)
        out.push_back({r.seq, &r, nullptr});
    for (const Sent &s : t.sent)
        out.push_back({s.seq, nullptr, &s});
    std::sort(out.begin(), out.end(), [](const Event &a, const Event &b) { return a.seq < b.seq; });
    return out;
}

int16_t ack_code_of(const Received &r)
{
    return r.opt.size() >= 2 ? static_cast<int16_t>(r.opt[0] | (r.opt[1] << 8)) : INT16_MIN;
}

// The speed in force at daemon time at_ms.
unsigned speed_at(const std::vector<SpeedChange> &speeds, int64_t at_ms)
{
    unsigned speed = 1;
    for (const SpeedChange &c : speeds)
        if (c.at_ms <= at_ms)
            speed = c.speed;
    return speed;
}

// The highest and lowest speed in force between two daemon times.
unsigned speed_max(const std::vector<SpeedChange> &speeds, int64_t from, int64_t to)
{
    unsigned speed = speed_at(speeds, from);
    for (const SpeedChange &c : speeds)
        if (c.at_ms > from && c.at_ms <= to)
            speed = std::max(speed, c.speed);
    return speed;
}

unsigned speed_min(const std::vector<SpeedChange> &speeds, int64_t from, int64_t to)
{
    unsigned speed = speed_at(speeds, from);
    for (const SpeedChange &c : speeds)
        if (c.at_ms > from && c.at_ms <= to)
            speed = std::min(speed, c.speed);
    return speed;
}

// The rules, applied event by event; the first one broken is kept.
class Checker {
public:
    explicit Checker(const CycleTrace &t) : t_(t)
    {
        for (const DownNote &d : t.downs)
            notes_[d.seq] = &d;
    }

    std::string run()
    {
        for (const Event &e : merged(t_)) {
            if (e.sent != nullptr)
                platform(*e.sent);
            else
                daemon(*e.frame);
            if (!broken_.empty())
                return broken_;
        }
        at_end();
        return broken_;
    }

private:
    void fail(const std::string &rule, int conn, int64_t at_ms)
    {
        if (!broken_.empty())
            return;
        std::ostringstream os;
        os << rule << " (connection " << conn << ", daemon time "
           << static_cast<double>(at_ms) / 1000.0 << " s)";
        broken_ = os.str();
    }

    void platform(const Sent &s)
    {
        ConnModel &c = conns_[s.conn];
        switch (s.kind) {
        case kAckKind:
            if (c.first_kind == kLinkService)
                c.link_ack_sent = true;
            if (c.first_kind == kLinkService && !s.good)
                c.bad_link_ack = true;
            if (!s.good || c.daemon_closed)
                break;
            if (c.first_kind == kLogin) {
                c.good_login_ack = true;
            } else if (c.first_kind == kLinkService) {
                const int interval = std::max<int>(s.heartbeat_interval, kModelMinHeartbeat_s);
                c.good_link_ack = true;
                c.min_interval_s = std::min(c.min_interval_s, interval);
                c.max_interval_s = std::max(c.max_interval_s, interval);
            }
            break;
        case kManagementDown: {
            auto note = notes_.find(s.seq);
            if (note != notes_.end() && c.good_link_ack && !note->second->codes.empty())
                c.ackable.push_back(note->second);
            break;
        }
        case kEndFin:
        case kEndReset:
        case kEndBlackHole:
            if (!c.platform_ended) {
                c.platform_ended = true;
                c.platform_end = s.kind;
                c.platform_end_ms = s.daemon_ms;
                c.linked_at_platform_end = c.linked;
            }
            c.reset = c.reset || s.kind == kEndReset;
            break;
        case kEndByDaemon:
            acked_link_ended(c, s);
            if (!c.daemon_closed)
                c.daemon_close_ms = s.daemon_ms;
            c.daemon_closed = true;
            break;
        case 2:
            if (!c.platform_ended) {
                c.last_hb_ack_ms = s.daemon_ms;
                c.beats_after_ack = 0;
            }
            break;
        case kRefuseOn:
            refusing_ = true;
            refused_in_cycle_ = true;
            break;
        case kRefuseOff:
            refusing_ = false;
            refuse_off_ms_ = s.daemon_ms;
            break;
        default:
            break;
        }
    }

    void daemon(const Received &r)
    {
        ConnModel &c = conns_[r.conn];
        last_frame_ms_ = r.daemon_ms;
        if (c.early_beat_ms >= 0)
            fail(kind_name(r.kind) + " after a heartbeat that came before its interval", r.conn,
                 r.daemon_ms);
        const bool first = c.first_kind == 0;
        if (first)
            c.first_kind = r.kind;
        switch (r.kind) {
        case kLogin:
            if (c.first_kind != kLogin)
                fail("a login on a connection that began with " + kind_name(c.first_kind), r.conn,
                     r.daemon_ms);
            if (first)
                new_cycle(r);
            repeated(c.last_login_ms, r, "login");
            break;
        case kLinkService:
            c.link_service = true;
            repeated(c.last_link_service_ms, r, "link_service");
            if (++c.link_services > kModelLinkRequests)
                fail("link_service number " + std::to_string(c.link_services) +
                         " on one link connection",
                     r.conn, r.daemon_ms);
            if (c.first_kind != kLinkService) {
                fail("a link_service on the login connection", r.conn, r.daemon_ms);
            } else if (first && (login_conn_ == 0 || !conns_[login_conn_].good_login_ack)) {
                fail("a link_service without a good login_ack of this cycle", r.conn, r.daemon_ms);
            }
            break;
        case kManagementUp:
        case kHeartbeat:
            if (!c.good_link_ack || c.first_kind != kLinkService) {
                fail(kind_name(r.kind) + " before a good link_ack on the link connection", r.conn,
                     r.daemon_ms);
                break;
            }
            if (r.kind == kHeartbeat && early(c, r))
                c.early_beat_ms = r.daemon_ms;
            if (r.kind == kHeartbeat)
                heartbeat_rate(c, r);
            if (r.kind == kHeartbeat)
                heartbeat_order(c, r);
            else if (r.plain.size() > 2 && r.plain[2] == kVersionReportType)
                version_report(c, r);
            c.linked = true;
            // The heartbeats count their interval from the version report;
            // an upgrade report goes out between them.
            if (r.kind == kHeartbeat || (r.plain.size() > 2 && r.plain[2] == kVersionReportType))
                c.last_activity_ms = r.daemon_ms;
            break;
        case kManagementAck:
            c.acks++;
            if (c.acks > c.ackable.size()) {
                fail("a management_pack_ack for no packet that asks one", r.conn, r.daemon_ms);
            } else {
                const DownNote &note = *c.ackable[c.acks - 1];
                const int code = ack_code_of(r);
                if (std::find(note.codes.begin(), note.codes.end(), code) == note.codes.end())
                    fail("a management_pack_ack with code " + std::to_string(code), r.conn,
                         r.daemon_ms);
                if (note.upgrade_command && code == 0)
                    command_acks_0_++;
            }
            break;
        default:
            break;
        }
    }

    // Whether a heartbeat came before its interval. The daemon's own clock
    // decides: each heartbeat carries its second, so the platform's reading
    // delays (tens of real milliseconds on a loaded machine, seconds of
    // compressed time) do not count. The first heartbeat has no stamp to
    // compare with and is not judged.
    bool early(ConnModel &c, const Received &beat)
    {
        if (beat.opt.size() < 4)
            return false;
        const int64_t stamp = static_cast<int64_t>(beat.opt[0]) | (beat.opt[1] << 8) |
                              (beat.opt[2] << 16) | (static_cast<int64_t>(beat.opt[3]) << 24);
        const int64_t last = c.last_beat_stamp;
        const int64_t last_ms = c.last_beat_ms;
        c.last_beat_stamp = stamp;
        c.last_beat_ms = beat.daemon_ms;
        if (last < 0)
            return false;
        // The pause began when the previous heartbeat went out, a little
        // before the platform read it.
        const int64_t from = last_ms - 1000;
        const int64_t to = beat.daemon_ms;
        return (stamp - last) * 1000 < (static_cast<int64_t>(c.min_interval_s) - 1) * 1000 *
                                           min_speed(from, to) / max_speed(from, to);
    }

    // One version report per link connection, before its first heartbeat.
    void version_report(ConnModel &c, const Received &r)
    {
        if (++c.version_reports > 1)
            fail("version report number " + std::to_string(c.version_reports) +
                     " on one link connection",
                 r.conn, r.daemon_ms);
        else if (c.heartbeats > 0)
            fail("a version report after a heartbeat", r.conn, r.daemon_ms);
        c.version_report_ms = r.daemon_ms;
    }

    // The version report comes first, the first heartbeat within the
    // interval after it (and the slack of a loaded machine); once an ack
    // came and stopped, the watchdog ends the link before the heartbeats go
    // on for long.
    void heartbeat_order(ConnModel &c, const Received &r)
    {
        if (c.version_reports == 0)
            fail("a heartbeat before the version report", r.conn, r.daemon_ms);
        if (c.heartbeats++ == 0 && c.version_report_ms >= 0 &&
            r.daemon_ms - c.version_report_ms >
                at_most_ms(c.max_interval_s + 1, c.version_report_ms, r.daemon_ms,
                           kModelLoadSlackMs))
            fail("the first heartbeat " + std::to_string(r.daemon_ms - c.version_report_ms) +
                     " ms after the version report, interval " +
                     std::to_string(c.max_interval_s) + " s",
                 r.conn, r.daemon_ms);
        if (c.last_hb_ack_ms < 0)
            return;
        const int64_t interval_ms = static_cast<int64_t>(c.min_interval_s) * 1000;
        const int64_t slack_ms = static_cast<int64_t>(kModelWatchdogSlackMs) *
                                 max_speed(c.last_hb_ack_ms, r.daemon_ms);
        const int64_t allowed = kModelBeatsAfterLastAck + slack_ms / interval_ms;
        if (++c.beats_after_ack > allowed)
            fail(std::to_string(c.beats_after_ack) +
                     " heartbeats after the last heartbeat_ack, interval " +
                     std::to_string(c.min_interval_s) + " s: the watchdog let the link live",
                 r.conn, r.daemon_ms);
    }

    // The daemon never ends a linked connection itself while its heartbeats
    // are acknowledged: the watchdog cannot have fired within three
    // intervals (less a second of rounding) of an ack, and nothing else on
    // the daemon's side ends a link that the platform keeps and answers
    // well. Not judged once the engine was stopped.
    void acked_link_ended(const ConnModel &c, const Sent &close)
    {
        if (t_.upgrades_settled || !c.linked || c.platform_ended || c.daemon_closed ||
            c.bad_link_ack || c.last_hb_ack_ms < 0)
            return;
        // An ack the platform sent may reach the daemon's dispatcher late on
        // a loaded machine, after the watchdog judged an older one.
        const int64_t since = close.daemon_ms - c.last_hb_ack_ms;
        const int64_t slack_ms = static_cast<int64_t>(kModelWatchdogSlackMs) *
                                 max_speed(c.last_hb_ack_ms, close.daemon_ms);
        const int64_t limit_ms =
            (kModelWatchdogIntervals * static_cast<int64_t>(c.min_interval_s) - 1) * 1000;
        if (since < limit_ms - slack_ms)
            fail("the daemon ended a link " + std::to_string(since) +
                     " ms after a heartbeat_ack, interval " + std::to_string(c.min_interval_s) +
                     " s",
                 close.conn, close.daemon_ms);
    }

    // A login or link_service again on the same connection: only after the
    // 60 s wait for its answer. The gap is measured by the platform, which
    // may read the first request late, so the bound leaves it a margin.
    void repeated(int64_t &last_ms, const Received &r, const char *what)
    {
        const int64_t previous = last_ms;
        last_ms = r.daemon_ms;
        if (previous < 0)
            return;
        const int64_t gap = r.daemon_ms - previous;
        if (gap < at_least_ms(kModelRequestWait_s, previous, r.daemon_ms, kModelReadDelayMs))
            fail(std::string(what) + " repeated " + std::to_string(gap) +
                     " ms after the previous one on the same connection",
                 r.conn, r.daemon_ms);
    }

    // The heartbeats of one connection follow the interval of its own
    // link_ack, never one of an earlier cycle: on the daemon's stamps, the
    // mean gap stays within half an interval and 2 s of the longest
    // interval announced (the daemon's one-second sleeps add up under load,
    // so the bound is generous; the early ones are judged by early()).
    void heartbeat_rate(ConnModel &c, const Received &beat)
    {
        if (beat.opt.size() < 4)
            return;
        c.beats++;
        if (c.first_beat_stamp < 0) {
            c.first_beat_stamp = c.last_beat_stamp;
            c.first_beat_ms = beat.daemon_ms;
            return;
        }
        const int64_t span_ms = (c.last_beat_stamp - c.first_beat_stamp) * 1000;
        const int64_t span = span_ms / 1000;
        const int gaps = c.beats - 1;
        // Each gap may also be late by the jitter, at the speed of the span.
        const int64_t jitter_ms = static_cast<int64_t>(kModelBeatJitterMs) *
                                  max_speed(c.first_beat_ms, beat.daemon_ms);
        if (gaps >= 2 && span_ms * 2 > static_cast<int64_t>(gaps) *
                                           ((3 * c.max_interval_s + 4) * 1000 + 2 * jitter_ms))
            fail("heartbeats " + std::to_string(span / gaps) + " s apart on average, interval " +
                     std::to_string(c.max_interval_s) + " s",
                 beat.conn, beat.daemon_ms);
    }

    // The first login of a connection begins a cycle: the previous one must
    // have ended the way the model allows.
    void new_cycle(const Received &login)
    {
        const int previous = login_conn_;
        login_conn_ = login.conn;
        // A platform that refused connections in the cycle may have left
        // the link attempts without a link server to reach.
        const bool refused = refused_in_cycle_;
        refused_in_cycle_ = refusing_;
        if (previous == 0)
            return;
        const ConnModel &l = conns_[previous];
        // A good login_ack that arrived whole leads to the link phase: a
        // connection to the link server on which a link_service goes out,
        // whatever became of the login connection after the ack (an RST may
        // destroy the ack unread, so it is left out).
        bool link_tried = false;
        bool link_cut = false;
        for (int k = previous + 1; k < login.conn; ++k) {
            auto it = conns_.find(k);
            if (it == conns_.end())
                continue;
            link_tried = link_tried || it->second.link_service;
            link_cut = link_cut || (it->second.platform_ended && !it->second.link_service);
        }
        // Three link_services without any answer on a connection nobody
        // ended: the link phase gave up only after the third one's wait.
        for (int k = previous + 1; k < login.conn; ++k) {
            auto it = conns_.find(k);
            if (it == conns_.end() || it->second.link_services < kModelLinkRequests ||
                it->second.link_ack_sent || it->second.platform_ended)
                continue;
            const int64_t from = it->second.last_link_service_ms;
            const int64_t gap = login.daemon_ms - from;
            if (gap < at_least_ms(kModelRequestWait_s, from, login.daemon_ms, kModelReadDelayMs))
                fail("a new login " + std::to_string(gap) +
                         " ms after the third unanswered link_service",
                     login.conn, login.daemon_ms);
        }
        if (l.good_login_ack && !l.reset && !refused && !link_tried && !link_cut)
            fail("a new login after a good login_ack without a link_service in between",
                 login.conn, login.daemon_ms);
        pause_after_close(login, previous);
        // After a failure of the run phase that the platform caused, the
        // new cycle waits its pause.
        for (int k = previous + 1; k < login.conn; ++k) {
            auto it = conns_.find(k);
            if (it == conns_.end() || !it->second.linked_at_platform_end ||
                it->second.platform_end == kEndBlackHole)
                continue;
            const int64_t from = it->second.platform_end_ms;
            const int64_t gap = login.daemon_ms - from;
            if (gap <
                at_least_ms(kModelRestartPause_s, from, login.daemon_ms, kModelRestartMarginMs))
                fail("a new login " + std::to_string(gap) +
                         " ms after the linked connection failed, not after the pause",
                     login.conn, login.daemon_ms);
        }
    }

    // The daemon closes a linked connection when its run phase fails
    // (whatever told it: a send, the watchdog, the platform's end) and then
    // pauses before the next cycle: the close it made, as the platform saw
    // it, comes at least the pause before the next login.
    void pause_after_close(const Received &login, int previous)
    {
        for (int k = previous + 1; k < login.conn; ++k) {
            auto it = conns_.find(k);
            if (it == conns_.end() || !it->second.linked || it->second.daemon_close_ms < 0)
                continue;
            const int64_t from = it->second.daemon_close_ms;
            const int64_t gap = login.daemon_ms - from;
            if (gap <
                at_least_ms(kModelRestartPause_s, from, login.daemon_ms, kModelRestartMarginMs))
                fail("a new login " + std::to_string(gap) +
                         " ms after the daemon closed its linked connection, not after the pause",
                     login.conn, login.daemon_ms);
        }
    }

    void at_end()
    {
        quiet_too_long();
        for (auto &entry : conns_) {
            const ConnModel &c = entry.second;
            // Linked and served: the heartbeats keep coming.
            if (!t_.upgrades_settled && c.linked && !c.platform_ended && !c.daemon_closed &&
                t_.now_ms - c.last_activity_ms > at_most_ms(c.max_interval_s + 1,
                                                            c.last_activity_ms, t_.now_ms,
                                                            kModelLoadSlackMs))
                fail("no heartbeat for " + std::to_string(t_.now_ms - c.last_activity_ms) +
                         " ms, interval " + std::to_string(c.max_interval_s) + " s",
                     entry.first, t_.now_ms);
            if (t_.settled && c.early_beat_ms >= 0 && !c.platform_ended && !c.daemon_closed)
                fail("a heartbeat before its interval, interval " +
                         std::to_string(c.min_interval_s) + " s, and the cycle went on",
                     entry.first, c.early_beat_ms);
            if (t_.settled && !c.platform_ended && !c.daemon_closed && c.acks != c.ackable.size())
                fail(std::to_string(c.ackable.size() - c.acks) +
                         " management packets without their ack",
                     entry.first, t_.now_ms);
        }
        if (t_.upgrades_settled && (t_.upgrades_started < command_acks_0_ ||
                                    t_.upgrades_started > command_acks_0_ + acks_maybe_lost()))
            fail(std::to_string(t_.upgrades_started) + " upgrades started for " +
                     std::to_string(command_acks_0_) + " commands acknowledged with 0 and " +
                     std::to_string(acks_maybe_lost()) +
                     " whose ack the platform's end of the connection may have lost",
                 0, t_.now_ms);
    }

    // Upgrade commands without an ack on the record, on connections the
    // platform ended: the daemon may have read the command and sent its ack
    // 0 (a send that succeeds once the bytes are queued) just before the
    // end, and the platform closed or stopped reading without reading it.
    // Such a command's upgrade may run or not.
    int acks_maybe_lost() const
    {
        // Only acks the daemon handed to the kernel and the platform never
        // read: a send that failed excuses nothing.
        int lost_handed = INT_MAX;
        if (t_.acks_handed >= 0) {
            int read = 0;
            for (const Received &r : t_.frames)
                read += r.kind == kManagementAck ? 1 : 0;
            lost_handed = std::max(0, t_.acks_handed - read);
        }
        int n = 0;
        for (const auto &entry : conns_) {
            const ConnModel &c = entry.second;
            if (!c.platform_ended)
                continue;
            for (size_t i = c.acks; i < c.ackable.size(); ++i)
                n += c.ackable[i]->upgrade_command ? 1 : 0;
        }
        return std::min(n, lost_handed);
    }

    // The daemon is never quiet for long while it can reach the platform:
    // a login or link_service every 60 s, heartbeats when linked, 5 link
    // attempts 5 s apart or a 10 s pause between two cycles. Not while the
    // platform refuses connections (the daemon retries unseen) or after the
    // newest connection was black-holed (its frames are never read).
    void quiet_too_long()
    {
        if (t_.upgrades_settled || refusing_ || conns_.empty())
            return;
        const ConnModel &newest = conns_.rbegin()->second;
        if (newest.platform_ended && newest.platform_end == kEndBlackHole)
            return;
        int64_t since = std::max(last_frame_ms_, refuse_off_ms_);
        for (const auto &entry : conns_)
            since = std::max(since, entry.second.platform_end_ms);
        if (since >= 0 &&
            t_.now_ms - since > at_most_ms(kModelQuietLimit_s, since, t_.now_ms, kModelLoadSlackMs))
            fail("nothing from the daemon for " + std::to_string(t_.now_ms - since) + " ms",
                 conns_.rbegin()->first, t_.now_ms);
    }

    unsigned max_speed(int64_t from, int64_t to) const { return speed_max(t_.speeds, from, to); }
    unsigned min_speed(int64_t from, int64_t to) const { return speed_min(t_.speeds, from, to); }

    int64_t at_least_ms(int seconds, int64_t from, int64_t to, int slack_real_ms) const
    {
        return cycle_pause_at_least_ms(t_.speeds, seconds, from, to, slack_real_ms);
    }
    // The longest a pause may seem: begun at the lowest speed and run at
    // the highest, plus a delay of slack_real_ms real milliseconds.
    int64_t at_most_ms(int seconds, int64_t from, int64_t to, int slack_real_ms) const
    {
        const int64_t hi = max_speed(from, to);
        return static_cast<int64_t>(seconds) * 1000 * hi / min_speed(from, to) +
               slack_real_ms * hi;
    }

    // The margin of the restart pause, for the rounding of the daemon's
    // seconds (1 s at 100 times the speed).
    static constexpr int kModelRestartMarginMs = 10;

    const CycleTrace &t_;
    std::map<int64_t, const DownNote *> notes_;
    std::map<int, ConnModel> conns_;
    int login_conn_ = 0;
    bool refusing_ = false;
    bool refused_in_cycle_ = false;
    int64_t refuse_off_ms_ = -1;
    int64_t last_frame_ms_ = -1;
    int command_acks_0_ = 0;
    std::string broken_;
};

}  // namespace

int64_t cycle_pause_at_least_ms(const std::vector<SpeedChange> &speeds, int seconds,
                                int64_t from, int64_t to, int slack_real_ms)
{
    const int64_t hi = speed_max(speeds, from, to);
    return static_cast<int64_t>(seconds) * 1000 * speed_min(speeds, from, to) / hi -
           slack_real_ms * hi;
}

int64_t cycle_daemon_ms_of(const std::vector<SpeedChange> &speeds, int64_t real_ms)
{
    if (speeds.empty())
        return real_ms;
    const SpeedChange *in_force = &speeds.front();
    for (const SpeedChange &c : speeds)
        if (c.real_ms <= real_ms)
            in_force = &c;
    return in_force->at_ms + (real_ms - in_force->real_ms) * in_force->speed;
}

std::string cycle_model_check(const CycleTrace &trace) { return Checker(trace).run(); }

std::string cycle_trace_text(const CycleTrace &trace)
{
    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(1);
    for (const Event &e : merged(trace)) {
        const int64_t at = e.frame ? e.frame->daemon_ms : e.sent->daemon_ms;
        const int conn = e.frame ? e.frame->conn : e.sent->conn;
        os << "  " << static_cast<double>(at) / 1000.0 << " s  conn " << conn << "  ";
        if (e.frame) {
            os << "daemon -> " << kind_name(e.frame->kind);
            if (e.frame->kind == kManagementAck)
                os << " code " << ack_code_of(*e.frame);
            if (e.frame->kind == kManagementUp && e.frame->plain.size() > 2)
                os << " type " << static_cast<int>(e.frame->plain[2]);
        } else {
            os << "platform: " << kind_name(e.sent->kind);
            if (e.sent->kind == kAckKind)
                os << " code " << e.sent->code << (e.sent->good ? " (good)" : " (not good)");
        }
        os << "\n";
    }
    return os.str();
}

}  // namespace fake
