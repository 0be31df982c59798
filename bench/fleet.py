#!/usr/bin/env python3
"""A fleet of daemons against one platform: the reconnect wave of a
platform restart, measured from the platform's side.

For each JITTER value asked for, the benchmark starts the fleet platform
(tools/fleet_platform.py) and N daemons through the rig, each with its own
identity (--sn), MAC (--mac), configuration file, state file and working
directory; their output is discarded except the first daemon's, which is
kept to count its log entries over the waves.  Once all are linked it
measures, over a window, the fleet's memory (RSS summed over every
supervisor and worker) and CPU time (schedstat), and then, for each D asked
for, restarts the platform: every connection closed at once, the listening
sockets back after D seconds.  From the platform's arrival times it takes
the logins and links per 100 ms window, the peak window, the time until
every daemon has linked again, and the logins refused; from the daemons,
descriptors, threads and memory before and after the wave, and workers
replaced.  The report goes to a Markdown file and the arrivals of every
wave to one SVG plot.

    python3 bench/fleet.py --plug build/gateway-host/plug --daemons 200 \
        --down 0 --down 30 --jitter 0 --jitter 10 \
        --out build/bench/fleet.md --svg build/bench/fleet.svg

The figures depend on the machine and what else runs on it: the report
names both (load average at start and end).
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
from rig import Rig, RigError, children  # noqa: E402
from rig_watch import DaemonLog  # noqa: E402
import fleet_report  # noqa: E402  (bench/, beside this file)

PLATFORM = os.path.join(os.path.dirname(HERE), "tools", "fleet_platform.py")
PIN, KEY = "123456", "0123456789abcdef"
WINDOW_S = 0.1
POLL_S = 0.5


def proc_cpu_ns(pid):
    """Time on the CPU of every thread of a process (schedstat), in ns."""
    total = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def proc_shape(pid):
    """(rss_kib, threads, fds) of a process; zeros once it has gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("Rss:"))
        return rss, len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration):
        return 0, 0, 0


