"""The daemon on an impaired network: the real binary and the simulator in a
network namespace of the test's own (netimpair.py), in real time.

Each scenario states its expected outcome from the daemon's rules:
heartbeats every 5 s (the simulator's interval), the watchdog declaring the
link dead after 3 intervals without an ack (checked once a second), the
10 s connect limit, 10 s between login connection attempts, the 10 s pause
before a new cycle after a failure in the run phase, and the download's own
limits.  Each prints its figures (time to detect, time to relink) on one
line starting "netimpair".

Run one class per process (CTest does): the namespace is entered once, at
the first test, and a class that finds namespaces unavailable is skipped
with the reason.
"""

import hashlib
import json
import os
import time
import unittest

import e2e_harness as h
import netimpair
import nginx_server
import cycle_rules as rules  # noqa: E402 (tools/ is on the path once e2e_harness is in)
from cycle_rules import CONNECT_LIMIT_S, CYCLE_PAUSE_S, LOGIN_RETRY_S  # noqa: E402

I = h.INTERVAL_S
# The watchdog fires in the first check (once a second) after 3 intervals.
DETECT_LIMIT_S = rules.watchdog_limit_s(I)
# One login connection attempt against a black hole and the pause after it.
RETRY_PERIOD_S = CONNECT_LIMIT_S + LOGIN_RETRY_S
# Log entries are stamped when the harness reads them (every 50 ms), the
# login and link handshake takes about a second (frames spaced by half a
# second), and a loaded machine adds its own delays.
SLACK_S = 3

_namespace = None  # None: not tried; "" entered; else the reason it failed


def namespace():
    global _namespace
    if _namespace is None:
        try:
            netimpair.enter_namespace(keep=(h.SOURCE_DIR, h.PLUG_BINARY))
            _namespace = ""
        except netimpair.Unavailable as e:
            _namespace = str(e)
    if _namespace:
        raise unittest.SkipTest("network namespaces unavailable here (%s): the impairment "
                                "scenarios need root, unshare and nftables" % _namespace)


def figures(name, **values):
    print("netimpair %s: %s" % (name, json.dumps(values, sort_keys=True)), flush=True)


