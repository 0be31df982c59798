"""A whole connection cycle of the real daemon, every frame checked byte by
byte by the strict simulator, and the acknowledgements the daemon sends for
management and business packets."""

import unittest

from e2e_harness import E2ETestCase, INTERVAL_S, MAC_SHOWN, VERSION
import cycle_rules as rules  # noqa: E402 (tools/ is on the path once e2e_harness is in)


class CycleTest(E2ETestCase):
    def test_login_link_version_report_and_heartbeats(self):
        self.start_daemon()
        _, login = self.events.wait("login", 10)
        self.assertTrue(login["pin_ok"])
        self.assertEqual(login["mac"], MAC_SHOWN)
        self.assertEqual(login["identity_len"], len(login["identity"]))
        self.events.wait("tx", 5, name="login_ack", code=0)
        # The gateway closes the login connection itself once it has its
        # link server, then links on the second connection.
        self.events.wait("disconnect", 5, server="login", phase="login",
                         reason="closed by the gateway")
        _, link = self.events.wait("link_service", 10)
        self.assertTrue(link["pin_ok"] and link["token_ok"])
        linked, pid = self.link_up()
        self.assertEqual(linked["interval"], INTERVAL_S)
        _, report = self.events.wait("version_report", 5)
        self.assertEqual(report["version"], VERSION)
        self.assertTrue(report["layout_ok"])
        # The platform's ack of the version report is decrypted and logged.
        self.log.wait(r"^descrypt succ, out=16", 5, pid=pid)

        _, first = self.events.wait("heartbeat", 2 * INTERVAL_S + 5, count=1)
        self.assertGreaterEqual(first["t"] - linked["t"], INTERVAL_S - rules.STAMP_SLACK_S)
        self.assertLessEqual(first["t"] - linked["t"], INTERVAL_S + 3)
        for count in (2, 3):
            _, hb = self.events.wait("heartbeat", 2 * INTERVAL_S + 5, count=count)
            self.assertTrue(rules.heartbeat_on_time(hb["gap_s"], INTERVAL_S),
                            "heartbeat %d came %ss after the previous one" % (count, hb["gap_s"]))
            self.assertLessEqual(abs(hb["skew_s"]), 2)
        self.assertGreaterEqual(len(self.log.find(r"^heart beep ack", pid=pid)), 2)

        # One worker did all of it, over exactly one login and one link connection.
        self.assertEqual({e.pid for e in self.log.find(r"^Login \d,\d")}, {pid})
        self.assertEqual(len(self.events.find("connect", server="login")), 1)
        self.assertEqual(len(self.events.find("connect", server="link")), 1)
        self.assertFalse(self.events.find("disconnect", server="link"))


class AckTest(E2ETestCase):
    def ack_after(self, command, kind="management_pack_ack"):
        at, _ = self.mark()
        self.cmd(command)
        return self.events.wait(kind, 10, after=at)[1]

    def test_management_and_business_acknowledgements(self):
        self.start_daemon()
        _, pid = self.link_up()
        cases = [
            # (command, expected code, expected text)
            ("mgmt 7 plain management data", 0, None),
            ("notice", 0, None),
            ("notice -toVersion", -5, "6.5.1 error"),
            ("upgrade 'fileLength:=\"x\"'", None, "6.5.2 error"),
            ("bad-checksum mgmt", 11, None),
        ]
        for command, code, text in cases:
            with self.subTest(command=command):
                ack = self.ack_after(command)
                self.assertTrue(ack["ok"])
                if code is None:
                    self.assertLess(ack["code"], 0)
                else:
                    self.assertEqual(ack["code"], code)
                self.assertEqual(ack["text"], text)

        # Good business data goes to the device hook and is not acknowledged.
        ev_at, log_at = self.mark()
        self.cmd("business hello-business")
        self.log.wait(r"data=hello-business len=14", 5, after=log_at, pid=pid)
        self.log.wait(r"dev_data_down OK", 5, after=log_at, pid=pid)
        ack = self.ack_after("bad-checksum business", "bissness_pack_ack")
        self.assertEqual((ack["code"], ack["text"]), (11, None))
        self.assertEqual(len(self.events.find("bissness_pack_ack", after=ev_at)), 1)
        self.assertFalse(self.log.find(r"data=sim", after=log_at),
                         "business data with a bad checksum reached the device hook")

        # Flag bits on a frame sent down do not change its kind.
        self.cmd("set down_flag 7")
        ack = self.ack_after("mgmt 7 flagged")
        self.assertEqual((ack["code"], ack["text"]), (0, None))
        self.cmd("set down_flag 0")

        # Nothing of this ended the link or the worker.
        self.assertFalse(self.events.find("disconnect", server="link"))
        self.assertEqual({e.pid for e in self.log.find(r"^Login \d,\d")}, {pid})


if __name__ == "__main__":
    unittest.main()
