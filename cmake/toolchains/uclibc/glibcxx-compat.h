/* Included ahead of every C++ source built against the uClibc-ng sysroot.
 *
 * Debian's libstdc++ headers were configured against glibc and take for
 * granted a few of its functions that uClibc-ng 1.0.35 lacks: quick_exit,
 * at_quick_exit, timespec_get, tmpnam (a legacy function this build leaves
 * out) and the clock-choosing waits pthread_cond_clockwait and
 * pthread_{mutex,rwlock}_clock*lock. Turning off their configuration
 * macros makes the headers leave them out; without the clock-choosing
 * waits, std::condition_variable waits by the system clock. (The daemon's
 * own waits use pthread condition variables on the monotonic clock.)
 *
 * The locale handle type is what libstdc++'s locale header names; uClibc
 * defines it only when built with locales, which this one is not.
 *
 * libstdc++'s ctype<char> masks are the character class bits of the C
 * library's <ctype.h>. Its library code was compiled with glibc's, which
 * lie byte-swapped against uClibc's on a little-endian machine; C++ code
 * gets glibc's too, so that the masks compiled here and in libstdc++.a
 * agree with the tables of glibc-locale.c. (uClibc's <ctype.h> uses these
 * names in C only.) */
#ifndef PLUG_GLIBCXX_COMPAT_H
#define PLUG_GLIBCXX_COMPAT_H
#ifdef __cplusplus
#include <features.h>
#include <bits/c++config.h>
#undef _GLIBCXX_HAVE_AT_QUICK_EXIT
#undef _GLIBCXX_HAVE_QUICK_EXIT
#undef _GLIBCXX_HAVE_TIMESPEC_GET
#undef _GLIBCXX_USE_TMPNAM
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#ifndef __UCLIBC_HAS_LOCALE__
struct __uclibc_locale_struct;
typedef struct __uclibc_locale_struct *__locale_t;
#endif
#include <ctype.h>
#define _ISupper (1 << 8)
#define _ISlower (1 << 9)
#define _ISalpha (1 << 10)
#define _ISdigit (1 << 11)
#define _ISxdigit (1 << 12)
#define _ISspace (1 << 13)
#define _ISprint (1 << 14)
#define _ISgraph (1 << 15)
#define _ISblank (1 << 0)
#define _IScntrl (1 << 1)
#define _ISpunct (1 << 2)
#define _ISalnum (1 << 3)
#endif
#endif
