"""A small fleet through the rig against the fleet platform: five daemons,
each with its own identity, MAC, configuration and state file, linked; the
platform restarts (every connection closed at once); every daemon links
again, none is refused or replaced, and none keeps a descriptor of the old
connections.  The fleet benchmark (bench/fleet.py) runs the same at scale."""

import os
import sys
import time
import unittest

from e2e_harness import PLUG_BINARY, PLUG_EMULATOR, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
import fleet  # noqa: E402
import fleet_report  # noqa: E402

N = 5


class FleetTest(unittest.TestCase):
    def test_every_daemon_links_again_after_a_platform_restart(self):
        # JITTER 2: the setting travels from each daemon's file to its pauses.
        f = fleet.Fleet(PLUG_BINARY, N, 2, 10, None, lambda text: None, emulator=PLUG_EMULATOR)
        try:
            f.start()
            s = f.wait_linked(30)
            self.assertEqual(s["linked"], N, s)
            # Into the run phase: a link cut before the daemon's once-a-second
            # look at link_state ends as a failed link, without the pause.
            time.sleep(3)
            w = f.wave(0, 40)
            figures = fleet_report.wave_figures(w)
            self.assertEqual(figures["relinked"], N, fleet_report.wave_line(w))
            self.assertEqual(figures["failed"], 0)
            self.assertEqual(w["replaced"], 0)
            self.assertEqual(w["before"]["worker_fds"], w["after"]["worker_fds"])
            self.assertEqual(f.stats()["protocol_errors"], 0)
            # Each daemon logged in as itself.
            self.assertEqual(f.stats()["identities"], N)
        finally:
            f.stop()


if __name__ == "__main__":
    unittest.main()
