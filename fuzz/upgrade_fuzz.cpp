// Fuzzes the upgrade document parsers with arbitrary texts.
//
// Input: byte 0 picks the parser (even: notice, odd: command); the rest is
// the document text (cut at the first zero byte, as the dispatcher's
// NUL-terminated document would be).
//
// Checked beyond the sanitizers: the result lies in the parser's range (0
// to -5 for a notice, 0 to -14 for a command, or -15 for a value too long
// for its field); every text field of upgrade_task stays terminated inside
// its size; a notice never touches the download fields; a missing or
// unparsable text changes nothing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugupgrade.h"
#include "plugupgrade_for_test.h"

namespace {

bool terminated(const char *field, size_t size) { return memchr(field, '\0', size) != nullptr; }

void check_fields()
{
    const UpgradeTask &t = upgrade_task;
    if (!terminated(t.pluginID, sizeof(t.pluginID)) ||
        !terminated(t.fromVersion, sizeof(t.fromVersion)) ||
        !terminated(t.toVersion, sizeof(t.toVersion)) ||
        !terminated(t.mDownloadServer, sizeof(t.mDownloadServer)) ||
        !terminated(t.mDownloadUrl, sizeof(t.mDownloadUrl)) ||
        !terminated(t.fileMD5, sizeof(t.fileMD5)) || !terminated(t.token, sizeof(t.token)))
        abort();
}

}  // namespace

// LLVMFuzzerInitialize (the console log off): fuzz/quiet_initialize.cpp.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool command = data[0] & 1;
    // A heap copy of exactly the text and its zero, so that a read past the
    // end is seen.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t len = strlen(text.c_str());
    char *doc = new char[len + 1];
    memcpy(doc, text.c_str(), len + 1);

    const UpgradeTask before = upgrade_task;
    const int rc = command ? parse_upgrade_command(doc) : parse_upgrade_notice(doc);
    delete[] doc;

    if (rc > 0 || (rc < (command ? -14 : -5) && rc != kUpgradeErrTooLong))
        abort();
    check_fields();
    if ((rc == -1 || rc == -2) && memcmp(&before, &upgrade_task, sizeof(before)) != 0)
        abort();
    if (!command) {
        const UpgradeTask &t = upgrade_task;
        if (strcmp(before.mDownloadServer, t.mDownloadServer) != 0 ||
            before.mDownloadPort != t.mDownloadPort ||
            strcmp(before.mDownloadUrl, t.mDownloadUrl) != 0 ||
            before.fileLength != t.fileLength || strcmp(before.fileMD5, t.fileMD5) != 0 ||
            strcmp(before.token, t.token) != 0)
            abort();
    }
    return 0;
}
