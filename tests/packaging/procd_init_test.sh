#!/bin/sh
# The procd init script's handling of UCI (packaging/plug.init.in), run with
# OpenWrt's functions stubbed: config_load/config_get answer from UCI_*
# variables, and a procd stand-in behaves as procd does where it matters:
# an instance opened without a name is called instance1, instance2, ...; a
# signal names an instance that was opened (or none, for all of them), and
# one sent to an instance never opened fails the case; each instance's
# command line and the file its --file names are recorded when it closes. Every external program the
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
for prog in mktemp mv rm mkdir cat chmod printf echo ln logger; do
	real=$(command -v "$prog" 2>/dev/null) || real=/bin/true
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
	rm -rf "$WORK/instances"
	mkdir "$WORK/instances"
	(
		PATH="$WORK/bin:$PATH"
		PLUG_RUN_DIR="$WORK/run"
		config_load() { :; }
		config_get() { eval "$1=\"\${UCI_$3:-}\""; }
		PROCD_N=0
		PROCD_CUR=""
		procd_open_instance() {
			PROCD_N=$((PROCD_N + 1))
			PROCD_CUR="${1:-instance$PROCD_N}"
			echo "$PROCD_CUR" >> "$WORK/instances/opened"
			: > "$WORK/instances/$PROCD_CUR.cmd"
			echo "open_instance $PROCD_CUR" >> "$WORK/calls"
		}
		procd_set_param() {
			echo "set_param $*" >> "$WORK/calls"
			[ "$1" = command ] && { shift; echo "$*" > "$WORK/instances/$PROCD_CUR.cmd"; }
			return 0
		}
		procd_append_param() {
			echo "append_param $*" >> "$WORK/calls"
			[ "$1" = command ] && { shift; sed -i "\$s|\$| $*|" "$WORK/instances/$PROCD_CUR.cmd"; }
			return 0
		}
		procd_close_instance() {
			echo "close_instance" >> "$WORK/calls"
			f=$(sed -n 's/.*--file \([^ ]*\).*/\1/p' "$WORK/instances/$PROCD_CUR.cmd")
			[ -n "$f" ] && [ -f "$f" ] && /bin/cp "$f" "$WORK/instances/$PROCD_CUR.file"
			PROCD_CUR=""
		}
		procd_send_signal() {
			echo "send_signal $*" >> "$WORK/calls"
			case "${2:-*}" in
			"*") ;;
			*) grep -qxF -- "$2" "$WORK/instances/opened" 2>/dev/null ||
				echo "BAD signal to instance $2, never opened" >> "$WORK/calls" ;;
			esac
		}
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
	grep "^BAD" "$WORK/calls" | while read -r line; do echo "FAIL [$CASE]: procd: $line"; done
	grep -q "^BAD" "$WORK/calls" && FAILS=$((FAILS + 1))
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

POST='grep -q -- "--log" "$WORK/calls" && fail "a log form without option log"'
check_case "no option log: the console form" start_service - "$PLUG_CMD"

UCI_log=plain
check_case "option log: passed as --log" start_service - \
	"append_param command --log plain"
unset UCI_log

UCI_pin="$PIN_SECRET"; UCI_key="$KEY_SECRET"; UCI_server=192.0.2.10; UCI_port=6044
UCI_jitter=10
check_case "all five settings" start_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET\nSERVER=192.0.2.10\nPORT=6044\nJITTER=10" \
	"$PLUG_CMD" "$GEN"
grep -qF -- "--file /etc/plug.conf" "$WORK/calls" && fail "the option's file still passed"

unset UCI_server UCI_port UCI_jitter
check_case "pin and key only: the daemon's defaults for the rest" start_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET" "$GEN"

# Fails closed: a value that cannot be written starts nothing (never the
# daemon on another file), and says why on the console and in the log.
NOT_STARTED='grep -q open_instance "$WORK/calls" && fail "an instance was started"
	grep -q "^logger" "$WORK/externals" || fail "nothing in the system log"
	grep -q "not started" "$WORK/out" || fail "no message: $(cat "$WORK/out")"'
