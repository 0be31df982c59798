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

This file is the program and the Simulator that ties the parts together:
its output, events, counters, listening sockets and connection table.  The
parts, beside it:

    platform_wire      frame codec
    platform_settings  what the platform accepts and hands out
    platform_session   gateway connections: frames checked and answered
    platform_http      the HTTP file server for upgrades
    platform_control   command lines, control socket, commands without a
                       connection
    platform_actions   commands that send to one gateway connection

Threads and what they share:

    main thread          parses options, starts everything, waits for stop
    accept (login, link, control), one each
    connection reader    one per gateway connection: reads, checks, answers
    answer sender        one per held-back login_ack / link_ack (the
                         *_ack_delay settings): waits, then sends it
    control client       one per control connection
    keyboard, script     one each, when used
    status printer       prints the status view every status_every seconds
    http                 socketserver threads, one per request

    Simulator.conns, next_id, pending counters of Conn,
    GatewaySessions.sessions, one_shot_link_code,
    FileServer.served               guarded by Simulator.lock
    Simulator.events                guarded by Simulator.ev_cond
    Settings fields                 replaced whole by "set"; readers read each
                                    field once per use (no compound updates)
    Conn.phase, Conn.interval       written by the reader, or by the sender
                                    of a held-back link_ack; single
                                    assignments, read whole
    Conn.sock writes                guarded by Conn.send_lock; only the reader
                                    thread closes the socket, others shut it
                                    down to wake that reader
    console output                  guarded by Simulator.out_lock

Secrets (PIN, KEY, link token, upgrade token) never appear in clear in the
console output or in the event file; they are shown as runs of asterisks.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_wire as wire  # noqa: E402
from platform_actions import Actions  # noqa: E402
from platform_control import Client, Control  # noqa: E402
from platform_session import GatewaySessions  # noqa: E402
from platform_settings import HOST, Settings, now_text, parse_bool  # noqa: E402
from platform_http import HTTP_REQUEST_TAIL, FileServer  # noqa: E402
from platform_random import random_lines  # noqa: E402

# What programs that drive the simulator in-process use (the self-tests play
# a gateway with the HTTP request form).
__all__ = ["Simulator", "Settings", "Client", "HTTP_REQUEST_TAIL", "main"]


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
        self.protocol_errors = 0
        self.sim_faults = 0
        self.frames_seen = 0
        self.listeners = []
        self.threads = []
        self.control_socks = []
        self.gateways = GatewaySessions(self)
        self.files = FileServer(self)
        self.control = Control(self, Actions(self))
        if serve_file:
            self.files.serve_path(serve_file)
        else:
            self.files.serve_generated(serve_size)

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

    def key16(self):
        return wire.key_bytes(self.settings.key)

    def execute(self, line, client=None):
        """Runs one command line.  Returns (ok, text).  Never raises."""
        return self.control.execute(line, client)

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

    def thread(self, target, *args, name=None):
        t = threading.Thread(target=target, args=args, name=name, daemon=True)
        t.start()
        self.threads.append(t)
        return t

    def start(self):
        for server in ("login", "link"):
            sock = self._listen(self.ports[server])
            self.ports[server] = sock.getsockname()[1]
            self.thread(self.gateways.accept_loop, sock, server, name="accept-" + server)
        self.ports["http"] = self.files.start(self.ports["http"])
        self.thread(self.files.server.serve_forever, 0.3, name="http")
        if self.ports["control"] is not None:
            sock = self._listen(self.ports["control"])
            self.ports["control"] = sock.getsockname()[1]
            self.thread(self.control.accept_loop, sock, name="control")
        self.thread(self._status_loop, name="status")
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
        self.files.stop()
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
    p.add_argument("--random", type=int, metavar="SEED",
                   help="play seeded random platform behaviour (platform_random.py)")
    p.add_argument("--random-upgrades", action="store_true",
                   help="with --random: upgrade commands that download (the daemon's /tmp files)")
    p.add_argument("--no-stdin", action="store_true", help="do not read commands from stdin")
    p.add_argument("--quiet", action="store_true", help="no line per frame")
    p.add_argument("--strict", action="store_true",
                   help="exit with status 1 when a protocol error or script failure occurred")
    return p


def play_random(sim, seed, upgrades):
    """Runs the seeded random play until the simulator stops; each line
    becomes a `random` event before it runs."""
    client = Client("random")
    for pause_s, line in random_lines(seed, upgrades):
        if sim.stopping.wait(pause_s):
            return
        sim.emit("random", seed=seed, line=line)
        sim.execute(line, client)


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
        settings.plugin_id, settings.interval, sim.control.cmd_md5("", None)))
    script_ok = [True]
    lines = []
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            lines = f.read().splitlines()
    lines += args.cmd

    def run_script():
        script_ok[0] = sim.control.run_lines(lines, Client("script"))
        if args.exit_after_script:
            sim.stopping.set()

    if lines or args.exit_after_script:
        threading.Thread(target=run_script, name="script", daemon=True).start()
    if args.random is not None:
        threading.Thread(target=play_random, args=(sim, args.random, args.random_upgrades),
                         name="random", daemon=True).start()
    if not args.no_stdin:
        threading.Thread(target=sim.control.keyboard_loop, args=(sys.stdin,), name="keyboard",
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
