// Entry point, supervisor loop and command line.
//
// Processes: the supervisor (the process started from the command line)
// never runs the protocol; it forks a child, waits for it, pauses 3 s, logs
// and forks again, for ever. A child inherits the settings record that
// plug_main filled and starts the engine with plug_init, then its main
// thread only sleeps.
//
// The supervisor's states and what moves it on (signals are taken with
// sigtimedwait, never by a handler):
//   fork       -> watching a worker; fork failed: pausing
//   watching   SIGCHLD of the worker: pausing; SIGHUP: replacing when the
//              configuration file or the options changed since the worker
//              started, else one log line and watching on;
//              SIGTERM/SIGINT: ending
//   replacing  SIGTERM to the worker, SIGKILL after kWorkerEndWait_s, then
//              fork at once (SIGTERM/SIGINT meanwhile: ending)
//   pausing    3 s, then fork; SIGHUP cuts it short; SIGTERM/SIGINT: ending
//   ending     the worker (if any) ended as when replacing; plug_main returns 0
//
// Shared between processes and handlers: worker_end_entries, written by the
// worker's main thread before its handlers are installed, read only by them;
// the name of a download's partial file, which the handlers remove (its
// guard is described in download.cpp).
#include "plug.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "devsdk.h"
#include "download.h"
#include "md5.h"
#include "plugstate.h"
#include "protool.h"

static const char kLogModule[] = "plug";

// Version of the daemon itself, shown in the banner and by --version.
static const uint8_t kPlugVersion[4] = {1, 0, 1, 0};

// Pause between a worker's end (or a failed fork) and the next fork (the
// engine's pause between cycles is another: protool.cpp).
constexpr unsigned kWorkerRestartPause_s = 3;
// How long a worker asked to end with SIGTERM has before it is killed.
constexpr unsigned kWorkerEndWait_s = 5;



// ---- Command line -------------------------------------------------------------

