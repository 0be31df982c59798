"""Byte-exact checks of the simulator's frame codec against the shared
expected frames (tests/data/wire_frames.txt) and an AES-128-CBC known answer
computed with openssl."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools"))
import platform_wire as wire  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
import wire_frames  # noqa: E402

KEY = wire.key_bytes("0123456789abcdef")
MAC = bytes([0x11, 0x22, 0x11, 0x33, 0x11, 0x39])
LINK_TOKEN = bytes(range(0xA0, 0xC0))
FRAMES = wire_frames.read()
# openssl enc -aes-128-cbc -K 30313233343536373839616263646566 -iv 000...0
# (openssl pads with PKCS#7 like the protocol does).
KAT = [
    ("link payload, 7 bytes", bytes([0, 0, 0, 1, 0, 1, 0]),
     "c2a6f7e21c700b8218f7958785457d8f"),
    ("16 zero bytes, whole pad block", bytes(16),
     "0b9b15da4b44a0f5151dcfc4c01f35d5bf31b919e3892ddc3b59212d6a7b11e6"),
    ("ack text", b"\0\x006.5.1 error", "3077e10448c45e87acb4be4e3fbec567"),
]


def h(text):
    return bytes.fromhex(text)


class AesTest(unittest.TestCase):
    def test_known_answers(self):
        for name, plain, cipher in KAT:
            with self.subTest(name):
                self.assertEqual(wire.encrypt_payload(KEY, plain).hex(), cipher)
                self.assertEqual(wire.unpad(wire.cbc_decrypt(KEY, h(cipher))), (plain, None))

    @unittest.skipUnless(shutil.which("openssl"), "openssl not installed")
    def test_known_answers_against_openssl(self):
        for name, plain, cipher in KAT:
            with self.subTest(name):
                out = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", KEY.hex(),
                                      "-iv", "0" * 32], input=plain, capture_output=True,
                                     timeout=10, check=True).stdout
                self.assertEqual(out.hex(), cipher)

    def test_key_text_is_cut_or_zero_filled_to_16_bytes(self):
        self.assertEqual(wire.key_bytes("abc"), b"abc" + bytes(13))
        self.assertEqual(wire.key_bytes("0123456789abcdefXYZ"), KEY)

    def test_padding(self):
        cases = [
            ("7 bytes get nine 0x09", bytes(7), bytes(7) + b"\x09" * 9, None),
            ("16 bytes get a whole block", bytes(16), bytes(16) + b"\x10" * 16, None),
        ]
        for name, plain, padded, _ in cases:
            with self.subTest(name):
                self.assertEqual(wire.pad(plain), padded)
                self.assertEqual(wire.unpad(padded), (plain, None))
        bad = [
            ("pad value 0", bytes(16)),
            ("pad value 17", bytes(15) + b"\x11"),
            ("pad value 200", bytes(15) + b"\xc8"),
            ("pad bytes differ", bytes(13) + b"\x02\x03\x03"),
            ("not whole blocks", b"\x01" * 20),
            ("empty", b""),
        ]
        for name, data in bad:
            with self.subTest(name):
                plain, err = wire.unpad(data)
                self.assertIsNone(plain)
                self.assertTrue(err)


class FrameExampleTest(unittest.TestCase):
    def test_codec_builds_every_shared_frame(self):
        built = {
            "heartbeat_65000000": wire.heartbeat(0x65000000),  # LE bytes 00 00 00 65
            "heartbeat_01020304": wire.heartbeat(0x01020304),
            "management_pack_ack_11": wire.management_pack_ack(KEY, 11),
            "management_pack_ack_0": wire.management_pack_ack(KEY, 0),
            "bissness_pack_ack_11": wire.bissness_pack_ack(11),
            "management_pack_ack_text": wire.management_pack_ack(KEY, -5, b"6.5.1 error"),
            "version_report": wire.management_pack_up(
                KEY, 6, wire.version_report_text("V0.0.1").encode()),
            "login": wire.login(KEY, "123456", "A|B", MAC),
            "link_service": wire.link_service(KEY, "123456", LINK_TOKEN),
            "login_ack_1": wire.login_ack(KEY, 1),
        }
        self.assertEqual(sorted(built), sorted(FRAMES), "a frame of the file without a case")
        for name, frame in built.items():
            with self.subTest(name):
                self.assertEqual(frame.hex(" "), FRAMES[name].hex(" "))

    def test_shared_up_frames_decode_cleanly(self):
        cases = [
            ("heartbeat_65000000", "time", 0x65000000),
            ("management_pack_ack_11", "code", 11),
            ("management_pack_ack_0", "code", 0),
            ("bissness_pack_ack_11", "code", 11),
            ("management_pack_ack_text", "text", "6.5.1 error"),
            ("version_report", "data", wire.version_report_text("V0.0.1").encode()),
            ("login", "identity", "A|B"),
            ("link_service", "token_raw", LINK_TOKEN),
        ]
        for name, field, value in cases:
            with self.subTest(name):
                fields, _, errors = wire.decode_up(wire.Frame(FRAMES[name]), KEY)
                self.assertEqual((fields[field], errors), (value, []))

    def test_management_ack_with_text_is_25_bytes(self):
        frame = FRAMES["management_pack_ack_text"]
        self.assertEqual(frame, h("CC DD 19 02 4C 10 00 FB FF") + h(KAT[2][2]))
        self.assertEqual(0x4C, (0x10 + 0xFB + 0xFF + sum(b"6.5.1 error")) & 0xFF)
        fields, _, _ = wire.decode_up(wire.Frame(frame), KEY)
        self.assertEqual(fields["code"], -5)

    def test_version_report_frame_is_39_bytes(self):
        doc = wire.version_report_text("V0.0.1").encode()
        self.assertEqual(doc, h("7B 0A 09 22 76 65 72 73 69 6F 6E 22 3A 09 22 56 30 2E 30 2E"
                                "31 22 0A 7D"))
        frame = FRAMES["version_report"]
        plain = bytes([0, 0, 6, 24, 0]) + doc
        self.assertEqual(len(frame), 39)
        self.assertEqual(frame[:7], bytes([0xCC, 0xDD, 0x31, 0, (0x20 + sum(plain)) & 0xFF,
                                           32, 0]))
        self.assertEqual(frame[7:], wire.encrypt_payload(KEY, plain))
        fields, _, _ = wire.decode_up(wire.Frame(frame), KEY)
        self.assertEqual(fields["datatype"], 6)

    def test_version_report_escapes_like_the_formatted_printer(self):
        self.assertEqual(wire.version_report_text('1."2\\\n\x01'),
                         '{\n\t"version":\t"1.\\"2\\\\\\n\\u0001"\n}')

    def test_login_frame(self):
        # A 6-character PIN and a 3-character identity: payload 56 bytes,
        # body 64, frame 86, checksum over 73 bytes.
        frame = FRAMES["login"]
        opt = b"\x02\x00\x00" + b"123456" + bytes(6)
        plain = bytes(2) + b"123456" + bytes(6) + b"\x03A|B" + MAC + bytes(32)
        self.assertEqual(len(plain), 56)
        self.assertEqual(len(frame), 86)
        self.assertEqual(frame[:7], bytes([0xCC, 0xDD, 0x29, 15, (64 + sum(opt) + sum(plain))
                                           & 0xFF, 64, 0]))
        self.assertEqual(frame[7:22], opt)
        self.assertEqual(frame[22:], wire.encrypt_payload(KEY, plain))
        fields, _, _ = wire.decode_up(wire.Frame(frame), KEY)
        self.assertEqual(fields["mac"], "11:22:11:33:11:39")

    def test_pin_is_cut_to_12_bytes(self):
        frame = wire.login(KEY, "ABCDEFGHIJKLM", "x", bytes(6))
        self.assertEqual(frame[10:22], b"ABCDEFGHIJKL")

    def test_link_frame(self):
        opt = b"123456" + bytes(6) + LINK_TOKEN
        self.assertEqual(FRAMES["link_service"],
                         bytes([0xCC, 0xDD, 0x2A, 44, (0x10 + sum(opt) + 0 + 1 + 1) & 0xFF, 16, 0])
                         + opt + h(KAT[0][2]))

    def test_login_ack_fields(self):
        frame = wire.Frame(wire.login_ack(KEY, 0, "T" * 32, "10.0.0.7", 8082, "plug-1"))
        self.assertEqual((frame.kind, frame.opt, frame.body_len), (11, b"\0\0", 80))
        plain, err = wire.open_body(frame, KEY)
        self.assertIsNone(err)
        self.assertEqual(len(plain), 72)
        self.assertEqual(plain[34:40], h("0A 00 00 07 92 1F"))
        self.assertEqual(plain[40:], b"plug-1" + bytes(26))
        self.assertEqual(wire.checksum_of(frame, plain), frame.checksum)

    def test_link_ack_fields(self):
        frame = wire.Frame(wire.link_ack(KEY, 0, 30))
        plain, _ = wire.open_body(frame, KEY)
        self.assertEqual((frame.opt, plain), (b"\0\0", h("00 00 1E 00")))
        self.assertEqual(wire.link_ack(KEY, -1)[7:9], h("FF FF"))


class ReaderTest(unittest.TestCase):
    HB = FRAMES["heartbeat_65000000"]

    def test_stream_cutting(self):
        cases = [
            ("two frames in one piece", [self.HB + self.HB], [("frame", 11), ("frame", 11)]),
            ("one byte at a time", [self.HB[i:i + 1] for i in range(11)], [("frame", 11)]),
            ("stray bytes before a frame", [b"abcde" + self.HB], [("stray", 5), ("frame", 11)]),
            ("DD CC is no marker", [b"\xdd\xcc" + self.HB], [("stray", 2), ("frame", 11)]),
            ("a trailing CC is held", [b"xy\xcc", self.HB[1:]], [("stray", 2), ("frame", 11)]),
        ]
        for name, pieces, expected in cases:
            with self.subTest(name):
                reader = wire.FrameReader()
                got = []
                for piece in pieces:
                    got += [(what, len(item.raw) if what == "frame" else len(item))
                            for what, item in reader.feed(piece)]
                self.assertEqual(got, expected)
                self.assertEqual(reader.pending(), 0)


class DecodeErrorTest(unittest.TestCase):
    """Frames that break one wire rule each must be reported, never raise."""

    def test_broken_frames(self):
        good_login = wire.login(KEY, "123456", "A|B", bytes(6))
        plain_login = bytearray(wire.open_body(wire.Frame(good_login), KEY)[0])

        def relogin(mutate):
            plain = bytearray(plain_login)
            mutate(plain)
            opt = good_login[7:22]
            return wire.build_frame(9, 1, opt, bytes(plain), KEY)

        def set_byte(i, v):
            def mutate(p):
                p[i] = v
            return mutate

        cases = [
            ("wrong flag", wire.build_frame(1, 0, b"\1\2\3\4"), "flag"),
            ("checksum off", wire.build_frame(1, 1, b"\1\2\3\4", checksum_delta=1), "checksum"),
            ("down kind", wire.heartbeat_ack(b"\1\2\3\4"), "not sent by a gateway"),
            ("body not whole blocks", wire.frame_bytes(17, 1, b"", bytes(20), 0), "multiple"),
            ("bad padding", wire.frame_bytes(17, 1, b"", wire.cbc_encrypt(KEY, bytes(16)), 0),
             "pad"),
            ("wrong key", wire.management_pack_up(wire.key_bytes("other"), 6, b"{}"), ""),
            ("heartbeat optlen", wire.build_frame(1, 1, b"\1\2\3"), "optlen"),
            ("login reserved", relogin(set_byte(0, 1)), "reserved"),
            ("login PIN differs", relogin(set_byte(2, ord("9"))), "PIN"),
            ("login identity length", relogin(set_byte(14, 4)), "identity length"),
            ("login tail not zero", relogin(set_byte(-1, 1)), "behind the MAC"),
            ("management len", wire.build_frame(17, 1, b"", bytes([0, 0, 6, 9, 0]) + b"abc",
                                                KEY), "len 9"),
            ("business ack body", wire.build_frame(26, 0, b"\0\0", bytes(2), KEY), "body"),
            ("oversized", wire.management_pack_up(KEY, 6, bytes(1100)), "exceeds"),
        ]
        for name, raw, needle in cases:
            with self.subTest(name):
                _, _, errors = wire.decode_up(wire.Frame(raw), KEY)
                self.assertTrue(errors, name)
                self.assertIn(needle, " ".join(errors))


if __name__ == "__main__":
    unittest.main()
