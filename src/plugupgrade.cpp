// Upgrade documents, upgrade execution and its trigger.
//
// Shared between threads:
// - upgrade_task: written by the parsers on the dispatcher thread; its
//   `process` field is written by the upgrade thread only (the parsers never
//   touch it).
// - upgrade_running: atomic flag of the single-upgrade rule; set by the
//   thread that starts an upgrade (compare-exchange), cleared by the upgrade
//   when it ends (release, so the next starter sees its writes).
// - upgrade_job: the copy the running upgrade works on; written only by the
//   thread that won upgrade_running, before the upgrade thread is created.
// - upgrade_reserved: whether upgrade_running was taken by upgrade_reserve
//   for a command not yet started; dispatcher thread only.
// - upgrade_owner (the upgrade thread's id, whether it runs, has ended
//   or was joined, and the result of the last run): guarded by owner_lock;
//   owner_ended is broadcast when the thread is about to return. The
//   thread says it ended before it gives up upgrade_running, so the starter
//   of the next upgrade finds the previous thread ended and joins it at
//   once.
// - the settings (upgrade_configure) and the wiring (upgrade_wire), and
//   the environment's exit (env.h): changed only while no upgrade runs.
#include "plugupgrade.h"

#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "locks.h"
#include "log.h"
#include "clock.h"
#include "common.h"
#include "env.h"
#include "sharedfiles.h"
#include "download.h"
#include "md5.h"
#include "plugupgrade_for_test.h"

static const char kLogModule[] = "plugupgrade";

UpgradeTask upgrade_task;

namespace {

std::atomic<int> upgrade_running{0};
UpgradeTask upgrade_job;
bool upgrade_reserved = false;

// The upgrade thread has an owner: upgrade_start_async starts it, and
// upgrade_join (protool_stop) or the next upgrade_start_async waits for it.
enum class UpgradeThread { kNone, kRunning, kEnded };
struct UpgradeOwner {
    pthread_t tid;
    UpgradeThread state = UpgradeThread::kNone;
    int last_result = 0;  // what gw_parse_do_upgrade returned last
};
pthread_mutex_t owner_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t owner_ended;
pthread_once_t owner_ended_once = PTHREAD_ONCE_INIT;
UpgradeOwner upgrade_owner;

void owner_ended_init() { clock_cond_init(&owner_ended); }

// The last upgrade's outcome (upgrade_outcome), written by the upgrade
// thread, read by whichever thread writes the state file.
PlugMutex outcome_lock;
char outcome_text[kUpgradeOutcomeSize] GUARDED_BY(outcome_lock);
std::atomic<void (*)()> outcome_observer{nullptr};

// Why a download failed, in plain words; null for a result not named here.
const char *download_reason(int rc)
{
    switch (rc) {
    case kDownloadErrConnect:
        return "cannot connect to the download server";
    case kDownloadErrNotFound:
        return "file not found on the server";
    case kDownloadErrHead:
    case kDownloadErrBodyEnded:
        return "the server ended the connection early";
    case kDownloadErrTimeout:
        return "the server stopped sending";
    case kDownloadErrSlow:
        return "too slow";
    case kDownloadErrTotal:
        return "deadline passed";
    case kDownloadErrResume:
        return "continuation refused by the server";
    case kDownloadErrNoRoom:
        return "no room for the file";
    case kDownloadErrFile:
    case kDownloadErrWrite:
    case kDownloadErrReplace:
        return "cannot write the file";
    default:
        return nullptr;
    }
}

// Records the outcome and tells the observer.
void outcome_set(const char *text)
{
    outcome_lock.lock();
    text_copy(outcome_text, text, sizeof(outcome_text));
    outcome_lock.unlock();
    void (*observer)() = outcome_observer.load();
    if (observer != nullptr)
        observer();
}

// The settings and the wiring in force.
UpgradeSettings upgrade_settings_default()
{
    UpgradeSettings settings;
    memset(&settings, 0, sizeof(settings));
    text_copy(settings.download_path, kDownloadPathDefault, sizeof(settings.download_path));
    text_copy(settings.status_path, kStatusPathDefault, sizeof(settings.status_path));
    return settings;
}
UpgradeSettings settings_in_force = upgrade_settings_default();
UpgradeWiring wiring_in_force;

const char *download_path() { return settings_in_force.download_path; }
const char *status_path() { return settings_in_force.status_path; }

// A value from the platform's documents, made safe for the log (control
// bytes escaped); lives until the end of the full expression that logs it.
struct Escaped {
    char text[kLogEscapedSize];
    explicit Escaped(const char *value) { log_escape(value, strlen(value), text, sizeof(text)); }
};

// Frees the parsed document on every return path.
struct JsonDoc {
    cJSON *root;
    ~JsonDoc() { cJSON_Delete(root); }
};

// The member named key (letter case ignored) when it is a string; a member
// of another type counts as missing.
const char *json_string(const cJSON *root, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(root, key);
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return nullptr;
    return item->valuestring;
}

// Looks up one text member and stores it: missing gives missing_code, a value
// that does not fit gives kUpgradeErrTooLong (field untouched). log_fmt, when
// given, logs the value before it is stored.
int take_text(const cJSON *root, const char *key, int missing_code, char *field, size_t size,
              const char *log_fmt)
{
    const char *value = json_string(root, key);
    if (value == nullptr)
        return missing_code;
    if (strlen(value) >= size)
        return kUpgradeErrTooLong;
    if (log_fmt != nullptr)
        console_log(LOG_INFO, kLogModule, __LINE__, log_fmt, Escaped(value).text);
    text_copy(field, value, size);
    return 0;
}

// The three members both documents carry, in their order.
int take_versions(const cJSON *root)
{
    UpgradeTask &t = upgrade_task;
    int rc = take_text(root, "pluginID", kUpgradeErrPluginId, t.pluginID, sizeof(t.pluginID),
                       "########pluginID : %s\n");
    if (rc == 0)
        rc = take_text(root, "fromVersion", kUpgradeErrFromVersion, t.fromVersion,
                       sizeof(t.fromVersion), "########fromVersion : %s\n");
    if (rc == 0)
        rc = take_text(root, "toVersion", kUpgradeErrToVersion, t.toVersion,
                       sizeof(t.toVersion), "########toVersion : %s\n");
    return rc;
}

} // namespace

