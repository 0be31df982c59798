// The device hooks: identity, MAC address, version report, data-down hook.
#include "devsdk.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "common.h"

// Supplies the login's identity text and MAC address, reports the version, and logs business data
// sent down by the platform. Identity and version come from the caller's settings, with a built-in
// default for an empty field; the MAC is read from wlan0 through one helper, shared by the lookup
// that fills it and the one that names its source. The version report builds JSON, lends it to the
// caller's callback and then frees it. Nothing is cached, so each MAC lookup queries the interface
// again.
static const char kLogModule[] = "devsdk";

// Address used when wlan0 cannot be read.
static const uint8_t kDefaultMac[6] = {0x11, 0x22, 0x11, 0x33, 0x11, 0x39};

int dev_identity(const PlugSettings *settings, char *buf, size_t size)
{
    if (settings == nullptr || buf == nullptr || size == 0)
        return 0xFFFF;
    // The precisions stop each read at the field's size, so neither field needs a terminating zero
    // to stay in bounds. The bar is written even when gb28181 is empty: an sn of "123" alone gives
    // "123|".
    if (settings->sn[0] != '\0')
        snprintf(buf, size, "%.*s|%.*s", static_cast<int>(sizeof(settings->sn)), settings->sn,
                 static_cast<int>(sizeof(settings->gb28181)), settings->gb28181);
    else
        text_copy(buf, kDevDefaultIdentity, size);
    return buf[0] != '\0' ? 0 : 0xFFFF;
}

// The hardware address of wlan0 into hw; 0, or -1 when it cannot be read.
static int read_wlan0(uint8_t hw[6])
{
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    text_copy(req.ifr_name, "wlan0", sizeof(req.ifr_name));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // A failed socket and a failed query both end as a nonzero rc, and the descriptor is closed
    // before rc is tested, so neither path leaks it.
    int rc = fd >= 0 ? ioctl(fd, SIOCGIFHWADDR, &req) : -1;
    if (fd >= 0)
        close(fd);
    if (rc != 0)
        return -1;
    memcpy(hw, req.ifr_hwaddr.sa_data, 6);
    return 0;
}

int dev_mac(uint8_t mac[6])
{
    // The default goes in first, so mac is filled even when the query fails; a successful read
    // overwrites it below.
    memcpy(mac, kDefaultMac, sizeof(kDefaultMac));
    LOGI("########MAC= ");
    uint8_t hw[6];
    int rc = read_wlan0(hw);
    // The address follows the entry as a raw line "AA:BB:CC:DD:EE:FF:\r\n"
    // (just "\r\n" when the query failed), written in one piece.
    char line[6 * 3 + 3] = "";
    size_t used = 0;
    if (rc == 0) {
        // Each pass appends three characters, so used ends at 18 and leaves 3 of the 21 bytes for
        // "\r\n" and the terminating zero.
        for (int i = 0; i < 6; ++i)
            used += static_cast<size_t>(snprintf(line + used, sizeof(line) - used, "%02X:", hw[i]));
        memcpy(mac, hw, 6);
    }
    snprintf(line + used, sizeof(line) - used, "\r\n");
    console_write_raw(line);
    return 0;
}

int dev_identity_source(const PlugSettings *settings)
{
    return settings != nullptr && settings->sn[0] != '\0' ? kDevSourceOption
                                                          : kDevSourceBuiltIn;
}

int dev_mac_source(const PlugSettings *settings)
{
    static const uint8_t zero[6] = {0};
    if (settings != nullptr && memcmp(settings->mac, zero, sizeof(zero)) != 0)
        return kDevSourceOption;
    uint8_t hw[6];
    return read_wlan0(hw) == 0 ? kDevSourceInterface : kDevSourceBuiltIn;
}

const char *dev_source_name(int source)
{
    switch (source) {
    case kDevSourceOption:
        return "option";
    case kDevSourceInterface:
        return "interface wlan0";
    default:
        return "built-in";
    }
}

int dev_version(const PlugSettings *settings, char *buf)
{
    if (settings == nullptr || buf == nullptr)
        return 0xFFFF;
    const char *ver = settings->ver[0] != '\0' ? settings->ver : kDevDefaultVersion;
    // The version text is at most 63 characters, well inside the buffer.
    text_copy(buf, ver, kDevVersionSize);
    return 0;
}

int dev_version_report(const PlugSettings *settings, int (*report)(const ManagementData *record))
{
    char version[kDevVersionSize];
    // With null settings dev_version returns without touching the buffer, so this zeroing is what
    // makes the report carry an empty version instead of stack garbage.
    memset(version, 0, sizeof(version));
    ManagementData record;
    record.datatype = kDataVersionReport;
    record.len = 0;
    record.data = nullptr;

    cJSON *root = cJSON_CreateObject();
    if (root == nullptr)
        return -1;
    dev_version(settings, version);
    // The object takes ownership of the string item, so deleting root later frees both.
    cJSON_AddItemToObject(root, "version", cJSON_CreateString(version));
    char *text = cJSON_Print(root);
    if (text == nullptr) {
        cJSON_Delete(root);
        return -2;
    }
    // The record only borrows text, which is freed before returning: report must finish with it or
    // copy it during the call.
    record.data = reinterpret_cast<const uint8_t *>(text);
    record.len = static_cast<uint16_t>(strlen(text));
    LOGI("######## %s %d: len = [%d] pJson = \n%s\n\n", "dev_version_report", __LINE__,
         record.len, text);
    if (report != nullptr)
        report(&record);
    cJSON_Delete(root);
    free(text);
    return 0;
}

int dev_data_down(const char *data, int16_t len)
{
    // Business data comes from the platform: logged escaped, as text up to
    // its first zero byte.
    char shown[kLogEscapedSize];
    // A null pointer or a len of zero or less gives n = 0. With len 10 and a zero byte at index 4,
    // n is 4 while the log still prints len=10.
    size_t n = data != nullptr && len > 0 ? strnlen(data, static_cast<size_t>(len)) : 0;
    LOGI("######## data=%s len=%d \n", log_escape(data, n, shown, sizeof(shown)), len);
    LOGI("######## %s OK. \n", "dev_data_down");
    return -1;
}
