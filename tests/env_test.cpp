// Tests of the environment record: what a record with gaps puts in force,
// and that the upgrade's settings keep their own copies of the paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>

#include "env.h"
#include "plugupgrade.h"

namespace {

pid_t fake_fork() { return -1; }

TEST(PlugEnv, GapsStandForTheRealRoutinesAndNullForTheWholeRealRecord)
{
    PlugEnv env;
    env.fork = fake_fork;
    env.clock_speed = 0;
    plug_set_env(&env);
    EXPECT_EQ(plug_env().fork, &fake_fork);
    EXPECT_EQ(plug_env().exit, &exit);
    EXPECT_EQ(plug_env().resolve, &gethostbyname_r);
    EXPECT_NE(plug_env().clock_source_ms, nullptr);
    EXPECT_NE(plug_env().clock_pause_ms, nullptr);
    EXPECT_EQ(plug_env().free_space, nullptr);  // the download's own reading
    EXPECT_EQ(plug_env().clock_speed, 1u);      // 0 reads as real time

    plug_set_env(nullptr);
    EXPECT_EQ(plug_env().fork, &fork);
    EXPECT_EQ(plug_env().log_fd, STDOUT_FILENO);
    EXPECT_EQ(plug_env().clock_speed, 1u);
}

TEST(UpgradeSettings, PathsAreCopiedCutToTheirSizeAndNullRestoresTheDefaults)
{
    {
        std::string download = "/tmp/plug-env-dl";
        const std::string status(300, 's');
        UpgradeSettings settings;
        settings.download_path = download.c_str();
        settings.status_path = status.c_str();
        settings.download_timeout_ms = 300;
        upgrade_configure(&settings);
        download.assign("/elsewhere");
    }
    EXPECT_STREQ(upgrade_settings().download_path, "/tmp/plug-env-dl");
    EXPECT_EQ(strlen(upgrade_settings().status_path), kOptionPathSize - 1);
    EXPECT_EQ(upgrade_settings().download_timeout_ms, 300u);

    // A record taken from the settings in force changes only what is named.
    UpgradeSettings again = upgrade_settings();
    again.download_timeout_ms = 0;
    upgrade_configure(&again);
    EXPECT_STREQ(upgrade_settings().download_path, "/tmp/plug-env-dl");

    upgrade_configure(nullptr);
    EXPECT_STREQ(upgrade_settings().download_path, kDownloadPathDefault);
    EXPECT_STREQ(upgrade_settings().status_path, kStatusPathDefault);
    EXPECT_EQ(upgrade_settings().download_timeout_ms, 0u);
}

}  // namespace