static const char kShortOptions[] = "m:f:v:s:g:hVt";
static const struct option kLongOptions[] = {
    {"mac", required_argument, nullptr, 'm'},
    {"file", required_argument, nullptr, 'f'},
    {"ver", required_argument, nullptr, 'v'},
    {"sn", required_argument, nullptr, 's'},
    {"gb28181", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"check", no_argument, nullptr, 't'},
    {nullptr, 0, nullptr, 0},
};

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A MAC as people write it: twelve hexadecimal digits, or six pairs of them
// separated by one kind of separator, ':' or '-'. False for anything else.
static bool parse_mac_text(const char *arg, uint8_t mac[6])
{
    const size_t len = strlen(arg);
    char sep = '\0';
    if (len == 17) {
        sep = arg[2];
        if (sep != ':' && sep != '-')
            return false;
    } else if (len != 12) {
        return false;
    }
    const char *p = arg;
    for (int i = 0; i < 6; i++) {
        if (i > 0 && sep != '\0' && *p++ != sep)
            return false;
        int hi = hex_digit(p[0]);
        int lo = hi < 0 ? -1 : hex_digit(p[1]);
        if (lo < 0)
            return false;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
    return true;
}

static int plug_parse_mac(PlugSettings *opts, const char *arg)
{
    uint8_t mac[6];
    if (!parse_mac_text(arg, mac)) {
        LOGE_LINE("########Error: mac format must be \"aabbccddeeff\".\n");
        LOGE("accepted forms of --mac: aabbccddeeff, aa:bb:cc:dd:ee:ff or aa-bb-cc-dd-ee-ff "
             "(hexadecimal digits, upper or lower case)");
        return PLUG_ARGS_BAD_MAC;
    }
    memcpy(opts->mac, mac, sizeof(mac));
    LOGI("mac: %02X%02X%02X%02X%02X%02X", opts->mac[0], opts->mac[1], opts->mac[2],
         opts->mac[3], opts->mac[4], opts->mac[5]);
    return PLUG_ARGS_OK;
}

// A path cut to its field would name another file: refused instead.
static int plug_parse_file(PlugSettings *opts, const char *arg)
{
    if (strlen(arg) >= sizeof(opts->conf_path)) {
        LOGE("########Error: file path longer than %u characters.\n",
             static_cast<unsigned>(sizeof(opts->conf_path) - 1));
        return PLUG_ARGS_BAD_FILE;
    }
    if (access(arg, F_OK) == 0) {
        LOGI("file %s exist.\n", arg);
        text_copy(opts->conf_path, arg, sizeof(opts->conf_path));
    } else {
        LOGI("file %s not exist.\n", arg);
        LOGE("warning: configuration file %s does not exist; the daemon reads %s instead",
             arg, opts->conf_path);
    }
    return PLUG_ARGS_OK;
}

int plug_parse_args(PlugSettings *opts, int argc, char *argv[])
{
    // Only the daemon's own messages report a bad option.
    opterr = 0;
    // 0 makes the parser start afresh, also after an earlier call.
    optind = 0;
    for (;;) {
        int word = optind > 0 ? optind : 1;
        int c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1)
            return PLUG_ARGS_OK;
        int rc = PLUG_ARGS_OK;
        switch (c) {
        case 'm':
            rc = plug_parse_mac(opts, optarg);
            break;
        case 'f':
            rc = plug_parse_file(opts, optarg);
            break;
        case 'v':
            text_copy(opts->ver, optarg, sizeof(opts->ver));
            LOGI("ver: %s", opts->ver);
            break;
        case 's':
            text_copy(opts->sn, optarg, sizeof(opts->sn));
            LOGI("sn: %s", opts->sn);
            break;
        case 'g':
            text_copy(opts->gb28181, optarg, sizeof(opts->gb28181));
            LOGI("gb: %s", opts->gb28181);
            break;
        case 'h':
        case 'V':
        case 't':
            break;
        default: {
            // The parser has moved past the offending word unless the bad
            // option sat inside a cluster of short options.
            int at = optind > word ? optind - 1 : word;
            const char *bad = at < argc ? argv[at] : "";
            LOGE("Unknown parameter: %s\n", bad);
            return PLUG_ARGS_UNKNOWN;
        }
        }
        if (rc != PLUG_ARGS_OK)
            return rc;
    }
}

// The argument of the last option `opt` (its short letter) as written,
// without logging or checking it (for -f, whether or not that file
// exists); null when none. Points into argv.
static const char *plug_last_argument(int argc, char *argv[], int opt)
{
    const char *named = nullptr;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (c == opt)
            named = optarg;
    }
    optind = 0;
    return named;
}

int plug_scan_command(int argc, char *argv[])
{
    bool help = false, version = false, check = false;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        help |= c == 'h';
        version |= c == 'V';
        check |= c == 't';
    }
    optind = 0;
    if (help)
        return PLUG_CMD_HELP;
    if (version)
        return PLUG_CMD_VERSION;
    return check ? PLUG_CMD_CHECK : PLUG_CMD_RUN;
}

static const char kUsage[] =
    "Usage: plug [options]\n"
    "Keeps this gateway connected to its cloud management platform. The process\n"
    "started here supervises one worker at a time and starts a new one 3 s after\n"
    "a worker ends.\n"
    "\n"
    "  -m, --mac MAC      the gateway's MAC: aabbccddeeff, aa:bb:cc:dd:ee:ff or\n"
    "                     aa-bb-cc-dd-ee-ff (default: the address of wlan0)\n"
    "  -f, --file PATH    configuration file (default /tmp/plug.conf), at most\n"
    "                     127 characters; when it does not exist the daemon reads\n"
    "                     /tmp/plug.conf, with a warning. Read only when owned by\n"
    "                     this user or root and not writable by others\n"
    "  -v, --ver TEXT     version text reported to the platform\n"
    "  -s, --sn TEXT      serial number; with -g it forms the identity sn|gb28181\n"
    "  -g, --gb28181 ID   GB/T 28181 identifier\n"
    "  -t, --check        check the configuration file (the one named with -f)\n"
    "                     and exit: 0 when the daemon could log in with it, 1\n"
    "                     otherwise\n"
    "      --status       print where the running worker stands (its state file,\n"
    "                     /tmp/plug.state) and exit: 0 while it runs, 3 otherwise\n"
    "  -V, --version      print the daemon's version and the version text it\n"
    "                     reports to the platform, and exit\n"
    "  -h, --help         print this text and exit\n"
    "\n"
    "The log goes to standard output. Signals to the supervisor: SIGHUP starts\n"
    "a new worker at once, which reads the configuration again, when the file or\n"
    "the options changed, and keeps the worker otherwise; SIGTERM or SIGINT ends\n"
    "the worker and the supervisor.\n";

