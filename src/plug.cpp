// Entry point, supervisor loop and command line.
//
// Processes: the supervisor (the process started from the command line)
// never runs the protocol; it forks a child, waits for it, pauses 3 s (more
// for workers that keep ending before they link), logs and forks again, for
// ever. It holds the lock of its state file (one daemon per state file).
// SIGPIPE is ignored and SIGHUP/SIGTERM/SIGINT blocked from the first
// instruction of plug_main, so none of them can end it before it takes
// them. A child inherits the settings record that
// plug_main filled and starts the engine with plug_init, then its main
// thread only sleeps.
//
// The supervisor's states and what moves it on (signals are taken with
// sigtimedwait, never by a handler):
//   fork       -> watching a worker; fork failed: pausing
//   watching   SIGCHLD of the worker: pausing; SIGHUP: the file loaded and
//              checked (conf); refused when it fails (its problems logged,
//              the state file told) and watching on; replacing when its
//              settings differ from those the worker publishes as in use
//              (or the --file named at the start appeared), else one log
//              line and watching on; SIGTERM/SIGINT: ending
//   replacing  SIGTERM to the worker, SIGKILL after kWorkerEndWait_s, then
//              fork at once (SIGTERM/SIGINT meanwhile: ending)
//   pausing    3 s, then fork; after more than kWorkerShortPauses workers in
//              a row that never linked (the state file's "links"), twice
//              the pause before, up to 60 s; a linked worker or a SIGHUP
//              ends the row. SIGHUP cuts it short; SIGTERM/SIGINT: ending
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
#include <getopt.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "clock.h"
#include "common.h"
#include "conf.h"
#include "devsdk.h"
#include "download.h"
#include "env.h"
#include "plugstate.h"
#include "plugupgrade.h"
#include "protool.h"

static const char kLogModule[] = "plug";

// Version of the daemon itself, shown in the banner and by --version.
static const uint8_t kPlugVersion[4] = {1, 0, 1, 0};

// Pause between a worker's end (or a failed fork) and the next fork (the
// engine's pause between cycles is another: protool.cpp).
constexpr unsigned kWorkerRestartPause_s = 3;
// Workers that end before they ever linked (a file the platform refuses, an
// empty KEY) are restarted further apart: the first kWorkerShortPauses of a
// row after kWorkerRestartPause_s each, then twice the pause before, up to
// kWorkerRestartPauseMax_s. A worker that links ends the row.
constexpr unsigned kWorkerShortPauses = 3;
constexpr unsigned kWorkerRestartPauseMax_s = 60;
// How long a worker asked to end with SIGTERM has before it is killed.
constexpr unsigned kWorkerEndWait_s = 5;



// ---- Command line -------------------------------------------------------------

static const char kShortOptions[] = "m:f:v:s:g:hVtq";
// Long options without a short letter.
constexpr int kOptStrict = 0x100;  // --strict: with -t, warnings fail the check
static const struct option kLongOptions[] = {
    {"mac", required_argument, nullptr, 'm'},
    {"file", required_argument, nullptr, 'f'},
    {"ver", required_argument, nullptr, 'v'},
    {"sn", required_argument, nullptr, 's'},
    {"gb28181", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"check", no_argument, nullptr, 't'},
    {"strict", no_argument, nullptr, kOptStrict},
    // Long forms only: no short option letters 'S' and 'L' exist.
    {"status", no_argument, nullptr, 'S'},
    {"log", required_argument, nullptr, 'L'},
    {"quiet", no_argument, nullptr, 'q'},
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
        case kOptStrict:
        case 'S':
        case 'L':  // the log's form and quietness: plug_log_setup
        case 'q':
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

// Whether the option `opt` (its letter) was given as an option, not as the
// argument of another one (in --ver --status, "--status" is the version
// text).
static bool plug_has_option(int argc, char *argv[], int opt)
{
    bool given = false;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1)
        given |= c == opt;
    optind = 0;
    return given;
}

