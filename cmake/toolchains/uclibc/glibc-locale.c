/* libstdc++'s locale support (the facets behind iostreams, which
 * GoogleTest uses) as Debian's glibc-built libstdc++.a calls it: glibc's
 * per-thread locale functions, and glibc's layout of a locale handle, whose
 * character class and case tables libstdc++ reads directly.
 *
 * This uClibc-ng is built without locales: every process runs in the "C"
 * locale. So there is one handle, named by "C", "POSIX" and "" (the
 * environment's choice), with the tables of the C locale in glibc's form,
 * and each function forwards to the C library's locale-free form. Added to
 * libc.a by the sysroot recipe; only programs that use locales link it. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <langinfo.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>
#include <wctype.h>

/* glibc's character classes, little-endian (libstdc++'s ctype<char> masks;
 * glibcxx-compat.h gives C++ code the same values). */
enum {
    G_UPPER = 1 << 8, G_LOWER = 1 << 9, G_ALPHA = 1 << 10, G_DIGIT = 1 << 11,
    G_XDIGIT = 1 << 12, G_SPACE = 1 << 13, G_PRINT = 1 << 14, G_GRAPH = 1 << 15,
    G_BLANK = 1 << 0, G_CNTRL = 1 << 1, G_PUNCT = 1 << 2, G_ALNUM = 1 << 3
};

/* glibc's struct __locale_struct: 13 categories. */
struct glibc_locale {
    void *locales[13];
    const unsigned short *ctype_b;     /* indexed -128..255 */
    const int *ctype_tolower;
    const int *ctype_toupper;
    const char *names[13];
};

static unsigned short class_table[384];
static int lower_table[384];
static int upper_table[384];
static struct glibc_locale c_locale;

/* The C locale: ASCII classes, nothing above 127 (nor for the negative
 * values of a signed char). Filled when the handle is first asked for,
 * which may be before constructors of this file would run (libstdc++'s
 * iostreams start from static constructors of their own). */
static pthread_once_t c_locale_once = PTHREAD_ONCE_INIT;

static void c_locale_init(void)
{
    int c, i;
    for (c = -128; c < 256; c++) {
        unsigned short m = 0;
        if (c >= 0 && c < 128) {
            m |= isupper(c) ? G_UPPER : 0;
            m |= islower(c) ? G_LOWER : 0;
            m |= isalpha(c) ? G_ALPHA : 0;
            m |= isdigit(c) ? G_DIGIT : 0;
            m |= isxdigit(c) ? G_XDIGIT : 0;
            m |= isspace(c) ? G_SPACE : 0;
            m |= isprint(c) ? G_PRINT : 0;
            m |= isgraph(c) ? G_GRAPH : 0;
            m |= isblank(c) ? G_BLANK : 0;
            m |= iscntrl(c) ? G_CNTRL : 0;
            m |= ispunct(c) ? G_PUNCT : 0;
            m |= isalnum(c) ? G_ALNUM : 0;
        }
        class_table[c + 128] = m;
        lower_table[c + 128] = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
        upper_table[c + 128] = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    }
    c_locale.ctype_b = class_table + 128;
    c_locale.ctype_tolower = lower_table + 128;
    c_locale.ctype_toupper = upper_table + 128;
    for (i = 0; i < 13; i++)
        c_locale.names[i] = "C";
}

void *__newlocale(int mask, const char *name, void *base)
{
    (void)mask;
    (void)base;
    if (name != NULL && (name[0] == '\0' || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0)) {
        pthread_once(&c_locale_once, c_locale_init);
        return &c_locale;
    }
    errno = ENOENT;
    return NULL;
}

void *__duplocale(void *locale)
{
    (void)locale;
    pthread_once(&c_locale_once, c_locale_init);
    return &c_locale;
}
void __freelocale(void *locale) { (void)locale; }
void *__uselocale(void *locale)
{
    (void)locale;
    pthread_once(&c_locale_once, c_locale_init);
    return &c_locale;
}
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
