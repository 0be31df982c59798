#!/bin/sh
# The procd init script's handling of UCI (packaging/plug.init.in), run with
# OpenWrt's functions stubbed: config_load/config_get answer from UCI_*
# variables, procd_* record their arguments. Every external program the
# script runs goes through a recording wrapper, so the test can show that
# the PIN and the key reach no command line (the process list) and no
# output. Each case is one row of the table at the end.
# Usage: procd_init_test.sh SOURCE_DIR
set -u
SRC="${1:?source directory}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/plug-procd-test.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
FAILS=0
PIN_SECRET="S3cr3tPin-4711"
KEY_SECRET="S3cr3tKey-0815ab"

# Wrappers that record each external call, then run the real program.
mkdir "$WORK/bin"
for prog in mktemp mv rm mkdir cat chmod printf echo ln; do
	real=$(command -v "$prog" 2>/dev/null) || continue
	case "$real" in /*) ;; *) real="/bin/$prog"; [ -x "$real" ] || real="/usr/bin/$prog" ;; esac
	cat > "$WORK/bin/$prog" <<WRAP
#!/bin/sh
printf '%s\n' "$prog \$*" >> "$WORK/externals"
exec "$real" "\$@"
WRAP
	/bin/chmod 755 "$WORK/bin/$prog"
done
sed 's|@CMAKE_INSTALL_FULL_BINDIR@|/usr/bin|' "$SRC/packaging/plug.init.in" > "$WORK/plug.init"

fail() {
	echo "FAIL [$CASE]: $*"
	FAILS=$((FAILS + 1))
}

# Runs the script's function $1 in a fresh shell with the stubs; the UCI
# values come from the environment (UCI_pin, UCI_key, ...).
run_script() {
	: > "$WORK/calls"
	: > "$WORK/externals"
	(
		PATH="$WORK/bin:$PATH"
		PLUG_RUN_DIR="$WORK/run"
		config_load() { :; }
		config_get() { eval "$1=\"\${UCI_$3:-}\""; }
		procd_open_instance() { echo "open_instance" >> "$WORK/calls"; }
		procd_set_param() { echo "set_param $*" >> "$WORK/calls"; }
		procd_append_param() { echo "append_param $*" >> "$WORK/calls"; }
		procd_close_instance() { echo "close_instance" >> "$WORK/calls"; }
		procd_send_signal() { echo "send_signal $*" >> "$WORK/calls"; }
		procd_add_reload_trigger() { echo "reload_trigger $*" >> "$WORK/calls"; }
		rc_procd() { "$@"; }
		. "$WORK/plug.init"
		"$1"
	) > "$WORK/out" 2>&1
}

# check_case NAME FUNCTION EXPECTED_FILE_CONTENT('-': no file) EXPECTED_CALL...
# The UCI values are set by the caller for this case.
check_case() {
	CASE="$1"; fn="$2"; want="$3"; shift 3
	rm -rf "$WORK/run"
	[ -n "${PRE:-}" ] && eval "$PRE"
	run_script "$fn"
	conf="$WORK/run/plug.conf"
	if [ "$want" = "-" ]; then
		[ -f "$conf" ] && ! [ -L "$conf" ] && fail "a file was written"
	else
		if ! [ -f "$conf" ] || [ -L "$conf" ]; then
			fail "no file written"
		else
			[ "$(cat "$conf")" = "$(printf "$want")" ] || fail "content: $(cat "$conf")"
			mode=$(stat -c %a "$conf")
			[ "$mode" = 600 ] || fail "mode $mode, not 600"
			ls "$WORK/run" | grep -q 'plug.conf\.' && fail "a temporary file left behind"
		fi
	fi
	for call in "$@"; do
		grep -qxF -- "$call" "$WORK/calls" || fail "no call \"$call\" in: $(cat "$WORK/calls")"
	done
	for secret in "$PIN_SECRET" "$KEY_SECRET"; do
		grep -qF -- "$secret" "$WORK/calls" "$WORK/externals" "$WORK/out" &&
			fail "a secret on a command line or in the output"
	done
	[ -n "${POST:-}" ] && eval "$POST"
	PRE=""; POST=""
}

PLUG_CMD="set_param command /usr/bin/plug"
GEN="append_param command --file $WORK/run/plug.conf"

unset UCI_pin UCI_key UCI_server UCI_port UCI_jitter UCI_file
UCI_file=/etc/plug.conf
check_case "no UCI settings: the firmware's or the option's file" start_service - \
	"$PLUG_CMD" "append_param command --file /etc/plug.conf"

UCI_pin="$PIN_SECRET"; UCI_key="$KEY_SECRET"; UCI_server=192.0.2.10; UCI_port=6044
UCI_jitter=10
check_case "all five settings" start_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET\nSERVER=192.0.2.10\nPORT=6044\nJITTER=10" \
	"$PLUG_CMD" "$GEN"
grep -qF -- "--file /etc/plug.conf" "$WORK/calls" && fail "the option's file still passed"

unset UCI_server UCI_port UCI_jitter
check_case "pin and key only: the daemon's defaults for the rest" start_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET" "$GEN"

UCI_key="$KEY_SECRET
[Protool]"
check_case "a value with a line break is refused" start_service - \
	"append_param command --file /etc/plug.conf"
grep -q "not written" "$WORK/out" || fail "no message"

UCI_key="$KEY_SECRET"
PRE='mkdir -p "$WORK/run"; echo keep > "$WORK/target"; ln -s "$WORK/target" "$WORK/run/plug.conf"'
POST='[ "$(cat "$WORK/target")" = keep ] || fail "the link was followed"'
check_case "a link planted at the name is replaced, not followed" start_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET" "$GEN"

UCI_port=7000
check_case "reload writes the file again, then SIGHUP" reload_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET\nPORT=7000" \
	"$GEN" "send_signal plug main HUP"

CASE="uci file installed root-only"
grep -q 'plug_install_options(packaging/plug.uci' "$SRC/cmake/install.cmake" &&
	sed -n '/plug_install_options(packaging\/plug.uci/,/)/p' "$SRC/cmake/install.cmake" |
	grep -q '"OWNER_READ OWNER_WRITE"' || fail "/etc/config/plug not installed 0600"

if [ "$FAILS" -ne 0 ]; then
	echo "$FAILS failure(s)"
	exit 1
fi
echo "all procd script cases passed"
