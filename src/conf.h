// conf: the configuration file, its one reader and its one check.
//
// The daemon's connection settings live in a small INI-style file. This
// room is the only code that opens it: the engine's cycle start, the
// supervisor (on SIGHUP), `plug -t` and the state file ask it, never the
// file. A load opens the path once, without following a link and without
// blocking (so a FIFO or a device planted at the path cannot hang or touch
// anything), checks on the open descriptor that it is a regular file of at
// most kConfFileMax bytes owned by root or the daemon's user and not
// writable by other users, reads it whole and parses the copy: the five
// settings of one load always come from one version of the file, however
// it is replaced meanwhile.
//
// The format's matching is loose on purpose and part of the file format: a
// line with a '[' anywhere is a section line and opens the section when it
// contains the section name as a substring; a key line matches when it
// contains the key anywhere; the last match in the section wins; a line is
// taken up to kConfLineMax - 1 characters and the rest of a longer line is
// dropped; a value has leading spaces (not tabs) and trailing blanks
// removed, and an empty value counts as absent.
//
// Not here: what the settings mean to the connection (the engine), the
// path chosen from the command line (the entry point).
//
// Threads: every routine works on the caller's records only; any thread may
// call them (conf_digest_seed before any conf_digest).
#pragma once

#include <cstddef>
#include <cstdint>

// The configuration file read when no --file was accepted.
constexpr char kConfDefaultPath[] = "/tmp/plug.conf";

// Size of one read line of the configuration file: a line is taken up to
// kConfLineMax - 1 characters and the rest of a longer line is discarded,
// so the tail of a long comment can never become a setting.
constexpr size_t kConfLineMax = 512;
// Largest configuration file read; the settings need a few hundred bytes.
constexpr size_t kConfFileMax = 64 * 1024;

// States of the configuration file as a read found it.
constexpr int kConfFileRead = 0;        // opened and read
constexpr int kConfFileMissing = -1;    // cannot be opened (errno in open_errno)
constexpr int kConfFileNotRegular = -2; // a link, FIFO, device, directory, ...
constexpr int kConfFileTooLarge = -3;   // more than kConfFileMax bytes
constexpr int kConfFileUnsafe = -4;     // writable by other users, or another user's

// ---- The settings table -------------------------------------------------------

// Sizes of the settings' fields, terminating zero included.
constexpr size_t kPinCodeSize = 64;
constexpr size_t kSnCodeSize = 128;
constexpr size_t kProtoolKeySize = 32;
constexpr size_t kLoginServerSize = 32;
constexpr size_t kLoginPortSize = 16;
constexpr size_t kJitterSize = 8;
// The largest of them: the size of every value slot of a ConfLoad.
constexpr size_t kConfValueMax = 128;

// The settings of the configuration file, in the order they are read. One
// table serves the settings load, the supervisor's reload and the check
// (plug -t), so none of them can read the file differently. A new setting
// is a row here, an index below and kSettingCount one larger.
struct ConfSetting {
    const char *section;
    const char *key;
    const char *default_str;  // copied when the file holds no value
    size_t size;              // the setting's field, terminating zero included
    bool secret;              // the PIN and the key: shown masked everywhere
};
constexpr int kSettingPin = 0;
constexpr int kSettingSn = 1;
constexpr int kSettingKey = 2;
constexpr int kSettingServer = 3;
constexpr int kSettingPort = 4;
constexpr int kSettingJitter = 5;  // optional: spread of the reconnect pauses
constexpr int kSettingCount = 6;
extern const ConfSetting kConfSettings[kSettingCount];

// JITTER, whole seconds added at most to each reconnect pause.
constexpr int kJitterMax_s = 60;
// The value of a JITTER text: 0 to kJitterMax_s, or -1 when it is not a
// whole number of seconds in that range (digits only).
int jitter_parse(const char *text);

// ---- One key -------------------------------------------------------------------

// Where the value of one key comes from (lines count from 1; 0 is none).
struct ConfScan {
    int file;            // one of kConfFile*
    int open_errno;      // errno of the failed open (kConfFileMissing)
    bool other_writable; // the file is writable by other users (refused)
    bool group_writable; // writable by its group (read, with a warning)
    bool foreign_owner;  // owned by neither the daemon's user nor root
    unsigned owner_uid;
    int value_line;      // line of the value taken (the last match)
    int section_line;    // line that opened the section
    int empty_line;      // last line of the section with the key and no value
    int lines;           // lines read
    size_t value_len;    // length of the value taken, before it was cut to out
    // The whole line the value was taken from (terminated, cut at
    // kConfLineMax - 1), so callers can tell which key the line was written
    // for; empty when nothing was taken. It may hold a secret: never log it.
    char value_text[kConfLineMax];
};

