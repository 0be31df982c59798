// net: the one host lookup, the one way a socket is made and the one
// bounded connect, shared by the transport, the download and the
// configuration check, so a name the check accepts is a name the daemon
// resolves. The lookup goes through the environment's resolver (env.h).
//
// Threads: any thread; the helper keeps no state (each lookup has its own
// buffer, and the stop word of a connect is the caller's atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "log.h"

// ---- Network ---------------------------------------------------------------

// The lowest descriptor a socket of the daemon holds. Descriptors 0 to 2
// are the standard ones, and a worker started with one of them closed gets
// its next socket there: on 0 the transport's and the download's records
// read it as "no socket" (never connected, never closed), on 1 every console
// log entry would be written into the platform's connection, on 2 whatever
// the C library reports. So a socket below the floor is moved above the
// standard descriptors, for every caller.
constexpr int kNetFdFloor = 3;

// The lookup's work buffer: it starts at kNetResolveBufStart bytes and is
// doubled while the resolver says ERANGE, up to kNetResolveBufMax. The
// largest answer a name server can give (64 KiB, some 4000 addresses)
// fits the largest buffer with its pointers and aliases, so any name the
// resolver can answer is resolved whole, however many addresses it has.
constexpr size_t kNetResolveBufStart = 2048;
constexpr size_t kNetResolveBufMax = 256 * 1024;

// Results of net_resolve.
constexpr int kNetResolveFailed = -1;     // the lookup failed (*h_err says why)
constexpr int kNetResolveNoAddress = -2;  // answered without an IPv4 address

// What a lookup found: the first IPv4 address and the official name. The
// name is kept up to kLogFieldMax + 3 bytes, enough for log_escape to show
// it as it would show the whole name.
struct NetAddress {
    uint32_t ipv4;                 // network order
    char name[kLogFieldMax + 4];   // official name of the answer, terminated
};

// Looks host up (a dotted IPv4 address or a host name, gethostbyname's
// semantics) through the environment's resolver, growing the work buffer
// as described above; reentrant, so the transport and the download may
// resolve at the same time. Nothing is logged. host and out are the
// caller's; h_err may be null.
//   0                     resolved; *out filled
//   kNetResolveFailed     host null, no answer, no memory for the buffer,
//                         or an answer larger than kNetResolveBufMax;
//                         *h_err holds the resolver's reason (0 when none)
//   kNetResolveNoAddress  the answer holds no IPv4 address
int net_resolve(const char *host, NetAddress *out, int *h_err);
// Text of a lookup failure's reason (hstrerror), for messages.
const char *net_resolve_error(int h_err);

// Creates an IPv4 TCP socket, close-on-exec, at kNetFdFloor or above (one
// that lands below is moved). The descriptor, or -1 with errno set.
int net_socket();

// Connects fd to ipv4:port (ipv4 in network order, port 0 to 65535 or the
// connect fails with EINVAL) within timeout_ms real milliseconds. The wait
// looks at *stop (may be null) every tenth of a second: once it is not 0,
// a connect in progress ends, and none starts. The descriptor's blocking
// mode is as it was afterwards. Any thread.
//   0   connected
//  -1   failed, errno says why: ETIMEDOUT for the time-out, ECANCELED for a
//       stop, else the connect's own error
int net_connect(int fd, uint32_t ipv4, int port, int64_t timeout_ms,
                const std::atomic<int32_t> *stop);
