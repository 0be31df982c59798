// plugupgrade: parsing of upgrade notices and commands, and the upgrade
// execution (download, digest check, report, status file, restart).
#pragma once

#include <cstdint>

struct UpgradeTask {
    char pluginID[128];
    char fromVersion[128];
    char toVersion[128];
    char mDownloadServer[32];
    int32_t mDownloadPort;
    char mDownloadUrl[128];
    int32_t fileLength;
    char fileMD5[64];
    char token[64];
    int32_t process;
};

extern UpgradeTask upgrade_task;

// Both take the NUL-terminated document text; 0 or a negative result code.
int parse_upgrade_notice(const char *text);
int parse_upgrade_command(const char *text);

// Starts gw_parse_do_upgrade on a thread of its own with a copy of the
// command's fields. 0 when started, -1 when an upgrade already runs or the
// thread cannot be created. Called by the dispatcher after it acknowledged
// an accepted upgrade command.
int upgrade_start_async();

int gw_parse_do_upgrade();
int write_upgrade_status(int code);
