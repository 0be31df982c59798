"""How the real daemon recovers when the platform misbehaves: one table of
scenarios, platform action x phase -> expected recovery.

Each row starts its own rig (simulator and daemon), brings the daemon to a
phase, makes the platform misbehave there and checks the recovery the
daemon's rules prescribe:

- LINK_STAYS: the link survives; heartbeats go on, no connection ends.
- AT_ONCE: the same worker starts over with a new login at once (a failure
  in the login or link phase).
- AFTER_PAUSE: the same worker starts over after the 10 s pause (a failure
  in the run phase).
- SAME_WORKER: the same worker links again, by whichever way (the failure
  falls between two phases, or the path is long).
- NEW_WORKER: the worker ends and the supervisor's next worker links.
- LOGIN_REFUSED: the login is refused; the worker waits on the login
  connection and never tries to link.
- LINKS_ONCE: the platform answers oddly but correctly; the worker links
  once, with the link_ack's interval, and runs.

The exact pauses, resend counts and watchdog limits are checked in
compressed time by the in-process cycle tests; here they are only the
bounds of each wait, and AT_ONCE / AFTER_PAUSE tell the two apart.  After
every row the strict simulator must have found no protocol error, and
only the expected number of workers may have logged.

One CTest test per row: `python3 -m unittest test_scenarios.ScenarioTest.test_<row>`.
"""

import time
import unittest

from e2e_harness import E2ETestCase, INTERVAL_S
import cycle_rules as rules  # noqa: E402 (tools/ is on the path once e2e_harness is in)
from cycle_rules import (CYCLE_PAUSE_S, LINK_ATTEMPTS, LINK_ATTEMPT_PAUSE_S,  # noqa: E402
                         LOGIN_RESEND_S, WORKER_RESTART_S)

WATCHDOG_S = rules.watchdog_limit_s(INTERVAL_S)
SLACK_S = 4               # start-up, scheduling, sanitizer slowness

LINK_STAYS, AT_ONCE, AFTER_PAUSE, SAME_WORKER, NEW_WORKER, LOGIN_REFUSED, LINKS_ONCE = (
    "link stays", "new login at once", "new login after pause", "same worker links again",
    "new worker links", "login refused", "links once")


class Row:
    """One scenario.  `setup`: simulator commands before the daemon starts;
    `phase`: where the action happens ("login": the login request came,
    "link": the link request came, "start": the daemon's start, "linked": right at the link, "run": a
    heartbeat was acknowledged); `action`: the platform's misbehaviour;
    `restore`: commands that let it behave again, sent right after the
    action (after the connection has gone, for the stalled link, whose
    watchdog needs the missing acks); `logs`: daemon log entries the action
    must lead to (a pattern, or (pattern, exact count)); `within`: bound of the recovery.  A row of the "start"
    phase misbehaves through its setup alone and is watched from the start."""

    def __init__(self, name, phase, action, expect, within, setup=(), restore=(), logs=(),
                 pin=None):
        self.name, self.phase, self.action, self.expect = name, phase, action, expect
        self.within, self.setup, self.restore, self.logs = within, setup, restore, logs
        self.pin = pin


