// protool_for_test: the engine's internal header, shared by its two files
// (protool.cpp: the settings, the cycle with its pauses, owner thread and
// heartbeat; protool_dispatch.cpp: the dispatcher and the upward senders),
// and the test seam of the engine.
//
// The daemon's modules reach the engine through protool.h alone; this header
// lays open its process-wide record, which the tests and the fuzz targets
// set up and look at directly, and the few internals both engine files use.
// No module of src/ outside the engine includes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "locks.h"
#include "protool.h"

// The engine's one process-wide record, protool_state. No lock guards it:
// - the 32-bit words are atomics, written whole and polled (mostly once a
//   second) by the other threads;
// - link_server_ip, link_server_port, link_token and plugin_id are written
//   by the dispatcher before it stores login_state = 1 with release order;
//   login_handle (owner thread) reads them only after loading a non-zero
//   login_state with acquire order. link_server_ip, login_server and
//   login_port are also read for the state file, from any thread: their
//   writes and that read hold the engine's view lock (protool.cpp);
// - the settings are written by load_settings on the owner thread at the
//   start of each cycle (before its transport threads start and its
//   login_handle runs) and sn_code also by send_login in login_handle;
//   everyone else only reads them;
// - protool_reset runs on the owner thread between cycles, once the
//   previous cycle's login_handle has returned and its connection is closed.
struct ProtocolState {
    std::atomic<int32_t> login_state;         // 1 once a good login_ack arrived
    std::atomic<int32_t> net_state;           // kNetRunning, kNetError, kNetStop
    std::atomic<int32_t> heartbeat_interval;  // seconds, never below 5
    std::atomic<int32_t> last_heartbeat_ack;  // monotonic second (clock_mono_s) of the
                                              // last ack; 0 none
    std::atomic<int32_t> link_state;          // 1 once a good link_ack arrived
    std::atomic<int32_t> link_server_port;    // from the login_ack
    char link_server_ip[kServerIpSize];       // dotted text from the login_ack
    uint8_t link_token[kLinkTokenSize];       // raw token from the login_ack
    char plugin_id[kPluginIdSize];            // from the login_ack; only logged
    char pin_code[kPinCodeSize];              // settings, see load_settings
    char sn_code[kSnCodeSize];
    char protool_key[kProtoolKeySize];
    char login_server[kLoginServerSize];
    char login_port[kLoginPortSize];
    char jitter[kJitterSize];                 // JITTER text, see jitter_parse
    std::atomic<int32_t> last_send_time;      // monotonic second (clock_mono_s) in which
                                              // the last frame started
};

extern ProtocolState protool_state;

// ---- Shared by the engine's two files (protool.cpp, protool_dispatch.cpp) --

// Guards the texts of protool_state that the state file shows
// (login_server, login_port, link_server_ip) against the state file's
// reader (protool_state_view); see its definition in protool.cpp.
extern PlugMutex view_lock;

// Logs where the engine gave up and ends the process (status 255) through
// the hooks record; the real exit follows should a replaced one return.
[[noreturn]] void protool_exit(const char *routine, int site);

// Moves net_state from running to error; a stop request stays in force.
void set_net_error();

// The monotonic second of now, as kept in last_heartbeat_ack (never 0).
int32_t ack_stamp();
