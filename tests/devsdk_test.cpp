// Tests of the device hooks: identity text, MAC fallback, version text and
// report (captured through the engine's send), data-down hook.
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <vector>

#include "devsdk.h"
#include "fake/engine_fixture.h"
#include "fake/fake_platform.h"
#include "fake/log_capture.h"
#include "protool.h"
#include "protool_for_test.h"

using fake::Bytes;

namespace {

// Calls the device hooks directly on the fixture's settings record and compares the returned code,
// the text left in the caller's buffer and the captured log. Version reports go through the
// engine's real send function, so their frames land in sent(), where a test compares or decrypts
// them. A frame is captured only after the test has stored 1 in the link state.
const char *const kKey = fake::kEngineKey;
using fake::capture_send;
using fake::sent;

// The fixture's `settings` is the worker's settings record the engine
// would hand over; all zero: no command-line options.
class DevsdkTest : public fake::EngineFixture {};

struct IdentityCase {
    const char *name;
    std::string sn;
    std::string gb;
    std::string expected;
};

TEST_F(DevsdkTest, IdentityText)
{
    const IdentityCase cases[] = {
        {"sn and gb", "ABC", "XYZ", "ABC|XYZ"},
        {"sn alone ends in the bar", "ABC", "", "ABC|"},
        {"no sn gives the default", "", "XYZ", "123455432112339|123455432112339"},
        {"both at their maximum fill the buffer", std::string(63, 's'), std::string(63, 'g'),
         std::string(63, 's') + "|" + std::string(63, 'g')},
    };
    for (const IdentityCase &c : cases) {
        memset(&settings, 0, sizeof(settings));
        snprintf(settings.sn, sizeof(settings.sn), "%s", c.sn.c_str());
        snprintf(settings.gb28181, sizeof(settings.gb28181), "%s", c.gb.c_str());
        char buf[kDevIdentitySize];
        // Filling the buffer with nonzero bytes makes the comparison depend on the terminator that
        // dev_identity writes itself. The longest row needs 63 + 1 + 63 = 127 characters plus that
        // terminator.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(dev_identity(&settings, buf, sizeof(buf)), 0) << c.name;
        EXPECT_EQ(std::string(buf), c.expected) << c.name;
    }
    // A configured SN left in the buffer is replaced whole.
    memset(&settings, 0, sizeof(settings));
    char buf[kDevIdentitySize];
    snprintf(buf, sizeof(buf), "%s", std::string(40, 'C').c_str());
    EXPECT_EQ(dev_identity(&settings, buf), 0);
    EXPECT_STREQ(buf, kDevDefaultIdentity);
    // A small buffer is never overrun.
    char small[5];
    // The full text would be "LONGSERIAL|"; five bytes hold four characters and the terminator,
    // and the cut still returns 0.
    snprintf(settings.sn, sizeof(settings.sn), "LONGSERIAL");
    EXPECT_EQ(dev_identity(&settings, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "LONG");
    EXPECT_EQ(dev_identity(&settings, nullptr, 10), 0xFFFF);
}

TEST_F(DevsdkTest, MacFallsBackToTheDefault)
{
    // if_nametoindex gives 0 when no such interface exists; with a real wlan0 the fallback bytes
    // could not be expected.
    if (if_nametoindex("wlan0") != 0)
        GTEST_SKIP() << "this machine has a wlan0";
    uint8_t mac[6] = {0};
    EXPECT_EQ(dev_mac(mac), 0);
    const uint8_t expected[6] = {0x11, 0x22, 0x11, 0x33, 0x11, 0x39};
    EXPECT_EQ(memcmp(mac, expected, 6), 0);
    EXPECT_TRUE(log.contains("########MAC= "));
}

TEST_F(DevsdkTest, VersionText)
{
    char buf[kDevVersionSize];
    EXPECT_EQ(dev_version(&settings, buf), 0);
    EXPECT_STREQ(buf, "V0.0.1");
    // A configured version is returned as it stands, with no "V" put before it.
    snprintf(settings.ver, sizeof(settings.ver), "1.2.3");
    EXPECT_EQ(dev_version(&settings, buf), 0);
    EXPECT_STREQ(buf, "1.2.3");
    EXPECT_EQ(dev_version(&settings, nullptr), 0xFFFF);
}

TEST_F(DevsdkTest, DefaultVersionReportFrame)
{
    protool_state.link_state.store(1);
    ASSERT_EQ(dev_version_report(&settings, send_management_pack_up), 0);
    // Must stop the test on failure, since the next check indexes the first frame.
    ASSERT_EQ(sent().size(), 1u);
    // Plaintext 00 00 06 18 00 + the 24-byte document, 39 bytes in all.
    EXPECT_EQ(fake::to_hex(sent()[0]), fake::to_hex(fake::wire_frame("version_report")));
    EXPECT_TRUE(log.contains("######## dev_version_report "));
    EXPECT_TRUE(log.contains(": len = [24] pJson = \n{\n\t\"version\":\t\"V0.0.1\"\n}\n\n"));
}

TEST_F(DevsdkTest, VersionReportDocuments)
{
    struct {
        const char *ver;
        std::string doc;
    } cases[] = {
        {"1.2.3", "{\n\t\"version\":\t\"1.2.3\"\n}"},
        {"a\"b", "{\n\t\"version\":\t\"a\\\"b\"\n}"},
    };
    protool_state.link_state.store(1);
    for (const auto &c : cases) {
        // Frames accumulate across rows, and the count of one below holds only from an empty list.
        sent().clear();
        snprintf(settings.ver, sizeof(settings.ver), "%s", c.ver);
        ASSERT_EQ(dev_version_report(&settings, send_management_pack_up), 0);
        ASSERT_EQ(sent().size(), 1u);
        // The first 7 bytes of a frame are not encrypted, so decryption starts after them.
        Bytes body(sent()[0].begin() + 7, sent()[0].end());
        Bytes plain = fake::unpad(fake::decrypt(kKey, body));
        ASSERT_GE(plain.size(), 5u);
        EXPECT_EQ(plain[2], 6);
        // The document length is stored low byte first: the 23 bytes for "1.2.3" appear as 17 00
        // in hex.
        EXPECT_EQ(plain[3] | (plain[4] << 8), static_cast<int>(c.doc.size()));
        EXPECT_EQ(std::string(plain.begin() + 5, plain.end()), c.doc) << c.ver;
    }
}

TEST_F(DevsdkTest, VersionReportBeforeTheLinkSendsNothing)
{
    // The link state is left unset here; the result is still 0, so 0 does not prove that a frame
    // went out.
    EXPECT_EQ(dev_version_report(&settings, send_management_pack_up), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(DevsdkTest, DataDownHookLogs)
{
    EXPECT_EQ(dev_data_down("ABC", 3), -1);
    std::string m = log.messages();
    // \x1f ends each captured message, so this one search proves two separate entries, adjacent
    // and in this order.
    EXPECT_NE(m.find("######## data=ABC len=3 \n\x1f######## dev_data_down OK. \n"),
              std::string::npos)
        << m;
}

}  // namespace
