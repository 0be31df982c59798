// Generated platform scenarios against the engine in process: RapidCheck
// draws sequences of what a platform and a network do (answer a login or a
// link_service at once, late, twice, wrongly or never; end a connection with
// FIN, RST or a black hole; send management and business packets in any
// phase; refuse connections; serve an upgrade's download well or badly;
// let time pass, seconds to hours), plays
// them against the engine and the transport in compressed time with the fake
// platform, and after every step checks the platform's record against the
// model of the cycle (tests/fake/cycle_model.h). A sequence that breaks a
// rule shrinks to a short one, printed as a script with its timings and the
// seed that found it.
//
// Now and then a wait lasts hours: the clock runs faster for its length
// (the model judges every span on the daemon's clock, its tolerances for a
// loaded machine converted from real milliseconds at the speeds in force).
//
// Budget: by default about 68 s of scenarios (PLUG_MODEL_SECONDS), an idle
// hour (about 15 s) and 6 forked force_disconnect scenarios
// (PLUG_MODEL_FORCE_SCENARIOS), about 95 s in all; a campaign sets PLUG_MODEL_SECONDS or PLUG_MODEL_SCENARIOS
// (a count, then no time limit), PLUG_MODEL_SEED (the first round's seed)
// and PLUG_MODEL_COMMANDS (the most commands per scenario, default 24);
// PLUG_MODEL_SHRINK=0 reports a failing scenario unshrunk.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "common.h"
#include "sharedfiles.h"
#include "download.h"
#include "fake/cycle_model.h"
#include "fake/engine_fixture.h"
#include "fake/fake_platform.h"
#include "fake/files.h"
#include "fake/environment.h"
#include "fake/upgrade.h"
#include "fake/http_server.h"
#include "fake/stamped_log.h"
#include "plug.h"
#include "plugstate.h"
#include "plugupgrade.h"
#include "protool.h"
#include "protool_for_test.h"

using fake::Bytes;

namespace {

// Daemon seconds per real second. Every rule of the model is an order or a
// lower bound of a pause, so a loaded machine makes the daemon late, never
// wrong; 100 keeps a 60 s wait at 0.6 s.
constexpr unsigned kSpeed = 100;
// Daemon seconds every command but Wait lets pass before its check.
constexpr int kSettle_s = 2;
// The speed of a long idle stretch (a wait of hours): an hour in 3.6 real
// seconds, and still a real millisecond for each of the daemon's one-second
// pauses.
constexpr unsigned kLongWaitSpeed = 1000;
// The speed of the idle hour (HoursOfIdleLinkKeepTheRules), which counts
// its connections: at 1000 times the speed the watchdog's three intervals
// of 10 s last 30 real ms, which a loaded machine's late thread (the
// platform's answer, the daemon's dispatcher) exceeds now and then, and
// the link is rebuilt for a silence nobody made; at 250, 120 real ms.
constexpr unsigned kIdleHourSpeed = 250;
// A long wait is played in steps of this many daemon seconds, each checked.
constexpr int kLongWaitStep_s = 600;
// Daemon seconds of each step of a rising speed (Sut::ramp_speed).
constexpr int kRampStep_s = 40;

int real_ms(int daemon_s) { return daemon_s * 1000 / static_cast<int>(kSpeed); }

void pause_daemon_s(int seconds) { usleep(static_cast<useconds_t>(real_ms(seconds)) * 1000); }

long env_long(const char *name, long fallback)
{
    const char *text = getenv(name);
    return text != nullptr && *text != '\0' ? strtol(text, nullptr, 10) : fallback;
}

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// Upgrades the engine started, counted where it hands the command over.
std::atomic<int> upgrades_started{0};

int counting_upgrade_start()
{
    upgrades_started.fetch_add(1);
    return upgrade_start_async();
}

void no_exit(int) {}

// The upgrade images: long enough for the download client (more than 1024
// bytes), short enough to come at once; two files of the same length, so a
// continuation that splices them keeps the length.
const std::string kImage = fake::pattern_bytes(3000, 17, 3);
const std::string kOtherImage = fake::pattern_bytes(3000, 29, 7);

Bytes management_plain(uint8_t datatype, const std::string &doc)
{
    Bytes plain = {0, 0, datatype, static_cast<uint8_t>(doc.size() & 0xFF),
                   static_cast<uint8_t>(doc.size() >> 8)};
    plain.insert(plain.end(), doc.begin(), doc.end());
    return plain;
}

std::string upgrade_doc(int http_port, bool whole, const std::string &md5 = fake::md5_hex(kImage))
{
    std::string doc = "{\"pluginID\":\"p\",\"fromVersion\":\"1\",";
    if (whole)
        doc += "\"toVersion\":\"2\",";
    return doc + "\"url\":\"http://127.0.0.1:" + std::to_string(http_port) +
           "/plug.bin\",\"fileLength\":" + std::to_string(kImage.size()) + ",\"fileMD5\":\"" +
           md5 + "\",\"token\":\"T0K3N\"}";
}

// What an upgrade's HTTP server does with each connection, built from the
// request: the file it holds then (versions[i] from connection i on, the
// last one after that), a 200 with the whole file, or, when it honours
// Range, a 206 with the rest (its If-Range checked unless it ignores it, as
// a proxy may), with or without an ETag; the first answer cut part way, and
// 206s whose start or complete length is wrong. Each connection's reply is
// made here, on the server's thread.
struct HttpPlan {
    std::vector<std::string> versions;
    bool etag = false;
    bool ranges = false;
    bool ignores_if_range = false;
    size_t cut_first = std::string::npos;  // body bytes of the first answer
    int start_off = 0;                      // added to the 206's start
    int total_off = 0;                      // added to the 206's complete length
    std::atomic<int> conns{0};

    std::string answer(const std::string &request)
    {
        const int i = conns.fetch_add(1);
        const size_t v = std::min<size_t>(static_cast<size_t>(i), versions.size() - 1);
        const std::string &body = versions[v];
        const std::string tag = "\"v" + std::to_string(v) + "\"";
        const std::string tag_field = etag ? "ETag: " + tag + "\r\n" : "";
        long from = -1;
        const size_t r = request.find("\r\nRange: bytes=");
        if (r != std::string::npos)
            from = strtol(request.c_str() + r + 15, nullptr, 10);
        std::string if_range;
        const size_t ir = request.find("\r\nIf-Range: ");
        if (ir != std::string::npos)
            if_range = request.substr(ir + 12, request.find("\r\n", ir + 12) - (ir + 12));
        std::string reply;
        if (ranges && from > 0 && static_cast<size_t>(from) < body.size() &&
            (ignores_if_range || if_range.empty() || if_range == tag)) {
            const size_t start = static_cast<size_t>(std::max<long>(0, from + start_off));
            reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                    std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
                    std::to_string(body.size() + static_cast<size_t>(total_off)) +
                    "\r\nContent-Length: " + std::to_string(body.size() - start) + "\r\n" +
                    tag_field + "\r\n" + body.substr(start);
        } else {
            reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + tag_field + "\r\n" + body;
            if (i == 0 && cut_first != std::string::npos)
                reply.resize(reply.size() - body.size() + cut_first);
        }
        return reply;
    }
};

// What the daemon handed over, seen through the hooks: the acks of
// management packets whose send reached the kernel, and the upgrade
// reports with their result, each checked against the files at the moment
// it is sent (a verified report follows the status 004 and the rename of a
// file whose digest a command named).
std::atomic<int> acks_handed{0};
std::atomic<int> upgrade_reports{0};
std::atomic<int> verified_reports{0};
std::mutex report_lock;
std::string report_fault;                   // guarded by report_lock
std::vector<std::string> named_digests;     // guarded by report_lock

int recording_send(const uint8_t *data, int len)
{
    const int rc = sendData(data, len);
    if (len > 2 && (data[2] & 0x1F) == 25 && rc == 0)
        acks_handed.fetch_add(1);
    return rc;
}

int recording_report(const ManagementData *record)
{
    if (record->datatype == kDataUpgradeReport) {
        upgrade_reports.fetch_add(1);
        const std::string doc(reinterpret_cast<const char *>(record->data), record->len);
        if (doc.find("\"result\":1") != std::string::npos) {
            verified_reports.fetch_add(1);
            const std::string status = fake::read_file(upgrade_settings().status_path);
            const std::string md5 = fake::md5_hex(fake::read_file(upgrade_settings().download_path));
            std::lock_guard<std::mutex> g(report_lock);
            if (status != "004\n")
                report_fault = "a verified upgrade report with the status \"" + status + "\"";
            else if (std::find(named_digests.begin(), named_digests.end(), md5) ==
                     named_digests.end())
                report_fault = "a verified upgrade report for a file of digest " + md5 +
                               ", which no command named";
        }
    }
    return send_management_pack_up(record);
}

// ---- The system under test: one engine cycle against one platform --------

struct Sut {
    fake::StampedLog log;
    fake::FakePlatform platform{fake::kEngineKey};
    std::vector<std::unique_ptr<FakeHttpServer>> http;
    std::vector<fake::DownNote> downs;
    char conf_path[128];
    char state_path[128];
    // The worker's settings; the engine and the state file keep a pointer.
    PlugSettings settings;
    bool started = false;
    // Upgrade commands sent whose HTTP server serves the right file, and
    // those whose download must fail.
    int good_commands = 0;
    int bad_commands = 0;
    // The servers' plans, and every file a server holds: the only bytes
    // that may ever stand at the download's name.
    std::vector<std::shared_ptr<HttpPlan>> plans;
    std::vector<std::string> served;
    // The speeds the clock ran at, on the platform's daemon time.
    std::vector<fake::SpeedChange> speeds;
    // The state file's heartbeat_ack time when last read, and the phase
    // start it belonged to (0: none read yet).
    int64_t ack_seen = 0;
    int64_t ack_since = 0;
    // Since when the platform acknowledges heartbeats (daemon time); -1
    // while it does not.
    int64_t acks_on_ms = 0;

