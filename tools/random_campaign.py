"""The random campaign: the simulator plays seeded random platform behaviour
(platform_random.py) against one daemon, started by the rig, for a given
time while the rules of the cycle (platform_random.CycleChecker, on the
timings of cycle_rules.py) are checked on the simulator's events as they
come, and on the daemon's log at the end.  A broken rule prints the seed,
the rule, the events and the log, and fails.

Run on its own, or through the rig's command line, whose `random` command
hands over to this program:

    random_campaign.py --plug build/dev/plug [--emulator CMD] [--seed N]
                       [--duration S] [--upgrades] [--workdir DIR]
                       [-- SIMULATOR OPTIONS...]
    rig.py random ... (the same options)

Exit status 0 when no rule broke, 1 otherwise (and 2 for a wrong command
line).
"""

import argparse
import random
import sys
import time

from platform_random import CycleChecker
from rig import POLL_S, Rig, RigError, catch_stop_signals

# The events whose counts the campaign prints, to show what the play reached.
COVERED = ("login", "linked", "heartbeat", "version_report", "management_pack_ack",
           "bissness_pack_ack", "disconnect", "drop", "reset", "protocol_error")


def add_arguments(parser):
    """The options of the campaign."""
    parser.add_argument("--plug", required=True, help="the daemon binary")
    parser.add_argument("--emulator", help="command prefix that runs the binary")
    parser.add_argument("--seed", type=int, help="default: a random one, printed")
    parser.add_argument("--duration", type=float, default=300, help="seconds (default 300)")
    parser.add_argument("--upgrades", action="store_true",
                        help="also upgrade commands that download (the daemon's fixed /tmp "
                        "files)")
    parser.add_argument("--workdir", help="keep the files in this directory")


def _watch(rig, checker, duration_s):
    """Feeds the checker while the run lasts; the first broken rule, or why
    the run ended early, or None."""
    seen = 0

    def take_events():
        nonlocal seen
        rig.events.poll()
        for ev in rig.events.items[seen:]:
            checker.feed(ev)
        seen = len(rig.events.items)

    failure = None
    try:
        rig.start()
        deadline = time.monotonic() + duration_s
        while failure is None and time.monotonic() < deadline:
            take_events()
            checker.at(time.time())
            if checker.violations:
                failure = checker.violations[0]
            elif rig.daemon.poll() is not None:
                failure = "the daemon ended with status %s" % rig.daemon.returncode
            elif rig.sim.poll() is not None:
                failure = "the simulator ended with status %s" % rig.sim.returncode
            time.sleep(POLL_S * 2)
    except KeyboardInterrupt:
        failure = "interrupted"
    except RigError as exc:
        failure = str(exc)
    finally:
        rig.stop()
    take_events()
    return failure


def _played(events):
    """How often the simulator played each kind of line (`set` lines by the
    setting they change)."""
    played = {}
    for ev in events:
        if ev["event"] == "random":
            word = ev["line"].split()[0] if ev["line"].split()[0] != "set" else \
                " ".join(ev["line"].split()[:2])
            played[word] = played.get(word, 0) + 1
    return played


def run(opts, sim_args):
    """One campaign with the options of add_arguments(); the exit status."""
    seed = opts.seed if opts.seed is not None else random.SystemRandom().randrange(1, 2 ** 31)
    extra = ["--random", str(seed), "--quiet"] + (["--random-upgrades"] if opts.upgrades else [])
    rig = Rig(opts.plug, emulator=opts.emulator, sim_args=extra + list(sim_args),
              workdir=opts.workdir, stream=False)
    checker = CycleChecker()
    print("rig random: seed %d, %g s" % (seed, opts.duration), flush=True)
    failure = _watch(rig, checker, opts.duration)
    checker.log(rig.log.text())
    if failure is None and checker.violations:
        failure = checker.violations[0]
    played = _played(rig.events.items)
    print("rig random: seed %d played %d lines: %s" % (
        seed, sum(played.values()), ", ".join("%s %d" % kv for kv in sorted(played.items()))))
    print("rig random: events: %s" % ", ".join(
        "%s %d" % (n, checker.counts.get(n, 0)) for n in COVERED), flush=True)
    if failure is not None:
        sys.stderr.write("rig random: seed %d: %s\n" % (seed, failure))
        for more in checker.violations[1:10]:
            sys.stderr.write("  also: %s\n" % more)
        sys.stderr.write("---- events\n%s\n---- daemon log\n%s\n" % (
            rig.events.tail(80), rig.log.text()[-6000:]))
    rig.cleanup()
    return 1 if failure else 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    sim_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, sim_args = argv[:at], argv[at + 1:]
    p = argparse.ArgumentParser(prog="random_campaign.py", description=__doc__.split("\n")[0])
    add_arguments(p)
    opts = p.parse_args(argv)
    catch_stop_signals()
    return run(opts, sim_args)


if __name__ == "__main__":
    sys.exit(main())
