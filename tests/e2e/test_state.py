"""The worker's state file and `plug --status` through a whole cycle: each
phase seen in order (the daemon starts before the platform listens, so it
waits in the connecting phase for a retry), the fields of a linked worker,
the pause after a dropped connection and the next link, the stale file once
the daemon has ended, and no secret in any version of the file."""

import json
import os
import socket
import stat
import subprocess
import time
import unittest

from e2e_harness import E2ETestCase, KEY, MAC_TEXT, PIN, TOKEN, INTERVAL_S, VERSION

STATE_POLL_S = 0.01


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StateFileTest(E2ETestCase):
    login_port = None

    def start_sim(self, extra=()):
        # setUp's call only prepares the files: the simulator is started by
        # the test, on the login port the daemon already knows.
        if self.login_port is None:
            return
        self.rig.start_sim(list(extra) + ["--login-port", str(self.login_port)])

    def write_conf(self, pin=None, key=None):
        # The daemon starts before the simulator: the port is the test's.
        return self.rig.write_conf(pin=pin, key=key, port=self.login_port)

    def status(self):
        run = subprocess.run(self.rig.daemon_command("--status"), env=self.daemon_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
        return run.returncode, run.stdout.decode("utf-8", "replace")

    def read_state(self):
        try:
            with open(self.state_path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return None
        text = raw.decode("utf-8")
        self.snapshots.add(text)
        return json.loads(text)

    def watch(self, until, timeout):
        """Reads the file every 10 ms until `until(state)` holds; returns the
        phases seen on the way, one entry per change of phase."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            state = self.read_state()
            if state is not None and (not seen or seen[-1] != state["phase"]):
                seen.append(state["phase"])
            if state is not None and until(state):
                return seen, state
            if time.monotonic() >= deadline:
                raise AssertionError("state %r not reached within %gs; phases seen %s" %
                                     (state, timeout, seen))
            time.sleep(STATE_POLL_S)

    def test_each_phase_through_a_cycle_and_nothing_secret(self):
        self.snapshots = set()
        self.daemon_env()
        rc, out = self.status()
        self.assertEqual(rc, 3, out)
        self.assertIn("no state file", out)

        # Nothing listens on the login port yet: the worker retries every 10 s.
        self.login_port = free_port()
        self.start_daemon()
        seen, state = self.watch(lambda s: s["last_error"].startswith(
            "mTcpConnectServer->Init() error"), 10)
        self.assertEqual(state["phase"], "connecting")
        rc, out = self.status()
        self.assertEqual(rc, 0, out)
        self.assertIn("phase               connecting", out)

        self.start_sim(self.sim_args())
        seen, state = self.watch(lambda s: s["phase"] == "linked", 30)
        self.assertEqual(seen, ["connecting", "logging in", "linking", "linked"])
        _, login = self.events.wait("login", 5)
        _, pid = self.link_up()
        _, state = self.watch(lambda s: s["last_heartbeat_ack"] > 0, 2 * INTERVAL_S + 5)
        self.assertEqual(state["pid"], pid)
        self.assertEqual(state["login_server"], "127.0.0.1:%d" % self.login_port)
        self.assertEqual(state["link_server"], "127.0.0.1:%d" % self.ports["link"])
        self.assertEqual(state["identity"], login["identity"])
        self.assertEqual(state["mac"], MAC_TEXT.upper())
        self.assertEqual(state["heartbeat_interval"], INTERVAL_S)
        self.assertFalse(state["upgrade_in_progress"])
        # What an operator asks first: the version reported, the file read,
        # the supervisor and how many workers it started.
        self.assertEqual(state["version"], VERSION)
        self.assertEqual(state["config_file"], self.rig.conf_path)
        self.assertEqual(state["supervisor_pid"], self.daemon.pid)
        self.assertEqual(state["workers_started"], 1)
        self.assertGreater(state["start_time"], 0)
        # The rig gives --mac but no --sn: the worker said so at its start.
        self.assertEqual(state["identity_source"], "built-in")
        self.assertEqual(state["mac_source"], "option")
        warned = self.log.find(r"^warning: no --sn: the login uses the built-in identity "
                               r"123455432112339\|123455432112339, the same on every gateway")
        self.assertEqual([e.pid for e in warned], [pid])
        self.assertEqual(self.log.find(r"built-in MAC"), [])
        self.assertLessEqual(abs(state["last_heartbeat_ack"] - time.time()), 2 * INTERVAL_S + 2)
        mode = stat.S_IMODE(os.stat(self.state_path).st_mode)
        self.assertEqual(mode, 0o644)
        rc, out = self.status()
        self.assertEqual(rc, 0, out)
        self.assertIn("plug worker %d: running" % pid, out)
        self.assertIn("phase               linked, since ", out)

        # A dropped connection: the 10 s pause, then a new cycle links again.
        since = state["since"]
        self.cmd("drop")
        seen, state = self.watch(lambda s: s["phase"] == "paused after an error", 10)
        self.assertEqual(state["last_error"], "net error reconnect (link server)")
        self.assertLessEqual(abs(state["last_error_at"] - time.time()), 5)
        seen, state = self.watch(lambda s: s["phase"] == "linked", 30)
        self.assertEqual(seen[0], "paused after an error")
        self.assertEqual(seen[-2:], ["linking", "linked"])
        self.assertGreater(state["since"], since)

        # After a stop the supervisor's last word: stopped, and how the
        # worker ended.
        self.stop_daemon()
        state = self.read_state()
        self.assertEqual(state["phase"], "stopped")
        self.assertEqual(state["pid"], pid)
        self.assertEqual(state["worker_end"], "exit status 0")
        rc, out = self.status()
        self.assertEqual(rc, 3, out)
        self.assertIn("plug worker %d: stopped with the daemon" % pid, out)
        self.assertIn("worker ended        exit status 0\n", out)

        self.assertGreaterEqual(len(self.snapshots), 6)
        for text in self.snapshots:
            for name, secret in (("PIN", PIN), ("KEY", KEY), ("link token", TOKEN)):
                raw = secret.encode("ascii")[:8]
                for form in (secret, raw.hex(), raw.hex().upper()):
                    self.assertNotIn(form, text, "%s in the state file" % name)


class StatusBetweenWorkersTest(E2ETestCase):
    """Workers that end before they link (an empty KEY): the daemon runs all
    the same, and --status says so with exit status 0 in every pause, with
    the pause growing, until the daemon stops."""

    def status(self):
        run = subprocess.run(self.rig.daemon_command("--status"), env=self.daemon_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
        return run.returncode, run.stdout.decode("utf-8", "replace")

    def test_status_is_running_through_a_restart_loop(self):
        supervisor = self.start_daemon(key="")
        # The fourth worker's end brings the first longer pause (6 s).
        line = self.log.wait(r"^warning: 4 workers in a row ended before they linked; the next "
                             r"starts in 6 s \(last: ########ERROR: KEY is empty", 20)
        self.assertEqual(line.pid, supervisor)
        rc, out = self.status()
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"^plug: running \(supervisor %d\); worker \d+ ended, restarting "
                              r"in [0-6] s after 4 failures: no KEY in the configuration file\n"
                         % supervisor)
        with open(self.state_path) as f:
            state = json.load(f)
        self.assertEqual(state["failures"], 4)
        self.assertEqual(state["links"], 0)
        # No worker links, so no login ever reaches the platform.
        self.assertEqual(self.events.find("login"), [])
        self.stop_daemon()
        rc, out = self.status()
        self.assertEqual(rc, 3, out)
        self.assertNotIn("running", out)

    def test_the_cause_of_a_refused_file_is_the_refusal(self):
        # A file others may write is refused whole, so its PIN reads as
        # empty; the cause shown is the refusal, which is what to fix.
        conf = self.write_conf()
        os.chmod(conf, 0o646)
        self.rig.start_daemon(conf=conf)
        deadline = time.monotonic() + 15
        state = {}
        while time.monotonic() < deadline and not state.get("restart_cause"):
            try:
                with open(self.state_path) as f:
                    state = json.load(f)
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        self.assertEqual(state.get("restart_cause"),
                         "configuration file refused: writable by other users")
        rc, out = self.status()
        self.assertEqual(rc, 0, out)
        self.assertIn("after 1 failure: configuration file refused: writable by other users\n", out)


if __name__ == "__main__":
    unittest.main()