// ---- Configuration check --------------------------------------------------

namespace {
// The verdict under construction: problems fail the check, warnings do not.
struct CheckReport {
    const char *path;
    int problems;
};
} // namespace

// Writes "path:line: text" (or "path: text" for line 0) as one line.
static void check_say(const CheckReport &report, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void check_say(const CheckReport &report, int line, const char *fmt, ...)
{
    char text[kLogEntryMax / 2];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    char out[kLogEntryMax];
    if (line > 0)
        snprintf(out, sizeof(out), "%s:%d: %s\n", report.path, line, text);
    else
        snprintf(out, sizeof(out), "%s: %s\n", report.path, text);
    console_write_raw(out);
}

// A blank or tab followed by '#' or ';': an inline comment, which the
// format does not know, so it would become part of the value.
static bool looks_like_comment(const char *value)
{
    for (const char *p = value; *p != '\0'; p++) {
        if ((*p == ' ' || *p == '\t') && (p[1] == '#' || p[1] == ';'))
            return true;
    }
    return false;
}

static bool port_is_valid(const char *text)
{
    if (text[0] == '\0' || strlen(text) > 5)
        return false;
    unsigned value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    return value >= 1 && value <= 65535;
}

// Reports a file that cannot be read at all; true when there is one.
static bool check_file(CheckReport *report, const ConfScan &scan)
{
    switch (scan.file) {
    case kConfFileMissing:
        check_say(*report, 0, "cannot be opened: %s", strerror(scan.open_errno));
        break;
    case kConfFileNotRegular:
        check_say(*report, 0, "not a regular file");
        break;
    case kConfFileTooLarge:
        check_say(*report, 0, "larger than %u bytes",
                  static_cast<unsigned>(kConfFileMax));
        break;
    case kConfFileUnsafe:
        // The daemon refuses it as it refuses an unreadable file.
        if (scan.other_writable)
            check_say(*report, 0, "refused: writable by other users");
        if (scan.foreign_owner)
            check_say(*report, 0, "refused: owned by uid %u, neither this user nor root",
                      scan.owner_uid);
        break;
    default:
        return false;
    }
    report->problems++;
    return true;
}

// The key a line of the file was written for: the text before its '=',
// blanks around it left out. Empty when the line has no '='.
static void line_key(const char *line, char *out, size_t size)
{
    const char *eq = strchr(line, '=');
    const char *p = line;
    while (eq != nullptr && p < eq && (*p == ' ' || *p == '\t'))
        p++;
    size_t n = eq != nullptr ? static_cast<size_t>(eq - p) : 0;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
    if (n >= size)
        n = size - 1;
    memcpy(out, p, n);
    out[n] = '\0';
}

// Warnings for the format's traps: the line taken for a setting was written
// for another key (keys match as parts of a name, the last match wins), and
// a KEY that is not the 16 bytes the cipher uses.
static void check_traps(CheckReport *report, int setting, const ConfScan &scan)
{
    const ConfSetting &c = kConfSettings[setting];
    if (scan.value_line == 0)
        return;
    char key[kConfLineMax];
    line_key(scan.value_text, key, sizeof(key));
    if (strcmp(key, c.key) != 0) {
        char shown[kLogEscapedSize];
        log_escape(key, strlen(key), shown, sizeof(shown));
        check_say(*report, scan.value_line,
                  "warning: \"%s\" is read as %s: keys match as parts of a name and the last "
                  "match in the section wins%s",
                  shown, c.key,
                  conf_setting_secret(setting, scan) ? "; its value is treated as a secret" : "");
    }
    if (setting == kSettingKey && scan.value_len < kAesKeyBytes)
        check_say(*report, scan.value_line,
                  "warning: KEY has %u bytes; the cipher uses %u, the missing ones are zeros",
                  static_cast<unsigned>(scan.value_len), static_cast<unsigned>(kAesKeyBytes));
    else if (setting == kSettingKey && scan.value_len > kAesKeyBytes)
        check_say(*report, scan.value_line,
                  "warning: KEY has %u bytes; the cipher uses the first %u, the rest is ignored",
                  static_cast<unsigned>(scan.value_len), static_cast<unsigned>(kAesKeyBytes));
}

// Checks the value of one setting: whole for a comment, which is a fault
// even where the setting's field would cut it off; otherwise as the daemon
// would load it. A value the daemon masks is never shown.
static void check_setting(CheckReport *report, int setting, const char *value,
                          const ConfScan &scan)
{
    const ConfSetting &s = kConfSettings[setting];
    const bool for_login = setting != kSettingSn;  // the SN never reaches the login
    const bool required = s.secret;                // an empty PIN or KEY ends the worker
    const bool secret = conf_setting_secret(setting, scan);
    const int line = scan.value_line;
    char whole[kConfLineMax];
    ConfScan ignored;
    if (line > 0 && conf_scan(report->path, s.section, s.key, whole, sizeof(whole), &ignored) == 0 &&
        looks_like_comment(whole)) {
        char shown[kLogEscapedSize];
        log_escape(whole, strlen(whole), shown, sizeof(shown));
        const char *kind = for_login ? "" : "warning: ";
        if (secret)
            check_say(*report, line, "%s%s carries what looks like a comment; "
                      "a comment is a whole line starting with #", kind, s.key);
        else
            check_say(*report, line, "%s%s \"%s\" carries what looks like a comment; "
                      "a comment is a whole line starting with #", kind, s.key, shown);
        report->problems += for_login;
        return;
    }
    char shown[kLogEscapedSize];
    if (secret) {
        size_t n = strlen(value) < sizeof(shown) ? strlen(value) : sizeof(shown) - 1;
        memset(shown, '*', n);
        shown[n] = '\0';
    } else {
        log_escape(value, strlen(value), shown, sizeof(shown));
    }
    if (required && value[0] == '\0') {
        if (scan.empty_line > 0)
            check_say(*report, scan.empty_line, "%s is empty", s.key);
        else if (scan.section_line > 0)
            check_say(*report, scan.section_line, "%s is missing from section [%s]", s.key,
                      s.section);
        else
            check_say(*report, 0, "%s is missing: no section [%s]", s.key, s.section);
        report->problems++;
        return;
    }
    check_traps(report, setting, scan);
    if (setting == kSettingPort && !port_is_valid(value)) {
        check_say(*report, line, "PORT \"%s\" is not a number in 1-65535", shown);
        report->problems++;
    } else if (setting == kSettingJitter && jitter_parse(value) < 0) {
        check_say(*report, line, "JITTER \"%s\" is not a whole number of seconds in 0-%d",
                  shown, kJitterMax_s);
        report->problems++;
    } else if (setting == kSettingServer) {
        // The daemon's own lookup (IPv4 addresses only), so the check
        // accepts exactly the names the login connection resolves.
        NetAddress found;
        int h_err = 0;
        int rc = net_resolve(value, &found, &h_err);
        if (rc != 0) {
            check_say(*report, line, "SERVER \"%s\" does not resolve: %s", shown,
                      rc == kNetResolveNoAddress ? "no IPv4 address"
                                                 : net_resolve_error(h_err));
            report->problems++;
        }
    }
}

void plug_settings_default(PlugSettings *settings)
{
    memset(settings, 0, sizeof(*settings));
    text_copy(settings->conf_path, kConfDefaultPath, sizeof(settings->conf_path));
}

// The defaults every gateway without its own options shares: a fleet that
// logs in as one gateway. say(text) writes one warning per default in use.
template <typename Say>
static void warn_shared_defaults(const PlugSettings &settings, Say say)
{
    if (dev_identity_source(&settings) == kDevSourceBuiltIn) {
        char text[192];
        snprintf(text, sizeof(text), "warning: no --sn: the login uses the built-in identity %s, "
                 "the same on every gateway without one", kDevDefaultIdentity);
        say(text);
    }
    if (dev_mac_source(&settings) == kDevSourceBuiltIn) {
        char text[192];
        snprintf(text, sizeof(text), "warning: no --mac and wlan0's address cannot be read: the "
                 "login uses the built-in MAC %s, the same on every such gateway",
                 kDevDefaultMacText);
        say(text);
    }
}

int plug_check_config(const PlugSettings *settings, const char *named_path)
{
    // The file named on the command line is the one checked, also when it
    // does not exist (the daemon would fall back to the default).
    const char *path = named_path != nullptr ? named_path : settings->conf_path;
    CheckReport report{path, 0};
    for (int i = 0; i < kSettingCount; i++) {
        const ConfSetting &s = kConfSettings[i];
        char value[kSnCodeSize];
        ConfScan scan;
        if (conf_scan(path, s.section, s.key, value, s.size, &scan) != 0)
            text_copy(value, s.default_str, s.size);
        if (i == 0 && check_file(&report, scan))
            break;
        check_setting(&report, i, value, scan);
    }
    // Warnings only: the platform may rely on the defaults.
    warn_shared_defaults(*settings, [&report](const char *text) {
        check_say(report, 0, "%s", text);
    });
    char verdict[kLogEntryMax];
    snprintf(verdict, sizeof(verdict), "plug: configuration file %s test %s\n", report.path,
             report.problems == 0 ? "is successful" : "failed");
    console_write_raw(verdict);
    return report.problems == 0 ? 0 : 1;
}

// ---- Worker ---------------------------------------------------------------------

int plug_init(const PlugSettings *settings)
{
    warn_shared_defaults(*settings, [](const char *text) { LOGE("%s", text); });
    // The state file that `plug --status` reads; only workers keep it.
    plugstate_open(nullptr, settings);
    protool_init(settings);
    return protool_start();
}

int plug_deinit()
{
    protool_stop();
    protool_deinit();
    plugstate_close();
    return 0;
}

// The signals that end a worker, and the log entry each one writes.
static const int kWorkerEndSignals[] = {SIGHUP, SIGINT, SIGTERM};
static char worker_end_entries[3][128];

static const char *signal_name(int sig)
{
    switch (sig) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "a signal";
    }
}

