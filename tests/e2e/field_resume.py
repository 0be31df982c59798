"""The field figure of resumed downloads: how long a 4 MiB plug-in takes to
verify on a link of 32 KiB/s (about 128 s for the file) that resets every
connection after 20, 60 or 120 s, as mobile and DSL links drop.  The real
daemon against the platform simulator (through the rig), the file from a
private nginx, the link acted out by the impairment relay (netimpair.Relay
with a rate and a reset time) in a network and mount namespace of each
run's own, so the daemon's fixed files under /tmp are the run's own and the
runs go side by side.

A measurement, not a test: it prints one line per reset period,
"field_resume {...}" with the period, whether the file verified, the
seconds from the upgrade command to the report and the connections the
download took, and exits 0 whatever the outcome.  Needs root (namespaces)
and nginx.

    python3 tests/e2e/field_resume.py [--periods 20,60,120] [--mib 4] [--rate 32768]
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import signal
import sys
import time

import e2e_harness as h
import netimpair
import nginx_server

# The download's total limit is 30 minutes: a run that has not verified by
# then never will.
RUN_LIMIT_S = 31 * 60


def one_run(period_s, size, rate_bps):
    """One reset period, in the calling process (which it moves into a
    namespace of its own); returns the figure as a dict."""
    netimpair.enter_namespace(keep=(h.SOURCE_DIR, h.PLUG_BINARY))
    rig = h.Rig(h.PLUG_BINARY, emulator=h.PLUG_EMULATOR, pin=h.PIN, key=h.KEY, sn=h.SN,
                daemon_args=["--mac", h.MAC_TEXT, "--ver", h.VERSION],
                sim_args=["--status-every", "0", "--interval", str(h.INTERVAL_S),
                          "--token", h.TOKEN, "--upgrade-token", h.UPGRADE_TOKEN])
    nginx = relay = None
    try:
        ports = rig.start_sim([])
        root = os.path.join(rig.dir, "www")
        os.makedirs(root)
        data = os.urandom(size)
        with open(os.path.join(root, "plug.bin"), "wb") as f:
            f.write(data)
        nginx = nginx_server.Nginx(rig.dir, root)
        relay = netimpair.Relay("127.0.0.2", ("127.0.0.1", nginx.port), down_bps=rate_bps,
                                reset_s=period_s)
        rig.start_daemon(conf=rig.write_conf(pin=h.PIN, key=h.KEY, port=ports["login"]))
        rig.events.wait("linked", 30)
        rig.log.wait(r"dev_version_report done", 10)
        time.sleep(1)
        ev_at = rig.events.end()
        started = time.monotonic()
        rig.control.send("upgrade url=http://%s:%d/plug.bin fileMD5=%s fileLength=%d"
                         % (relay.host, relay.port, hashlib.md5(data).hexdigest(), size))
        _, report = rig.events.wait("upgrade_report", RUN_LIMIT_S, after=ev_at)
        took_s = time.monotonic() - started
        return {"reset_every_s": period_s, "verified": report["result"] == 1,
                "seconds": round(took_s, 1), "connections": len(nginx.access_log()),
                "resets": relay.resets}
    finally:
        if relay is not None:
            relay.close()
        if nginx is not None:
            nginx.stop()
        rig.stop()
        rig.cleanup()


def _child(args):
    period_s, size, rate_bps = args
    # A run that is ended still stops its nginx, relay, daemon and simulator.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return one_run(period_s, size, rate_bps)
    except Exception as exc:  # the figure says what went wrong
        return {"reset_every_s": period_s, "error": str(exc)[:300]}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--periods", default="20,60,120", help="reset periods, seconds")
    ap.add_argument("--mib", type=int, default=4, help="plug-in size, MiB")
    ap.add_argument("--rate", type=int, default=32 * 1024, help="link rate, bytes per second")
    a = ap.parse_args(argv)
    periods = [float(p) for p in a.periods.split(",")]
    size = a.mib * 1024 * 1024
    # One process per run: each enters a namespace of its own.
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(len(periods), maxtasksperchild=1) as pool:
        for figure in pool.imap(_child, [(p, size, a.rate) for p in periods]):
            figure.update(mib=a.mib, rate_bps=a.rate)
            print("field_resume %s" % json.dumps(figure, sort_keys=True), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
