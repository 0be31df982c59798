// The configuration file: one read per load, the format's rules, the check.
//
// A load is: open (O_NOFOLLOW | O_NONBLOCK), fstat on the descriptor (type,
// size, owner, mode), read whole into a buffer of the file's size (at most
// kConfFileMax), then every setting is looked up in that buffer by the
// format's rules. The lookup of one key (conf_scan_text) is the format's
// algorithm to the letter; the load runs it once per setting, so each
// setting sees the file exactly as a reader of that key alone would.
#include "conf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "clock.h"
#include "common.h"
#include "net.h"
#include "md5.h"

static const char kLogModule[] = "conf";

#ifndef PLUG_DEFAULT_SERVER
#define PLUG_DEFAULT_SERVER "127.0.0.1"
#endif

// Bytes of the key text the cipher uses (AES-128).
constexpr size_t kCipherKeyBytes = 16;

const ConfSetting kConfSettings[kSettingCount] = {
    {"Dev", "PIN", "", kPinCodeSize, true},
    {"Dev", "SN", "", kSnCodeSize, false},
    {"Protool", "KEY", "", kProtoolKeySize, true},
    {"Protool", "SERVER", PLUG_DEFAULT_SERVER, kLoginServerSize, false},
    {"Protool", "PORT", "6033", kLoginPortSize, false},
    {"Protool", "JITTER", "0", kJitterSize, false},
};
static_assert(kPinCodeSize <= kConfValueMax && kSnCodeSize <= kConfValueMax &&
                  kProtoolKeySize <= kConfValueMax && kLoginServerSize <= kConfValueMax &&
                  kLoginPortSize <= kConfValueMax && kJitterSize <= kConfValueMax,
              "every setting fits a value slot");

int jitter_parse(const char *text)
{
    if (text[0] == '\0' || strlen(text) > 2)
        return -1;
    int value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value <= kJitterMax_s ? value : -1;
}

// ---- Reading the file ----------------------------------------------------------

// The file's bytes, owned for the scope of one load.
struct ConfText {
    char *bytes = nullptr;
    size_t len = 0;
    ~ConfText() { free(bytes); }
};

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Opens and reads the file whole into *text when it is a regular file of at
// most kConfFileMax bytes that neither another user owns nor others may
// write. The type is looked at before the open as well, so a device at the
// path is normally never opened; the open follows no link and does not
// block (a FIFO swapped in meanwhile), and the descriptor is checked again.
// Fills the file fields of *scan; returns scan->file.
static int conf_read_file(const char *path, ConfScan *scan, ConfText *text)
{
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return scan->file = kConfFileNotRegular;
    FdCloser fd{open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        if (errno == ELOOP)
            return scan->file = kConfFileNotRegular;
        scan->open_errno = errno;
        return scan->file = kConfFileMissing;
    }
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return scan->file = kConfFileNotRegular;
    if (static_cast<unsigned long long>(st.st_size) > kConfFileMax)
        return scan->file = kConfFileTooLarge;
    // Strict modes, as sshd keeps them: a file someone else could have
    // written is not read at all. A group-writable one is (firmwares write
    // it so), and the worker and the check say so.
    scan->other_writable = (st.st_mode & S_IWOTH) != 0;
    scan->group_writable = (st.st_mode & S_IWGRP) != 0;
    scan->foreign_owner = st.st_uid != geteuid() && st.st_uid != 0;
    scan->owner_uid = static_cast<unsigned>(st.st_uid);
    if (scan->other_writable || scan->foreign_owner)
        return scan->file = kConfFileUnsafe;
    // The size fstat gave is what is read: a file that grows while it is
    // read is taken as it was at the open.
    const size_t size = static_cast<size_t>(st.st_size);
    text->bytes = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (text->bytes == nullptr) {
        scan->open_errno = ENOMEM;
        return scan->file = kConfFileMissing;
    }
    while (text->len < size) {
        ssize_t n = read(fd.fd, text->bytes + text->len, size - text->len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            scan->open_errno = errno;
            return scan->file = kConfFileMissing;
        }
        if (n == 0)
            break;
        text->len += static_cast<size_t>(n);
    }
    return scan->file = kConfFileRead;
}