// Runs on whichever thread the signal lands on, possibly inside a lock of
// the engine: it only removes the partial file of a download in progress
// (/tmp is RAM on a gateway, and every reload would leave one), writes the
// prepared entry and ends the process.
static void worker_on_signal(int sig)
{
    download_remove_partial();
    for (size_t i = 0; i < sizeof(kWorkerEndSignals) / sizeof(kWorkerEndSignals[0]); i++) {
        if (kWorkerEndSignals[i] == sig)
            console_write_raw(worker_end_entries[i]);
    }
    _exit(0);
}

// Prepares the entries with the worker's pid, installs the handlers and
// then restores the signal mask the supervisor started with, so a signal
// that came in since the fork (held blocked until now) is handled here.
static void worker_take_signals(const sigset_t *mask)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_on_signal;
    sigfillset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof(kWorkerEndSignals) / sizeof(kWorkerEndSignals[0]); i++) {
        char text[64];
        snprintf(text, sizeof(text), "worker ends on %s", signal_name(kWorkerEndSignals[i]));
        console_format_line(worker_end_entries[i], sizeof(worker_end_entries[i]), LOG_INFO,
                            kLogModule, __LINE__, text);
        sigaction(kWorkerEndSignals[i], &sa, nullptr);
    }
    sigprocmask(SIG_SETMASK, mask, nullptr);
}

