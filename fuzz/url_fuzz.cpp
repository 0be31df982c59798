// Fuzzes the splitting of the download URL of an upgrade command into host,
// port and path, against a model of the splitting rules.
//
// Input: the URL text (cut at the first zero byte). It is placed as "url"
// into an otherwise complete command, built with cJSON so that any text is
// escaped correctly.
//
// The model: the host starts after the first "://" (none: -10); the first
// ':' after that starts the port, which ends at the next '/' (none: -8;
// more than 7 characters: -7; the number is atoi of the text); without a
// ':' the port is 80 and the host ends at the first '/' (none: -9); the path
// is the rest from that '/'; a host of 32 characters or more gives -11.
// URLs of up to 127 characters are compared with the model, result and
// fields; longer ones only have to leave every field terminated.
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugupgrade.h"
#include "plugupgrade_for_test.h"

namespace {

struct Split {
    int rc;
    std::string host;
    int port;
    std::string path;
};

Split model_split(const std::string &url)
{
    Split s{0, "", 0, ""};
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return s.rc = -10, s;
    const size_t host = scheme + 3;
    const size_t colon = url.find(':', host);
    size_t slash;
    if (colon != std::string::npos) {
        slash = url.find('/', colon + 1);
        if (slash == std::string::npos)
            return s.rc = -8, s;
        const std::string port = url.substr(colon + 1, slash - colon - 1);
        if (port.size() > 7)
            return s.rc = -7, s;
        s.port = atoi(port.c_str());
        s.host = url.substr(host, colon - host);
    } else {
        s.port = 80;
        slash = url.find('/', host);
        if (slash == std::string::npos)
            return s.rc = -9, s;
        s.host = url.substr(host, slash - host);
    }
    s.path = url.substr(slash);
    if (s.host.size() >= 32)
        return s.rc = -11, s;
    return s;
}

}  // namespace

// LLVMFuzzerInitialize (the console log off): fuzz/quiet_initialize.cpp.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string raw(reinterpret_cast<const char *>(data), size);
    const std::string url(raw.c_str());

    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "pluginID", "plug");
    cJSON_AddStringToObject(doc, "fromVersion", "1.0.0");
    cJSON_AddStringToObject(doc, "toVersion", "1.0.1");
    cJSON_AddStringToObject(doc, "url", url.c_str());
    cJSON_AddNumberToObject(doc, "fileLength", 4096);
    cJSON_AddStringToObject(doc, "fileMD5", "0123456789abcdef0123456789abcdef");
    cJSON_AddStringToObject(doc, "token", "t");
    char *text = cJSON_PrintUnformatted(doc);
    cJSON_Delete(doc);
    if (text == nullptr)
        abort();
    const int rc = parse_upgrade_command(text);
    cJSON_free(text);

    const UpgradeTask &t = upgrade_task;
    if (memchr(t.mDownloadServer, '\0', sizeof(t.mDownloadServer)) == nullptr ||
        memchr(t.mDownloadUrl, '\0', sizeof(t.mDownloadUrl)) == nullptr)
        abort();
    if (url.size() > 127)
        return 0;
    const Split want = model_split(url);
    if (rc != want.rc)
        abort();
    if (rc == 0 && (want.host != t.mDownloadServer || want.port != t.mDownloadPort ||
                    want.path != t.mDownloadUrl))
        abort();
    return 0;
}
