"""What the rig leaves behind in Python use: nothing.  Its own temporary
directory goes with the `with` block (a directory the caller gave stays),
and its children live exactly as long as the rig's process: not shorter
when the thread that started them ends, not longer when the process is
killed."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from rig import Rig, process_alive  # noqa: E402

# A stand-in daemon: the rig needs only a program that runs until it is
# told to end.
STAND_IN = """#!%s
import time
while True:
    time.sleep(1)
"""


def wait_gone(test, pids, timeout=10):
    deadline = time.monotonic() + timeout
    while any(process_alive(p) for p in pids):
        test.assertLess(time.monotonic(), deadline,
                        "left running: %s" % [p for p in pids if process_alive(p)])
        time.sleep(0.05)


class RigLifecycle(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="rig-lifecycle-")
        self.addCleanup(self.tmp.cleanup)
        self.daemon = os.path.join(self.tmp.name, "stand-in")
        with open(self.daemon, "w") as f:
            f.write(STAND_IN % sys.executable)
        os.chmod(self.daemon, 0o755)

    def end_left_over(self, pids):
        """After a failure: ends, by their ids, what the killed rig left."""
        for pid in pids:
            if process_alive(pid):
                os.kill(pid, signal.SIGKILL)

    def test_with_block_removes_only_its_own_directory(self):
        with Rig(self.daemon) as rig:
            rig.start()
            own = rig.dir
            self.assertTrue(os.path.isdir(own))
            pids = [rig.sim_pid, rig.daemon_pid]
        self.assertFalse(os.path.exists(own), "the rig's temporary directory is left")
        wait_gone(self, pids, timeout=1)
        # What the files held is still there to judge the run by.
        self.assertIsNone(rig.verdict())
        self.assertIn("ready", rig.sim_output())

        given = os.path.join(self.tmp.name, "given")
        with Rig(self.daemon, workdir=given) as rig:
            rig.start()
        self.assertTrue(os.path.isfile(os.path.join(given, "events.jsonl")),
                        "a directory the caller gave was removed")

    def test_children_outlive_the_thread_that_started_them(self):
        # The kernel sends the death signal when the forking *thread* ends.
        rig = Rig(self.daemon)
        self.addCleanup(rig.cleanup)
        starter = threading.Thread(target=rig.start)
        starter.start()
        starter.join(30)
        time.sleep(1)
        self.assertTrue(process_alive(rig.sim_pid), "the simulator ended with its thread")
        self.assertTrue(process_alive(rig.daemon_pid), "the daemon ended with its thread")
        self.assertIsNone(rig.sim.poll())

    def test_children_end_when_the_rig_process_is_killed(self):
        script = textwrap.dedent("""
            import sys, time
            sys.path.insert(0, %r)
            from rig import Rig
            rig = Rig(%r, workdir=%r).start()
            print(rig.sim_pid, rig.daemon_pid, flush=True)
            time.sleep(60)
        """ % (TOOLS, self.daemon, os.path.join(self.tmp.name, "killed")))
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                text=True)
        pids = []
        self.addCleanup(self.end_left_over, pids)
        try:
            pids += [int(p) for p in proc.stdout.readline().split()]
            self.assertEqual(len(pids), 2, "the rig did not start")
            self.assertTrue(all(process_alive(p) for p in pids))
            proc.send_signal(signal.SIGKILL)
            proc.wait(10)
            wait_gone(self, pids)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
