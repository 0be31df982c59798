"""Signals to the real daemon: SIGHUP to the supervisor checks the
configuration file, refuses a broken one and keeps the worker, and replaces
the worker at once when the file's settings differ from those the worker
uses (the new one reads the configuration again), SIGTERM or SIGINT end
the worker and the supervisor with one log line each, also while the worker
is still trying to reach its server, and a worker whose supervisor is killed
ends with its line.  One worker at a time throughout."""

import json
import os
import signal
import subprocess
import time
import unittest

from e2e_harness import E2ETestCase, children, process_alive
from cycle_rules import CYCLE_PAUSE_S, WORKER_KILL_S, WORKER_RESTART_S  # noqa: E402

# The supervisor starts a new worker WORKER_RESTART_S after the old one
# ended; what a loaded machine may add to a pause of the daemon.
RESTART_S = WORKER_RESTART_S
SLACK_S = 3

# How long an ending may take on a loaded machine; the daemon itself ends
# its worker at once and kills it only after WORKER_KILL_S.
END_S = WORKER_KILL_S


class HangupTest(E2ETestCase):
    def test_sighup_replaces_the_worker_at_once(self):
        supervisor = self.start_daemon()
        _, old = self.link_up()
        # The new worker must read the file again: give it a new SN.
        conf = os.path.join(self.dir, "plug.conf")
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("SN=", "SN=HUP-"))
        ev_at, log_at = self.mark()

        os.kill(supervisor, signal.SIGHUP)
        self.log.wait(r"^SIGHUP: replacing worker %d$" % old, END_S, after=log_at, pid=supervisor)
        self.log.wait(r"^worker ends on SIGTERM\n$", END_S, after=log_at, pid=old)
        _, gone = self.events.wait("disconnect", END_S, after=ev_at, server="link")
        _, login = self.events.wait("login", RESTART_S + SLACK_S, after=ev_at)
        # At once, not after the 3 s pause; and never two workers.
        self.assertGreaterEqual(login["t"], gone["t"])
        self.assertLess(login["t"] - gone["t"], RESTART_S - 0.5)
        _, new = self.link_up(ev_at, log_at)
        self.assertNotIn(new, (old, supervisor))
        self.assertTrue(self.log.find(r"^sn_code-----HUP-", after=log_at, pid=new),
                        "the new worker did not read the file again")
        self.assertFalse(process_alive(old))
        self.assertIsNone(self.daemon.poll(), "the supervisor ended")
        self.assertEqual(children(supervisor), [new])
        self.assertEqual(len(self.log.find(r"^worker ends on", after=log_at)), 1)


class HangupUnchangedTest(E2ETestCase):
    def test_sighup_with_nothing_changed_keeps_the_worker_and_its_link(self):
        supervisor = self.start_daemon()
        _, worker = self.link_up()
        ev_at, log_at = self.mark()
        os.kill(supervisor, signal.SIGHUP)
        self.log.wait(r"^SIGHUP: configuration and options unchanged, worker %d kept$" % worker,
                      END_S, after=log_at, pid=supervisor)
        # The link stays: no disconnect, no new login, the same worker.
        self.assertRaises(AssertionError, self.events.wait, "disconnect", RESTART_S + 1,
                          after=ev_at)
        self.assertEqual(self.events.find("login", after=ev_at), [])
        self.assertEqual(children(supervisor), [worker])
        self.assertEqual(self.log.find(r"^worker ends on", after=log_at), [])
        # A chmod or a comment changes no setting the worker uses: kept.
        conf = os.path.join(self.dir, "plug.conf")
        os.chmod(conf, 0o640)
        with open(conf, "a") as f:
            f.write("# a comment\n")
        _, log_at = self.mark()
        os.kill(supervisor, signal.SIGHUP)
        self.log.wait(r"^SIGHUP: configuration and options unchanged, worker %d kept$" % worker,
                      END_S, after=log_at, pid=supervisor)
        # A setting that changed replaces it.
        rewrite(conf, "SN=", "SN=HUP-")
        os.kill(supervisor, signal.SIGHUP)
        self.log.wait(r"^SIGHUP: replacing worker %d$" % worker, END_S, after=log_at,
                      pid=supervisor)
        _, new = self.link_up(ev_at, log_at)
        self.assertNotEqual(new, worker)


def rewrite(path, old, new):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace(old, new))


