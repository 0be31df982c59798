#!/usr/bin/env bash
# Installs what is missing, checks the library's lock annotations with
# clang's thread-safety analysis, builds and runs every test: the unit tests, the
# end-to-end tests (the daemon against the platform simulator, recovery
# scenarios included) in the plain build and under AddressSanitizer with
# UndefinedBehaviorSanitizer, the unit tests and the daemon's cycle, recovery,
# state and signal end-to-end tests under ThreadSanitizer, the unit
# tests of the armhf, s390x and uClibc-ng builds under QEMU (with a run of the
# cross-built daemon against the simulator), then each fuzz target for a short
# smoke run. The benchmarks are built, not run.
# Exits non-zero on any failure or any sanitizer report.
#
# Usage: scripts/test.sh [quick | STAGE...]
#   no argument  every stage, in order: tsa dev cross asan tsan fuzz (CI)
#   quick        the dev build, its unit tests without those labelled slow
#                (the soak, the memcheck run, the generated campaigns) and
#                its end-to-end tests without the network impairment ones:
#                a few minutes, for iterating
#   STAGE...     just the stages named: tsa (clang's thread-safety
#                analysis), dev (unit, end-to-end and impairment tests, the
#                systemd unit check, the benchmarks' build), cross (armhf,
#                s390x, uClibc-ng under QEMU), asan, tsan, fuzz
#
# PLUG_SKIP_CROSS=1 leaves out the cross-built suites,
# PLUG_FUZZ_SMOKE_S sets the smoke time of each fuzz target (default 5;
# scripts/fuzz.sh runs the campaigns).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/gateway-checks.sh

all_stages=(tsa dev cross asan tsan fuzz)
quick=0
stages=()
if [ $# -eq 0 ]; then
    stages=("${all_stages[@]}")
elif [ $# -eq 1 ] && [ "$1" = quick ]; then
    quick=1
    stages=(dev)
else
    for arg in "$@"; do
        case " ${all_stages[*]} " in
            *" $arg "*) stages+=("$arg") ;;
            *) echo "usage: $0 [quick | STAGE...]; stages: ${all_stages[*]}" >&2; exit 2 ;;
        esac
    done
fi
[ "${PLUG_SKIP_CROSS:-0}" = 1 ] && stages=("${stages[@]/cross/}")
want() { case " ${stages[*]} " in *" $1 "*) return 0 ;; esac; return 1; }

# nftables and iproute2: the network impairment scenarios.
plug_need_packages "${PLUG_BUILD_PACKAGES[@]}" "${PLUG_CHECK_PACKAGES[@]}" libbenchmark-dev \
    nftables iproute2
# nginx: the resumed-download scenario fetches from a private nginx, which
# the test starts itself; the package must not start the system-wide one.
plug_need_packages_no_start nginx

jobs="$(plug_jobs)"
SECONDS=0
phase() { echo "==== $1 (at ${SECONDS}s)"; }