class ImpairedTestCase(h.E2ETestCase):
    LINK_TIMEOUT_S = 20

    @classmethod
    def setUpClass(cls):
        namespace()

    def setUp(self):
        self.firewall = netimpair.Firewall()
        self.relays = []
        self.login_address = None  # (host, port) of the login server named in the configuration
        super().setUp()
        self.addCleanup(self._release_network)

    def _release_network(self):
        for r in self.relays:
            r.close()
        self.firewall.clear()

    def relay(self, host, target_port, delay_s=0.0, down_bps=0, reset_bytes=0, reset_s=0.0):
        r = netimpair.Relay(host, ("127.0.0.1", target_port), delay_s, down_bps, reset_bytes,
                            reset_s)
        self.relays.append(r)
        return r

    def write_conf(self, pin=h.PIN, key=h.KEY):
        host, port = self.login_address or ("127.0.0.1", self.ports["login"])
        return self.rig.write_conf(pin=pin, key=key, server=host, port=port)

    def wait_heartbeat(self, ev_after):
        """Index of the next heartbeat the platform received (and acked)."""
        at, _ = self.events.wait("heartbeat", I + SLACK_S, ev_after)
        time.sleep(0.2)  # the ack on its way back
        return at

    def worker_pids(self):
        return {e.pid for e in self.log.find(r"^Login \d,\d")}

    def wait_counts(self, pid, want, timeout=5):
        """Waits until the worker's (threads, descriptors) equal want."""
        deadline = time.monotonic() + timeout
        got = netimpair.proc_counts(pid)
        while got != want and time.monotonic() < deadline:
            time.sleep(h.POLL_S)
            got = netimpair.proc_counts(pid)
        self.assertEqual(got, want, "worker threads and descriptors (was %s)" % (want,))

    def linked_baseline(self, ev_after=0):
        """Waits for the link and an acknowledged heartbeat; returns the worker
        and its (threads, descriptors) then."""
        _, worker = self.link_up(ev_after)
        self.wait_heartbeat(self.events.end())
        return worker, netimpair.proc_counts(worker)

    def path_back_relinked(self):
        """Lifts every drop rule and waits for the next link; returns the
        seconds from the path's return to the link, at most one retry
        period."""
        ev_back, _ = self.mark()
        back = time.time()
        self.firewall.clear()
        _, linked = self.events.wait("linked", RETRY_PERIOD_S + SLACK_S, ev_back)
        relink_s = linked["t"] - back
        self.assertLessEqual(relink_s, RETRY_PERIOD_S + SLACK_S)
        return relink_s

    def pulled_cable_then_back(self, name, hole, worker, counts):
        """From a linked daemon: cuts the cable with hole(), expects detection
        within the watchdog's limit and connection attempts that each end at
        the connect limit with the login pause between them, then restores
        the path and expects a new link within one retry period, by the same
        worker with as many threads and descriptors as before."""
        ev_at, log_at = self.mark()
        self.wait_heartbeat(ev_at)
        ev_at, log_at = self.mark()
        cut = time.time()
        hole()
        detected = self.log.wait(r"^heart beep error", DETECT_LIMIT_S + SLACK_S, after=log_at)
        detect_s = detected.t - cut
        self.assertLessEqual(detect_s, DETECT_LIMIT_S + 1)
        first = self.log.wait(r"^mTcpConnectServer->Init\(\) error",
                              CYCLE_PAUSE_S + CONNECT_LIMIT_S + SLACK_S, after=detected.index)
        second = self.log.wait(r"^mTcpConnectServer->Init\(\) error", RETRY_PERIOD_S + SLACK_S,
                               after=first.index + 1)
        attempt_s = first.t - detected.t - CYCLE_PAUSE_S
        gap_s = second.t - first.t
        self.assertGreaterEqual(attempt_s, CONNECT_LIMIT_S - 1, "attempt did not wait the limit")
        self.assertLessEqual(attempt_s, CONNECT_LIMIT_S + SLACK_S)
        self.assertGreaterEqual(gap_s, RETRY_PERIOD_S - 1, "attempts closer than the pause")
        self.assertLessEqual(gap_s, RETRY_PERIOD_S + SLACK_S)
        relink_s = self.path_back_relinked()
        self.wait_heartbeat(self.events.end())
        self.assertEqual(self.worker_pids(), {worker}, "a worker was replaced")
        self.wait_counts(worker, counts)
        figures(name, detect_s=round(detect_s, 1), attempt_s=round(attempt_s, 1),
                attempt_gap_s=round(gap_s, 1), relink_s=round(relink_s, 1))


class BlackHoleLinkedTest(ImpairedTestCase):
    def test_pulled_cable_while_linked(self):
        """Every packet of the login and link servers dropped both ways while
        linked: no FIN, no RST."""
        self.start_daemon()
        worker, counts = self.linked_baseline()
        self.pulled_cable_then_back(
            "black hole while linked",
            lambda: self.firewall.drop_ports(self.ports["login"], self.ports["link"]),
            worker, counts)


class BlackHoleLoginTest(ImpairedTestCase):
    def test_login_server_drops_every_syn(self):
        """The login server's SYNs dropped from the start: each attempt ends at
        the connect limit, the next follows the login pause; linked within a
        retry period of the path's return."""
        self.firewall.drop_ports(self.ports["login"])
        started = time.time()
        self.start_daemon()
        first = self.log.wait(r"^mTcpConnectServer->Init\(\) error", CONNECT_LIMIT_S + SLACK_S)
        second = self.log.wait(r"^mTcpConnectServer->Init\(\) error", RETRY_PERIOD_S + SLACK_S,
                               after=first.index + 1)
        attempt_s = first.t - started
        gap_s = second.t - first.t
        self.assertGreaterEqual(attempt_s, CONNECT_LIMIT_S - 1)
        self.assertLessEqual(attempt_s, CONNECT_LIMIT_S + SLACK_S)
        self.assertGreaterEqual(gap_s, RETRY_PERIOD_S - 1, "attempts closer than the pause")
        self.assertLessEqual(gap_s, RETRY_PERIOD_S + SLACK_S)
        self.assertEqual(len(self.log.find(r"^mTcpConnectServer->Init\(\) error")), 2)
        back = time.time()
        self.firewall.clear()
        _, worker = self.link_up(timeout=RETRY_PERIOD_S + SLACK_S)
        relink_s = self.events.find("linked")[0][1]["t"] - back
        self.assertLessEqual(relink_s, RETRY_PERIOD_S + SLACK_S)
        self.assertEqual(self.worker_pids(), {worker})
        figures("black hole at login", attempt_s=round(attempt_s, 1),
                attempt_gap_s=round(gap_s, 1), link_s=round(relink_s, 1))