// Splits the working copy of the URL into host, port and path of
// upgrade_task. The first ":" after "://" is the port separator wherever it
// stands, so a ":" in the path of a URL without a port is read as one; the
// platform's URLs are built that way and the dispatcher acknowledges what
// this split accepted. Fields change only in the order documented with the
// result codes: -7, -8 and -10 change nothing, -9 has set the port, -11 has
// set port and path and cleared the host.
static int split_download_url(const char *url)
{
    UpgradeTask &t = upgrade_task;
    const char *mark = strstr(url, "://");
    if (mark == nullptr)
        return kUpgradeErrNoScheme;
    const char *host = mark + 3;
    const char *host_end;
    const char *path;

    const char *colon = strchr(host, ':');
    if (colon != nullptr) {
        const char *slash = strchr(colon + 1, '/');
        if (slash == nullptr)
            return kUpgradeErrPortNoPath;
        size_t port_len = static_cast<size_t>(slash - (colon + 1));
        LOGI("########portlen %d\n", static_cast<int>(port_len));
        if (port_len > kUpgradePortTextMax)
            return kUpgradeErrPortLen;
        char port_text[kUpgradePortTextMax + 1];
        memset(port_text, 0, sizeof(port_text));
        memcpy(port_text, colon + 1, port_len);
        t.mDownloadPort = atoi(port_text);
        host_end = colon;
        path = slash;
    } else {
        t.mDownloadPort = 80;
        const char *slash = strchr(host, '/');
        if (slash == nullptr)
            return kUpgradeErrNoPath;
        host_end = slash;
        path = slash;
    }

    // The path is part of a copy of at most kUpgradeUrlMax - 1 characters,
    // so it always fits.
    text_copy(t.mDownloadUrl, path, sizeof(t.mDownloadUrl));
    memset(t.mDownloadServer, 0, sizeof(t.mDownloadServer));
    size_t host_len = static_cast<size_t>(host_end - host);
    LOGI("########server len  %d\n", static_cast<int>(host_len));
    if (host_len >= sizeof(t.mDownloadServer))
        return kUpgradeErrHostLen;
    memcpy(t.mDownloadServer, host, host_len);
    LOGI("########port %d;mDownloadUrl : %s; mDownloadServer: %s \n", t.mDownloadPort,
         Escaped(t.mDownloadUrl).text, Escaped(t.mDownloadServer).text);
    return 0;
}

