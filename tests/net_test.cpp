// The network helper: the host lookup, sockets above the standard
// descriptors, and the bounded connect that a stop ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "net.h"
#include "fake/loopback_peer.h"
#include "fake/resolver.h"

namespace {

// The lookup grows its buffer until the answer fits: a name with many
// addresses (a round-robin name of a large platform) resolves like a name
// with one, and an answer larger than the largest buffer fails rather than
// growing without end.
TEST(NetResolve, GrowsItsBufferUntilTheAnswerFits)
{
    struct Case {
        const char *name;
        int addresses;
        int rc;
        bool grew;  // the first buffer was too small
    } cases[] = {
        {"one address", 1, 0, false},
        {"300 addresses", 300, 0, true},
        {"the largest name server answer", 4096, 0, true},
        {"more than the largest buffer holds", 40000, kNetResolveFailed, true},
    };
    for (const Case &c : cases) {
        fake::ManyAddressesResolver resolver(c.addresses);
        NetAddress found;
        int h_err = -7;
        EXPECT_EQ(net_resolve(fake::kManyAddressesName, &found, &h_err), c.rc) << c.name;
        EXPECT_EQ(fake::many_addresses_erange.load() > 0, c.grew) << c.name;
        EXPECT_LE(fake::many_addresses_largest.load(), kNetResolveBufMax) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(h_err, 0) << c.name;
            EXPECT_EQ(found.ipv4, htonl(INADDR_LOOPBACK)) << c.name;
            EXPECT_STREQ(found.name, fake::kManyAddressesName) << c.name;
        }
    }
}

// Every other name goes to the real resolver: a dotted address needs no
// query, an impossible name fails with the resolver's reason.
TEST(NetResolve, DottedAddressesAndFailures)
{
    NetAddress found;
    int h_err = -7;
    ASSERT_EQ(net_resolve("127.0.0.1", &found, &h_err), 0);
    EXPECT_EQ(found.ipv4, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(found.name, "127.0.0.1");
    EXPECT_EQ(h_err, 0);

    // A label longer than 63 characters fails in the resolver itself.
    const std::string bad = std::string(70, 'a') + ".invalid";
    EXPECT_EQ(net_resolve(bad.c_str(), &found, &h_err), kNetResolveFailed);
    EXPECT_NE(h_err, 0);
    EXPECT_STRNE(net_resolve_error(h_err), "");
    EXPECT_EQ(net_resolve(nullptr, &found, nullptr), kNetResolveFailed);
}

// A worker started with standard descriptors closed gets its sockets above
// them: not on 0 (read as "no socket"), nor on 2 (where the C library
// writes), and close-on-exec.
TEST(NetSocket, NeverOnAStandardDescriptor)
{
    const int saved_in = dup(0);
    const int saved_err = dup(2);
    ASSERT_GE(saved_in, 0);
    ASSERT_GE(saved_err, 0);
    close(0);
    close(2);
    const int first = net_socket();
    const int second = net_socket();
    const bool zero_free = fcntl(0, F_GETFD) == -1;
    const bool two_free = fcntl(2, F_GETFD) == -1;
    const int first_flags = first >= 0 ? fcntl(first, F_GETFD) : -1;
    dup2(saved_in, 0);
    dup2(saved_err, 2);
    close(saved_in);
    close(saved_err);
    EXPECT_GE(first, kNetFdFloor);
    EXPECT_GE(second, kNetFdFloor);
    EXPECT_TRUE(zero_free);
    EXPECT_TRUE(two_free);
    EXPECT_NE(first_flags & FD_CLOEXEC, 0);
    if (first >= 0)
        close(first);
    if (second >= 0)
        close(second);
}

// The connect's three endings: a refused one at once, one to a server that
// never answers at its bound, and one in progress at a stop, within a tenth
// of a second or so; a stop already given refuses to start. The descriptor
// keeps its blocking mode.
TEST(NetConnect, BoundedAndEndedByAStop)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    LoopbackPeer closed;
    const int closed_port = closed.port();
    closed.stop_listening();
    int fd = net_socket();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(net_connect(fd, loopback, closed_port, 1000, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    fd = net_socket();
    EXPECT_EQ(net_connect(fd, loopback, silent.port(), 200, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(fd);

    std::atomic<int32_t> stop{0};
    fd = net_socket();
    int rc = 0, err = 0;
    std::thread connecting([&] {
        rc = net_connect(fd, loopback, silent.port(), 60000, &stop);
        err = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stopped_at = std::chrono::steady_clock::now();
    stop = 1;
    connecting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_EQ(net_connect(fd, loopback, silent.port(), 60000, &stop), -1);
    EXPECT_EQ(errno, ECANCELED);
    close(fd);
}

}  // namespace
