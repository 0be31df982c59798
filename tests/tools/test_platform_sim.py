"""Loopback tests of the platform simulator: a scripted gateway, built from
the codec's up-frame builders, runs whole cycles and hostile cases against
an in-process simulator on ephemeral ports; one test drives the command-line
program through its control socket."""

import hashlib
import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import platform_sim as sim_mod  # noqa: E402
import platform_wire as wire  # noqa: E402

PIN = "246810"
KEY_TEXT = "fedcba9876543210"
KEY = wire.key_bytes(KEY_TEXT)
TOKEN = "tok-abcdefghijklmnopqrstuvwxyz01"
UPGRADE_TOKEN = "upg-secret-77"
MAC = bytes([0x11, 0x22, 0x11, 0x33, 0x11, 0x39])
IO_TIMEOUT = 5


class Gateway:
    """A scripted gateway: sends up-frames, reads down-frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.reader = wire.FrameReader()
        self.frames = []

    def send(self, data):
        self.sock.sendall(data)

    def recv_frame(self):
        deadline = time.monotonic() + IO_TIMEOUT
        while not self.frames:
            if time.monotonic() > deadline:
                raise AssertionError("no frame within %ds" % IO_TIMEOUT)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            for what, item in self.reader.feed(data):
                if what != "frame":
                    raise AssertionError("stray bytes from the simulator: %r" % item)
                self.frames.append(item)
        return self.frames.pop(0)

    def recv_bytes(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def close(self):
        self.sock.close()


def open_checked(test, frame):
    plain, err = wire.open_body(frame, KEY)
    test.assertIsNone(err)
    test.assertEqual(wire.checksum_of(frame, plain), frame.checksum, "down-frame checksum")
    return plain


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.events_path = os.path.join(self.tmp.name, "events.jsonl")
        self.out = io.StringIO()
        settings = sim_mod.Settings(pin=PIN, key=KEY_TEXT, token=TOKEN, interval=7,
                                    upgrade_token=UPGRADE_TOKEN, status_every=0)
        self.sim = sim_mod.Simulator(settings, 0, 0, 0, None, self.events_path, out=self.out,
                                     serve_size=3000)
        self.ports = self.sim.start()
        self.gateways = []
        self.client = sim_mod.Client("test")

    def tearDown(self):
        for gw in self.gateways:
            gw.close()
        self.sim.stop()
        self.tmp.cleanup()
        self.assertEqual(self.sim.sim_faults, 0, self.out.getvalue())

    def gateway(self, server):
        gw = Gateway(self.ports[server])
        self.gateways.append(gw)
        return gw

    def do(self, line):
        ok, text = self.sim.execute(line, self.client)
        self.assertTrue(ok, "%s: %s" % (line, text))
        return text

    def wait(self, what):
        return json.loads(self.do("wait %s 5" % what))

    def link_up(self):
        """Login and link; returns the linked gateway connection."""
        gw = self.gateway("login")
        gw.send(wire.login(KEY, PIN, "SN1|GB1", MAC))
        ack = gw.recv_frame()
        plain = open_checked(self, ack)
        self.assertEqual((ack.kind, wire.signed16(ack.opt)), (11, 0))
        token = plain[2:34]
        self.assertEqual(token, TOKEN.encode())
        self.assertEqual(plain[34:38], bytes([127, 0, 0, 1]))
        self.assertEqual(int.from_bytes(plain[38:40], "little"), self.ports["link"])
        gw.close()
        gw = self.gateway("link")
        gw.send(wire.link_service(KEY, PIN, token))
        ack = gw.recv_frame()
        self.assertEqual((ack.kind, wire.signed16(ack.opt)), (11, 0))
        self.assertEqual(open_checked(self, ack), bytes([0, 0, 7, 0]))
        self.link_conn = self.wait("linked")["conn"]
        return gw


class CycleTest(SimTestCase):
    def test_whole_cycle_with_upgrade(self):
        gw = self.link_up()
        gw.send(wire.management_pack_up(KEY, 6, wire.version_report_text("V0.0.1").encode()))
        ack = gw.recv_frame()
        self.assertEqual((ack.kind, wire.signed16(ack.opt)), (25, 0))
        open_checked(self, ack)
        self.assertTrue(self.wait("version_report version=V0.0.1")["layout_ok"])

        gw.send(wire.heartbeat(int(time.time())))
        ack = gw.recv_frame()
        self.assertEqual(ack.kind, 2)
        self.wait("heartbeat")

        self.do("upgrade")
        down = gw.recv_frame()
        self.assertEqual(down.kind, 18)
        plain = open_checked(self, down)
        self.assertEqual((plain[:3], int.from_bytes(plain[3:5], "little")),
                         (bytes([0, 0, 4]), len(plain) - 5))
        doc = json.loads(plain[5:])
        self.assertEqual((doc["fromVersion"], doc["toVersion"], doc["token"], doc["fileLength"]),
                         ("V0.0.1", "V0.0.2", UPGRADE_TOKEN, 3000))

        # Fetch the file the way the gateway's download client asks for it.
        m = re.fullmatch(r"http://([\d.]+):(\d+)(/.*)", doc["url"])
        with socket.create_connection((m.group(1), int(m.group(2))), timeout=IO_TIMEOUT) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost:%s\r\n" % (m.group(3), m.group(1))
                       + sim_mod.HTTP_REQUEST_TAIL).encode())
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 3000", head)
        self.assertEqual(hashlib.md5(body).hexdigest(), doc["fileMD5"])
        self.assertTrue(self.wait("http status=200")["request_ok"])

        gw.send(wire.management_pack_ack(KEY, 0))
        self.wait("management_pack_ack code=0")
        report = ('{"pluginID":"%s","fromVersion":"V0.0.1","toVersion":"V0.0.2","process":1,'
                  '"result":1,"resultDesc":""}' % doc["pluginID"])
        gw.send(wire.management_pack_up(KEY, 5, report.encode()))
        self.assertEqual(gw.recv_frame().kind, 25)
        self.assertEqual(self.wait("upgrade_report")["result"], 1)

        status = self.do("status")
        self.assertIn("linked", status)
        self.assertIn("id=SN1|GB1", status)
        self.assertIn("ver=V0.0.1", status)
        self.assertIn("hb=7s", status)
        self.assertEqual(self.sim.protocol_errors, 0, self.out.getvalue())

        # No secret in clear in the console view or the event file.
        self.sim.stop()
        with open(self.events_path, encoding="utf-8") as f:
            events = f.read()
        for secret in (PIN, KEY_TEXT, TOKEN, UPGRADE_TOKEN):
            self.assertNotIn(secret, self.out.getvalue())
            self.assertNotIn(secret, events)

    def test_wrong_pin_gets_error_code_without_body(self):
        gw = self.gateway("login")
        gw.send(wire.login(KEY, "999999", "SN1|GB1", MAC))
        ack = gw.recv_frame()
        self.assertEqual(ack.raw, bytes.fromhex("CC DD 0B 02 01 00 00 01 00"))
        self.assertFalse(self.wait("login")["pin_ok"])
        self.assertEqual(self.sim.protocol_errors, 0)

    def test_link_fail_and_withheld_heartbeat_acks(self):
        self.do("link-fail 5")
        gw = self.gateway("link")
        gw.send(wire.link_service(KEY, PIN, TOKEN))
        self.assertEqual(gw.recv_frame().raw, bytes.fromhex("CC DD 0B 02 05 00 00 05 00"))
        gw.send(wire.link_service(KEY, PIN, TOKEN))
        self.assertEqual(wire.signed16(gw.recv_frame().opt), 0)
        self.do("hb-ack off")
        gw.send(wire.heartbeat(int(time.time())))
        self.wait("heartbeat")
        self.do("hb-ack on")
        gw.send(wire.heartbeat(int(time.time())))
        self.wait("heartbeat")
        self.assertEqual(gw.recv_frame().kind, 2)   # one ack only: the first was withheld
        self.assertEqual(self.sim.protocol_errors, 0)


class ProtocolErrorTest(SimTestCase):
    def test_faulty_gateway_frames_are_counted_and_not_answered(self):
        gw = self.link_up()
        cases = [
            ("bad checksum", wire.build_frame(1, 1, b"\1\2\3\4", checksum_delta=1)),
            ("stray bytes", b"hello"),
            ("wrong key", wire.management_pack_up(wire.key_bytes("nope"), 6, b"{}")),
            ("version layout", wire.management_pack_up(KEY, 6, b'{"version":"V1"}')),
            ("ack nobody waits for", wire.management_pack_ack(KEY, 0)),
            ("link token", wire.link_service(KEY, PIN, "x" * 32)),
        ]
        for name, data in cases:
            with self.subTest(name):
                before = self.sim.protocol_errors
                self.do("mark")
                gw.send(data)
                self.wait("protocol_error")
                self.assertGreater(self.sim.protocol_errors, before)
        # Only the version report and the link request are answered (their
        # frames are sound); the checksum-broken heartbeat is not.
        kinds = [gw.recv_frame().kind for _ in range(2)]
        self.assertEqual(kinds, [25, 11])
        gw.send(wire.heartbeat(int(time.time())))
        self.assertEqual(gw.recv_frame().kind, 2)

    def test_http_answers(self):
        url, size, _, _, md5 = self.do("md5").split()
        m = re.fullmatch(r"http://([\d.]+):(\d+)(/.*)", url)
        n = int(size)
        # A continuation's request: the fixed one with a Range before the end.
        cases = [
            ("whole file", "ok", m.group(3), None, b"200 OK", n),
            ("unknown path", "ok", "/nothing", None, b"404 Not Found", 14),
            ("404 on demand", "404", m.group(3), None, b"404 Not Found", 14),
            ("cut short", "short", m.group(3), None, b"200 OK", n // 2),
            ("the rest from byte 1000", "ok", m.group(3), 1000, b"206 Partial Content", n - 1000),
            ("a range beyond the end", "ok", m.group(3), n, b"416 Range Not Satisfiable", 0),
            ("cut short knows no ranges", "short", m.group(3), 1000, b"200 OK", n // 2),
            ("the rest, If-Range the file's ETag", "ok", m.group(3), 1000,
             b"206 Partial Content", n - 1000, '"%s"' % md5[:16]),
            ("If-Range of another file: the whole file", "ok", m.group(3), 1000, b"200 OK", n,
             '"0123456789abcdef"'),
        ]
        for name, mode, path, range_from, status, body_len, *if_range in cases:
            with self.subTest(name):
                self.do("http " + mode)
                tail = sim_mod.HTTP_REQUEST_TAIL
                if range_from is not None:
                    tail = tail[:-2] + "Range: bytes=%d-\r\n" % range_from
                    tail += ("If-Range: %s\r\n" % if_range[0] if if_range else "") + "\r\n"
                with socket.create_connection((m.group(1), int(m.group(2))),
                                              timeout=IO_TIMEOUT) as s:
                    s.sendall(("GET %s HTTP/1.1\r\nHost:%s\r\n" % (path, m.group(1))
                               + tail).encode())
                    reply = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
                head, _, body = reply.partition(b"\r\n\r\n")
                self.assertIn(status, head.split(b"\r\n")[0])
                self.assertEqual(len(body), body_len)
                if mode == "ok" and status == b"200 OK":
                    self.assertEqual(hashlib.md5(body).hexdigest(), md5)
                    self.assertIn(b"Content-Length: %d\r\n" % body_len, head)
                if status.startswith(b"206"):
                    self.assertIn(b"Content-Range: bytes %d-%d/%d\r\n" % (range_from, n - 1, n),
                                  head)
        with self.subTest("held open"):
            # The same half, and then nothing: the connection stays open
            # until the client closes it.
            self.do("http hold")
            with socket.create_connection((m.group(1), int(m.group(2))),
                                          timeout=IO_TIMEOUT) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost:%s\r\n" % (m.group(3), m.group(1))
                           + sim_mod.HTTP_REQUEST_TAIL).encode())
                reply = b""
                while b"\r\n\r\n" not in reply or \
                        len(reply.partition(b"\r\n\r\n")[2]) < int(size) // 2:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "closed before the half was sent")
                    reply += chunk
                head, _, body = reply.partition(b"\r\n\r\n")
                self.assertIn(b"Content-Length: %d\r\n" % int(size), head)
                self.assertEqual(len(body), int(size) // 2)
                s.settimeout(0.3)
                self.assertRaises(socket.timeout, s.recv, 1)
        self.assertEqual(self.sim.protocol_errors, 0)

    def test_wrong_http_request_form_is_an_error(self):
        url = self.do("md5").split()[0]
        m = re.fullmatch(r"http://([\d.]+):(\d+)(/.*)", url)
        with socket.create_connection((m.group(1), int(m.group(2))), timeout=IO_TIMEOUT) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % m.group(3).encode())
            s.recv(100)
        self.assertFalse(self.wait("http")["request_ok"])
        self.assertEqual(self.sim.protocol_errors, 1)


class HostileActionTest(SimTestCase):
    def test_hostile_frames_as_sent(self):
        gw = self.link_up()
        self.do("bad-checksum")
        f = gw.recv_frame()
        plain, _ = wire.open_body(f, KEY)
        self.assertEqual((f.kind, (wire.checksum_of(f, plain) + 1) & 0xFF), (18, f.checksum))
        self.do("bad-checksum business")
        f = gw.recv_frame()
        plain, _ = wire.open_body(f, KEY)
        self.assertEqual((f.kind, (wire.checksum_of(f, plain) + 1) & 0xFF), (20, f.checksum))
        self.do("bad-padding 200")
        f = gw.recv_frame()
        self.assertEqual((f.kind, f.body_len, wire.cbc_decrypt(KEY, f.body)[-1]), (18, 16, 200))
        self.do("overlong 2000")
        f = gw.recv_frame()
        self.assertEqual((f.kind, f.body_len, len(f.raw)), (18, 2000, 2007))
        self.do("garbage 300")
        self.assertNotIn(0xCC, gw.recv_bytes(300))
        self.do("force-disconnect")
        self.assertEqual(gw.recv_frame().raw, bytes.fromhex("CC DD 03 00 00 00 00"))
        self.do("business hello")
        f = gw.recv_frame()
        self.assertEqual((f.kind, open_checked(self, f)), (20, b"\0\0hello"))
        gw.send(wire.bissness_pack_ack(11))
        self.wait("bissness_pack_ack code=11")
        self.do("frame kind=11 opt=0000 plain=0000050000")
        self.assertEqual(open_checked(self, gw.recv_frame()), bytes([0, 0, 5, 0, 0]))
        # Three management frames went down (bad checksum, bad padding,
        # overlong): three acks are expected, a fourth is not.
        for _ in range(3):
            gw.send(wire.management_pack_ack(KEY, 11))
            self.wait("management_pack_ack")
        self.assertEqual(self.sim.protocol_errors, 0)
        gw.send(wire.management_pack_ack(KEY, 11))
        self.wait("protocol_error")

    def test_reset_and_drop(self):
        gw = self.link_up()
        self.do("reset")
        with self.assertRaises(ConnectionResetError):
            gw.recv_frame()
        self.assertEqual(self.wait("disconnect conn=%d" % self.link_conn)["reason"],
                         "reset by the simulator")
        gw = self.gateway("login")
        self.wait("connect server=login")
        self.do("drop")
        with self.assertRaises(ConnectionError):
            gw.recv_frame()

    def test_close_right_after_each_ack(self):
        # The ack arrives whole, then the orderly end of that connection.
        for point, server in (("login_ack", "login"), ("link_ack", "link")):
            with self.subTest(point):
                self.do("close-after " + point)
                gw = self.gateway("login")
                gw.send(wire.login(KEY, PIN, "SN1|GB1", MAC))
                ack = gw.recv_frame()
                token = open_checked(self, ack)[2:34]
                if server == "link":
                    gw.close()
                    gw = self.gateway("link")
                    gw.send(wire.link_service(KEY, PIN, token))
                    ack = gw.recv_frame()
                self.assertEqual((ack.kind, wire.signed16(ack.opt)), (11, 0))
                self.assertEqual(gw.recv_bytes(1), b"")
                drop = self.wait("drop closed_after=" + point)
                gone = self.wait("disconnect conn=%d" % drop["conn"])
                self.assertEqual((gone["server"], gone["reason"]),
                                 (server, "closed by the simulator after " + point))
        self.do("close-after none")
        self.assertEqual(self.sim.protocol_errors, 0)

    def test_repeated_and_held_back_answers(self):
        # A slow platform: two good login_acks back to back, each answer
        # 0.4 s late, and the connection's reader goes on meanwhile.
        for line in ("set login_ack_repeat 2", "set login_ack_delay 0.4",
                     "set link_ack_delay 0.4"):
            self.do(line)
        gw = self.gateway("login")
        gw.send(wire.login(KEY, PIN, "SN1|GB1", MAC))
        login = self.wait("login")
        acks = [gw.recv_frame() for _ in range(2)]
        self.assertEqual(acks[0].raw, acks[1].raw)
        self.assertEqual((acks[0].kind, wire.signed16(acks[0].opt)), (11, 0))
        token = open_checked(self, acks[0])[2:34]
        sent = [self.wait("tx"), self.wait("tx")]
        self.assertEqual([ev["name"] for ev in sent], ["login_ack"] * 2)
        self.assertGreaterEqual(sent[0]["t"] - login["t"], 0.35)
        gw.close()

        gw = self.gateway("link")
        gw.send(wire.link_service(KEY, PIN, token) * 2)
        self.wait("link_service")
        second = self.wait("link_service")
        acks = [gw.recv_frame() for _ in range(2)]
        self.assertEqual([(a.kind, wire.signed16(a.opt)) for a in acks], [(11, 0)] * 2)
        # Both acks arrived, so the first one's event has been written.
        first_ack = [ev for ev in list(self.sim.events) if ev.get("name") == "link_ack"][0]
        self.assertLess(second["t"], first_ack["t"], "the reader waited for the answer")
        self.assertEqual(self.wait("linked")["interval"], 7)
        # Linked once the held-back ack went out: heartbeats are answered.
        gw.send(wire.heartbeat(int(time.time())))
        self.assertEqual(gw.recv_frame().kind, 2)
        self.assertEqual(self.sim.protocol_errors, 0)

    def test_bad_commands_are_refused(self):
        for line in ("nonsense", "upgrade", "set nope 1", "set advertise_host 10.0.0.7",
                     "raw zz", "wait x 0.1", "close-after heartbeat", "set login_ack_repeat 0",
                     "set link_ack_delay -1"):
            with self.subTest(line):
                ok, _ = self.sim.execute(line)
                self.assertFalse(ok)


class CommandLineTest(unittest.TestCase):
    def test_control_socket_and_events_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            events = os.path.join(tmp, "ev.jsonl")
            proc = subprocess.Popen(
                [sys.executable, os.path.join(TOOLS, "platform_sim.py"), "--login-port", "0",
                 "--link-port", "0", "--http-port", "0", "--control-port", "0", "--no-stdin",
                 "--events", events, "--pin", PIN, "--key", KEY_TEXT, "--duration", "30",
                 "--strict"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                ready = ""
                while "ready" not in ready:
                    ready = proc.stdout.readline()
                    if not ready:
                        self.fail("simulator ended: " + proc.stderr.read())
                ports = dict(re.findall(r"(\w+)=127\.0\.0\.1:(\d+)", ready))
                ctl = socket.create_connection(("127.0.0.1", int(ports["control"])),
                                               timeout=IO_TIMEOUT)
                ctl_file = ctl.makefile("r")

                def command(line):
                    ctl.sendall(line.encode() + b"\n")
                    return ctl_file.readline().strip()

                self.assertEqual(command("errors"), "ok 0")
                gw = Gateway(int(ports["login"]))
                gw.send(wire.login(KEY, PIN, "SN9|GB9", MAC))
                reply = command("wait login 5")
                self.assertTrue(reply.startswith("ok "), reply)
                self.assertEqual(json.loads(reply[3:])["identity"], "SN9|GB9")
                self.assertTrue(command("bogus").startswith("error"))
                gw.close()
                self.assertEqual(command("quit"), "ok stopping")
                self.assertEqual(proc.wait(timeout=10), 0)
                ctl.close()
                with open(events, encoding="utf-8") as f:
                    names = [json.loads(line)["event"] for line in f]
                self.assertEqual((names[0], names[-1]), ("ready", "summary"))
                self.assertIn("login", names)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait(timeout=10)
                proc.stdout.close()
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
