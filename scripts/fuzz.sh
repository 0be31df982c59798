#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh [seconds] [target...]      each target for `seconds` (default 60)
#   scripts/fuzz.sh --campaign [target...]     each target to depth (below)
#   scripts/fuzz.sh --coverage [target...]     line and branch coverage of the corpora
#
# Targets: the names of fuzz/<name>_fuzz.cpp (default all that CMakeLists.txt
# builds). Each target starts from fuzz/corpus/<name>/ (the committed corpus:
# the seeds of fuzz/make_corpus.py and what the last campaign kept), with
# fuzz/<name>.dict as its dictionary when there is one. Inputs that once
# crashed a target are kept in fuzz/regressions/<name>/ and replayed first:
# each must now run clean.
#
# Timed runs (what scripts/test.sh calls for its smoke run) add what they
# find to build/fuzz/corpus/<name>/. A crash, leak, time-out or sanitizer
# report leaves its input in build/fuzz/artifacts/<name>/, prints the end of
# the run's log and makes the script fail. The last lines give executions,
# rate and corpus size per target.
#
# The campaign (not part of scripts/test.sh) runs every target until
# PLUG_FUZZ_RUNS executions (default 10,000,000) or PLUG_FUZZ_MAX_S seconds
# (default 1200), whichever comes first, under nice -n 19, PLUG_FUZZ_JOBS
# targets at a time (default 2). Then it minimises (-merge=1) the committed
# corpus and everything the run found into fuzz/corpus/<name>/, and copies
# any crashing input into fuzz/regressions/<name>/, where it becomes a
# regression test of every later run. Its summary, one line per target with
# the limit that ended it, is also written to build/fuzz/campaign/summary.txt.
#
# The coverage mode builds the targets with clang's source-based coverage
# (preset coverage, no sanitizers), runs each over its committed corpus once
# and reports, through fuzz/coverage.py, the line and branch coverage of the
# code each target is there for, naming every line it does not reach;
# written to build/coverage/report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/fuzz-modes.sh

mode=timed
case "${1:-}" in
    --campaign) mode=campaign; shift ;;
    --coverage) mode=coverage; shift ;;
    '') seconds=60 ;;
    *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds | --campaign | --coverage] [target...]" >&2
              exit 2 ;;
    *) seconds="$1"; shift ;;
esac

plug_need_packages "${PLUG_BUILD_PACKAGES[@]}" "${PLUG_CHECK_PACKAGES[@]}"
preset=fuzz
[ "$mode" = coverage ] && preset=coverage
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(plug_jobs)" >/dev/null
bin="build/$preset"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/*_fuzz.cpp; do
        name="$(basename "$src" _fuzz.cpp)"
        # CMakeLists.txt decides which targets are built.
        if [ -x "$bin/${name}_fuzz" ]; then
            targets+=("$name")
        else
            echo "fuzz target $name is not built; skipped" >&2
        fi
    done
fi

dict_of() { [ -f "fuzz/$1.dict" ] && echo "-dict=fuzz/$1.dict" || true; }

# Replays the kept crash inputs of a target; fails when one still fails.
replay_regressions() {
    local name="$1" dir="fuzz/regressions/$1" log="build/fuzz/logs/$1.regressions.log"
    [ -d "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ] || return 0
    mkdir -p build/fuzz/logs
    if ! "build/fuzz/${name}_fuzz" -timeout=10 -rss_limit_mb=2048 "$dir"/* >"$log" 2>&1; then
        echo "fuzz target $name fails a kept regression input of $dir; log: $log" >&2
        tail -n 60 "$log" >&2
        return 1
    fi
}

# Under set -e a failing mode ends the script with its status.
case "$mode" in
    coverage) fuzz_coverage; exit 0 ;;
    campaign) fuzz_campaign; exit 0 ;;
esac

# ---- Timed runs -------------------------------------------------------------

out=build/fuzz
summary=()
failed=0
for name in "${targets[@]}"; do
    mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$out/logs"
    if ! replay_regressions "$name"; then
        failed=1
        summary+=("$(printf '%-12s FAILED (regression input)' "$name")")
        continue
    fi
    log="$out/logs/$name.log"
    seeds="fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    # -timeout: one input running longer than 10 s counts as a hang.
    # The error exit codes tell a finding apart from a broken command.
    # shellcheck disable=SC2046
    if "$out/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -error_exitcode=77 -timeout_exitcode=78 \
            -artifact_prefix="$out/artifacts/$name/" $(dict_of "$name") \
            "$out/corpus/$name" $seeds >"$log" 2>&1; then
        execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
        corpus="$(find "$out/corpus/$name" -type f | wc -l)"
        summary+=("$(printf '%-12s %10s execs %7s/s  corpus %s' "$name" "$execs" "$rate" "$corpus")")
    else
        failed=1
        echo "fuzz target $name FAILED; log: $log, inputs: $out/artifacts/$name/" >&2
        tail -n 60 "$log" >&2
        summary+=("$(printf '%-12s FAILED' "$name")")
    fi
done

printf '%s\n' "${summary[@]}"
exit "$failed"
