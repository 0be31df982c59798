// The fixture of the engine's in-process tests: every frame the engine sends
// is captured through its send seam instead of reaching a socket, the clock
// runs 1000 times fast, and the state is reset with a known key.
#pragma once

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "common.h"
#include "fake/fake_platform.h"
#include "fake/hooks.h"
#include "fake/log_capture.h"
#include "protool.h"

namespace fake {

constexpr char kEngineKey[] = "0123456789abcdef";

// The frames sent since the fixture's SetUp, in order.
inline std::vector<Bytes> &sent()
{
    static std::vector<Bytes> frames;
    return frames;
}

inline int capture_send(const uint8_t *data, int len)
{
    sent().emplace_back(data, data + len);
    return 0;
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::set_clock_speed(1000);
        // No command-line options: the engine's settings record all zero.
        memset(&settings, 0, sizeof(settings));
        protool_use_settings(&settings);
        protool_reset();
        snprintf(protool_state.protool_key, sizeof(protool_state.protool_key), "%s", kEngineKey);
        sent().clear();
        fake::set_send(capture_send);
    }
    void TearDown() override
    {
        fake::set_send(nullptr);
        fake::set_clock_speed(1);
    }
    LogCapture log;
    PlugSettings settings;
};

}  // namespace fake
