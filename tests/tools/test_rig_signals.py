"""The rig's command-line form stops everything once, however many signals
come: a Ctrl-C reaches both the rig and the script that started it, which
then sends SIGTERM as well, while the rig is still stopping the daemon."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

RIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "rig.py")

# A stand-in daemon that takes its time to end after SIGTERM, so that a
# second signal lands while the rig waits for it; DAEMON.ready tells that
# its handler is in place.
SLOW_DAEMON = """#!%s
import signal, sys, time
def end(*_):
    time.sleep(2)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
open(sys.argv[0] + ".ready", "w").close()
while True:
    time.sleep(1)
"""


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class RigSignals(unittest.TestCase):
    def test_second_signal_does_not_break_off_the_stopping(self):
        with tempfile.TemporaryDirectory() as d:
            daemon = os.path.join(d, "slow-daemon")
            with open(daemon, "w") as f:
                f.write(SLOW_DAEMON % sys.executable)
            os.chmod(daemon, 0o755)
            info = os.path.join(d, "info.json")
            rig = subprocess.Popen([sys.executable, RIG, "up", "--plug", daemon, "--quiet",
                                    "--info-file", info, "--timeout", "60"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 30
                while not (os.path.exists(info) and os.path.exists(daemon + ".ready")):
                    self.assertLess(time.monotonic(), deadline, "the rig did not start")
                    if rig.poll() is not None:
                        self.fail("the rig ended: %s" % (rig.communicate(),))
                    time.sleep(0.05)
                with open(info) as f:
                    pids = json.load(f)
                rig.send_signal(signal.SIGTERM)
                time.sleep(0.5)
                rig.send_signal(signal.SIGTERM)
                out, err = rig.communicate(timeout=30)
            finally:
                if rig.poll() is None:
                    rig.kill()
                    rig.communicate()
            self.assertNotIn("Traceback", err)
            self.assertEqual(rig.returncode, 0, err)
            deadline = time.monotonic() + 5
            while not (gone(pids["daemon_pid"]) and gone(pids["sim_pid"])):
                self.assertLess(time.monotonic(), deadline, "the rig left a process running")
                time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
