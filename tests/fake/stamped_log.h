// Captures the console log of the test process with the moment each entry
// was written, for rules about the time between two log lines of the
// daemon (what no peer can see, such as a connect the system refused).
//
// The log goes to one end of a Unix datagram socket pair: each entry is
// one write call, so one datagram, and the kernel stamps it (SO_TIMESTAMPNS)
// in the writer's call, so a reader that runs late cannot shift the stamp.
// A writer waits when the reader is behind; nothing is lost. One thread
// reads for as long as the object lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

class StampedLog {
public:
    struct Entry {
        int64_t real_ms;   // the real monotonic clock (clock_mono_ms) at the write
        std::string text;  // the message, without prefix and closing reset
    };

    StampedLog();
    ~StampedLog();
    StampedLog(const StampedLog &) = delete;
    StampedLog &operator=(const StampedLog &) = delete;

    // The entries read so far, in the order written.
    std::vector<Entry> entries() const;
    // The messages as LogCapture::messages gives them: one after another,
    // each followed by '\x1f'.
    std::string messages() const;

private:
    void read_loop();

    int read_fd_ = -1;
    int write_fd_ = -1;
    int previous_fd_ = -1;
    // CLOCK_REALTIME minus CLOCK_MONOTONIC when the capture started, in
    // milliseconds: the stamps are on the wall clock.
    int64_t wall_minus_mono_ms_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;  // guards entries_
    std::vector<Entry> entries_;
    std::thread thread_;
};

}  // namespace fake
