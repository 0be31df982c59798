// The byte-order probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common.h"
#include "fake/log_capture.h"

namespace {

TEST(ByteOrder, ProbeMatchesTheHost)
{
    LogCapture log;
    EXPECT_EQ(probe_endianness(), 0);
    uint16_t one = 1;
    uint8_t first;
    // Takes the byte at the lowest address, which is 1 on a little-endian host and 0 on a
    // big-endian one.
    memcpy(&first, &one, 1);
    EXPECT_TRUE(log.contains(first == 1 ? "): xiaoduan\n" : "): daduan\n"));
}

}  // namespace