// The lookup of `key` in `section` by the format's rules in a copy of the
// file held in memory (len bytes; need not be terminated): fills the line
// fields of *scan (which the caller zeroes) and, when a non-empty value is
// found, out (size bytes, terminating zero included, cut to fit). Returns 0
// when found, -1 otherwise (out unchanged). conf_load runs it per setting.
int conf_scan_text(const char *text, size_t len, const char *section, const char *key,
                   char *out, size_t size, ConfScan *scan);
// Whether the value of setting (a kSetting* index) as the scan found it
// must be shown masked: the PIN and the key always; any other setting when
// the line it was taken from also holds the key name PIN or KEY. Keys match
// as substrings, so `KEY=S3cr3tPORTk3y99` is also read as PORT and a PIN
// holding "SN" as the SN: such a value is the secret itself.
bool conf_setting_secret(int setting, const ConfScan &scan);

// A secret as it may be shown: a run of '*' as long as the value (cut to
// size - 1), terminated. size must not be 0.
void conf_mask(const char *value, char *out, size_t size);
// A setting's value as the log and the check show it: masked (conf_mask)
// when secret, else escaped (log_escape: the file may hold anything).
// Returns out.
const char *conf_value_shown(const char *value, bool secret, char *out, size_t size);

// ---- One load of all settings -------------------------------------------------

// Lines of the file that match nothing the daemon reads, for the check.
constexpr int kConfNotesMax = 16;
constexpr int kConfNoteUnknownKey = 1;      // a key line in a read section, no setting's key
constexpr int kConfNoteUnknownSection = 2;  // a section line naming no section read
constexpr int kConfNoteRepeatedSection = 3; // opens a section read above: never read again
constexpr int kConfNoteOutsideSection = 4;  // a key line before any section line
struct ConfNote {
    int kind;
    int line;
    char name[64];  // the key (before '=') or the section line, cut; outside text
};

// Everything one load found: the file's state, and per setting its value
// (the file's or the default, cut to the setting's size), where it came
// from (scans[i].value_line, 0 for the default) and whether it is secret.
struct ConfLoad {
    ConfScan file;  // the file's fields (file, open_errno, modes, owner, lines)
    char values[kSettingCount][kConfValueMax];
    ConfScan scans[kSettingCount];
    bool secret[kSettingCount];
    // Facts about the whole value of the line (before the setting's cut).
    bool quoted[kSettingCount];   // it starts and ends with the same quote
    bool comment[kSettingCount];  // a blank then '#' or ';' inside it
    ConfNote notes[kConfNotesMax];
    int note_count;
};

// Loads every setting of kConfSettings from the file at path in one read.
// Returns load->file.file (kConfFileRead or the kConfFile* state; every
// setting then holds its default). Logs nothing.
int conf_load(const char *path, ConfLoad *load);

// Clears what a load holds of the file's lines (the value texts), keeping
// the values, for a caller that keeps the record.
void conf_load_forget_lines(ConfLoad *load);

// The worker's log of a load that did not read the file, in the daemon's
// usual lines: "Can not fopen(\"%s\")." once per setting for a missing file
// (as five reads always logged it), our line for an unreadable or refused
// one (the refusal once per *refusal_logged).
void conf_load_log_file(const ConfLoad &load, const char *path, bool *refusal_logged);

// ---- The check -------------------------------------------------------------------

// Where the check's lines go: line 0 for the file as a whole; warning says
// whether it is a warning or a problem. text is one line without newline.
using ConfSay = void (*)(void *ctx, int line, bool warning, const char *text);

// What the check found.
struct ConfVerdict {
    int problems;  // the daemon could not log in with this file
    int warnings;
};

// Checks a load as `plug -t` reports it and the supervisor refuses a
// reload: problems are what stops a login (the file unreadable or refused,
// PIN or KEY missing or empty, PORT not a number in 1-65535, SERVER taken
// from a PIN or KEY line, a comment after a login value, and with resolve a
// SERVER that does not resolve), warnings are traps of the format. A value
// the daemon masks is never shown.
ConfVerdict conf_check(const ConfLoad &load, bool resolve, ConfSay say, void *ctx);

// The checks the worker makes before it connects: 0 when the settings can
// log in (the file read, PIN and KEY non-empty, PORT a port, SERVER not a
// secret); else -1 with one line of our own about the first fault in why.
int conf_usable(const ConfLoad &load, char *why, size_t why_size);

// ---- Digest ------------------------------------------------------------------------

// Size of a digest as hexadecimal text, terminating zero included.
constexpr size_t kConfDigestTextSize = 33;

// A digest of the settings a load gave (values and their origins), keyed
// with a random salt the process draws once (conf_digest_seed; children
// inherit it), so a published digest says whether two loads agree and
// nothing about the PIN or the key. Written as 32 lower-case hex digits.
void conf_digest(const ConfLoad &load, char out[kConfDigestTextSize]);
// Draws the salt; the supervisor calls it once before its first fork.
void conf_digest_seed();