AFTER_PAUSE_S = CYCLE_PAUSE_S + 2 * SLACK_S
ROWS = [
    # The run phase: a lost connection is a network error, the pause follows.
    Row("run_drop", "run", ["drop"], AFTER_PAUSE, AFTER_PAUSE_S, logs=[r"^net error reconnect"]),
    Row("run_reset", "run", ["reset"], AFTER_PAUSE, AFTER_PAUSE_S,
        logs=[r"^net error reconnect"]),
    # The connection ends inside a frame (4 bytes of a heartbeat_ack).
    Row("run_mid_frame", "run", ["raw CCDD0200", "drop"], AFTER_PAUSE, AFTER_PAUSE_S,
        logs=[r"^net error reconnect"]),
    # No heartbeat acks: the watchdog ends the connection, the pause follows.
    Row("run_stall", "run", ["hb-ack off"], AFTER_PAUSE, WATCHDOG_S + AFTER_PAUSE_S,
        restore=["hb-ack on"], logs=[r"^heart beep error"]),
    # Bytes holding no frame and broken packets: dropped or answered with
    # code 11 (checked below); the link stays.
    Row("run_garbage", "run", ["garbage 3000", "bad-checksum mgmt", "bad-padding 200",
                               "bad-checksum business", "raw DDCC0B0000", "business hello"],
        LINK_STAYS, 2 * INTERVAL_S + SLACK_S),
    # A header announcing more than any buffer, without the body: what
    # follows may be lost until the watchdog ends the connection.
    Row("run_overlong", "run", ["overlong 2048 partial"], SAME_WORKER,
        WATCHDOG_S + INTERVAL_S + AFTER_PAUSE_S),
    # The platform orders a disconnect: the worker ends (status 255, after
    # the two lines in this order), the supervisor starts the next one. The
    # one home of the forced disconnect: an end of the process.
    Row("run_force_disconnect", "run", ["force-disconnect"], NEW_WORKER,
        WORKER_RESTART_S + 2 * SLACK_S + 5,
        logs=[r"^force disconnect exit !!!!!", r"^########exit at \[cb_handle\]",
              r"^\*+orvane abort exit\.\*+"]),
    # The connection ends right at the link, before or after the run phase
    # begins: either recovery is right.
    Row("linked_drop", "linked", ["drop"], SAME_WORKER, AFTER_PAUSE_S),
    # A link_ack with an error code: a new login at once.
    Row("link_error", "start", [], AT_ONCE, 5 + SLACK_S, setup=["link-fail 7"],
        logs=[r"^link ack error", r"^link_status failed !"]),
    # The link connection closes before the link_ack: a new login at once.
    Row("link_drop", "link", ["drop"], AT_ONCE, 5 + SLACK_S, setup=["set link_ack off"],
        restore=["set link_ack on"], logs=[r"^link_status failed !"]),
    # Garbage, a login_ack too short to name a link server, then the login
    # connection closes: the worker knows no link server, its five link
    # attempts fail, and it logs in again.
    Row("login_drop", "login", ["garbage 500", "frame kind=11 opt=0000 plain=0000", "drop"],
        AT_ONCE, LINK_ATTEMPTS * LINK_ATTEMPT_PAUSE_S + 2 * SLACK_S, setup=["set login_ack off"],
        restore=["set login_ack on"],
        logs=[(r"^mTcpConnectServer->Init\(\) error", LINK_ATTEMPTS), r"^link_status failed !"]),
    # No login_ack at all: the request is repeated after 60 s.
    Row("login_unanswered", "login", [], SAME_WORKER, LOGIN_RESEND_S + 2 * SLACK_S + 5,
        setup=["set login_ack off"], restore=["set login_ack on"]),
    # A wrong PIN: login_ack with code 1, no link attempt.
    Row("login_wrong_pin", "start", [], LOGIN_REFUSED, 4, pin="11112222",
        logs=[r"^login ack error"]),
    # A slow platform answers each login twice (it took the resent login
    # for a new one) and the link_service only 0.6 s late.  Only a kind-11
    # frame on the link connection is a link_ack: the second login_ack is
    # dropped, the link waits for the real link_ack, and the heartbeat
    # interval is the one it names, not bytes of the link token.
    Row("login_ack_twice", "start", [], LINKS_ONCE, 3 * INTERVAL_S + 2 * SLACK_S,
        setup=["set login_ack_repeat 2", "set link_ack_delay 0.6"]),
]


