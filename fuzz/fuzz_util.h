// Helpers shared by the fuzz targets: a silent console log and a private
// scratch file that a target rewrites with each input.
//
// Every target runs single-threaded inside libFuzzer's loop unless it says
// otherwise; these helpers keep process-wide state that lives until exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common.h"
#include "env.h"

namespace fuzz {

// Turns the console log off (a negative descriptor: entries are dropped
// before they are formatted): at millions of executions the log would cost
// more than the code under test. PLUG_FUZZ_LOG=1 keeps it, for replaying a
// single crashing input.
inline void quiet_log()
{
    if (getenv("PLUG_FUZZ_LOG") != nullptr)
        return;
    PlugEnv h = plug_env();
    h.log_fd = -1;
    plug_set_env(&h);
}

// A scratch file of this process, created once (mkstemp) under $TMPDIR, or
// else in memory under /dev/shm where there is one (a file system on disk
// would flush it at every close and cost most of the run), or /tmp; removed
// at exit.
class ScratchFile {
public:
    explicit ScratchFile(const char *stem)
    {
        const char *dir = getenv("TMPDIR");
        if (dir == nullptr || *dir == '\0')
            dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::string(dir) + "/" + stem + ".XXXXXX";
        fd_ = mkstemp(&path_[0]);
        if (fd_ < 0) {
            perror("mkstemp");
            abort();
        }
    }
    ~ScratchFile()
    {
        close(fd_);
        unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // Replaces the file's contents with the given bytes.
    void write_all(const uint8_t *data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
            perror("scratch file");
            abort();
        }
    }
    const char *path() const { return path_.c_str(); }
    int fd() const { return fd_; }
    // The directory the file is in.
    const char *dir()
    {
        dir_ = path_.substr(0, path_.rfind('/'));
        return dir_.c_str();
    }

private:
    std::string path_;
    std::string dir_;
    int fd_ = -1;
};

}  // namespace fuzz
