#!/usr/bin/env python3
"""Platform simulator: plays the cloud platform for one or more gateways.

It runs, on 127.0.0.1 only, a login server, a link server, a small HTTP file
server for upgrades and, on request, a control socket.  Every frame a gateway
sends is cut out, decrypted and checked against the wire rules (marker, kind
and flag, lengths, padding, checksum, field contents); a frame that breaks a
rule is reported as a protocol error, counted, and not answered.  Good frames
are answered the way the platform does: login_ack, link_ack, heartbeat_ack,
and an acknowledgement for every management or business packet sent up.

Actions (upgrade notice and command, business data, force_disconnect, drop,
reset, hostile frames, ...) are command lines.  They come from the keyboard
(standard input), from a script (--script, --cmd) or from the control socket
(--control-port), which answers each line with one line, "ok ..." or
"error ...".  --events FILE writes one JSON object per line for every event,
so tests can wait for what they expect; the "wait" command does the same
over the control socket.

Connection phases, per TCP connection:

    server  phase    left when
    login   login    the gateway closes the connection after its login_ack
    link    link     a link_ack with code 0 was sent -> linked
    link    linked   the connection ends

Threads and what they share:

    main thread          parses options, starts everything, waits for stop
    accept (login, link, control), one each
    connection reader    one per gateway connection: reads, checks, answers
    control client       one per control connection
    keyboard, script     one each, when used
    status printer       prints the status view every status_every seconds
    http                 socketserver threads, one per request

    Simulator.conns, next_id, pending counters of Conn, sessions,
    one_shot_link_code            guarded by Simulator.lock
    Simulator.events              guarded by Simulator.ev_cond
    Settings fields               replaced whole by "set"; readers read each
                                  field once per use (no compound updates)
    Conn.sock writes              guarded by Conn.send_lock; only the reader
                                  thread closes the socket, others shut it
                                  down to wake that reader
    console output                guarded by Simulator.out_lock

Secrets (PIN, KEY, link token, upgrade token) never appear in clear in the
console output or in the event file; they are shown as runs of asterisks.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shlex
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_wire as wire  # noqa: E402

HOST = "127.0.0.1"
HTTP_HEADER_LIMIT = 8192
GENERATED_PATH = "/plug_upgrade.bin"
# The gateway's download client refuses files of 1024 bytes or less.
DOWNLOAD_MIN = 1025
HTTP_REQUEST_TAIL = ("Accept:*/*\r\n"
                     "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                     "Connection:Keep-Alive\r\n\r\n")


def mask(text):
    return "*" * len(text)


def now_text():
    t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def parse_bool(text):
    low = text.lower()
    if low in ("1", "on", "yes", "true"):
        return True
    if low in ("0", "off", "no", "false"):
        return False
    raise ValueError("expected on or off, got %r" % text)


def parse_loopback(text):
    raw = wire.dotted_bytes(text)
    if raw[0] != 127:
        raise ValueError("link address must be a loopback address (127.x.x.x)")
    return text


def parse_http_mode(text):
    if text not in ("ok", "404", "short"):
        raise ValueError("http mode is ok, 404 or short")
    return text


CLOSE_POINTS = ("none", "login_ack", "link_ack")


def parse_close_after(text):
    if text not in CLOSE_POINTS:
        raise ValueError("close point is none, login_ack or link_ack")
    return text


def parse_flag(text):
    value = int(text, 0)
    if not 0 <= value <= 7:
        raise ValueError("flag is 0..7")
    return value


class Settings:
    """What the platform accepts and hands out.  Each entry: default, parser,
    secret (masked when shown), help."""

    TABLE = {
        "pin": ("123456", str, True, "PIN accepted at login (compared on 12 bytes)"),
        "key": ("0123456789abcdef", str, True, "AES key text (first 16 bytes used)"),
        "token": ("sim-link-token-0123456789abcdefg", str, True, "link token handed out"),
        "plugin_id": ("plug-sim-0001", str, False, "plug-in identifier handed out"),
        "advertise_host": ("127.0.0.1", parse_loopback, False, "link address handed out"),
        "advertise_port": (0, int, False, "link port handed out; 0 = the link server's"),
        "interval": (10, int, False, "heartbeat interval handed out, seconds"),
        "login_error_code": (1, int, False, "login_ack code for a wrong PIN"),
        "link_error_code": (2, int, False, "link_ack code for a wrong PIN or token"),
        "link_code": (0, int, False, "code of every link_ack (0 = accept)"),
        "hb_ack": (True, parse_bool, False, "answer heartbeats"),
        "login_ack": (True, parse_bool, False, "answer login requests"),
        "link_ack": (True, parse_bool, False, "answer link requests"),
        "up_ack": (True, parse_bool, False, "acknowledge management/business packets sent up"),
        "down_flag": (0, parse_flag, False, "flag bits on every frame sent down"),
        "http_mode": ("ok", parse_http_mode, False, "HTTP answers: ok, 404, short"),
        "close_after": ("none", parse_close_after, False,
                        "close the connection (FIN) right after a good login_ack or link_ack"),
        "from_version": ("V0.0.1", str, False, "fromVersion when no version was reported"),
        "to_version": ("V0.0.2", str, False, "toVersion of notices and commands"),
        "upgrade_token": ("sim-upgrade-token", str, True, "token of upgrade commands"),
        "status_every": (15, float, False, "seconds between status views; 0 = never"),
    }

    def __init__(self, **overrides):
        for name, (default, _, _, _) in self.TABLE.items():
            setattr(self, name, default)
        for name, value in overrides.items():
            if name not in self.TABLE:
                raise KeyError(name)
            setattr(self, name, value)

    def set_text(self, name, text):
        if name not in self.TABLE:
            raise ValueError("unknown setting %r" % name)
        setattr(self, name, self.TABLE[name][1](text))

    def shown(self, name):
        value = getattr(self, name)
        return mask(value) if self.TABLE[name][2] else str(value)


class Conn:
    """One gateway connection.  Fields other than the socket are written by
    its reader thread; the pending counters are guarded by Simulator.lock."""

    def __init__(self, cid, server, sock, peer):
        self.id = cid
        self.server = server
        self.sock = sock
        self.peer = "%s:%d" % peer
        self.phase = server
        self.identity = None
        self.mac = None
        self.version = None
        self.interval = None
        self.connected_at = time.monotonic()
        self.last_hb = None
        self.hb_count = 0
        self.frames = 0
        self.errors = 0
        self.pending_mgmt = 0
        self.pending_bis = 0
        self.closing = None          # reason, when the simulator ends it
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def shut(self, reason, reset=False):
        """Ends the connection from another thread: wakes the reader, which
        closes the socket.  With reset, that close sends an RST."""
        self.closing = reason
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Client:
    """Where command lines come from; holds the event cursor of "wait"."""

    def __init__(self, name, reply_first=False):
        self.name = name
        self.cursor = 0
        # A control client must get its "ok" before a quit takes effect.
        self.reply_first = reply_first
        self.stop_after_reply = False


class CommandError(Exception):
    pass


class Simulator:
    def __init__(self, settings=None, login_port=6033, link_port=6034, http_port=6080,
                 control_port=None, events_path=None, out=None, quiet=False,
                 serve_file=None, serve_size=4096):
        self.settings = settings or Settings()
        self.ports = {"login": login_port, "link": link_port, "http": http_port,
                      "control": control_port}
        self.out = out or sys.stdout
        self.quiet = quiet
        self.lock = threading.RLock()
        self.out_lock = threading.Lock()
        self.ev_cond = threading.Condition()
        self.events = []
        self.events_file = open(events_path, "w", encoding="utf-8") if events_path else None
        self.stopping = threading.Event()
        self.conns = {}
        self.next_id = 1
        self.sessions = {}           # (pin bytes, token bytes) -> (identity, mac)
        self.one_shot_link_code = None
        self.protocol_errors = 0
        self.sim_faults = 0
        self.frames_seen = 0
        self.listeners = []
        self.threads = []
        self.control_socks = []
        self.http_server = None
        if serve_file:
            self.serve_path(serve_file)
        else:
            self.serve_generated(serve_size)

    # ------------------------------------------------------------ output --

    def say(self, text):
        with self.out_lock:
            self.out.write("%s %s\n" % (now_text(), text))
            self.out.flush()

    def frame_line(self, conn, arrow, text):
        if not self.quiet:
            self.say("#%d %-5s %s %s" % (conn.id, conn.server, arrow, text))

    def emit(self, event_name, /, **fields):
        event = {"t": round(time.time(), 3), "event": event_name}
        event.update(fields)
        with self.ev_cond:
            self.events.append(event)
            if self.events_file:
                self.events_file.write(json.dumps(event, sort_keys=False) + "\n")
                self.events_file.flush()
            self.ev_cond.notify_all()
        return event

    def scrub(self, data):
        """Bytes for a dump with every occurrence of a secret blotted out:
        the gateway sends the PIN and the link token in plain option areas,
        and a misframed stream can put them anywhere."""
        data = bytes(data)
        s = self.settings
        for secret in (s.pin, s.token, s.key, s.upgrade_token):
            raw = secret.encode("utf-8")
            if raw:
                data = data.replace(raw, b"*" * len(raw))
        return data

    def proto_error(self, conn, text, **fields):
        with self.lock:
            self.protocol_errors += 1
            total = self.protocol_errors
            if conn is not None:
                conn.errors += 1
        where = "#%d %s" % (conn.id, conn.server) if conn is not None else "http"
        self.say("!! PROTOCOL ERROR %s: %s (errors so far: %d)" % (where, text, total))
        self.emit("protocol_error", conn=conn.id if conn else None, error=text, **fields)

    # ----------------------------------------------------------- serving --

    def _listen(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((HOST, port))
        sock.listen(16)
        # A timeout lets the accept loop notice a stop request.
        sock.settimeout(0.3)
        self.listeners.append(sock)
        return sock

    def _thread(self, target, *args, name=None):
        t = threading.Thread(target=target, args=args, name=name, daemon=True)
        t.start()
        self.threads.append(t)
        return t

    def start(self):
        for server in ("login", "link"):
            sock = self._listen(self.ports[server])
            self.ports[server] = sock.getsockname()[1]
            self._thread(self._accept_loop, sock, server, name="accept-" + server)
        self.http_server = _HttpServer((HOST, self.ports["http"]), _HttpHandler)
        self.http_server.sim = self
        self.ports["http"] = self.http_server.server_address[1]
        self._thread(self.http_server.serve_forever, 0.3, name="http")
        if self.ports["control"] is not None:
            sock = self._listen(self.ports["control"])
            self.ports["control"] = sock.getsockname()[1]
            self._thread(self._control_accept, sock, name="control")
        self._thread(self._status_loop, name="status")
        self.emit("ready", **{p + "_port": v for p, v in self.ports.items()})
        return self.ports

    def stop(self):
        if self.stopping.is_set() and not self.listeners:
            return
        self.stopping.set()
        with self.lock:
            conns = list(self.conns.values())
            controls = list(self.control_socks)
        for conn in conns:
            conn.shut("simulator stopping")
        for sock in controls:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.http_server:
            self.http_server.shutdown()
            self.http_server.server_close()
        for t in self.threads:
            if t is not threading.current_thread():
                t.join(timeout=2)
        for sock in self.listeners:
            sock.close()
        self.listeners = []
        self.emit("summary", protocol_errors=self.protocol_errors, frames=self.frames_seen,
                  sim_faults=self.sim_faults)
        if self.events_file:
            with self.ev_cond:
                self.events_file.close()
                self.events_file = None

    def _accept_loop(self, lsock, server):
        while not self.stopping.is_set():
            try:
                sock, peer = lsock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            with self.lock:
                conn = Conn(self.next_id, server, sock, peer)
                self.next_id += 1
                self.conns[conn.id] = conn
            self.say("#%d %-5s connected from %s" % (conn.id, server, conn.peer))
            self.emit("connect", conn=conn.id, server=server, peer=conn.peer)
            self._thread(self._serve_conn, conn, name="conn-%d" % conn.id)

    def _serve_conn(self, conn):
        reader = wire.FrameReader()
        reason = "closed by the gateway"
        while not self.stopping.is_set():
            try:
                data = conn.sock.recv(65536)
            except OSError as exc:
                reason = "receive failed: %s" % exc
                break
            if not data:
                break
            for what, item in reader.feed(data):
                try:
                    if what == "stray":
                        self.proto_error(conn, "%d stray bytes outside a frame: %s"
                                         % (len(item), self.scrub(item[:16]).hex(" ")))
                    else:
                        self._on_frame(conn, item)
                except Exception:  # a fault of the simulator, not of the gateway
                    with self.lock:
                        self.sim_faults += 1
                    self.say("!! SIMULATOR FAULT #%d: %s" % (conn.id, traceback.format_exc()))
                    self.emit("sim_fault", conn=conn.id, error=traceback.format_exc(limit=2))
        if conn.closing:
            reason = conn.closing
        elif reader.pending():
            self.proto_error(conn, "connection ended inside a frame (%d bytes held)"
                             % reader.pending())
        try:
            conn.sock.close()
        except OSError:
            pass
        with self.lock:
            self.conns.pop(conn.id, None)
        self.say("#%d %-5s disconnected (%s), phase %s" % (conn.id, conn.server, reason,
                                                          conn.phase))
        self.emit("disconnect", conn=conn.id, server=conn.server, phase=conn.phase,
                  reason=reason)

    # ------------------------------------------------------------ frames --

    def key16(self):
        return wire.key_bytes(self.settings.key)

    def _on_frame(self, conn, frame):
        with self.lock:
            self.frames_seen += 1
        conn.frames += 1
        fields, plain, errors = wire.decode_up(frame, self.key16())
        sum_state = {True: "", False: " BAD", None: " unchecked"}[fields.get("checksum_ok")]
        tail = "[%dB sum %02X%s]" % (len(frame.raw), frame.checksum, sum_state)
        errors += self._role_errors(conn, frame)
        if errors:
            # Only the header is dumped: the option areas of login and link
            # frames carry the PIN and the link token in clear.
            dump = frame.raw[:wire.HEADER_LEN].hex(" ")
            self.frame_line(conn, "<-", "%s (not answered) %s" % (frame.name, tail))
            for err in errors:
                self.proto_error(conn, "%s: %s" % (frame.name, err), kind=frame.kind,
                                 header=dump)
            self.emit(frame.name, conn=conn.id, ok=False, len=len(frame.raw))
            return
        handler = {
            wire.HEARTBEAT: self._on_heartbeat,
            wire.LOGIN: self._on_login,
            wire.LINK_SERVICE: self._on_link,
            wire.MANAGEMENT_PACK_UP: self._on_management_up,
            wire.BISSNESS_PACK_UP: self._on_bissness_up,
            wire.MANAGEMENT_PACK_ACK: self._on_ack,
            wire.BISSNESS_PACK_ACK: self._on_ack,
        }[frame.kind]
        handler(conn, frame, fields, tail)

    def _role_errors(self, conn, frame):
        kind = frame.kind
        if kind not in wire.UP_FLAGS:
            return []
        if conn.server == "login":
            return [] if kind == wire.LOGIN else ["sent on the login connection"]
        if kind == wire.LOGIN:
            return ["sent on the link connection"]
        if kind != wire.LINK_SERVICE and conn.phase != "linked":
            return ["sent before the link was acknowledged"]
        return []

    def _send(self, conn, name, data, detail="", **fields):
        try:
            conn.send(data)
        except OSError as exc:
            self.say("#%d send of %s failed: %s" % (conn.id, name, exc))
            self.emit("send_failed", conn=conn.id, name=name, error=str(exc))
            return False
        self.frame_line(conn, "->", "%-19s %s [%dB]" % (name, detail, len(data)))
        self.emit("tx", conn=conn.id, name=name, len=len(data), **fields)
        return True

    def _on_login(self, conn, frame, fields, tail):
        s = self.settings
        pin_raw = fields["pin_raw"]
        pin_ok = pin_raw == wire.fixed(s.pin, wire.PIN_WIDTH)
        conn.identity = fields["identity"]
        conn.mac = fields["mac"]
        pin_shown = mask(wire.text_of(pin_raw))
        self.frame_line(conn, "<-", "login pin=%s (%s) id=%s mac=%s %s"
                        % (pin_shown, "accepted" if pin_ok else "WRONG", conn.identity,
                           conn.mac, tail))
        self.emit("login", conn=conn.id, ok=True, len=len(frame.raw), pin=pin_shown,
                  pin_ok=pin_ok, identity=conn.identity, identity_len=fields["identity_len"],
                  mac=conn.mac)
        if not s.login_ack:
            self.frame_line(conn, "--", "login_ack withheld (login_ack off)")
            return
        flag = s.down_flag
        if not pin_ok:
            code = s.login_error_code
            self._send(conn, "login_ack", wire.login_ack(self.key16(), code, flag=flag),
                       "code=%d (wrong PIN)" % code, code=code)
            return
        port = s.advertise_port or self.ports["link"]
        token = s.token
        with self.lock:
            self.sessions[(pin_raw, wire.fixed(token, wire.TOKEN_WIDTH))] = (conn.identity,
                                                                             conn.mac)
        data = wire.login_ack(self.key16(), 0, token, s.advertise_host, port, s.plugin_id,
                              flag=flag)
        if self._send(conn, "login_ack", data, "code=0 link=%s:%d token=%s plugin=%s"
                      % (s.advertise_host, port, mask(token), s.plugin_id),
                      code=0, link_host=s.advertise_host, link_port=port, plugin_id=s.plugin_id):
            self._close_after(conn, "login_ack")

    def _on_link(self, conn, frame, fields, tail):
        s = self.settings
        pin_ok = fields["pin_raw"] == wire.fixed(s.pin, wire.PIN_WIDTH)
        token_ok = fields["token_raw"] == wire.fixed(s.token, wire.TOKEN_WIDTH)
        with self.lock:
            known = self.sessions.get((fields["pin_raw"], fields["token_raw"]))
            code = self.one_shot_link_code
            self.one_shot_link_code = None
        if known:
            conn.identity, conn.mac = known
        self.frame_line(conn, "<-", "link_service pin=%s token=%s %s"
                        % ("ok" if pin_ok else "WRONG", "ok" if token_ok else "WRONG", tail))
        self.emit("link_service", conn=conn.id, ok=True, len=len(frame.raw), pin_ok=pin_ok,
                  token_ok=token_ok, identity=conn.identity)
        if not (pin_ok and token_ok):
            # The gateway must send back the PIN it logged in with and the
            # token it was given; anything else is a fault on its side.
            self.proto_error(conn, "link_service: %s does not match"
                             % ("PIN" if not pin_ok else "link token"))
            code = s.link_error_code
        if code is None:
            code = s.link_code
        if not s.link_ack:
            self.frame_line(conn, "--", "link_ack withheld (link_ack off)")
            return
        if code:
            self._send(conn, "link_ack", wire.link_ack(self.key16(), code, flag=s.down_flag),
                       "code=%d" % code, code=code)
            return
        interval = s.interval
        if self._send(conn, "link_ack", wire.link_ack(self.key16(), 0, interval, s.down_flag),
                      "code=0 interval=%ds" % interval, code=0, interval=interval):
            conn.phase = "linked"
            conn.interval = interval
            self.emit("linked", conn=conn.id, identity=conn.identity, interval=interval)
            self._close_after(conn, "link_ack")

    def _close_after(self, conn, sent):
        """Ends the connection in an orderly way right behind the ack just
        sent, when close_after names it: the hand-over a platform may make
        once it has nothing more to say on a connection."""
        if self.settings.close_after != sent:
            return
        conn.shut("closed by the simulator after %s" % sent)
        self.emit("drop", conn=conn.id, closed_after=sent)

    def _on_heartbeat(self, conn, frame, fields, tail):
        mono = time.monotonic()
        gap = None if conn.last_hb is None else round(mono - conn.last_hb, 1)
        conn.last_hb = mono
        conn.hb_count += 1
        skew = fields["time"] - int(time.time())
        self.frame_line(conn, "<-", "heartbeat t=%d skew=%+ds gap=%s %s"
                        % (fields["time"], skew, "-" if gap is None else "%.1fs" % gap, tail))
        self.emit("heartbeat", conn=conn.id, ok=True, time=fields["time"], skew_s=skew,
                  gap_s=gap, count=conn.hb_count)
        if self.settings.hb_ack:
            self._send(conn, "heartbeat_ack", wire.heartbeat_ack(frame.opt,
                                                                 self.settings.down_flag))

    def _on_management_up(self, conn, frame, fields, tail):
        dt = fields["datatype"]
        data = fields["data"]
        text = data.decode("utf-8", "replace")
        self.frame_line(conn, "<-", "management_pack_up datatype=%d len=%d %s %s"
                        % (dt, fields["len"], json.dumps(text), tail))
        self.emit("management_pack_up", conn=conn.id, ok=True, datatype=dt, len=fields["len"],
                  data=text)
        if dt == wire.DT_VERSION_REPORT:
            self._check_version_report(conn, text)
        elif dt == wire.DT_UPGRADE_REPORT:
            self._check_upgrade_report(conn, text)
        else:
            self.proto_error(conn, "management_pack_up: data type %d is not sent by a gateway"
                             % dt)
        if self.settings.up_ack:
            self._send(conn, "management_pack_ack",
                       wire.platform_ack(wire.MANAGEMENT_PACK_ACK, self.key16(), 0,
                                         self.settings.down_flag), "code=0", code=0)

    def _check_version_report(self, conn, text):
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
        if not (isinstance(doc, dict) and list(doc) == ["version"]
                and isinstance(doc["version"], str)):
            self.proto_error(conn, "version report is not a {\"version\": text} document")
            return
        version = doc["version"]
        conn.version = version
        layout_ok = text == wire.version_report_text(version)
        if not layout_ok:
            self.proto_error(conn, "version report layout differs from the formatted form %s"
                             % json.dumps(wire.version_report_text(version)))
        self.emit("version_report", conn=conn.id, version=version, layout_ok=layout_ok)

    def _check_upgrade_report(self, conn, text):
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
        keys = wire.UPGRADE_REPORT_KEYS
        if not (isinstance(doc, dict) and set(doc) == set(keys)
                and all(isinstance(doc[k], str) for k in keys if k not in ("process", "result"))
                and all(type(doc[k]) is int for k in ("process", "result"))):
            self.proto_error(conn, "upgrade report is not a valid report document")
            return
        layout_ok = text == wire.upgrade_report_text(doc)
        if not layout_ok:
            self.proto_error(conn, "upgrade report layout differs from the fixed form")
        self.emit("upgrade_report", conn=conn.id, layout_ok=layout_ok,
                  **{k: doc[k] for k in keys})

    def _on_bissness_up(self, conn, frame, fields, tail):
        data = fields["data"]
        self.frame_line(conn, "<-", "bissness_pack_up len=%d %s %s"
                        % (len(data), data[:48].hex(" "), tail))
        self.emit("bissness_pack_up", conn=conn.id, ok=True, data_hex=data.hex())
        if self.settings.up_ack:
            self._send(conn, "bissness_pack_ack",
                       wire.platform_ack(wire.BISSNESS_PACK_ACK, self.key16(), 0,
                                         self.settings.down_flag), "code=0", code=0)

    def _on_ack(self, conn, frame, fields, tail):
        is_mgmt = frame.kind == wire.MANAGEMENT_PACK_ACK
        text = fields.get("text")
        with self.lock:
            pending = conn.pending_mgmt if is_mgmt else conn.pending_bis
            if pending:
                if is_mgmt:
                    conn.pending_mgmt -= 1
                else:
                    conn.pending_bis -= 1
        self.frame_line(conn, "<-", "%s code=%d%s %s" % (frame.name, fields["code"],
                        "" if text is None else " text=%s" % json.dumps(text), tail))
        self.emit(frame.name, conn=conn.id, ok=True, code=fields["code"], text=text)
        if not pending:
            self.proto_error(conn, "%s without a packet to acknowledge" % frame.name)

    # ------------------------------------------------------------- files --

    def serve_generated(self, size):
        """Serves a generated file of the given size (deterministic bytes)."""
        rnd = random.Random(size)
        self._set_served(GENERATED_PATH, rnd.randbytes(size))

    def serve_path(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self._set_served("/" + os.path.basename(path), data)

    def _set_served(self, url_path, data):
        md5 = hashlib.md5(data).hexdigest()
        with self.lock:
            self.served = (url_path, data, md5)
        if len(data) < DOWNLOAD_MIN:
            self.say("note: the served file has %d bytes; gateways refuse downloads of "
                     "1024 bytes or less" % len(data))

    def _http_request(self, sock, peer):
        sock.settimeout(10)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < HTTP_HEADER_LIMIT:
                chunk = sock.recv(1024)
                if not chunk:
                    break
                head += chunk
        except OSError:
            pass
        text = head.split(b"\r\n\r\n", 1)[0].decode("latin-1") + "\r\n\r\n"
        lines = text.split("\r\n")
        parts = lines[0].split(" ")
        path = parts[1] if len(parts) == 3 and parts[0] == "GET" else None
        host = lines[1][5:] if len(lines) > 1 and lines[1].startswith("Host:") else ""
        expected = "GET %s HTTP/1.1\r\nHost:%s\r\n%s" % (path, host, HTTP_REQUEST_TAIL)
        request_ok = path is not None and text == expected
        if not request_ok:
            self.proto_error(None, "HTTP request differs from the gateway's request form: %s"
                             % json.dumps(text[:200]))
        with self.lock:
            url_path, data, _ = self.served
        mode = self.settings.http_mode
        if mode == "404" or path != url_path:
            body = b"404 Not Found\n"
            reply = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
            status = 404
            sent = len(body)
        else:
            status = 200
            cut = data if mode == "ok" else data[:len(data) // 2]
            reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(data)) + cut
            sent = len(cut)
        try:
            sock.sendall(reply)
        except OSError as exc:
            self.say("http: answer to %s failed: %s" % (peer[0], exc))
        self.say("http  %s GET %s -> %d (%d body bytes%s)" % (
            "%s:%d" % peer, path, status, sent, ", cut short" if mode == "short" else ""))
        self.emit("http", path=path, host=host, status=status, bytes=sent,
                  request_ok=request_ok, mode=mode)

    # ------------------------------------------------------------ status --

    def status_lines(self):
        now = time.monotonic()
        with self.lock:
            conns = sorted(self.conns.values(), key=lambda c: c.id)
        if not conns:
            return ["status: no gateway connected (protocol errors: %d)"
                    % self.protocol_errors]
        lines = []
        for c in conns:
            since = "-" if c.last_hb is None else "%.1fs ago" % (now - c.last_hb)
            lines.append("status #%d %-5s %-6s id=%s mac=%s ver=%s hb=%s last-hb=%s "
                         "heartbeats=%d frames=%d errors=%d peer=%s"
                         % (c.id, c.server, c.phase, c.identity or "-", c.mac or "-",
                            c.version or "-", "%ds" % c.interval if c.interval else "-",
                            since, c.hb_count, c.frames, c.errors, c.peer))
        return lines

    def _status_loop(self):
        last = time.monotonic()
        while not self.stopping.wait(0.5):
            every = self.settings.status_every
            if every > 0 and time.monotonic() - last >= every:
                last = time.monotonic()
                with self.lock:
                    any_conn = bool(self.conns)
                if any_conn:
                    for line in self.status_lines():
                        self.say(line)

    # ----------------------------------------------------------- control --

    def _control_accept(self, lsock):
        n = 0
        while not self.stopping.is_set():
            try:
                sock, _ = lsock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            n += 1
            sock.settimeout(None)
            self._thread(self._control_client, sock, Client("control#%d" % n, True))

    def _control_client(self, sock, client):
        with self.lock:
            self.control_socks.append(sock)
        with sock, sock.makefile("rb") as f:
            while not self.stopping.is_set():
                try:
                    line = f.readline()
                except OSError:
                    break
                if not line:
                    break
                ok, text = self.execute(line.decode("utf-8", "replace"), client)
                reply = ("ok" if ok else "error") + (" " + text if text else "")
                try:
                    sock.sendall(reply.replace("\n", " | ").encode("utf-8") + b"\n")
                except OSError:
                    break
                if client.stop_after_reply:
                    self.stopping.set()
        with self.lock:
            self.control_socks.remove(sock)

    def run_lines(self, lines, client, stop_on_error=True):
        """Runs command lines in order; returns True when all succeeded."""
        for number, line in enumerate(lines, 1):
            if self.stopping.is_set():
                return True
            ok, text = self.execute(line, client)
            if ok and text and _command_word(line) in SHOWN_RESULTS:
                for out_line in text.splitlines():
                    self.say(out_line)
            if not ok and stop_on_error:
                self.say("%s: line %d failed: %s" % (client.name, number, text))
                self.emit("script_error", line=number, command=_mask_command(line.strip()),
                          error=text)
                return False
        return True

    def keyboard_loop(self, stream):
        client = Client("keyboard")
        for line in stream:
            ok, text = self.execute(line, client)
            if text or not ok:
                with self.out_lock:
                    self.out.write(("" if ok else "error: ") + text + "\n")
                    self.out.flush()

    # ---------------------------------------------------------- commands --

    def execute(self, line, client=None):
        """Runs one command line.  Returns (ok, text).  Never raises."""
        client = client or Client("api")
        line = line.strip()
        if not line or line.startswith("#"):
            return True, ""
        word, _, rest = line.partition(" ")
        target = None
        if word.startswith("@"):
            try:
                target = int(word[1:])
            except ValueError:
                return False, "bad connection number %r" % word
            word, _, rest = rest.strip().partition(" ")
        entry = COMMANDS.get(word)
        if entry is None:
            return False, "unknown command %r (try help)" % word
        method, needs_conn, _ = entry
        try:
            if needs_conn:
                result = method(self, self._target(target), rest.strip(), client)
            else:
                result = method(self, rest.strip(), client)
        except CommandError as exc:
            return False, str(exc)
        except Exception as exc:  # bad arguments must not end the simulator
            return False, "%s: %s" % (word, exc)
        self.emit("command", source=client.name, command=_mask_command(line))
        return True, result or ""

    def _target(self, cid):
        with self.lock:
            if cid is not None:
                conn = self.conns.get(cid)
                if conn is None:
                    raise CommandError("no open connection #%d" % cid)
                return conn
            open_conns = sorted(self.conns.values(), key=lambda c: c.id)
        linked = [c for c in open_conns if c.phase == "linked"]
        if linked:
            return linked[-1]
        if open_conns:
            return open_conns[-1]
        raise CommandError("no gateway connected")

    def _down(self, conn, name, data, detail="", **fields):
        """Sends bytes of a command.  Every complete management or business
        frame among them may be acknowledged by the gateway, so each is
        counted as pending before it leaves (the ack can arrive before the
        send call returns)."""
        kinds = [item.kind for what, item in wire.FrameReader().feed(data) if what == "frame"]
        with self.lock:
            conn.pending_mgmt += kinds.count(wire.MANAGEMENT_PACK_DOWN)
            conn.pending_bis += kinds.count(wire.BISSNESS_PACK_DOWN)
        if not self._send(conn, name, data, detail, **fields):
            raise CommandError("send of %s to #%d failed" % (name, conn.id))
        return "sent %s to #%d" % (name, conn.id)

    def cmd_help(self, rest, client):
        lines = ["commands (prefix @N to pick connection N; default: the newest linked one):"]
        for name, (_, _, text) in COMMANDS.items():
            lines.append("  %-16s %s" % (name, text))
        return "\n".join(lines)

    def cmd_status(self, rest, client):
        return "\n".join(self.status_lines())

    def cmd_errors(self, rest, client):
        return str(self.protocol_errors)

    def cmd_set(self, rest, client):
        if not rest:
            return "\n".join("%s = %s" % (n, self.settings.shown(n)) for n in Settings.TABLE)
        name, _, value = rest.partition(" ")
        self.settings.set_text(name, value.strip())
        return "%s = %s" % (name, self.settings.shown(name))

    def cmd_hb_ack(self, rest, client):
        return self.cmd_set("hb_ack " + rest, client)

    def cmd_http(self, rest, client):
        return self.cmd_set("http_mode " + rest, client)

    def cmd_close_after(self, rest, client):
        return self.cmd_set("close_after " + rest, client)

    def cmd_link_fail(self, rest, client):
        code = int(rest, 0) if rest else 1
        with self.lock:
            self.one_shot_link_code = code
        return "the next link_ack carries code %d" % code

    def cmd_serve(self, rest, client):
        words = rest.split()
        if len(words) == 2 and words[0] == "size":
            self.serve_generated(int(words[1]))
        elif len(words) == 1:
            self.serve_path(words[0])
        else:
            raise CommandError("serve FILE | serve size N")
        return self.cmd_md5("", client)

    def cmd_md5(self, rest, client):
        with self.lock:
            url_path, data, md5 = self.served
        return "http://%s:%d%s %d bytes md5 %s" % (HOST, self.ports["http"], url_path,
                                                    len(data), md5)

    def cmd_sleep(self, rest, client):
        self.stopping.wait(float(rest))

    def cmd_mark(self, rest, client):
        with self.ev_cond:
            client.cursor = len(self.events)

    def cmd_wait(self, rest, client):
        """wait EVENT [TIMEOUT] [key=value ...]: the next matching event after
        the client's cursor; the cursor moves behind it."""
        words = shlex.split(rest)
        if not words:
            raise CommandError("wait EVENT [TIMEOUT] [key=value ...]")
        name, timeout, filters = words[0], 30.0, {}
        for w in words[1:]:
            if "=" in w:
                k, _, v = w.partition("=")
                filters[k] = v
            else:
                timeout = float(w)
        deadline = time.monotonic() + timeout
        with self.ev_cond:
            while True:
                for i in range(client.cursor, len(self.events)):
                    ev = self.events[i]
                    if ev["event"] == name and all(_field_text(ev.get(k)) == v
                                                   for k, v in filters.items()):
                        client.cursor = i + 1
                        return json.dumps(ev)
                left = deadline - time.monotonic()
                if left <= 0 or self.stopping.is_set():
                    raise CommandError("timeout waiting for %s" % rest)
                self.ev_cond.wait(min(left, 0.5))

    def cmd_quit(self, rest, client):
        if client.reply_first:
            client.stop_after_reply = True
        else:
            self.stopping.set()
        return "stopping"

    def _doc(self, conn, rest, command):
        s = self.settings
        doc = {"pluginID": s.plugin_id, "fromVersion": conn.version or s.from_version,
               "toVersion": s.to_version}
        if command:
            with self.lock:
                url_path, data, md5 = self.served
            doc.update({"url": "http://%s:%d%s" % (HOST, self.ports["http"], url_path),
                        "fileLength": len(data), "fileMD5": md5, "token": s.upgrade_token})
        for item in shlex.split(rest):
            if item.startswith("-"):
                doc.pop(item[1:], None)
            elif ":=" in item:
                k, _, v = item.partition(":=")
                doc[k] = json.loads(v)
            elif "=" in item:
                k, _, v = item.partition("=")
                doc[k] = int(v) if k == "fileLength" and v.lstrip("-").isdigit() else v
            else:
                raise CommandError("expected key=value, key:=json or -key, got %r" % item)
        return doc

    def _send_document(self, conn, datatype, doc):
        text = json.dumps(doc, separators=(",", ":"))
        shown = dict(doc)
        if isinstance(shown.get("token"), str):
            shown["token"] = mask(shown["token"])
        return self._down(conn, "management_pack_down",
                          wire.management_pack_down(self.key16(), datatype, text.encode(),
                                                    self.settings.down_flag),
                          "datatype=%d %s" % (datatype, json.dumps(shown,
                                                                   separators=(",", ":"))),
                          datatype=datatype, document=shown)

    def cmd_notice(self, conn, rest, client):
        return self._send_document(conn, wire.DT_UPGRADE_NOTICE, self._doc(conn, rest, False))

    def cmd_upgrade(self, conn, rest, client):
        return self._send_document(conn, wire.DT_UPGRADE_COMMAND, self._doc(conn, rest, True))

    def cmd_mgmt(self, conn, rest, client):
        dt, _, text = rest.partition(" ")
        data = text.encode("utf-8")
        return self._down(conn, "management_pack_down",
                          wire.management_pack_down(self.key16(), int(dt, 0), data,
                                                    self.settings.down_flag),
                          "datatype=%s len=%d" % (dt, len(data)), datatype=int(dt, 0))

    def cmd_business(self, conn, rest, client):
        return self._business(conn, rest.encode("utf-8"))

    def cmd_business_hex(self, conn, rest, client):
        return self._business(conn, bytes.fromhex(rest))

    def _business(self, conn, data, checksum_delta=0):
        return self._down(conn, "bissness_pack_down",
                          wire.bissness_pack_down(self.key16(), data, self.settings.down_flag,
                                                  checksum_delta),
                          "len=%d %s" % (len(data), data[:32].hex(" ")), len_data=len(data),
                          checksum_delta=checksum_delta)

    def cmd_force_disconnect(self, conn, rest, client):
        return self._down(conn, "force_disconnect",
                          wire.force_disconnect(self.settings.down_flag))

    def cmd_drop(self, conn, rest, client):
        conn.shut("dropped by the simulator")
        self.emit("drop", conn=conn.id)
        return "dropping #%d" % conn.id

    def cmd_reset(self, conn, rest, client):
        conn.shut("reset by the simulator", reset=True)
        self.emit("reset", conn=conn.id)
        return "resetting #%d" % conn.id

    def cmd_bad_checksum(self, conn, rest, client):
        """A valid packet whose checksum is one off; the gateway answers with
        an acknowledgement carrying code 11."""
        what = rest or "mgmt"
        if what == "business":
            return self._business(conn, b"sim", checksum_delta=1)
        if what != "mgmt":
            raise CommandError("bad-checksum [mgmt|business]")
        return self._down(conn, "management_pack_down",
                          wire.management_pack_down(self.key16(), 7, b"sim",
                                                    self.settings.down_flag, 1),
                          "datatype=7 checksum off by one", hostile="bad_checksum")

    def cmd_bad_padding(self, conn, rest, client):
        """A management_pack_down whose last decrypted byte is VALUE (default
        200, more than the decrypted length) instead of a valid pad count."""
        value = int(rest, 0) if rest else 200
        plain = bytearray(wire.management_payload(7, b"x" * 10))
        plain += bytes(wire.BLOCK - len(plain))
        plain[-1] = value & 0xFF
        body = wire.cbc_encrypt(self.key16(), plain)
        total = wire.frame_checksum(len(body), b"", plain)
        return self._down(conn, "management_pack_down",
                          wire.frame_bytes(wire.MANAGEMENT_PACK_DOWN, self.settings.down_flag,
                                           b"", body, total),
                          "pad byte %d" % value, hostile="bad_padding")

    def cmd_garbage(self, conn, rest, client):
        """Random bytes without 0xCC, so that no frame marker can form."""
        n = int(rest) if rest else 64
        data = bytes(random.choice([b for b in range(256) if b != 0xCC]) for _ in range(n))
        return self._down(conn, "garbage", data, data[:16].hex(" "), hostile="garbage")

    def cmd_overlong(self, conn, rest, client):
        """A management_pack_down header announcing LEN body bytes (default
        2048, beyond the gateway's 1024-byte buffers), followed by LEN filler
        bytes, or by nothing with "partial"."""
        words = rest.split()
        n = int(words[0], 0) if words else 2048
        partial = "partial" in words[1:]
        if not 0 <= n <= 0xFFFF:
            raise CommandError("LEN is 0..65535")
        body = b"" if partial else random.randbytes(n)
        head = wire.MAGIC + bytes([wire.MANAGEMENT_PACK_DOWN | (self.settings.down_flag << 5),
                                   0, 0]) + struct.pack("<H", n)
        return self._down(conn, "overlong", head + body,
                          "body_len %d%s" % (n, " (header only)" if partial else ""),
                          hostile="overlong")

    def cmd_raw(self, conn, rest, client):
        data = bytes.fromhex(rest)
        return self._down(conn, "raw", data, data[:16].hex(" "), hostile="raw")

    def cmd_frame(self, conn, rest, client):
        """frame kind=N [flag=N] [opt=HEX] [plain=HEX|text=TEXT] [sumdelta=N]:
        any frame built by the rules, for cases no other command covers."""
        args = dict(item.partition("=")[::2] for item in shlex.split(rest))
        if "kind" not in args:
            raise CommandError("frame needs kind=N")
        kind = int(args["kind"], 0)
        plain = None
        if "plain" in args:
            plain = bytes.fromhex(args["plain"])
        elif "text" in args:
            plain = bytes(2) + args["text"].encode("utf-8")
        data = wire.build_frame(kind, int(args.get("flag", str(self.settings.down_flag)), 0),
                                bytes.fromhex(args.get("opt", "")), plain, self.key16(),
                                int(args.get("sumdelta", "0"), 0))
        return self._down(conn, wire.kind_name(kind), data, "built frame", kind=kind)


