// plugupgrade_for_test: test seams of the plug-in upgrade, nothing else.
//
// The daemon's modules reach the upgrade through plugupgrade.h alone; this
// header lays open what only the tests and the fuzz targets look at: the
// record the parsers fill and the result of the last upgrade run.
// plugupgrade.cpp includes it because it defines what is declared here; no
// other module of src/ includes it.
#pragma once

#include <cstdint>

// The fields of the last upgrade documents. Static storage, all zero at
// start, never cleared; written by the parsers on the dispatcher thread
// (`process` by the upgrade thread only). A test writes it only while no
// upgrade runs.
struct UpgradeTask {
    char pluginID[128];        // "pluginID" of either document
    char fromVersion[128];     // "fromVersion" of either document
    char toVersion[128];       // "toVersion" of either document
    char mDownloadServer[32];  // host part of "url"
    int32_t mDownloadPort;     // port part of "url", 80 when absent
    char mDownloadUrl[128];    // path part of "url", from its "/"
    int32_t fileLength;        // "fileLength"; stored only
    char fileMD5[64];          // "fileMD5", compared with the download's digest
    char token[64];            // "token"; stored only, never logged
    int32_t process;           // 0 at start; 1 once an upgrade was verified (upgrade thread)
};

extern UpgradeTask upgrade_task;

// What the upgrade thread's routine returned in the last upgrade that ended
// (0 before any): 0, or -1 when the status file could not be written; 0
// also after a verified download whose exit (the environment's) returned.
// Read it after upgrade_join returned 0. Any thread.
int upgrade_result_for_test();
