// The network helper. It keeps no state: each lookup has its own buffer,
// and the stop word of a connect is the caller's atomic.
#include "net.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.h"
#include "common.h"
#include "env.h"

// ---- Network ---------------------------------------------------------------

int net_resolve(const char *host, NetAddress *out, int *h_err)
{
    int reason = 0;
    // Failure is the starting answer, so the null host, failed allocation and exhausted buffer
    // paths need no assignment of their own.
    int rc = kNetResolveFailed;
    // Cleared before anything can fail: a caller that gets an error finds address 0 and an empty
    // name, not leftovers of an earlier lookup.
    memset(out, 0, sizeof(*out));
    if (host != nullptr) {
        const auto resolve = plug_env().resolve;
        struct hostent entry;
        struct hostent *result = nullptr;
        // The answer lives in the buffer: a name with many addresses needs
        // more than any fixed size, so the buffer grows until it fits.
        for (size_t size = kNetResolveBufStart; size <= kNetResolveBufMax; size *= 2) {
            // The strings and addresses in entry point into this buffer, which is freed at the end
            // of each pass, so whatever is kept must be copied into *out before leaving the loop
            // body.
            std::unique_ptr<char, decltype(&free)> buf(static_cast<char *>(malloc(size)), free);
            if (buf == nullptr)
                break;
            result = nullptr;
            reason = 0;
            int err = resolve(host, &entry, buf.get(), size, &result, &reason);
            // Doubling from 2048 to 262144 bytes gives at most eight tries; if the last is still
            // too small, the loop ends with rc at kNetResolveFailed.
            if (err == ERANGE)
                continue;
            if (err != 0 || result == nullptr)
                break;
            // The length test guards the copy below, which takes exactly the 4 bytes of out->ipv4.
            if (result->h_addrtype != AF_INET || result->h_length != 4 ||
                result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr) {
                rc = kNetResolveNoAddress;
                break;
            }
            memcpy(&out->ipv4, result->h_addr_list[0], sizeof(out->ipv4));
            text_copy(out->name, result->h_name != nullptr ? result->h_name : "",
                      sizeof(out->name));
            rc = 0;
            break;
        }
    }
    if (h_err != nullptr)
        *h_err = rc == kNetResolveFailed ? reason : 0;
    return rc;
}

const char *net_resolve_error(int h_err) { return hstrerror(h_err); }

int net_socket()
{
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    if (fd < kNetFdFloor) {
        // The duplicate gets the lowest free number from the floor up, so with 3 and 4 in use it
        // becomes 5. The low original is closed even if this fails, and errno is kept across that
        // close.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, kNetFdFloor);
        int saved = errno;
        close(fd);
        errno = saved;
        return moved;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The slice in which a connect looks at its stop word.
constexpr int kNetConnectSliceMs = 100;

// The connect of net_connect on a non-blocking descriptor.
static int net_connect_wait(int fd, const struct sockaddr_in *addr, int64_t timeout_ms,
                            const std::atomic<int32_t> *stop)
{
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr)) == 0)
        return 0;
    // An interrupted connect carries on in the kernel, so EINTR is waited for like EINPROGRESS
    // rather than retried.
    if (errno != EINPROGRESS && errno != EINTR)
        return -1;
    const int64_t deadline = clock_mono_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - clock_mono_ms();
        // When the time is up and a stop is set as well, the time-out is what gets reported.
        if (left <= 0 || (stop != nullptr && stop->load() != 0)) {
            errno = left <= 0 ? ETIMEDOUT : ECANCELED;
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        // With 250 ms left the waits are 100, 100 and 50 ms, so neither a stop nor the deadline is
        // noticed late.
        int n = poll(&p, 1, static_cast<int>(left < kNetConnectSliceMs ? left : kNetConnectSliceMs));
        if ((n < 0 && errno == EINTR) || n == 0)
            continue;
        if (n < 0)
            return -1;
        // A refused connect also wakes the poll; only SO_ERROR tells it from success.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

int net_connect(int fd, uint32_t ipv4, int port, int64_t timeout_ms,
                const std::atomic<int32_t> *stop)
{
    // Tested before the cast to 16 bits, which would turn 65536 into port 0.
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    if (stop != nullptr && stop->load() != 0) {
        errno = ECANCELED;
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = ipv4;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    // The wait is ours (poll), so the connect itself never blocks.
    if ((flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = net_connect_wait(fd, &addr, timeout_ms, stop);
    if ((flags & O_NONBLOCK) == 0) {
        // Restoring the flags may overwrite errno, which the caller needs to learn why the connect
        // failed.
        int saved = errno;
        fcntl(fd, F_SETFL, flags);
        errno = saved;
    }
    return rc;
}
