// A resolver for the environment record (PlugEnv::resolve) that knows one name
// with many addresses, as a round-robin name of a large platform has: the
// tests cannot add such a name to the machine's hosts file, and the real
// resolver answers every other name. It keeps gethostbyname_r's contract,
// including ERANGE when the caller's buffer is too small for the answer, and
// lays the answer out in the buffer as the C library does (name, alias and
// address pointer lists, addresses), so the room it asks for is the room a
// real answer of that many addresses takes. Every address is a loopback
// one, 127.0.0.1 first, so whatever connects to the name stays on the
// machine and reaches the test's own peer.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "fake/environment.h"

namespace fake {

// The name, and how many addresses it has (set before installing).
constexpr char kManyAddressesName[] = "many-addresses.plug.test";
inline std::atomic<int> many_addresses{300};
// Lookups of the name answered with ERANGE, and the largest buffer offered.
inline std::atomic<int> many_addresses_erange{0};
inline std::atomic<size_t> many_addresses_largest{0};

// Bytes the answer for n addresses takes in the caller's buffer.
inline size_t many_addresses_room(int n)
{
    return sizeof(char *)                                   // alias list: its end
           + (static_cast<size_t>(n) + 1) * sizeof(char *)  // address list
           + static_cast<size_t>(n) * 4                     // the addresses
           + sizeof(kManyAddressesName) + sizeof(char *);   // name, alignment
}

inline int many_addresses_resolve(const char *name, struct hostent *entry, char *buf,
                                  size_t size, struct hostent **result, int *h_err)
{
    if (strcmp(name, kManyAddressesName) != 0)
        return gethostbyname_r(name, entry, buf, size, result, h_err);
    *result = nullptr;
    const int n = many_addresses.load();
    size_t prev = many_addresses_largest.load();
    while (size > prev && !many_addresses_largest.compare_exchange_weak(prev, size)) {
    }
    if (size < many_addresses_room(n)) {
        many_addresses_erange++;
        *h_err = NETDB_INTERNAL;
        return ERANGE;
    }
    char **aliases = reinterpret_cast<char **>(buf);
    aliases[0] = nullptr;
    char **list = aliases + 1;
    unsigned char *addrs = reinterpret_cast<unsigned char *>(list + n + 1);
    for (int i = 0; i < n; i++) {
        // 127.0.0.1, then 127.0.1.0, 127.0.1.1, ...: all on the loopback.
        const unsigned v = i == 0 ? 1u : 256u + static_cast<unsigned>(i);
        unsigned char *a = addrs + 4 * i;
        a[0] = 127;
        a[1] = static_cast<unsigned char>(v >> 16);
        a[2] = static_cast<unsigned char>(v >> 8);
        a[3] = static_cast<unsigned char>(v);
        list[i] = reinterpret_cast<char *>(a);
    }
    list[n] = nullptr;
    char *text = reinterpret_cast<char *>(addrs + 4 * n);
    memcpy(text, kManyAddressesName, sizeof(kManyAddressesName));
    entry->h_name = text;
    entry->h_aliases = aliases;
    entry->h_addrtype = AF_INET;
    entry->h_length = 4;
    entry->h_addr_list = list;
    *result = entry;
    *h_err = 0;
    return 0;
}

// Installs the resolver for the life of the object; the counters start at 0.
struct ManyAddressesResolver {
    explicit ManyAddressesResolver(int addresses = 300)
    {
        many_addresses = addresses;
        many_addresses_erange = 0;
        many_addresses_largest = 0;
        edit_env([](PlugEnv &h) { h.resolve = many_addresses_resolve; });
    }
    ~ManyAddressesResolver()
    {
        edit_env([](PlugEnv &h) { h.resolve = nullptr; });
    }
    ManyAddressesResolver(const ManyAddressesResolver &) = delete;
    ManyAddressesResolver &operator=(const ManyAddressesResolver &) = delete;
};

}  // namespace fake