class HangupBrokenFileTest(E2ETestCase):
    def test_a_broken_file_is_refused_and_the_link_kept_also_at_a_reconnect(self):
        supervisor = self.start_daemon()
        _, worker = self.link_up()
        conf = os.path.join(self.dir, "plug.conf")
        rewrite(conf, "KEY=", "# KEY=")  # no KEY any more
        ev_at, log_at = self.mark()
        os.kill(supervisor, signal.SIGHUP)
        self.log.wait(r"^SIGHUP: configuration file .* refused \(1 problem\), worker %d kept$"
                      % worker, END_S, after=log_at, pid=supervisor)
        self.assertTrue(self.log.find(r"plug\.conf:\d+: KEY is missing from section \[Protool\]",
                                      after=log_at, pid=supervisor))
        self.assertRaises(AssertionError, self.events.wait, "disconnect", RESTART_S + 1,
                          after=ev_at)
        self.assertEqual(children(supervisor), [worker])
        with open(self.state_path) as f:
            self.assertIn("KEY is missing", json.load(f).get("reload_refused", ""))
        # The next cycle of the worker reads the broken file too, and keeps
        # the settings that linked.
        self.cmd("drop")
        self.log.wait(r"not used: .*KEY is missing.*; the settings that linked are kept",
                      CYCLE_PAUSE_S + SLACK_S + 2, after=log_at, pid=worker)
        _, again = self.link_up(ev_at, log_at, timeout=CYCLE_PAUSE_S + 15)
        self.assertEqual(again, worker)


class HangupAfterRevertTest(E2ETestCase):
    def test_a_change_read_at_a_reconnect_and_reverted_brings_the_file_back(self):
        supervisor = self.start_daemon()
        _, worker = self.link_up()
        conf = os.path.join(self.dir, "plug.conf")
        with open(conf) as f:
            original = f.read()
        rewrite(conf, "SN=", "SN=TEMP-")
        ev_at, log_at = self.mark()
        self.cmd("drop")
        self.log.wait(r"^sn_code-----TEMP-", CYCLE_PAUSE_S + SLACK_S + 2, after=log_at,
                      pid=worker)
        self.link_up(ev_at, log_at, timeout=CYCLE_PAUSE_S + 15)
        with open(conf, "w") as f:
            f.write(original)
        _, log_at = self.mark()
        os.kill(supervisor, signal.SIGHUP)
        # The worker uses the TEMP- settings, the file no longer names them.
        self.log.wait(r"^SIGHUP: replacing worker %d$" % worker, END_S, after=log_at,
                      pid=supervisor)
        _, new = self.link_up(ev_at, log_at)
        self.assertFalse(self.log.find(r"^sn_code-----TEMP-", after=log_at, pid=new))


class HangupNamedFileLaterTest(E2ETestCase):
    def test_a_file_named_at_the_start_and_created_later_is_read_on_sighup(self):
        path = self.rig.conf_path
        if os.path.exists(path):
            os.unlink(path)
        supervisor = self.rig.start_daemon(conf=path)
        self.log.wait(r"file .* not exist", END_S)
        self.write_conf()
        ev_at, log_at = self.mark()
        os.kill(supervisor, signal.SIGHUP)
        self.log.wait(r"^SIGHUP: configuration file .* exists now and is read from now on$",
                      END_S, after=log_at, pid=supervisor)
        self.link_up(ev_at, log_at, timeout=RESTART_S + 15)


class StopTest(E2ETestCase):
    def check_stop(self, sig, linked=True):
        supervisor = self.start_daemon()
        if linked:
            _, worker = self.link_up()
        else:
            self.log.wait(r"gethostbyname error", 10)
            worker = children(supervisor)[0]
        ev_at, log_at = self.mark()
        os.kill(supervisor, sig)
        self.assertEqual(self.daemon.wait(timeout=END_S), 0)
        name = signal.Signals(sig).name
        ends = self.log.find(r"^supervisor ends on %s$" % name, after=log_at)
        self.assertEqual([e.pid for e in ends], [supervisor])
        # The supervisor ends its worker with SIGTERM.
        deadline = time.monotonic() + END_S
        while process_alive(worker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(worker), "the worker outlived its supervisor")
        ends = self.log.find(r"^worker ends on SIGTERM\n$", after=log_at)
        self.assertEqual([e.pid for e in ends], [worker])
        ended = self.log.find(r"^worker %d ended: exit status 0$" % worker, after=log_at)
        self.assertEqual([e.pid for e in ended], [supervisor])
        if linked:
            self.events.wait("disconnect", END_S, after=ev_at, server="link")
        # Nobody is left to start another worker.
        self.assertRaises(AssertionError, self.events.wait, "connect", RESTART_S + 1,
                          after=ev_at)

    def test_sigterm_ends_worker_and_supervisor(self):
        self.check_stop(signal.SIGTERM)

    def test_sigint_ends_worker_and_supervisor(self):
        self.check_stop(signal.SIGINT)


