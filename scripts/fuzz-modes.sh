# shellcheck shell=bash
# The coverage and campaign modes of scripts/fuzz.sh, which sources this
# file and calls one of them with targets, bin, dict_of and
# replay_regressions set; not run on its own.

# Runs each target over its committed corpus with coverage and reports.
fuzz_coverage() {
    local name out
    out=build/coverage
    mkdir -p "$out/profiles"
    : >"$out/report.txt"
    for name in "${targets[@]}"; do
        rm -f "$out/profiles/$name"-*.profraw
        # -runs=0: every input of the corpus once, no mutation.
        LLVM_PROFILE_FILE="$out/profiles/$name-%p.profraw" \
            "$bin/${name}_fuzz" -runs=0 "fuzz/corpus/$name" >"$out/profiles/$name.log" 2>&1
        llvm-profdata-14 merge -sparse "$out/profiles/$name"-*.profraw -o "$out/$name.profdata"
        python3 fuzz/coverage.py --target "$name" --binary "$bin/${name}_fuzz" \
            --profile "$out/$name.profdata" --source-dir . | tee -a "$out/report.txt"
    done
    return 0
}

# Fuzzes every target to depth, then minimises the corpora and keeps crashes.
fuzz_campaign() {
    local name work status secs log execs rate ended corpus runs max_s jobs out failed summary
    runs="${PLUG_FUZZ_RUNS:-10000000}"
    max_s="${PLUG_FUZZ_MAX_S:-1200}"
    jobs="${PLUG_FUZZ_JOBS:-2}"
    out=build/fuzz/campaign
    mkdir -p "$out"
    for name in "${targets[@]}"; do
        replay_regressions "$name"
    done

    # One target: fuzz, then write its figures to $out/<name>.result.
    campaign_one() {
        local name="$1" work="$out/$1"
        rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
        cp -r "fuzz/corpus/$name/." "$work/corpus/" 2>/dev/null || true
        local start=$SECONDS status=0
        # -timeout=60: at nice 19 on a busy machine a run can stand still for
        # seconds (a 10 s limit reported such a stall as a hang once), while
        # a real hang still ends the campaign.
        # shellcheck disable=SC2046
        nice -n 19 "$bin/${name}_fuzz" -runs="$runs" -max_total_time="$max_s" -timeout=60 \
            -rss_limit_mb=2048 -print_final_stats=1 -error_exitcode=77 -timeout_exitcode=78 \
            -artifact_prefix="$work/artifacts/" $(dict_of "$name") "$work/corpus" \
            >"$work/fuzz.log" 2>&1 || status=$?
        echo "$status $((SECONDS - start))" >"$work/result"
    }

    for name in "${targets[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
            wait -n || true
        done
        echo "campaign: $name started (at most $runs executions or ${max_s} s)"
        campaign_one "$name" &
    done
    wait

    failed=0
    summary=()
    for name in "${targets[@]}"; do
        work="$out/$name"
        read -r status secs <"$work/result"
        log="$work/fuzz.log"
        execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
        if [ "$status" -ne 0 ]; then
            failed=1
            mkdir -p "fuzz/regressions/$name"
            cp "$work/artifacts/"* "fuzz/regressions/$name/" 2>/dev/null || true
            echo "fuzz target $name FAILED; log: $log; input kept in fuzz/regressions/$name/" >&2
            tail -n 60 "$log" >&2
            summary+=("$(printf '%-12s FAILED after %s s' "$name" "$secs")")
            continue
        fi
        if [ "${execs:-0}" -ge "$runs" ]; then
            ended="$runs executions"
        else
            ended="${max_s} s"
        fi
        # Minimise the committed corpus and what the run found together.
        rm -rf "$work/merged" && mkdir -p "$work/merged"
        if ! "$bin/${name}_fuzz" -merge=1 -timeout=10 -rss_limit_mb=2048 $(dict_of "$name") \
                "$work/merged" "fuzz/corpus/$name" "$work/corpus" >"$work/merge.log" 2>&1; then
            failed=1
            echo "fuzz target $name: the merge failed; log: $work/merge.log" >&2
            summary+=("$(printf '%-12s merge FAILED' "$name")")
            continue
        fi
        rm -rf "fuzz/corpus/$name" && mkdir -p "fuzz/corpus/$name"
        cp "$work/merged/"* "fuzz/corpus/$name/"
        corpus="$(find "fuzz/corpus/$name" -type f | wc -l)"
        summary+=("$(printf '%-12s %11s execs %8s/s %6s s  ended by %-18s corpus %s' \
            "$name" "$execs" "$rate" "$secs" "$ended" "$corpus")")
    done
    printf '%s\n' "${summary[@]}" | tee "$out/summary.txt"
    return "$failed"
}
