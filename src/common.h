// common: the records every module shares, and the little that goes with
// them.
//
// - The byte-order probe (its log line; the wire is read and written by
//   shifts in the frame codec).
// - The records handed between modules: the management data and the
//   command line's settings.
// - Small owners and text helpers.
//
// The rest of what every module uses has a room of its own: the log and
// its escaper (log.h), the clock (clock.h), the environment record that
// tests replace (env.h), the lock wrappers (locks.h), files in shared
// directories (sharedfiles.h) and the network helper (net.h). common sits
// above log (the probe's line) and below sharedfiles and net.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// ---- Byte order ----------------------------------------------------------

// The frame codec (frame.h) reads and writes the wire by shifts and
// needs no probe; the probe still runs at every cycle start for its log
// line, which the gateway's tools show.

// Finds the host byte order and logs "xiaoduan" (little) or "daduan" (big)
// as an info line. Returns 0.
int probe_endianness();

// ---- Records shared by the modules ------------------------------------------

// Management data handed to the engine's sender: the version report and the
// upgrade report go up as such records.
// Management data types (the datatype byte of a management payload).
constexpr uint8_t kDataUpgradeNotice = 3;   // down: an upgrade notice
constexpr uint8_t kDataUpgradeCommand = 4;  // down: an upgrade command
constexpr uint8_t kDataUpgradeReport = 5;   // up: the upgrade's report
constexpr uint8_t kDataVersionReport = 6;   // up: the version report

struct ManagementData {
    uint8_t datatype;      // one of kData*
    uint16_t len;          // number of data bytes, host order
    const uint8_t *data;   // len bytes, not NUL-terminated on the wire
};

// Text sizes of the command-line values (terminating zero included).
constexpr size_t kOptionTextSize = 64;
constexpr size_t kOptionPathSize = 128;

// The upgrade's two files, the defaults of its settings.
constexpr char kDownloadPathDefault[] = "/tmp/plug_download";
constexpr char kStatusPathDefault[] = "/tmp/plugstatus";

// Where the upgrade keeps its files and how long its download waits. The
// shipped daemon keeps the defaults (plug_settings_default); a test points
// them elsewhere. The engine hands them to the upgrade (upgrade_configure).
struct UpgradeSettings {
    // The downloaded file and the status file; empty: the default.
    char download_path[kOptionPathSize];
    char status_path[kOptionPathSize];
    // 0: the download's real bounds; else one bound of this many real
    // milliseconds for the connect, each receive and the low-speed window
    // (download_set_timeout_ms).
    unsigned download_timeout_ms;
};

// What the command line and the defaults decided: the one record of them.
// The entry point fills it once (plug_settings_default, then
// plug_parse_args) and hands it down by pointer: the engine, the state file
// and the device hooks read it there and keep no copy, so the record must
// outlive their use (a worker's lasts for the process). Nobody below the
// entry point reads the command line itself.
struct PlugSettings {
    char conf_path[kOptionPathSize];  // the configuration file to read (--file, else
                                      // kConfDefaultPath)
    char sn[kOptionTextSize];         // serial number; empty: the default identity
    char gb28181[kOptionTextSize];    // GB/T 28181 identifier
    char ver[kOptionTextSize];        // version text; empty: the default version
    uint8_t mac[6];                   // raw bytes, first written byte first; all zero:
                                      // the address of wlan0
    UpgradeSettings upgrade;          // the upgrade's files and download bound
};

// ---- Small owners --------------------------------------------------------

// Closes a stdio file on every return path of its scope (null is allowed).
struct FileCloser {
    FILE *f;
    ~FileCloser()
    {
        if (f != nullptr)
            fclose(f);
    }
};

// ---- Text helpers --------------------------------------------------------

// Copies at most size - 1 bytes of src and always terminates dst (when size
// is not 0). Returns the length of src, so a result >= size means cut.
size_t text_copy(char *dst, const char *src, size_t size);