class StopUnconnectedTest(StopTest):
    """The worker is still in its start sequence, retrying a server name that
    does not resolve: it ends all the same."""

    def write_conf(self, pin=None, key=None):
        path = self.rig.write_conf(pin=pin, key=key)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("SERVER=127.0.0.1", "SERVER=bad..name"))
        return path

    def test_sigterm_ends_worker_and_supervisor(self):
        self.check_stop(signal.SIGTERM, linked=False)

    def test_sigint_ends_worker_and_supervisor(self):
        self.check_stop(signal.SIGINT, linked=False)


class OwnDaemonTest(E2ETestCase):
    """A daemon this test starts itself, with standard output and error as
    the test wants them; the rig's simulator and files as usual."""

    def spawn(self, args=(), **kw):
        argv = self.rig.daemon_command("--file", self.write_conf(), *args)
        proc = subprocess.Popen(argv, env=self.daemon_env(), cwd=self.dir,
                                stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.addCleanup(self.end_group, proc)
        return proc

    def end_group(self, proc):
        """SIGTERM to the daemon's group; its streams stay open to be read."""
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=END_S + SLACK_S)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


class EarlySignalTest(OwnDaemonTest):
    def test_sighup_right_after_the_start_is_acted_on_not_fatal(self):
        # Sent as soon as the process writes anything (its first entry), before
        # the supervisor can have taken its signals: held until it has, then
        # taken as any SIGHUP (a worker at once), never an end. (A signal in
        # the dynamic loader, before the daemon's first instruction, is
        # beyond any program's reach.)
        for _ in range(5):
            ev_at, _ = self.mark()
            proc = self.spawn(stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            os.read(proc.stdout.fileno(), 1)
            os.kill(proc.pid, signal.SIGHUP)
            self.events.wait("login", RESTART_S + SLACK_S, after=ev_at)
            self.assertIsNone(proc.poll(), "the supervisor ended on an early SIGHUP")
            self.end_group(proc)
            proc.stdout.close()
            self.assertEqual(proc.returncode, 0)


class ClosedLogTest(OwnDaemonTest):
    def test_a_log_reader_that_goes_away_ends_nothing(self):
        proc = self.spawn(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.readline()
        proc.stdout.close()  # like `plug | head -1`
        ev_at, _ = self.mark()
        # The worker still logs in and links, and keeps its link.
        self.events.wait("linked", self.LINK_TIMEOUT_S)
        self.assertIsNone(proc.poll(), "the daemon ended when its log's reader went away")
        self.assertTrue(children(proc.pid), "no worker")
        self.end_group(proc)
        self.assertEqual(proc.returncode, 0)
        notes = proc.stderr.read().decode()
        proc.stderr.close()
        self.assertEqual(notes, "plug: the log's reader went away; log entries are dropped\n")


class SecondDaemonTest(E2ETestCase):
    def test_a_second_daemon_on_the_same_state_file_ends_at_once(self):
        supervisor = self.start_daemon()
        _, worker = self.link_up()
        ev_at, _ = self.mark()
        run = subprocess.run(self.rig.daemon_command("--file", self.rig.conf_path),
                             env=self.daemon_env(), cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
        out = run.stdout.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 1, out)
        self.assertIn("another plug daemon (pid %d) runs with the state file %s; this one ends"
                      % (supervisor, self.state_path), out)
        self.assertNotIn("xiaoduan", out, "the second daemon started a worker")
        # The first one keeps its worker and its link.
        self.assertEqual(self.events.find("login", after=ev_at), [])
        self.assertEqual(children(supervisor), [worker])


class ParentDeathTest(E2ETestCase):
    def test_worker_of_a_killed_supervisor_ends_with_its_line(self):
        supervisor = self.start_daemon()
        _, worker = self.link_up()
        ev_at, log_at = self.mark()
        os.kill(supervisor, signal.SIGKILL)
        self.daemon.wait(timeout=END_S)
        self.events.wait("disconnect", END_S, after=ev_at, server="link")
        self.log.wait(r"^worker ends on SIGTERM\n$", END_S, after=log_at, pid=worker)
        deadline = time.monotonic() + END_S
        while process_alive(worker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(worker), "the worker outlived its supervisor")
        # Nobody is left to start a new worker.
        self.assertRaises(AssertionError, self.events.wait, "connect", RESTART_S + 1,
                          after=ev_at)


if __name__ == "__main__":
    unittest.main()
