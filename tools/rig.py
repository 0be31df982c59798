#!/usr/bin/env python3
"""The rig: the platform simulator and one plug daemon, started together on
free ports of 127.0.0.1, watched, and stopped together.

Every place that runs the daemon against the simulator (the end-to-end
tests, the demonstration, the benchmarks, the smoke runs of cross builds)
starts them through this module, so the start-up sequence exists once:

1. tools/platform_sim.py on ports chosen by the system (`--login-port 0
   ... --control-port 0`), its events written to a file of the rig's
   directory; ready once its `ready` event names the bound ports;
2. the daemon's configuration file, written into the rig's directory
   (PIN, SN, KEY, SERVER=127.0.0.1, PORT = the simulator's login port), or
   a copy of a given file with its PORT lines set to that port;
3. the daemon (native, sanitizer or cross build; a cross build runs
   through a command prefix such as `qemu-arm-static`) in a session of its
   own, its state file in the rig's directory, its output captured in a
   file and, when asked for, shown live;
4. on every path out (the `with` block, an exception, Ctrl-C, SIGTERM to
   the command-line form, the end of the Python process) the daemon's
   process group and the simulator are ended by the ids the rig started,
   and the rig's own temporary directory is removed; both also get SIGTERM
   from the kernel should the rig's process die first (they are started
   behind `setpriv --pdeathsig TERM`, from one thread that lives as long
   as the process).

Python API:

    from rig import Rig
    with Rig("build/dev/plug", emulator=None, sim_args=["--interval", "5"],
             pin="123456", key="0123456789abcdef") as rig:
        rig.start()                  # simulator, configuration, daemon
        rig.events.wait("linked", 15)           # (index, event) of the file
        rig.control.send("drop")                # answer text; RigError on "error ..."
        rig.events.wait_count("heartbeat", 2, 20)
        rig.log.wait(r"^net error reconnect", 5)  # the daemon's log entries
        rig.sim_pid, rig.daemon_pid, rig.worker_pids(), rig.ports["login"]
    # left the block: everything stopped, the rig's temporary directory
    # removed; rig.verdict() says what the simulator saw (summary,
    # protocol errors, exit status), rig.events and rig.log still hold
    # what was read

`Rig(...)` options: `workdir` (default: a new temporary directory, removed
by `cleanup()` and at the end of the `with` block unless `keep=True`; a
given workdir is never removed), `stream=True` (the simulator's lines and
the daemon's log entries, as plain lines prefixed "plug| ", printed while
they come), `conf_template` (a configuration file to copy), `sn`,
`daemon_args` (beyond `--file`), `env`.  The steps also run one by one:
`start_sim()`, `write_conf()`, `start_daemon()`, `stop_daemon()`,
`stop_sim()`, `stop()`.  `Events` (the event file as it grows: find, wait,
count, wait_count, end, tail), `Control` (one connection to the control
socket: send, wait, mark) and `DaemonLog` (the daemon's output cut into
console entries: find, wait, tail) live in rig_watch.py, are usable on
their own, and are also importable from here.

Command line:

    rig.py up --plug build/dev/plug [--emulator qemu-arm-static]
              [--pin P] [--key K] [--sn SN] [--conf-template FILE]
              [--plug-arg ARG]... [--print-ports] [--info-file FILE]
              [--until EVENT=N]... [--timeout S] [--quiet] [--workdir DIR]
              [--allow-protocol-errors] [-- SIMULATOR OPTIONS...]

runs until every `--until` condition holds (N events of that name, e.g.
`--until linked=1 --until version_report=1 --until heartbeat=2`; a plural
`heartbeats=2` is read the same), until `--timeout` seconds have passed, or
until Ctrl-C / SIGTERM; then stops both.  `--print-ports` prints, once the
daemon runs, one line `rig login=P link=P http=P control=P sim_pid=N
daemon_pid=N workdir=DIR`; `--info-file` writes the same as a JSON object
(written beside the name and renamed onto it).  Without `--quiet` both
logs are shown live; with it they are only captured and their ends shown
on failure.  `--workdir` keeps the files (events.jsonl, sim.out, plug.out,
plug.conf, plug.state) in that directory.  Exit status: 0 when the
conditions were met (or, without conditions, at the timeout or Ctrl-C);
1 when a condition was not met in time, the simulator reported a protocol
error (unless allowed), or the daemon's supervisor or the simulator ended
by itself; 2 for a wrong command line.

    rig.py random --plug build/dev/plug [--seed N] [--duration S] ...

hands over to the random campaign (random_campaign.py, which says more).
"""

