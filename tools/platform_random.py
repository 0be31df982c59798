"""Seeded random platform behaviour, and the rules of the cycle checked on
what the simulator saw.

`random_lines(seed)` draws, from its own random generator, an endless play of
the simulator's command lines and the pauses between them: logins and
link_services answered at once, late (past the daemon's 60 s resend) or
twice, links refused with a code, heartbeat acks on and off, connections
closed (FIN) or reset (RST) at any moment and right after the hand-over
acks, force_disconnect, management packets (upgrade notices, rejected upgrade commands, other
data types, wrong checksums) and business packets in any phase.  The same
seed gives the same play; the daemon's timing decides where each line lands.

`CycleChecker` takes the simulator's events one by one, and the daemon's log
at the end, and keeps every broken rule:

- no protocol error and no fault of the simulator (it checks every frame's
  wire form and that frames come on the right connection, and apart from
  link_service only once linked);
- heartbeats of a linked connection come at the interval of its link_ack
  (floor 5 s), by the daemon's own clock in the frames, except one early
  last heartbeat when the cycle ends;
- after the platform ends a linked connection, the next login waits the
  10 s pause, unless a new worker makes it (the supervisor replaces a
  worker after 3 s, as after a verified upgrade; the log must show one
  replacement for every such login);
- the daemon keeps talking: never more than `silence_s` without a frame;
- every heartbeat interval the daemon logs is one a link_ack carried;
- the log holds no sanitizer report.

The pauses and limits these rules stand on are cycle_rules.py's.  Used by
`rig.py random` (the campaign, random_campaign.py) and tested by
tests/tools/test_platform_random.py.
"""

import random
import re

import cycle_rules as rules

# (weight, line or function of the random generator giving a line). A
# force-disconnect ends the worker; the supervisor starts the next one.
BEHAVIOURS = [
    (3, lambda r: "set login_ack_delay %s" % r.choice(["0", "0", "0.5", "65"])),
    (2, lambda r: "set login_ack_repeat %d" % r.choice([1, 1, 2])),
    (2, lambda r: "set login_ack %s" % r.choice(["on", "on", "on", "off"])),
    (3, lambda r: "set link_ack_delay %s" % r.choice(["0", "0", "0.6", "3", "65"])),
    (2, lambda r: "set link_ack %s" % r.choice(["on", "on", "on", "off"])),
    (2, lambda r: "set interval %d" % r.choice([1, 5, 7, 12])),
    (2, lambda r: "hb-ack %s" % r.choice(["on", "on", "off"])),
    (2, lambda r: "close-after %s" % r.choice(["none", "none", "login_ack", "link_ack"])),
    (1, lambda r: "link-fail %d" % r.choice([3, 5])),
    (2, "drop"),
    (2, "reset"),
    (2, "notice"),
    (2, "upgrade -toVersion"),
    (1, "mgmt 7 {}"),
    (2, lambda r: "bad-checksum %s" % r.choice(["mgmt", "business"])),
    (2, "business hello"),
    (1, "force-disconnect"),
]

# Upgrade commands that parse: the daemon downloads to its fixed files
# under /tmp, which other runs on the machine may share, so only on request.
UPGRADE_BEHAVIOURS = [
    (2, lambda r: "http %s" % r.choice(["ok", "404", "short"])),
    (2, "upgrade"),
    (1, "upgrade fileMD5=00000000000000000000000000000000"),
]

# Pauses between lines, seconds: mostly short, sometimes past a resend.
PAUSES_S = [0.2, 0.5, 1, 1, 2, 3, 5, 10, 30]


def random_lines(seed, upgrades=False):
    """Endless (pause_s, line) pairs; the same seed gives the same pairs."""
    rng = random.Random(seed)
    table = BEHAVIOURS + (UPGRADE_BEHAVIOURS if upgrades else [])
    weights = [w for w, _ in table]
    while True:
        _, what = rng.choices(table, weights)[0]
        line = what(rng) if callable(what) else what
        yield rng.choice(PAUSES_S), line


# A new worker (after a verified upgrade the worker ends on purpose) owes
# no cycle pause, only the supervisor's; the log tells when one started.
_WORKER_REPLACED = "orvane abort exit."
_SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:")
_LOGGED_INTERVAL = re.compile(r"link ack heartbeep interval (-?\d+)")


