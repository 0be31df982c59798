#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each one in turn.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# seconds: run time of each target (default 60). Targets: the names of
# fuzz/<name>_fuzz.cpp (default all that CMakeLists.txt builds). Each target starts from its seeds in
# fuzz/corpus/<name>/ (written by fuzz/make_corpus.py) plus what earlier runs
# found, kept in build/fuzz/corpus/<name>/, with fuzz/<name>.dict as its
# dictionary when there is one. A crash, leak, time-out or sanitizer report
# leaves its input in build/fuzz/artifacts/<name>/, prints the end of the
# run's log and makes the script fail. The last lines give executions and
# corpus size per target.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

seconds="${1:-60}"
shift || true
case "$seconds" in
    ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2; exit 2 ;;
esac

plug_need_packages "${PLUG_BUILD_PACKAGES[@]}" "${PLUG_CHECK_PACKAGES[@]}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(plug_jobs)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/*_fuzz.cpp; do
        name="$(basename "$src" _fuzz.cpp)"
        # CMakeLists.txt decides which targets are built.
        if [ -x "build/fuzz/${name}_fuzz" ]; then
            targets+=("$name")
        else
            echo "fuzz target $name is not built; skipped" >&2
        fi
    done
fi

out=build/fuzz
summary=()
failed=0
for name in "${targets[@]}"; do
    mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$out/logs"
    log="$out/logs/$name.log"
    seeds="fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    dict=()
    [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
    # -timeout: one input running longer than 10 s counts as a hang.
    # The error exit codes tell a finding apart from a broken command.
    if "$out/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -error_exitcode=77 -timeout_exitcode=78 \
            -artifact_prefix="$out/artifacts/$name/" "${dict[@]}" \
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
