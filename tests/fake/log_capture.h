// Captures the console log of the test process into a temporary file for as
// long as the object lives.
#pragma once

#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged since the capture started.
    std::string text() const;
    // The messages only: every entry's colour prefix, "[TREL] [...](pid): "
    // and closing reset removed, one message after another.
    std::string messages() const;
    // Whether any message contains needle.
    bool contains(const std::string &needle) const;

private:
    int fd_;
    int previous_fd_;
};
