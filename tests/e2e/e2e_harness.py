"""Fixtures of the end-to-end tests: the real plug binary against the
platform simulator, both as separate processes on 127.0.0.1.

Every test gets its own temporary directory, its own simulator on free
ports (port 0; the bound ports are read from the simulator's event file)
and its own daemon, started in a process group of its own so that the
supervisor and every worker it forks can be ended together.  What the two
sides did is read back from two files:

- the simulator's event file (one JSON object per line), through Events;
- the daemon's standard output, cut into console log entries, through
  DaemonLog.  The log has no time stamps, so each entry is stamped with the
  wall-clock time at which the reader saw it (it polls every 50 ms).

Actions go to the simulator's control socket, one command line and one
answer line at a time.  The simulator runs with --strict: at the end of
every test it must have seen no protocol error, and the daemon's log must
hold none of the secrets (PIN, key, link token, upgrade token) in clear.

The paths of the binary and of the source tree come from the environment
(PLUG_BINARY, PLUG_SOURCE_DIR, set by CTest); by default the dev build of
this tree is used.  Run them with `ctest --preset dev -L e2e` (or the asan
preset, which makes them a sanitizer run of the daemon too), or one module
directly: `cd tests/e2e && python3 -m unittest -v test_cycle`.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("PLUG_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
PLUG_BINARY = os.environ.get("PLUG_BINARY", os.path.join(SOURCE_DIR, "build", "dev", "plug"))
SIM = os.path.join(SOURCE_DIR, "tools", "platform_sim.py")

# Secrets of the tests: distinctive, so that finding one in a log is no accident.
PIN = "86420135"
KEY = "e2e-key-Q7w9Z3x5"
TOKEN = "e2e-link-token-K4m8P2r6T0v3X9z1"
UPGRADE_TOKEN = "e2e-upgrade-token-H5j7L1n3"
MAC_TEXT = "a1b2c3d4e5f6"
MAC_SHOWN = "A1:B2:C3:D4:E5:F6"
VERSION = "V9.8.7"
SN = "GW-E2E-0001"
INTERVAL_S = 5

POLL_S = 0.05
ENTRY = re.compile(r"\x1b\[40;3([17])m\[TREL\] \[([A-Za-z0-9_]+):(\d+)\]\((\d+)\): (.*?)\x1b\[0m\n",
                   re.S)


class Entry:
    """One console log entry of the daemon."""

    def __init__(self, index, seen_t, colour, module, line, pid, message):
        self.index = index
        self.t = seen_t
        self.error = colour == "1"
        self.module = module
        self.line = int(line)
        self.pid = int(pid)
        self.message = message

    def __repr__(self):
        return "[%s:%d](%d) %r" % (self.module, self.line, self.pid, self.message)


class DaemonLog:
    """Reads the daemon's standard output as it grows and cuts it into
    entries.  Text between entries (a raw printf of the daemon) is kept in
    the full text only."""

    def __init__(self, path):
        self.path = path
        self.raw = b""
        self.entries = []
        self._parsed_to = 0

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(len(self.raw))
                more = f.read()
        except FileNotFoundError:
            return
        if not more:
            return
        self.raw += more
        text = self.raw.decode("utf-8", "replace")
        now = time.time()
        for m in ENTRY.finditer(text, self._parsed_to):
            self.entries.append(Entry(len(self.entries), now, *m.groups()))
            self._parsed_to = m.end()

    def text(self):
        self.poll()
        return self.raw.decode("utf-8", "replace")

    def find(self, pattern, after=0, pid=None):
        """Entries from index `after` on whose message matches `pattern`."""
        self.poll()
        rx = re.compile(pattern)
        return [e for e in self.entries[after:]
                if rx.search(e.message) and (pid is None or e.pid == pid)]

    def wait(self, pattern, timeout, after=0, pid=None):
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(pattern, after, pid)
            if found:
                return found[0]
            if time.monotonic() >= deadline:
                raise AssertionError("no daemon log entry matching %r within %gs" %
                                     (pattern, timeout))
            time.sleep(POLL_S)

    def tail(self, n=60):
        self.poll()
        return "\n".join(repr(e) for e in self.entries[-n:])


class Events:
    """The simulator's event file, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.items = []
        self._offset = 0
        self._partial = b""

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._offset)
                more = f.read()
        except FileNotFoundError:
            return
        self._offset += len(more)
        data = self._partial + more
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            if line.strip():
                self.items.append(json.loads(line))

    def find(self, event, /, after=0, **fields):
        """(index, event) pairs from index `after` on, of this name and with
        these field values."""
        self.poll()
        return [(i, ev) for i, ev in enumerate(self.items) if i >= after and ev["event"] == event
                and all(ev.get(k) == v for k, v in fields.items())]

    def wait(self, event, timeout, /, after=0, **fields):
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(event, after, **fields)
            if found:
                return found[0]
            if time.monotonic() >= deadline:
                raise AssertionError("no simulator event %s %s within %gs" %
                                     (event, fields, timeout))
            time.sleep(POLL_S)

    def wait_count(self, event, count, timeout, /, after=0, settle_s=1.0, **fields):
        """Waits until `count` matching events have come from index `after`
        on, then `settle_s` more seconds for any surplus one (the daemon
        spaces its frames half a second apart); returns all that came."""
        deadline = time.monotonic() + timeout
        while len(self.find(event, after=after, **fields)) < count:
            if time.monotonic() >= deadline:
                raise AssertionError("%d of %d simulator events %s %s within %gs" % (
                    len(self.find(event, after=after, **fields)), count, event, fields,
                    timeout))
            time.sleep(POLL_S)
        time.sleep(settle_s)
        return [ev for _, ev in self.find(event, after=after, **fields)]

    def end(self):
        self.poll()
        return len(self.items)

    def tail(self, n=40):
        self.poll()
        return "\n".join(json.dumps(ev) for ev in self.items[-n:])


