"""Upgrades carried out by the real daemon: a verified download, a digest
that does not match, a file server that answers 404, a download cut
short, and a worker replaced in the middle of a download.

The daemon downloads to /tmp/plug_download and records its outcome in
/tmp/plugstatus, fixed paths: these tests must not run in parallel with one
another (CTest gives them one RESOURCE_LOCK)."""

import glob
import hashlib
import json
import os
import re
import signal
import subprocess
import time
import unittest

from e2e_harness import E2ETestCase, INTERVAL_S, process_alive

DOWNLOAD_PATH = "/tmp/plug_download"
STATUS_PATH = "/tmp/plugstatus"
SLACK_S = 3


class UpgradeTestCase(E2ETestCase):
    def sim_args(self):
        # A file of our own, larger than the 1024 bytes the daemon insists on.
        self.served = os.urandom(5000) + b"plug upgrade e2e"
        path = os.path.join(self.dir, "plug_upgrade.bin")
        with open(path, "wb") as f:
            f.write(self.served)
        return ["--serve", path]

    def setUp(self):
        # Each test reads the outcome of its own upgrade only.
        self.remove_files()
        self.addCleanup(self.remove_files)
        super().setUp()

    @staticmethod
    def remove_files():
        for path in (DOWNLOAD_PATH, STATUS_PATH):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def read_status(self):
        with open(STATUS_PATH, "rb") as f:
            return f.read()

    def upgrade(self, *args, report_s=15):
        """Links, sends the upgrade command, checks that it was accepted and
        that the file was asked for; returns cursors, the worker's pid and
        the report (which must come within report_s)."""
        supervisor = self.start_daemon()
        _, pid = self.link_up()
        ev_at, log_at = self.mark()
        self.cmd(" ".join(("upgrade",) + args))
        _, ack = self.events.wait("management_pack_ack", 10, after=ev_at)
        self.assertEqual((ack["code"], ack["text"]), (0, None))
        _, http = self.events.wait("http", 10, after=ev_at)
        self.assertTrue(http["request_ok"])
        _, report = self.events.wait("upgrade_report", report_s, after=ev_at)
        self.assertTrue(report["layout_ok"])
        self.assertEqual(report["resultDesc"], "")
        return supervisor, pid, ev_at, log_at, http, report

    def check_failure_keeps_running(self, pid, ev_at, report):
        self.assertEqual((report["process"], report["result"]), (0, 0))
        at_report = self.events.items.index(report)
        # The link stays up: heartbeats go on on the same connection, from
        # the same worker, and nothing is restarted.
        self.events.wait("heartbeat", INTERVAL_S + SLACK_S, after=at_report)
        self.assertEqual(self.wait_status(), b"104\n")
        self.assertFalse(self.events.find("disconnect", after=ev_at))
        self.assertFalse(self.log.find(r"^########exit at"))
        self.assertEqual({e.pid for e in self.log.find(r"^Login \d,\d")}, {pid})

    def wait_status(self):
        # A failed upgrade writes its status after the report has gone out.
        deadline = time.monotonic() + 5
        while not os.path.exists(STATUS_PATH) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.read_status()


class UpgradeSuccessTest(UpgradeTestCase):
    def test_verified_download_reports_and_restarts(self):
        supervisor, pid, ev_at, log_at, http, report = self.upgrade()
        self.assertEqual(http["status"], 200)
        self.assertEqual((report["process"], report["result"]), (1, 1))
        self.assertEqual(report["toVersion"], "V0.0.2")
        self.assertEqual(self.read_status(), b"004\n")
        with open(DOWNLOAD_PATH, "rb") as f:
            self.assertEqual(hashlib.md5(f.read()).hexdigest(),
                             hashlib.md5(self.served).hexdigest())
        # About 3 s after the report the worker ends itself; its supervisor
        # starts a new one, which logs in and links again.
        end = self.log.wait(r"^########exit at \[gw_parse_do_upgrade\]", 3 + 2 * SLACK_S,
                            after=log_at, pid=pid)
        at_report = self.events.items.index(report)
        self.assertGreaterEqual(end.t - report["t"], 2.5)
        self.assertLessEqual(end.t - report["t"], 3 + SLACK_S)
        _, gone = self.events.wait("disconnect", 5, after=at_report, server="link")
        restart = self.log.wait(r"^\*+orvane abort exit\.\*+", 3 + SLACK_S, after=log_at)
        self.assertEqual(restart.pid, supervisor)
        # The supervisor's reading of the exit status 255, then our own line.
        ended = self.log.wait(r"^worker %d ended: exit status 255$" % pid, 1, after=restart.index)
        why = self.log.wait(r"^worker %d ended to load a verified upgrade$" % pid, 1,
                            after=restart.index)
        self.assertEqual(why.index, ended.index + 1)
        self.assertEqual(why.pid, supervisor)
        _, new_pid = self.link_up(at_report, end.index, timeout=3 + SLACK_S + 10)
        self.assertNotIn(new_pid, (pid, supervisor))