# Sanitizer reports go to files in this directory as well as failing the
# process that hit them: the tests also start the daemon as a child process,
# whose exit status a test does not always look at, so a report found here
# fails the run even when every test passed.
reports="$(mktemp -d)"
trap 'rm -rf "$reports" "$reports.sysroot.log"; [ -z "${sysroot_pid:-}" ] || kill -- "-$sysroot_pid" 2>/dev/null || true' EXIT
check_reports() {
    local found
    # Only real reports count; the runtimes also leave notes in these files
    # (LeakSanitizer's "Running thread ... was not suspended" in a forked
    # death-test child, for instance).
    found="$(grep -l -E 'ERROR: (Address|Leak|UndefinedBehavior|Thread)Sanitizer|runtime error:|WARNING: ThreadSanitizer' "$reports"/* 2>/dev/null || true)"
    if [ -n "$found" ]; then
        echo "sanitizer reports in $1:" >&2
        cat $found >&2
        exit 1
    fi
    rm -f "$reports"/*
}

# run_preset PRESET all|unit|REGEX [ctest arguments]: "all" runs the unit and
# the end-to-end tests (and, in the dev build, the network impairment
# scenarios), "unit" the in-process unit tests only, a REGEX the unit tests
# and the end-to-end tests whose names it matches.
run_preset() {
    local preset="$1" scope="$2"
    shift 2
    phase "$preset: build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    phase "$preset: unit tests"
    if [ "$quick" = 1 ]; then
        ctest --preset "$preset" -j "$jobs" -LE 'e2e|slow' "$@"
    elif [ "$scope" = all ]; then
        ctest --preset "$preset" -j "$jobs" -LE 'e2e' "$@"
    else
        ctest --preset "$preset" -j "$jobs" -LE 'e2e|tools' "$@"
    fi
    # The end-to-end tests spend their time waiting out the daemon's pauses,
    # not computing, so more of them run side by side than there are cores.
    # In the plain build the impairment scenarios, each in a network
    # namespace of its own, run among them, all five at once.
    if [ "$quick" = 1 ]; then
        phase "$preset: end-to-end tests"
        ctest --preset "$preset" -j 11 -L e2e -LE netimpair "$@"
    elif [ "$scope" = all ] && [ "$preset" = dev ]; then
        phase "$preset: end-to-end tests and network impairment"
        ctest --preset "$preset" -j 11 -L e2e "$@"
    elif [ "$scope" != unit ]; then
        local only=()
        [ "$scope" = all ] || only=(-R "$scope")
        phase "$preset: end-to-end tests"
        ctest --preset "$preset" -j 6 -L e2e -LE netimpair "${only[@]}" "$@"
    fi
    check_reports "$preset"
}

# The uClibc-ng sysroot of the cross suites (several minutes from nothing,
# cached under build/ afterwards) is built in the background at the lowest
# priority while the plain build runs its tests, which mostly wait out the
# daemon's pauses; the cross phase waits for it. Its packages are installed
# here first, so only this shell runs apt.
sysroot_log="$reports.sysroot.log"
sysroot_pid=""
if want cross; then
    plug_need_packages "${PLUG_UCLIBC_PACKAGES[@]}"
    # A session of its own, so that an early exit can end it with its make.
    setsid nice -n 19 scripts/uclibc-sysroot.sh >"$sysroot_log" 2>&1 &
    sysroot_pid=$!
fi

# clang's thread-safety analysis of the library: a field touched without
# the lock its GUARDED_BY annotation names, a routine that REQUIRES a lock
# called without it, a lock left held on one path fails this build. Only
# the library's objects are compiled (the preset's one target), without
# optimisation or debug information: about 10 s on two cores.
if want tsa; then
    phase "thread safety: clang analysis of the library"
    cmake --preset thread-safety >/dev/null
    cmake --build --preset thread-safety -j "$jobs"
fi

if want dev; then
    run_preset dev all
    if [ "$quick" = 1 ]; then
        phase "done"
        exit 0
    fi
    phase "systemd unit: verify and security"
    unit_check build/dev

    # The benchmarks are built but not run, so a change of a module cannot
    # leave them broken: a clean build of the bench preset takes about 15 s
    # on two cores. Measuring is scripts/bench.sh's job.
    phase "bench: build only"
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$jobs"
fi

# The same unit tests built for 32-bit ARM against glibc and against
# uClibc-ng (the gateways' C library; its sysroot is built once and cached
# under build/) and for big-endian s390x, run under QEMU user mode
# (PLUG_SKIP_CROSS=1 leaves them out while iterating). All run even when one
# fails, so one run shows every failure; the status counts at the end.
cross_status=0
if want cross; then
    phase "cross: armhf, s390x and uclibc"
    scripts/cross-test.sh armhf || cross_status=1
    scripts/cross-test.sh s390x || cross_status=1
    phase "cross: waiting for the uClibc sysroot"
    if wait "$sysroot_pid"; then
        tail -1 "$sysroot_log"
        scripts/cross-test.sh uclibc || cross_status=1
    else
        echo "the uClibc sysroot could not be built:" >&2
        cat "$sysroot_log" >&2
        cross_status=1
    fi
fi

# The 1,000-cycle soak runs whole in the plain build, where it checks that
# threads, descriptors and heap stay flat; under the sanitizers, which look
# at every cycle's memory accesses themselves, 200 cycles show the same.
sanitizer_soak_cycles=200
# The generated cycle scenarios get 68 s in the plain build and 40 s under
# ASan+UBSan, where each scenario costs more and finds the same faults.
sanitizer_model_seconds=40

# halt_on_error: the first report ends the process with a failure status.
# detect_leaks: a leak fails the test program at exit.
want asan && \
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
PLUG_SOAK_CYCLES="$sanitizer_soak_cycles" PLUG_MODEL_SECONDS="$sanitizer_model_seconds" \
    run_preset asan all

# The end-to-end tests of the cycle, the scenarios, the state file and the
# signals run the real daemon. The generated cycle scenarios (ctest
# cyclemodel) and the death test whose forked child starts the upgrade
# thread run in the plain and the ASan+UBSan builds, among the unit tests,
# not under ThreadSanitizer, which cannot follow threads started in a
# forked child of a threaded process.
# e2e.signal_early_hangup ends each daemon with SIGTERM in the second after
# its login, while the login connection's ended threads wait out
# close_tcp_server's one-second pause before they are joined; a worker ends
# on a signal by _exit from its handler, whatever its threads do, and the
# runtime reports the not yet joined threads as a leak at that _exit.
tsan_skip='^(cyclemodel|Upgrade\.VerifiedDownloadEndsTheProcessWith255|e2e\.signal_early_hangup)$'
want tsan && \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
PLUG_SOAK_CYCLES="$sanitizer_soak_cycles" \
    run_preset tsan '^e2e\.(cycle|acks|scenario\..*|state_file|signal_.*)$' -E "$tsan_skip"

if want fuzz; then
    phase "fuzz: smoke run of every target"
    scripts/fuzz.sh "${PLUG_FUZZ_SMOKE_S:-5}"
fi

phase "done"
exit "$cross_status"