    Sut()
    {
        plug_settings_default(&settings);
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x22, 0x22};
        memcpy(settings.mac, mac, sizeof(mac));
        snprintf(settings.sn, sizeof(settings.sn), "%s", "GW");
        snprintf(conf_path, sizeof(conf_path), "/tmp/plug-model-%d.conf", static_cast<int>(getpid()));
        snprintf(settings.conf_path, sizeof(settings.conf_path), "%s", conf_path);
        const std::string text = std::string("[Dev]\nPIN=123456\n[Protool]\nKEY=") +
                                 fake::kEngineKey + "\nSERVER=127.0.0.1\nPORT=" +
                                 std::to_string(platform.port()) + "\n";
        file_replace_all(conf_path, text.data(), text.size());
        // The upgrade's files and bound the fixture chose.
        settings.upgrade = upgrade_settings();
        protool_init(&settings);
        // The upgrade's reports are recorded on their way up.
        fake::set_upgrade_report(recording_report);
        upgrades_started.store(0);
        // The status file and the download belong to this scenario's
        // upgrades only.
        unlink(upgrade_settings().status_path);
        unlink(upgrade_settings().download_path);
        acks_handed.store(0);
        upgrade_reports.store(0);
        verified_reports.store(0);
        {
            std::lock_guard<std::mutex> g(report_lock);
            report_fault.clear();
            named_digests.clear();
        }
        snprintf(state_path, sizeof(state_path), "/tmp/plug-model-%d.state",
                 static_cast<int>(getpid()));
        plugstate_open(state_path, &settings);
        speeds.push_back({platform.daemon_elapsed_ms(), clock_speed(), clock_mono_ms()});
    }
    // Changes the speed of the running daemon's clock, on the record. The
    // change is placed at the platform's reading just before it, so that
    // every span around it counts both speeds.
    void set_speed(unsigned speed)
    {
        const int64_t real = clock_mono_ms();
        const int64_t at = platform.daemon_elapsed_ms();
        fake::set_clock_speed(speed);
        speeds.push_back({at, speed, real});
    }
    // A pause under way keeps the real length it began with, so a faster
    // clock stretches it in daemon time: a heartbeat's pause stretched
    // three times would let the watchdog see a silence nobody made. The
    // speed therefore at most doubles at a time, each step lasting longer
    // than the longest pause of a linked cycle (the watchdog's three
    // intervals of 12 s). A slower clock only shortens pauses.
    void ramp_speed(unsigned speed)
    {
        unsigned now = clock_speed();
        while (now < speed) {
            now = std::min(2 * now, speed);
            set_speed(now);
            if (now < speed)
                usleep(static_cast<useconds_t>(kRampStep_s) * 1000000u / now);
        }
        if (now > speed)
            set_speed(speed);
    }
    void start(const fake::Script &script)
    {
        platform.set_script(script);
        started = true;
        protool_start();
    }
    // Stops the engine and waits for its threads and any upgrade. 0 when
    // everything ended in time.
    int stop()
    {
        if (!started)
            return 0;
        started = false;
        int rc = protool_stop();
        if (!fake::FakePlatform::wait_until([] { return upgrade_busy() == 0; }, 10000))
            rc = -1;
        return rc;
    }
    ~Sut()
    {
        stop();
        protool_deinit();
        plugstate_close();
        unlink(conf_path);
        unlink(state_path);
    }
    fake::CycleTrace trace() const
    {
        fake::CycleTrace t;
        t.frames = platform.frames();
        t.sent = platform.sent_events();
        t.downs = downs;
        t.now_ms = platform.daemon_elapsed_ms();
        t.speeds = speeds;
        t.upgrades_started = upgrades_started.load();
        t.acks_handed = acks_handed.load();
        return t;
    }
};

// Checks the rules on the record so far; a broken rule fails the scenario
// with the rule, the events and the end of the log.
void check_model(const Sut &sut, fake::CycleTrace t)
{
    const std::string broken = fake::cycle_model_check(t);
    if (broken.empty())
        return;
    std::string m = sut.log.messages();
    if (m.size() > 6000)
        m = "...\n" + m.substr(m.size() - 6000);
    RC_FAIL("rule broken: " + broken + "\nevents (daemon time):\n" + fake::cycle_trace_text(t) +
            "end of the log:\n" + m);
}

// The state file shows a phase, and "linked" while the daemon heart-beats
// on a connection nobody ended: its last frame a heartbeat of the newest
// connection, within two intervals of the longest.
void check_state_file(const Sut &sut, const fake::CycleTrace &t)
{
    PlugStateView view;
    RC_ASSERT(plugstate_read(sut.state_path, &view) == 0);
    if (t.frames.empty() || t.frames.back().kind != kKindHeartbeat)
        return;
    const fake::Received &beat = t.frames.back();
    for (const fake::Sent &e : t.sent)
        if (e.conn >= beat.conn && e.kind >= fake::kEndFin && e.kind <= fake::kEndByDaemon)
            return;
    if (t.now_ms - beat.daemon_ms > 2 * 12 * 1000)
        return;
    if (std::string(view.phase) != "linked")
        RC_FAIL(std::string("state file phase \"") + view.phase +
                "\" while heart-beating\nevents (daemon time):\n" + fake::cycle_trace_text(t));
}

