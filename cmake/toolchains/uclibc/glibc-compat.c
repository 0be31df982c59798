/* Names that Debian's glibc-built libstdc++.a calls and uClibc-ng 1.0.35
 * lacks; glibc-locale.c has those of its locale support. The sysroot
 * recipe adds both objects to libc.a, so a program links each only when
 * it needs one of its names. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

/* libstdc++ reads this flag to skip atomic reference counting while a
 * process has one thread. Zero means "may have threads", which is always
 * correct; only the shortcut is lost. */
char __libc_single_threaded = 0;

/* std::thread::hardware_concurrency: the processors this process may run
 * on, or 1 when that cannot be told. */
int get_nprocs(void)
{
    cpu_set_t set;
    int count = 0;
    unsigned i;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    for (i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            count++;
    return count > 0 ? count : 1;
}

/* std::random_device, as glibc defines them: at most 256 bytes from the
 * kernel's random source, waiting for it to be seeded. */
int getentropy(void *buffer, size_t length)
{
    unsigned char *at = buffer;
    if (length > 256) {
        errno = EIO;
        return -1;
    }
    while (length > 0) {
        ssize_t got = getrandom(at, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        at += got;
        length -= (size_t)got;
    }
    return 0;
}

/* glibc's arc4random cannot fail; without a random source this ends the
 * process rather than hand out a predictable number. */
uint32_t arc4random(void)
{
    uint32_t value;
    if (getentropy(&value, sizeof value) != 0)
        abort();
    return value;
}
