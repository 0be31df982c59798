"""Commands of the platform simulator that act on one gateway connection:
upgrade notices and commands, management and business data,
force_disconnect, closing the connection, and hostile frames that break one
wire rule each (bad checksum, bad padding, garbage, an overlong header, raw
bytes, any frame built by the rules)."""

import json
import random
import shlex
import struct

import platform_wire as wire
from platform_control import CommandError
from platform_settings import mask


class Actions:
    """Each cmd_* method takes the connection, the rest of the command line
    and the client, and returns the answer text; sim is the simulator."""

    def __init__(self, sim):
        self.sim = sim

    def _down(self, conn, name, data, detail="", **fields):
        """Sends bytes of a command.  Every complete management or business
        frame among them may be acknowledged by the gateway, so each is
        counted as pending before it leaves (the ack can arrive before the
        send call returns)."""
        kinds = [item.kind for what, item in wire.FrameReader().feed(data) if what == "frame"]
        with self.sim.lock:
            conn.pending_mgmt += kinds.count(wire.MANAGEMENT_PACK_DOWN)
            conn.pending_bis += kinds.count(wire.BISSNESS_PACK_DOWN)
        if not self.sim.gateways.send(conn, name, data, detail, **fields):
            raise CommandError("send of %s to #%d failed" % (name, conn.id))
        return "sent %s to #%d" % (name, conn.id)

    def _key(self):
        return self.sim.key16()

    def _flag(self):
        return self.sim.settings.down_flag

    def _doc(self, conn, rest, command):
        s = self.sim.settings
        doc = {"pluginID": s.plugin_id, "fromVersion": conn.version or s.from_version,
               "toVersion": s.to_version}
        if command:
            url_path, data, md5 = self.sim.files.current()
            doc.update({"url": self.sim.files.url(url_path),
                        "fileLength": len(data), "fileMD5": md5, "token": s.upgrade_token})
        for item in shlex.split(rest):
            if item.startswith("-"):
                doc.pop(item[1:], None)
            elif ":=" in item:
                k, _, v = item.partition(":=")
                doc[k] = json.loads(v)
            elif "=" in item:
                k, _, v = item.partition("=")
                doc[k] = int(v) if k == "fileLength" and v.lstrip("-").isdigit() else v
            else:
                raise CommandError("expected key=value, key:=json or -key, got %r" % item)
        return doc

    def _send_document(self, conn, datatype, doc):
        text = json.dumps(doc, separators=(",", ":"))
        shown = dict(doc)
        if isinstance(shown.get("token"), str):
            shown["token"] = mask(shown["token"])
        return self._down(conn, "management_pack_down",
                          wire.management_pack_down(self._key(), datatype, text.encode(),
                                                    self._flag()),
                          "datatype=%d %s" % (datatype, json.dumps(shown,
                                                                   separators=(",", ":"))),
                          datatype=datatype, document=shown)

    def cmd_notice(self, conn, rest, client):
        return self._send_document(conn, wire.DT_UPGRADE_NOTICE, self._doc(conn, rest, False))

    def cmd_upgrade(self, conn, rest, client):
        return self._send_document(conn, wire.DT_UPGRADE_COMMAND, self._doc(conn, rest, True))

    def cmd_mgmt(self, conn, rest, client):
        dt, _, text = rest.partition(" ")
        data = text.encode("utf-8")
        return self._down(conn, "management_pack_down",
                          wire.management_pack_down(self._key(), int(dt, 0), data,
                                                    self._flag()),
                          "datatype=%s len=%d" % (dt, len(data)), datatype=int(dt, 0))

    def cmd_business(self, conn, rest, client):
        return self._business(conn, rest.encode("utf-8"))

    def cmd_business_hex(self, conn, rest, client):
        return self._business(conn, bytes.fromhex(rest))

    def _business(self, conn, data, checksum_delta=0):
        return self._down(conn, "bissness_pack_down",
                          wire.bissness_pack_down(self._key(), data, self._flag(),
                                                  checksum_delta),
                          "len=%d %s" % (len(data), data[:32].hex(" ")), len_data=len(data),
                          checksum_delta=checksum_delta)

    def cmd_force_disconnect(self, conn, rest, client):
        return self._down(conn, "force_disconnect", wire.force_disconnect(self._flag()))

    def cmd_drop(self, conn, rest, client):
        conn.shut("dropped by the simulator")
        self.sim.emit("drop", conn=conn.id)
        return "dropping #%d" % conn.id

    def cmd_reset(self, conn, rest, client):
        conn.shut("reset by the simulator", reset=True)
        self.sim.emit("reset", conn=conn.id)
        return "resetting #%d" % conn.id

    # ----------------------------------------------------- hostile frames --

    def cmd_bad_checksum(self, conn, rest, client):
        """A valid packet whose checksum is one off; the gateway answers with
        an acknowledgement carrying code 11."""
        what = rest or "mgmt"
        if what == "business":
            return self._business(conn, b"sim", checksum_delta=1)
        if what != "mgmt":
            raise CommandError("bad-checksum [mgmt|business]")
        return self._down(conn, "management_pack_down",
                          wire.management_pack_down(self._key(), 7, b"sim", self._flag(), 1),
                          "datatype=7 checksum off by one", hostile="bad_checksum")

    def cmd_bad_padding(self, conn, rest, client):
        """A management_pack_down whose last decrypted byte is VALUE (default
        200, more than the decrypted length) instead of a valid pad count."""
        value = int(rest, 0) if rest else 200
        plain = bytearray(wire.management_payload(7, b"x" * 10))
        plain += bytes(wire.BLOCK - len(plain))
        plain[-1] = value & 0xFF
        body = wire.cbc_encrypt(self._key(), plain)
        total = wire.frame_checksum(len(body), b"", plain)
        return self._down(conn, "management_pack_down",
                          wire.frame_bytes(wire.MANAGEMENT_PACK_DOWN, self._flag(),
                                           b"", body, total),
                          "pad byte %d" % value, hostile="bad_padding")

    def cmd_garbage(self, conn, rest, client):
        """Random bytes without 0xCC, so that no frame marker can form."""
        n = int(rest) if rest else 64
        data = bytes(random.choice([b for b in range(256) if b != 0xCC]) for _ in range(n))
        return self._down(conn, "garbage", data, data[:16].hex(" "), hostile="garbage")

    def cmd_overlong(self, conn, rest, client):
        """A management_pack_down header announcing LEN body bytes (default
        2048, beyond the gateway's 1024-byte buffers), followed by LEN filler
        bytes, or by nothing with "partial"."""
        words = rest.split()
        n = int(words[0], 0) if words else 2048
        partial = "partial" in words[1:]
        if not 0 <= n <= 0xFFFF:
            raise CommandError("LEN is 0..65535")
        body = b"" if partial else random.randbytes(n)
        head = wire.MAGIC + bytes([wire.MANAGEMENT_PACK_DOWN | (self._flag() << 5),
                                   0, 0]) + struct.pack("<H", n)
        return self._down(conn, "overlong", head + body,
                          "body_len %d%s" % (n, " (header only)" if partial else ""),
                          hostile="overlong")

    def cmd_raw(self, conn, rest, client):
        data = bytes.fromhex(rest)
        return self._down(conn, "raw", data, data[:16].hex(" "), hostile="raw")

    def cmd_frame(self, conn, rest, client):
        """frame kind=N [flag=N] [opt=HEX] [plain=HEX|text=TEXT] [sumdelta=N]:
        any frame built by the rules, for cases no other command covers."""
        args = dict(item.partition("=")[::2] for item in shlex.split(rest))
        if "kind" not in args:
            raise CommandError("frame needs kind=N")
        kind = int(args["kind"], 0)
        plain = None
        if "plain" in args:
            plain = bytes.fromhex(args["plain"])
        elif "text" in args:
            plain = bytes(2) + args["text"].encode("utf-8")
        data = wire.build_frame(kind, int(args.get("flag", str(self._flag())), 0),
                                bytes.fromhex(args.get("opt", "")), plain, self._key(),
                                int(args.get("sumdelta", "0"), 0))
        return self._down(conn, wire.kind_name(kind), data, "built frame", kind=kind)