// The upgrade status file and the download once every upgrade has ended:
// none without an upgrade (an upgrade runs only for a command acknowledged
// with 0, which the model counts), 104 when every download had to fail, 004
// only when the file at the download's name has a digest a command named.
// Whatever stands at the name is one whole file a server held, never a
// splice of two. Every upgrade ended in exactly one report, and a verified
// one only after a verified download.
void check_upgrade_files(const Sut &sut, const fake::CycleTrace &t)
{
    const bool exists = access(upgrade_settings().status_path, F_OK) == 0;
    const std::string text = fake::read_file(upgrade_settings().status_path);
    const bool file = access(upgrade_settings().download_path, F_OK) == 0;
    const std::string bytes = fake::read_file(upgrade_settings().download_path);
    std::string why;
    {
        std::lock_guard<std::mutex> g(report_lock);
        why = report_fault;
    }
    if (!why.empty()) {
        // the report's own fault, found when it was sent
    } else if (t.upgrades_started == 0 && exists)
        why = "a status file \"" + text + "\" without an upgrade";
    else if (exists && text != "004\n" && text != "104\n")
        why = "a status file \"" + text + "\"";
    else if (t.upgrades_started > 0 && sut.good_commands == 0 && text != "104\n")
        why = exists ? "status \"" + text + "\" after downloads that all failed"
                     : "no status file after downloads that all failed";
    else if (text == "004\n" && !file)
        why = "status 004 and no file at the download's name";
    else if (file && std::find(sut.served.begin(), sut.served.end(), bytes) == sut.served.end())
        why = "the download's name holds " + std::to_string(bytes.size()) +
              " bytes that no server held whole";
    else if (upgrade_reports.load() != t.upgrades_started)
        why = std::to_string(upgrade_reports.load()) + " upgrade reports for " +
              std::to_string(t.upgrades_started) + " upgrades";
    else if (text == "004\n") {
        std::lock_guard<std::mutex> g(report_lock);
        if (std::find(named_digests.begin(), named_digests.end(), fake::md5_hex(bytes)) ==
            named_digests.end())
            why = "status 004 for a file whose digest no command named";
    }
    if (!why.empty())
        RC_FAIL(why + "\nevents (daemon time):\n" + fake::cycle_trace_text(t) +
                "end of the log:\n" + sut.log.messages().substr(
                    sut.log.messages().size() > 6000 ? sut.log.messages().size() - 6000 : 0));
}

// At most 5 attempts to connect to the link server in a cycle, whatever
// refuses them, each after a pause of 5 s. The platform never sees a
// refused connect, so the log tells: the failures between the end of the
// login phase and the first link_service or the link phase's failure, on
// the stamps the kernel gave their log lines as they were written. The
// daemon logs a failure before its pause, so two are at least the pause
// apart, less a margin for the rounding of the clocks (10 real ms). Judged
// only on a whole log.
void check_link_attempts(const Sut &sut)
{
    if (sut.log.lost())
        return;
    constexpr int kLinkConnectRetry_s = 5;
    constexpr int kRoundingMs = 10;
    bool in_phase = false;
    int attempts = 0;
    int64_t last_ms = -1;
    for (const fake::StampedLog::Entry &e : sut.log.entries()) {
        if (e.text.find("quit login_status,start link_status") != std::string::npos) {
            in_phase = true;
            attempts = 0;
            last_ms = -1;
            continue;
        }
        if (!in_phase)
            continue;
        if (e.text.find(">>>>>link_service command") != std::string::npos ||
            e.text.find("link_status failed !") != std::string::npos) {
            in_phase = false;
            continue;
        }
        if (e.text.find("mTcpConnectServer->Init() error") == std::string::npos)
            continue;
        if (++attempts > 5)
            RC_FAIL(std::to_string(attempts) + " failed attempts to connect to the link server");
        const int64_t at = fake::cycle_daemon_ms_of(sut.speeds, e.real_ms);
        if (last_ms >= 0 &&
            at - last_ms < fake::cycle_pause_at_least_ms(sut.speeds, kLinkConnectRetry_s,
                                                         last_ms, at, kRoundingMs))
            RC_FAIL("link connect attempts " + std::to_string(at - last_ms) +
                    " ms apart (daemon time " + std::to_string(at / 1000) +
                    " s)\nthe log:\n" + sut.log.messages().substr(0, 4000));
        last_ms = at;
    }
}

// The watchdog on the daemon's own record: "heart beep ack" where the
// dispatcher took an ack, "heart beep error" where the watchdog fired, on
// the kernel's stamps of the log lines. Once the acks stop, the watchdog
// fires within three intervals of the last one taken and the two seconds
// of its whole-second test, and no heartbeat of that link comes later than
// a second after that unless it fired; an ack read late by a loaded
// dispatcher does not count against it, only a late watchdog thread, for
// which kWatchdogLateMs real milliseconds are allowed at the speeds in
// force. Judged only on a whole log.
constexpr int kWatchdogLateMs = 100;

void check_watchdog(const Sut &sut, const fake::CycleTrace &t)
{
    if (sut.log.lost())
        return;
    int interval_s = 0;
    int64_t last_ack = -1;
    auto limit_ms = [&](int64_t from, int64_t to) {
        unsigned fastest = 1;
        for (const fake::SpeedChange &c : sut.speeds)
            if (c.at_ms <= to)
                fastest = std::max(fastest, c.at_ms >= from ? c.speed : fastest);
        unsigned at_from = 1;
        for (const fake::SpeedChange &c : sut.speeds)
            if (c.at_ms <= from)
                at_from = c.speed;
        fastest = std::max(fastest, at_from);
        return (3 * static_cast<int64_t>(interval_s) + 2) * 1000 +
               static_cast<int64_t>(kWatchdogLateMs) * fastest;
    };
    for (const fake::StampedLog::Entry &e : sut.log.entries()) {
        const int64_t at = fake::cycle_daemon_ms_of(sut.speeds, e.real_ms);
        const size_t link = e.text.find("link ack heartbeep interval ");
        if (link != std::string::npos) {
            interval_s = std::max(5, atoi(e.text.c_str() + link + 28));
            last_ack = -1;
        } else if (e.text.find("quit login_status,start link_status") != std::string::npos) {
            last_ack = -1;
        } else if (e.text.find("heart beep ack") != std::string::npos) {
            last_ack = at;
        } else if (e.text.find("heart beep error") != std::string::npos) {
            if (last_ack >= 0 && at - last_ack > limit_ms(last_ack, at))
                RC_FAIL("the watchdog fired " + std::to_string(at - last_ack) +
                        " ms after the last heartbeat_ack, interval " +
                        std::to_string(interval_s) + " s\nevents (daemon time):\n" +
                        fake::cycle_trace_text(t));
            last_ack = -1;
        }
    }
    if (last_ack < 0 || t.frames.empty())
        return;
    // The acks stopped and the watchdog has not fired: the link's
    // heartbeats must not go on past its limit. The last one may follow
    // the watchdog's line before the log's reader has it: two are needed.
    // Only the link whose ack it was: the one heart-beating before it.
    int conn = 0;
    for (const fake::Received &r : t.frames)
        if (r.kind == kKindHeartbeat && r.daemon_ms <= last_ack)
            conn = r.conn;
    int late = 0;
    int64_t late_ms = 0;
    for (const fake::Received &r : t.frames) {
        if (r.kind != kKindHeartbeat || r.daemon_ms <= last_ack || r.conn != conn)
            continue;
        if (r.daemon_ms - last_ack > limit_ms(last_ack, r.daemon_ms) + 1000) {
            late++;
            late_ms = r.daemon_ms - last_ack;
        }
    }
    if (late >= 2)
        RC_FAIL("heartbeats " + std::to_string(late_ms) +
                " ms after the last heartbeat_ack the daemon took, interval " +
                std::to_string(interval_s) + " s, and no watchdog\nevents (daemon time):\n" +
                fake::cycle_trace_text(t));
}

// The pause after a linked cycle, on the daemon's own log: once the run
// phase is over the engine says that the link ended and how long its pause
// is ("the next login follows in N ms", at least the fixed pause), the pause
// runs, and only then does the next cycle connect ("init_tcp_sender() -
// connecting to"). Whatever ended the run phase (a send, the watchdog, the
// platform), the connect comes at least the fixed pause after that line,
// less the rounding of the clocks. Judged only on a whole log.
void check_restart_pause(const Sut &sut)
{
    if (sut.log.lost())
        return;
    constexpr int kRoundingMs = 2;
    bool linked = false;
    int64_t ended_ms = -1;
    for (const fake::StampedLog::Entry &e : sut.log.entries()) {
        const int64_t at = fake::cycle_daemon_ms_of(sut.speeds, e.real_ms);
        if (e.text.find("dev_version_report done") != std::string::npos) {
            linked = true;
            ended_ms = -1;
        } else if (linked && e.text.find("the next login follows in") != std::string::npos) {
            ended_ms = at;
        } else if (e.text.find("init_tcp_sender() - connecting to") != std::string::npos) {
            if (linked && ended_ms >= 0 &&
                at - ended_ms < fake::cycle_pause_at_least_ms(sut.speeds,
                                                              fake::kModelRestartPause_s,
                                                              ended_ms, at, kRoundingMs))
                RC_FAIL("the next cycle connected " + std::to_string(at - ended_ms) +
                        " ms after the engine said the link ended (daemon time " +
                        std::to_string(at / 1000) + " s), not after the pause");
            linked = false;
            ended_ms = -1;
        }
    }
}

