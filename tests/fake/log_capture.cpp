/*
 * Redirects the process's log to a temporary file for the object's life, then puts the previous
 * descriptor back. text() reads the whole file anew at each call, and messages() and contains()
 * work on that text.
 */
#include "fake/log_capture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "fake/environment.h"

LogCapture::LogCapture()
{
    char path[] = "/tmp/plug-log-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0)
        unlink(path);
    previous_fd_ = fake::set_log_fd(fd_);
}

LogCapture::~LogCapture()
{
    fake::set_log_fd(previous_fd_);
    if (fd_ >= 0)
        close(fd_);
}

std::string LogCapture::text() const
{
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // Reading at an explicit offset leaves the descriptor's own file position alone, which the
        // log's writes depend on.
        ssize_t n = pread(fd_, buf, sizeof(buf), at);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string LogCapture::messages() const
{
    const std::string all = text();
    const std::string reset = "\033[0m\n";
    std::string out;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t start = all.find("): ", pos);
        if (start == std::string::npos)
            break;
        start += 3;
        size_t end = all.find(reset, start);
        if (end == std::string::npos)
            end = all.size();
        // An entry ending in "(7): hello" and the reset yields "hello"; an unfinished last entry
        // runs to the end of the text.
        out.append(all, start, end - start);
        out.push_back('\x1f');  // entry separator
        pos = end + reset.size();
    }
    return out;
}

bool LogCapture::contains(const std::string &needle) const
{
    return text().find(needle) != std::string::npos;
}
