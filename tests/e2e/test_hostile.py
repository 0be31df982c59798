"""Hostile input to the real daemon: after garbage, over-long lengths, bad
padding and other broken frames the same worker, on the same connection,
still answers a management packet and keeps its heartbeats going."""

import unittest

from e2e_harness import E2ETestCase, INTERVAL_S


class HostileInputTest(E2ETestCase):
    # (simulator command, code of the daemon's management ack, or None for
    # a frame the daemon drops without an answer)
    CASES = [
        ("garbage 300", None),
        ("overlong 2048", None),
        ("overlong 1100", None),
        ("bad-padding 200", 11),
        ("bad-padding 0", 11),
        ("bad-padding 17", 11),
        # A body shorter than one block decrypts to nothing: no pad byte.
        ("raw ccdd1200000500 0102030405", 11),
        # An ack of kind 11 without a result code, after the link is up.
        ("raw ccdd0b00000000", None),
        # Management data whose length field runs past the plaintext.
        ("frame kind=18 plain=000004ff037b7d", 11),
        ("frame kind=18 plain=000007ffff41", 11),
        # A kind the daemon does not handle.
        ("frame kind=5 text=nobody-listens", None),
    ]

    def test_same_worker_answers_after_each_hostile_input(self):
        self.start_daemon()
        linked, pid = self.link_up()
        for n, (command, code) in enumerate(self.CASES):
            with self.subTest(command=command):
                ev_at, _ = self.mark()
                self.cmd(command)
                # Frames are handled in order, so once the probe's ack is in,
                # every answer to the hostile input is in too.
                self.cmd("mgmt 7 probe-%d" % n)
                self.events.wait("management_pack_ack", 10, after=ev_at, code=0)
                codes = [ack["code"] for _, ack in
                         self.events.find("management_pack_ack", after=ev_at)]
                self.assertEqual(codes, ([] if code is None else [code]) + [0])

        # Same connection, same worker; heartbeats are still acknowledged.
        ev_at, _ = self.mark()
        self.events.wait("heartbeat", INTERVAL_S + 3, after=ev_at, conn=linked["conn"])
        self.events.wait("tx", 5, after=ev_at, name="heartbeat_ack")
        self.assertFalse(self.events.find("disconnect", server="link"))
        self.assertEqual(len(self.events.find("connect")), 2)
        self.assertEqual({e.pid for e in self.log.find(r"^Login \d,\d")}, {pid})
        self.assertFalse(self.log.find(r"^########exit at"))


if __name__ == "__main__":
    unittest.main()
