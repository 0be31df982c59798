// devsdk: the gateway-facing hooks of the daemon: the identity text and MAC
// address of the login request, the version report sent once linked, and
// the hook that receives business data coming down from the platform.
//
// Threads: dev_identity, dev_mac, dev_version and dev_version_report run on
// the protocol engine's owner thread (in login_handle); dev_data_down runs on the
// transport's dispatcher thread inside cb_handle; dev_identity_source and
// dev_mac_source also on a worker's main thread at its start and in `plug -t`. None keeps state; the
// command-line values come in the worker's settings record, which the
// engine hands over, and the report goes out through the routine the
// engine hands to dev_version_report. Neither the command line nor the engine is
// reached from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"

// Size of the identity buffer: two 63-character options, the bar and the
// terminating zero.
constexpr size_t kDevIdentitySize = 128;
// Size of the version buffer of dev_version.
constexpr size_t kDevVersionSize = 256;

// Identity used when no --sn was given.
constexpr char kDevDefaultIdentity[] = "123455432112339|123455432112339";
// Version used when no --ver was given.
constexpr char kDevDefaultVersion[] = "V0.0.1";

// Writes the identity text "sn|gb28181" of settings (or the default when
// its sn is empty) into buf, size bytes, always terminated, cut to fit. 0
// when buf then holds a non-empty text, 65535 when it is empty or settings
// or buf is null.
int dev_identity(const PlugSettings *settings, char *buf, size_t size = kDevIdentitySize);

// Writes the hardware address of "wlan0" into mac, or 11:22:11:33:11:39
// when it cannot be read, and echoes it on standard output. Returns 0.
int dev_mac(uint8_t mac[6]);

// Where the login's identity and MAC come from.
constexpr int kDevSourceOption = 0;     // the command line (--sn, --mac)
constexpr int kDevSourceInterface = 1;  // the address of wlan0 (MAC only)
constexpr int kDevSourceBuiltIn = 2;    // the built-in default, the same on every gateway
// Built-in MAC, used when no --mac is given and wlan0 cannot be read.
constexpr char kDevDefaultMacText[] = "11:22:11:33:11:39";

// The identity's source: kDevSourceOption when settings holds an sn, else
// kDevSourceBuiltIn.
int dev_identity_source(const PlugSettings *settings);
// The MAC's source: kDevSourceOption for a non-zero settings MAC, else
// kDevSourceInterface when wlan0's address can be read now (queried without
// a log line), else kDevSourceBuiltIn.
int dev_mac_source(const PlugSettings *settings);
// "option", "interface wlan0" or "built-in".
const char *dev_source_name(int source);

// Copies the version text of settings (or the default when it is empty)
// into buf, which holds kDevVersionSize bytes. 0, or 65535 when settings or
// buf is null.
int dev_version(const PlugSettings *settings, char *buf);

// Builds {"version": ...} in cJSON's formatted style and sends it as
// management data of type 6 through report (the engine's
// send_management_pack_up; null: it goes nowhere). 0 when built and handed
// to report (whether or not it was sent), -1 when the JSON object cannot be
// created, -2 when it cannot be printed.
int dev_version_report(const PlugSettings *settings,
                       int (*report)(const ManagementData *record));

// Receives business data (a NUL-terminated text of len bytes) from the
// dispatcher and logs it. Always -1; the dispatcher ignores the result.
int dev_data_down(const char *data, int16_t len);