class UpgradeDigestMismatchTest(UpgradeTestCase):
    def test_digest_mismatch_reports_failure_and_keeps_running(self):
        _, pid, ev_at, _, http, report = self.upgrade("fileMD5=" + "0" * 32)
        self.assertEqual(http["status"], 200)
        self.check_failure_keeps_running(pid, ev_at, report)
        # The state file tells the outcome in words, and --status shows it.
        with open(self.state_path) as f:
            self.assertEqual(json.load(f)["upgrade"], "digest mismatch")
        run = subprocess.run(self.rig.daemon_command("--status"), env=self.daemon_env(),
                             stdout=subprocess.PIPE, timeout=10)
        self.assertEqual(run.returncode, 0)
        self.assertIn(b"  upgrade             digest mismatch\n", run.stdout)


class UpgradeNotFoundTest(UpgradeTestCase):
    def test_404_reports_failure_and_keeps_running(self):
        self.cmd("http 404")
        _, pid, ev_at, _, http, report = self.upgrade()
        self.assertEqual(http["status"], 404)
        self.check_failure_keeps_running(pid, ev_at, report)



class UpgradeCutShortTest(UpgradeTestCase):
    # A continuation follows 5 s after a connection that brought bytes.
    RESUME_PAUSE_S = 5

    def test_download_cut_short_reports_failure_and_keeps_running(self):
        # The server announces the whole length, sends half and closes, and
        # knows no ranges: the first continuation gets the file from its
        # start again (half of it, once more), the second gets a 200 again
        # and the download fails.
        self.cmd("http short")
        _, pid, ev_at, log_at, http, report = self.upgrade(
            report_s=2 * self.RESUME_PAUSE_S + 15)
        self.assertEqual(http["status"], 200)
        self.assertLess(http["bytes"], len(self.served))
        answers = self.events.find("http", after=ev_at)
        half = len(self.served) // 2
        self.assertEqual([a[1]["range_from"] for a in answers], [None, half, half])
        self.assertTrue(all(a[1]["request_ok"] for a in answers))
        self.log.wait(r"^download begins again", 1, after=log_at)
        self.log.wait(r"^continuation refused: status 200", 1, after=log_at)
        self.check_failure_keeps_running(pid, ev_at, report)


class UpgradeStoppedTest(UpgradeTestCase):
    """A reload (SIGHUP to the supervisor) while the worker downloads: the
    worker's partial file beside /tmp/plug_download must go with it, or
    every reload during an upgrade would leave one in the gateway's RAM.
    The new worker removes what a killed worker could not: a file of the
    download's naming left unchanged for hours."""

    # The daemon writes the body through a 32 KiB buffer: half of this file
    # puts real bytes into the partial file before the server stalls.
    SERVED_BYTES = 256 * 1024
    PARTIAL_NAME = re.compile(r"^%s\.[A-Za-z0-9]{6}$" % re.escape(DOWNLOAD_PATH))

    def sim_args(self):
        self.served = os.urandom(self.SERVED_BYTES)
        path = os.path.join(self.dir, "plug_upgrade.bin")
        with open(path, "wb") as f:
            f.write(self.served)
        return ["--serve", path]

    def remove_later(self, path):
        def remove():
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        self.addCleanup(remove)

    def open_partial(self, pid, min_bytes, timeout):
        """The name of the worker's open new file beside the download's
        name, once it holds min_bytes."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for fd in glob.glob("/proc/%d/fd/*" % pid):
                try:
                    target = os.readlink(fd)
                except OSError:
                    continue
                if self.PARTIAL_NAME.match(target) and os.path.getsize(target) >= min_bytes:
                    return target
            time.sleep(0.05)
        self.fail("worker %d holds no partial download of %d bytes" % (pid, min_bytes))

    def test_worker_replaced_during_a_download_leaves_no_partial_file(self):
        self.cmd("http hold")
        supervisor = self.start_daemon()
        _, pid = self.link_up()
        # Left by a worker killed hours ago, planted once this worker has
        # started: the next worker's start is to remove it.
        stale = DOWNLOAD_PATH + ".e2eOld"
        self.remove_later(stale)
        with open(stale, "wb") as f:
            f.write(b"x" * 4096)
        old = time.time() - 2 * 3600
        os.utime(stale, (old, old))
        ev_at, log_at = self.mark()
        self.cmd("upgrade")
        _, http = self.events.wait("http", 10, after=ev_at)
        self.assertEqual((http["mode"], http["bytes"]), ("hold", self.SERVED_BYTES // 2))
        partial = self.open_partial(pid, 64 * 1024, 10)
        self.remove_later(partial)

        # A reload replaces the worker only when a setting changed.
        conf = os.path.join(self.dir, "plug.conf")
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("SN=", "SN=HUP-"))
        os.kill(supervisor, signal.SIGHUP)
        self.log.wait(r"^worker ends on SIGTERM\n$", 5, after=log_at, pid=pid)
        deadline = time.monotonic() + 5
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(pid))
        self.assertFalse(os.path.lexists(partial), "the stopped worker left %s" % partial)
        self.assertFalse(os.path.exists(DOWNLOAD_PATH), "a partial file took the name")

        _, new = self.link_up(ev_at, log_at)
        self.assertNotIn(new, (pid, supervisor))
        self.log.wait(r"^removed stale download %s$" % re.escape(stale), 5, after=log_at,
                      pid=new)
        self.assertFalse(os.path.lexists(stale))


if __name__ == "__main__":
    unittest.main()
