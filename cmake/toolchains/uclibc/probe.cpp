// The uClibc sysroot's probe: threads, a name lookup and C++ containers
// must link from the sysroot and the compiler's own directory alone and run
// under QEMU, printing "probe 7".
#include <netdb.h>
#include <pthread.h>
#include <cstdio>
#include <vector>
static void *run(void *arg) { static_cast<std::vector<int> *>(arg)->push_back(7); return nullptr; }
int main() {
    std::vector<int> v;
    pthread_t t;
    if (pthread_create(&t, nullptr, run, &v) != 0 || pthread_join(t, nullptr) != 0) return 1;
    struct addrinfo *a = nullptr;
    if (getaddrinfo("127.0.0.1", nullptr, nullptr, &a) != 0) return 2;
    freeaddrinfo(a);
    std::printf("probe %d\n", v.at(0));
    return 0;
}
