// Fuzzes the configuration reader: arbitrary configuration files, looked up
// (conf_scan_text) with the sections and keys the daemon asks for and with
// output buffers of every small size, then loaded whole from the path
// (conf_load), checked and digested.
//
// Input layout (FuzzedDataProvider takes numbers from the end): the last
// byte picks the setting, the one before the output buffer size (1..256),
// the one before that unused (it said whether a default was passed, when
// the lookup applied defaults; kept so that stored inputs keep their
// meaning), the one before that
// what stands at the path (FileKind: the file, nothing, a directory, a file
// too large, one others may write, one of another user); the rest is the
// file.
//
// The file lives in memory (a scratch file under /dev/shm, fuzz_util.h), so
// a run costs no disk.
//
// Checked beyond the sanitizers: the lookup's result is 0 or -1, 0 exactly
// when it wrote the buffer, a written buffer is terminated inside its size;
// the whole load keeps every value terminated inside its setting's size,
// and its check and digest run over it.
#include <algorithm>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "conf.h"
#include "fuzz_util.h"

namespace {

struct Setting {
    const char *section;
    const char *key;
    const char *default_str;
};

// The five connection settings, plus odd names the loose matching must
// survive (empty names match every line).
const Setting kSettings[] = {
    {"Dev", "PIN", ""},          {"Dev", "SN", ""},          {"Protool", "KEY", ""},
    {"Protool", "SERVER", "127.0.0.1"}, {"Protool", "PORT", "6033"}, {"", "", "d"},
    {"[", "=", "default"},
};

const char kMissingPath[] = "/nonexistent/plug-conf-fuzz.conf";

// What stands at the configuration path.
enum FileKind {
    kRegular,     // the input, a file of the daemon's user, mode 0600
    kMissing,     // nothing
    kDirectory,   // a directory
    kTooLarge,    // the input followed by zero bytes, one more than kConfFileMax
    kOthersWrite, // the input, writable by other users
    kForeign,     // the input, owned by another user (when run as root)
    kKinds
};

fuzz::ScratchFile *scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    scratch = new fuzz::ScratchFile("plug_conf_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const Setting &s = kSettings[in.ConsumeIntegralInRange<size_t>(
        0, sizeof(kSettings) / sizeof(kSettings[0]) - 1)];
    const size_t out_size = in.ConsumeIntegralInRange<size_t>(1, 256);
    const bool with_default = in.ConsumeBool();
    const FileKind kind = static_cast<FileKind>(in.ConsumeIntegralInRange<int>(0, kKinds - 1));
    const std::string file = in.ConsumeRemainingBytesAsString();
    scratch->write_all(reinterpret_cast<const uint8_t *>(file.data()), file.size());
    const char *path = scratch->path();
    if (kind == kMissing)
        path = kMissingPath;
    else if (kind == kDirectory)
        path = scratch->dir();
    else if (kind == kTooLarge && truncate(path, kConfFileMax + 1) != 0)
        abort();
    // Others may write it, or it belongs to another user (as root only):
    // the reader reads it and warns once.
    fchmod(scratch->fd(), kind == kOthersWrite ? 0666 : 0600);
    if (geteuid() == 0)
        fchown(scratch->fd(), kind == kForeign ? 65534 : 0, static_cast<gid_t>(-1));
    (void)with_default;  // kept so that the input layout stays as it was

    // Exactly out_size bytes so that AddressSanitizer sees any write past it.
    std::unique_ptr<char[]> out(new char[out_size]);
    memset(out.get(), 0x5A, out_size);
    ConfScan scan{};
    const int rc = conf_scan_text(file.data(), file.size(), s.section, s.key, out.get(), out_size,
                                  &scan);
    if (rc != 0 && rc != -1)
        abort();
    const bool untouched =
        std::all_of(out.get(), out.get() + out_size, [](char c) { return c == 0x5A; });
    if (!untouched && memchr(out.get(), '\0', out_size) == nullptr)
        abort();
    if ((rc == 0) == untouched)
        abort();

    // The whole load, its check and digest over the same file.
    static ConfLoad load;
    conf_load(path, &load);
    for (int i = 0; i < kSettingCount; i++) {
        if (memchr(load.values[i], '\0', kConfSettings[i].size) == nullptr)
            abort();
    }
    conf_check(load, false, [](void *, int, bool, const char *) {}, nullptr);
    char digest[kConfDigestTextSize];
    conf_digest(load, digest);
    return 0;
}