class Fleet:
    """The platform and N daemons of one JITTER value."""

    def __init__(self, plug, n, jitter_s, interval_s, tmp, say, emulator=None):
        self.plug, self.n, self.jitter_s = plug, n, jitter_s
        self.emulator = emulator
        self.interval_s = interval_s
        # tmp None: the system's temporary directory.
        self.dir = tempfile.mkdtemp(prefix="fleet-j%d-" % jitter_s, dir=tmp)
        self.say = say
        self.platform = None
        self.rigs = []

    def start(self):
        self.platform = Rig(self.plug, sim=PLATFORM, pin=PIN, key=KEY,
                            sim_args=["--interval", str(self.interval_s)],
                            workdir=os.path.join(self.dir, "platform"))
        self.platform.start_sim()
        login = self.platform.ports["login"]
        for i in range(self.n):
            sn = "FLEET-%05d" % i
            rig = Rig(self.plug, emulator=self.emulator, pin=PIN, key=KEY, sn=sn,
                      daemon_args=["-m", "02%010x" % (0xF1EE70000 + i), "-v", "V1.0.0",
                                   "-s", sn],
                      workdir=os.path.join(self.dir, "d%05d" % i))
            if i > 0:
                # Only the first daemon's output is kept; the rest goes
                # nowhere, as a fleet of quiet daemons would write nothing.
                rig.log = DaemonLog(os.devnull)
            conf = rig.write_conf(port=login)
            if self.jitter_s:
                # write_conf ends with the [Protool] section.
                with open(conf, "a", encoding="utf-8") as f:
                    f.write("JITTER=%d\n" % self.jitter_s)
            rig.start_daemon(conf=conf)
            self.rigs.append(rig)

    def stats(self):
        return json.loads(self.platform.control.send("stats"))

    def wait_linked(self, timeout_s, key="linked"):
        deadline = time.monotonic() + timeout_s
        while True:
            s = self.stats()
            if s[key] >= self.n or time.monotonic() > deadline:
                return s
            time.sleep(POLL_S)

    def pids(self):
        out = []
        for rig in self.rigs:
            if rig.daemon_pid:
                out.append(rig.daemon_pid)
                out.extend(children(rig.daemon_pid))
        return out

    def workers(self):
        return {i: tuple(children(r.daemon_pid)) for i, r in enumerate(self.rigs) if r.daemon_pid}

    def shape(self):
        """Sums over the fleet: RSS KiB, threads, descriptors, and the
        workers' descriptors alone."""
        rss = threads = fds = worker_fds = 0
        workers = {p for w in self.workers().values() for p in w}
        for pid in self.pids():
            r, t, f = proc_shape(pid)
            rss, threads, fds = rss + r, threads + t, fds + f
            if pid in workers:
                worker_fds += f
        return {"rss_kib": rss, "threads": threads, "fds": fds, "worker_fds": worker_fds}

    def cpu_ns(self):
        return sum(proc_cpu_ns(p) for p in self.pids())

    def log_size(self):
        """(entries, bytes) of the first daemon's log so far."""
        try:
            with open(self.rigs[0].log.path, "rb") as f:
                text = f.read()
        except OSError:
            return 0, 0
        return text.count(b"[TREL]"), len(text)

    def idle(self, window_s):
        """CPU and memory of the linked, idle fleet over window_s."""
        c0, t0 = self.cpu_ns(), time.monotonic()
        p0 = self.platform_cpu_ns()
        time.sleep(window_s)
        c1, t1 = self.cpu_ns(), time.monotonic()
        p1 = self.platform_cpu_ns()
        out = self.shape()
        out.update(cpu_ms=(c1 - c0) / 1e6, window_s=t1 - t0,
                   platform_cpu_ms=(p1 - p0) / 1e6)
        return out

    def platform_cpu_ns(self):
        return proc_cpu_ns(self.platform.sim_pid)

    def wave(self, down_s, timeout_s):
        """One platform restart: arrivals and what the daemons show."""
        before = self.shape()
        workers0 = self.workers()
        log0 = self.log_size()
        c0, p0 = self.cpu_ns(), self.platform_cpu_ns()
        self.platform.control.send("restart %g" % down_s)
        started = time.monotonic()
        s = self.wait_linked(down_s + timeout_s, key="relinked")
        waited = time.monotonic() - started
        # The links of the last daemons settle (version report, first
        # heartbeat) before the fleet is looked at again.
        time.sleep(3)
        arrivals = json.loads(self.platform.control.send("arrivals"))
        after = self.shape()
        workers1 = self.workers()
        replaced = sum(1 for i, w in workers0.items() if workers1.get(i) != w)
        return {"down_s": down_s, "jitter_s": self.jitter_s, "n": self.n,
                "arrivals": arrivals, "stats": s, "waited_s": waited,
                "before": before, "after": after, "replaced": replaced,
                "cpu_ms": (self.cpu_ns() - c0) / 1e6,
                "platform_cpu_ms": (self.platform_cpu_ns() - p0) / 1e6,
                "log_entries": self.log_size()[0] - log0[0],
                "log_bytes": self.log_size()[1] - log0[1]}

    def stop(self):
        # Every supervisor is told first, so the fleet stops in parallel.
        for rig in self.rigs:
            if rig.daemon and rig.daemon.poll() is None:
                try:
                    rig.daemon.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for rig in self.rigs:
            rig.cleanup()
        if self.platform is not None:
            self.platform.cleanup()
        shutil.rmtree(self.dir, ignore_errors=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(args, say):
    results = {"n": args.daemons, "interval_s": args.interval, "idle": {}, "waves": [],
               "load_start": loadavg(), "started": time.strftime("%Y-%m-%d %H:%M UTC",
                                                                   time.gmtime())}
    tmp = tempfile.mkdtemp(prefix="plug-fleet.")
    try:
        for jitter_s in args.jitter:
            fleet = Fleet(args.plug, args.daemons, jitter_s, args.interval, tmp, say)
            try:
                t = time.monotonic()
                fleet.start()
                say("JITTER=%d: %d daemons started in %.1f s" % (jitter_s, args.daemons,
                                                                 time.monotonic() - t))
                s = fleet.wait_linked(args.link_timeout)
                say("  linked %d/%d after %.1f s" % (s["linked"], args.daemons,
                                                     time.monotonic() - t))
                if s["linked"] < args.daemons:
                    raise RigError("only %d of %d daemons linked" % (s["linked"], args.daemons))
                time.sleep(args.settle)
                idle = fleet.idle(args.window)
                results["idle"][jitter_s] = idle
                say("  idle: %s" % json.dumps(idle))
                for down_s in args.down:
                    w = fleet.wave(down_s, args.wave_timeout)
                    results["waves"].append(w)
                    say("  " + fleet_report.wave_line(w))
                    time.sleep(args.settle)
            finally:
                fleet.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    results["load_end"] = loadavg()
    return results


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--plug", required=True, help="the daemon binary")
    p.add_argument("--daemons", type=int, default=200)
    p.add_argument("--down", type=float, action="append",
                   help="seconds the platform stays down (repeatable; default 0 and 30)")
    p.add_argument("--jitter", type=int, action="append",
                   help="JITTER of every daemon (repeatable; default 0)")
    p.add_argument("--interval", type=int, default=10, help="heartbeat interval handed out")
    p.add_argument("--settle", type=float, default=10, help="seconds before each measurement")
    p.add_argument("--window", type=float, default=30,
                   help="idle measurement window, s; a whole number of heartbeat intervals, "
                        "since the fleet's heartbeats come in step")
    p.add_argument("--link-timeout", type=float, default=180)
    p.add_argument("--wave-timeout", type=float, default=180,
                   help="seconds beyond D to wait for every daemon to link again")
    p.add_argument("--out", required=True, help="report (Markdown)")
    p.add_argument("--svg", required=True, help="plot of the arrivals")
    p.add_argument("--json", help="every figure, for later reports")
    args = p.parse_args()
    args.down = args.down or [0.0, 30.0]
    args.jitter = args.jitter or [0]
    if not all(0 <= j <= 60 for j in args.jitter) or args.daemons < 1:
        p.error("--jitter takes 0..60, --daemons at least 1")

    def say(text):
        print(text, flush=True)

    results = run(args, say)
    for path, text in ((args.out, fleet_report.markdown(results, os.path.basename(args.svg))),
                       (args.svg, fleet_report.svg(results))):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f)
    say("report in %s, plot in %s" % (args.out, args.svg))
    return 0


if __name__ == "__main__":
    sys.exit(main())