// A child ends with its supervisor: the kernel sends SIGTERM when the
// parent dies. The parent may already be gone before the request is made,
// in which case the child has been re-parented and must end at once.
static void plug_child_follow_parent(pid_t supervisor)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != supervisor)
        _exit(255);
}

// What the worker does about the download's files before any download can
// run in it: leftovers of killed workers go, and an exit of this worker
// from any thread (a forced disconnect, a fatal condition) removes the
// partial file of a download in progress, as the signal handlers do.
static void worker_tidy_downloads()
{
    download_remove_stale(plug_hooks().download_path, clock_time());
    atexit(download_remove_partial);
}

static int plug_child(const PlugSettings *settings)
{
    worker_tidy_downloads();
    if (plug_init(settings) == 0) {
        // The engine's threads do the work; this thread has nothing to look
        // at, so it sleeps until a signal ends the process rather than
        // waking every few seconds.
        for (;;)
            pause();
    }
    LOGI_LINE("zOraDavu init error");
    LOGI("########exit at [%s] %d \n\n", "main", __LINE__);
    plug_deinit();
    return -1;
}

// ---- Supervisor -------------------------------------------------------------

static void supervisor_signal_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGCHLD);
}

// The next of the supervisor's signals within timeout_ms real milliseconds
// (negative: no limit); 0 when none came.
static int supervisor_next_signal(int64_t timeout_ms)
{
    sigset_t set;
    supervisor_signal_set(&set);
    const int64_t deadline = clock_mono_ms() + timeout_ms;
    for (;;) {
        int sig;
        if (timeout_ms < 0) {
            sig = sigwaitinfo(&set, nullptr);
        } else {
            int64_t left = deadline - clock_mono_ms();
            if (left < 0)
                left = 0;
            struct timespec ts;
            ts.tv_sec = static_cast<time_t>(left / 1000);
            ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
            sig = sigtimedwait(&set, nullptr, &ts);
            if (sig < 0 && errno == EAGAIN)
                return 0;
        }
        if (sig > 0)
            return sig;
        // EINTR: a signal outside the set was handled; wait on.
    }
}