int parse_upgrade_notice(const char *text)
{
    if (text == nullptr)
        return kUpgradeErrNoText;
    JsonDoc doc{cJSON_Parse(text)};
    if (doc.root == nullptr)
        return kUpgradeErrJson;
    return take_versions(doc.root);
}

// The download members of a command, after the three versions.
static int take_download(const cJSON *root)
{
    UpgradeTask &t = upgrade_task;
    const char *url = json_string(root, "url");
    if (url == nullptr)
        return kUpgradeErrUrl;
    if (strlen(url) >= kUpgradeUrlMax)
        return kUpgradeErrTooLong;
    char work[kUpgradeUrlMax];
    memset(work, 0, sizeof(work));
    LOGI("########url : %s\n", Escaped(url).text);
    text_copy(work, url, sizeof(work));
    int rc = split_download_url(work);
    if (rc != 0)
        return rc;

    const cJSON *length = cJSON_GetObjectItem(root, "fileLength");
    if (!cJSON_IsNumber(length))
        return kUpgradeErrFileLength;
    LOGI("########fileLength : %d\n", length->valueint);
    t.fileLength = length->valueint;

    const char *md5 = json_string(root, "fileMD5");
    if (md5 == nullptr)
        return kUpgradeErrFileMd5;
    if (strlen(md5) >= sizeof(t.fileMD5))
        return kUpgradeErrTooLong;
    text_copy(t.fileMD5, md5, sizeof(t.fileMD5));
    LOGI("########fileMD5 : %s\n", Escaped(t.fileMD5).text);

    // The token authorises the download with the platform: never logged.
    return take_text(root, "token", kUpgradeErrToken, t.token, sizeof(t.token), nullptr);
}

int parse_upgrade_command(const char *text)
{
    if (text == nullptr)
        return kUpgradeErrNoText;
    JsonDoc doc{cJSON_Parse(text)};
    if (doc.root == nullptr)
        return kUpgradeErrJson;
    int rc = take_versions(doc.root);
    if (rc != 0)
        return rc;
    return take_download(doc.root);
}

// ---- Execution ------------------------------------------------------------

namespace {

// Bounded text builder: stops adding once the buffer is full and remembers it.
struct ReportText {
    char buf[kUpgradeReportMax];
    size_t len = 0;
    bool full = false;

