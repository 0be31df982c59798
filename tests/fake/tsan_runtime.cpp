// Linked into the unit tests of the ThreadSanitizer build only.
//
// The ThreadSanitizer runtime starts a helper thread of its own the first
// time the process creates a thread. Tests that compare the process's thread
// count before and after a connection would count that helper as a thread
// the code under test left behind. Creating (and joining) one thread before
// main lets the helper exist before any test takes its baseline.
#include <thread>

namespace {

struct StartSanitizerHelperThread {
    StartSanitizerHelperThread() { std::thread([] {}).join(); }
} start_sanitizer_helper_thread;

}  // namespace
