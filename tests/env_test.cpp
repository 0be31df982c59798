// Tests of the environment record: what a record with gaps puts in force.
#include <gtest/gtest.h>

#include <cstdlib>
#include <netdb.h>
#include <unistd.h>

#include "env.h"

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

}  // namespace