// ---- The model the commands keep ---------------------------------------------
//
// What the platform is set to do; the cycle's rules are checked on the
// record, so the commands need no precondition: any behaviour in any phase.

struct Model {
    fake::Script script;
};

using Cmd = rc::state::Command<Model, Sut>;

// Commands played, and waits of hours among them, for the budget line.
std::atomic<long> commands_run{0};
std::atomic<long> long_waits{0};
// Upgrades run and verified over all scenarios, for the budget line.
std::atomic<long> upgrades_run{0};
std::atomic<long> upgrades_verified{0};

void settle_and_check(Sut &sut, int seconds = kSettle_s)
{
    commands_run.fetch_add(1);
    pause_daemon_s(seconds);
    // One cycle at a time: the owner, which runs the cycle's login_handle
    // itself, and at most one watchdog.
    RC_ASSERT(protool_threads_running() <= 2);
    const fake::CycleTrace t = sut.trace();
    check_model(sut, t);
    check_watchdog(sut, t);
}

enum class Answer { kAtOnce, kLate, kLateAfterResend, kTwice, kError, kShort, kNone };

const char *answer_name(Answer a)
{
    switch (a) {
    case Answer::kAtOnce: return "at once";
    case Answer::kLate: return "late (3 s)";
    case Answer::kLateAfterResend: return "late (65 s, after the resend)";
    case Answer::kTwice: return "twice";
    case Answer::kError: return "with error code 5";
    case Answer::kShort: return "with a short payload";
    case Answer::kNone: return "not at all";
    }
    return "?";
}

rc::Gen<Answer> gen_answer()
{
    // Silence twice as often: the resends and the give-ups need it.
    return rc::gen::element(Answer::kAtOnce, Answer::kLate, Answer::kLateAfterResend,
                            Answer::kTwice, Answer::kError, Answer::kShort, Answer::kNone,
                            Answer::kNone);
}

int late_ms(Answer a)
{
    if (a == Answer::kLate)
        return real_ms(3);
    if (a == Answer::kLateAfterResend)
        return real_ms(65);
    return 0;
}

// How the platform answers logins, and link_services (with the interval its
// link_acks announce).
void answer_logins(fake::Script &s, Answer how)
{
    s.answer_login = how != Answer::kNone;
    s.login_acks = how == Answer::kTwice ? 2 : 1;
    s.login_code = how == Answer::kError ? 5 : 0;
    s.login_short = how == Answer::kShort;
    s.login_ack_delay_ms = late_ms(how);
}

void answer_links(fake::Script &s, Answer how, int interval_s)
{
    s.answer_link = how != Answer::kNone;
    s.link_acks = how == Answer::kTwice ? 2 : 1;
    s.link_code = how == Answer::kError ? 5 : 0;
    s.link_short = how == Answer::kShort;
    s.link_ack_delay_ms = late_ms(how);
    s.heartbeat_interval = static_cast<uint16_t>(interval_s);
}

struct AnswerLogin : Cmd {
    Answer how = *gen_answer();
    void apply(Model &m) const override { answer_logins(m.script, how); }
    void run(const Model &m, Sut &sut) const override
    {
        Model next = m;
        apply(next);
        sut.platform.set_script(next.script);
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override { os << "answer logins " << answer_name(how); }
};

struct AnswerLink : Cmd {
    Answer how = *gen_answer();
    int interval_s = *rc::gen::element(1, 3, 5, 7, 12);
    void apply(Model &m) const override { answer_links(m.script, how, interval_s); }
    void run(const Model &m, Sut &sut) const override
    {
        Model next = m;
        apply(next);
        sut.platform.set_script(next.script);
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override
    {
        os << "answer link_services " << answer_name(how) << ", interval " << interval_s << " s";
    }
};

struct HeartbeatAcks : Cmd {
    bool on = *rc::gen::arbitrary<bool>();
    void apply(Model &m) const override { m.script.answer_heartbeat = on; }
    void run(const Model &m, Sut &sut) const override
    {
        Model next = m;
        apply(next);
        sut.platform.set_script(next.script);
        if (!on)
            sut.acks_on_ms = -1;
        else if (sut.acks_on_ms < 0)
            sut.acks_on_ms = sut.platform.daemon_elapsed_ms();
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override
    {
        os << (on ? "acknowledge heartbeats" : "stop acknowledging heartbeats");
    }
};

// Closes (FIN) the login or link connection this long after its good ack.
struct CloseAfterAck : Cmd {
    bool link = *rc::gen::arbitrary<bool>();
    int after_s = *rc::gen::element(-1, 0, 2);
    void apply(Model &m) const override
    {
        int &field = link ? m.script.close_after_link_ack_ms : m.script.close_after_login_ack_ms;
        field = after_s < 0 ? -1 : real_ms(after_s);
    }
    void run(const Model &m, Sut &sut) const override
    {
        Model next = m;
        apply(next);
        sut.platform.set_script(next.script);
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override
    {
        if (after_s < 0)
            os << "keep the " << (link ? "link" : "login") << " connection after its ack";
        else
            os << "close (FIN) the " << (link ? "link" : "login") << " connection " << after_s
               << " s after its good ack";
    }
};

struct EndConnection : Cmd {
    uint8_t how = *rc::gen::element(fake::kEndFin, fake::kEndReset, fake::kEndBlackHole);
    void apply(Model &) const override {}
    void run(const Model &, Sut &sut) const override
    {
        sut.platform.end_newest(how);
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override
    {
        os << (how == fake::kEndFin ? "close (FIN)" : how == fake::kEndReset ? "reset (RST)"
                                                                              : "black-hole")
           << " the daemon's connection";
    }
};

// Refuses new connections (login and link server alike) or takes them again.
struct Refuse : Cmd {
    bool on = *rc::gen::arbitrary<bool>();
    void apply(Model &) const override {}
    void run(const Model &, Sut &sut) const override
    {
        sut.platform.set_refusing(on);
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override
    {
        os << (on ? "refuse new connections" : "take new connections again");
    }
};

enum class Packet { kCommand, kNotice, kBadDocument, kOtherType, kBadChecksum, kBusiness };
enum class Server {
    kServes, kStalls, kDrips, kClosesEarly, kLiesAboutLength,
    kOtherFile, kWrongDigest, kDropsAndResumes, kDropsNoValidator, kBadStart, kBadTotal,
    kReplaced, kReplacedNoValidator, kReplacedIgnoresIfRange
};

struct Management : Cmd {
    Packet what = *rc::gen::element(Packet::kCommand, Packet::kCommand, Packet::kNotice,
                                    Packet::kBadDocument, Packet::kOtherType,
                                    Packet::kBadChecksum, Packet::kBusiness);
    // The servers whose content a faulty continuation would get wrong
    // come more often.
    Server server = *rc::gen::weightedElement<Server>({{2, Server::kServes},
                                                       {1, Server::kStalls},
                                                       {1, Server::kDrips},
                                                       {1, Server::kClosesEarly},
                                                       {1, Server::kLiesAboutLength},
                                                       {2, Server::kOtherFile},
                                                       {2, Server::kWrongDigest},
                                                       {2, Server::kDropsAndResumes},
                                                       {3, Server::kDropsNoValidator},
                                                       {3, Server::kBadStart},
                                                       {2, Server::kBadTotal},
                                                       {2, Server::kReplaced},
                                                       {3, Server::kReplacedNoValidator},
                                                       {3, Server::kReplacedIgnoresIfRange}});
    void apply(Model &) const override {}

    // The digest the command names: the image's, or one no server holds.
    std::string named_md5() const
    {
        return fake::md5_hex(server == Server::kWrongDigest ? kImage + "x" : kImage);
    }

