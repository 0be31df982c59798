"""Hostile input to the real daemon: after garbage, over-long lengths, bad
padding and other broken frames the same worker, on the same connection,
still answers a management packet and keeps its heartbeats going.  Also how
frames are cut out of the byte stream: several in one piece, one in several
pieces, stray bytes in front."""

import os
import sys
import time
import unittest

from e2e_harness import E2ETestCase, INTERVAL_S, KEY, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import platform_wire as wire  # noqa: E402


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
                # Frames are handled in order: the probe's ack comes last.
                self.cmd("mgmt 7 probe-%d" % n)
                expected = ([] if code is None else [code]) + [0]
                acks = self.events.wait_count("management_pack_ack", len(expected), 10,
                                              after=ev_at)
                self.assertEqual([ack["code"] for ack in acks], expected)

        # Same connection, same worker; heartbeats are still acknowledged.
        ev_at, _ = self.mark()
        self.events.wait("heartbeat", INTERVAL_S + 3, after=ev_at, conn=linked["conn"])
        self.events.wait("tx", 5, after=ev_at, name="heartbeat_ack")
        self.assertFalse(self.events.find("disconnect", server="link"))
        self.assertEqual(len(self.events.find("connect")), 2)
        self.assertEqual({e.pid for e in self.log.find(r"^Login \d,\d")}, {pid})
        self.assertFalse(self.log.find(r"^########exit at"))



class FramingTest(E2ETestCase):
    def mgmt_frame(self, text):
        return wire.management_pack_down(wire.key_bytes(KEY), 7, text.encode())

    def acks_for(self, pieces, pause_s, expected):
        """Sends the byte pieces one write each, then a probe; returns the
        codes of the daemon's management acks (the probe's comes last)."""
        ev_at, _ = self.mark()
        for piece in pieces:
            self.cmd("raw " + piece.hex())
            time.sleep(pause_s)
        self.cmd("mgmt 7 probe")
        acks = self.events.wait_count("management_pack_ack", len(expected), 15, after=ev_at)
        return [ack["code"] for ack in acks]

    def test_frames_are_cut_out_of_any_pieces(self):
        self.start_daemon()
        _, pid = self.link_up()
        five = b"".join(self.mgmt_frame("one-of-five-%d" % i) for i in range(5))
        # Business data with a good checksum is delivered and not acknowledged,
        # so pieces of it need no ack bookkeeping on the simulator's side.
        split = wire.bissness_pack_down(wire.key_bytes(KEY), b"split into three pieces")
        cases = [
            ("five frames in one piece", [five], 0.0, [0] * 5),
            ("one frame in three pieces", [split[:3], split[3:20], split[20:]], 0.3, []),
            ("stray bytes in front", [b"\x01\x02\xdd\xcc\x00" + self.mgmt_frame("after")],
             0.0, [0]),
        ]
        for name, pieces, pause_s, codes in cases:
            with self.subTest(name):
                self.assertEqual(self.acks_for(pieces, pause_s, codes + [0]), codes + [0])
        self.assertEqual(len(self.log.find(r"data=split into three pieces len=23", pid=pid)), 1)
        self.assertFalse(self.events.find("disconnect", server="link"))


if __name__ == "__main__":
    unittest.main()
