"""Tests of tools/cycle_rules.py: the rules the random checker and the
end-to-end tests judge the cycle by, at their edges."""

import os
import sys
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import cycle_rules as rules  # noqa: E402


class CycleRulesTest(unittest.TestCase):
    def test_rules(self):
        cases = [
            # (what, rule, arguments, expected)
            ("no interval in the link_ack", rules.interval_in_force, (None,), 5),
            ("an interval under the floor", rules.interval_in_force, (1,), 5),
            ("an interval over the floor", rules.interval_in_force, (12,), 12),
            ("the watchdog of a 5 s link", rules.watchdog_limit_s, (5,), 16),
            ("a heartbeat a second short", rules.heartbeat_early, (4, 5), False),
            ("a heartbeat more than a second short", rules.heartbeat_early, (3.9, 5), True),
            ("a heartbeat at its interval", rules.heartbeat_on_time, (5, 5), True),
            ("a heartbeat 1.5 s late", rules.heartbeat_on_time, (6.5, 5), True),
            ("a heartbeat more than 1.5 s late", rules.heartbeat_on_time, (6.6, 5), False),
            ("an early heartbeat", rules.heartbeat_on_time, (3.9, 5), False),
            ("a login after the cycle's pause", rules.waited_cycle_pause, (9,), True),
            ("a login inside the cycle's pause", rules.waited_cycle_pause, (8.9,), False),
            ("a login after the supervisor's pause", rules.waited_worker_restart, (2,), True),
            ("a login inside the supervisor's pause", rules.waited_worker_restart, (1.9,),
             False),
        ]
        for what, rule, args, expected in cases:
            with self.subTest(what):
                self.assertEqual(rule(*args), expected)


if __name__ == "__main__":
    unittest.main()