    std::unique_ptr<FakeHttpServer> http_server(Sut &sut) const
    {
        auto plan = std::make_shared<HttpPlan>();
        plan->versions = {kImage};
        FakeHttpServer::Script s;
        // A server that drops the first connection half way through.
        const size_t half = kImage.size() / 2;
        switch (server) {
        case Server::kServes:
        case Server::kWrongDigest:
            break;
        case Server::kStalls:
            s.wait_release = true;
            s.close_after = false;
            break;
        case Server::kDrips:
            s.drip_bytes = 300;
            s.drip_gap_ms = 20;
            break;
        case Server::kClosesEarly:
            s.reply = "HTTP/1.1 200 OK\r\nContent-Le";
            break;
        case Server::kLiesAboutLength:
            s.reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kImage.size() + 40) +
                      "\r\n\r\n" + kImage;
            break;
        case Server::kOtherFile:
            plan->versions = {kOtherImage};
            break;
        case Server::kDropsAndResumes:
            plan->etag = plan->ranges = true;
            plan->cut_first = half;
            break;
        case Server::kDropsNoValidator:
            plan->ranges = true;
            plan->cut_first = half;
            break;
        case Server::kBadStart:
            plan->etag = plan->ranges = true;
            plan->cut_first = half;
            plan->start_off = -7;
            break;
        case Server::kBadTotal:
            plan->etag = plan->ranges = true;
            plan->cut_first = half;
            plan->total_off = 5;
            break;
        case Server::kReplaced:
        case Server::kReplacedNoValidator:
        case Server::kReplacedIgnoresIfRange:
            // The platform put a new file in place of the old one while the
            // download ran: the command names the new one.
            plan->versions = {kOtherImage, kImage};
            plan->etag = server != Server::kReplacedNoValidator;
            plan->ranges = true;
            plan->ignores_if_range = server == Server::kReplacedIgnoresIfRange;
            plan->cut_first = half;
            break;
        }
        for (const std::string &v : plan->versions)
            sut.served.push_back(v);
        sut.plans.push_back(plan);
        if (server == Server::kLiesAboutLength)
            sut.served.push_back(kImage);
        // One script per connection: the first and the continuations.
        std::vector<FakeHttpServer::Script> scripts(4, s);
        if (!s.reply.empty() || s.wait_release)
            return std::make_unique<FakeHttpServer>(scripts);
        return std::make_unique<FakeHttpServer>(
            scripts, [plan](const std::string &request) { return plan->answer(request); });
    }

    // Whether a download may end verified: some connection serves the
    // whole file the command names.
    bool could_verify() const
    {
        return server != Server::kStalls && server != Server::kClosesEarly &&
               server != Server::kLiesAboutLength && server != Server::kOtherFile &&
               server != Server::kWrongDigest && server != Server::kBadStart &&
               server != Server::kBadTotal;
    }

