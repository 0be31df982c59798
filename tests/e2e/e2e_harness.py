"""Fixtures of the end-to-end tests: the real plug binary against the
platform simulator, both as separate processes on 127.0.0.1, started and
stopped by the rig (tools/rig.py).

Every test gets its own rig: a temporary directory, a simulator on free
ports and a daemon in a session of its own.  What the two sides did is
read back through the rig: the simulator's event file (rig.Events) and
the daemon's output cut into console log entries (rig.DaemonLog; the log
has no time stamps, so each entry is stamped with the wall-clock time at
which the reader saw it, polling every 50 ms).  Actions go to the
simulator's control socket (rig.Control).  The simulator runs with
--strict: at the end of every test it must have seen no protocol error,
and the daemon's log must hold none of the secrets (PIN, key, link token,
upgrade token) in clear.

The paths of the binary and of the source tree come from the environment
(PLUG_BINARY, PLUG_SOURCE_DIR, set by CTest; PLUG_EMULATOR, a command
prefix for a cross build); by default the dev build of this tree is used.
Run them with `ctest --preset dev -L e2e` (or the asan preset, which makes
them a sanitizer run of the daemon too), or one module directly:
`cd tests/e2e && python3 -m unittest -v test_cycle`.
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("PLUG_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
PLUG_BINARY = os.environ.get("PLUG_BINARY", os.path.join(SOURCE_DIR, "build", "dev", "plug"))
PLUG_EMULATOR = os.environ.get("PLUG_EMULATOR") or None

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from rig import (POLL_S, Control, DaemonLog, Events, Rig, children,  # noqa: E402, F401
                 process_alive)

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


class E2ETestCase(unittest.TestCase):
    """Starts a simulator in setUp (settings from sim_args()) and ends it and
    the daemon in tearDown, then checks the simulator's verdict and the
    daemon's log for secrets.

    What the rig offers is reached through the test as it stands, not
    wrapped here: an attribute the test case does not define itself is the
    rig's (self.events, self.log, self.ports, self.daemon, self.dir,
    self.start_sim(extra), self.write_conf(pin=, key=), self.stop_daemon(),
    ...).  A test class replaces start_sim or write_conf by defining its
    own, which setUp and start_daemon then call."""

    # Seconds a test may take to reach the linked phase after the start.
    LINK_TIMEOUT_S = 15

    def sim_args(self):
        """Extra simulator options of a test class."""
        return []

    def __getattr__(self, name):
        # Only called for what the test case does not define: the rig's.
        rig = self.__dict__.get("rig")
        if rig is None:
            raise AttributeError(name)
        return getattr(rig, name)

    def setUp(self):
        if not os.access(PLUG_BINARY, os.X_OK):
            self.fail("no daemon binary at %s (build it, or set PLUG_BINARY)" % PLUG_BINARY)
        self.rig = Rig(PLUG_BINARY, emulator=PLUG_EMULATOR, pin=PIN, key=KEY, sn=SN,
                       daemon_args=["--mac", MAC_TEXT, "--ver", VERSION],
                       sim_args=["--strict", "--status-every", "0", "--interval", str(INTERVAL_S),
                                 "--token", TOKEN, "--upgrade-token", UPGRADE_TOKEN])
        # Runs after tearDown, and also when setUp fails half-way.
        self.addCleanup(self._release)
        self.start_sim(self.sim_args())

    def start_daemon(self, pin=PIN, key=KEY):
        """Starts the daemon with a configuration holding pin and key (the
        test's secrets by default), written by write_conf; returns the
        supervisor's pid."""
        return self.rig.start_daemon(conf=self.write_conf(pin=pin, key=key))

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
        self.stop_sim()
        if self._failed():
            return
        verdict = self.rig.verdict()
        self.assertIsNone(verdict, "the strict simulator: %s" % verdict)
        self.assert_no_secrets()
        self.assert_no_sanitizer_report()

    def _release(self):
        self.rig.stop()
        self._dump_on_failure()
        self.rig.cleanup()

    def assert_no_secrets(self):
        """No secret, in clear or as a hex dump of its first bytes, in any
        byte the daemon wrote, nor in the simulator's console output."""
        daemon_text = self.log.text()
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
        text = self.log.text()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            at = text.find(marker)
            self.assertEqual(at, -1, "sanitizer report in the daemon's output:\n" +
                             text[max(0, at - 200):at + 3000])

    def _dump_on_failure(self):
        if not self._failed():
            return
        sys.stderr.write("\n---- simulator output (%s) ----\n%s" %
                         (self.id(), self._read(self.sim_out_path)[-6000:]))
        sys.stderr.write("\n---- daemon log, last entries ----\n%s\n" % self.log.tail())
