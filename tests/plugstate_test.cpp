// The worker's state file: what the writer puts in it and when, and what
// the reader behind `plug --status` makes of good, stale and hostile files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "common.h"
#include "fake/engine_fixture.h"
#include "fake/files.h"
#include "fake/environment.h"
#include "fake/log_capture.h"
#include "plug.h"
#include "plugstate.h"
#include "protool.h"
#include "protool_for_test.h"

namespace {

// The first test looks for this PIN in the state file both as these digits and as the hex of their
// ASCII bytes, so a change here has to be carried into its list.
const char kPin[] = "86420135";
const char kKey[] = "state-key-Q7w9Z3";
// With its terminator the array holds 33 bytes. SetUp copies sizeof(link_token) bytes out of it,
// so that field must not grow beyond this length.
const char kToken[] = "state-link-token-K4m8P2r6T0v3X9z";

// lstat looks at the name itself, so a symbolic link counts as existing even if its target does
// not.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

using fake::read_file;

// Replaces whatever the file held, which lets a test plant several documents in turn at one path.
// A failed ASSERT here leaves only this helper: the calling test is marked failed but goes on.
void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// The pid of a process that has ended: reaped, or left a zombie (the
// caller then reaps it with waitpid).
pid_t ended_pid(bool reap)
{
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes stdio buffers copied from the parent.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    if (reap) {
        waitpid(pid, nullptr, 0);
    } else {
        siginfo_t info;
        // WNOWAIT waits for the child's end but leaves it waitable, so the pid stays in the
        // process table as a zombie. Without this wait the caller could still meet a running
        // child.
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    return pid;
}

// What plugstate_status prints, and its result.
struct Status {
    int rc;
    std::string text;
};

// Collects the report in memory, so that tests can search it for lines without going through
// stdout.
Status status_of(const std::string &path)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    Status s;
    s.rc = plugstate_status(path.c_str(), out);
    // The buffer and length of a memory stream are only settled by a flush or close, so the stream
    // is closed before they are read. The buffer then belongs to this function, which frees it
    // after copying.
    fclose(out);
    s.text.assign(buf, len);
    free(buf);
    return s;
}

// Gives each test its own directory and a writer that is not yet open; a test that needs the
// worker side calls plugstate_open itself. The supervisor and reader tests work on the path alone.
class PlugStateTest : public fake::TempDirTest {
protected:
    PlugStateTest() : TempDirTest("/tmp/plugstate-test.XXXXXX", "plug.state") {}
    void SetUp() override
    {
        TempDirTest::SetUp();
        plug_settings_default(&settings_);
        snprintf(settings_.sn, sizeof(settings_.sn), "GW-7");
        snprintf(settings_.gb28181, sizeof(settings_.gb28181), "3402");
        // The engine's reader, as protool_init registers it.
        plugstate_set_source(protool_state_view);
        // The engine fields are filled after the reset, and both come before any test opens the
        // writer, because opening already writes a document from them.
        fake::engine_reset(kKey);
        ProtocolState &s = protool_state;
        snprintf(s.pin_code, sizeof(s.pin_code), "%s", kPin);
        // Copied as raw bytes for the full size of the field, unlike the strings around it, which
        // are cut to fit and terminated.
        memcpy(s.link_token, kToken, sizeof(s.link_token));
        snprintf(s.login_server, sizeof(s.login_server), "127.0.0.1");
        snprintf(s.login_port, sizeof(s.login_port), "6033");
    }
    void TearDown() override
    {
        // The writer is state of the whole process. Closing it first means that neither the engine
        // reset nor the next test's calls can write to this test's path.
        plugstate_close();
        protool_reset();
        TempDirTest::TearDown();
    }
    LogCapture log_;
    // Handed to plugstate_open by pointer. As a fixture member it outlives the writer, which
    // TearDown closes.
    PlugSettings settings_;
};

// Takes the document through a whole cycle, from connecting to linked and on to the pause after an
// error, reading it back after the open, after the heartbeat ack and after the error.
TEST_F(PlugStateTest, DocumentThroughACycleHoldsEveryFieldAndNoSecret)
{
    // No phase call follows the open, so the read below also shows that opening alone writes a
    // complete document.
    ASSERT_EQ(plugstate_open(path_.c_str(), &settings_), 0);
    PlugStateView v;
    ASSERT_EQ(plugstate_read(path_.c_str(), &v), 0);
    EXPECT_EQ(v.pid, getpid());
    EXPECT_STREQ(v.phase, "connecting");
    EXPECT_STREQ(v.login_server, "127.0.0.1:6033");
    EXPECT_STREQ(v.link_server, "");
    // The identity is the two settings joined by a bar: "GW-7" and "3402" give "GW-7|3402".
    EXPECT_STREQ(v.identity, "GW-7|3402");
    EXPECT_STREQ(v.identity_source, "option");
    EXPECT_STREQ(v.mac, "");  // not known before the login
    // The expected source depends on the machine running the test, so it is chosen by whether a
    // wlan0 interface exists there.
    EXPECT_STREQ(v.mac_source, access("/sys/class/net/wlan0", F_OK) == 0 ? "interface wlan0"
                                                                         : "built-in");
    EXPECT_EQ(v.last_heartbeat_ack, 0);
    // A pid alone can be reused by a later process; pid and start time together name this one, and
    // the status report relies on the pair.
    EXPECT_EQ(v.start_time, plugstate_process_start(getpid()));
    EXPECT_EQ(v.supervisor_pid, getppid());
    EXPECT_STREQ(v.version, "V0.0.1");
    EXPECT_STREQ(v.config_file, "/tmp/plug.conf");
    EXPECT_EQ(v.last_error_at, 0);

    const uint8_t mac[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    // Recording the MAC does not write the file. The phase change after it carries the value out.
    plugstate_set_mac(mac);
    plugstate_phase(kPlugPhaseLoggingIn);
    ProtocolState &s = protool_state;
    // The writer takes these values from the engine's state when it writes, so each group of
    // fields is set before the phase call that should publish it.
    snprintf(s.link_server_ip, sizeof(s.link_server_ip), "127.0.0.2");
    s.link_server_port.store(6034);
    s.login_state.store(1);
    plugstate_phase(kPlugPhaseLinking);
    s.heartbeat_interval.store(5);
    s.link_state.store(1);
    plugstate_phase(kPlugPhaseLinked);
    // The engine keeps the ack's monotonic second; the file shows Unix time.
    s.last_heartbeat_ack.store(static_cast<int32_t>(clock_mono_s()) - 7);
    plugstate_heartbeat_ack(5);

    ASSERT_EQ(plugstate_read(path_.c_str(), &v), 0);
    EXPECT_STREQ(v.phase, "linked");
    EXPECT_STREQ(v.link_server, "127.0.0.2:6034");
    EXPECT_STREQ(v.mac, "A1B2C3D4E5F6");
    EXPECT_EQ(v.heartbeat_interval, 5);
    // If the monotonic clock reads 5000, the engine holds 4993 and the file should show the
    // present Unix time minus 7. The tolerance of 2 allows for a second ticking over between the
    // clock reads.
    EXPECT_NEAR(static_cast<double>(v.last_heartbeat_ack), static_cast<double>(clock_time() - 7), 2);
    EXPECT_STREQ(v.last_error, "");
    EXPECT_FALSE(v.upgrade_in_progress);
    EXPECT_LE(v.since, v.updated);
    EXPECT_NEAR(static_cast<double>(v.updated), static_cast<double>(clock_time()), 5);

    plugstate_error("net error reconnect");
    plugstate_phase(kPlugPhasePaused);
    ASSERT_EQ(plugstate_read(path_.c_str(), &v), 0);
    EXPECT_STREQ(v.phase, "paused after an error");
    // The error text is kept across the phase change that follows it, so a paused worker still
    // shows why it paused.
    EXPECT_STREQ(v.last_error, "net error reconnect");

    // Readable by all, and no secret in any form.
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string text = read_file(path_);
    EXPECT_EQ(text.back(), '\n');
    // The last entry is the PIN as hex, 38 for '8', 36 for '6' and so on, which catches a PIN
    // written in encoded form. The token is searched by its leading part, so a truncated copy is
    // found too.
    for (const char *secret : {kPin, kKey, "state-link-token", "3836343230313335"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    // Nothing is left beside it by the replacements.
    EXPECT_EQ(fake::dir_entries(dir_).size(), 1u);
}

// The file is deleted before each step, so its presence afterwards means that the step wrote it.
// The steps build on each other: phase, error text and time of the last written ack carry over, so
// their order matters.
TEST_F(PlugStateTest, WrittenOnChangesAndAcksOnly)
{
    ASSERT_EQ(plugstate_open(path_.c_str(), &settings_), 0);
    struct Step {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture; they act only on
        // process-wide state.
        void (*action)();
        bool writes;
    } steps[] = {
        {"same phase again", [] { plugstate_phase(kPlugPhaseConnecting); }, false},
        {"new phase", [] { plugstate_phase(kPlugPhaseLoggingIn); }, true},
        {"new error line", [] { plugstate_error("login ack error"); }, true},
        {"same error line again", [] { plugstate_error("login ack error"); }, false},
        {"MAC recorded", [] {
             // Kept in memory only at this step; the read after the loop finds it in the document.
             const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
             plugstate_set_mac(mac);
         }, false},
        {"first heartbeat ack of the phase", [] { plugstate_heartbeat_ack(5); }, true},
        {"another ack within the interval", [] { plugstate_heartbeat_ack(5); }, false},
        // A flood of 7-byte acks costs no file writes.
        {"a thousand acks within the interval", [] {
             for (int i = 0; i < 1000; ++i)
                 plugstate_heartbeat_ack(5);
         }, false},
        {"an ack one interval later", [] {
             // At a speed of 1000 the 5000 ms of scaled time pass in about 5 ms of real time.
             // Normal speed is restored before the ack so that the following steps run on an
             // ordinary clock.
             fake::set_clock_speed(1000);
             const int64_t until = clock_mono_scaled_ms() + 5000;
             while (clock_mono_scaled_ms() < until)
                 usleep(1000);
             fake::set_clock_speed(1);
             plugstate_heartbeat_ack(5);
         }, false},
        {"an ack five minutes after the last one written", [] {
             fake::set_clock_speed(1000);
             // These 295000 ms come on top of the 5000 ms of the previous step: 300000 ms, or five
             // minutes, since the first ack was written.
             const int64_t until = clock_mono_scaled_ms() + 295000;
             while (clock_mono_scaled_ms() < until)
                 usleep(1000);
             fake::set_clock_speed(1);
             plugstate_heartbeat_ack(5);
         }, true},
        {"new phase once more", [] { plugstate_phase(kPlugPhaseLinked); }, true},
        {"first ack of that phase", [] { plugstate_heartbeat_ack(5); }, true},
        {"out-of-range phase", [] { plugstate_phase(kPlugPhaseCount); }, false},
        {"fatal error", [] { plugstate_fatal("force disconnect exit !!!!!"); }, true},
    };
    for (const Step &step : steps) {
        // Requires the file to exist, which holds for the first step through plugstate_open and
        // for later ones through the rewrite at the end of the loop.
        ASSERT_EQ(unlink(path_.c_str()), 0) << step.name;
        step.action();
        EXPECT_EQ(exists(path_), step.writes) << step.name;
        if (!exists(path_)) {
            // Puts the file back for the next step. Its success also shows that the writer was
            // able to write, so the missing file came from a decision not to and not from a
            // failure.
            ASSERT_EQ(plugstate_write(), 0) << step.name;
        }
    }
    PlugStateView v;
    ASSERT_EQ(plugstate_read(path_.c_str(), &v), 0);
    // No phase call follows plugstate_fatal in the table, so it sets the pause phase itself as
    // well as the error text.
    EXPECT_STREQ(v.phase, "paused after an error");
    EXPECT_STREQ(v.last_error, "force disconnect exit !!!!!");
    EXPECT_STREQ(v.mac, "010203040506");

    // Closed, or never opened in this process, nothing is written.
    plugstate_close();
    // Unlinking succeeds only if the file is still there, so this also checks that closing the
    // writer leaves the last document in place.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    plugstate_phase(kPlugPhaseLinked);
    plugstate_heartbeat_ack(5);
    plugstate_fatal("x");
    EXPECT_EQ(plugstate_write(), -1);
    EXPECT_FALSE(exists(path_));
}

TEST_F(PlugStateTest, UnwritableFileIsLoggedOnceAndTheWorkerGoesOn)
{
    // The parent directory is not created, so no file can be made at this path, whoever runs the
    // test.
    std::string path = dir_ + "/missing-dir/plug.state";
    // Opening reports success although its first write cannot work: a state file that cannot be
    // written must not keep the worker from starting.
    ASSERT_EQ(plugstate_open(path.c_str(), &settings_), 0);
    plugstate_phase(kPlugPhaseLoggingIn);
    plugstate_phase(kPlugPhaseLinking);
    std::string m = log_.messages();
    size_t first = m.find("state file " + path + " not written");
    ASSERT_NE(first, std::string::npos) << m;
    // The open and the two phase changes each give cause to write, yet only one message may
    // appear. Searching from first + 1 finds any second message with the same beginning.
    EXPECT_EQ(m.find("state file ", first + 1), std::string::npos) << m;
}

TEST_F(PlugStateTest, PathFromTheEnvironment)
{
    unsetenv(kPlugStateEnv);
    EXPECT_STREQ(plugstate_default_path(), "/tmp/plug.state");
    // A variable that is set but empty counts as unset and gives the built-in path.
    setenv(kPlugStateEnv, "", 1);
    EXPECT_STREQ(plugstate_default_path(), "/tmp/plug.state");
    setenv(kPlugStateEnv, path_.c_str(), 1);
    EXPECT_EQ(plugstate_default_path(), path_);
    // A null path makes the writer use the default path, which at this point comes from the
    // environment.
    ASSERT_EQ(plugstate_open(nullptr, &settings_), 0);
    EXPECT_TRUE(exists(path_));
    // The document carries this process's own pid and start time, and the process is running, so
    // the report says so.
    EXPECT_EQ(status_of(path_).rc, kPlugStatusRunning);
    // The environment is shared by the whole test process, so the variable is removed before other
    // tests run.
    unsetenv(kPlugStateEnv);
}

// Puts one kind of file at the path per case and checks the result code, the expected pieces of
// text and that no raw escape byte reaches the output. Only a regular file with the right owner
// and mode, naming a running process with the matching start time, counts as running.
TEST_F(PlugStateTest, StatusOfGoodStaleAndHostileFiles)
{
    const std::string live = std::to_string(getpid());
    const std::string dead = std::to_string(ended_pid(true));
    // Left as a zombie until the end of the test: its pid still exists in the system, but the
    // worker has ended and must be reported as not running.
    const pid_t zombie_pid = ended_pid(false);
    const std::string zombie = std::to_string(zombie_pid);
    const std::string start = std::to_string(plugstate_process_start(getpid()));
    // Completes a document begun with "{\"pid\": N". The reused pid case cuts it at the phase key
    // and puts a start time of 12 in front, so only the start time is wrong. The identity holds an
    // escape character in JSON form, which the report must print as the visible text \x1b.
    const std::string doc_tail =
        ", \"start_time\": " + start +
        ", \"phase\": \"linked\", \"since\": 1700000000, \"updated\": 1700000100, "
        "\"login_server\": \"127.0.0.1:6033\", \"link_server\": \"127.0.0.1:6034\", "
        "\"identity\": \"GW\\u001b[2J|x\", \"mac\": \"A1B2C3D4E5F6\", "
        "\"heartbeat_interval\": 5, \"last_heartbeat_ack\": 0, \"last_error\": \"\", "
        "\"upgrade_in_progress\": true}\n";
    // In the too large case the padding alone has kPlugStateMax characters, so the whole document
    // exceeds the limit whatever its other fields add.
    struct Case {
        const char *name;
        std::string content;
        int make;             // 0 no file, 1 regular file, 2 link to a good file, 3 FIFO,
                              // 4 group-writable file, 5 directory, 6 another user's file
        int rc;
        // Pieces that must each occur somewhere in the report; their order is not checked.
        std::vector<std::string> shown;
    } cases[] = {
        {"absent", "", 0, kPlugStatusStale, {"no state file " + path_}},
        {"running worker", "{\"pid\": " + live + doc_tail, 1, kPlugStatusRunning,
         {"plug worker " + live + ": running\n", "phase               linked, since ",
          "link server         127.0.0.1:6034\n", "MAC                 A1B2C3D4E5F6\n",
          "last heartbeat ack  none in this cycle\n", "upgrade             in progress\n",
          "identity            GW\\x1b[2J|x\n"}},
        {"ended worker", "{\"pid\": " + dead + doc_tail, 1, kPlugStatusStale,
         {"plug worker " + dead + ": not running"}},
        {"ended worker not yet reaped", "{\"pid\": " + zombie + doc_tail, 1, kPlugStatusStale,
         {"plug worker " + zombie + ": not running"}},
        {"no pid", "{\"phase\": \"linked\"}", 1, kPlugStatusStale, {"is not a state file"}},
        {"wrong types", "{\"pid\": \"1\", \"phase\": 3}", 1, kPlugStatusStale,
         {"is not a state file"}},
        {"not JSON", "pid=1 phase=linked\n", 1, kPlugStatusStale, {"is not a state file"}},
        {"too large", "{\"pid\": " + live + ", \"phase\": \"linked\", \"pad\": \"" +
                          std::string(kPlugStateMax, 'x') + "\"}",
         1, kPlugStatusStale, {"is not a state file"}},
        {"link to a good file", "{\"pid\": " + live + doc_tail, 2, kPlugStatusStale,
         {"is not a state file"}},
        {"FIFO", "", 3, kPlugStatusStale, {"is not a state file"}},
        // Only the process that started at the recorded time is the worker.
        {"planted: live pid without a start time", "{\"pid\": 1, \"phase\": \"linked\"}", 1,
         kPlugStatusStale, {"plug worker 1: not running"}},
        {"reused pid", "{\"pid\": " + live + ", \"start_time\": 12" +
                           doc_tail.substr(doc_tail.find(", \"phase\"")),
         1, kPlugStatusStale, {"plug worker " + live + ": not running"}},
        {"others may write it", "{\"pid\": " + live + doc_tail, 4, kPlugStatusStale,
         {"is not read: it is owned by another user or others may write it"}},
        {"directory at the name", "", 5, kPlugStatusStale,
         {"is a directory: no worker can write its state there"}},
        {"another user's file", "{\"pid\": " + live + doc_tail, 6, kPlugStatusStale,
         {"is not read: it is owned by another user"}},
        {"stopped", "{\"pid\": " + dead + ", \"phase\": \"stopped\", \"worker_end\": "
                    "\"signal 15 (Terminated)\", \"version\": \"V0.0.1\", \"config_file\": "
                    "\"/tmp/plug.conf\", \"supervisor_pid\": 7, \"workers_started\": 3, "
                    "\"last_error\": \"x\", \"last_error_at\": 1700000000}",
         1, kPlugStatusStale,
         {"plug worker " + dead + ": stopped with the daemon", "worker ended        signal 15 "
          "(Terminated)\n", "version reported    V0.0.1\n", "configuration file  /tmp/plug.conf\n",
          "supervisor          7, 3 worker(s) started\n", "last error          x, at "}},
    };
    for (const Case &c : cases) {
        // Clears what the previous case left, links and FIFOs included. It cannot remove a
        // directory, which is why the loop body ends with rmdir; on other kinds of file that call
        // just fails.
        unlink(path_.c_str());
        if (c.make == 1) {
            write_file(path_, c.content);
        } else if (c.make == 2) {
            // The target holds a document that is accepted as a regular file in an earlier case,
            // so the refusal can only come from the link.
            std::string target = dir_ + "/target";
            write_file(target, c.content);
            ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
        } else if (c.make == 3) {
            // Nobody opens the other end, so a reader that opened the FIFO in blocking mode would
            // hang here instead of returning a status.
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        } else if (c.make == 4) {
            write_file(path_, c.content);
            // The mode is set explicitly because the umask usually removes group write permission
            // from a newly created file.
            ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
        } else if (c.make == 5) {
            ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
        } else if (c.make == 6) {
            // Giving a file to another user takes root, so the case is skipped for anyone else.
            if (geteuid() != 0)
                continue;
            write_file(path_, c.content);
            ASSERT_EQ(chown(path_.c_str(), 4242, 4242), 0);
        }
        Status s = status_of(path_);
        EXPECT_EQ(s.rc, c.rc) << c.name << ":\n" << s.text;
        for (const std::string &line : c.shown)
            EXPECT_NE(s.text.find(line), std::string::npos) << c.name << ": no " << line
                                                            << " in\n" << s.text;
        EXPECT_EQ(s.text.find('\x1b'), std::string::npos) << c.name;
        rmdir(path_.c_str());
    }
    // Reaps the child that was kept as a zombie for the table.
    waitpid(zombie_pid, nullptr, 0);
}

// The supervisor's last word on a reaped worker: how it ended, and after a
// stop the phase "stopped"; the worker's own fields (its error) stay.
TEST_F(PlugStateTest, SupervisorRecordsHowTheWorkerEnded)
{
    // Already reaped, as it is when a supervisor comes to record the end of a worker.
    const pid_t worker = ended_pid(true);
    const std::string pid = std::to_string(worker);
    struct Case {
        const char *name;
        std::string before;  // empty: no file
        bool stopped;
        std::vector<std::string> shown;
        // Defaults to stale, since the worker has ended in each case; only the last case overrides
        // it, because there the supervisor is found running.
        int rc = kPlugStatusStale;
    } cases[] = {
        {"stop after an error",
         "{\"pid\": " + pid + ", \"phase\": \"linked\", \"last_error\": \"recv failed\"}",
         true, {"stopped with the daemon", "last error          recv failed", "worker ended        "
                "signal 15 (Terminated)\n"}},
        {"worker died on an error", "{\"pid\": " + pid + ", \"phase\": \"paused after an "
                                    "error\", \"last_error\": \"PIN is empty\"}",
         false, {": not running", "phase               paused after an error",
                 "last error          PIN is empty", "worker ended        signal 15"}},
        {"worker wrote nothing", "", true, {"plug worker " + pid + ": stopped with the daemon"}},
        // The supervisor's own document names it (this process, which runs):
        // the daemon runs between two workers.
        {"another worker's file", "{\"pid\": 1, \"phase\": \"linked\"}", false,
         {"plug: running (supervisor " + std::to_string(getpid()) + "); worker " + pid +
              " ended, starting the next worker\n",
          "plug worker " + pid + ": not running", "phase               paused after an error"},
         kPlugStatusRunning},
    };
    for (const Case &c : cases) {
        unlink(path_.c_str());
        if (!c.before.empty())
            write_file(path_, c.before);
        // Works on the path alone, with no writer open. A document with the worker's pid keeps its
        // fields and gains the ending; with no file, or one naming another pid, a document for
        // this worker takes its place. In the last case pid 1 in phase "linked" thus becomes the
        // worker in the pause phase.
        ASSERT_EQ(plugstate_worker_ended(path_.c_str(), worker, "signal 15 (Terminated)",
                                         c.stopped), 0) << c.name;
        Status st = status_of(path_);
        EXPECT_EQ(st.rc, c.rc) << c.name;
        for (const std::string &line : c.shown)
            EXPECT_NE(st.text.find(line), std::string::npos) << c.name << ": no " << line
                                                             << " in\n" << st.text;
    }
}

// A refused reload goes into the running worker's document beside its
// settings' digest, and --status shows it; another worker's document is
// left alone.
TEST_F(PlugStateTest, SupervisorRecordsARefusedReload)
{
    const pid_t worker = ended_pid(true);
    const std::string pid = std::to_string(worker);
    const std::string digest(32, 'a');
    write_file(path_, "{\"pid\": " + pid + ", \"phase\": \"linked\", \"settings_digest\": \"" +
                          digest + "\"}");
    ASSERT_EQ(plugstate_reload_refused(path_.c_str(), worker, "line 4: KEY is empty"), 0);
    PlugStateView view;
    ASSERT_EQ(plugstate_read(path_.c_str(), &view), 0);
    EXPECT_STREQ(view.reload_refused, "line 4: KEY is empty");
    // The digest was in the file beforehand, so finding it unchanged shows that the refusal was
    // added to the document and did not replace it.
    EXPECT_EQ(std::string(view.settings_digest), digest);
    EXPECT_NE(status_of(path_).text.find("reload refused      line 4: KEY is empty"),
              std::string::npos);
    // The pid in this file is not the worker's, so the call must fail and the refusal must not
    // show up in the document.
    write_file(path_, "{\"pid\": 1, \"phase\": \"linked\"}");
    EXPECT_EQ(plugstate_reload_refused(path_.c_str(), worker, "x"), -1);
    ASSERT_EQ(plugstate_read(path_.c_str(), &view), 0);
    EXPECT_STREQ(view.reload_refused, "");
}

// A worker that cannot write its state file: its supervisor (named in the
// previous worker's file) runs it, and --status says so.
TEST_F(PlugStateTest, StatusNamesARunningWorkerThatCouldNotWrite)
{
    const std::string dead = std::to_string(ended_pid(true));
    // Here the test process plays the supervisor and this child the new worker. The child only
    // sleeps until it is killed, and no file mentions its pid.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Ends just after the supervisor_start key, so each document below appends its own number and
    // the closing brace.
    const std::string supervisor = "\"supervisor_pid\": " + std::to_string(getpid()) +
                                   ", \"supervisor_start\": ";
    const std::string started = std::to_string(plugstate_process_start(getpid()));
    write_file(path_, "{\"pid\": " + dead + ", \"phase\": \"linked\", " + supervisor +
                          started + "}");
    Status st = status_of(path_);
    // The same pids after a stop, or with a supervisor pid taken since by
    // another process that has a child (the start time differs): nothing
    // of the daemon runs.
    write_file(path_, "{\"pid\": " + dead + ", \"phase\": \"stopped\", " + supervisor +
                          started + "}");
    Status stopped = status_of(path_);
    // Gives a supervisor start time of 1, which does not match this process, although the pid
    // does.
    write_file(path_, "{\"pid\": " + dead + ", \"phase\": \"linked\", " + supervisor + "1}");
    Status reused = status_of(path_);
    // Leaves the start time out altogether; without it the supervisor's pid is not enough to claim
    // that the daemon runs.
    write_file(path_, "{\"pid\": " + dead + ", \"phase\": \"linked\", \"supervisor_pid\": " +
                          std::to_string(getpid()) + "}");
    Status unknown_start = status_of(path_);
    // All four reports are taken while the child lives, and the checks come after it has been
    // reaped, so a failed check cannot leave it behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(st.rc, kPlugStatusRunning) << st.text;
    // The file names only the dead worker and the supervisor, so the child's pid can only have
    // been found by looking for the supervisor's children.
    EXPECT_NE(st.text.find("plug worker " + std::to_string(child) +
                           ": running, but it could not write its state file"),
              std::string::npos) << st.text;
    for (const Status *s : {&stopped, &reused, &unknown_start}) {
        EXPECT_EQ(s->rc, kPlugStatusStale) << s->text;
        EXPECT_EQ(s->text.find(": running"), std::string::npos) << s->text;
    }
}

// One daemon per state file: the lock beside it. A link planted at the
// lock's name (in /tmp anyone may) is replaced, never followed; a second
// taker (another open of the file, as another daemon would make) is told
// the holder's pid.
TEST_F(PlugStateTest, LockIsTakenOnceAndNeverFollowsALink)
{
    const std::string target = dir_ + "/victim";
    write_file(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), (path_ + ".lock").c_str()), 0);
    int64_t holder = -1;
    const int fd = plugstate_lock(path_.c_str(), &holder);
    ASSERT_GE(fd, 0);
    // Had the link been followed, the holder's pid would have been written into the target.
    EXPECT_EQ(fake::read_file(target), "keep\n");
    struct stat st;
    // lstat rather than stat, so that a link still standing at the lock's name would be seen as a
    // link.
    ASSERT_EQ(lstat((path_ + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fake::read_file(path_ + ".lock"), std::to_string(getpid()) + "\n");
    // The second attempt is refused even within the same process, so the lock goes with the open
    // file and not with the process. A per-process record lock would not conflict here.
    EXPECT_EQ(plugstate_lock(path_.c_str(), &holder), kPlugLockHeld);
    EXPECT_EQ(holder, getpid());
    // The caller owns the descriptor and holds the lock for as long as it stays open; closing it
    // is the release.
    close(fd);
    // Released with its descriptor: the next daemon takes it.
    const int again = plugstate_lock(path_.c_str(), &holder);
    EXPECT_GE(again, 0);
    close(again);
}

}  // namespace
