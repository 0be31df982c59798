// protool: the cloud protocol engine: the connection settings, the
// process-wide ProtocolState (held inside the module), the login/link/run
// cycle with its restarts and the threads that run it, the heartbeat and
// its watchdog, the inbound dispatcher cb_handle and the messages sent
// upward.
//
// It does not own the socket (tcpserver), the frame codec and the receive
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
// ---- Messages -----------------------------------------------------------
//
// The frame (header, checksum, cipher, byte order) is the codec's, in
// tcpqueue.h; every message is built by filling a plaintext and sealing it
// with frame_seal, and every received payload is read with its checked
// reader. Every multi-byte integer is little-endian. Every payload begins
// with 2 reserved bytes, sent as zero.
//
// Kinds sent (header byte 2), option area / payload plaintext:
//   1  heartbeat           0x21  opt: 4-byte Unix time; no body
//   9  login               0x29  opt: 02 00 00, PIN (12, zero-padded);
//                                payload: 00 00, PIN (12), n (1),
//                                identity (n), MAC (6), 32 zero bytes
//  10  link_service        0x2A  opt: PIN buffer (12), link token (32);
//                                payload: 00 00 00 01 00 01 00
//  17  management_pack_up  0x31  no opt; payload: 00 00, datatype (1),
//                                len (2), data (len)
//  19  bissness_pack_up    0x33  no opt; payload: 00 00, data
//  25  management_pack_ack 0x19  opt: result code (2); payload, only with
//                                a text: 00 00, text
//  26  bissness_pack_ack   0x1A  opt: result code (2); no body
//
// Kinds received (kind = byte 2 & 0x1F; the flag bits are ignored):
//   2  heartbeat_ack       nothing read
//   3  force_disconnect    nothing read; the process ends (status 255)
//  11  login_ack (while login_state is 0): opt: result code (2);
//        payload: reserved (2), link token (32), link server IPv4 (4,
//        first part first), link server port (2), plug-in id (32)
//  11  link_ack (once login_state is 1, on the link connection only; a
//        kind-11 frame on the login connection after its login_ack is
//        logged and dropped): opt: result code (2);
//        payload: reserved (2), heartbeat interval in seconds (2)
//  18  management_pack_down: payload as management_pack_up
//  20  bissness_pack_down: payload: reserved (2), business data
//  25  management_pack_ack, 26 bissness_pack_ack: body decrypted and logged
// Any other kind is dropped.
//
// Result codes carried by acks (16-bit): 0 accepted, 11 checksum mismatch
// or malformed packet, -1 to -15 an upgrade parser's result, -16 an upgrade
// command refused because an upgrade already runs (plugupgrade.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"
#include "conf.h"
#include "plugstate.h"
#include "tcpserver.h"

// Payload layouts (offsets into the plaintext, sizes in bytes).
constexpr int kReserved = 2;             // every payload starts with them
constexpr int kPinFieldLen = 12;         // the PIN in login and link_service
constexpr int kLoginOptLen = 15;         // login option area: 02 00 00, PIN
constexpr int kLoginOptPinAt = 3;
constexpr int kLoginPinAt = 2;           // login payload: PIN
constexpr int kLoginIdLenAt = 14;        //   identity length n
constexpr int kLoginIdAt = 15;           //   identity, then MAC and 32 zero bytes
constexpr int kMacLen = 6;
constexpr int kLoginTrailerZeros = 32;
constexpr int kLinkOptLen = 44;          // link_service option area: PIN, link token
constexpr int kLinkServerAddrLen = 4;    // login_ack: IPv4, first part first
constexpr int kAckCodeLen = 2;           // option area of every ack
constexpr int kHeartbeatOptLen = 4;      // heartbeat option area: Unix time
constexpr int kManagementHead = 5;       // management payload: reserved, datatype, len
constexpr int kManagementDatatypeAt = 2;
constexpr int kManagementLenAt = 3;

// Result code of an ack for a packet whose checksum does not match (also
// used for packets too malformed to check).
constexpr int kAckChecksumMismatch = 11;

// protool_start, protool_deinit: the threads of an earlier start still run.
constexpr int kProtoolStillRunning = -2;
// How long protool_stop waits for the engine's threads, in real
// milliseconds: longer than the slowest step a thread can be in (a connect
// bounded at 10 s, the close of a connection bounded at 6 s).
constexpr int kStopWaitMs = 30000;

