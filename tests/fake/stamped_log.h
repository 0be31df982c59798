// Captures the console log of the test process with the moment each entry
// was written, for rules about the time between two log lines of the
// daemon (what no peer can see, such as a connect the system refused).
//
// The log goes to a UDP socket connected to a reader on 127.0.0.1: each
// entry is one write call, so one datagram, and the kernel stamps it
// (SO_TIMESTAMPNS) in the writer's call, which never waits for the reader,
// so neither a late reader nor a busy log can shift a stamp. A datagram the
// full receive buffer had to drop is counted (SO_RXQ_OVFL): a rule read
// from the log is judged only on a whole log. One thread reads for as long
// as the object lives.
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
    // Whether entries were lost (the reader fell behind a full buffer).
    bool lost() const { return dropped_.load() != 0; }

private:
    void read_loop();

    int read_fd_ = -1;
    int write_fd_ = -1;
    int previous_fd_ = -1;
    // CLOCK_REALTIME minus CLOCK_MONOTONIC when the capture started, in
    // milliseconds: the stamps are on the wall clock.
    int64_t wall_minus_mono_ms_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> dropped_{0};
    mutable std::mutex lock_;  // guards entries_
    std::vector<Entry> entries_;
    std::thread thread_;
};

}  // namespace fake
