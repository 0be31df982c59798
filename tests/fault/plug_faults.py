#!/usr/bin/env python3
"""Fault injection: the real daemon against the platform simulator.

Each scenario starts tools/platform_sim.py on free ports of 127.0.0.1 and the
daemon (the supervisor and its worker child) with a configuration of its
own, waits until the daemon is linked, then makes the platform misbehave
(close, reset or stall the connection at a phase, answer with garbage, or not
answer) and lets it behave again. The daemon must come back to a linked
state on its own, within the pauses its cycle prescribes (10 s after a
failure while running, at once after a failed link, 3 s after a restart of
the worker, 60 s between unanswered login requests) plus a margin. At the
end the simulator must have found no protocol error in anything the daemon
sent.

    plug_faults.py --plug BUILD/plug [--sim tools/platform_sim.py] SCENARIO
    plug_faults.py --list

PLUG_FAULT_KEEP=1 keeps the scenario's files (daemon log, simulator events)
after a success too.

Run by CTest, one test per scenario (they use their own ports and files, so
they can run in parallel). Every wait is bounded; a scenario ends within
its own deadline even when the daemon hangs.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SIM = os.path.join(HERE, "..", "..", "tools", "platform_sim.py")

PIN = "123456"
KEY = "0123456789abcdef"
INTERVAL_S = 5           # heartbeat interval the platform hands out
WATCHDOG_S = 3 * INTERVAL_S + 1
RUN_RESTART_S = 10       # pause after a failure while running
WORKER_RESTART_S = 3     # supervisor's pause before a new worker
LOGIN_REPEAT_S = 60      # pause between unanswered login requests
MARGIN_S = 8             # start-up, scheduling, sanitizer slowness


class Failure(Exception):
    pass


class Control:
    """One line-based control connection to the simulator."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rw", encoding="utf-8", newline="\n")

    def cmd(self, line, timeout=10):
        self.sock.settimeout(timeout + 10)
        self.file.write(line + "\n")
        self.file.flush()
        answer = self.file.readline()
        if not answer:
            raise Failure("simulator closed the control connection after %r" % line)
        answer = answer.rstrip("\n")
        if answer.startswith("ok"):
            return answer[3:]
        return None if answer.startswith("error") else answer

    def must(self, line, timeout=10):
        answer = self.cmd(line, timeout)
        if answer is None:
            raise Failure("simulator refused %r" % line)
        return answer

    def wait(self, event, timeout, **fields):
        """The next matching event behind the cursor, or None on time-out."""
        words = [event, "%g" % timeout] + ["%s=%s" % kv for kv in fields.items()]
        answer = self.cmd("wait " + " ".join(words), timeout)
        return json.loads(answer) if answer else None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Rig:
    """The simulator and the daemon of one scenario."""

    def __init__(self, plug, sim, workdir):
        self.plug = plug
        self.sim_path = sim
        self.dir = workdir
        self.sim = None
        self.daemon = None
        self.ctl = None

    def start_sim(self, *extra):
        self.sim_out = open(os.path.join(self.dir, "sim.out"), "w+")
        args = [sys.executable, self.sim_path, "--login-port", "0", "--link-port", "0",
                "--http-port", "0", "--control-port", "0", "--no-stdin", "--quiet",
                "--status-every", "0", "--pin", PIN, "--key", KEY,
                "--interval", str(INTERVAL_S),
                "--events", os.path.join(self.dir, "events.jsonl")] + list(extra)
        self.sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.sim_out,
                                    text=True, start_new_session=True)
        ports = self._ready_line()
        self.login_port = ports["login"]
        self.ctl = Control(ports["control"])

    def _ready_line(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.sim.stdout.readline()
            if not line:
                raise Failure("simulator ended before it was ready")
            if " ready " in line:
                ports = {}
                for word in line.split():
                    name, _, addr = word.partition("=")
                    if addr.startswith("127.0.0.1:"):
                        ports[name] = int(addr.rsplit(":", 1)[1])
                return ports
        raise Failure("simulator not ready within 20 s")

    def start_daemon(self):
        conf = os.path.join(self.dir, "plug.conf")
        with open(conf, "w") as f:
            f.write("[Dev]\nPIN=%s\nSN=GW-FAULT\n[Protool]\nKEY=%s\nSERVER=127.0.0.1\n"
                    "PORT=%d\n" % (PIN, KEY, self.login_port))
        self.daemon_log = open(os.path.join(self.dir, "plug.log"), "w")
        # The worker's state file stays in this scenario's directory.
        env = dict(os.environ, PLUG_STATE_FILE=os.path.join(self.dir, "plug.state"))
        self.daemon = subprocess.Popen([self.plug, "-f", conf, "-m", "0a0b0c0d0e0f",
                                        "-v", "fault-1.0"],
                                       stdout=self.daemon_log, stderr=subprocess.STDOUT,
                                       start_new_session=True, env=env)

    def linked(self, within, what):
        ev = self.ctl.wait("linked", within)
        if ev is None:
            raise Failure("not linked within %g s %s" % (within, what))
        return ev

    def mark(self):
        self.ctl.must("mark")

    def stop(self):
        # The supervisor takes its worker with it; the session kill is only
        # a backstop for a hung one. Both ids are ours.
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.daemon.pid, signal.SIGKILL)
            except OSError:
                pass
            self.daemon.wait(10)
        errors = None
        if self.ctl is not None:
            errors = self.ctl.cmd("errors")
            self.ctl.cmd("quit")
            self.ctl.close()
        if self.sim is not None:
            try:
                self.sim.wait(10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait(10)
        return errors


# ---- Scenarios ---------------------------------------------------------------
# Each takes the rig after the first link and returns when the daemon has
# shown it is linked again (or never left). Bounds are the daemon's own
# pauses plus MARGIN_S.

def heartbeats_go_on(rig, what):
    """The daemon still sends heartbeats on a linked connection."""
    rig.mark()
    if rig.ctl.wait("heartbeat", INTERVAL_S + MARGIN_S, ok="true") is None:
        raise Failure("no heartbeat %s" % what)


def running(rig):
    """Waits until the daemon is in its run phase (its first heartbeat)."""
    if rig.ctl.wait("heartbeat", INTERVAL_S + MARGIN_S, ok="true") is None:
        raise Failure("no heartbeat after the link")


def relinked_after_pause(rig, commands, what):
    """Runs the commands in the run phase; the daemon must pause 10 s (not
    less: no restart storm) and then link again."""
    running(rig)
    rig.mark()
    start = time.monotonic()
    for line in commands:
        rig.ctl.must(line)
    rig.linked(RUN_RESTART_S + MARGIN_S, what)
    took = time.monotonic() - start
    if took < RUN_RESTART_S - 1:
        raise Failure("linked again after %.1f s %s, before the 10 s pause" % (took, what))


def run_drop(rig):
    """The platform closes the connection (FIN) while linked."""
    relinked_after_pause(rig, ["drop"], "after the platform closed a linked connection")


def run_reset(rig):
    """The platform resets the connection (RST) while linked."""
    relinked_after_pause(rig, ["reset"], "after the platform reset a linked connection")


def mid_frame(rig):
    """The connection ends in the middle of a frame (the first 4 bytes of a
    heartbeat_ack)."""
    relinked_after_pause(rig, ["raw CCDD0200", "drop"], "after a connection ended inside a frame")


def link_gone(rig):
    """The platform closes the connection right after its link_ack, before
    the daemon's run phase: the link counts as failed and the daemon starts
    over at once."""
    rig.ctl.must("drop")
    rig.linked(MARGIN_S + 5, "after the connection ended right after the link")


def stall(rig):
    """The platform stops acknowledging heartbeats (a stalled link): the
    watchdog ends the cycle after three intervals."""
    if rig.ctl.wait("tx", INTERVAL_S + MARGIN_S, name="heartbeat_ack") is None:
        raise Failure("no heartbeat acknowledged before the stall")
    rig.mark()
    rig.ctl.must("hb-ack off")
    if rig.ctl.wait("disconnect", WATCHDOG_S + INTERVAL_S + MARGIN_S, server="link") is None:
        raise Failure("the watchdog did not end the stalled connection")
    rig.ctl.must("hb-ack on")
    rig.linked(RUN_RESTART_S + MARGIN_S, "after a stalled connection")
    heartbeats_go_on(rig, "after the stall")


def garbage(rig):
    """Bytes that hold no frame, and broken packets, while linked: dropped or
    answered with code 11; the link stays."""
    rig.mark()
    rig.ctl.must("garbage 3000")
    rig.ctl.must("bad-checksum mgmt")
    if rig.ctl.wait("management_pack_ack", 10, code="11") is None:
        raise Failure("no ack with code 11 for a bad checksum")
    rig.ctl.must("bad-padding 200")
    rig.ctl.must("bad-checksum business")
    if rig.ctl.wait("bissness_pack_ack", 10, code="11") is None:
        raise Failure("no business ack with code 11 for a bad checksum")
    rig.ctl.must("raw DDCC0B0000")
    rig.ctl.must("business hello")
    heartbeats_go_on(rig, "after garbage")
    if rig.ctl.wait("disconnect", 0.1) is not None:
        raise Failure("garbage ended the connection")


def overlong(rig):
    """A header announcing a body larger than any buffer, without the body:
    the daemon may lose what follows until the watchdog ends the connection,
    but it must come back."""
    rig.mark()
    rig.ctl.must("overlong 2048 partial")
    deadline = time.monotonic() + WATCHDOG_S + INTERVAL_S + RUN_RESTART_S + 2 * MARGIN_S
    while time.monotonic() < deadline:
        heartbeats_go_on(rig, "after an over-long header")
    # Still sending heartbeats well past the watchdog's limit: either the
    # link survived or it was rebuilt; both count as linked.


def login_drop(rig):
    """The platform answers a login request with garbage and a login_ack too
    short to hold a link server, then closes the login connection: the daemon
    ignores both, gives up the cycle (five link attempts without a link
    server) and logs in again."""
    rig.ctl.must("set login_ack off")
    rig.mark()
    rig.ctl.must("drop")  # the linked connection: the daemon comes back to login
    if rig.ctl.wait("login", RUN_RESTART_S + MARGIN_S) is None:
        raise Failure("no login request")
    rig.ctl.must("garbage 500")
    rig.ctl.must("frame kind=11 opt=0000 plain=0000")
    rig.ctl.must("drop")  # now the login connection, unanswered
    rig.ctl.must("set login_ack on")
    rig.linked(5 * 5 + MARGIN_S + 5, "after the login connection was closed")


def link_drop(rig):
    """The platform closes the link connection before answering link_service:
    the link fails and the daemon starts over at once."""
    rig.ctl.must("set link_ack off")
    rig.mark()
    rig.ctl.must("drop")
    if rig.ctl.wait("link_service", RUN_RESTART_S + MARGIN_S) is None:
        raise Failure("no link_service request")
    rig.ctl.must("drop")
    rig.ctl.must("set link_ack on")
    rig.linked(MARGIN_S + 5, "after the link connection was closed")


def link_error(rig):
    """A link_ack with an error code: the daemon starts over at once."""
    rig.ctl.must("link-fail 7")
    rig.mark()
    rig.ctl.must("drop")
    if rig.ctl.wait("tx", RUN_RESTART_S + MARGIN_S, name="link_ack", code="7") is None:
        raise Failure("the failing link_ack was not sent")
    rig.linked(MARGIN_S + 5, "after a link_ack with an error code")


def login_unanswered(rig):
    """The platform never answers a login request: the daemon repeats it
    after 60 s, and links once the platform answers."""
    rig.ctl.must("set login_ack off")
    rig.mark()
    rig.ctl.must("drop")
    if rig.ctl.wait("login", RUN_RESTART_S + MARGIN_S) is None:
        raise Failure("no login request")
    rig.ctl.must("set login_ack on")
    rig.linked(LOGIN_REPEAT_S + MARGIN_S, "after an unanswered login")


def force_disconnect(rig):
    """The platform orders a disconnect: the worker ends and the supervisor's
    next worker links again."""
    rig.mark()
    rig.ctl.must("force-disconnect")
    rig.linked(WORKER_RESTART_S + MARGIN_S + 5, "after a forced disconnect")


SCENARIOS = {f.__name__: f for f in (run_drop, run_reset, mid_frame, link_gone, stall, garbage,
                                      overlong, login_drop, link_drop, link_error,
                                      login_unanswered, force_disconnect)}


def worker_pids(log_path, supervisor_pid):
    """Process ids of the workers that logged: every entry carries its pid."""
    pids = set()
    with open(log_path, errors="replace") as f:
        for m in re.finditer(r"\[TREL\] \[[^]]*\]\((\d+)\): ", f.read()):
            pids.add(int(m.group(1)))
    pids.discard(supervisor_pid)
    return pids


def run(args):
    workdir = tempfile.mkdtemp(prefix="plug_fault_%s_" % args.scenario)
    rig = Rig(os.path.abspath(args.plug), os.path.abspath(args.sim), workdir)
    ok = False
    errors = None
    started = time.monotonic()
    try:
        rig.start_sim()
        rig.start_daemon()
        rig.linked(20, "at the start")
        SCENARIOS[args.scenario](rig)
        ok = True
    except Failure as exc:
        print("FAIL %s: %s" % (args.scenario, exc))
    finally:
        errors = rig.stop()
    if ok:
        workers = worker_pids(os.path.join(workdir, "plug.log"), rig.daemon.pid)
        want = 2 if args.scenario == "force_disconnect" else 1
        if len(workers) != want:
            print("FAIL %s: %d worker processes logged, expected %d (a worker ended)"
                  % (args.scenario, len(workers), want))
            ok = False
    if ok and errors not in ("0", None):
        print("FAIL %s: the simulator found %s protocol errors" % (args.scenario, errors))
        ok = False
    if not ok:
        for name in ("plug.log", "sim.out"):
            path = os.path.join(workdir, name)
            if os.path.exists(path):
                print("---- %s (last 60 lines)" % name)
                with open(path, errors="replace") as f:
                    print("".join(f.readlines()[-60:]))
        print("---- events: %s" % os.path.join(workdir, "events.jsonl"))
        return 1
    print("ok %s in %.1f s" % (args.scenario, time.monotonic() - started))
    if os.environ.get("PLUG_FAULT_KEEP"):
        print("files kept in %s" % workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--plug", help="the daemon binary")
    parser.add_argument("--sim", default=DEFAULT_SIM, help="the platform simulator")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    parser.add_argument("scenario", nargs="?", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    if args.list:
        print("\n".join(sorted(SCENARIOS)))
        return 0
    if not args.plug or not args.scenario:
        parser.error("--plug and a scenario are needed")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
