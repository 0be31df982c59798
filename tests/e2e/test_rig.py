"""The rig's command-line form, as the shell scripts call it: it runs until
its conditions hold or fails when they do not, and whichever way it ends
(conditions met, time-out, SIGTERM, Ctrl-C) nothing it started is left."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_harness import PLUG_BINARY, PLUG_EMULATOR, SOURCE_DIR, process_alive

RIG = os.path.join(SOURCE_DIR, "tools", "rig.py")


class RigCommandTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="plug-rig-test-")
        self.addCleanup(self.tmp.cleanup)
        self.info = os.path.join(self.tmp.name, "info.json")

    def up(self, *args):
        cmd = [sys.executable, RIG, "up", "--plug", PLUG_BINARY, "--quiet",
               "--info-file", self.info] + list(args)
        if PLUG_EMULATOR:
            cmd[4:4] = ["--emulator", PLUG_EMULATOR]
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)

    def started(self, proc):
        """The ports and pids the rig wrote once the daemon ran."""
        deadline = time.monotonic() + 20
        while not os.path.exists(self.info):
            if proc.poll() is not None:
                self.fail("the rig ended early:\n" + proc.stdout.read().decode())
            self.assertLess(time.monotonic(), deadline, "no info file")
            time.sleep(0.05)
        with open(self.info) as f:
            return json.load(f)

    def assert_all_gone(self, info):
        deadline = time.monotonic() + 5
        pids = [info["sim_pid"], info["daemon_pid"]]
        while any(process_alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse([p for p in pids if process_alive(p)], "left running")
        with self.assertRaises(ProcessLookupError):
            os.killpg(info["daemon_pid"], 0)  # no worker of the group either

    def test_conditions_met_time_out_and_signals(self):
        cases = [
            # (arguments, signal sent once running, expected exit status)
            (["--until", "linked=1", "--until", "heartbeats=1", "--timeout", "40"], None, 0),
            (["--until", "upgrade_report=1", "--timeout", "3"], None, 1),
            ([], signal.SIGTERM, 0),
            (["--until", "upgrade_report=1"], signal.SIGINT, 1),
        ]
        for args, sig, status in cases:
            with self.subTest(args=args, signal=sig):
                if os.path.exists(self.info):
                    os.unlink(self.info)
                proc = self.up(*args, "--", "--interval", "1", "--quiet")
                try:
                    info = self.started(proc)
                    self.assertTrue(process_alive(info["daemon_pid"]))
                    if sig is not None:
                        time.sleep(1)
                        proc.send_signal(sig)
                    out = proc.communicate(timeout=60)[0].decode("utf-8", "replace")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                self.assertEqual(proc.returncode, status, out)
                self.assert_all_gone(info)
                if status == 0 and args:
                    self.assertIn("rig: linked 1, heartbeats ", out)


if __name__ == "__main__":
    unittest.main()
