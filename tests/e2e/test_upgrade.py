"""Upgrades carried out by the real daemon: a verified download, a digest
that does not match, a file server that answers 404, and a download cut
short.

The daemon downloads to /tmp/plug_download and records its outcome in
/tmp/plugstatus, fixed paths: these tests must not run in parallel with one
another (CTest gives them one RESOURCE_LOCK)."""

import hashlib
import os
import time
import unittest

from e2e_harness import E2ETestCase, INTERVAL_S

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

    def upgrade(self, *args):
        """Links, sends the upgrade command, checks that it was accepted and
        that the file was asked for; returns cursors, the worker's pid and
        the report."""
        supervisor = self.start_daemon()
        _, pid = self.link_up()
        ev_at, log_at = self.mark()
        self.cmd(" ".join(("upgrade",) + args))
        _, ack = self.events.wait("management_pack_ack", 10, after=ev_at)
        self.assertEqual((ack["code"], ack["text"]), (0, None))
        _, http = self.events.wait("http", 10, after=ev_at)
        self.assertTrue(http["request_ok"])
        _, report = self.events.wait("upgrade_report", 15, after=ev_at)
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
        _, new_pid = self.link_up(at_report, end.index, timeout=3 + SLACK_S + 10)
        self.assertNotIn(new_pid, (pid, supervisor))


class UpgradeDigestMismatchTest(UpgradeTestCase):
    def test_digest_mismatch_reports_failure_and_keeps_running(self):
        _, pid, ev_at, _, http, report = self.upgrade("fileMD5=" + "0" * 32)
        self.assertEqual(http["status"], 200)
        self.check_failure_keeps_running(pid, ev_at, report)


class UpgradeNotFoundTest(UpgradeTestCase):
    def test_404_reports_failure_and_keeps_running(self):
        self.cmd("http 404")
        _, pid, ev_at, _, http, report = self.upgrade()
        self.assertEqual(http["status"], 404)
        self.check_failure_keeps_running(pid, ev_at, report)



class UpgradeCutShortTest(UpgradeTestCase):
    def test_download_cut_short_reports_failure_and_keeps_running(self):
        # The server announces the whole length, sends half and closes.
        self.cmd("http short")
        _, pid, ev_at, _, http, report = self.upgrade()
        self.assertEqual(http["status"], 200)
        self.assertLess(http["bytes"], len(self.served))
        self.check_failure_keeps_running(pid, ev_at, report)


if __name__ == "__main__":
    unittest.main()
