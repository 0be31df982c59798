/* Names that Debian's glibc-built libstdc++.a calls and uClibc-ng 1.0.35
 * lacks. The sysroot recipe adds this object to libc.a. The daemon's own
 * code calls none of them; they are reached through libstdc++'s threads,
 * exceptions and strings, which the unit tests use. */
#define _GNU_SOURCE
#include <errno.h>
#include <langinfo.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <wchar.h>
#include <wctype.h>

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

#ifndef __UCLIBC_HAS_LOCALE__
/* libstdc++'s locale facets (iostreams, which GoogleTest uses) call glibc's
 * per-thread locale functions. This uClibc-ng is built without locales:
 * every process runs in the "C" locale, so there is one locale handle,
 * only "C" and "POSIX" (and "", the environment's choice) name it, and
 * each function forwards to the C library's locale-free form. */
static char c_locale;

void *__newlocale(int mask, const char *name, void *base)
{
    (void)mask;
    (void)base;
    if (name != NULL && (name[0] == '\0' || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0))
        return &c_locale;
    errno = ENOENT;
    return NULL;
}

void *__duplocale(void *locale) { (void)locale; return &c_locale; }
void __freelocale(void *locale) { (void)locale; }
void *__uselocale(void *locale) { (void)locale; return &c_locale; }
size_t __ctype_get_mb_cur_max(void) { return MB_CUR_MAX; }

char *__nl_langinfo_l(nl_item item, void *locale) { (void)locale; return nl_langinfo(item); }
int __strcoll_l(const char *a, const char *b, void *locale) { (void)locale; return strcoll(a, b); }
size_t __strxfrm_l(char *to, const char *from, size_t n, void *locale)
{
    (void)locale;
    return strxfrm(to, from, n);
}
int __wcscoll_l(const wchar_t *a, const wchar_t *b, void *locale) { (void)locale; return wcscoll(a, b); }
size_t __wcsxfrm_l(wchar_t *to, const wchar_t *from, size_t n, void *locale)
{
    (void)locale;
    return wcsxfrm(to, from, n);
}
wint_t __towupper_l(wint_t c, void *locale) { (void)locale; return towupper(c); }
wint_t __towlower_l(wint_t c, void *locale) { (void)locale; return towlower(c); }
wctype_t __wctype_l(const char *name, void *locale) { (void)locale; return wctype(name); }
int __iswctype_l(wint_t c, wctype_t type, void *locale) { (void)locale; return iswctype(c, type); }
double __strtod_l(const char *text, char **end, void *locale) { (void)locale; return strtod(text, end); }
float __strtof_l(const char *text, char **end, void *locale) { (void)locale; return strtof(text, end); }
long double strtold_l(const char *text, char **end, void *locale)
{
    (void)locale;
    return strtold(text, end);
}
size_t __strftime_l(char *to, size_t n, const char *format, const struct tm *tm, void *locale)
{
    (void)locale;
    return strftime(to, n, format, tm);
}
size_t __wcsftime_l(wchar_t *to, size_t n, const wchar_t *format, const struct tm *tm, void *locale)
{
    (void)locale;
    return wcsftime(to, n, format, tm);
}

/* Character set conversion for std::codecvt: none besides the C locale's
 * own, which needs no iconv. Opening any conversion fails as iconv_open
 * does for one it does not support. */
void *iconv_open(const char *to, const char *from)
{
    (void)to;
    (void)from;
    errno = EINVAL;
    return (void *)-1;
}
size_t iconv(void *cd, char **in, size_t *in_left, char **out, size_t *out_left)
{
    (void)cd; (void)in; (void)in_left; (void)out; (void)out_left;
    errno = EBADF;
    return (size_t)-1;
}
int iconv_close(void *cd) { (void)cd; errno = EBADF; return -1; }
#endif