// The status of the last worker reaped (waitpid's), -1 when it was reaped
// unseen. Supervisor only.
static int reaped_status = -1;

// True once the worker has ended and been reaped; its status is kept in
// reaped_status.
static bool supervisor_reap(pid_t pid)
{
    int rc;
    int status = 0;
    do {
        rc = waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid)
        reaped_status = status;
    else if (rc < 0 && errno == ECHILD)
        reaped_status = -1;
    return rc == pid || (rc < 0 && errno == ECHILD);
}

// How a worker ended, in our words, from its waitpid status.
static void worker_end_text(int status, char *out, size_t size)
{
    if (status < 0)
        snprintf(out, size, "ended unseen");
    else if (WIFEXITED(status))
        snprintf(out, size, "exit status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(out, size, "signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        snprintf(out, size, "status 0x%x", static_cast<unsigned>(status));
}

// After a worker was reaped: one line of our own naming it and how it
// ended, and the same in the state file (with stopped: the daemon stops).
static void supervisor_worker_ended(pid_t pid, bool stopped)
{
    char how[64];
    worker_end_text(reaped_status, how, sizeof(how));
    LOGI("worker %d ended: %s", static_cast<int>(pid), how);
    plugstate_worker_ended(nullptr, pid, how, stopped);
}

static bool is_stop_signal(int sig) { return sig == SIGTERM || sig == SIGINT; }

// Asks the worker to end and waits for it, killing it when it outstays
// kWorkerEndWait_s, so two workers never run at once. Returns a SIGTERM or
// SIGINT that came meanwhile, else 0.
static int supervisor_end_worker(pid_t pid)
{
    int stop_sig = 0;
    kill(pid, SIGTERM);
    const int64_t deadline = clock_mono_ms() + clock_scaled_ms(kWorkerEndWait_s * 1000u);
    while (!supervisor_reap(pid)) {
        int64_t left = deadline - clock_mono_ms();
        if (left <= 0) {
            LOGI("worker %d did not end on SIGTERM, killed", static_cast<int>(pid));
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_status = status;
            break;
        }
        int sig = supervisor_next_signal(left);
        if (is_stop_signal(sig))
            stop_sig = sig;
    }
    return stop_sig;
}

// The pause before the next fork. A SIGHUP cuts it short: a worker is
// wanted now. Returns a SIGTERM or SIGINT that ends it, else 0.
static int supervisor_pause(unsigned seconds)
{
    const int64_t deadline = clock_mono_ms() + clock_scaled_ms(seconds * 1000u);
    for (;;) {
        int64_t left = deadline - clock_mono_ms();
        if (left <= 0)
            return 0;
        int sig = supervisor_next_signal(left);
        if (is_stop_signal(sig))
            return sig;
        if (sig == SIGHUP) {
            LOGI("SIGHUP: starting a worker now");
            return 0;
        }
    }
}

// What a worker started with: a digest of the options and of the
// configuration file as the worker would find it (content, type, owner and
// mode, so a file made readable by a chmod counts as a change). A missing or
// unreadable file has a digest too, so its appearance is a change.
static void supervisor_config_digest(const PlugSettings *settings, uint8_t digest[16])
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, reinterpret_cast<const uint8_t *>(settings), sizeof(*settings));
    int fd = open(settings->conf_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        const uint32_t meta[3] = {static_cast<uint32_t>(st.st_mode),
                                  static_cast<uint32_t>(st.st_uid),
                                  static_cast<uint32_t>(st.st_size)};
        md5_update(&ctx, reinterpret_cast<const uint8_t *>(meta), sizeof(meta));
        uint8_t buf[1024];
        size_t total = 0;
        ssize_t n;
        // Only a regular file is read, at most what the reader would take.
        while (S_ISREG(st.st_mode) && total <= kConfFileMax &&
               ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0) {
                md5_update(&ctx, buf, static_cast<size_t>(n));
                total += static_cast<size_t>(n);
            }
        }
    } else {
        const int err = errno;
        md5_update(&ctx, reinterpret_cast<const uint8_t *>(&err), sizeof(err));
    }
    if (fd >= 0)
        close(fd);
    md5_final(&ctx, digest);
}

