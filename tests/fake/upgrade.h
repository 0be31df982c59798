// Test helpers over the upgrade's settings and wiring (plugupgrade.h):
// each changes one part and keeps the rest.
#pragma once

#include <cstdio>

#include "plugupgrade.h"

namespace fake {

// Points the upgrade's two files elsewhere (null: the defaults).
inline void set_upgrade_files(const char *download_path, const char *status_path)
{
    UpgradeSettings settings = upgrade_settings();
    snprintf(settings.download_path, sizeof(settings.download_path), "%s",
             download_path != nullptr ? download_path : kDownloadPathDefault);
    snprintf(settings.status_path, sizeof(settings.status_path), "%s",
             status_path != nullptr ? status_path : kStatusPathDefault);
    upgrade_configure(&settings);
}

// The download's bound (0: the real bounds).
inline void set_upgrade_timeout_ms(unsigned timeout_ms)
{
    UpgradeSettings settings = upgrade_settings();
    settings.download_timeout_ms = timeout_ms;
    upgrade_configure(&settings);
}

// Where the upgrade's reports go (null: nowhere).
inline void set_upgrade_report(int (*report)(const ManagementData *record))
{
    UpgradeWiring wiring;
    wiring.report = report;
    upgrade_wire(&wiring);
}

}  // namespace fake