class ScenarioTest(E2ETestCase):
    def reach(self, row):
        """Brings the daemon to the row's phase; returns the worker's pid
        when it is known."""
        if row.phase == "start":
            return None
        if row.phase == "login":
            self.events.wait("login", 10)
            return None
        if row.phase == "link":
            self.events.wait("link_service", 15)
            return None
        if row.phase == "linked":
            self.events.wait("linked", self.LINK_TIMEOUT_S)
            return None
        _, pid = self.link_up()
        self.events.wait("tx", INTERVAL_S + SLACK_S, name="heartbeat_ack")
        return pid

    def run_row(self, row):
        for line in row.setup:
            self.cmd(line)
        supervisor = self.start_daemon(**({"pin": row.pin} if row.pin else {}))
        pid = self.reach(row)
        ev_at, log_at = (0, 0) if row.phase == "start" else self.mark()
        for line in row.action:
            self.cmd(line)
        if row.name != "run_stall":
            for line in row.restore:
                self.cmd(line)
        getattr(self, "expect_" + row.expect.replace(" ", "_"))(row, ev_at, log_at)
        for pattern in row.logs:
            pattern, count = pattern if isinstance(pattern, tuple) else (pattern, None)
            entry = self.log.wait(pattern, 5, after=log_at)
            if count is not None:
                self.assertEqual(len(self.log.find(pattern, after=log_at, pid=entry.pid)), count,
                                 pattern)
        workers = self.log.pids() - {supervisor}
        self.assertEqual(len(workers), 2 if row.expect == NEW_WORKER else 1,
                         "workers that logged: %s" % sorted(workers))
        if pid is not None and row.expect != NEW_WORKER:
            self.assertEqual(workers, {pid})

    def relinked(self, row, ev_at, log_at):
        """Waits for the new link (after the action) and the version report."""
        linked, _ = self.link_up(ev_at, log_at, timeout=row.within)
        return linked

    def expect_link_stays(self, row, ev_at, log_at):
        self.events.wait("management_pack_ack", 10, after=ev_at, code=11)
        self.events.wait("bissness_pack_ack", 10, after=ev_at, code=11)
        self.events.wait_count("heartbeat", 2, row.within, after=ev_at, ok=True, settle_s=0)
        self.assertFalse(self.events.find("disconnect", after=ev_at), "a connection ended")

    def expect_new_login_at_once(self, row, ev_at, log_at):
        failed = self.log.wait(r"^link_status failed !", row.within, after=log_at)
        _, login = self.events.wait("login", 5 + SLACK_S, after=ev_at)
        self.assertLess(login["t"] - failed.t, CYCLE_PAUSE_S - rules.STAMP_SLACK_S, "not at once")
        self.relinked(row, ev_at, log_at)

    def expect_new_login_after_pause(self, row, ev_at, log_at):
        at_gone, gone = self.events.wait("disconnect", row.within, after=ev_at, server="link")
        if row.name == "run_stall":
            # Heartbeats went on while their acks were missing.
            beats = [i for i, _ in self.events.find("heartbeat", after=ev_at) if i < at_gone]
            self.assertGreaterEqual(len(beats), 2, "heartbeats while the acks were missing")
            for line in row.restore:
                self.cmd(line)
        _, login = self.events.wait("login", CYCLE_PAUSE_S + 2 * SLACK_S, after=ev_at)
        self.assertGreaterEqual(login["t"] - gone["t"], CYCLE_PAUSE_S - rules.STAMP_SLACK_S,
                                "no pause")
        self.link_up(ev_at, log_at)
        self.events.wait("heartbeat", INTERVAL_S + SLACK_S, after=ev_at, ok=True)

    def expect_same_worker_links_again(self, row, ev_at, log_at):
        if row.name == "run_overlong":
            # Heartbeats must still be acknowledged at the end, whether the
            # link survived or was rebuilt.
            time.sleep(WATCHDOG_S + 1)
            at = self.events.end()
            self.events.wait("tx", row.within, after=at, name="heartbeat_ack")
            return
        self.relinked(row, ev_at, log_at)

    def expect_new_worker_links(self, row, ev_at, log_at):
        self.events.wait("disconnect", 5, after=ev_at, server="link")
        # Nothing is sent in answer to the forced disconnect.
        for kind in ("management_pack_ack", "bissness_pack_ack", "management_pack_up"):
            self.assertFalse(self.events.find(kind, after=ev_at), kind)
        # The worker says why, then where it exits, and ends with status 255.
        said = self.log.wait(r"^force disconnect exit !!!!!", 5, after=log_at)
        self.log.wait(r"^########exit at \[cb_handle\]", 5, after=said.index, pid=said.pid)
        self.log.wait(r"^worker %d ended: exit status 255" % said.pid, row.within, after=log_at)
        self.relinked(row, ev_at, log_at)

    def expect_login_refused(self, row, ev_at, log_at):
        _, login = self.events.wait("login", 10)
        self.assertFalse(login["pin_ok"])
        self.events.wait("tx", 5, name="login_ack", code=1)
        # The login is repeated only after 60 s; until then the worker stays
        # on the login connection and never tries to link.
        self.assertRaises(AssertionError, self.events.wait, "disconnect", row.within,
                          after=ev_at)
        self.assertFalse(self.events.find("connect", server="link"))
        self.assertFalse(self.log.find(r"^quit login_status"))
        self.assertEqual(len(self.events.find("login")), 1)


    def expect_links_once(self, row, ev_at, log_at):
        self.events.wait("linked", self.LINK_TIMEOUT_S)
        done = self.log.wait(r"dev_version_report done", 10)
        self.assertEqual(self.events.count("tx", name="login_ack", code=0), 2,
                         "the platform did not answer the login twice")
        # One interval was taken, the link_ack's: no other kind-11 frame
        # was read as a link_ack.
        intervals = [e.message for e in self.log.find(r"link ack heartbeep interval")]
        self.assertEqual(intervals, ["link ack heartbeep interval %d\n" % INTERVAL_S])
        # The version report went out only after the link_ack, which came
        # 0.6 s after the link_service.
        _, link = self.events.wait("link_service", 5)
        at_ack, ack = self.events.wait("tx", 5, name="link_ack", code=0)
        self.assertGreaterEqual(ack["t"] - link["t"], 0.5)
        at_report, _ = self.events.wait("version_report", 5)
        self.assertGreater(at_report, at_ack, "version report before the link_ack")
        self.log.wait(r"^descrypt succ", 5, pid=done.pid)
        # Heartbeats at the link_ack's interval.
        beats = self.events.wait_count("heartbeat", 2, row.within, ok=True, settle_s=0)
        self.assertTrue(rules.heartbeat_on_time(beats[1]["gap_s"], INTERVAL_S),
                        "heartbeats %ss apart" % beats[1]["gap_s"])
        # One login connection, one link, nothing ended.
        for server in ("login", "link"):
            self.assertEqual(self.events.count("connect", server=server), 1, server)
        self.assertEqual(self.events.count("linked"), 1)
        self.assertFalse(self.events.find("disconnect", server="link"))


def _add_rows():
    for row in ROWS:
        def test(self, row=row):
            self.run_row(row)
        test.__doc__ = "%s in the %s phase -> %s" % (row.name, row.phase, row.expect)
        setattr(ScenarioTest, "test_" + row.name, test)


_add_rows()


if __name__ == "__main__":
    unittest.main()