    void put(const char *s, size_t n)
    {
        if (full || n >= sizeof(buf) - len) {
            full = true;
            return;
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void put(const char *s) { put(s, strlen(s)); }

    // A JSON string body: '"' and '\' escaped, control characters as
    // \uXXXX or their short forms; every other byte as it is, so a text that
    // needs no escaping keeps its bytes.
    void put_escaped(const char *s)
    {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; p++) {
            char esc[8];
            switch (*p) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default:
                if (*p < 0x20) {
                    snprintf(esc, sizeof(esc), "\\u%04x", *p);
                    put(esc);
                } else {
                    put(reinterpret_cast<const char *>(p), 1);
                }
            }
        }
    }
};

// Builds the upgrade report and hands it to the send. The send's result is
// not consulted: with the link down the report is simply lost.
void upgrade_send_report(const UpgradeTask &task, int process, int result)
{
    ReportText r;
    r.put("{\"pluginID\":\"");
    r.put_escaped(task.pluginID);
    r.put("\",\"fromVersion\":\"");
    r.put_escaped(task.fromVersion);
    r.put("\",\"toVersion\":\"");
    r.put_escaped(task.toVersion);
    char tail[96];
    snprintf(tail, sizeof(tail), "\",\"process\":%d,\"result\":%d,\"resultDesc\":\"\"}", process,
             result);
    r.put(tail);
    // Cannot happen with the field capacities; never send a cut report.
    if (r.full)
        return;

    ManagementData record;
    record.datatype = kDataUpgradeReport;
    record.len = static_cast<uint16_t>(r.len);
    record.data = reinterpret_cast<const uint8_t *>(r.buf);
    int (*const report)(const ManagementData *) = wiring_in_force.report;
    if (report != nullptr)
        report(&record);
}

// A successful download always brings 32 digits: an empty text (no digest)
// must never pass, not even against an empty "fileMD5". Letter case counts.
bool digest_matches(const char *self, const char *expected)
{
    return self[0] != '\0' && strcmp(self, expected) == 0;
}

// The upgrade's part in the download's rename: the status file must never
// say verified (an earlier upgrade's 004) while an unverified file holds the
// download's name, so a digest that differs has the failure written before
// its file takes the name.
struct RenameCheck {
    const UpgradeTask *task;
    bool status_written;  // the failure was written before the rename
    int status_rc;        // and this is what write_upgrade_status returned
};

void upgrade_before_rename(const char *md5_hex, void *arg)
{
    RenameCheck *check = static_cast<RenameCheck *>(arg);
    if (digest_matches(md5_hex, check->task->fileMD5))
        return;
    check->status_rc = write_upgrade_status(kUpgradeStatusFailed);
    check->status_written = true;
}

// The upgrade's execution, run by the upgrade thread on task (its copy of
// the command's fields). After a verified download it ends the process
// through the environment's exit (0 should that return); after a failure it
// returns the result of write_upgrade_status (0, or -1 when the status file
// cannot be written).
// The digest comes with the download: it is taken through the descriptor the
// body was written to, before the file is renamed onto its name, so a file
// put at the name by someone else can never be the one that is proved. A
// verified file takes the name before the status says 004; an unverified one
// only after the status says 104, which is therefore written before the
// failure report rather than after it.
int gw_parse_do_upgrade(UpgradeTask *task)
{
    LOGI("-----------md5: down :%s\n", Escaped(task->fileMD5).text);
    LOGI("plug update url :%s\n", Escaped(task->mDownloadUrl).text);
    char self[kMd5HexSize];
    memset(self, 0, sizeof(self));
    RenameCheck check{task, false, 0};
    const DownloadBeforeRename before_rename{upgrade_before_rename, &check};
    outcome_set("running");
    const int rc = download_file_md5(task->mDownloadServer, task->mDownloadPort,
                                     task->mDownloadUrl, download_path(), &task->fileLength,
                                     self, &before_rename);
    if (rc == 0) {
        LOGI("1-----------md5: down :%s\n", Escaped(task->fileMD5).text);
        LOGI("md5: self:%s===down :%s\n", self, Escaped(task->fileMD5).text);
        if (digest_matches(self, task->fileMD5)) {
            outcome_set("verified");
            write_upgrade_status(kUpgradeStatusVerified);
            task->process = 1;
            upgrade_task.process = 1;
            upgrade_send_report(*task, 1, 1);
            // Leaves the report time to reach the platform before the
            // supervisor restarts the daemon with the new plug-in.
            clock_sleep_s(kUpgradeExitPause_s);
            LOGI("########exit at [%s] %d \n\n", "gw_parse_do_upgrade", __LINE__);
            plug_env().exit(255);
            return 0;
        }
    }
    char outcome[kUpgradeOutcomeSize];
    const char *reason = download_reason(rc);
    // A mismatch found before the rename fails the download as well.
    if (rc == 0 || check.status_written)
        snprintf(outcome, sizeof(outcome), "digest mismatch");
    else if (reason != nullptr)
        snprintf(outcome, sizeof(outcome), "download failed: %s", reason);
    else
        snprintf(outcome, sizeof(outcome), "download failed (result %d)", rc);
    outcome_set(outcome);
    upgrade_send_report(*task, task->process, 0);
    if (check.status_written)
        return check.status_rc;
    return write_upgrade_status(kUpgradeStatusFailed);
}

bool upgrade_claim()
{
    int idle = 0;
    return upgrade_running.compare_exchange_strong(idle, 1, std::memory_order_acquire);
}

void *upgrade_thread(void *)
{
    const int rc = gw_parse_do_upgrade(&upgrade_job);
    pthread_mutex_lock(&owner_lock);
    upgrade_owner.last_result = rc;
    upgrade_owner.state = UpgradeThread::kEnded;
    pthread_cond_broadcast(&owner_ended);
    pthread_mutex_unlock(&owner_lock);
    upgrade_running.store(0, std::memory_order_release);
    return nullptr;
}

// Waits until bound_ms real milliseconds from now for the upgrade thread to
// end and joins it. Called with owner_lock held. 0 when none is left.
int upgrade_join_locked(int64_t bound_ms)
{
    pthread_once(&owner_ended_once, owner_ended_init);
    const struct timespec deadline = clock_deadline_ms(bound_ms);
    while (upgrade_owner.state == UpgradeThread::kRunning) {
        if (pthread_cond_timedwait(&owner_ended, &owner_lock, &deadline) == ETIMEDOUT)
            break;
    }
    if (upgrade_owner.state == UpgradeThread::kRunning)
        return -1;
    if (upgrade_owner.state == UpgradeThread::kEnded) {
        pthread_join(upgrade_owner.tid, nullptr);
        upgrade_owner.state = UpgradeThread::kNone;
    }
    return 0;
}

} // namespace