// Watches a running worker that started with the configuration digest
// `started`. Returns 0 when it ended by itself, SIGHUP when it is to be
// replaced (the configuration changed), SIGTERM or SIGINT when everything is
// to end. A SIGHUP with nothing changed keeps the worker and its link.
static int supervisor_watch(const PlugSettings *settings, pid_t pid, const uint8_t started[16])
{
    for (;;) {
        int sig = supervisor_next_signal(-1);
        if (sig == SIGCHLD) {
            if (supervisor_reap(pid))
                return 0;
        } else if (sig == SIGHUP) {
            uint8_t now[16];
            supervisor_config_digest(settings, now);
            if (memcmp(now, started, sizeof(now)) != 0)
                return sig;
            LOGI("SIGHUP: configuration and options unchanged, worker %d kept",
                 static_cast<int>(pid));
        } else if (is_stop_signal(sig)) {
            return sig;
        }
    }
}

// Ends the daemon. worker is the running worker, or the last one (already
// reaped) when running is false, or 0 when none was started.
static int supervisor_stop(pid_t worker, bool running, int sig)
{
    LOGI("supervisor ends on %s", signal_name(sig));
    if (worker > 0 && running) {
        supervisor_end_worker(worker);
        supervisor_worker_ended(worker, true);
    } else if (worker > 0) {
        char how[64];
        worker_end_text(reaped_status, how, sizeof(how));
        plugstate_worker_ended(nullptr, worker, how, true);
    }
    return 0;
}

