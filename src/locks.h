// locks: the lock annotations that clang's thread-safety analysis checks,
// and PlugMutex, the pthread mutex they can be put on. The lowest room:
// it includes nothing of the daemon's own.
#pragma once

#include <ctime>
#include <pthread.h>

// ---- Locks -----------------------------------------------------------------

// What guards a shared field is written beside it as an annotation that
// clang's thread-safety analysis (-Wthread-safety) checks: a field
// GUARDED_BY(m) touched without m held, a routine that REQUIRES(m) called
// without it, a lock taken twice or left held on one return path is an
// error in the clang build that scripts/test.sh runs. Other compilers see
// nothing: the macros are empty there.
#if defined(__clang__)
#define PLUG_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLUG_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(name) PLUG_THREAD_ANNOTATION(capability(name))
#define GUARDED_BY(m) PLUG_THREAD_ANNOTATION(guarded_by(m))
#define REQUIRES(...) PLUG_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PLUG_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLUG_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) PLUG_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For the few routines that touch guarded fields while no other thread can
// (before the threads start, after they ended); each says why where it is
// used.
#define NO_THREAD_SAFETY_ANALYSIS PLUG_THREAD_ANNOTATION(no_thread_safety_analysis)

// A pthread mutex that the analysis knows: neither pthread_mutex_t nor
// libstdc++'s std::mutex carries the annotations. It stays a pthread mutex
// because the daemon's bounded waits use condition variables on the
// monotonic clock (clock_cond_init), which std::condition_variable does
// not offer. Ready from static initialisation on, like
// PTHREAD_MUTEX_INITIALIZER; init and destroy serve the locks that are
// created and destroyed with what they guard. Any thread.
class CAPABILITY("mutex") PlugMutex {
public:
    // The result of pthread_mutex_init.
    int init() { return pthread_mutex_init(&mutex_, nullptr); }
    void destroy() { pthread_mutex_destroy(&mutex_); }
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&mutex_); }
    // pthread_cond_timedwait on cond with this mutex, which is held again
    // on return: 0 when woken, ETIMEDOUT once deadline (on cond's clock)
    // has passed.
    int timed_wait(pthread_cond_t *cond, const struct timespec *deadline) REQUIRES(this)
    {
        return pthread_cond_timedwait(cond, &mutex_, deadline);
    }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};
