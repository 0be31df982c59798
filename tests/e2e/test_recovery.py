"""How the real daemon recovers: a forced disconnect and the supervisor's
restart, the worker's end with its supervisor, a failed link and the
immediate new login, an unreachable link server, a connection lost while
logging in, a login server that closes right after its login_ack, a
dropped connection and the new login 10 s later, the heartbeat watchdog,
and a wrong PIN."""

import os
import signal
import socket
import time
import unittest

from e2e_harness import E2ETestCase, INTERVAL_S

# The supervisor starts a new worker 3 s after the old one ended; the run
# phase waits 10 s after a network failure before it logs in again.
RESTART_S = 3
RUN_PAUSE_S = 10
# What a loaded machine may add to a pause of the daemon.
SLACK_S = 3


class ForceDisconnectTest(E2ETestCase):
    def test_worker_exits_and_supervisor_starts_a_new_one(self):
        supervisor = self.start_daemon()
        _, pid = self.link_up()
        ev_at, log_at = self.mark()
        self.cmd("force-disconnect")
        self.log.wait(r"^force disconnect exit !!!!!", 5, after=log_at, pid=pid)
        self.log.wait(r"^########exit at \[cb_handle\]", 5, after=log_at, pid=pid)
        _, gone = self.events.wait("disconnect", 5, after=ev_at, server="link")
        # Nothing is sent in answer to the forced disconnect.
        for kind in ("management_pack_ack", "bissness_pack_ack", "management_pack_up"):
            self.assertFalse(self.events.find(kind, after=ev_at), kind)

        restart = self.log.wait(r"^\*+orvane abort exit\.\*+", RESTART_S + SLACK_S,
                                after=log_at)
        self.assertEqual(restart.pid, supervisor)
        _, login = self.events.wait("login", RESTART_S + SLACK_S + 5, after=ev_at)
        self.assertGreaterEqual(login["t"] - gone["t"], RESTART_S - 0.5)
        self.assertLessEqual(login["t"] - gone["t"], RESTART_S + SLACK_S)
        _, new_pid = self.link_up(ev_at, log_at)
        self.assertNotIn(new_pid, (pid, supervisor))


def process_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return False
    return state not in ("Z", "X")


class SupervisorEndTest(E2ETestCase):
    def test_worker_ends_with_its_supervisor(self):
        supervisor = self.start_daemon()
        _, pid = self.link_up()
        ev_at, _ = self.mark()
        os.kill(supervisor, signal.SIGKILL)
        self.daemon.wait(timeout=5)
        self.events.wait("disconnect", 5, after=ev_at, server="link")
        deadline = time.monotonic() + 5
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(pid), "the worker outlived its supervisor")
        # Nobody is left to start a new worker.
        self.assertRaises(AssertionError, self.events.wait, "connect", RESTART_S + 1,
                          after=ev_at)


class LinkErrorTest(E2ETestCase):
    def test_link_ack_error_leads_to_an_immediate_new_login(self):
        self.cmd("link-fail 7")
        self.start_daemon()
        at_fail, failed = self.events.wait("tx", 15, name="link_ack", code=7)
        self.log.wait(r"^link ack error", 5)
        first_fail = self.log.wait(r"^link_status failed !", 5)
        # No 10 s pause in the link phase: the next login follows at once.
        _, login = self.events.wait("login", 5, after=at_fail)
        self.assertLess(login["t"] - failed["t"], 1 + SLACK_S)
        _, pid = self.link_up(at_fail, first_fail.index)
        self.assertEqual(pid, first_fail.pid, "the same worker logs in again")
        self.assertEqual(len(self.events.find("connect", server="login")), 2)


