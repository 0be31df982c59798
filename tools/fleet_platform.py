#!/usr/bin/env python3
"""A platform for a fleet: logins, links and heartbeats of thousands of
gateways at once, on one asyncio loop, and a restart on command.

The platform simulator (platform_sim.py) plays every rule of the platform
for a few gateways, one thread per connection, and checks each frame in
detail; this one does only what a fleet needs and nothing else, so that a
thousand connections cost one thread and a little memory each:

- the login server answers every good `login` with a good `login_ack`
  naming its link server and a link token of that login's own;
- the link server answers a `link_service` carrying a token it handed out
  (and the PIN) with a good `link_ack` setting the heartbeat interval;
- heartbeats get their `heartbeat_ack`, management and business packets
  sent up their platform acknowledgement;
- every frame goes through the simulator's own codec (platform_wire:
  `FrameReader`, `decode_up`, the frame builders and the cipher), so a frame
  that breaks a wire rule is counted as a protocol error here as there.

A restart (`restart D` on the control socket) closes both listening sockets
and every connection in the same pass of the loop, and listens again on the
same ports D seconds later: what a platform's restart looks like from the
gateways.  The platform keeps, from the last restart on, the time of every
login and link it answered and of every login it refused; `arrivals` hands
them out, relative to the restart.

Control socket: one command per line, one answer line: "ok " and a JSON
value, or "error " and a text (the simulator's control form, so the rig's
`Control` reads both).

    stats                 counters and the present numbers of connections
    restart D             close everything now, listen again after D seconds
    arrivals              {"t0":..., "logins":[s...], "links":[s...],
                           "failed":[s...], "first_links":[s...]}: seconds
                          since t0; first_links holds each identity's first
                          link, sorted
    quit                  stop the platform

Usage:

    python3 tools/fleet_platform.py --login-port 0 --link-port 0 --control-port 0 \
        --pin 123456 --key 0123456789abcdef --interval 10

The first line printed is `ready login=P link=P control=P`; with `--events
FILE` the same is written there as the simulator's `ready` event, so the rig
(`Rig(..., sim="tools/fleet_platform.py")`) starts this platform as it
starts the simulator.  The rig's other simulator options (`--http-port`,
`--no-stdin`) are accepted and change nothing: there is no HTTP server and
no keyboard.  Everything listens on 127.0.0.1 only.
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform_wire as wire  # noqa: E402


HOST = "127.0.0.1"
READ_SIZE = 4096
# A gateway sends small frames; a connection whose unread bytes grow past
# this is sending something else and is ended.
PENDING_LIMIT = 64 * 1024


class Counters:
    __slots__ = ("logins", "logins_failed", "links", "links_failed", "heartbeats",
                 "packets_up", "protocol_errors", "connections", "restarts")

    def __init__(self):
        for name in self.__slots__:
            setattr(self, name, 0)

    def as_dict(self):
        return {name: getattr(self, name) for name in self.__slots__}


class FleetPlatform:
    def __init__(self, pin, key, interval_s, login_port=0, link_port=0):
        self.pin_raw = wire.fixed(pin, wire.PIN_WIDTH)
        self.key16 = wire.key_bytes(key)
        self.interval_s = interval_s
        self.ports = {"login": login_port, "link": link_port}
        self.servers = {}
        self.conns = set()          # writers of every open connection
        self.linked = {}            # writer -> identity, while linked
        self.tokens = {}            # token (32 bytes) -> identity, of answered logins
        self.next_token = 0
        self.counters = Counters()
        self.t0 = time.time()       # the last restart (or the start)
        self.login_times = []
        self.link_times = []
        self.failed_times = []
        self.first_links = {}       # identity -> its first link since t0
        self.restart_task = None

    # ------------------------------------------------------------ servers --

    async def listen(self):
        for role in ("login", "link"):
            server = await asyncio.start_server(
                lambda r, w, role=role: self.serve(role, r, w), HOST, self.ports[role],
                reuse_address=True, backlog=4096)
            self.servers[role] = server
            self.ports[role] = server.sockets[0].getsockname()[1]

    def close_all(self):
        """Closes both listening sockets and every connection, in one pass
        of the loop: no connection is served in between."""
        for server in self.servers.values():
            server.close()
        self.servers = {}
        for writer in list(self.conns):
            writer.transport.abort()
        self.conns.clear()
        self.linked.clear()

    async def restart(self, down_s):
        self.close_all()
        self.t0 = time.time()
        self.login_times, self.link_times, self.failed_times = [], [], []
        self.first_links = {}
        self.counters.restarts += 1
        if down_s > 0:
            await asyncio.sleep(down_s)
        await self.listen()

    # -------------------------------------------------------- connections --

    async def serve(self, role, reader, writer):
        self.conns.add(writer)
        self.counters.connections += 1
        frames = wire.FrameReader()
        try:
            while True:
                data = await reader.read(READ_SIZE)
                if not data:
                    break
                for item, value in frames.feed(data):
                    if item == "stray":
                        self.counters.protocol_errors += 1
                    elif not self.on_frame(role, writer, value):
                        return
                if frames.pending() > PENDING_LIMIT:
                    self.counters.protocol_errors += 1
                    return
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        finally:
            self.conns.discard(writer)
            self.linked.pop(writer, None)
            writer.transport.abort()

    def on_frame(self, role, writer, frame):
        """Answers one frame; False ends the connection."""
        fields, _plain, errors = wire.decode_up(frame, self.key16)
        now = time.time() - self.t0
        kind = frame.kind
        if kind == wire.LOGIN:
            if errors or role != "login" or fields.get("pin_raw") != self.pin_raw:
                self.counters.logins_failed += 1
                self.counters.protocol_errors += bool(errors)
                self.failed_times.append(now)
                writer.write(wire.login_ack(self.key16, 1))
                return True
            self.next_token += 1
            token = wire.fixed("fleet-%026d" % self.next_token, wire.TOKEN_WIDTH)
            self.tokens[token] = fields["identity"]
            self.counters.logins += 1
            self.login_times.append(now)
            writer.write(wire.login_ack(self.key16, 0, token, HOST, self.ports["link"],
                                        b"fleet"))
            return True
        if kind == wire.LINK_SERVICE:
            identity = self.tokens.pop(fields.get("token_raw"), None)
            if errors or role != "link" or identity is None or \
                    fields.get("pin_raw") != self.pin_raw:
                self.counters.links_failed += 1
                self.counters.protocol_errors += bool(errors)
                writer.write(wire.link_ack(self.key16, 2))
                return True
            self.counters.links += 1
            self.link_times.append(now)
            self.linked[writer] = identity
            self.first_links.setdefault(identity, now)
            writer.write(wire.link_ack(self.key16, 0, self.interval_s))
            return True
        if errors:
            self.counters.protocol_errors += 1
            return True
        if kind == wire.HEARTBEAT:
            self.counters.heartbeats += 1
            writer.write(wire.heartbeat_ack(frame.opt))
        elif kind == wire.MANAGEMENT_PACK_UP:
            self.counters.packets_up += 1
            writer.write(wire.platform_ack(wire.MANAGEMENT_PACK_ACK, self.key16, 0))
        elif kind == wire.BISSNESS_PACK_UP:
            self.counters.packets_up += 1
            writer.write(wire.platform_ack(wire.BISSNESS_PACK_ACK, self.key16, 0))
        return True

    # ------------------------------------------------------------ control --

    def stats(self):
        out = self.counters.as_dict()
        out.update(open=len(self.conns), linked=len(self.linked),
                   identities=len(set(self.linked.values())),
                   relinked=len(self.first_links),
                   listening=bool(self.servers), t0=self.t0)
        return out

    def arrivals(self):
        return {"t0": self.t0, "logins": [round(t, 4) for t in self.login_times],
                "links": [round(t, 4) for t in self.link_times],
                "failed": [round(t, 4) for t in self.failed_times],
                "first_links": sorted(round(t, 4) for t in self.first_links.values())}

    async def control(self, reader, writer, stop):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                words = line.decode("ascii", "replace").split()
                if not words:
                    continue
                error = None
                if words[0] == "stats":
                    answer = self.stats()
                elif words[0] == "arrivals":
                    answer = self.arrivals()
                elif words[0] == "restart" and len(words) == 2:
                    try:
                        down_s = float(words[1])
                    except ValueError:
                        down_s = -1
                    if not 0 <= down_s <= 600:
                        error = "restart takes seconds in 0..600"
                    else:
                        self.restart_task = asyncio.ensure_future(self.restart(down_s))
                        await asyncio.sleep(0)   # the close has run once this answers
                        answer = {"ok": True, "t0": self.t0}
                elif words[0] == "quit":
                    stop.set()
                    answer = {"ok": True}
                else:
                    error = "unknown command"
                reply = "error " + error if error else "ok " + json.dumps(answer)
                writer.write((reply + "\n").encode("ascii"))
                await writer.drain()
        except (ConnectionError, OSError, asyncio.CancelledError):
            # Cancelled: the platform stops with this connection open.
            pass
        finally:
            writer.close()


def write_whole(path, text):
    """Writes a new file beside `path` and renames it onto the name, so a
    reader never sees half a line."""
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.rename(tmp, path)


async def main_async(args):
    platform = FleetPlatform(args.pin, args.key, args.interval, args.login_port,
                             args.link_port)
    await platform.listen()
    stop = asyncio.Event()
    control = await asyncio.start_server(
        lambda r, w: platform.control(r, w, stop), HOST, args.control_port, reuse_address=True)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    control_port = control.sockets[0].getsockname()[1]
    print("ready login=%d link=%d control=%d" % (platform.ports["login"], platform.ports["link"],
                                                 control_port), flush=True)
    if args.events:
        ready = {"t": time.time(), "event": "ready", "login_port": platform.ports["login"],
                 "link_port": platform.ports["link"], "control_port": control_port}
        write_whole(args.events, json.dumps(ready) + "\n")
    await stop.wait()
    control.close()
    platform.close_all()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--login-port", type=int, default=6033)
    p.add_argument("--link-port", type=int, default=6034)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--pin", default="123456")
    p.add_argument("--key", default="0123456789abcdef")
    p.add_argument("--interval", type=int, default=10,
                   help="heartbeat interval handed out in link_ack (5..600 s)")
    p.add_argument("--events", help="file that receives the ready event")
    p.add_argument("--http-port", type=int, help="accepted for the rig; no HTTP server")
    p.add_argument("--no-stdin", action="store_true", help="accepted for the rig")
    args = p.parse_args(argv)
    if not 5 <= args.interval <= 600:
        p.error("--interval takes 5..600")
    asyncio.run(main_async(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
