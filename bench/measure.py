#!/usr/bin/env python3
"""Takes the figures of scripts/bench.sh, which installs and builds first.

    bench/measure.py --build build/bench --out FILE [options] SECTION...

Each section (micro, md5, download, size, idle, logvolume) measures the daemon beside
its peer, alternating the two sides round by round and keeping each side's
best round, and writes its part of the report (bench/report.py) to standard
output and to the results file. The services a section needs (nginx with
bench/nginx.conf, mosquitto with bench/mosquitto.conf, the platform
simulator and the daemon through tools/rig.py) run on free ports of
127.0.0.1 with their files in a temporary directory, and are stopped by
process id on every way out.
"""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
from rig import Rig, RigError  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_file(path, mib):
    with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
        for _ in range(mib):
            dst.write(src.read(1 << 20))


def proc_counters(pid):
    """(cpu_ns, wakeups) of a process: the sum over its threads of the time on
    the CPU (first field of schedstat) and of the voluntary context switches
    (each one a sleep the thread was woken from)."""
    cpu = vol = 0
    for tid, (c, v, _) in thread_counters(pid).items():
        cpu += c
        vol += v
    return cpu, vol


def thread_counters(pid):
    """tid -> (cpu_ns, wakeups, wchan) of each thread of a process: where a
    thread sleeps tells which loop of the daemon its wakeups come from."""
    out = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open("%s/%s/schedstat" % (task, tid)) as f:
                cpu = int(f.read().split()[0])
            with open("%s/%s/status" % (task, tid)) as f:
                vol = next(int(line.split()[1]) for line in f
                           if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue
        try:
            with open("%s/%s/wchan" % (task, tid)) as f:
                wchan = f.read().strip() or "?"
        except OSError:
            wchan = "?"
        out[tid] = (cpu, vol, wchan)
    return out


def proc_footprint(pid):
    """(rss_kib, pss_kib, threads, fds) of a process."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            fields[parts[0]] = parts[1]
    return (int(fields["Rss:"]), int(fields["Pss:"]), len(os.listdir("/proc/%d/task" % pid)),
            len(os.listdir("/proc/%d/fd" % pid)))


def worker_of(sup):
    """The supervisor's only child, the worker (None when it has none)."""
    try:
        with open("/proc/%d/task/%d/children" % (sup, sup)) as f:
            kids = f.read().split()
    except OSError:
        return None
    return int(kids[0]) if kids else None


class Bench:
    def __init__(self, args, out):
        self.a = args
        self.say = out.say
        self.b = args.build
        self.tmp = tempfile.mkdtemp(prefix="plug-bench.")
        os.chmod(self.tmp, 0o755)
        self.started = []
        self.rigs = []

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        self.started.append(proc)
        return proc

    def stop_all(self):
        for rig in self.rigs:
            rig.stop()
        for proc in self.started:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.started:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def config(self, name, **values):
        """bench/NAME with @KEY@ replaced, written into the temporary directory."""
        with open(os.path.join(HERE, name)) as f:
            text = f.read()
        for key, value in values.items():
            text = text.replace("@%s@" % key, str(value))
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def measure(self, *argv):
        """(wall_s, maxrss_kib) of a command run under runstat; fails when it does."""
        res = subprocess.run([self.b + "/runstat", *argv], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        lines = [l for l in res.stderr.splitlines() if l.startswith("runstat ")]
        if not lines or not lines[-1].endswith(" status=0"):
            raise RuntimeError("failed: %s (%s)" % (" ".join(argv), lines[-1] if lines else ""))
        fields = dict(f.split("=", 1) for f in lines[-1].split()[1:])
        return float(fields["wall_s"]), int(fields["maxrss_kib"])

    def micro(self):
        self.say("## Benchmarks (plug_bench)", "", "```")
        proc = subprocess.Popen([self.b + "/plug_bench",
                                 "--benchmark_min_time=%s" % self.a.micro_min_time],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in proc.stdout:
            self.say(line.rstrip("\n"))
        if proc.wait() != 0:
            raise RuntimeError("plug_bench failed")
        self.say("```", "")

    def md5(self):
        mib, path = self.a.mib, os.path.join(self.tmp, "md5.bin")
        make_file(path, mib)
        subprocess.run(["md5sum", path], stdout=subprocess.DEVNULL, check=True)  # page cache
        want = md5_of(path)
        got = subprocess.run([self.b + "/plug_tool", "md5", path], stdout=subprocess.PIPE,
                             text=True, check=True).stdout.split(" ")[0].strip()
        if want != got:
            raise RuntimeError("md5 mismatch: %s %s" % (want, got))
        sums, plugs = [], []
        for _ in range(self.a.rounds):
            sums.append(self.measure("md5sum", path)[0])
            plugs.append(self.measure(self.b + "/plug_tool", "md5", path)[0])
        self.say(*report.md5(mib, self.a.rounds, min(sums), min(plugs)))
        os.remove(path)

    def start_nginx(self, root):
        port, ndir = free_port(), os.path.join(self.tmp, "nginx")
        os.makedirs(ndir)
        conf = self.config("nginx.conf", DIR=ndir, PORT=port, ROOT=root)
        self.start(["nginx", "-p", ndir, "-c", conf, "-e", ndir + "/error.log"])
        wait_port(port)
        return port

    def download(self):
        mib, rounds = self.a.mib, self.a.rounds
        small_mib = max(mib // 16, 2)
        www, out = os.path.join(self.tmp, "www"), os.path.join(self.tmp, "out.bin")
        os.makedirs(www)
        os.chmod(www, 0o755)
        make_file(www + "/big.bin", mib)
        make_file(www + "/small.bin", small_mib)
        port = str(self.start_nginx(www))
        plug = [self.b + "/plug_tool", "download", "127.0.0.1", port]
        bare = [self.b + "/bare_download", "127.0.0.1", port, "/big.bin", out]
        tools = {"curl": ["curl", "-s", "-o", out, "http://127.0.0.1:%s/big.bin" % port],
                 "bare": bare, "bare32": bare + ["32768"], "plug": plug + ["/big.bin", out]}
        # One checked download per tool before timing.
        want = md5_of(www + "/big.bin")
        for name, fault in (("plug", "download corrupt"), ("bare", "bare download corrupt")):
            subprocess.run(tools[name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not os.path.exists(out) or md5_of(out) != want:
                raise RuntimeError(fault)
        walls = {name: [] for name in tools}
        peaks = {name: [] for name in tools}
        for _ in range(rounds):
            for name, argv in tools.items():
                if os.path.exists(out):
                    os.remove(out)
                wall, rss = self.measure(*argv)
                walls[name].append(wall)
                peaks[name].append(rss)
        os.remove(out)
        small_peak = self.measure(*plug, "/small.bin", out)[1]
        os.remove(out)
        self.say(*report.download(mib, rounds, small_mib, {n: min(w) for n, w in walls.items()},
                                  {n: max(p) for n, p in peaks.items()}, small_peak))

    def stripped_size(self, strip, binary):
        path = os.path.join(self.tmp, "stripped")
        shutil.copyfile(binary, path)
        subprocess.run([strip, path], check=True)
        return os.path.getsize(path)

    def size(self):
        native = self.stripped_size("strip", self.b + "/plug")
        armhf = None
        if self.a.armhf:
            armhf = self.stripped_size("arm-linux-gnueabihf-strip", self.a.armhf)
        self.say(*report.size(os.uname().machine, native, armhf))

    def idle(self):
        if not os.path.isfile(self.a.sim):
            self.say("## Idle footprint", "", "not measured: no platform simulator at %s" % self.a.sim, "")
            return
        # The peer: a local broker and a subscriber with a 5 s keep-alive.
        mq_port = free_port()
        self.start(["mosquitto", "-c", self.config("mosquitto.conf", PORT=mq_port)])
        wait_port(mq_port)
        sub = self.start(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mq_port), "-k", "5",
                          "-t", "plug/bench"], stdout=subprocess.DEVNULL).pid
        # The daemon as it ships (the gateway build) against the simulator,
        # which hands out a 5 s heartbeat.
        sup, rig = self.start_daemon()
        time.sleep(self.a.settle)
        worker = worker_of(sup)
        if worker is None:
            raise RuntimeError("the daemon has no worker; its log:\n" + rig.log.text()[-2000:])

        def beats():
            rig.events.poll()
            return rig.events.count("heartbeat")
        pids = (sup, worker, sub)
        hb0, c0, t0 = beats(), [proc_counters(p) for p in pids], thread_counters(worker)
        time.sleep(self.a.window)
        c1, t1 = [proc_counters(p) for p in pids], thread_counters(worker)
        if worker_of(sup) != worker:
            raise RuntimeError("the worker was replaced during the window")
        hb1 = beats()
        footprints = [proc_footprint(p) for p in pids]
        self.say(*report.idle(self.a.window, hb1 - hb0, list(zip(c0, c1)), footprints, t0, t1))

    def logvolume(self):
        """The log an idle linked daemon writes, in each form, with and
        without --quiet: the bytes of its output over the window after it
        settled, against the simulator's 5 s heartbeat."""
        rows = []
        for form in ("console", "journal", "plain"):
            for quiet in (False, True):
                args = ["--log", form] + (["--quiet"] if quiet else [])
                _, rig = self.start_daemon(self.b + "/plug", args)
                time.sleep(self.a.settle)
                size0 = os.path.getsize(rig.log.path)
                rig.events.poll()
                hb0 = rig.events.count("heartbeat")
                time.sleep(self.a.window)
                size1 = os.path.getsize(rig.log.path)
                rig.events.poll()
                rows.append((form, quiet, size1 - size0, rig.events.count("heartbeat") - hb0))
                rig.stop()
        self.say(*report.log_volume(self.a.window, rows))

    def start_daemon(self, plug="build/gateway-host/plug", extra=()):
        """Starts the simulator and the gateway build through the rig;
        (supervisor pid, the rig)."""
        rig = Rig(plug, sim=self.a.sim, pin="123456",
                  key="0123456789abcdef", sn="BENCH-0001",
                  sim_args=["--interval", "5", "--status-every", "0", "--quiet"],
                  daemon_args=["-m", "0200c0a80001", "-v", "V1.0.0", "-s", "BENCH-0001"]
                  + list(extra),
                  workdir=os.path.join(self.tmp, "rig%d" % len(self.rigs)))
        self.rigs.append(rig)
        rig.start()
        return rig.daemon_pid, rig


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True, help="build directory of the bench preset")
    p.add_argument("--out", required=True, help="results file")
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--settle", type=float, default=20)
    p.add_argument("--window", type=float, default=60)
    p.add_argument("--micro-min-time", default="0.5")
    p.add_argument("--sim", default="tools/platform_sim.py")
    p.add_argument("--armhf", default="", help="the armhf gateway binary, when it was built")
    p.add_argument("sections", nargs="+", choices=("micro", "md5", "download", "size", "idle",
                                                  "logvolume"))
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    out = report.Report(args.out)
    bench = Bench(args, out)
    try:
        for section in args.sections:
            getattr(bench, section)()
    except (RuntimeError, RigError, subprocess.CalledProcessError) as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        bench.stop_all()
        out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