// The next line of text from *pos: at most size - 1 characters up to and
// including the newline, terminated; the rest of a longer line is skipped.
// False at the end of the text.
static bool conf_next_line(const char *text, size_t len, size_t *pos, char *buf, size_t size)
{
    size_t n = 0;
    char c = '\0';
    while (*pos < len && n + 1 < size) {
        c = text[(*pos)++];
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    if (n == 0)
        return false;
    if (c != '\n' && n + 1 == size) {
        while (*pos < len && text[(*pos)++] != '\n') {
        }
    }
    return true;
}

// The value of a key line: after the first '=', past spaces (a tab belongs
// to the value), less trailing CR, LF, tab and space. Returns null when the
// line has no '='; *len is 0 for an empty value.
static const char *conf_line_value(char *line, size_t *len)
{
    char *eq = strchr(line, '=');
    if (eq == nullptr)
        return nullptr;
    char *value = eq + 1;
    while (*value == ' ')
        value++;
    size_t n = strlen(value);
    while (n > 0 && (value[n - 1] == '\r' || value[n - 1] == '\n' || value[n - 1] == '\t' ||
                     value[n - 1] == ' '))
        n--;
    value[n] = '\0';
    *len = n;
    return value;
}

static bool is_comment(const char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    return *line == '#';
}

int conf_scan_text(const char *text, size_t len, const char *section, const char *key,
                   char *out, size_t size, ConfScan *scan)
{
    bool in_section = false;
    bool found = false;
    size_t pos = 0;
    char line[kConfLineMax];
    while (conf_next_line(text, len, &pos, line, sizeof(line))) {
        scan->lines++;
        if (is_comment(line))
            continue;
        if (strchr(line, '[') != nullptr) {
            if (in_section)
                break;
            in_section = strstr(line, section) != nullptr;
            if (in_section)
                scan->section_line = scan->lines;
            continue;
        }
        if (!in_section || strstr(line, key) == nullptr)
            continue;
        size_t n = 0;
        const char *value = conf_line_value(line, &n);
        if (value == nullptr)
            break;
        if (n == 0) {
            scan->empty_line = scan->lines;
            continue;
        }
        scan->value_len = text_copy(out, value, size);
        scan->value_line = scan->lines;
        text_copy(scan->value_text, line, sizeof(scan->value_text));
        found = true;
    }
    memset(line, 0, sizeof(line));
    return found ? 0 : -1;
}

// Our line for a refused file, naming why.
static void conf_log_refused(const char *path, const ConfScan &scan)
{
    char why[96];
    if (scan.other_writable && scan.foreign_owner)
        snprintf(why, sizeof(why), "writable by other users and owned by uid %u",
                 scan.owner_uid);
    else if (scan.other_writable)
        snprintf(why, sizeof(why), "writable by other users");
    else
        snprintf(why, sizeof(why), "owned by uid %u, neither the daemon's user nor root",
                 scan.owner_uid);
    LOGE("config file \"%s\" refused: %s; whoever can write it could point the daemon at "
         "another platform. Read as if it did not exist.",
         path, why);
}

// The line for a file that was not read; a refusal once per *logged.
static void conf_log_unread(const char *path, const ConfScan &scan, bool *refusal_logged)
{
    if (scan.file == kConfFileMissing) {
        LOGI("Can not fopen(\"%s\").", path);
    } else if (scan.file == kConfFileNotRegular) {
        LOGI("Can not read(\"%s\"): not a regular file.", path);
    } else if (scan.file == kConfFileUnsafe) {
        if (!*refusal_logged)
            conf_log_refused(path, scan);
        *refusal_logged = true;
    } else {
        LOGI("Can not read(\"%s\"): larger than %u bytes.", path,
             static_cast<unsigned>(kConfFileMax));
    }
}

bool conf_setting_secret(int setting, const ConfScan &scan)
{
    if (kConfSettings[setting].secret)
        return true;
    if (scan.value_line == 0)
        return false;
    return strstr(scan.value_text, kConfSettings[kSettingPin].key) != nullptr ||
           strstr(scan.value_text, kConfSettings[kSettingKey].key) != nullptr;
}

void conf_mask(const char *value, char *out, size_t size)
{
    size_t n = strnlen(value, size - 1);
    memset(out, '*', n);
    out[n] = '\0';
}

const char *conf_value_shown(const char *value, bool secret, char *out, size_t size)
{
    if (secret) {
        conf_mask(value, out, size);
        return out;
    }
    return log_escape(value, strlen(value), out, size);
}

// ---- One load -------------------------------------------------------------------

// A blank or tab followed by '#' or ';': an inline comment, which the
// format does not know, so it would become part of the value.
static bool looks_like_comment(const char *value)
{
    for (const char *p = value; *p != '\0'; p++) {
        if ((*p == ' ' || *p == '\t') && (p[1] == '#' || p[1] == ';'))
            return true;
    }
    return false;
}

static bool looks_quoted(const char *value, size_t len)
{
    return len >= 2 && (value[0] == '"' || value[0] == '\'') && value[len - 1] == value[0];
}

static void conf_note(ConfLoad *load, int kind, int line, const char *name, size_t len)
{
    if (load->note_count >= kConfNotesMax)
        return;
    ConfNote &n = load->notes[load->note_count++];
    n.kind = kind;
    n.line = line;
    if (len >= sizeof(n.name))
        len = sizeof(n.name) - 1;
    memcpy(n.name, name, len);
    n.name[len] = '\0';
}

// Whether a section line opens a section some setting is read from.
static bool section_read(const char *line)
{
    for (const ConfSetting &s : kConfSettings) {
        if (strstr(line, s.section) != nullptr)
            return true;
    }
    return false;
}

// Whether a key line in a section opened by `section_line` holds the key of
// a setting of that section.
static bool key_read(const char *section_line, const char *line)
{
    for (const ConfSetting &s : kConfSettings) {
        if (strstr(section_line, s.section) != nullptr && strstr(line, s.key) != nullptr)
            return true;
    }
    return false;
}

// Whether a section line opens a section that a line above opened already
// (the lookup stops at the end of the first); marks what it opens.
static bool section_repeated(const char *line, bool opened[kSettingCount])
{
    bool repeated = false;
    for (int i = 0; i < kSettingCount; i++) {
        if (strstr(line, kConfSettings[i].section) != nullptr) {
            repeated |= opened[i];
            opened[i] = true;
        }
    }
    return repeated;
}

// The lines nothing reads: section lines that open no section read or one
// read above, key lines of a section read that hold no key of it, key
// lines before any section line.
static void conf_find_strays(const char *text, size_t len, ConfLoad *load)
{
    size_t pos = 0;
    int lineno = 0;
    char line[kConfLineMax];
    char section[kConfLineMax] = "";
    bool opened[kSettingCount] = {};
    while (conf_next_line(text, len, &pos, line, sizeof(line))) {
        lineno++;
        if (is_comment(line))
            continue;
        size_t n = strcspn(line, "\r\n");
        if (strchr(line, '[') != nullptr) {
            text_copy(section, line, sizeof(section));
            if (!section_read(line))
                conf_note(load, kConfNoteUnknownSection, lineno, line, n);
            else if (section_repeated(line, opened))
                conf_note(load, kConfNoteRepeatedSection, lineno, line, n);
            continue;
        }
        const char *p = line + strspn(line, " \t");
        if (*p == '\r' || *p == '\n' || *p == '\0')
            continue;
        size_t k = strcspn(p, "=\r\n");
        while (k > 0 && (p[k - 1] == ' ' || p[k - 1] == '\t'))
            k--;
        if (section[0] == '\0')
            conf_note(load, kConfNoteOutsideSection, lineno, p, k);
        else if (section_read(section) && !key_read(section, line))
            conf_note(load, kConfNoteUnknownKey, lineno, p, k);
    }
    memset(line, 0, sizeof(line));
}

int conf_load(const char *path, ConfLoad *load)
{
    memset(load, 0, sizeof(*load));
    ConfText text;
    conf_read_file(path != nullptr ? path : "", &load->file, &text);
    for (int i = 0; i < kSettingCount; i++) {
        const ConfSetting &s = kConfSettings[i];
        ConfScan &scan = load->scans[i];
        scan = load->file;
        if (load->file.file == kConfFileRead) {
            char whole[kConfLineMax];
            if (conf_scan_text(text.bytes, text.len, s.section, s.key, whole, sizeof(whole),
                               &scan) == 0) {
                text_copy(load->values[i], whole, s.size);
                load->quoted[i] = looks_quoted(whole, strlen(whole));
                load->comment[i] = looks_like_comment(whole);
            }
            memset(whole, 0, sizeof(whole));
        }
        if (scan.value_line == 0)
            text_copy(load->values[i], s.default_str, s.size);
        load->secret[i] = conf_setting_secret(i, scan);
    }
    if (load->file.file == kConfFileRead) {
        load->file.lines = load->scans[0].lines;
        conf_find_strays(text.bytes, text.len, load);
        memset(text.bytes, 0, text.len);
    }
    return load->file.file;
}

void conf_load_forget_lines(ConfLoad *load)
{
    for (ConfScan &scan : load->scans)
        memset(scan.value_text, 0, sizeof(scan.value_text));
}

void conf_load_log_file(const ConfLoad &load, const char *path, bool *refusal_logged)
{
    if (load.file.file == kConfFileRead)
        return;
    // A missing file was always logged once per setting read: the five
    // before JITTER, an optional setting whose absence says nothing.
    const int times = load.file.file == kConfFileMissing ? kSettingJitter : 1;
    for (int i = 0; i < times; i++)
        conf_log_unread(path, load.file, refusal_logged);
}

// ---- The check -------------------------------------------------------------------

namespace {
struct Checker {
    const ConfLoad &load;
    ConfSay say;
    void *ctx;
    ConfVerdict verdict;

    void line(int at, bool warning, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
};
} // namespace

void Checker::line(int at, bool warning, const char *fmt, ...)
{
    char text[kLogEntryMax / 2];
    int n = warning ? snprintf(text, sizeof(text), "warning: ") : 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + n, sizeof(text) - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    if (warning)
        verdict.warnings++;
    else
        verdict.problems++;
    say(ctx, at, warning, text);
}

static bool port_is_valid(const char *text)
{
    if (text[0] == '\0' || strlen(text) > 5)
        return false;
    unsigned value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    return value >= 1 && value <= 65535;
}

// Reports a file that cannot be read at all; true when there is one.
static bool check_file(Checker *c)
{
    const ConfScan &scan = c->load.file;
    switch (scan.file) {
    case kConfFileRead:
        if (scan.group_writable)
            c->line(0, true, "writable by its group: anyone in it can point the daemon at "
                             "another platform (mode g-w recommended)");
        return false;
    case kConfFileMissing:
        c->line(0, false, "cannot be opened: %s", strerror(scan.open_errno));
        break;
    case kConfFileNotRegular:
        c->line(0, false, "not a regular file");
        break;
    case kConfFileTooLarge:
        c->line(0, false, "larger than %u bytes", static_cast<unsigned>(kConfFileMax));
        break;
    default:
        // The daemon refuses it as it refuses an unreadable file.
        if (scan.other_writable)
            c->line(0, false, "refused: writable by other users");
        if (scan.foreign_owner)
            c->line(0, false, "refused: owned by uid %u, neither this user nor root",
                    scan.owner_uid);
        break;
    }
    return true;
}

// The key a line of the file was written for: the text before its '=',
// blanks around it left out. Empty when the line has no '='.
static void line_key(const char *line, char *out, size_t size)
{
    const char *eq = strchr(line, '=');
    const char *p = line;
    while (eq != nullptr && p < eq && (*p == ' ' || *p == '\t'))
        p++;
    size_t n = eq != nullptr ? static_cast<size_t>(eq - p) : 0;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
    if (n >= size)
        n = size - 1;
    memcpy(out, p, n);
    out[n] = '\0';
}

// Warnings for the format's traps: the line taken for a setting was written
// for another key (keys match as parts of a name, the last match wins), a
// value in quotes, a value cut to its field, a KEY that is not the 16 bytes
// the cipher uses.
static void check_traps(Checker *c, int setting)
{
    const ConfSetting &s = kConfSettings[setting];
    const ConfScan &scan = c->load.scans[setting];
    const int at = scan.value_line;
    char key[kConfLineMax];
    line_key(scan.value_text, key, sizeof(key));
    if (strcmp(key, s.key) != 0) {
        char shown[kLogEscapedSize];
        log_escape(key, strlen(key), shown, sizeof(shown));
        c->line(at, true,
                "\"%s\" is read as %s: keys match as parts of a name and the last match in the "
                "section wins%s",
                shown, s.key, c->load.secret[setting] ? "; its value is treated as a secret" : "");
    }
    if (c->load.quoted[setting])
        c->line(at, true, "%s is in quotes: quotes are part of the value", s.key);
    if (scan.value_len >= s.size)
        c->line(at, true, "%s has %u characters; only the first %u are read", s.key,
                static_cast<unsigned>(scan.value_len), static_cast<unsigned>(s.size - 1));
    if (setting == kSettingKey && scan.value_len < kCipherKeyBytes)
        c->line(at, true, "KEY has %u bytes; the cipher uses %u, the missing ones are zeros",
                static_cast<unsigned>(scan.value_len), static_cast<unsigned>(kCipherKeyBytes));
    else if (setting == kSettingKey && scan.value_len > kCipherKeyBytes)
        c->line(at, true, "KEY has %u bytes; the cipher uses the first %u, the rest is ignored",
                static_cast<unsigned>(scan.value_len), static_cast<unsigned>(kCipherKeyBytes));
}

// Checks the value of one setting as the daemon would use it. A value the
// daemon masks is never shown.
static void check_setting(Checker *c, int setting, bool resolve)
{
    const ConfSetting &s = kConfSettings[setting];
    const ConfScan &scan = c->load.scans[setting];
    const char *value = c->load.values[setting];
    const bool for_login = setting != kSettingSn;  // the SN never reaches the login
    const bool required = s.secret;                // an empty PIN or KEY ends the worker
    const bool secret = c->load.secret[setting];
    const int at = scan.value_line;
    if (at > 0 && c->load.comment[setting]) {
        // The whole value, as the line holds it, not cut to the field.
        char line[kConfLineMax];
        text_copy(line, scan.value_text, sizeof(line));
        size_t n = 0;
        const char *v = conf_line_value(line, &n);
        char whole[kLogEscapedSize];
        log_escape(v != nullptr ? v : "", n, whole, sizeof(whole));
        if (secret)
            c->line(at, !for_login, "%s carries what looks like a comment; a comment is a "
                    "whole line starting with #", s.key);
        else
            c->line(at, !for_login, "%s \"%s\" carries what looks like a comment; a comment is "
                    "a whole line starting with #", s.key, whole);
        return;
    }
    char shown[kLogEscapedSize];
    conf_value_shown(value, secret, shown, sizeof(shown));
    if (required && value[0] == '\0') {
        if (scan.empty_line > 0)
            c->line(scan.empty_line, false, "%s is empty", s.key);
        else if (scan.section_line > 0)
            c->line(scan.section_line, false, "%s is missing from section [%s]", s.key,
                    s.section);
        else
            c->line(0, false, "%s is missing: no section [%s]", s.key, s.section);
        return;
    }
    if (at > 0) {
        check_traps(c, setting);
    } else if (!required && s.default_str[0] != '\0' && setting != kSettingJitter) {
        char def[kLogEscapedSize];
        log_escape(s.default_str, strlen(s.default_str), def, sizeof(def));
        c->line(scan.section_line, true, "no %s in [%s]: the built-in default \"%s\" is used",
                s.key, s.section, def);
    }
    if (setting == kSettingPort && !port_is_valid(value)) {
        c->line(at, false, "PORT \"%s\" is not a number in 1-65535", shown);
    } else if (setting == kSettingJitter && jitter_parse(value) < 0) {
        c->line(at, false, "JITTER \"%s\" is not a whole number of seconds in 0-%d", shown,
                kJitterMax_s);
    } else if (setting == kSettingServer && secret) {
        // Never looked up: the lookup would send the secret out as a query.
        c->line(at, false, "SERVER is taken from a line that holds PIN or KEY; a secret is "
                "never used as a host name");
    } else if (setting == kSettingServer && resolve) {
        // The daemon's own lookup (IPv4 addresses only), so the check
        // accepts exactly the names the login connection resolves.
        NetAddress found;
        int h_err = 0;
        int rc = net_resolve(value, &found, &h_err);
        if (rc != 0)
            c->line(at, false, "SERVER \"%s\" does not resolve: %s", shown,
                    rc == kNetResolveNoAddress ? "no IPv4 address" : net_resolve_error(h_err));
    }
}

ConfVerdict conf_check(const ConfLoad &load, bool resolve, ConfSay say, void *ctx)
{
    Checker c{load, say, ctx, {0, 0}};
    if (check_file(&c))
        return c.verdict;
    for (int i = 0; i < kSettingCount; i++)
        check_setting(&c, i, resolve);
    for (int i = 0; i < load.note_count; i++) {
        const ConfNote &n = load.notes[i];
        char shown[kLogEscapedSize];
        log_escape(n.name, strlen(n.name), shown, sizeof(shown));
        if (n.kind == kConfNoteUnknownKey)
            c.line(n.line, true, "\"%s\" matches no setting and is ignored", shown);
        else if (n.kind == kConfNoteOutsideSection)
            c.line(n.line, true, "\"%s\" stands before any section line and is ignored", shown);
        else if (n.kind == kConfNoteRepeatedSection)
            c.line(n.line, true, "section line \"%s\" opens a section again: only its first "
                   "appearance is read, the lines under this one are ignored", shown);
        else
            c.line(n.line, true, "section line \"%s\" names no section read ([Dev], [Protool]; "
                   "names are case-sensitive): the lines under it are ignored", shown);
    }
    return c.verdict;
}

int conf_usable(const ConfLoad &load, char *why, size_t why_size)
{
    struct First {
        char *out;
        size_t size;
        bool taken;
    } first{why, why_size, false};
    ConfVerdict v = conf_check(load, false, [](void *ctx, int line, bool warning,
                                                const char *text) {
        First *f = static_cast<First *>(ctx);
        if (warning || f->taken)
            return;
        f->taken = true;
        if (line > 0)
            snprintf(f->out, f->size, "line %d: %s", line, text);
        else
            snprintf(f->out, f->size, "%s", text);
    }, &first);
    if (v.problems == 0 && why_size > 0)
        why[0] = '\0';
    return v.problems == 0 ? 0 : -1;
}

// ---- Digest ------------------------------------------------------------------------

static uint8_t digest_salt[16];

void conf_digest_seed()
{
    FdCloser fd{open("/dev/urandom", O_RDONLY | O_CLOEXEC)};
    if (fd.fd >= 0 && read(fd.fd, digest_salt, sizeof(digest_salt)) ==
                          static_cast<ssize_t>(sizeof(digest_salt)))
        return;
    // No random source: the time and the pid still keep a stranger from
    // testing guesses against the published digest without knowing them.
    const int64_t mixed[2] = {static_cast<int64_t>(clock_time()), static_cast<int64_t>(getpid())};
    memcpy(digest_salt, mixed, sizeof(mixed));
}

void conf_digest(const ConfLoad &load, char out[kConfDigestTextSize])
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, digest_salt, sizeof(digest_salt));
    for (int i = 0; i < kSettingCount; i++) {
        const uint32_t origin[2] = {static_cast<uint32_t>(load.scans[i].value_line != 0),
                                    static_cast<uint32_t>(strlen(load.values[i]))};
        md5_update(&ctx, reinterpret_cast<const uint8_t *>(origin), sizeof(origin));
        md5_update(&ctx, reinterpret_cast<const uint8_t *>(load.values[i]),
                   strlen(load.values[i]));
    }
    uint8_t digest[16];
    md5_final(&ctx, digest);
    for (size_t i = 0; i < sizeof(digest); i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}