class BlackHoleDownloadTest(ImpairedTestCase):
    # The download's limit against a silent server: 60 s without 1024 bytes
    # (the low-speed limit) or 30 s without any byte (the receive time-out),
    # whichever the build has.  Then the first continuation follows after
    # its pause, and keeps trying while the cable is out.
    DOWNLOAD_LIMIT_S = 60
    RESUME_PAUSE_S = 5
    SIZE = 64 * 1024  # 32 s at 2 KiB/s: the cable is pulled well before the end

    def test_pulled_cable_during_a_download(self):
        """The cable is pulled in the middle of a download: the connection
        ends at the download's limit, a continuation starts, and once the
        cable is back the download completes from where it stopped and
        verifies, with no partial file left beside it."""
        http = self.relay("127.0.0.2", self.ports["http"], down_bps=2048)
        self.cmd("serve size %d" % self.SIZE)
        shown = self.cmd("md5").split()  # URL, length, "bytes md5", digest
        url, md5 = shown[0], shown[-1]
        path = url.split("/", 3)[3]
        self.start_daemon()
        worker, _ = self.linked_baseline()
        ev_at, log_at = self.mark()
        self.cmd("upgrade url=http://%s:%d/%s" % (http.host, http.port, path))
        self.log.wait(r"^head ", 10, after=log_at)
        time.sleep(2)
        cut = time.time()
        self.firewall.drop_ports(self.ports["login"], self.ports["link"])
        self.firewall.drop_addrs(http.host)
        detected = self.log.wait(r"^heart beep error", DETECT_LIMIT_S + SLACK_S, after=log_at)
        resumed = self.log.wait(r"^download resumes at byte \d+ of %d, continuation 1$"
                                % self.SIZE,
                                self.DOWNLOAD_LIMIT_S + self.RESUME_PAUSE_S + SLACK_S,
                                after=log_at)
        ended_s = resumed.t - cut
        relink_s = self.path_back_relinked()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.read_file("/tmp/plugstatus") != b"004\n":
            time.sleep(h.POLL_S)
        verified_s = time.time() - cut
        self.assertEqual(self.read_file("/tmp/plugstatus"), b"004\n")
        with open("/tmp/plug_download", "rb") as f:
            self.assertEqual(hashlib.md5(f.read()).hexdigest(), md5)
        _, served = self.events.wait("http", 5, ev_at, status=206)
        self.assertGreater(served["range_from"], 0)
        leftovers = [n for n in os.listdir("/tmp") if n.startswith("plug_download")]
        self.assertEqual(leftovers, ["plug_download"], "a partial download was left behind")
        figures("black hole during a download", detect_s=round(detected.t - cut, 1),
                download_resumed_s=round(ended_s, 1), relink_s=round(relink_s, 1),
                verified_s=round(verified_s, 1))

    @staticmethod
    def read_file(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None


class SlowAndLateTest(ImpairedTestCase):
    LATENCY_S = 0.5
    RATE_BPS = 2048
    SIZE = 8 * 1024

    def test_slow_and_late_link_still_works(self):
        """500 ms each way on every connection and 2 KiB/s for the download:
        the cycle links, heartbeats are acknowledged late but within the
        watchdog's limit, and the download completes."""
        login = self.relay("127.0.0.2", self.ports["login"], self.LATENCY_S)
        link = self.relay("127.0.0.2", self.ports["link"], self.LATENCY_S)
        http = self.relay("127.0.0.2", self.ports["http"], self.LATENCY_S, self.RATE_BPS)
        self.login_address = login.address
        self.cmd("set advertise_host %s" % link.host)
        self.cmd("set advertise_port %d" % link.port)
        self.cmd("serve size %d" % self.SIZE)
        url = self.cmd("md5").split()[0]
        path = url.split("/", 3)[3]
        started = time.time()
        self.start_daemon()
        _, worker = self.link_up(timeout=30)
        link_s = self.events.find("linked")[0][1]["t"] - started
        ev_at, log_at = self.mark()
        beats = self.events.wait_count("heartbeat", 4, 4 * I + SLACK_S, after=ev_at)
        self.assertTrue(all(b["ok"] for b in beats))
        acks = self.log.find(r"^heart beep ack", after=log_at)
        self.assertGreaterEqual(len(acks), 3)
        self.assertFalse(self.log.find(r"^heart beep error"))

        ev_at, log_at = self.mark()
        self.cmd("upgrade url=http://%s:%d/%s" % (http.host, http.port, path))
        started_dl = time.time()
        _, served = self.events.wait("http", 60, ev_at)
        self.assertEqual((served["status"], served["bytes"]), (200, self.SIZE))
        self.log.wait(r"^md5: self:", 60, after=log_at)
        download_s = time.time() - started_dl
        self.assertGreaterEqual(download_s, self.SIZE / self.RATE_BPS - 1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.read_status() != b"004\n":
            time.sleep(h.POLL_S)
        self.assertEqual(self.read_status(), b"004\n")
        self.assertFalse(self.log.find(r"^heart beep error"))
        self.assertEqual(len(self.worker_pids() - {worker}), 0)
        figures("slow and late", link_s=round(link_s, 1), download_s=round(download_s, 1))

    @staticmethod
    def read_status():
        try:
            with open("/tmp/plugstatus", "rb") as f:
                return f.read()
        except OSError:
            return None


class RouteChangeTest(ImpairedTestCase):
    def test_new_link_address_after_the_old_one_goes_dark(self):
        """The link server's address stops answering and the login server
        hands out another one: linked on the new one within one cycle."""
        old = self.relay("127.0.0.2", self.ports["link"])
        new = self.relay("127.0.0.3", self.ports["link"])
        self.cmd("set advertise_host %s" % old.host)
        self.cmd("set advertise_port %d" % old.port)
        self.start_daemon()
        worker, _ = self.linked_baseline()
        self.log.wait(r"^quit login_status,start link_status %s:%d" % (old.host, old.port), 1)
        ev_at, log_at = self.mark()
        self.wait_heartbeat(ev_at)
        ev_at, log_at = self.mark()
        cut = time.time()
        self.firewall.drop_addrs(old.host)
        self.cmd("set advertise_host %s" % new.host)
        self.cmd("set advertise_port %d" % new.port)
        detected = self.log.wait(r"^heart beep error", DETECT_LIMIT_S + SLACK_S, after=log_at)
        moved = self.log.wait(r"^quit login_status,start link_status %s:%d" % (new.host, new.port),
                              CYCLE_PAUSE_S + 2 * SLACK_S, after=detected.index)
        _, linked = self.events.wait("linked", SLACK_S, ev_at)
        relink_s = linked["t"] - cut
        self.assertLessEqual(relink_s, DETECT_LIMIT_S + CYCLE_PAUSE_S + 2 * SLACK_S)
        self.assertEqual(len(self.log.find(r"^Login \d,\d", after=log_at)), 1,
                         "more than one cycle to move")
        self.assertLess(moved.index, len(self.log.entries))
        self.assertEqual(self.worker_pids(), {worker})
        figures("route change", detect_s=round(detected.t - cut, 1), relink_s=round(relink_s, 1))


class ResumeThroughResetsTest(ImpairedTestCase):
    """A 4 MiB plug-in from nginx through a link that resets every
    connection after 512 KiB: each cut download continues where it stopped
    (Range, If-Range with nginx's ETag, a 206), the file verifies.  The
    same file replaced on the server between two connections: nginx sees
    the If-Range no longer match and sends the new file whole, which the
    daemon takes from its first byte, so the file is never a splice of the
    two and the old digest never verifies."""

    SIZE = 4 * 1024 * 1024
    RESET_BYTES = 512 * 1024
    # Eight connections, seven continuations 5 s apart, and the transfer.
    DOWNLOAD_LIMIT_S = 7 * 5 + 30

    def setUp(self):
        super().setUp()
        if nginx_server.binary() is None:
            self.skipTest("nginx is not installed (scripts/test.sh installs it)")
        self.root = os.path.join(self.dir, "www")
        os.makedirs(self.root)
        self.served = os.urandom(self.SIZE)
        self.write_served(self.served)
        self.nginx = nginx_server.Nginx(self.dir, self.root)
        self.addCleanup(self.nginx.stop)
        self.http = self.relay("127.0.0.2", self.nginx.port, reset_bytes=self.RESET_BYTES)
        self.start_daemon()
        self.worker, _ = self.linked_baseline()

    def write_served(self, data, mtime=None):
        """Puts data at the served name whole (a new file renamed onto it),
        with a modification time of its own so nginx's ETag changes."""
        path = os.path.join(self.root, "plug.bin")
        with open(path + ".new", "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path + ".new", (mtime, mtime))
        os.rename(path + ".new", path)

    def upgrade(self, md5):
        ev_at, log_at = self.mark()
        self.cmd("upgrade url=http://%s:%d/plug.bin fileMD5=%s fileLength=%d"
                 % (self.http.host, self.http.port, md5, self.SIZE))
        return ev_at, log_at

    def test_resets_every_512_kib_then_verified(self):
        started = time.time()
        ev_at, log_at = self.upgrade(hashlib.md5(self.served).hexdigest())
        _, report = self.events.wait("upgrade_report", self.DOWNLOAD_LIMIT_S + SLACK_S, ev_at)
        took_s = time.time() - started
        self.assertEqual((report["process"], report["result"]), (1, 1))
        with open("/tmp/plugstatus", "rb") as f:
            self.assertEqual(f.read(), b"004\n")
        with open("/tmp/plug_download", "rb") as f:
            self.assertTrue(f.read() == self.served, "the downloaded file differs")
        resumed = self.log.find(r"^download resumes at byte \d+ of %d, continuation \d+$"
                                % self.SIZE, after=log_at)
        self.assertGreaterEqual(len(resumed), self.SIZE // self.RESET_BYTES - 1)
        self.assertGreaterEqual(self.http.resets, len(resumed))
        statuses = [line.split('"')[2].split()[0] for line in self.nginx.access_log()]
        self.assertEqual(statuses[0], "200")
        self.assertEqual(set(statuses[1:]), {"206"})
        figures("resets every 512 KiB", connections=len(statuses), verified_s=round(took_s, 1))

    def test_file_changed_between_attempts_never_verifies(self):
        old_md5 = hashlib.md5(self.served).hexdigest()
        changed = os.urandom(self.SIZE)  # same length: only the validator tells
        ev_at, log_at = self.upgrade(old_md5)
        self.log.wait(r"^body ended early", 30, after=log_at)
        self.write_served(changed, mtime=time.time() - 3600)
        _, report = self.events.wait("upgrade_report", self.DOWNLOAD_LIMIT_S + 10 + SLACK_S,
                                     ev_at)
        self.assertEqual((report["process"], report["result"]), (0, 0))
        with open("/tmp/plugstatus", "rb") as f:
            self.assertEqual(f.read(), b"104\n")
        self.assertTrue(self.log.find(r"^download begins again", after=log_at))
        # The file the daemon took is the new one whole, never a splice.
        with open("/tmp/plug_download", "rb") as f:
            self.assertTrue(f.read() == changed, "the file is not the new one whole")
        self.assertEqual(self.worker_pids(), {self.worker})


if __name__ == "__main__":
    unittest.main()