// Contexts the engine registers cb_handle with (set_frame_handler): the
// connection of the cycle a frame or a network-error report came on. The
// transport joins a connection's threads when it closes it, so a frame of
// the login connection never arrives with the link connection's context.
constexpr uint32_t kConnLogin = 0;
constexpr uint32_t kConnLink = 1;

// net_state values.
constexpr int32_t kNetRunning = 0;
constexpr int32_t kNetError = 1;
constexpr int32_t kNetStop = 2;

// Sizes of the settings' text fields of ProtocolState: the settings table's
// (conf.h, kPinCodeSize ... kLoginPortSize).
// Bytes of protool_key the cipher uses (AES-128); a shorter key is zero-filled.
constexpr size_t kAesKeyBytes = 16;
constexpr size_t kLinkTokenSize = 32;   // also its size in link_service and login_ack
constexpr size_t kPluginIdSize = 32;    // also its size in login_ack

// The engine's one process-wide record, ProtocolState (protool_state), is
// held inside the module: other modules reach it through the functions
// below (protool_state_view, protool_link_state, ...); its layout and what
// guards each field are in protool_for_test.h, which lays it open to the
// tests and fuzz targets only.


// ---- Lifecycle (main thread) ---------------------------------------------

// Takes the worker's settings (the entry point's record: the configuration
// path, the identity texts, the version text and the MAC; kept by pointer,
// so it must stay valid until protool_deinit; null: no options and no
// configuration file), installs the engine's defaults of the hooks record
// (send: sendData, report_send: send_management_pack_up, upgrade_start:
// upgrade_start_async; see plug_hooks_install_defaults) and resets the
// state. Returns 0.
int protool_init(const PlugSettings *settings);
// The engine's fields for the state file (plugstate's source, registered
// by protool_init). Any thread.
void protool_state_view(PlugStateEngine *out);
// The settings part of protool_init alone: takes settings (by pointer, as
// protool_init; null: all zero) for the coming cycles, whose configuration
// file is read afresh (an unsafe file is logged again). Main thread, while
// no cycle runs.
void protool_use_settings(const PlugSettings *settings);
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
// Clears every field to its reset value: the words 0 except
// heartbeat_interval 10, every buffer zero, last_send_time the current
// monotonic second.
void protool_reset();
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
// link_state: 1 once linked in this cycle, else 0.
int protool_link_state();
// Number of engine threads (the owner, the watchdog) still
// running; 0 once protool_stop returned 0.
int protool_threads_running();

// Loads the settings of the configuration file the worker's settings name
// (conf_path, one read through conf_load) and chooses the cycle's: the new
// load, unless it fails the checks made before connecting (conf_usable)
// while the settings in use have linked, which are then kept (logged once
// per fault, and shown as the state file's last error). Fills protool_state
// from the chosen settings, publishes their digest in the state file and
// logs them, the PIN, the key and every secret value masked. Returns 0 when
// the new load is used, 1 when the last good settings were kept.
int load_settings();

// ---- Spread of the pauses (JITTER) ----------------------------------------
//
// A fleet whose platform restarts sees every connection end at once; with
// fixed pauses all its gateways would log in again within the same few
// milliseconds, and retry in lockstep while the platform is down. JITTER
// (whole seconds, 0 to 60, default 0) lengthens each pause before a new
// login (after a linked connection ends, after a failed cycle, between
// login connection attempts) and each pause between link connection
// attempts by a time drawn uniformly from [0, JITTER] s. With 0 no draw is
// made and every pause keeps its exact length.

// kJitterMax_s and jitter_parse, the setting's range: conf.h.

// The generator of the draws (splitmix64): plain state, one per process,
// seeded from the identity and the clock so that gateways started in the
// same second still draw apart. Not for anything secret.
struct PauseJitter {
    uint64_t state;
};