import argparse
import atexit
import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "platform_sim.py")
from rig_watch import POLL_S, Control, DaemonLog, Entry, Events, RigError  # noqa: F401

READY_TIMEOUT_S = 20
STOP_TIMEOUT_S = 10

COLOUR = re.compile(r"\x1b\[[0-9;]*m")


# ------------------------------------------------------------- processes --

# Every child of the rig runs behind `setpriv --pdeathsig TERM` (util-linux,
# Essential on Debian): setpriv asks the kernel for SIGTERM on the death of
# its parent and then execs the command, so the child keeps its pid and not
# even a SIGKILL of the rig leaves a daemon or a simulator behind.  This
# replaces a preexec_fn, which runs Python between fork and exec while other
# threads (the output pumps, the caller's) may hold locks the child then
# waits for for ever.
#
# Popen returns once setpriv runs, before it has made its request: a rig
# that dies in between would leave an orphan that no signal reaches.  So a
# shell between setpriv and the command compares its parent with the rig's
# pid (its $0) after the request is in place, and execs the command only
# when the rig still lives; from then on the signal covers it.
DEATH_SIGNAL_WRAPPER = ["setpriv", "--pdeathsig", "TERM", "--",
                        "/bin/sh", "-c", '[ "$PPID" = "$0" ] && exec "$@"']


class _Spawner:
    """Starts the rig's children, all from one thread that lives as long as
    the process.  The kernel ties the death signal to the *thread* that
    forked the child, not to the process: a daemon started from a
    short-lived thread (a worker of a test runner, a helper thread of a
    benchmark) would get SIGTERM as soon as that thread ended.  This thread
    is a daemon thread, never joined, so it ends only with the process."""

    def __init__(self):
        self._lock = threading.Lock()
        self._requests = queue.Queue()
        self._thread = None
        self._pid = None             # the process the thread runs in

    def popen(self, args, **kw):
        """subprocess.Popen(args, **kw), run on the spawner thread; its
        result or its exception."""
        with self._lock:
            # A forked copy of the rig's process has no such thread yet.
            if self._pid != os.getpid():
                self._requests = queue.Queue()
                self._thread = threading.Thread(target=self._serve, args=(self._requests,),
                                                name="rig-spawner", daemon=True)
                self._thread.start()
                self._pid = os.getpid()
            requests = self._requests
        done = threading.Event()
        box = {}
        requests.put((args, kw, box, done))
        done.wait()
        if "error" in box:
            raise box["error"]
        return box["proc"]

    @staticmethod
    def _serve(requests):
        while True:
            args, kw, box, done = requests.get()
            try:
                box["proc"] = subprocess.Popen(args, **kw)
            except BaseException as exc:  # handed to the caller's thread
                box["error"] = exc
            done.set()


_spawner = _Spawner()


def _popen_tied(args, **kw):
    """Starts a child that gets SIGTERM when the rig's process dies."""
    if shutil.which(DEATH_SIGNAL_WRAPPER[0]) is None:
        raise RigError("setpriv (util-linux) is needed to tie the rig's children to it")
    return _spawner.popen(DEATH_SIGNAL_WRAPPER + [str(os.getpid())] + list(args), **kw)


_live = set()
_live_lock = threading.Lock()


