// The connection cycle as a model: the rules a run of the daemon keeps,
// checked against what a fake platform saw (the frames it received and what
// it did, in one order). The generated scenarios of tests/cyclemodel_test.cpp
// and anyone who reads the cycle can take it as the short form of the
// engine's phase table (src/protool.cpp).
//
// The cycle, one connection after another:
//
//   phase      connection  daemon sends              leaves when
//   connect    login       (connect, retry 10 s)     connected; a stop
//   login      login       login, again every 60 s   a good login_ack on this
//                                                    connection; a network error
//   link       link        link_service, up to 3,    a good link_ack on the link
//                          60 s apart; 5 connects    connection; a link_ack with
//                          5 s apart before them     an error, a network error,
//                                                    3 unanswered, 5 refused
//   linked     link        version report (17,       (at once)
//                          type 6), watchdog on
//   run        link        heartbeat every interval  a network error; the
//                          (link_ack's, at least 5)  watchdog (no heartbeat_ack
//                                                    for 3 intervals after one)
//
// Exactly one version report per link connection, after its good link_ack
// and before its first heartbeat, which follows within the interval. Once
// the acks stop after one came, the watchdog ends the link within three
// intervals; while they come, the daemon never ends the link itself.
//   pause      none        nothing for 10 s after    then a new cycle
//                          a failure of the run      (a failed link phase:
//                          phase                     a new cycle at once)
//
// What a frame means depends on the phase and the connection it came on:
// kind 11 is the login_ack until one was good, then a link_ack only on the
// link connection (on the login connection it is dropped); the end of the
// login connection after its good login_ack is no error (the cycle leaves
// that connection anyway). A management packet is acknowledged (kind 25)
// only once the cycle is linked: those that came after the good link_ack on
// the same connection, each exactly once, in order; an upgrade command is
// acknowledged 0 only when its upgrade runs, and runs only then.
//
// The rules are checked on the platform's record, so they hold whatever the
// scheduler does: orders of events, lower bounds of pauses (the daemon can
// be late, never early), and counts once the run has settled. The upper
// bounds are generous: the daemon is never quiet for long while it can reach
// the platform, and heartbeats keep to the interval of their own
// connection's link_ack, so nothing a platform sent in one cycle (an
// interval, an error code, a doubled ack) carries into the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake/fake_platform.h"

namespace fake {

// A management packet the platform sent, and the result codes its ack may
// carry (empty: no ack at all, as for a business packet).
struct DownNote {
    int64_t seq = 0;          // the Sent event's seq
    std::vector<int> codes;   // acceptable ack codes
    bool upgrade_command = false;
};

// A change of the clock's speed: from the daemon time at_ms on (the scale
// of Received::daemon_ms), daemon seconds run `speed` times faster than
// real ones.
struct SpeedChange {
    int64_t at_ms = 0;
    unsigned speed = 1;
    // The real monotonic clock (clock_mono_ms) at the change, to place what
    // was stamped in real time (a log line) on the daemon's clock.
    int64_t real_ms = 0;
};

struct CycleTrace {
    std::vector<Received> frames;
    std::vector<Sent> sent;
    std::vector<DownNote> downs;
    // The daemon's clock when the trace was taken (the scale of daemon_ms).
    int64_t now_ms = 0;
    // The speeds in force, in order; the first from 0 on. Empty: real time.
    std::vector<SpeedChange> speeds;
    // No frame is in flight: every open connection's acks are all there.
    bool settled = false;
    // The engine has stopped: the upgrades it started match the commands
    // acknowledged with 0 (give or take those whose ack was in flight when
    // the platform ended the connection).
    bool upgrades_settled = false;
    int upgrades_started = 0;  // upgrades the daemon started
    // Acknowledgements of management packets (kind 25) whose send the
    // daemon handed to the kernel; -1: not recorded. Only these can have
    // been lost with their connection: an upgrade started for a command
    // whose ack send failed is never excused.
    int acks_handed = -1;
};

// Every rule is judged on the daemon's clock (daemon_ms). What a loaded
// machine does to the record is a delay in real milliseconds: the platform
// reads a frame late, or a thread of the daemon runs late. Such a delay is
// worth `speed` daemon milliseconds for every real one, so each tolerance
// below is kept in real milliseconds and converted at the highest speed in
// force around the span judged. A pause of the daemon keeps the real length
// it began with when the speed changes under it, so a span across a change
// is judged between the pause at the lowest speed of the span and at the
// highest.

// The daemon's minimum pause after a failure of the run phase, seconds.
constexpr int kModelRestartPause_s = 10;
// The daemon's lowest heartbeat interval, seconds.
constexpr int kModelMinHeartbeat_s = 5;
// The daemon waits 60 s for the answer to a login or link_service before
// it sends the next.
constexpr int kModelRequestWait_s = 60;
// The platform may read a request up to this late, so a gap between two
// requests can seem this much shorter (10 s at 100 times the speed).
constexpr int kModelReadDelayMs = 100;
// link_services per link connection.
constexpr int kModelLinkRequests = 3;
// Connects to the link server before the link phase gives up.
constexpr int kModelLinkConnects = 5;
// The pause after each failed connect to the link server, seconds: a link
// server that refuses every connect holds the next login back 25 s.
constexpr int kModelLinkConnectPause_s = 5;
// Version reports tried once linked, kModelReportPause_s seconds apart;
// after the last failure the run phase starts at once.
constexpr int kModelReportTries = 3;
constexpr int kModelReportPause_s = 1;
// The longest the daemon stays quiet while the platform takes connections
// and reads them: a 60 s wait for an answer and a 10 s pause.
constexpr int kModelQuietLimit_s = 70;
// How late a thread of the daemon may run on a loaded machine.
constexpr int kModelLoadSlackMs = 3000;
// How late one heartbeat may come on average, beyond its floor (the
// daemon's pauses add their wake-up times up).
constexpr int kModelBeatJitterMs = 2;
// The watchdog ends the link once more than this many heartbeat intervals
// passed without a heartbeat_ack, after the first one came (checked every
// second on whole seconds of the wall clock).
constexpr int kModelWatchdogIntervals = 3;
// The run phase sends one last heartbeat when the watchdog ends the link.
// So after the last ack a link connection carries at most three
// heartbeats, the last one, and one for the rounding; and one more for
// every interval that this many real milliseconds of a loaded machine
// (late threads, an ack read late) are worth at the speeds in force.
constexpr int kModelBeatsAfterLastAck = 5;
constexpr int kModelWatchdogSlackMs = 200;

// The shortest a pause of `seconds` begun at daemon time `from` may seem
// at `to`, in daemon milliseconds: begun at the highest speed of the span
// and run at the lowest, less slack_real_ms real milliseconds at the
// highest.
int64_t cycle_pause_at_least_ms(const std::vector<SpeedChange> &speeds, int seconds,
                                int64_t from, int64_t to, int slack_real_ms);
// The daemon time (the scale of Received::daemon_ms) of a real monotonic
// reading (clock_mono_ms), on the speeds' record.
int64_t cycle_daemon_ms_of(const std::vector<SpeedChange> &speeds, int64_t real_ms);

// Checks every rule on the trace. Returns an empty text when all hold, else
// the rule broken and the events that broke it, one per line.
std::string cycle_model_check(const CycleTrace &trace);

// One event per line, in order, on the daemon's time scale: for a printed
// failure.
std::string cycle_trace_text(const CycleTrace &trace);

}  // namespace fake