UCI_key="$KEY_SECRET
[Protool]"
POST="$NOT_STARTED"
check_case "a value with a line break is refused" start_service -
UCI_key="$KEY_SECRET"
for server in "KEY.example" "h-PORT" "SERVER" "x.SN.example" "PIN"; do
	UCI_server="$server"
	POST="$NOT_STARTED"
	check_case "a value holding a setting's name ($server) is refused" start_service -
done
unset UCI_server
PRE='mkdir -p "$WORK"; : > "$WORK/run"'
POST="$NOT_STARTED"
check_case "an unwritable run directory starts nothing" start_service -

UCI_key="$KEY_SECRET"
PRE='mkdir -p "$WORK/run"; echo keep > "$WORK/target"; ln -s "$WORK/target" "$WORK/run/plug.conf"'
POST='[ "$(cat "$WORK/target")" = keep ] || fail "the link was followed"'
check_case "a link planted at the name is replaced, not followed" start_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET" "$GEN"

UCI_port=7000
POST='[ "$(cat "$WORK/instances/main.cmd")" = "/usr/bin/plug --file $WORK/run/plug.conf" ] ||
		fail "command line: $(cat "$WORK/instances/main.cmd")"
	grep -qx PORT=7000 "$WORK/instances/main.file" || fail "the instance'"'"'s file"'
check_case "reload writes the file again, then SIGHUP to the instance" reload_service \
	"[Dev]\nPIN=$PIN_SECRET\n[Protool]\nKEY=$KEY_SECRET\nPORT=7000" \
	"$GEN" "open_instance main" "send_signal plug main HUP"

# A reload with a value that cannot be written keeps the last file and the
# running daemon: no declaration (procd would stop an instance left out),
# no signal.
UCI_server="KEY.example"
PRE='mkdir -p "$WORK/run"; printf "[Dev]\nPIN=old\n" > "$WORK/run/plug.conf"; chmod 600 "$WORK/run/plug.conf"'
POST='grep -q "open_instance\|send_signal" "$WORK/calls" && fail "the service was touched"
	grep -q "reload refused" "$WORK/out" || fail "no message"'
check_case "a reload with a refused value keeps the file and the daemon" reload_service \
	"[Dev]\nPIN=old"
unset UCI_server

CASE="the stand-in fails a signal to an instance never opened"
(
	PATH="$WORK/bin:$PATH"
	rm -rf "$WORK/instances"; mkdir "$WORK/instances"; : > "$WORK/calls"
	config_load() { :; }
	config_get() { :; }
	procd_open_instance() { echo "${1:-instance1}" >> "$WORK/instances/opened"; }
	procd_set_param() { :; }
	procd_append_param() { :; }
	procd_close_instance() { :; }
	procd_send_signal() {
		grep -qxF -- "$2" "$WORK/instances/opened" || echo "BAD" >> "$WORK/calls"
	}
	procd_open_instance
	procd_send_signal plug main HUP
)
grep -q "^BAD" "$WORK/calls" || fail "an unnamed instance took a signal sent to main"

CASE="procd files installed where procd and UCI look"
grep -q 'DESTINATION /etc/init.d RENAME plug' "$SRC/cmake/install.cmake" ||
	fail "the init script is not installed in /etc/init.d"
grep -q 'plug_install_options(packaging/plug.uci /etc/config' "$SRC/cmake/install.cmake" ||
	fail "the UCI file is not installed in /etc/config"

CASE="uci file installed root-only"
grep -q 'plug_install_options(packaging/plug.uci' "$SRC/cmake/install.cmake" &&
	sed -n '/plug_install_options(packaging\/plug.uci/,/)/p' "$SRC/cmake/install.cmake" |
	grep -q '"OWNER_READ OWNER_WRITE"' || fail "/etc/config/plug not installed 0600"

if [ "$FAILS" -ne 0 ]; then
	echo "$FAILS failure(s)"
	exit 1
fi
echo "all procd script cases passed"