static int supervisor_loop(const PlugSettings *settings)
{
    const pid_t supervisor = getpid();
    // An ignored SIGCHLD, inherited from whoever started us, would reap the
    // workers unseen and never tell of their end.
    signal(SIGCHLD, SIG_DFL);
    sigset_t set, mask;
    supervisor_signal_set(&set);
    sigprocmask(SIG_BLOCK, &set, &mask);
    unsigned workers_started = 0;
    pid_t last = 0;  // the last worker, once it has been reaped
    for (;;) {
        uint8_t started[16];
        supervisor_config_digest(settings, started);
        pid_t pid = plug_hooks().fork();
        if (pid < 0) {
            // A process limit does not lift at once: wait as after a
            // worker's end rather than spin.
            LOGE("fork() error=%d", errno);
            int sig = supervisor_pause(kWorkerRestartPause_s);
            if (sig != 0)
                return supervisor_stop(last, false, sig);
            continue;
        }
        workers_started++;
        if (pid == 0) {
            worker_take_signals(&mask);
            plug_child_follow_parent(supervisor);
            plugstate_set_workers_started(workers_started);
            return plug_child(settings);
        }
        // Any end of the child, whatever its status, leads to a new one.
        int sig = supervisor_watch(settings, pid, started);
        if (is_stop_signal(sig))
            return supervisor_stop(pid, true, sig);
        if (sig == SIGHUP) {
            LOGI("SIGHUP: replacing worker %d", static_cast<int>(pid));
            sig = supervisor_end_worker(pid);
        } else {
            // Recorded at once, so the state tells of the end during the pause.
            char how[64];
            worker_end_text(reaped_status, how, sizeof(how));
            plugstate_worker_ended(nullptr, pid, how, false);
            sig = supervisor_pause(kWorkerRestartPause_s);
        }
        last = pid;
        if (sig != 0)
            return supervisor_stop(last, false, sig);
        LOGI("***********orvane abort exit.*************");
        char how[64];
        worker_end_text(reaped_status, how, sizeof(how));
        LOGI("worker %d ended: %s", static_cast<int>(pid), how);
    }
}

int plug_main(int argc, char *argv[])
{
    // `plug --status` only prints the running worker's state file: no
    // banner, no supervisor. Exit status 3 when no worker runs.
    if (argc == 2 && strcmp(argv[1], "--status") == 0)
        return plugstate_status(nullptr, stdout);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--status") == 0) {
            console_write_raw("plug: --status takes no options; run it alone: plug --status\n");
            return -1;
        }
    }

    const int command = plug_scan_command(argc, argv);
    if (command == PLUG_CMD_HELP) {
        console_write_raw(kUsage);
        return 0;
    }
    if (command == PLUG_CMD_VERSION) {
        // The daemon's own version, and the text it reports to the platform
        // (--ver, else the built-in one), which is another thing.
        const char *ver = plug_last_argument(argc, argv, 'v');
        char reported[kOptionTextSize];
        text_copy(reported, ver != nullptr && ver[0] != '\0' ? ver : kDevDefaultVersion,
                  sizeof(reported));
        char shown[kLogEscapedSize];
        log_escape(reported, strlen(reported), shown, sizeof(shown));
        char line[kLogEscapedSize + 128];
        snprintf(line, sizeof(line),
                 "plug %02X.%02X.%02X.%02X\nversion reported to the platform: %s\n",
                 kPlugVersion[0], kPlugVersion[1], kPlugVersion[2], kPlugVersion[3], shown);
        console_write_raw(line);
        return 0;
    }
    if (command == PLUG_CMD_RUN) {
        LOGI("######## GW_LATTICE SDK");
        LOGI("######## VERSION = %02X.%02X.%02X.%02X \n\n", kPlugVersion[0], kPlugVersion[1],
             kPlugVersion[2], kPlugVersion[3]);
    }
    // The one record of what the command line and the defaults decided;
    // every worker forked below inherits it, and it lives as long as they.
    PlugSettings settings;
    plug_settings_default(&settings);
    if (plug_parse_args(&settings, argc, argv) != PLUG_ARGS_OK) {
        LOGE_LINE("########Error wrong param(s).\n");
        return -1;
    }
    if (command == PLUG_CMD_CHECK)
        return plug_check_config(&settings, plug_last_argument(argc, argv, 'f'));
    return supervisor_loop(&settings);
}