def _command_word(line):
    words = line.split()
    if words and words[0].startswith("@"):
        words = words[1:]
    return words[0] if words else ""


def _field_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return "null" if value is None else str(value)


def _mask_command(line):
    """Hides secret values in a logged command: those of secret settings in
    "set" and a token given to "upgrade"."""
    words = line.split()
    if len(words) >= 3 and words[0] == "set" and Settings.TABLE.get(words[1], (0, 0, False))[2]:
        return "set %s %s" % (words[1], mask(" ".join(words[2:])))
    return re.sub(r"(token:?=)(\S+)", lambda m: m.group(1) + mask(m.group(2)), line)


COMMANDS = {
    "help": (Simulator.cmd_help, False, "this list"),
    "status": (Simulator.cmd_status, False, "one line per connected gateway"),
    "errors": (Simulator.cmd_errors, False, "number of protocol errors so far"),
    "set": (Simulator.cmd_set, False, "set [NAME VALUE]: show or change a setting"),
    "hb-ack": (Simulator.cmd_hb_ack, False, "hb-ack on|off: answer heartbeats or not"),
    "http": (Simulator.cmd_http, False, "http ok|404|short: how the file server answers"),
    "link-fail": (Simulator.cmd_link_fail, False, "link-fail [CODE]: next link_ack fails"),
    "close-after": (Simulator.cmd_close_after, False,
                    "close-after none|login_ack|link_ack: FIN right after that ack"),
    "serve": (Simulator.cmd_serve, False, "serve FILE | serve size N: the upgrade file"),
    "md5": (Simulator.cmd_md5, False, "URL, size and MD5 of the served file"),
    "notice": (Simulator.cmd_notice, True, "notice [k=v|k:=json|-k ...]: upgrade notice"),
    "upgrade": (Simulator.cmd_upgrade, True, "upgrade [k=v|k:=json|-k ...]: upgrade command"),
    "mgmt": (Simulator.cmd_mgmt, True, "mgmt DATATYPE TEXT: any management data"),
    "business": (Simulator.cmd_business, True, "business TEXT: bissness_pack_down"),
    "business-hex": (Simulator.cmd_business_hex, True, "business-hex HEX"),
    "force-disconnect": (Simulator.cmd_force_disconnect, True, "send force_disconnect"),
    "drop": (Simulator.cmd_drop, True, "close the connection (FIN)"),
    "reset": (Simulator.cmd_reset, True, "reset the connection (RST)"),
    "bad-checksum": (Simulator.cmd_bad_checksum, True, "bad-checksum [mgmt|business]"),
    "bad-padding": (Simulator.cmd_bad_padding, True, "bad-padding [VALUE]: bad pad byte"),
    "garbage": (Simulator.cmd_garbage, True, "garbage [N]: N random bytes, no marker"),
    "overlong": (Simulator.cmd_overlong, True, "overlong [LEN] [partial]: huge body_len"),
    "raw": (Simulator.cmd_raw, True, "raw HEX: these bytes as they are"),
    "frame": (Simulator.cmd_frame, True, "frame kind=N [flag= opt= plain=|text= sumdelta=]"),
    "sleep": (Simulator.cmd_sleep, False, "sleep SECONDS"),
    "mark": (Simulator.cmd_mark, False, "make wait ignore the events so far"),
    "wait": (Simulator.cmd_wait, False, "wait EVENT [TIMEOUT] [key=value ...]"),
    "quit": (Simulator.cmd_quit, False, "stop the simulator"),
}