def _stop_all():
    with _live_lock:
        rigs = list(_live)
    for rig in rigs:
        rig.stop()


atexit.register(_stop_all)


def process_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def children(pid):
    """The child processes of `pid` (from /proc; empty once it has gone)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


# ------------------------------------------------------------------ rig --

def _pump(src, dest_path, show):
    """Copies a child's output into its file and, cut into lines, to `show`."""
    with open(dest_path, "ab", buffering=0) as dest:
        pending = b""
        for chunk in iter(lambda: src.read1(65536), b""):
            dest.write(chunk)
            if show is None:
                continue
            pending += chunk
            *lines, pending = pending.split(b"\n")
            try:
                for line in lines:
                    show(line.decode("utf-8", "replace"))
            except OSError:
                # The console went away (a closed pipe): keep the file going.
                show = None
        if show is not None and pending:
            try:
                show(pending.decode("utf-8", "replace"))
            except OSError:
                pass


def _show_daemon_line(line):
    line = COLOUR.sub("", line).replace("\r", "")
    if line.strip():
        sys.stdout.write("        plug| %s\n" % line)
        sys.stdout.flush()


def _show_sim_line(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Rig:
    """The simulator and the daemon of one run (see the module's text)."""

    def __init__(self, plug, emulator=None, sim_args=(), pin="123456",
                 key="0123456789abcdef", sn="GW-RIG-0001", conf_template=None,
                 daemon_args=(), env=None, workdir=None, keep=False, stream=False,
                 sim=SIM):
        self.plug = os.path.abspath(plug)
        if isinstance(emulator, str):
            emulator = shlex.split(emulator)
        self.emulator = list(emulator or [])
        self.sim_path = sim
        self.sim_args = list(sim_args)
        self.pin, self.key, self.sn = pin, key, sn
        self.conf_template = conf_template
        self.daemon_args = list(daemon_args)
        self.extra_env = dict(env or {})
        self.stream = stream
        self.keep = keep or workdir is not None
        if workdir is None:
            self._tmp = tempfile.mkdtemp(prefix="plug-rig-")
            self.dir = self._tmp
        else:
            os.makedirs(workdir, exist_ok=True)
            self._tmp = None
            self.dir = os.path.abspath(workdir)
        self.events = Events(os.path.join(self.dir, "events.jsonl"))
        self.log = DaemonLog(os.path.join(self.dir, "plug.out"))
        self.sim_out_path = os.path.join(self.dir, "sim.out")
        self.conf_path = os.path.join(self.dir, "plug.conf")
        self.state_path = os.path.join(self.dir, "plug.state")
        self.sim = None
        self.daemon = None
        self.daemon_rc = None
        self.sim_rc = None
        self.control = None
        self.ports = {}
        self._threads = []
        self._stopped = False
        self._sim_out = None         # the simulator's output, once its file is removed
        with _live_lock:
            _live.add(self)

    # The ids of what runs, for measurements and signals.
    @property
    def sim_pid(self):
        return self.sim.pid if self.sim else None

    @property
    def daemon_pid(self):
        """The supervisor's pid (the emulator's, for a cross build); also the
        id of the daemon's process group."""
        return self.daemon.pid if self.daemon else None

    def worker_pids(self):
        return children(self.daemon.pid) if self.daemon else []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def _spawn(self, args, out_path, show, **kw):
        if self.stream:
            proc = _popen_tied(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, start_new_session=True, **kw)
            t = threading.Thread(target=_pump, args=(proc.stdout, out_path, show), daemon=True)
            t.start()
            self._threads.append(t)
            return proc
        with open(out_path, "ab") as out:
            return _popen_tied(args, stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, start_new_session=True, **kw)

    def start(self):
        self.start_sim()
        self.start_daemon()
        return self

    def start_sim(self, extra=()):
        """Starts the simulator and waits for its ready event; `ports` then
        maps login, link, http and control to the bound ports.  Options of
        `sim_args` and `extra` come after the rig's own and win over them."""
        if self._stopped:
            raise RigError("the rig has been stopped")
        args = [sys.executable, self.sim_path, "--login-port", "0", "--link-port", "0",
                "--http-port", "0", "--control-port", "0", "--events", self.events.path,
                "--no-stdin", "--pin", self.pin, "--key", self.key] + self.sim_args + list(extra)
        self.sim = self._spawn(args, self.sim_out_path, _show_sim_line)
        deadline = time.monotonic() + READY_TIMEOUT_S
        while not self.events.find("ready"):
            if self.sim.poll() is not None or time.monotonic() > deadline:
                raise RigError("the simulator did not start:\n" + self.sim_output()[-4000:])
            time.sleep(POLL_S)
        ready = self.events.find("ready")[-1][1]
        self.ports = {k[:-5]: v for k, v in ready.items() if k.endswith("_port")}
        self.control = Control(self.ports["control"])
        return self.ports

    def write_conf(self, pin=None, key=None, sn=None, server="127.0.0.1", port=None):
        """The daemon's configuration: a copy of `conf_template` with PORT set
        to the login port, or a file of its own with these values."""
        port = self.ports.get("login") if port is None else port
        if self.conf_template:
            with open(self.conf_template, encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r"(?m)^(\s*PORT\s*=).*$", lambda m: m.group(1) + str(port), text)
        else:
            text = ("[Dev]\nPIN=%s\nSN=%s\n[Protool]\nKEY=%s\nSERVER=%s\nPORT=%s\n"
                    % (self.pin if pin is None else pin, self.sn if sn is None else sn,
                       self.key if key is None else key, server, port))
        with open(self.conf_path, "w", encoding="utf-8") as f:
            f.write(text)
        # The daemon refuses a file others may write, whatever the umask;
        # it holds the PIN and the key, so it is the owner's alone.
        os.chmod(self.conf_path, 0o600)
        return self.conf_path

    def daemon_env(self):
        """The daemon's environment: its state file in the rig's directory,
        so daemons running side by side keep theirs apart."""
        return dict(os.environ, PLUG_STATE_FILE=self.state_path, **self.extra_env)

    def daemon_command(self, *args):
        """The command line of the daemon binary (behind the emulator)."""
        return self.emulator + [self.plug] + list(args)

    def start_daemon(self, args=None, conf=True):
        """Starts the daemon in a session of its own with `--file` naming
        the configuration (written now unless `conf` is False or a path)
        and `args` (default: the rig's daemon_args); returns its pid."""
        if self._stopped:
            raise RigError("the rig has been stopped")
        if not os.access(self.plug, os.X_OK):
            raise RigError("no daemon binary at %s" % self.plug)
        if self.emulator and shutil.which(self.emulator[0]) is None:
            raise RigError("no emulator %s" % self.emulator[0])
        if conf is True:
            conf = self.write_conf()
        argv = (["--file", conf] if conf else []) + list(self.daemon_args if args is None else args)
        self.daemon = self._spawn(self.daemon_command(*argv), self.log.path, _show_daemon_line,
                                  cwd=self.dir, env=self.daemon_env())
        self.daemon_rc = None
        return self.daemon.pid

    # -------------------------------------------------------------- stop --

    def stop_daemon(self):
        """Ends the supervisor and its workers: SIGTERM to the supervisor,
        then SIGKILL to the process group the rig started should anything of
        it still run after the grace time.  Returns the supervisor's exit
        status."""
        if self.daemon is None:
            return self.daemon_rc
        pgid = self.daemon.pid
        if self.daemon.poll() is None:
            try:
                self.daemon.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.daemon_rc = self.daemon.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(pgid, signal.SIGKILL)
            self.daemon_rc = self.daemon.wait(timeout=5)
        # Workers are not the rig's children: wait until the group is empty.
        deadline = time.monotonic() + 5
        while _group_alive(pgid):
            if time.monotonic() > deadline:
                try:
                    os.killpg(pgid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                break
            time.sleep(POLL_S)
        self.daemon = None
        return self.daemon_rc

    def stop_sim(self):
        """Ends the simulator (SIGTERM: it writes its summary event and exits
        1 in --strict mode after a protocol error); returns its exit status."""
        if self.control is not None:
            self.control.close()
            self.control = None
        if self.sim is None:
            return self.sim_rc
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
        try:
            self.sim_rc = self.sim.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim_rc = self.sim.wait(timeout=5)
        self.sim = None
        return self.sim_rc

    def stop(self):
        """Stops everything the rig started (daemon first, so that the
        simulator sees it go); safe to call more than once."""
        if self._stopped:
            return
        self._stopped = True
        try:
            self.stop_daemon()
        finally:
            self.stop_sim()
            for t in self._threads:
                t.join(timeout=5)
            with _live_lock:
                _live.discard(self)

    def cleanup(self):
        """Stops everything and removes the temporary directory the rig
        made itself (never a `workdir` the caller gave, nor one kept with
        `keep=True`).  What the files held is read first, so `events`,
        `log`, `sim_output()` and `verdict()` still answer afterwards."""
        self.stop()
        if self._tmp is None or self.keep:
            return
        self.events.poll()
        self.log.poll()
        self._sim_out = self.sim_output()
        shutil.rmtree(self._tmp, ignore_errors=True)
        self._tmp = None

    # ---------------------------------------------------------- results --

    def sim_output(self):
        if self._sim_out is not None:
            return self._sim_out
        try:
            with open(self.sim_out_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def protocol_errors(self):
        return [ev for _, ev in self.events.find("protocol_error")]

    def verdict(self):
        """After stop(): None when the simulator ended with a summary, no
        protocol error, no fault of its own and exit status 0; otherwise
        what went wrong."""
        summary = self.events.find("summary")
        if not summary:
            return "the simulator wrote no summary"
        summary = summary[-1][1]
        if summary.get("protocol_errors"):
            return "protocol errors: %s" % [e.get("error") for e in self.protocol_errors()]
        if summary.get("sim_faults"):
            return "simulator faults: %s" % summary["sim_faults"]
        if self.sim_rc not in (0, None):
            return "the simulator exited with status %s" % self.sim_rc
        return None


# --------------------------------------------------------- command line --

def _parse_until(texts):
    conds = []
    for text in texts:
        name, sep, count = text.partition("=")
        if not sep or not name or not count.isdigit():
            raise argparse.ArgumentTypeError("--until takes EVENT=N, not %r" % text)
        conds.append((name, int(count)))
    return conds


def _count(events, name):
    return sum(1 for ev in events.items if ev["event"] == name or ev["event"] + "s" == name)


def _write_info(path, info):
    """Writes the JSON beside the name and renames it onto it."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".rig-info-", dir=directory)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(info, f)
            f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def _up(opts, sim_args):
    conds = _parse_until(opts.until)
    rig = Rig(opts.plug, emulator=opts.emulator, sim_args=sim_args, pin=opts.pin,
              key=opts.key, sn=opts.sn, conf_template=opts.conf_template,
              daemon_args=opts.plug_arg, workdir=opts.workdir, stream=not opts.quiet)
    failure = None
    try:
        rig.start()
        info = dict(rig.ports, sim_pid=rig.sim_pid, daemon_pid=rig.daemon_pid, workdir=rig.dir)
        if opts.info_file:
            _write_info(opts.info_file, info)
        if opts.print_ports:
            print("rig " + " ".join("%s=%s" % kv for kv in info.items()), flush=True)
        deadline = time.monotonic() + opts.timeout if opts.timeout else None
        while failure is None:
            rig.events.poll()
            if conds and all(_count(rig.events, n) >= c for n, c in conds):
                break
            if not opts.allow_protocol_errors and rig.protocol_errors():
                failure = "protocol error: %s" % json.dumps(rig.protocol_errors()[0])
            elif rig.daemon.poll() is not None:
                failure = "the daemon ended with status %s" % rig.daemon.returncode
            elif rig.sim.poll() is not None:
                failure = "the simulator ended with status %s" % rig.sim.returncode
            elif deadline is not None and time.monotonic() >= deadline:
                if conds:
                    failure = "within %gs: %s" % (opts.timeout, ", ".join(
                        "%s %d of %d" % (n, _count(rig.events, n), c) for n, c in conds))
                break
            time.sleep(POLL_S * 2)
    except KeyboardInterrupt:
        if conds and not all(_count(rig.events, n) >= c for n, c in conds):
            failure = "interrupted before " + ", ".join("%s=%d" % c for c in conds)
    except RigError as exc:
        failure = str(exc)
    finally:
        rig.stop()
    if failure is None and not opts.allow_protocol_errors and rig.protocol_errors():
        failure = "protocol error: %s" % json.dumps(rig.protocol_errors()[0])
    if failure is not None:
        sys.stderr.write("rig: %s\n" % failure)
        if opts.quiet:
            sys.stderr.write("---- simulator output\n%s\n---- daemon log\n%s\n---- events\n%s\n" % (
                rig.sim_output()[-4000:], rig.log.text()[-4000:], rig.events.tail()))
    elif conds:
        print("rig: %s" % ", ".join("%s %d" % (n, _count(rig.events, n)) for n, _ in conds),
              flush=True)
    rig.cleanup()
    return 1 if failure else 0


def _interrupt(signum, frame):
    # Only the first signal ends the run: a Ctrl-C reaches both the rig and
    # the script that started it, which then sends SIGTERM too, and a second
    # KeyboardInterrupt would break off the stopping half-way.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def catch_stop_signals():
    """SIGTERM ends a run like Ctrl-C, and Ctrl-C counts also where the shell
    started the program with SIGINT ignored: the finally blocks stop
    everything."""
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGINT, _interrupt)


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["random"]:
        # The random campaign is a program of its own, which uses the rig.
        campaign = os.path.join(os.path.dirname(os.path.abspath(__file__)), "random_campaign.py")
        os.execv(sys.executable, [sys.executable, campaign] + argv[1:])
    sim_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, sim_args = argv[:at], argv[at + 1:]
    p = argparse.ArgumentParser(prog="rig.py", description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up", help="run the simulator and the daemon until a condition")
    up.add_argument("--plug", required=True, help="the daemon binary")
    up.add_argument("--emulator", help="command prefix that runs the binary (qemu-arm-static)")
    up.add_argument("--pin", default="123456")
    up.add_argument("--key", default="0123456789abcdef")
    up.add_argument("--sn", default="GW-RIG-0001")
    up.add_argument("--conf-template", help="configuration file to copy (PORT set)")
    up.add_argument("--plug-arg", action="append", default=[], metavar="ARG",
                    help="an argument of the daemon beyond --file (repeatable; "
                    "--plug-arg=--mac for one that starts with a dash)")
    up.add_argument("--print-ports", action="store_true")
    up.add_argument("--info-file", help="ports, pids and directory as JSON")
    up.add_argument("--until", action="append", default=[], metavar="EVENT=N")
    up.add_argument("--timeout", type=float, default=0)
    up.add_argument("--quiet", action="store_true", help="capture the logs, do not show them")
    up.add_argument("--workdir", help="keep the files in this directory")
    up.add_argument("--allow-protocol-errors", action="store_true")
    sub.add_parser("random", add_help=False,
                   help="seeded random platform behaviour, rules checked "
                   "(random_campaign.py, which takes the options)")
    opts = p.parse_args(argv)
    try:
        _parse_until(opts.until)
    except argparse.ArgumentTypeError as exc:
        p.error(str(exc))
    catch_stop_signals()
    return _up(opts, sim_args)


if __name__ == "__main__":
    sys.exit(main())
