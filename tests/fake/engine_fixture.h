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
#include "fake/log_capture.h"
#include "plug.h"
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
        clock_set_speed(1000);
        memset(&plug_options, 0, sizeof(plug_options));
        protool_reset();
        snprintf(protool_state.protool_key, sizeof(protool_state.protool_key), "%s", kEngineKey);
        sent().clear();
        protool_set_send_fn(capture_send);
    }
    void TearDown() override
    {
        protool_set_send_fn(nullptr);
        clock_set_speed(1);
    }
    LogCapture log;
};

}  // namespace fake
