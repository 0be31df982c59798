"""Tests of tools/platform_random.py: the seeded play and the rules checked
on the simulator's events."""

import itertools
import os
import sys
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from platform_random import CycleChecker, random_lines  # noqa: E402


def checked(events, log=""):
    c = CycleChecker()
    for ev in events:
        c.feed(ev)
    c.log(log)
    return c.violations


LINK = [{"t": 0, "event": "tx", "conn": 2, "name": "link_ack", "interval": 5},
        {"t": 0, "event": "linked", "conn": 2, "interval": 5},
        {"t": 0.5, "event": "version_report", "conn": 2}]


def beat(t, stamp, conn=2):
    return {"t": t, "event": "heartbeat", "conn": conn, "time": stamp}


class RandomLinesTest(unittest.TestCase):
    def test_same_seed_same_play_and_only_safe_upgrades_by_default(self):
        a = list(itertools.islice(random_lines(11), 300))
        self.assertEqual(a, list(itertools.islice(random_lines(11), 300)))
        self.assertNotEqual(a, list(itertools.islice(random_lines(12), 300)))
        lines = [line for _, line in a]
        self.assertIn("drop", lines)
        self.assertFalse([x for x in lines if x.startswith("upgrade") and x != "upgrade -toVersion"])
        with_upgrades = [line for _, line in itertools.islice(random_lines(11, True), 300)]
        self.assertIn("upgrade", with_upgrades)


class CycleCheckerTest(unittest.TestCase):
    def test_rules(self):
        cases = [
            ("heartbeats at the interval", LINK + [beat(1, 100), beat(6, 105)], "", 0),
            ("an early heartbeat that ends the cycle",
             LINK + [beat(1, 100), beat(2, 101), {"t": 2, "event": "disconnect", "conn": 2}],
             "", 0),
            ("an early heartbeat and the cycle goes on",
             LINK + [beat(1, 100), beat(2, 101), beat(7, 106)], "", 1),
            ("a login before the pause after a drop of a linked connection",
             LINK + [{"t": 10, "event": "drop", "conn": 2},
                     {"t": 12, "event": "login", "conn": 3}], "", 1),
            ("a login at once after a close right behind the link_ack",
             LINK[:2] + [{"t": 0, "event": "drop", "conn": 2, "closed_after": "link_ack"},
                         {"t": 1, "event": "login", "conn": 3}], "", 0),
            ("a login inside the pause by a new worker (after a verified upgrade)",
             LINK + [{"t": 10, "event": "drop", "conn": 2},
                     {"t": 16.5, "event": "login", "conn": 3}],
             "***********orvane abort exit.*************\n", 0),
            ("a login inside the pause without a new worker",
             LINK + [{"t": 10, "event": "drop", "conn": 2},
                     {"t": 16.5, "event": "login", "conn": 3}], "", 1),
            ("a login inside the supervisor's pause, a new worker or not",
             LINK + [{"t": 10, "event": "drop", "conn": 2},
                     {"t": 11, "event": "login", "conn": 3}],
             "***********orvane abort exit.*************\n", 1),
            ("a login after the pause",
             LINK + [{"t": 10, "event": "drop", "conn": 2},
                     {"t": 20.5, "event": "login", "conn": 3}], "", 0),
            ("a protocol error", [{"t": 1, "event": "protocol_error", "error": "x"}], "", 1),
            ("an interval no link_ack carried", LINK, "link ack heartbeep interval 41376\n", 1),
            ("the interval the link_ack carried", LINK, "link ack heartbeep interval 5\n", 0),
            ("a sanitizer report", [], "==1==ERROR: AddressSanitizer: heap-use-after-free", 1),
        ]
        for name, events, log, broken in cases:
            with self.subTest(name):
                self.assertEqual(len(checked(events, log)), broken, checked(events, log))

    def test_silence(self):
        c = CycleChecker(silence_s=100)
        c.feed({"t": 0, "event": "login", "conn": 1})
        c.at(50)
        self.assertEqual(c.violations, [])
        c.at(101)
        self.assertEqual(len(c.violations), 1)


if __name__ == "__main__":
    unittest.main()
