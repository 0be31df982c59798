"""Gateway connections of the platform simulator: the login and link
servers' accept loops, one reader per connection, the checks of every frame
a gateway sends, and the platform's answers to good ones.

Connection phases, per TCP connection:

    server  phase    left when
    login   login    the gateway closes the connection after its login_ack
    link    link     a link_ack with code 0 was sent -> linked
    link    linked   the connection ends

A login hands out a link token; the pair (PIN, token) is remembered as a
session, so that the link connection that presents it is known to belong to
the gateway that logged in.

Answers to login and link_service may be held back (login_ack_delay,
link_ack_delay) and good login_acks repeated (login_ack_repeat), the way a
slow platform answers a request only after the gateway has sent it again.
A held-back answer is sent by a thread of its own, so the connection's
reader goes on reading and checking meanwhile.
"""

import json
import socket
import struct
import threading
import time
import traceback

import platform_wire as wire
from platform_settings import mask


class Conn:
    """One gateway connection.  Fields other than the socket are written by
    its reader thread, except phase and interval, which the sender of a
    held-back link_ack sets (each a single assignment, read whole by the
    reader); the pending counters are guarded by Simulator.lock."""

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


class GatewaySessions:
    """Serves the gateway connections of one simulator (sim): its settings,
    output, events, connection table and counters.  sessions and
    one_shot_link_code are guarded by sim.lock."""

    def __init__(self, sim):
        self.sim = sim
        self.sessions = {}           # (pin bytes, token bytes) -> (identity, mac)
        self.one_shot_link_code = None

    def accept_loop(self, lsock, server):
        sim = self.sim
        while not sim.stopping.is_set():
            try:
                sock, peer = lsock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(None)
            with sim.lock:
                conn = Conn(sim.next_id, server, sock, peer)
                sim.next_id += 1
                sim.conns[conn.id] = conn
            sim.say("#%d %-5s connected from %s" % (conn.id, server, conn.peer))
            sim.emit("connect", conn=conn.id, server=server, peer=conn.peer)
            sim.thread(self._serve_conn, conn, name="conn-%d" % conn.id)

    def _serve_conn(self, conn):
        sim = self.sim
        reader = wire.FrameReader()
        reason = "closed by the gateway"
        while not sim.stopping.is_set():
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
                        sim.proto_error(conn, "%d stray bytes outside a frame: %s"
                                        % (len(item), sim.scrub(item[:16]).hex(" ")))
                    else:
                        self._on_frame(conn, item)
                except Exception:  # a fault of the simulator, not of the gateway
                    with sim.lock:
                        sim.sim_faults += 1
                    sim.say("!! SIMULATOR FAULT #%d: %s" % (conn.id, traceback.format_exc()))
                    sim.emit("sim_fault", conn=conn.id, error=traceback.format_exc(limit=2))
        if conn.closing:
            reason = conn.closing
        elif reader.pending():
            sim.proto_error(conn, "connection ended inside a frame (%d bytes held)"
                            % reader.pending())
        try:
            conn.sock.close()
        except OSError:
            pass
        with sim.lock:
            sim.conns.pop(conn.id, None)
        sim.say("#%d %-5s disconnected (%s), phase %s" % (conn.id, conn.server, reason,
                                                         conn.phase))
        sim.emit("disconnect", conn=conn.id, server=conn.server, phase=conn.phase,
                 reason=reason)

    # ------------------------------------------------------------ frames --

    def _on_frame(self, conn, frame):
        sim = self.sim
        with sim.lock:
            sim.frames_seen += 1
        conn.frames += 1
        fields, plain, errors = wire.decode_up(frame, sim.key16())
        sum_state = {True: "", False: " BAD", None: " unchecked"}[fields.get("checksum_ok")]
        tail = "[%dB sum %02X%s]" % (len(frame.raw), frame.checksum, sum_state)
        errors += self._role_errors(conn, frame)
        if errors:
            # Only the header is dumped: the option areas of login and link
            # frames carry the PIN and the link token in clear.
            dump = frame.raw[:wire.HEADER_LEN].hex(" ")
            sim.frame_line(conn, "<-", "%s (not answered) %s" % (frame.name, tail))
            for err in errors:
                sim.proto_error(conn, "%s: %s" % (frame.name, err), kind=frame.kind,
                                header=dump)
            sim.emit(frame.name, conn=conn.id, ok=False, len=len(frame.raw))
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

    def send(self, conn, name, data, detail="", **fields):
        """Sends a frame (or any bytes) down; reports it or the failure.
        Returns whether the send succeeded."""
        sim = self.sim
        try:
            conn.send(data)
        except OSError as exc:
            sim.say("#%d send of %s failed: %s" % (conn.id, name, exc))
            sim.emit("send_failed", conn=conn.id, name=name, error=str(exc))
            return False
        sim.frame_line(conn, "->", "%-19s %s [%dB]" % (name, detail, len(data)))
        sim.emit("tx", conn=conn.id, name=name, len=len(data), **fields)
        return True

    def _on_login(self, conn, frame, fields, tail):
        sim = self.sim
        s = sim.settings
        pin_raw = fields["pin_raw"]
        pin_ok = pin_raw == wire.fixed(s.pin, wire.PIN_WIDTH)
        conn.identity = fields["identity"]
        conn.mac = fields["mac"]
        pin_shown = mask(wire.text_of(pin_raw))
        sim.frame_line(conn, "<-", "login pin=%s (%s) id=%s mac=%s %s"
                       % (pin_shown, "accepted" if pin_ok else "WRONG", conn.identity,
                          conn.mac, tail))
        sim.emit("login", conn=conn.id, ok=True, len=len(frame.raw), pin=pin_shown,
                 pin_ok=pin_ok, identity=conn.identity, identity_len=fields["identity_len"],
                 mac=conn.mac)
        if not s.login_ack:
            sim.frame_line(conn, "--", "login_ack withheld (login_ack off)")
            return
        flag = s.down_flag
        if not pin_ok:
            code = s.login_error_code
            data = wire.login_ack(sim.key16(), code, flag=flag)
            self._answer(conn, s.login_ack_delay, lambda: self.send(
                conn, "login_ack", data, "code=%d (wrong PIN)" % code, code=code))
            return
        port = s.advertise_port or sim.ports["link"]
        token, host, plugin_id = s.token, s.advertise_host, s.plugin_id
        with sim.lock:
            self.sessions[(pin_raw, wire.fixed(token, wire.TOKEN_WIDTH))] = (conn.identity,
                                                                             conn.mac)
        data = wire.login_ack(sim.key16(), 0, token, host, port, plugin_id, flag=flag)
        detail = "code=0 link=%s:%d token=%s plugin=%s" % (host, port, mask(token), plugin_id)
        repeat = s.login_ack_repeat

        def answer():
            for _ in range(repeat):
                if not self.send(conn, "login_ack", data, detail, code=0, link_host=host,
                                 link_port=port, plugin_id=plugin_id):
                    return
            self._close_after(conn, "login_ack")

        self._answer(conn, s.login_ack_delay, answer)

    def _on_link(self, conn, frame, fields, tail):
        sim = self.sim
        s = sim.settings
        pin_ok = fields["pin_raw"] == wire.fixed(s.pin, wire.PIN_WIDTH)
        token_ok = fields["token_raw"] == wire.fixed(s.token, wire.TOKEN_WIDTH)
        with sim.lock:
            known = self.sessions.get((fields["pin_raw"], fields["token_raw"]))
            code = self.one_shot_link_code
            self.one_shot_link_code = None
        if known:
            conn.identity, conn.mac = known
        sim.frame_line(conn, "<-", "link_service pin=%s token=%s %s"
                       % ("ok" if pin_ok else "WRONG", "ok" if token_ok else "WRONG", tail))
        sim.emit("link_service", conn=conn.id, ok=True, len=len(frame.raw), pin_ok=pin_ok,
                 token_ok=token_ok, identity=conn.identity)
        if not (pin_ok and token_ok):
            # The gateway must send back the PIN it logged in with and the
            # token it was given; anything else is a fault on its side.
            sim.proto_error(conn, "link_service: %s does not match"
                            % ("PIN" if not pin_ok else "link token"))
            code = s.link_error_code
        if code is None:
            code = s.link_code
        if not s.link_ack:
            sim.frame_line(conn, "--", "link_ack withheld (link_ack off)")
            return
        if code:
            data = wire.link_ack(sim.key16(), code, flag=s.down_flag)
            self._answer(conn, s.link_ack_delay, lambda: self.send(
                conn, "link_ack", data, "code=%d" % code, code=code))
            return
        interval = s.interval
        data = wire.link_ack(sim.key16(), 0, interval, s.down_flag)
        self._answer(conn, s.link_ack_delay, lambda: self._send_link_ok(conn, data, interval))

    def _send_link_ok(self, conn, data, interval):
        """Sends a good link_ack; the connection is linked once it went out."""
        sim = self.sim
        # The phase changes first: a held-back ack is sent by another thread
        # than the reader, which may read the gateway's answer to it (the
        # version report) before this thread runs again.
        conn.phase, conn.interval = "linked", interval
        if not self.send(conn, "link_ack", data, "code=0 interval=%ds" % interval, code=0,
                         interval=interval):
            conn.phase, conn.interval = "link", None
            return
        sim.emit("linked", conn=conn.id, identity=conn.identity, interval=interval)
        self._close_after(conn, "link_ack")

    def _answer(self, conn, delay_s, send):
        """Runs send() now, or delay_s seconds later on a thread of its own
        so that the reader of conn goes on reading; a held-back answer is
        dropped when the simulator stops or ends the connection first."""
        if delay_s <= 0:
            send()
            return
        sim = self.sim

        def later():
            if sim.stopping.wait(delay_s) or conn.closing:
                return
            send()

        sim.thread(later, name="answer-%d" % conn.id)

    def _close_after(self, conn, sent):
        """Ends the connection in an orderly way right behind the ack just
        sent, when close_after names it: the hand-over a platform may make
        once it has nothing more to say on a connection."""
        if self.sim.settings.close_after != sent:
            return
        conn.shut("closed by the simulator after %s" % sent)
        self.sim.emit("drop", conn=conn.id, closed_after=sent)

    def _on_heartbeat(self, conn, frame, fields, tail):
        sim = self.sim
        mono = time.monotonic()
        gap = None if conn.last_hb is None else round(mono - conn.last_hb, 1)
        conn.last_hb = mono
        conn.hb_count += 1
        skew = fields["time"] - int(time.time())
        sim.frame_line(conn, "<-", "heartbeat t=%d skew=%+ds gap=%s %s"
                       % (fields["time"], skew, "-" if gap is None else "%.1fs" % gap, tail))
        sim.emit("heartbeat", conn=conn.id, ok=True, time=fields["time"], skew_s=skew,
                 gap_s=gap, count=conn.hb_count)
        if sim.settings.hb_ack:
            self.send(conn, "heartbeat_ack", wire.heartbeat_ack(frame.opt,
                                                                sim.settings.down_flag))

    def _on_management_up(self, conn, frame, fields, tail):
        sim = self.sim
        dt = fields["datatype"]
        data = fields["data"]
        text = data.decode("utf-8", "replace")
        sim.frame_line(conn, "<-", "management_pack_up datatype=%d len=%d %s %s"
                       % (dt, fields["len"], json.dumps(text), tail))
        sim.emit("management_pack_up", conn=conn.id, ok=True, datatype=dt, len=fields["len"],
                 data=text)
        if dt == wire.DT_VERSION_REPORT:
            self._check_version_report(conn, text)
        elif dt == wire.DT_UPGRADE_REPORT:
            self._check_upgrade_report(conn, text)
        else:
            sim.proto_error(conn, "management_pack_up: data type %d is not sent by a gateway"
                            % dt)
        if sim.settings.up_ack:
            self.send(conn, "management_pack_ack",
                      wire.platform_ack(wire.MANAGEMENT_PACK_ACK, sim.key16(), 0,
                                        sim.settings.down_flag), "code=0", code=0)

    def _check_version_report(self, conn, text):
        sim = self.sim
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
        if not (isinstance(doc, dict) and list(doc) == ["version"]
                and isinstance(doc["version"], str)):
            sim.proto_error(conn, "version report is not a {\"version\": text} document")
            return
        version = doc["version"]
        conn.version = version
        layout_ok = text == wire.version_report_text(version)
        if not layout_ok:
            sim.proto_error(conn, "version report layout differs from the formatted form %s"
                            % json.dumps(wire.version_report_text(version)))
        sim.emit("version_report", conn=conn.id, version=version, layout_ok=layout_ok)

    def _check_upgrade_report(self, conn, text):
        sim = self.sim
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
        keys = wire.UPGRADE_REPORT_KEYS
        if not (isinstance(doc, dict) and set(doc) == set(keys)
                and all(isinstance(doc[k], str) for k in keys if k not in ("process", "result"))
                and all(type(doc[k]) is int for k in ("process", "result"))):
            sim.proto_error(conn, "upgrade report is not a valid report document")
            return
        layout_ok = text == wire.upgrade_report_text(doc)
        if not layout_ok:
            sim.proto_error(conn, "upgrade report layout differs from the fixed form")
        sim.emit("upgrade_report", conn=conn.id, layout_ok=layout_ok,
                 **{k: doc[k] for k in keys})

    def _on_bissness_up(self, conn, frame, fields, tail):
        sim = self.sim
        data = fields["data"]
        sim.frame_line(conn, "<-", "bissness_pack_up len=%d %s %s"
                       % (len(data), data[:48].hex(" "), tail))
        sim.emit("bissness_pack_up", conn=conn.id, ok=True, data_hex=data.hex())
        if sim.settings.up_ack:
            self.send(conn, "bissness_pack_ack",
                      wire.platform_ack(wire.BISSNESS_PACK_ACK, sim.key16(), 0,
                                        sim.settings.down_flag), "code=0", code=0)

    def _on_ack(self, conn, frame, fields, tail):
        sim = self.sim
        is_mgmt = frame.kind == wire.MANAGEMENT_PACK_ACK
        text = fields.get("text")
        with sim.lock:
            pending = conn.pending_mgmt if is_mgmt else conn.pending_bis
            if pending:
                if is_mgmt:
                    conn.pending_mgmt -= 1
                else:
                    conn.pending_bis -= 1
        sim.frame_line(conn, "<-", "%s code=%d%s %s" % (frame.name, fields["code"],
                       "" if text is None else " text=%s" % json.dumps(text), tail))
        sim.emit(frame.name, conn=conn.id, ok=True, code=fields["code"], text=text)
        if not pending:
            sim.proto_error(conn, "%s without a packet to acknowledge" % frame.name)
