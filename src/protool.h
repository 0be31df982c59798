// protool: the cloud protocol engine: the choice of each cycle's connection
// settings (the conf room loads them), the process-wide ProtocolState (held inside the module), the login/link/run
// cycle with its restarts and the threads that run it, the heartbeat and
// its watchdog, the inbound dispatcher cb_handle and the messages sent
// upward.
//
// It does not own the socket (tcpserver), the frame codec (frame), the receive
// queue (tcpqueue), the identity and version texts (devsdk) or the upgrade
// documents (plugupgrade); it drives them.
//
// Threads that call into this module:
// - the worker child's main thread: protool_init, protool_start,
//   protool_stop, protool_deinit;
// - the engine's owner thread (one per start): the cycles one after
//   another: reset, load_settings, login_process, then the cycle's
//   login_handle: login, link, version report, heartbeats; login_handle
//   starts the heartbeat watchdog and waits for it;
// - the heartbeat watchdog thread (one per linked cycle): heartbeat_check;
// - the transport's dispatcher thread: cb_handle and the acks it sends; the
//   receiver thread and any sending thread: cb_handle for a network error;
// - the upgrade thread: send_management_pack_up (upgrade report).
//
// Only what the other modules call is declared here; the layouts of the
// messages, the engine's record and the routines its two files share
// (protool.cpp, protool_dispatch.cpp) are in protool_for_test.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"
#include "conf.h"
#include "plugstate.h"
#include "tcpserver.h"

// protool_start, protool_deinit: the threads of an earlier start still run.
constexpr int kProtoolStillRunning = -2;
// How long protool_stop waits for the engine's threads, in real
// milliseconds: longer than the slowest step a thread can be in (a connect
// bounded at 10 s, the close of a connection bounded at 6 s).
constexpr int kStopWaitMs = 30000;

// ---- Lifecycle (main thread) ---------------------------------------------

// Takes the worker's settings (the entry point's record: the configuration
// path, the identity texts, the version text and the MAC; kept by pointer,
// so it must stay valid until protool_deinit; null: no options and no
// configuration file), hands the upgrade its settings (upgrade_configure)
// and its upward wiring (its reports go through send_management_pack_up;
// see upgrade_wire) and resets the state. Returns 0.
int protool_init(const PlugSettings *settings);
// Logs "pthread_mutex_destroy::Protool", resets the state, lets go of the
// settings.
//   0                     done
//   kProtoolStillRunning  an engine thread still runs (no stop, or a stop
//                         that timed out): nothing is touched
//                         ("protool_deinit: the engine's threads still run,
//                         not deinitialised" is logged); or the upgrade
//                         thread does ("protool_deinit: the upgrade thread
//                         still runs, not deinitialised")
int protool_deinit();
// Starts the engine: its owner thread, which runs the cycles one after
// another (each: reset, load_settings, probe_endianness, login_process, the
// cycle's login_handle) until a stop. Main thread.
//   0                     started
//   kProtoolStillRunning  the threads of an earlier start, or the upgrade
//                         thread, have not ended (a stop that timed out);
//                         nothing started ("protool_start: the upgrade
//                         thread still runs, not started" for the latter)
// Ends the process (status 255) when a thread cannot be started.
int protool_start();
// Ends the engine: net_state 2 (no restart) and every connect cancelled
// (cancel_tcp_connect; the link attempts and pauses end at once), then
// waits up to kStopWaitMs for the owner, which has waited for every thread
// it started, then closes and destroys the connection, and waits for the
// upgrade thread within the same bound (upgrade_join). Main thread.
//   0   every engine thread and the upgrade thread have ended
//  -1   they had not ended within kStopWaitMs ("protool_stop: engine threads
//       still running after %d ms", or "protool_stop: upgrade thread still
//       running after %d ms" is logged); the connection is closed all the
//       same, and the next protool_start and protool_deinit refuse until
//       they have ended
int protool_stop();
