# shellcheck shell=bash
# Parts of scripts/demo.sh: reading the simulator's events, the verdict of
# --upgrade and the sim> prompt. Sourced by it, not run; they use its
# variables events, plug and control_port.

# The simulator's events of one kind, as JSON lines (none when it has none).
events_of() { grep -F "\"event\": \"$1\"" "$events" 2>/dev/null || true; }
# One field of a JSON line.
json_field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }

# The verdict of --upgrade, from the report the simulator received: process
# 1 and result 1 for a verified download, 0 and 0 for a failed one.
upgrade_verdict() {
    local report
    report="$(events_of upgrade_report | tail -n 1)"
    if [ -z "$report" ]; then
        echo "demo: no upgrade report reached the simulator"
        return 1
    fi
    local process result
    process="$(json_field "$report" process)"
    result="$(json_field "$report" result)"
    if [ "$process" = 1 ] && [ "$result" = 1 ]; then
        echo "demo: upgrade verified: the gateway reported process 1, result 1 (download and MD5 check passed)"
        return 0
    fi
    echo "demo: upgrade failed: the gateway reported process $process, result $result"
    return 1
}

# Reads simulator commands at a prompt and sends them to its control socket,
# which answers each line with one line; until quit, end of input or the
# deadline (0: none).
prompt_loop() {
    local deadline="$1" line reply left
    exec 4<>"/dev/tcp/127.0.0.1/$control_port"
    echo "demo: type simulator commands at the sim> prompt (help, status, upgrade, drop, ...; plug-status; quit)"
    while :; do
        left=""
        if [ "$deadline" -gt 0 ]; then
            left=$((deadline - SECONDS))
            [ "$left" -gt 0 ] || break
        fi
        if ! read -r -e -p "sim> " ${left:+-t "$left"} line; then
            break
        fi
        case "$line" in
            '') continue ;;
            quit|exit) break ;;
            plug-status) "$plug" --status || true; continue ;;
        esac
        history -s "$line"
        printf '%s\n' "$line" >&4
        read -r reply <&4 || { echo "demo: the simulator has ended"; break; }
        echo "$reply"
    done
    exec 4>&-
}
