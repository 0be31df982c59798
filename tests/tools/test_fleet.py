"""The fleet platform (tools/fleet_platform.py) against a gateway played
with the simulator's codec, and the figures of the fleet benchmark
(bench/fleet_report.py) on made-up arrivals."""

import json
import os
import socket
import struct
import subprocess
import sys
import time
import unittest
import xml.dom.minidom

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import fleet_report  # noqa: E402
import platform_wire as wire  # noqa: E402

PIN, KEY = "123456", "0123456789abcdef"
KEY16 = wire.key_bytes(KEY)


class Gateway:
    """One connection of a played gateway: sends frames, reads frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.reader = wire.FrameReader()
        self.frames = []

    def send(self, data):
        self.sock.sendall(data)

    def frame(self):
        while not self.frames:
            data = self.sock.recv(4096)
            if not data:
                return None
            self.frames += [v for k, v in self.reader.feed(data) if k == "frame"]
        return self.frames.pop(0)

    def closed(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def code_of(frame):
    return struct.unpack("<h", frame.opt[:2])[0]


class FleetPlatformTest(unittest.TestCase):
    def setUp(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "fleet_platform.py"), "--login-port",
             "0", "--link-port", "0", "--control-port", "0", "--pin", PIN, "--key", KEY,
             "--interval", "7"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        words = dict(w.split("=") for w in self.proc.stdout.readline().decode().split()[1:])
        self.ports = {k: int(v) for k, v in words.items()}
        self.control = socket.create_connection(("127.0.0.1", self.ports["control"]), timeout=5)
        self.control_file = self.control.makefile("rb")

    def tearDown(self):
        self.control.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def ask(self, line):
        self.control.sendall(line.encode() + b"\n")
        reply = self.control_file.readline().decode().rstrip("\n")
        ok, _, text = reply.partition(" ")
        self.assertEqual(ok, "ok", reply)
        return json.loads(text)

    def link(self, identity):
        """A whole login and link; returns the link connection."""
        login = Gateway(self.ports["login"])
        login.send(wire.login(KEY16, PIN, identity, bytes(6)))
        ack = login.frame()
        self.assertEqual((ack.kind, code_of(ack)), (wire.LOGIN_OR_LINK_ACK, 0))
        plain, err = wire.open_body(ack, KEY16)
        self.assertIsNone(err)
        token = plain[2:34]
        self.assertEqual(plain[34:38], bytes([127, 0, 0, 1]))
        self.assertEqual(struct.unpack("<H", plain[38:40])[0], self.ports["link"])
        login.close()
        link = Gateway(self.ports["link"])
        link.send(wire.link_service(KEY16, PIN, token))
        ack = link.frame()
        self.assertEqual(code_of(ack), 0)
        plain, _ = wire.open_body(ack, KEY16)
        self.assertEqual(struct.unpack("<H", plain[2:4])[0], 7)
        return link

    def test_logins_links_heartbeats_and_refusals(self):
        a, b = self.link("GW-A"), self.link("GW-B")
        a.send(wire.heartbeat(int(time.time())))
        self.assertEqual(a.frame().kind, wire.HEARTBEAT_ACK)
        # A wrong PIN, and a token that was never handed out, are refused.
        bad = Gateway(self.ports["login"])
        bad.send(wire.login(KEY16, "999999", "GW-C", bytes(6)))
        self.assertEqual(code_of(bad.frame()), 1)
        stray = Gateway(self.ports["link"])
        stray.send(wire.link_service(KEY16, PIN, b"not-a-token"))
        self.assertNotEqual(code_of(stray.frame()), 0)
        s = self.ask("stats")
        self.assertEqual((s["logins"], s["logins_failed"], s["links"], s["links_failed"]),
                         (2, 1, 2, 1))
        self.assertEqual((s["linked"], s["heartbeats"], s["protocol_errors"]), (2, 1, 0))
        for g in (a, b, bad, stray):
            g.close()

    def test_restart_closes_everything_and_listens_again_after_the_pause(self):
        linked = self.link("GW-A")
        self.ask("restart 1")
        self.assertTrue(linked.closed())
        with self.assertRaises(ConnectionRefusedError):
            Gateway(self.ports["login"])
        time.sleep(1.5)
        self.link("GW-A").close()
        arrivals = self.ask("arrivals")
        self.assertEqual(len(arrivals["logins"]), 1)
        self.assertEqual(len(arrivals["first_links"]), 1)
        self.assertGreaterEqual(arrivals["logins"][0], 1.0)
        self.assertEqual(self.ask("stats")["restarts"], 1)
        with self.assertRaises(AssertionError):
            self.ask("restart 601")


class FleetReportTest(unittest.TestCase):
    def wave(self, logins, first_links, n, jitter_s=0, down_s=0, failed=()):
        shape = {"rss_kib": 0, "threads": 0, "fds": 0, "worker_fds": 0}
        return {"down_s": down_s, "jitter_s": jitter_s, "n": n, "replaced": 0,
                "before": shape, "after": shape, "cpu_ms": 0, "log_entries": 0,
                "arrivals": {"logins": logins, "links": first_links, "failed": list(failed),
                             "first_links": first_links}}

    def test_peak_window_and_time_until_all_linked(self):
        w = self.wave([11.52, 11.55, 11.59, 11.61, 12.9], [13.5, 13.5, 13.6, 13.7, 14.95], 5,
                      failed=[12.0])
        f = fleet_report.wave_figures(w)
        self.assertEqual((f["peak_logins"], f["peak_at_s"]), (3, 11.5))
        # 11.52 to 11.61 is within 100 ms but across two fixed windows.
        self.assertEqual(f["busiest_logins"], 4)
        self.assertEqual(f["all_linked_s"], 14.95)
        self.assertEqual(f["failed"], 1)
        # One daemon that never linked again: no time for "all".
        self.assertIsNone(fleet_report.wave_figures(self.wave([11.5], [13.5], 2))["all_linked_s"])

    def test_peak_ratio_and_plot(self):
        results = {"n": 4, "interval_s": 10, "started": "now", "load_start": "0",
                   "load_end": "0", "idle": {},
                   "waves": [self.wave([11.5] * 4, [13.5] * 4, 4),
                             self.wave([11.5, 12.5, 14.5, 19.0], [13.5] * 4, 4, jitter_s=10)]}
        self.assertEqual(fleet_report.peak_ratios(results), {0: [(10, 4.0)]})
        self.assertIn("**4.0**", fleet_report.markdown(results, "fleet.svg"))
        doc = xml.dom.minidom.parseString(fleet_report.svg(results))
        self.assertEqual(len(doc.getElementsByTagName("polyline")), 2)


if __name__ == "__main__":
    unittest.main()
