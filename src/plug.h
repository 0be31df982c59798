// plug: the entry point, the supervisor loop and the command line.
//
// The process started from the command line reads its options once into
// its settings record (common.h) and then becomes a supervisor that forks worker children for
// ever, 3 seconds after each child ends (and 3 seconds after a failed fork,
// so a process limit never makes it spin). Only a child runs the protocol
// engine; every fatal condition of a child ends that child and the
// supervisor replaces it. A child also ends when its supervisor ends, so
// stopping the service never leaves a second session of the gateway behind.
//
// Signals, as daemons take them, one worker at a time throughout:
//   SIGHUP to the supervisor    when the configuration file (content, owner,
//                               mode) or the options changed since the
//                               worker started: the worker is ended and a
//                               new one started at once, which reads the
//                               configuration again; else one log line and
//                               the worker (and its link) is kept
//   SIGTERM or SIGINT           the worker and the supervisor end, each with
//                               one log line
// The supervisor keeps its signals blocked and takes them with sigtimedwait,
// so none is lost between a test and a wait. A worker ends on SIGHUP,
// SIGINT or SIGTERM (also the one its supervisor's death sends) from a
// handler that removes the partial file of a download in progress, writes a
// log entry prepared at the worker's start and calls _exit, which is all a
// handler may do while the engine's threads run. A starting worker removes
// the download files that killed workers left behind.
//
// Besides running, the command line can ask for the usage text (-h), the
// version (-V) or a check of the configuration file (-t); none of them
// forks.
//
// Threads: the supervisor is single-threaded; plug_parse_args runs before
// the first fork, plug_init and plug_deinit on a child's main thread.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "common.h"

// The settings record (common.h) as the entry point starts it: all zero,
// the configuration path kConfDefaultPath. The one place that default is
// applied; plug_parse_args then overwrites what the command line gives.
void plug_settings_default(PlugSettings *settings);

// Results of plug_parse_args.
constexpr int PLUG_ARGS_OK = 0;
constexpr int PLUG_ARGS_UNKNOWN = -1;   // unknown option, or an option without its argument
constexpr int PLUG_ARGS_BAD_MAC = -2;   // MAC argument not 12 hexadecimal digits, bare or
                                        // in six pairs separated by ':' or '-'
constexpr int PLUG_ARGS_BAD_FILE = -3;  // --file path longer than the file field holds

// Reads the options -m/--mac, -f/--file, -v/--ver, -s/--sn, -g/--gb28181
// into settings (conf_path, mac, ver, sn, gb28181), in command-line order;
// settings keeps what was read before an error. -h, -V and -t are accepted and left to plug_scan_command. A --file
// path that does not fit its field is refused, one naming a file that does
// not exist is logged and left out; --ver, --sn and --gb28181
// values are cut to fit. The option parser is restarted on every call, so
// tests may call it repeatedly.
int plug_parse_args(PlugSettings *settings, int argc, char *argv[]);

// What the command line asks the process to do.
constexpr int PLUG_CMD_RUN = 0;      // supervise workers
constexpr int PLUG_CMD_HELP = 1;     // -h/--help: the usage text
constexpr int PLUG_CMD_VERSION = 2;  // -V/--version: the version line
constexpr int PLUG_CMD_CHECK = 3;    // -t/--check: check the configuration file
constexpr int PLUG_CMD_CHECK_STRICT = 4;  // -t --strict: warnings fail the check too

// Looks for -h, -V and -t without logging anything; help wins over version,
// version over check. Bad options are left to plug_parse_args.
int plug_scan_command(int argc, char *argv[]);

// Checks a configuration file with the settings table the daemon reads it
// with (conf_load, conf_check): named_path (the last --file of the command
// line, also when that file does not exist), or when null the file the
// daemon would read (settings->conf_path). settings is the entry point's
// record (its identity and MAC are checked for shared defaults). Writes one
// line per problem or warning, "path:line: what" (or "path: what" when no
// line is at fault), then a verdict line, to the log's descriptor. The
// problems and warnings are conf_check's, plus the shared defaults of the
// identity and the MAC (warnings). A value read from a line that also holds
// PIN or KEY is never shown. Returns 0 when the daemon could log in with
// the file, 1 otherwise; with strict also 1 on any warning.
int plug_check_config(const PlugSettings *settings, const char *named_path, bool strict = false);

// A child's start sequence: the state file and protool_init with settings
// (the entry point's record, which must outlive plug_deinit), then
// protool_start. Returns the result of protool_start (0 on success).
int plug_init(const PlugSettings *settings);

// A child's stop sequence: protool_stop, then protool_deinit. Returns 0.
int plug_deinit();

// The whole life of the process: banner, options, then the supervisor loop.
// Returns -1 when the command line is rejected (nothing is forked) and in a
// child whose start sequence fails; 0 after -h, -V, a successful -t, and
// when the supervisor ends on SIGTERM or SIGINT; 1 after a failed -t and
// when another daemon holds the lock of the state file (plugstate_lock).
int plug_main(int argc, char *argv[]);