# Commands whose answer a script shows on the console.
SHOWN_RESULTS = ("status", "md5", "set", "errors", "help", "serve", "link-fail", "hb-ack",
                 "http", "close-after")


class _HttpServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class _HttpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.sim._http_request(self.request, self.client_address)


def build_parser():
    p = argparse.ArgumentParser(
        description="Platform simulator: login, link and HTTP servers on 127.0.0.1.",
        epilog="Commands come from standard input, --script/--cmd and the control socket; "
               "type help for the list.")
    p.add_argument("--login-port", type=int, default=6033, help="0 = any free port")
    p.add_argument("--link-port", type=int, default=6034, help="0 = any free port")
    p.add_argument("--http-port", type=int, default=6080, help="0 = any free port")
    p.add_argument("--control-port", type=int, default=None,
                   help="open a line-based control socket (0 = any free port)")
    for name, (default, parse, secret, text) in Settings.TABLE.items():
        flag = "--" + name.replace("_", "-")
        if parse is parse_bool:
            p.add_argument(flag, type=parse_bool, default=default, metavar="on|off",
                           help=text)
        else:
            p.add_argument(flag, type=parse, default=default,
                           help=text + ("" if secret else " (default %(default)s)"))
    p.add_argument("--serve", metavar="FILE", help="file served for upgrades")
    p.add_argument("--serve-size", type=int, default=4096,
                   help="size of the generated upgrade file when --serve is not given")
    p.add_argument("--events", metavar="FILE", help="write every event as a JSON line")
    p.add_argument("--script", metavar="FILE", help="command lines to run at start")
    p.add_argument("--cmd", action="append", default=[], metavar="LINE",
                   help="a command line to run after the script (repeatable)")
    p.add_argument("--exit-after-script", action="store_true",
                   help="stop once the script and --cmd lines have run")
    p.add_argument("--duration", type=float, default=0, help="stop after this many seconds")
    p.add_argument("--no-stdin", action="store_true", help="do not read commands from stdin")
    p.add_argument("--quiet", action="store_true", help="no line per frame")
    p.add_argument("--strict", action="store_true",
                   help="exit with status 1 when a protocol error or script failure occurred")
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    settings = Settings(**{n: getattr(args, n) for n in Settings.TABLE})
    try:
        sim = Simulator(settings, args.login_port, args.link_port, args.http_port,
                        args.control_port, args.events, quiet=args.quiet,
                        serve_file=args.serve, serve_size=args.serve_size)
        ports = sim.start()
    except OSError as exc:
        sys.stderr.write("platform_sim: %s\n" % exc)
        return 2
    sim.say("ready login=%s:%d link=%s:%d http=%s:%d control=%s" % (
        HOST, ports["login"], HOST, ports["link"], HOST, ports["http"],
        "%s:%d" % (HOST, ports["control"]) if ports["control"] is not None else "off"))
    sim.say("settings: pin=%s key=%s token=%s plugin_id=%s interval=%ds; %s" % (
        settings.shown("pin"), settings.shown("key"), settings.shown("token"),
        settings.plugin_id, settings.interval, sim.cmd_md5("", None)))
    script_ok = [True]
    lines = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            lines = f.read().splitlines()
    lines += args.cmd

    def run_script():
        script_ok[0] = sim.run_lines(lines, Client("script"))
        if args.exit_after_script:
            sim.stopping.set()

    if lines or args.exit_after_script:
        threading.Thread(target=run_script, name="script", daemon=True).start()
    if not args.no_stdin:
        threading.Thread(target=sim.keyboard_loop, args=(sys.stdin,), name="keyboard",
                         daemon=True).start()
    signal.signal(signal.SIGTERM, lambda signum, frame: sim.stopping.set())
    deadline = time.monotonic() + args.duration if args.duration > 0 else None
    try:
        while not sim.stopping.wait(0.2):
            if deadline and time.monotonic() >= deadline:
                break
    except KeyboardInterrupt:
        pass
    sim.stop()
    sim.say("stopped: %d frames, %d protocol errors" % (sim.frames_seen, sim.protocol_errors))
    if args.strict and (sim.protocol_errors or not script_ok[0]):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