// The status file is replaced whole (a new file beside it renamed onto the
// name): a reader sees the old status or the new one, never an empty or half
// written file, and whatever was planted at the name is replaced, not
// written through.
int write_upgrade_status(int code)
{
    char text[16];
    int n = snprintf(text, sizeof(text), "%03d\n", code);
    int rc = file_replace_all(status_path(), text, static_cast<size_t>(n));
    if (rc == kFileReplaceRename) {
        LOGI("can't replace status file %s: %s\n", status_path(), strerror(errno));
        return -1;
    }
    if (rc != 0) {
        LOGI("can't write status file %s: %s\n", status_path(), strerror(errno));
        return -1;
    }
    return 0;
}

int upgrade_reserve()
{
    if (!upgrade_claim()) {
        LOGI("upgrade already running, command refused\n");
        return kUpgradeErrBusy;
    }
    // The copy is taken here, on the dispatcher thread that also runs the
    // parsers, so a later command cannot change the fields under the upgrade.
    upgrade_job = upgrade_task;
    upgrade_reserved = true;
    return 0;
}

void upgrade_release()
{
    if (!upgrade_reserved)
        return;
    upgrade_reserved = false;
    upgrade_running.store(0, std::memory_order_release);
}

int upgrade_start_async()
{
    if (upgrade_reserved) {
        upgrade_reserved = false;
    } else {
        if (!upgrade_claim()) {
            LOGI("upgrade already running, command not started\n");
            return -1;
        }
        upgrade_job = upgrade_task;
    }
    // The slot is ours, so the thread of the previous upgrade (if any) has
    // said it ended: joining it takes no time.
    pthread_mutex_lock(&owner_lock);
    upgrade_join_locked(0);
    int rc = pthread_create(&upgrade_owner.tid, nullptr, upgrade_thread, nullptr);
    if (rc == 0)
        upgrade_owner.state = UpgradeThread::kRunning;
    pthread_mutex_unlock(&owner_lock);
    if (rc != 0) {
        upgrade_running.store(0, std::memory_order_release);
        LOGI("upgrade thread not started\n");
        return -1;
    }
    return 0;
}

int upgrade_join(int64_t bound_ms)
{
    pthread_mutex_lock(&owner_lock);
    int rc = upgrade_join_locked(bound_ms);
    pthread_mutex_unlock(&owner_lock);
    return rc;
}

void upgrade_outcome(char *out, size_t size)
{
    outcome_lock.lock();
    text_copy(out, outcome_text, size);
    outcome_lock.unlock();
}

void upgrade_set_observer(void (*observer)()) { outcome_observer.store(observer); }

void upgrade_configure(const UpgradeSettings *settings)
{
    UpgradeSettings in_force = upgrade_settings_default();
    if (settings != nullptr) {
        if (settings->download_path[0] != '\0')
            memcpy(in_force.download_path, settings->download_path, sizeof(in_force.download_path));
        if (settings->status_path[0] != '\0')
            memcpy(in_force.status_path, settings->status_path, sizeof(in_force.status_path));
        in_force.download_timeout_ms = settings->download_timeout_ms;
    }
    // Whatever the caller wrote into its record, the copies end in a zero.
    in_force.download_path[sizeof(in_force.download_path) - 1] = '\0';
    in_force.status_path[sizeof(in_force.status_path) - 1] = '\0';
    settings_in_force = in_force;
    download_set_timeout_ms(in_force.download_timeout_ms);
}

const UpgradeSettings &upgrade_settings() { return settings_in_force; }

void upgrade_wire(const UpgradeWiring *wiring)
{
    wiring_in_force = wiring != nullptr ? *wiring : UpgradeWiring{};
}

int upgrade_busy() { return upgrade_running.load(std::memory_order_acquire); }

int upgrade_result_for_test()
{
    pthread_mutex_lock(&owner_lock);
    const int rc = upgrade_owner.last_result;
    pthread_mutex_unlock(&owner_lock);
    return rc;
}
