// plug: the entry point, the supervisor loop and the command line.
//
// The process started from the command line reads its options once into
// plug_options and then becomes a supervisor that forks worker children for
// ever, 3 seconds after each child ends. Only a child runs the protocol
// engine; every fatal condition of a child ends that child and the
// supervisor replaces it. A child also ends when its supervisor ends, so
// stopping the service never leaves a second session of the gateway behind.
//
// Threads: the supervisor is single-threaded; plug_parse_args runs before
// the first fork, plug_init and plug_deinit on a child's main thread.
#pragma once

#include <cstdint>

// The command-line record; all zero until plug_parse_args fills it, then
// inherited unchanged by every child.
struct PlugOptions {
    uint8_t mac[6];      // raw bytes, first written byte first; all zero = not given
    char file[128];      // configuration file path; empty = /tmp/plug.conf
    char sn[64];         // serial number for the device identity
    char ver[64];        // version text for the version report
    char gb28181[64];    // GB/T 28181 identifier for the device identity
};

extern PlugOptions plug_options;

// Results of plug_parse_args.
constexpr int PLUG_ARGS_OK = 0;
constexpr int PLUG_ARGS_UNKNOWN = -1;   // unknown option, or an option without its argument
constexpr int PLUG_ARGS_BAD_MAC = -2;   // MAC argument not exactly 12 characters

// Reads the options -m/--mac, -f/--file, -v/--ver, -s/--sn, -g/--gb28181
// into opts, in command-line order; opts keeps what was read before an
// error. Values longer than their field are cut to fit. The option parser
// is restarted on every call, so tests may call it repeatedly.
int plug_parse_args(PlugOptions *opts, int argc, char *argv[]);

// A child's start sequence: protool_init, then protool_start. Returns the
// result of protool_start (0 on success).
int plug_init();

// A child's stop sequence: protool_stop, then protool_deinit. Returns 0.
int plug_deinit();

// The whole life of the process: banner, options, then the supervisor loop.
// Returns -1 when the command line is rejected (nothing is forked) and in a
// child whose start sequence fails; never returns otherwise.
int plug_main(int argc, char *argv[]);