    void run(const Model &, Sut &sut) const override
    {
        const std::string &key = fake::kEngineKey;
        fake::DownNote note;
        Bytes frame;
        if (what == Packet::kCommand || what == Packet::kBadDocument) {
            sut.http.push_back(http_server(sut));
            const std::string doc = upgrade_doc(sut.http.back()->port(),
                                                what == Packet::kCommand, named_md5());
            frame = fake::sealed_frame(key, 0x12, {}, management_plain(4, doc));
            note.upgrade_command = what == Packet::kCommand;
            if (what == Packet::kCommand) {
                note.codes = {0, kUpgradeErrBusy};
                std::lock_guard<std::mutex> g(report_lock);
                named_digests.push_back(named_md5());
            } else {
                for (int c = -15; c <= -1; ++c)
                    note.codes.push_back(c);
            }
        } else if (what == Packet::kNotice) {
            frame = fake::sealed_frame(key, 0x12, {}, management_plain(3, upgrade_doc(80, true)));
            note.codes = {0};
        } else if (what == Packet::kOtherType) {
            frame = fake::sealed_frame(key, 0x12, {}, management_plain(7, "{}"));
            note.codes = {0};
        } else if (what == Packet::kBadChecksum) {
            const Bytes plain = management_plain(7, "{\"a\":1}");
            const Bytes body = fake::encrypt(key, plain);
            const uint8_t sum = fake::checksum(static_cast<uint16_t>(body.size()), {}, plain);
            frame = fake::frame(0x12, {}, body, static_cast<uint8_t>(sum + 1));
            note.codes = {kAckChecksumMismatch};
        } else {
            frame = fake::sealed_frame(key, 0x14, {}, Bytes{0, 0, 'h', 'i'});
        }
        note.seq = sut.platform.send_newest(frame);
        if (note.seq > 0 && what == Packet::kCommand)
            (could_verify() ? sut.good_commands : sut.bad_commands)++;
        if (note.seq > 0 && !note.codes.empty())
            sut.downs.push_back(note);
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override
    {
        static const char *const packets[] = {"an upgrade command",    "an upgrade notice",
                                              "an upgrade command without toVersion",
                                              "management data of type 7",
                                              "a management packet with a wrong checksum",
                                              "a business packet"};
        static const char *const servers[] = {
            "serves the file", "stalls", "drips it", "closes early", "announces a wrong length",
            "serves another file", "serves the file, the digest wrong",
            "drops half way, honours Range with an ETag",
            "drops half way, honours Range without a validator",
            "drops half way, a 206 with a wrong start", "drops half way, a 206 with a wrong total",
            "drops half way, the file replaced, If-Range honoured",
            "drops half way, the file replaced, no validator",
            "drops half way, the file replaced, If-Range ignored"};
        os << "send " << packets[static_cast<int>(what)];
        if (what == Packet::kCommand)
            os << " (its HTTP server " << servers[static_cast<int>(server)] << ")";
    }
};

// An upgrade command alone, drawn as often again: the downloads' content
// (which file, which digest, which continuation) needs many of them.
struct UpgradeCommand : Management {
    UpgradeCommand() { what = Packet::kCommand; }
};

// The state file while the daemon idles linked: a heartbeat_ack is written
// at most once every five minutes (the first of a phase at once), so two
// readings in one phase that show different acks are at least that far
// apart; and at least once every five minutes and an interval while the
// acks come, within the delay a loaded machine may add (in real
// milliseconds, at the speeds in force).
void check_ack_spacing(Sut &sut, const fake::CycleTrace &t)
{
    PlugStateView view;
    RC_ASSERT(plugstate_read(sut.state_path, &view) == 0);
    if (std::string(view.phase) != "linked" || view.last_heartbeat_ack == 0)
        return;
    const int64_t spacing_s = std::max<int64_t>(kPlugStateAckSpacing_s, view.heartbeat_interval);
    if (view.since == sut.ack_since && view.last_heartbeat_ack != sut.ack_seen &&
        view.last_heartbeat_ack - sut.ack_seen < spacing_s - 1)
        RC_FAIL("the state file's heartbeat_ack moved " +
                std::to_string(view.last_heartbeat_ack - sut.ack_seen) + " s, spacing " +
                std::to_string(spacing_s) + " s");
    sut.ack_seen = view.last_heartbeat_ack;
    sut.ack_since = view.since;
    // Acks answered all along on the newest connection, which nobody ended,
    // for longer than the spacing: the file must show a recent one.
    if (t.frames.empty() || t.frames.back().kind != kKindHeartbeat)
        return;
    const int conn = t.frames.back().conn;
    int64_t acks_from = -1;
    for (const fake::Sent &e : t.sent) {
        if (e.conn == conn && e.kind >= fake::kEndFin && e.kind <= fake::kEndByDaemon)
            return;
        if (e.conn == conn && e.kind == 2 && acks_from < 0)
            acks_from = e.daemon_ms;
    }
    if (acks_from < 0 || sut.acks_on_ms < 0)
        return;
    acks_from = std::max(acks_from, sut.acks_on_ms);
    unsigned fastest = 1;
    for (const fake::SpeedChange &c : t.speeds)
        fastest = std::max(fastest, c.speed);
    const int64_t allowed_s = spacing_s + 2 * view.heartbeat_interval +
                              static_cast<int64_t>(fake::kModelLoadSlackMs) * fastest / 1000;
    const int64_t age_s = static_cast<int64_t>(clock_time()) - view.last_heartbeat_ack;
    if (t.now_ms - acks_from > allowed_s * 1000 && age_s > allowed_s)
        RC_FAIL("the state file's last heartbeat_ack is " + std::to_string(age_s) +
                " s old while the acks come\nevents (daemon time):\n" +
                fake::cycle_trace_text(t));
}

struct Wait : Cmd {
    // Up to three link_services' waits, so a silent link server is given
    // up; now and then hours, at a higher speed for their length.
    int seconds = 0;
    Wait() : seconds(*gen_seconds(false)) {}
    // While the platform leaves link_services unanswered, the waits that
    // see the link phase through its three requests and their give-up
    // (180 s) come more often.
    explicit Wait(const Model &m) : seconds(*gen_seconds(!m.script.answer_link)) {}
    static rc::Gen<int> gen_seconds(bool link_silent)
    {
        const int long_weight = link_silent ? 36 : 12;
        return rc::gen::weightedElement<int>({{12, 1},
                                              {12, 5},
                                              {12, 15},
                                              {12, 40},
                                              {12, 65},
                                              {long_weight, 130},
                                              {long_weight, 200},
                                              {1, 3600},
                                              {1, 3 * 3600}});
    }
    // The speed of a wait of hours.
    unsigned speed = kLongWaitSpeed;
    void apply(Model &) const override {}
    void run(const Model &, Sut &sut) const override
    {
        if (seconds < kLongWaitStep_s) {
            settle_and_check(sut, seconds);
            return;
        }
        long_waits.fetch_add(1);
        sut.ramp_speed(speed);
        // An upgrade ends within its download's total limit, give or take
        // what a loaded machine delays it by at this speed.
        const int64_t upgrade_limit_ms = static_cast<int64_t>(kDownloadTotalS) * 1000 +
                                         static_cast<int64_t>(fake::kModelLoadSlackMs) * speed;
        int64_t busy_since = upgrade_busy() ? sut.platform.daemon_elapsed_ms() : -1;
        for (int waited = 0; waited < seconds; waited += kLongWaitStep_s) {
            usleep(static_cast<useconds_t>(kLongWaitStep_s) * 1000000u / speed);
            RC_ASSERT(protool_threads_running() <= 3);
            const fake::CycleTrace t = sut.trace();
            check_model(sut, t);
            check_ack_spacing(sut, t);
            if (upgrade_busy() == 0)
                busy_since = -1;
            else if (busy_since < 0)
                busy_since = t.now_ms;
            else if (t.now_ms - busy_since > upgrade_limit_ms)
                RC_FAIL("an upgrade still runs " + std::to_string((t.now_ms - busy_since) / 1000) +
                        " s after it was seen running");
        }
        sut.ramp_speed(kSpeed);
        settle_and_check(sut);
    }
    void show(std::ostream &os) const override
    {
        if (seconds < kLongWaitStep_s)
            os << "wait " << seconds << " s";
        else
            os << "wait " << seconds / 3600 << " h (at " << speed << " times the speed)";
    }
};

// One scenario: the engine started against a platform that answers
// everything, the generated commands, then a quiet moment in which every
// count must be exact, the stop, and the baseline of threads and
// descriptors.
void scenario_body();

// Runs a scenario body; a failure's text also goes to the standard error when it
// happens, so a run whose shrinking cannot make it happen again (the
// daemon's timing differs from run to run) still shows what broke.
void run_reporting(const char *what, void (*body)())
{
    try {
        body();
    } catch (const rc::detail::CaseResult &result) {
        if (result.type == rc::detail::CaseResult::Type::Failure)
            fprintf(stderr, "cycle model: %s failed: %s\n", what, result.description.c_str());
        throw;
    }
}

void scenario() { run_reporting("scenario", scenario_body); }

void scenario_body()
{
    const int descriptors = open_descriptors();
    {
        Sut sut;
        Model initial;
        sut.start(initial.script);
        rc::state::check(initial, sut,
                         rc::state::gen::execOneOfWithArgs<AnswerLogin, AnswerLink, HeartbeatAcks,
                                                           CloseAfterAck, EndConnection, Refuse,
                                                           Management, Management, UpgradeCommand,
                                                           Wait, Wait>());
        pause_daemon_s(3);
        usleep(200 * 1000);
        fake::CycleTrace quiet = sut.trace();
        quiet.settled = true;
        check_model(sut, quiet);
        check_state_file(sut, quiet);
        RC_ASSERT(sut.stop() == 0);
        RC_ASSERT(protool_threads_running() == 0);
        usleep(100 * 1000);  // the platform reads what was sent before the close
        fake::CycleTrace after = sut.trace();
        after.upgrades_settled = true;
        check_model(sut, after);
        check_upgrade_files(sut, after);
        upgrades_run.fetch_add(after.upgrades_started);
        upgrades_verified.fetch_add(verified_reports.load());
        check_link_attempts(sut);
        check_restart_pause(sut);
    }
    RC_ASSERT(open_descriptors() == descriptors);
}

class CycleModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fake::temp_dir("/tmp/plug-model.XXXXXX");
        download_ = dir_ + "/download";
        status_ = dir_ + "/status";
        fake::edit_env([](PlugEnv &h) {
            h.clock_speed = kSpeed;
            h.exit = no_exit;
        });
        EngineWiring wiring;
        wiring.upgrade_start = counting_upgrade_start;
        wiring.send = recording_send;
        protool_wire(&wiring);
        fake::set_upgrade_files(download_.c_str(), status_.c_str());
        fake::set_upgrade_timeout_ms(300);
        fake::set_wall_offset(0);
    }
    void TearDown() override
    {
        plug_set_env(nullptr);
        protool_wire(nullptr);
        upgrade_configure(nullptr);
        upgrade_wire(nullptr);
        fake::remove_dir(dir_);
    }
    std::string dir_, download_, status_;
};

// An hour of a linked, idle daemon at two and a half times the scenarios'
// speed (kIdleHourSpeed), against a platform that answers everything: the
// wait the generated scenarios play now and then, as a row of its own. The rules hold across
// both changes of speed (the heartbeats' time fields never go back, the
// cycle is never rebuilt), the heartbeats keep their interval all along,
// and the state file shows a recent heartbeat_ack.
void idle_hours_body()
{
    Sut sut;
    fake::Script script;
    script.heartbeat_interval = 10;
    sut.start(script);
    RC_ASSERT(fake::FakePlatform::wait_until(
        [&] { return sut.platform.last_conn_of(kKindHeartbeat) != 0; }, real_ms(60)));
    const int conn = sut.platform.last_conn_of(kKindHeartbeat);
    const int64_t from_ms = sut.platform.daemon_elapsed_ms();
    Wait wait;
    wait.seconds = 3600;
    wait.speed = kIdleHourSpeed;
    wait.run(Model{}, sut);
    const int64_t waited_s = (sut.platform.daemon_elapsed_ms() - from_ms) / 1000;
    int beats = 0;
    for (const fake::Received &r : sut.platform.frames())
        beats += r.kind == kKindHeartbeat && r.conn == conn && r.daemon_ms >= from_ms ? 1 : 0;
    RC_ASSERT(sut.platform.connections() == conn);
    // Every interval at most; at least one in two (a loaded machine makes
    // the daemon late, and the mean is the model's to judge).
    RC_ASSERT(beats <= waited_s / 10 + 1);
    RC_ASSERT(beats >= waited_s / 20);
    PlugStateView view;
    RC_ASSERT(plugstate_read(sut.state_path, &view) == 0);
    RC_ASSERT(std::string(view.phase) == "linked");
    RC_ASSERT(view.last_heartbeat_ack > 0);
}

void idle_hours_scenario() { run_reporting("idle hours", idle_hours_body); }

TEST_F(CycleModelTest, HoursOfIdleLinkKeepTheRules)
{
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    params.maxSuccess = 1;
    params.maxSize = 0;
    params.disableShrinking = true;
    rc::detail::TestMetadata metadata;
    metadata.id = "CycleModelTest/HoursOfIdleLink";
    const auto result = rc::detail::checkTestable(&idle_hours_scenario, metadata, params);
    if (!result.is<rc::detail::SuccessResult>()) {
        std::ostringstream os;
        rc::detail::printResultMessage(result, os);
        FAIL() << os.str();
    }
}

TEST_F(CycleModelTest, GeneratedScenariosKeepTheRulesOfTheCycle)
{
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    const long count = env_long("PLUG_MODEL_SCENARIOS", 0);
    const long seconds = env_long("PLUG_MODEL_SECONDS", count > 0 ? 0 : 68);
    params.maxSize = static_cast<int>(env_long("PLUG_MODEL_COMMANDS", 24));
    params.maxSuccess = count > 0 && count < 10 ? static_cast<int>(count) : 10;
    // A campaign that only counts what it finds may leave the shrinking out:
    // a failure that hangs on the scheduler can take minutes to shrink.
    params.disableShrinking = env_long("PLUG_MODEL_SHRINK", 1) == 0;
    uint64_t seed = static_cast<uint64_t>(env_long("PLUG_MODEL_SEED", 0));
    if (seed == 0)
        seed = std::random_device{}();
    rc::detail::TestMetadata metadata;
    metadata.id = "CycleModelTest/GeneratedScenarios";

    const auto began = std::chrono::steady_clock::now();
    auto elapsed_s = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                began)
            .count();
    };
    long done = 0;
    for (int round = 0;; ++round) {
        if (count > 0 && done >= count)
            break;
        if (seconds > 0 && elapsed_s() >= seconds)
            break;
        params.seed = seed + static_cast<uint64_t>(round);
        const auto result = rc::detail::checkTestable(&scenario, metadata, params);
        if (!result.is<rc::detail::SuccessResult>()) {
            std::ostringstream os;
            rc::detail::printResultMessage(result, os);
            FAIL() << os.str() << "\nafter " << elapsed_s() << " s and " << done
                   << " scenarios before this round; reproduce with PLUG_MODEL_SEED=" << params.seed
                   << " PLUG_MODEL_SCENARIOS=" << params.maxSuccess
                   << " PLUG_MODEL_COMMANDS=" << params.maxSize;
        }
        done += params.maxSuccess;
    }
    printf("cycle model: %ld scenarios, %ld commands (at most %d a scenario, %ld waits of hours, "
           "%ld upgrades, %ld verified) in %ld s, first seed %llu\n",
           done, commands_run.load(), params.maxSize, long_waits.load(), upgrades_run.load(),
           upgrades_verified.load(),
           static_cast<long>(elapsed_s()),
           static_cast<unsigned long long>(seed));
}

// ---- force_disconnect: the end of the process ------------------------------
//
// The engine's exit hook cannot stop the real exit, so the engine runs in a
// child process while the platform stays in this one: after a generated
// start (how logins and link_services are answered, how long the cycle
// runs), a force_disconnect on the daemon's newest connection must end the
// child with status 255, and nothing may answer it: no acknowledgement and
// no new connection after it.

void end_child(int status) { _exit(status); }

// How many times the force_disconnect is offered, 1.5 real seconds apart.
constexpr int kForceOffers = 20;

// Waits up to timeout_ms real milliseconds for the child; its wait status,
// or -1 when it had to be killed.
int wait_child(pid_t pid, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(5 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

void force_disconnect_scenario()
{
    const Answer login = *rc::gen::element(Answer::kAtOnce, Answer::kLate, Answer::kTwice,
                                           Answer::kError, Answer::kNone);
    const Answer link = *rc::gen::element(Answer::kAtOnce, Answer::kLate, Answer::kTwice,
                                          Answer::kError, Answer::kNone);
    const bool heartbeat_acks = *rc::gen::arbitrary<bool>();
    const int after_s = *rc::gen::element(0, 2, 8, 20, 70);
    RC_TAG(answer_name(login), answer_name(link), after_s);

    Sut sut;
    fake::Script script;
    answer_logins(script, login);
    answer_links(script, link, 5);
    script.answer_heartbeat = heartbeat_acks;
    sut.platform.set_script(script);
    const pid_t pid = fork();
    RC_ASSERT(pid >= 0);
    if (pid == 0) {
        // The child is the copy of a process with other threads: it ends
        // with the engine's status but runs none of the parent's exit
        // handlers (nor a leak check that would miss the parent's threads).
        // It lives until the force_disconnect ends it (or the parent, which
        // gives up long before this pause is over).
        fake::edit_env([](PlugEnv &h) { h.exit = end_child; });
        protool_start();
        pause_daemon_s(12000);
        _exit(0);
    }
    // Until the daemon has a connection to receive it on.
    fake::FakePlatform::wait_until([&] { return sut.platform.connections() > 0; }, 5000);
    pause_daemon_s(after_s);
    const Bytes force = fake::sealed_frame(fake::kEngineKey, 0x03, {}, Bytes{0, 0});
    int status = -1;
    // The newest connection may be closing (the login connection after its
    // ack, a failed link phase that starts the next cycle at once): offer
    // the frame again on the next one, for as long as a loaded machine may
    // take; the daemon reads every connection it keeps.
    int offers = 0;
    for (; offers < kForceOffers && status == -1; ++offers) {
        sut.platform.send_newest(force);
        int s = 0;
        if (fake::FakePlatform::wait_until([&] { return waitpid(pid, &s, WNOHANG) == pid; },
                                           1500))
            status = s;
    }
    if (status == -1) {
        wait_child(pid, 0);
        RC_FAIL("the daemon still ran after " + std::to_string(offers) +
                " force_disconnects offered over " + std::to_string(offers * 3 / 2) +
                " s\nevents (daemon time):\n" + fake::cycle_trace_text(sut.trace()));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 255)
        RC_FAIL("the daemon ended with wait status " + std::to_string(status) +
                " after a force_disconnect, not with 255\nevents (daemon time):\n" +
                fake::cycle_trace_text(sut.trace()));
    usleep(100 * 1000);  // the platform reads what came before the end
    const fake::CycleTrace t = sut.trace();
    // The last offer is the one the daemon took.
    const auto offered = std::find_if(t.sent.rbegin(), t.sent.rend(), [](const fake::Sent &e) {
        return e.kind == kKindForceDisconnect;
    });
    RC_ASSERT(offered != t.sent.rend());
    for (const fake::Received &r : t.frames) {
        if (r.seq < offered->seq)
            continue;
        // What the daemon sends on its own (a resend, a heartbeat) may cross
        // the force_disconnect; an acknowledgement or a new cycle may not.
        const bool own = r.kind == kKindHeartbeat || r.kind == 9 || r.kind == 10;
        if (r.conn > offered->conn || !own)
            RC_FAIL("the daemon sent kind " + std::to_string(r.kind) + " on connection " +
                    std::to_string(r.conn) + " after a force_disconnect\nevents (daemon time):\n" +
                    fake::cycle_trace_text(t));
    }
}

// The upgrades counted against the acks the platform read: exact while the
// connection lives; an ack the platform's end of the connection may have
// lost leaves its upgrade open either way, and nothing more.
TEST(CycleModelRules, UpgradesMatchTheAcksTheirConnectionCouldDeliver)
{
    struct Case {
        const char *what;
        bool ack_read;
        uint8_t end;  // 0: the connection lives
        int started;
        bool holds;
        int acks_handed = -1;  // -1: not recorded
    };
    const Case cases[] = {
        {"ack 0 read, upgrade ran", true, 0, 1, true},
        {"ack 0 read, no upgrade", true, 0, 0, false},
        {"ack 0 read, two upgrades", true, fake::kEndFin, 2, false},
        {"no ack, connection alive, upgrade ran", false, 0, 1, false},
        {"no ack before a FIN, upgrade ran", false, fake::kEndFin, 1, true},
        {"no ack before a RST, no upgrade", false, fake::kEndReset, 0, true},
        {"ack handed over, lost in a FIN, upgrade ran", false, fake::kEndFin, 1, true, 1},
        {"ack send failed before a FIN, upgrade ran", false, fake::kEndFin, 1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::CycleTrace t;
        t.speeds = {{0, kSpeed}};
        t.upgrades_settled = true;
        t.upgrades_started = c.started;
        t.acks_handed = c.acks_handed;
        int64_t seq = 0;
        auto frame = [&](int conn, uint8_t kind, Bytes opt, Bytes plain) {
            fake::Received r;
            r.conn = conn;
            r.kind = kind;
            r.opt = std::move(opt);
            r.plain = std::move(plain);
            r.daemon_ms = seq * 1000;
            r.seq = ++seq;
            t.frames.push_back(r);
        };
        auto platform = [&](int conn, uint8_t kind, int interval) {
            fake::Sent e;
            e.conn = conn;
            e.kind = kind;
            e.good = kind == 11;
            e.heartbeat_interval = interval;
            e.daemon_ms = seq * 1000;
            e.seq = ++seq;
            t.sent.push_back(e);
            return e.seq;
        };
        frame(1, 9, {}, {});
        platform(1, 11, 0);
        platform(1, fake::kEndByDaemon, 0);
        frame(2, 10, {}, {});
        platform(2, 11, 10);
        frame(2, 17, {}, {0, 0, 6});
        fake::DownNote note;
        note.seq = platform(2, 18, 0);
        note.codes = {0, kUpgradeErrBusy};
        note.upgrade_command = true;
        t.downs.push_back(note);
        if (c.ack_read)
            frame(2, 25, {0, 0}, {});
        if (c.end != 0)
            platform(2, c.end, 0);
        t.now_ms = seq * 1000;
        EXPECT_EQ(fake::cycle_model_check(t).empty(), c.holds) << fake::cycle_model_check(t);
    }
}

// The timers are judged on the daemon's clock, with the tolerance for a
// loaded machine (real milliseconds) converted at the speeds in force: a
// resend 45 s after the login is early at 100 times the speed, where a
// platform reads at most 10 s late, and may be a late reading at 1000 or
// across a fall of the speed (a pause begun fast ends early on the slower
// clock); a linked cycle silent for 400 s broke off its heartbeats at 100,
// while at 1000 a thread that runs 3 real seconds late is 3000 s late.
TEST(CycleModelRules, TimersAreJudgedOnTheDaemonClockAtTheSpeedsInForce)
{
    struct Case {
        const char *what;
        std::vector<fake::SpeedChange> speeds;
        int64_t resend_s;   // the second login after the first; 0: none
        int64_t silence_s;  // linked, then quiet this long; 0: not linked
        bool holds;
    };
    const Case cases[] = {
        {"resend after 55 s at 100", {{0, 100, 0}}, 55, 0, true},
        {"resend after 45 s at 100", {{0, 100, 0}}, 45, 0, false},
        {"resend after 45 s at 1000", {{0, 1000, 0}}, 45, 0, true},
        {"resend after 45 s, speed falling from 1000 to 100", {{0, 1000, 0}, {1500, 100, 0}},
         45, 0, true},
        {"resend after 45 s at 100, after a fall from 1000", {{0, 1000, 0}, {500, 100, 0}}, 45,
         0, false},
        {"heartbeats for 60 s at 100", {{0, 100, 0}}, 0, 60, true},
        {"no heartbeat for 400 s at 100", {{0, 100, 0}}, 0, 400, false},
        {"no heartbeat for 400 s at 1000", {{0, 100, 0}, {2000, 1000, 0}}, 0, 400, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::CycleTrace t;
        t.speeds = c.speeds;
        int64_t seq = 0;
        auto frame = [&](int conn, uint8_t kind, int64_t at_ms, Bytes plain) {
            fake::Received r;
            r.conn = conn;
            r.kind = kind;
            r.plain = std::move(plain);
            r.daemon_ms = at_ms;
            r.seq = ++seq;
            t.frames.push_back(r);
        };
        auto platform = [&](int conn, uint8_t kind, int64_t at_ms) {
            fake::Sent e;
            e.conn = conn;
            e.kind = kind;
            e.good = kind == 11;
            e.heartbeat_interval = 10;
            e.daemon_ms = at_ms;
            e.seq = ++seq;
            t.sent.push_back(e);
        };
        frame(1, 9, 1000, {});
        t.now_ms = 1000;
        if (c.resend_s > 0) {
            frame(1, 9, 1000 + c.resend_s * 1000, {});
            t.now_ms = 1000 + c.resend_s * 1000;
        }
        if (c.silence_s > 0) {
            platform(1, 11, 1100);
            platform(1, fake::kEndByDaemon, 1200);
            frame(2, 10, 1300, {});
            platform(2, 11, 1400);
            frame(2, 17, 1500, {0, 0, 6});
            t.now_ms = 1500 + c.silence_s * 1000;
        }
        EXPECT_EQ(fake::cycle_model_check(t).empty(), c.holds) << fake::cycle_model_check(t);
    }
}

// What must happen on a link connection, on hand-made traces at 100 times
// the speed (interval 12 s): one version report, before the heartbeats;
// after the last heartbeat_ack the watchdog ends the link within three
// intervals (a few heartbeats, the slack of a loaded machine included);
// while the acks come the daemon never ends the link itself.
TEST(CycleModelRules, LinkRulesOnHandMadeTraces)
{
    struct Case {
        const char *what;
        int reports;        // version reports before the heartbeats
        bool report_late;   // one more version report after the first heartbeat
        int acked;          // heartbeats answered, then
        int unacked;        // heartbeats not answered
        bool daemon_closes; // the daemon ends the link after the last one
        bool holds;
    };
    const Case cases[] = {
        {"one report, every heartbeat acked", 1, false, 6, 0, false, true},
        {"two version reports", 2, false, 3, 0, false, false},
        {"a version report after a heartbeat", 1, true, 3, 0, false, false},
        {"no version report", 0, false, 3, 0, false, false},
        {"acks stop, the watchdog ends the link", 1, false, 3, 4, true, true},
        {"acks stop, the link lives on", 1, false, 3, 7, false, false},
        {"acks come, the daemon ends the link", 1, false, 3, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::CycleTrace t;
        t.speeds = {{0, kSpeed, 0}};
        int64_t seq = 0;
        int64_t now = 1000;
        auto frame = [&](int conn, uint8_t kind, Bytes opt, Bytes plain) {
            fake::Received r;
            r.conn = conn;
            r.kind = kind;
            r.opt = std::move(opt);
            r.plain = std::move(plain);
            r.daemon_ms = now;
            r.seq = ++seq;
            t.frames.push_back(r);
        };
        auto platform = [&](int conn, uint8_t kind) {
            fake::Sent e;
            e.conn = conn;
            e.kind = kind;
            e.good = kind == 11;
            e.heartbeat_interval = 12;
            e.daemon_ms = now;
            e.seq = ++seq;
            t.sent.push_back(e);
        };
        auto beat = [&] {
            const int64_t s = now / 1000;
            frame(2, 1, {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), 0, 0}, {});
        };
        frame(1, 9, {}, {});
        platform(1, 11);
        platform(1, fake::kEndByDaemon);
        frame(2, 10, {}, {});
        platform(2, 11);
        for (int i = 0; i < c.reports; ++i)
            frame(2, 17, {}, {0, 0, 6});
        for (int i = 0; i < c.acked + c.unacked; ++i) {
            now += 12000;
            beat();
            if (i < c.acked)
                platform(2, 2);
            if (i == 0 && c.report_late)
                frame(2, 17, {}, {0, 0, 6});
        }
        now += 1000;
        if (c.daemon_closes)
            platform(2, fake::kEndByDaemon);
        t.now_ms = now;
        EXPECT_EQ(fake::cycle_model_check(t).empty(), c.holds) << fake::cycle_model_check(t);
    }
}

TEST_F(CycleModelTest, ForceDisconnectEndsTheProcessWhateverCameBefore)
{
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    params.maxSuccess = static_cast<int>(env_long("PLUG_MODEL_FORCE_SCENARIOS", 6));
    uint64_t seed = static_cast<uint64_t>(env_long("PLUG_MODEL_SEED", 0));
    params.seed = seed != 0 ? seed : std::random_device{}();
    rc::detail::TestMetadata metadata;
    metadata.id = "CycleModelTest/ForceDisconnect";
    const auto result = rc::detail::checkTestable(&force_disconnect_scenario, metadata, params);
    if (!result.is<rc::detail::SuccessResult>()) {
        std::ostringstream os;
        rc::detail::printResultMessage(result, os);
        FAIL() << os.str() << "\nreproduce with PLUG_MODEL_SEED=" << params.seed;
    }
}

}  // namespace