// Seeds `jitter` from the identity text (any length, NUL-terminated; null
// reads as "") and `clock_mix`, the caller's mix of clock readings.
void pause_jitter_seed(PauseJitter *jitter, const char *identity, uint64_t clock_mix);
// The length of a pause, in milliseconds: base_s seconds plus a draw
// uniform over [0, jitter_s] seconds in whole milliseconds, both bounds
// included. Exactly base_s * 1000 when jitter_s is 0 or less, without a
// draw. jitter_s above kJitterMax_s is taken as kJitterMax_s. Pure but for
// the generator's state; called by the owner thread.
int64_t pause_jitter_ms(PauseJitter *jitter, unsigned base_s, int jitter_s);

// ---- Cycle (owner thread, login_handle) ----------------------------------

// Connects to the login server (retrying every 10 s), registers cb_handle
// and starts the transport threads (the owner thread). 0 when they run, -1
// when a stop came first. Ends the process when a thread cannot be started.
int login_process();
// Sends one login request. Ends the process when the PIN or the KEY is
// empty or the identity cannot be formed. 0 sent, -1 not sent (the
// encryption failed, or the send).
int send_login();
// Sends one link_service request. -1 without sending when neither
// login_state nor link_state is set; else the result of send_sealed.
int link_service();
// Sends one heartbeat with the current wall-clock time (its low 32 bits,
// whatever the width of time_t). Result of send_sealed.
int send_heartbeat();
// The watchdog loop: declares the network broken (net_state 1, "heart beep
// error") in the first second in which no heartbeat_ack has come for more
// than three intervals after the first one, measured on the monotonic
// clock (a step of the wall clock changes nothing). It checks at once, then sleeps
// until the next second in which the test could fire, at most one interval;
// a change of net_state ends the sleep. Returns when net_state is not 0.
void heartbeat_check();

// ---- Frames --------------------------------------------------------------

// Seals a frame (frame_seal under protool_key) and hands it to the
// connection (the hooks record's send) in one call. Waits 500 ms first when
// the previous frame was started in the same monotonic second. Returns 0
// when handed over; -1 when it would not fit one frame (nothing logged,
// nothing sent, no wait), when the encryption failed, or when the send
// fails (logged "mTcpConnectServer->sendData error").
int send_sealed(uint8_t kind, uint8_t flag, const uint8_t *opt, int optlen,
                const uint8_t *plain, int plain_len, bool may_dump);

// ---- Dispatcher (transport's dispatcher thread) --------------------------

// The engine's FrameHandler; conn is the context it was registered with
// (kConnLogin or kConnLink). A call without a header (head null) is the
// transport's network-error report ("net error reconnect", net_state 1),
// except one of the login connection after a good login_ack: the cycle is
// done with that connection then, so its end is logged and ignored. Every
// other call is a frame (head, opt and body as the transport hands them
// over: optlen and body_len bytes), handled by its kind; a
// kind-11 frame is the login_ack until one was good, then a link_ack only
// on the link connection (on the login connection it is logged and
// dropped). An upgrade command that parsed takes the upgrade slot before
// its ack: acknowledged 0 and started only when the slot was free and the
// ack was sent, else acknowledged with kUpgradeErrBusy. Always returns 0.
int cb_handle(uint32_t conn, const FrameHead *head, const uint8_t *opt, const uint8_t *body);

// ---- Packets sent upward -------------------------------------------------

// The most data bytes an upward sender takes at all: the frame limit less
// the reserved bytes. The sealed frame must also fit kFrameBufSize bytes,
// which refuses anything above 1002 data bytes of a management record
// (1005 of the others) as well.
constexpr int kUpwardDataMax = kFrameBufSize - kReserved;

// All four return -1 without building anything while link_state is 0 or
// when the data exceeds kUpwardDataMax bytes; -1 when the sealed frame
// would not fit kFrameBufSize bytes; else the result of send_sealed.
//
// Answers a management_pack_down: code (low 16 bits) in the option area,
// text (text_len bytes, none when text_len <= 0) as the payload.
int send_management_pack_ack(int code, const char *text, int text_len);
// Answers a bissness_pack_down with code; no body.
int send_bissness_pack_ack(int code);
// Sends one management record (the hooks record's report_send): datatype,
// len and the len data bytes, which must not be null when len is not 0
// (len 0 sends the head alone). -1 also for a null record.
int send_management_pack_up(const ManagementData *record);
// Sends data_len (1 to kUpwardDataMax) bytes of business data.
int send_bissness_pack_up(const uint8_t *data, int data_len);