// Whether standard output is the journal: systemd sets JOURNAL_STREAM to
// "DEV:INODE" of the stream it connects, and descriptor 1 is still that
// stream when device and inode match (sd-daemon's own test).
static bool stdout_is_journal()
{
    const char *env = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    if (env == nullptr || sscanf(env, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// Chooses the log's form before the first entry: --log console|journal|plain,
// else the journal form when standard output is the journal, else the
// console form; --quiet/-q. -1 (after a line saying why) for another form.
static int plug_log_setup(int argc, char *argv[])
{
    const char *form = plug_last_argument(argc, argv, 'L');
    int chosen = stdout_is_journal() ? kLogFormJournal : kLogFormConsole;
    if (form != nullptr) {
        if (strcmp(form, "console") == 0) {
            chosen = kLogFormConsole;
        } else if (strcmp(form, "journal") == 0) {
            chosen = kLogFormJournal;
        } else if (strcmp(form, "plain") == 0) {
            chosen = kLogFormPlain;
        } else {
            console_write_raw("plug: --log takes console, journal or plain\n");
            return -1;
        }
    }
    console_log_set_form(chosen, plug_has_option(argc, argv, 'q'));
    return 0;
}

int plug_scan_command(int argc, char *argv[])
{
    bool help = false, version = false, check = false, strict = false;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        help |= c == 'h';
        version |= c == 'V';
        check |= c == 't';
        strict |= c == kOptStrict;
    }
    optind = 0;
    if (help)
        return PLUG_CMD_HELP;
    if (version)
        return PLUG_CMD_VERSION;
    if (check)
        return strict ? PLUG_CMD_CHECK_STRICT : PLUG_CMD_CHECK;
    return PLUG_CMD_RUN;
}

static const char kUsage[] =
    "Usage: plug [options]\n"
    "Keeps this gateway connected to its cloud management platform. The process\n"
    "started here supervises one worker at a time and starts a new one 3 s after\n"
    "a worker ends (up to 60 s while workers keep ending before they link).\n"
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
    "      --log FORM     the log's form: console (the default: coloured entries),\n"
    "                     journal (one line per entry with its priority, chosen by\n"
    "                     itself when standard output is the journal) or plain\n"
    "                     (one line per entry with a UTC time stamp)\n"
    "  -q, --quiet        leave out hex dumps and per-heartbeat lines (one\n"
    "                     heartbeat summary per 10 minutes instead)\n"
    "  -t, --check        check the configuration file (the one named with -f)\n"
    "                     and exit: 0 when the daemon could log in with it, 1\n"
    "                     otherwise\n"
    "      --strict       with -t: any warning fails the check as well (exit 1)\n"
    "      --status       print where the daemon stands (its state file,\n"
    "                     /tmp/plug.state) and exit: 0 while it runs, 3 otherwise\n"
    "  -V, --version      print the daemon's version and the version text it\n"
    "                     reports to the platform, and exit\n"
    "  -h, --help         print this text and exit\n"
    "\n"
    "The log goes to standard output. Signals to the supervisor: SIGHUP checks\n"
    "the configuration file (a file that fails the check is refused and the\n"
    "worker kept), then starts a new worker at once, which reads it again, when\n"
    "its settings differ from those the worker uses, and keeps the worker\n"
    "otherwise; SIGTERM or SIGINT ends the worker and the supervisor.\n";

// ---- Configuration check --------------------------------------------------

namespace {
// Where check lines go: `plug -t` prints them, the supervisor logs them.
struct CheckOut {
    const char *path;
    bool to_log;
};
} // namespace

// Writes "path:line: text" (or "path: text" for line 0) as one line.
static void check_say(void *ctx, int line, bool warning, const char *text)
{
    const CheckOut &out = *static_cast<const CheckOut *>(ctx);
    char entry[kLogEntryMax];
    if (line > 0)
        snprintf(entry, sizeof(entry), "%s:%d: %s", out.path, line, text);
    else
        snprintf(entry, sizeof(entry), "%s: %s", out.path, text);
    if (out.to_log) {
        if (warning)
            LOGI("%s", entry);
        else
            LOGE("%s", entry);
        return;
    }
    text_copy(entry + strnlen(entry, sizeof(entry) - 2), "\n", 2);
    console_write_raw(entry);
}

void plug_settings_default(PlugSettings *settings)
{
    memset(settings, 0, sizeof(*settings));
    text_copy(settings->conf_path, kConfDefaultPath, sizeof(settings->conf_path));
    UpgradeSettings &upgrade = settings->upgrade;
    text_copy(upgrade.download_path, kDownloadPathDefault, sizeof(upgrade.download_path));
    text_copy(upgrade.status_path, kStatusPathDefault, sizeof(upgrade.status_path));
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

int plug_check_config(const PlugSettings *settings, const char *named_path, bool strict)
{
    // The file named on the command line is the one checked, also when it
    // does not exist (the daemon would fall back to the default).
    const char *path = named_path != nullptr ? named_path : settings->conf_path;
    CheckOut out{path, false};
    static ConfLoad load;  // one per process; too large for a small stack
    conf_load(path, &load);
    ConfVerdict verdict = conf_check(load, true, check_say, &out);
    memset(&load, 0, sizeof(load));
    // Warnings only: the platform may rely on the defaults.
    warn_shared_defaults(*settings, [&out, &verdict](const char *text) {
        verdict.warnings++;
        check_say(&out, 0, true, text);
    });
    const bool failed = verdict.problems > 0 || (strict && verdict.warnings > 0);
    char line[kLogEntryMax];
    snprintf(line, sizeof(line), "plug: configuration file %s test %s%s\n", path,
             failed ? "failed" : "is successful",
             failed && verdict.problems == 0 ? " (--strict: warnings count)" : "");
    console_write_raw(line);
    return failed ? 1 : 0;
}

// ---- Worker ---------------------------------------------------------------------

int plug_init(const PlugSettings *settings)
{
    warn_shared_defaults(*settings, [](const char *text) { LOGE("%s", text); });
    // The state file that `plug --status` reads; only workers keep it.
    plugstate_open(nullptr, settings);
    // An upgrade's start and end reach the state file at once.
    upgrade_set_observer([]() { plugstate_write(); });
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
            console_write_entry(worker_end_entries[i]);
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
static void worker_tidy_downloads(const PlugSettings *settings)
{
    download_remove_stale(settings->upgrade.download_path, clock_time());
    atexit(download_remove_partial);
}

static int plug_child(const PlugSettings *settings)
{
    worker_tidy_downloads(settings);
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
// wanted now. Returns a SIGTERM or SIGINT that ends it, SIGHUP when one cut
// it short, else 0.
static bool supervisor_adopt_named(PlugSettings *settings, const char *named);

static int supervisor_pause(unsigned seconds, PlugSettings *settings, const char *named)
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
            supervisor_adopt_named(settings, named);
            LOGI("SIGHUP: starting a worker now");
            return sig;
        }
    }
}

// The digest of the settings a load of the file gives (conf_digest), the
// form the worker publishes for the settings its cycles use.
static void supervisor_file_digest(const char *path, char out[kConfDigestTextSize])
{
    static ConfLoad load;  // supervisor only
    conf_load(path, &load);
    conf_digest(load, out);
    memset(&load, 0, sizeof(load));
}

// A --file that did not exist at the start (the default was read instead)
// and exists now is read from now on. True when the path changed.
static bool supervisor_adopt_named(PlugSettings *settings, const char *named)
{
    if (named == nullptr || strcmp(named, settings->conf_path) == 0 ||
        strlen(named) >= sizeof(settings->conf_path) || access(named, F_OK) != 0)
        return false;
    LOGI("SIGHUP: configuration file %s exists now and is read from now on", named);
    text_copy(settings->conf_path, named, sizeof(settings->conf_path));
    return true;
}

// The SIGHUP decision: true when the worker is to be replaced. The file is
// loaded and checked first: one that fails the check is refused (each
// problem logged as `plug -t` prints it, the refusal recorded in the state
// file) and the worker kept, so a broken file never takes a working link
// down. One that passes replaces the worker only when its settings differ
// from those the worker's cycles use (the digest it publishes in the state
// file; started, the file's at the fork, until it has published one).
static bool supervisor_reload(PlugSettings *settings, const char *named, pid_t pid,
                              const char started[kConfDigestTextSize])
{
    const bool moved = supervisor_adopt_named(settings, named);
    static ConfLoad load;  // supervisor only
    conf_load(settings->conf_path, &load);
    CheckOut out{settings->conf_path, true};
    // No name lookup here: the supervisor does not wait on the network.
    ConfVerdict verdict = conf_check(load, false, check_say, &out);
    char now[kConfDigestTextSize];
    conf_digest(load, now);
    char why[160] = "";
    if (verdict.problems > 0)
        conf_usable(load, why, sizeof(why));
    memset(&load, 0, sizeof(load));
    if (verdict.problems > 0) {
        LOGE("SIGHUP: configuration file %s refused (%d problem%s), worker %d kept",
             settings->conf_path, verdict.problems, verdict.problems == 1 ? "" : "s",
             static_cast<int>(pid));
        plugstate_reload_refused(nullptr, pid, why);
        return false;
    }
    PlugStateView view;
    const char *in_use = started;
    if (plugstate_read(nullptr, &view) == 0 && view.pid == pid && view.settings_digest[0] != '\0')
        in_use = view.settings_digest;
    if (!moved && strcmp(now, in_use) == 0) {
        LOGI("SIGHUP: configuration and options unchanged, worker %d kept",
             static_cast<int>(pid));
        return false;
    }
    return true;
}

// Watches a running worker whose file's settings had the digest `started`
// at its fork. Returns 0 when it ended by itself, SIGHUP when it is to be
// replaced (the configuration changed), SIGTERM or SIGINT when everything is
// to end. A SIGHUP with nothing changed, or with a file that fails the
// check, keeps the worker and its link.
static int supervisor_watch(PlugSettings *settings, const char *named, pid_t pid,
                            const char started[kConfDigestTextSize])
{
    for (;;) {
        int sig = supervisor_next_signal(-1);
        if (sig == SIGCHLD) {
            if (supervisor_reap(pid))
                return 0;
        } else if (sig == SIGHUP) {
            if (supervisor_reload(settings, named, pid, started))
                return sig;
        } else if (is_stop_signal(sig)) {
            return sig;
        }
    }
}

// The pause before the next worker after `failures` workers in a row that
// ended before they linked.
static unsigned supervisor_restart_pause_s(unsigned failures)
{
    unsigned pause_s = kWorkerRestartPause_s;
    for (unsigned i = kWorkerShortPauses; i < failures && pause_s < kWorkerRestartPauseMax_s; i++)
        pause_s *= 2;
    return pause_s < kWorkerRestartPauseMax_s ? pause_s : kWorkerRestartPauseMax_s;
}

// After a worker ended by itself: records how, counts it into *failures
// when it never linked (a linked one ends the row), tells the state file
// when the next one starts and why, logs a pause longer than the usual one
// once, and pauses. Returns what supervisor_pause returns; a SIGHUP that
// cut the pause short also ends the row, as a person asked for a worker.
// *upgraded tells whether the worker ended to load a verified upgrade.
static int supervisor_restart_wait(pid_t pid, PlugSettings *settings, const char *named,
                                   unsigned *failures, bool *upgraded)
{
    char how[64];
    worker_end_text(reaped_status, how, sizeof(how));
    // Recorded at once, so the state tells of the end during the pause.
    plugstate_worker_ended(nullptr, pid, how, false);
    PlugWorkerOutcome outcome;
    plugstate_worker_outcome(nullptr, pid, &outcome);
    char *cause = outcome.cause;
    if (cause[0] == '\0')
        snprintf(cause, sizeof(outcome.cause), "worker ended: %s", how);
    *failures = outcome.linked ? 0 : *failures + 1;
    const unsigned pause_s = supervisor_restart_pause_s(*failures);
    plugstate_worker_restarting(nullptr, pid, *failures, pause_s, cause);
    if (pause_s > kWorkerRestartPause_s) {
        char shown[kLogEscapedSize];
        log_escape(cause, strlen(cause), shown, sizeof(shown));
        LOGE("warning: %u workers in a row ended before they linked; the next starts in %u s "
             "(last: %s)",
             *failures, pause_s, shown);
    }
    int sig = supervisor_pause(pause_s, settings, named);
    if (sig == SIGHUP)
        *failures = 0;
    *upgraded = outcome.upgrade_verified;
    return sig;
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

// One daemon per state file: the supervisor holds the lock beside it for
// its life. The descriptor, or -1 after saying why the daemon cannot run.
static int supervisor_take_lock()
{
    int64_t holder = 0;
    const int fd = plugstate_lock(nullptr, &holder);
    const int err = errno;
    // The path may come from the environment.
    const char *path = plugstate_default_path();
    char shown[kLogEscapedSize];
    log_escape(path, strlen(path), shown, sizeof(shown));
    if (fd == kPlugLockHeld)
        LOGE("another plug daemon (pid %lld) runs with the state file %s; this one ends",
             static_cast<long long>(holder), shown);
    else if (fd < 0)
        LOGE("cannot lock %s.lock (%s); the daemon ends", shown, strerror(err));
    return fd;
}

// named: the --file given, read once it exists (supervisor_adopt_named).
// original_mask: the signal mask the process started with (before
// plug_signals_early), which each worker goes back to once its handlers are
// in place.
static int supervisor_loop(PlugSettings *settings, const char *named,
                           const sigset_t *original_mask)
{
    conf_digest_seed();
    const pid_t supervisor = getpid();
    // An ignored SIGCHLD, inherited from whoever started us, would reap the
    // workers unseen and never tell of their end.
    signal(SIGCHLD, SIG_DFL);
    sigset_t set;
    supervisor_signal_set(&set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const sigset_t mask = *original_mask;
    const int lock_fd = supervisor_take_lock();
    if (lock_fd < 0)
        return 1;
    unsigned workers_started = 0;
    unsigned failures = 0;  // workers in a row that ended before they linked
    pid_t last = 0;  // the last worker, once it has been reaped
    for (;;) {
        char started[kConfDigestTextSize];
        supervisor_file_digest(settings->conf_path, started);
        pid_t pid = plug_env().fork();
        if (pid < 0) {
            // A process limit does not lift at once: wait as after a
            // worker's end rather than spin.
            LOGE("fork() error=%d", errno);
            int sig = supervisor_pause(kWorkerRestartPause_s, settings, named);
            if (is_stop_signal(sig))
                return supervisor_stop(last, false, sig);
            continue;
        }
        workers_started++;
        if (pid == 0) {
            // The lock is the supervisor's: it must not outlive it in a worker.
            close(lock_fd);
            worker_take_signals(&mask);
            plug_child_follow_parent(supervisor);
            plugstate_set_workers_started(workers_started);
            return plug_child(settings);
        }
        // Any end of the child, whatever its status, leads to a new one.
        bool upgraded = false;
        int sig = supervisor_watch(settings, named, pid, started);
        if (is_stop_signal(sig))
            return supervisor_stop(pid, true, sig);
        if (sig == SIGHUP) {
            LOGI("SIGHUP: replacing worker %d", static_cast<int>(pid));
            sig = supervisor_end_worker(pid);
            failures = 0;  // a worker with what changed is wanted now
        } else {
            sig = supervisor_restart_wait(pid, settings, named, &failures, &upgraded);
        }
        last = pid;
        if (is_stop_signal(sig))
            return supervisor_stop(last, false, sig);
        LOGI("***********orvane abort exit.*************");
        char how[64];
        worker_end_text(reaped_status, how, sizeof(how));
        LOGI("worker %d ended: %s", static_cast<int>(pid), how);
        // Its exit status 255 is the upgrade's way of ending, not a crash.
        if (upgraded)
            LOGI("worker %d ended to load a verified upgrade", static_cast<int>(pid));
    }
}

// The first thing the process does. A SIGPIPE from a log reader that went
// away must not end the daemon (the log drops the entry instead; sockets
// send with MSG_NOSIGNAL anyway), and a SIGHUP, SIGTERM or SIGINT that comes
// before the supervisor takes its signals (procd's reload right after a
// start) must not end it either: they stay blocked, so one that comes is
// held pending and the supervisor acts on it. *original receives the mask
// the process started with, which the commands that are not the daemon and
// every worker go back to.
static void plug_signals_early(sigset_t *original)
{
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, original);
}

int plug_main(int argc, char *argv[])
{
    sigset_t original_mask;
    plug_signals_early(&original_mask);
    console_log_share_failures();
    // `plug --status` only prints the running worker's state file: no
    // banner, no supervisor. Exit status 3 when no worker runs.
    if (plug_has_option(argc, argv, 'S')) {
        if (argc != 2) {
            console_write_raw("plug: --status takes no options; run it alone: plug --status\n");
            return -1;
        }
        return plugstate_status(nullptr, stdout);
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
    if (plug_log_setup(argc, argv) != 0)
        return -1;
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
    if (command == PLUG_CMD_CHECK || command == PLUG_CMD_CHECK_STRICT) {
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        return plug_check_config(&settings, plug_last_argument(argc, argv, 'f'),
                                 command == PLUG_CMD_CHECK_STRICT);
    }
    return supervisor_loop(&settings, plug_last_argument(argc, argv, 'f'), &original_mask);
}
