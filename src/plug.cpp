// Entry point, supervisor loop and command line.
//
// Processes: the supervisor (the process started from the command line)
// never runs the protocol; it forks a child, waits for it, pauses 3 s, logs
// and forks again, for ever. A child inherits plug_options and starts the
// engine with plug_init, then its main thread only sleeps.
#include "plug.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "plugstate.h"
#include "protool.h"

static const char kLogModule[] = "plug";

PlugOptions plug_options;

// Version of the daemon itself, shown in the banner only.
static const uint8_t kPlugVersion[4] = {1, 0, 1, 0};

// Length of the MAC argument: twelve hexadecimal digits, no separators.
constexpr size_t kMacTextLen = 12;

static int plug_parse_mac(PlugOptions *opts, const char *arg)
{
    if (strlen(arg) != kMacTextLen) {
        LOGE_LINE("########Error: mac format must be \"aabbccddeeff\".\n");
        return PLUG_ARGS_BAD_MAC;
    }
    // Fields that cannot be read stay 0; a short field ends at the first
    // character that is not a hexadecimal digit. Neither is an error.
    unsigned v[6] = {0, 0, 0, 0, 0, 0};
    sscanf(arg, "%02X%02X%02X%02X%02X%02X", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; i++)
        opts->mac[i] = static_cast<uint8_t>(v[i]);
    LOGI("mac: %02X%02X%02X%02X%02X%02X", opts->mac[0], opts->mac[1], opts->mac[2],
         opts->mac[3], opts->mac[4], opts->mac[5]);
    return PLUG_ARGS_OK;
}

int plug_parse_args(PlugOptions *opts, int argc, char *argv[])
{
    static const struct option kLongOptions[] = {
        {"mac", required_argument, nullptr, 'm'},
        {"file", required_argument, nullptr, 'f'},
        {"ver", required_argument, nullptr, 'v'},
        {"sn", required_argument, nullptr, 's'},
        {"gb28181", required_argument, nullptr, 'g'},
        {nullptr, 0, nullptr, 0},
    };

    // Only the daemon's own messages report a bad option.
    opterr = 0;
    // 0 makes the parser start afresh, also after an earlier call.
    optind = 0;
    for (;;) {
        int word = optind > 0 ? optind : 1;
        int c = getopt_long(argc, argv, "m:f:v:s:g:", kLongOptions, nullptr);
        if (c == -1)
            return PLUG_ARGS_OK;
        switch (c) {
        case 'm': {
            int rc = plug_parse_mac(opts, optarg);
            if (rc != PLUG_ARGS_OK)
                return rc;
            break;
        }
        case 'f':
            if (access(optarg, F_OK) == 0) {
                LOGI("file %s exist.\n", optarg);
                text_copy(opts->file, optarg, sizeof(opts->file));
            } else {
                LOGI("file %s not exist.\n", optarg);
            }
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
        default: {
            // The parser has moved past the offending word unless the bad
            // option sat inside a cluster of short options.
            int at = optind > word ? optind - 1 : word;
            const char *bad = at < argc ? argv[at] : "";
            LOGE("Unknown parameter: %s\n", bad);
            return PLUG_ARGS_UNKNOWN;
        }
        }
    }
}

int plug_init()
{
    // The state file that `plug --status` reads; only workers keep it.
    plugstate_open(nullptr);
    protool_init();
    return protool_start();
}

int plug_deinit()
{
    protool_stop();
    protool_deinit();
    plugstate_close();
    return 0;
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

static int plug_child()
{
    if (plug_init() == 0) {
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

int plug_main(int argc, char *argv[])
{
    // `plug --status` only prints the running worker's state file: no
    // banner, no supervisor. Exit status 3 when no worker runs.
    if (argc == 2 && strcmp(argv[1], "--status") == 0)
        return plugstate_status(nullptr, stdout);

    LOGI("######## GW_LATTICE SDK");
    LOGI("######## VERSION = %02X.%02X.%02X.%02X \n\n", kPlugVersion[0], kPlugVersion[1],
         kPlugVersion[2], kPlugVersion[3]);
    if (plug_parse_args(&plug_options, argc, argv) != PLUG_ARGS_OK) {
        LOGE_LINE("########Error wrong param(s).\n");
        return -1;
    }

    const pid_t supervisor = getpid();
    for (;;) {
        pid_t pid = fork();
        if (pid < 0) {
            LOGE("fork() error=%d", errno);
            continue;
        }
        if (pid == 0) {
            plug_child_follow_parent(supervisor);
            return plug_child();
        }
        // Any end of the child, whatever its status, leads to a new one.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        clock_sleep_s(3);
        LOGI("***********orvane abort exit.*************");
    }
}