def closed_port():
    """A loopback port on which nobody listens (just freed by the system)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class LinkUnreachableTest(E2ETestCase):
    # Connection attempts to the link server and the pause after each.
    ATTEMPTS = 5
    ATTEMPT_PAUSE_S = 5

    def test_five_attempts_then_a_new_login(self):
        self.cmd("set advertise_port %d" % closed_port())
        self.start_daemon()
        at_ack, ack = self.events.wait("tx", 15, name="login_ack", code=0)
        failed = self.log.wait(r"^link_status failed !",
                               self.ATTEMPTS * self.ATTEMPT_PAUSE_S + 2 * SLACK_S)
        self.cmd("set advertise_port 0")
        self.assertEqual(len(self.log.find(r"^mTcpConnectServer->Init\(\) error",
                                           pid=failed.pid)), self.ATTEMPTS)
        waited = failed.t - ack["t"]
        self.assertGreaterEqual(waited, self.ATTEMPTS * self.ATTEMPT_PAUSE_S - 1)
        _, login = self.events.wait("login", 5, after=at_ack)
        self.assertLess(login["t"] - failed.t, 1 + SLACK_S)
        _, pid = self.link_up(at_ack, failed.index)
        self.assertEqual(pid, failed.pid)


class LoginDroppedTest(E2ETestCase):
    def test_connection_lost_while_logging_in(self):
        # No login_ack: the daemon sits in the login phase when the
        # connection goes. It then knows no link server, so its five link
        # attempts fail, and it starts over with a new login.
        self.cmd("set login_ack off")
        self.start_daemon()
        self.events.wait("login", 10)
        ev_at, log_at = self.mark()
        self.cmd("drop")
        failed = self.log.wait(r"^link_status failed !",
                               LinkUnreachableTest.ATTEMPTS * LinkUnreachableTest.ATTEMPT_PAUSE_S
                               + 2 * SLACK_S, after=log_at)
        self.assertEqual(len(self.log.find(r"^mTcpConnectServer->Init\(\) error",
                                           after=log_at)), LinkUnreachableTest.ATTEMPTS)
        self.cmd("set login_ack on")
        _, pid = self.link_up(ev_at, failed.index)
        self.assertEqual(pid, failed.pid)
        self.assertFalse(self.events.find("connect", server="link", after=ev_at)[1:])


class LoginHandOverCloseTest(E2ETestCase):
    def sim_args(self):
        return ["--close-after", "login_ack"]

    def test_links_although_the_login_server_closes_after_its_ack(self):
        # The close of a connection the daemon is leaving anyway is no
        # network error: it links on the first login, without a restart.
        self.start_daemon()
        at_ack, _ = self.events.wait("tx", 15, name="login_ack", code=0)
        self.events.wait("drop", 5, after=at_ack, closed_after="login_ack")
        _, pid = self.link_up()
        self.events.wait("heartbeat", 2 * INTERVAL_S + SLACK_S)
        self.assertEqual(len(self.events.find("login")), 1)
        self.assertEqual(len(self.events.find("connect", server="link")), 1)
        self.assertFalse(self.log.find(r"^link_status failed", pid=pid))
        self.assertFalse(self.log.find(r"^net error reconnect", pid=pid))


class DroppedConnectionTest(E2ETestCase):
    def check_new_login_after_pause(self, command):
        self.start_daemon()
        _, pid = self.link_up()
        self.events.wait("heartbeat", 2 * INTERVAL_S + SLACK_S, count=1)
        ev_at, log_at = self.mark()
        self.cmd(command)
        _, gone = self.events.wait("disconnect", 5, after=ev_at, server="link")
        self.log.wait(r"^net error reconnect", 5, after=log_at, pid=pid)
        _, login = self.events.wait("login", RUN_PAUSE_S + 2 * SLACK_S, after=ev_at)
        pause = login["t"] - gone["t"]
        self.assertGreaterEqual(pause, RUN_PAUSE_S - 0.5, "new login %.1fs after the drop" % pause)
        self.assertLessEqual(pause, RUN_PAUSE_S + SLACK_S, "new login %.1fs after the drop" % pause)
        _, new_pid = self.link_up(ev_at, log_at)
        self.assertEqual(new_pid, pid, "the same worker logs in again")

    def test_closed_connection_in_run_phase(self):
        self.check_new_login_after_pause("drop")

    def test_reset_connection_in_run_phase(self):
        self.check_new_login_after_pause("reset")


class WatchdogTest(E2ETestCase):
    def test_missed_heartbeat_acks_end_the_connection(self):
        self.start_daemon()
        _, pid = self.link_up()
        self.events.wait("tx", 2 * INTERVAL_S + SLACK_S, name="heartbeat_ack")
        self.cmd("hb-ack off")
        # The last ack sent before the switch arms the watchdog.
        last_ack = self.events.find("tx", name="heartbeat_ack")[-1][1]
        ev_at, log_at = self.mark()
        alarm = self.log.wait(r"^heart beep error", 3 * INTERVAL_S + 2 * SLACK_S,
                              after=log_at, pid=pid)
        waited = alarm.t - last_ack["t"]
        self.assertGreater(waited, 3 * INTERVAL_S, "watchdog fired after %.1fs" % waited)
        self.assertLessEqual(waited, 3 * INTERVAL_S + 1 + SLACK_S,
                             "watchdog fired after %.1fs" % waited)
        # Heartbeats went on while the acks were missing.
        self.assertGreaterEqual(len(self.events.find("heartbeat", after=ev_at)), 2)
        _, gone = self.events.wait("disconnect", INTERVAL_S + SLACK_S, after=ev_at,
                                   server="link")
        self.cmd("hb-ack on")
        _, login = self.events.wait("login", RUN_PAUSE_S + 2 * SLACK_S, after=ev_at)
        self.assertGreaterEqual(login["t"] - gone["t"], RUN_PAUSE_S - 0.5)
        _, new_pid = self.link_up(ev_at, log_at)
        self.assertEqual(new_pid, pid)


class WrongPinTest(E2ETestCase):
    def test_login_refused_and_not_linked(self):
        self.start_daemon(pin="11112222")
        _, login = self.events.wait("login", 10)
        self.assertFalse(login["pin_ok"])
        self.events.wait("tx", 5, name="login_ack", code=1)
        self.log.wait(r"^login ack error", 5)
        # The login is repeated only after 60 s; until then the daemon stays
        # on the login connection and never tries to link.
        ev_at, _ = self.mark()
        self.assertRaises(AssertionError, self.events.wait, "disconnect", 4, after=ev_at)
        self.assertFalse(self.events.find("connect", server="link"))
        self.assertFalse(self.log.find(r"^quit login_status"))
        self.assertEqual(len(self.events.find("login")), 1)


if __name__ == "__main__":
    unittest.main()