class CycleChecker:
    """Applies the rules to events fed in order; `violations` lists what
    broke, each with the event that showed it."""

    def __init__(self, silence_s=200):
        self.silence_s = silence_s
        self.violations = []
        self.intervals_sent = set()
        self.linked = {}          # conn -> interval in force (floor applied)
        self.proven = set()       # conns on which the daemon sent its version report
        self.last_beat = {}       # conn -> the daemon's time in its last heartbeat
        self.early = {}           # conn -> an early heartbeat not yet followed by the end
        self.ended_linked_at = None  # time the platform ended a linked connection
        # Logins inside the cycle's pause but after the supervisor's: right
        # only if a new worker made them, which the log tells at the end.
        self.early_logins = []
        self.last_frame_t = None
        self.counts = {}

    def _broken(self, rule, event):
        self.violations.append("%s: %s" % (rule, event))

    def feed(self, ev):
        name = ev.get("event")
        self.counts[name] = self.counts.get(name, 0) + 1
        t = ev.get("t", 0)
        conn = ev.get("conn")
        if name in ("protocol_error", "sim_fault"):
            self._broken("the simulator reports " + name, ev)
        if name == "tx" and ev.get("name") == "link_ack" and "interval" in ev:
            self.intervals_sent.add(ev["interval"])
        if name in ("login", "link_service", "heartbeat", "management_pack_up",
                    "management_pack_ack", "bissness_pack_ack"):
            if conn in self.early:
                self._broken("a frame after an early heartbeat", ev)
                del self.early[conn]
            self.last_frame_t = t
        if name == "linked":
            self.linked[conn] = rules.interval_in_force(ev.get("interval"))
        elif name == "heartbeat":
            self._heartbeat(conn, ev)
        elif name == "version_report":
            self.proven.add(conn)
        elif name in ("drop", "reset") and conn in self.proven:
            # Only a connection the daemon has shown to be linked (its
            # version report came): a close right behind the link_ack may
            # reach it before the ack, and then the new login comes at once.
            self.ended_linked_at = t
        elif name == "disconnect":
            self.linked.pop(conn, None)
            self.early.pop(conn, None)
            self.last_beat.pop(conn, None)
        elif name == "login":
            gap = None if self.ended_linked_at is None else t - self.ended_linked_at
            if gap is not None and not rules.waited_worker_restart(gap):
                self._broken("a login %.1f s after the platform ended a linked connection"
                             % gap, ev)
            elif gap is not None and not rules.waited_cycle_pause(gap):
                self.early_logins.append((gap, ev))
            self.ended_linked_at = None

    def _heartbeat(self, conn, ev):
        interval = self.linked.get(conn)
        if interval is None:
            return  # the simulator reports a heartbeat before the link itself
        stamp = ev.get("time")
        last = self.last_beat.get(conn)
        self.last_beat[conn] = stamp
        if last is not None and stamp is not None and \
                rules.heartbeat_early(stamp - last, interval):
            self.early[conn] = ev

    def at(self, now):
        """Liveness at time `now` (Unix seconds)."""
        if self.last_frame_t is not None and now - self.last_frame_t > self.silence_s:
            self._broken("no frame from the daemon for %d s" % (now - self.last_frame_t),
                         {"t": now})
            self.last_frame_t = now

    def log(self, text):
        """The daemon's log, at the end of the run."""
        # Each worker the supervisor replaced (after a verified upgrade, or
        # any end of a worker) may explain one login inside the pause.
        replaced = text.count(_WORKER_REPLACED)
        for gap, ev in self.early_logins[replaced:]:
            self._broken("a login %.1f s after the platform ended a linked connection, "
                         "no new worker" % gap, ev)
        for m in _LOGGED_INTERVAL.finditer(text):
            value = int(m.group(1))
            if value not in self.intervals_sent:
                self._broken("the daemon took a heartbeat interval no link_ack carried",
                             m.group(0))
        found = _SANITIZER.search(text)
        if found:
            self._broken("a sanitizer report in the log", text[found.start():found.start() + 200])