class Control:
    """A line-based connection to the simulator's control socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")

    def send(self, line):
        self.sock.sendall(line.encode("utf-8") + b"\n")
        reply = self.file.readline().decode("utf-8", "replace").rstrip("\n")
        ok, _, text = reply.partition(" ")
        if ok != "ok":
            raise AssertionError("simulator command %r failed: %s" % (line, reply))
        return text

    def close(self):
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass


class E2ETestCase(unittest.TestCase):
    """Starts a simulator in setUp (settings from sim_args()) and ends it and
    the daemon in tearDown, then checks the simulator's verdict and the
    daemon's log for secrets."""

    # Seconds a test may take to reach the linked phase after the start.
    LINK_TIMEOUT_S = 15

    def sim_args(self):
        """Extra simulator options of a test class."""
        return []

    def setUp(self):
        if not os.access(PLUG_BINARY, os.X_OK):
            self.fail("no daemon binary at %s (build it, or set PLUG_BINARY)" % PLUG_BINARY)
        self.tmp = tempfile.TemporaryDirectory(prefix="plug-e2e-")
        self.dir = self.tmp.name
        self.daemon = None
        self.control = None
        self.sim = None
        # Runs after tearDown, and also when setUp fails half-way.
        self.addCleanup(self._release)
        self.start_sim()

    def start_sim(self):
        self.events = Events(os.path.join(self.dir, "events.jsonl"))
        self.sim_out_path = os.path.join(self.dir, "sim.out")
        args = [sys.executable, SIM, "--login-port", "0", "--link-port", "0",
                "--http-port", "0", "--control-port", "0", "--events", self.events.path,
                "--no-stdin", "--strict", "--status-every", "0",
                "--interval", str(INTERVAL_S), "--pin", PIN, "--key", KEY, "--token", TOKEN,
                "--upgrade-token", UPGRADE_TOKEN] + self.sim_args()
        with open(self.sim_out_path, "wb") as out:
            self.sim = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not self.events.find("ready"):
            if self.sim.poll() is not None or time.monotonic() > deadline:
                self.fail("simulator did not start:\n" + self._read(self.sim_out_path))
            time.sleep(POLL_S)
        ready = self.events.find("ready")[0][1]
        self.ports = {k[:-5]: v for k, v in ready.items() if k.endswith("_port")}
        self.control = Control(self.ports["control"])

    def write_conf(self, pin=PIN, key=KEY):
        path = os.path.join(self.dir, "plug.conf")
        with open(path, "w", encoding="ascii") as f:
            f.write("[Dev]\nPIN=%s\nSN=%s\n[Protool]\nKEY=%s\nSERVER=127.0.0.1\nPORT=%d\n"
                    % (pin, SN, key, self.ports["login"]))
        return path

    def daemon_env(self):
        """The daemon's environment: its state file in the test's directory,
        so daemons of tests running side by side keep theirs apart."""
        self.state_path = os.path.join(self.dir, "plug.state")
        return dict(os.environ, PLUG_STATE_FILE=self.state_path)

    def start_daemon(self, pin=PIN, key=KEY):
        conf = self.write_conf(pin, key)
        self.log = DaemonLog(os.path.join(self.dir, "plug.out"))
        with open(self.log.path, "wb") as out:
            self.daemon = subprocess.Popen(
                [PLUG_BINARY, "--file", conf, "--mac", MAC_TEXT, "--ver", VERSION],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True, cwd=self.dir, env=self.daemon_env())
        return self.daemon.pid

    def link_up(self, ev_after=0, log_after=0, timeout=None):
        """Waits until the simulator has linked a gateway (from event index
        `ev_after` on) and the daemon has sent its version report and taken
        the platform's ack of it (from log entry `log_after` on), so that
        nothing of the link handshake is still under way; returns the linked
        event and the pid of the worker that linked."""
        _, linked = self.events.wait("linked", timeout or self.LINK_TIMEOUT_S, ev_after)
        done = self.log.wait(r"dev_version_report done", 10, after=log_after)
        # The ack may be handled before the version report's last line.
        self.log.wait(r"^descrypt succ", 10, after=log_after, pid=done.pid)
        return linked, done.pid

    def mark(self):
        """Cursors for waits on what happens from now on: (event index, log
        entry index)."""
        self.log.poll()
        return self.events.end(), len(self.log.entries)

    def cmd(self, line):
        return self.control.send(line)

    # ----------------------------------------------------------- teardown --

    def _read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop_daemon(self):
        """Ends the supervisor and its workers: the whole process group."""
        if self.daemon is None:
            return
        pgid = self.daemon.pid
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.daemon.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(pgid, signal.SIGKILL)
            self.daemon.wait(timeout=5)
        # Workers are not our children; wait until none is left in the group.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                break
            time.sleep(POLL_S)
        else:
            os.killpg(pgid, signal.SIGKILL)
        self.daemon = None

    def stop_sim(self):
        if self.control is not None:
            self.control.close()
            self.control = None
        if self.sim is None:
            return None
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
        try:
            rc = self.sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            rc = self.sim.wait(timeout=5)
        self.sim = None
        return rc

    def _failed(self):
        # unittest keeps the outcome of the running test here; it is only
        # used to skip the final checks and to dump the logs of a failure.
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        return any(t is self for t, _ in result.failures + result.errors)

    def tearDown(self):
        self.stop_daemon()
        rc = self.stop_sim()
        if self._failed():
            return
        summary = self.events.find("summary")
        self.assertTrue(summary, "the simulator wrote no summary")
        errors = self.events.find("protocol_error")
        self.assertEqual(summary[-1][1]["protocol_errors"], 0,
                         "protocol errors: %s" % [e["error"] for _, e in errors])
        self.assertEqual(summary[-1][1]["sim_faults"], 0, "simulator faults")
        self.assertEqual(rc, 0, "the strict simulator reported a failure")
        self.assert_no_secrets()
        self.assert_no_sanitizer_report()

    def _release(self):
        self.stop_daemon()
        self.stop_sim()
        self._dump_on_failure()
        self.tmp.cleanup()

    def assert_no_secrets(self):
        """No secret, in clear or as a hex dump of its first bytes, in any
        byte the daemon wrote, nor in the simulator's console output."""
        daemon_text = self.log.text() if hasattr(self, "log") else ""
        sim_text = self._read(self.sim_out_path) + self._read(self.events.path)
        for name, secret in (("PIN", PIN), ("KEY", KEY), ("link token", TOKEN),
                             ("upgrade token", UPGRADE_TOKEN)):
            raw = secret.encode("ascii")[:8]
            forms = [secret, " ".join("%02X" % b for b in raw),
                     " ".join("%02x" % b for b in raw), raw.hex(), raw.hex().upper()]
            for form in forms:
                self.assertNotIn(form, daemon_text, "%s in the daemon's log" % name)
                self.assertNotIn(form, sim_text, "%s in the simulator's output" % name)

    def assert_no_sanitizer_report(self):
        """Run against the asan preset's binary, the suite also checks that
        no sanitizer found a fault in any process of the daemon."""
        text = self.log.text() if hasattr(self, "log") else ""
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            at = text.find(marker)
            self.assertEqual(at, -1, "sanitizer report in the daemon's output:\n" +
                             text[max(0, at - 200):at + 3000])

    def _dump_on_failure(self):
        if not self._failed():
            return
        sys.stderr.write("\n---- simulator output (%s) ----\n%s" %
                         (self.id(), self._read(self.sim_out_path)[-6000:]))
        if hasattr(self, "log"):
            sys.stderr.write("\n---- daemon log, last entries ----\n%s\n" % self.log.tail())
