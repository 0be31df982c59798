// env: the daemon's environment as one record.
//
// Everything outside the daemon's own logic that a test or a fuzz target
// replaces: how the process ends and forks, the host lookup, the free space
// of a file system, where the console log goes, and the clock's source,
// pause and speed. The record in force starts as the real behaviour; the
// shipped daemon never changes it. A test builds a record by naming the
// fields it replaces:
//
//     PlugEnv env = plug_env();
//     env.fork = failing_fork;
//     plug_set_env(&env);
//
// What the daemon wires between its own modules is not here: the engine
// hands the upgrade its upward routine (plugupgrade.h) and keeps its own
// send and upgrade start (protool_for_test.h); the upgrade's files and the
// download's bound are the upgrade's settings.
//
// Threads: the record is changed only while no other thread of the daemon
// runs, except its clock fields (speed and wall offset), which a test may
// change at any time: a step of the system clock can come at any moment,
// and a test speeds up a long idle stretch of a running daemon. An entry
// that keeps its value is never written, so a test may also change the
// log's descriptor under running threads.
//
// env sits above log and clock (putting a record in force sets the log's
// descriptor and the clock) and below everything that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct hostent;

struct PlugEnv {
    // Ends the process (null: exit). The engine's fatal ends do not go on
    // when it returns: the real exit follows. After a verified download the
    // upgrade returns 0 when it returns.
    void (*exit)(int status) = nullptr;
    // 1 is real time; N makes every pause N times shorter and the clock N
    // times faster (clock.h); 0 reads as 1. May change at any time.
    unsigned clock_speed = 1;
    // Seconds added to every clock_time() reading, to act out a step of the
    // system clock: NTP setting a gateway that booted in 1970, a clock set
    // back, the 2038 wrap. The monotonic readings and the pauses are not
    // affected. May change at any time.
    int64_t clock_wall_offset_s = 0;
    // Where the clock takes its real monotonic milliseconds (null:
    // CLOCK_MONOTONIC) and how it pauses for real milliseconds (null:
    // nanosleep): a fuzz target that stands in for a slow peer makes the
    // time a wait on it would last pass at once. Every clock reading and
    // pause goes through them, the timed waits on condition variables do
    // not.
    int64_t (*clock_source_ms)() = nullptr;
    void (*clock_pause_ms)(unsigned milliseconds) = nullptr;
    // Descriptor the console log writes to (standard output by default). A
    // negative one drops every entry before it is formatted (the fuzz
    // targets run this way, so the log costs them nothing).
    int log_fd = 1;
    // Free bytes of the file system that holds the open file fd: 0 with
    // *free_bytes set, or -1. Null: fstatvfs, the blocks available to
    // unprivileged users times the fragment size (download.cpp).
    int (*free_space)(int fd, uint64_t *free_bytes) = nullptr;
    // Creates a worker process, fork's contract (null: fork).
    pid_t (*fork)() = nullptr;
    // The host lookup under net_resolve, gethostbyname_r's contract (null:
    // gethostbyname_r): 0 with *result set, ERANGE when size bytes of buf
    // are too few for the answer, or another error number; a failed lookup
    // leaves *result null and the reason in *h_err.
    int (*resolve)(const char *name, struct hostent *entry, char *buf, size_t size,
                   struct hostent **result, int *h_err) = nullptr;
};

// The record in force, read where it is used (any thread; no copy is made).
// Its routines are never null: the real ones stand where none was given,
// except free_space, whose real reading is the download's own. The record
// stays where it is for the life of the process.
const PlugEnv &plug_env();
// Puts env in force (null: the real behaviour); build it from plug_env()
// or PlugEnv{} and change what is to be replaced. A null routine stands
// for the real one. Only while no thread of the daemon runs, except as the
// note above allows. Null also takes back the lead that compressed time
// gave clock_time, which then reads the system's clock again; the
// monotonic clock goes on.
void plug_set_env(const PlugEnv *env);
