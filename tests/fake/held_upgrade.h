// An upgrade command whose run the test holds: the engine's tests of the
// dispatcher's upgrade handling and of the stop and deinit while an upgrade
// runs share it.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "common.h"
#include "fake/engine_fixture.h"
#include "fake/fake_platform.h"
#include "fake/environment.h"
#include "fake/upgrade.h"
#include "plugupgrade.h"

namespace fake {

// Reports the held upgrades made, and the switch that lets a held report end.
inline std::atomic<int> upgrade_reports{0};
inline std::atomic<bool> report_release{false};

// The upgrade's report, held until the test releases it: the upgrade counts
// as running (upgrade_busy) until then, so whether it started can be read
// right after the command was handled.
inline int held_upgrade_report(const ManagementData *)
{
    upgrade_reports.fetch_add(1);
    fake::FakePlatform::wait_until([] { return report_release.load(); }, 10000);
    return 0;
}

// The upgrade's two files in /tmp under names of this process, the report
// held (held_upgrade_report), and an upgrade command whose download goes to
// a closed port on 127.0.0.1 and fails: the status file it leaves shows
// that the upgrade ran.
struct HeldUpgrade {
    char download_path[64];
    char status_path[64];
    std::string doc;

    HeldUpgrade()
    {
        int closed_port;
        {
            fake::FakePlatform gone{kEngineKey};
            closed_port = gone.port();
        }
        snprintf(download_path, sizeof(download_path), "/tmp/plug-dl-%d", static_cast<int>(getpid()));
        snprintf(status_path, sizeof(status_path), "/tmp/plug-st-%d", static_cast<int>(getpid()));
        fake::set_upgrade_files(download_path, status_path);
        fake::set_upgrade_report(held_upgrade_report);
        doc = "{\"pluginID\":\"p\",\"fromVersion\":\"1\",\"toVersion\":\"2\","
              "\"url\":\"http://127.0.0.1:" + std::to_string(closed_port) +
              "/plug.bin\",\"fileLength\":4,"
              "\"fileMD5\":\"0123456789abcdef0123456789abcdef\",\"token\":\"T0K3N\"}";
        unlink(status_path);
        upgrade_reports.store(0);
        report_release.store(false);
    }
    ~HeldUpgrade()
    {
        report_release.store(true);
        fake::FakePlatform::wait_until([] { return upgrade_busy() == 0; }, 30000);
        // The upgrade thread is joinable: the last one started is waited for.
        upgrade_join(30000);
        upgrade_configure(nullptr);
        upgrade_wire(nullptr);
        unlink(status_path);
        unlink(download_path);
    }
    Bytes command() const { return fake::sealed_frame(kEngineKey, 0x12, {}, mgmt_plain(4, doc)); }
    // The status file's text, empty when there is none.
    std::string status() const
    {
        FILE *f = fopen(status_path, "r");
        if (f == nullptr)
            return "";
        char text[8] = {0};
        if (fgets(text, sizeof(text), f) == nullptr)
            text[0] = '\0';
        fclose(f);
        return text;
    }
};

}  // namespace fake
