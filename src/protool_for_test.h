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

// ---- Messages -----------------------------------------------------------
//
// The frame (header, checksum, cipher, byte order) is the codec's, in
// frame.h; every message is built by filling a plaintext and sealing it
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


// ---- Wiring -------------------------------------------------------------

// Where the engine hands what leaves it: its frames and an accepted upgrade
// command. The real routines stand where none is given; a test or a fuzz
// target replaces them to capture frames or count upgrades.
struct EngineWiring {
    // Hands a whole frame to the connection: 0 sent, -1 not (null: the
    // transport's sendData).
    int (*send)(const uint8_t *data, int len) = nullptr;
    // Starts an accepted upgrade command (null: upgrade_start_async).
    int (*upgrade_start)() = nullptr;
};
// The wiring in force; its routines are never null. Any thread.
const EngineWiring &engine_wiring();
// Puts wiring in force (null: the real routines). protool_init leaves it
// as it is. Only while no thread of the engine runs, except that an entry
// that keeps its routine is never written.
void protool_wire(const EngineWiring *wiring);

// ---- State and settings (main thread, the state file, tests) -------------

// The engine's fields for the state file (plugstate's source, registered
// by protool_init). Any thread.
void protool_state_view(PlugStateEngine *out);
// The settings part of protool_init alone: takes settings (by pointer, as
// protool_init; null: all zero) for the coming cycles, whose configuration
// file is read afresh (an unsafe file is logged again). Main thread, while
// no cycle runs.
void protool_use_settings(const PlugSettings *settings);
// Clears every field to its reset value: the words 0 except
// heartbeat_interval 10, every buffer zero, last_send_time the current
// monotonic second.
void protool_reset();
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
// connection (the engine's wiring: send) in one call. Waits 500 ms first when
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
// Sends one management record (the upgrade's and the version report's way up): datatype,
// len and the len data bytes, which must not be null when len is not 0
// (len 0 sends the head alone). -1 also for a null record.
int send_management_pack_up(const ManagementData *record);
// Sends data_len (1 to kUpwardDataMax) bytes of business data.
int send_bissness_pack_up(const uint8_t *data, int data_len);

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
// the environment's exit; the real exit follows should a replaced one return.
[[noreturn]] void protool_exit(const char *routine, int site);

// Moves net_state from running to error; a stop request stays in force.
void set_net_error();

// The monotonic second of now, as kept in last_heartbeat_ack (never 0).
int32_t ack_stamp();
