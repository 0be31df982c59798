"""Frame codec of the platform protocol, as the platform side sees it.

This module builds and takes apart the frames that travel between the
gateway daemon and the cloud platform.  It is the platform simulator's own
implementation of the wire format and shares nothing with the daemon, so
that a fault in one of the two shows up as a disagreement on the wire.

Frame layout (every multi-byte integer little-endian):

    offset  width    field
    0       2        magic: bytes 0xCC 0xDD
    2       1        bits 0-4 kind, bits 5-7 flag
    3       1        optlen: length of the option area
    4       1        checksum (below)
    5       2        body_len: length of the encrypted body
    7       optlen   option area, plain bytes
    7+optlen body_len body: the payload, AES-128-CBC encrypted

The checksum is the 8-bit sum of the two body_len bytes as they stand in the
header, the option area and the payload plaintext without its padding.  The
payload is encrypted under the first 16 bytes of the key text (shorter texts
are completed with zero bytes) with a zero IV, padded with 1 to 16 bytes
that each hold the pad count (PKCS#7).  Every payload starts with a 2-byte
reserved field that is sent as zero.

Everything here is pure functions and small records; no sockets, no threads.
Input from the network is never trusted: decoders return error texts
instead of raising.
"""

import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = b"\xcc\xdd"
HEADER_LEN = 7
BLOCK = 16
ZERO_IV = bytes(BLOCK)
# The daemon assembles every frame it sends in a 1024-byte buffer.
DAEMON_FRAME_LIMIT = 1024

HEARTBEAT = 1
HEARTBEAT_ACK = 2
FORCE_DISCONNECT = 3
LOGIN = 9
LINK_SERVICE = 10
LOGIN_OR_LINK_ACK = 11
MANAGEMENT_PACK_UP = 17
MANAGEMENT_PACK_DOWN = 18
BISSNESS_PACK_UP = 19
BISSNESS_PACK_DOWN = 20
MANAGEMENT_PACK_ACK = 25
BISSNESS_PACK_ACK = 26

KIND_NAMES = {
    HEARTBEAT: "heartbeat",
    HEARTBEAT_ACK: "heartbeat_ack",
    FORCE_DISCONNECT: "force_disconnect",
    LOGIN: "login",
    LINK_SERVICE: "link_service",
    LOGIN_OR_LINK_ACK: "login_ack/link_ack",
    MANAGEMENT_PACK_UP: "management_pack_up",
    MANAGEMENT_PACK_DOWN: "management_pack_down",
    BISSNESS_PACK_UP: "bissness_pack_up",
    BISSNESS_PACK_DOWN: "bissness_pack_down",
    MANAGEMENT_PACK_ACK: "management_pack_ack",
    BISSNESS_PACK_ACK: "bissness_pack_ack",
}

# The flag that the gateway puts on each kind it sends.
UP_FLAGS = {
    HEARTBEAT: 1,
    LOGIN: 1,
    LINK_SERVICE: 1,
    MANAGEMENT_PACK_UP: 1,
    BISSNESS_PACK_UP: 1,
    MANAGEMENT_PACK_ACK: 0,
    BISSNESS_PACK_ACK: 0,
}

# Management data types.
DT_UPGRADE_NOTICE = 3
DT_UPGRADE_COMMAND = 4
DT_UPGRADE_REPORT = 5
DT_VERSION_REPORT = 6

PIN_WIDTH = 12
TOKEN_WIDTH = 32
PLUGIN_ID_WIDTH = 32
LOGIN_OPTLEN = 15
LINK_OPTLEN = 44
LOGIN_FIXED_PLAIN = 53          # payload bytes besides the identity text
LINK_PLAIN = bytes([0, 0, 0, 1, 0, 1, 0])
LOGIN_ACK_PLAIN_LEN = 72
LINK_ACK_PLAIN_LEN = 4


def kind_name(kind):
    return KIND_NAMES.get(kind, "kind%d" % kind)


# ---------------------------------------------------------------- crypto --

def key_bytes(key_text):
    """The 16 AES key bytes of a key text: its first 16 bytes, zero-filled."""
    raw = key_text.encode("utf-8") if isinstance(key_text, str) else bytes(key_text)
    return raw[:BLOCK].ljust(BLOCK, b"\0")


def pad(plain):
    n = BLOCK - len(plain) % BLOCK
    return bytes(plain) + bytes([n]) * n


def unpad(data):
    """Strict padding removal; returns (plaintext, None) or (None, error)."""
    if not data or len(data) % BLOCK:
        return None, "decrypted length %d is not a whole number of blocks" % len(data)
    n = data[-1]
    if n < 1 or n > BLOCK:
        return None, "pad value %d outside 1..16" % n
    if data[-n:] != bytes([n]) * n:
        return None, "pad bytes are not all %d" % n
    return data[:-n], None


def cbc_encrypt(key16, data):
    """Encrypts whole blocks with a zero IV; no padding is added here."""
    enc = Cipher(algorithms.AES(key16), modes.CBC(ZERO_IV)).encryptor()
    return enc.update(bytes(data)) + enc.finalize()


def cbc_decrypt(key16, data):
    dec = Cipher(algorithms.AES(key16), modes.CBC(ZERO_IV)).decryptor()
    return dec.update(bytes(data)) + dec.finalize()


def encrypt_payload(key16, plain):
    return cbc_encrypt(key16, pad(plain))


# -------------------------------------------------------------- building --

def frame_checksum(body_len, opt, plain):
    total = (body_len & 0xFF) + ((body_len >> 8) & 0xFF) + sum(opt) + sum(plain)
    return total & 0xFF


def frame_bytes(kind, flag, opt, body, checksum):
    """Lays out one frame exactly as given; nothing is checked or computed."""
    opt = bytes(opt)
    body = bytes(body)
    head = MAGIC + bytes([(kind & 0x1F) | ((flag & 7) << 5), len(opt) & 0xFF,
                          checksum & 0xFF]) + struct.pack("<H", len(body) & 0xFFFF)
    return head + opt + body


def build_frame(kind, flag, opt=b"", plain=None, key16=None, checksum_delta=0):
    """A well-formed frame: the payload (if any) padded and encrypted, the
    checksum computed by the rule and then shifted by checksum_delta, which
    lets hostile tests send a wrong checksum on an otherwise good frame."""
    body = encrypt_payload(key16, plain) if plain is not None else b""
    total = frame_checksum(len(body), opt, plain or b"") + checksum_delta
    return frame_bytes(kind, flag, opt, body, total)


def fixed(text, width):
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return raw[:width].ljust(width, b"\0")


def code_bytes(code):
    return struct.pack("<H", code & 0xFFFF)


def dotted_bytes(ip_text):
    parts = ip_text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) < 256 for p in parts):
        raise ValueError("not a dotted IPv4 address: %r" % ip_text)
    return bytes(int(p) for p in parts)


# Frames the platform sends down.

def heartbeat_ack(opt=b"", flag=0):
    return build_frame(HEARTBEAT_ACK, flag, opt)


def force_disconnect(flag=0):
    return frame_bytes(FORCE_DISCONNECT, flag, b"", b"", 0)


def login_ack(key16, code, token=b"", ip="127.0.0.1", port=0, plugin_id=b"", flag=0):
    """A login_ack.  With a non-zero code the gateway reads nothing but the
    code, so the frame then carries no body."""
    if code:
        return build_frame(LOGIN_OR_LINK_ACK, flag, code_bytes(code))
    plain = (bytes(2) + fixed(token, TOKEN_WIDTH) + dotted_bytes(ip)
             + struct.pack("<H", port & 0xFFFF) + fixed(plugin_id, PLUGIN_ID_WIDTH))
    return build_frame(LOGIN_OR_LINK_ACK, flag, code_bytes(0), plain, key16)


def link_ack(key16, code, interval_s=10, flag=0):
    if code:
        return build_frame(LOGIN_OR_LINK_ACK, flag, code_bytes(code))
    plain = bytes(2) + struct.pack("<H", interval_s & 0xFFFF)
    return build_frame(LOGIN_OR_LINK_ACK, flag, code_bytes(0), plain, key16)


def management_payload(datatype, data, data_len=None):
    data = bytes(data)
    n = len(data) if data_len is None else data_len
    return bytes(2) + bytes([datatype & 0xFF]) + struct.pack("<H", n & 0xFFFF) + data


def management_pack_down(key16, datatype, data, flag=0, checksum_delta=0):
    return build_frame(MANAGEMENT_PACK_DOWN, flag, b"", management_payload(datatype, data),
                       key16, checksum_delta)


def bissness_pack_down(key16, data, flag=0, checksum_delta=0):
    return build_frame(BISSNESS_PACK_DOWN, flag, b"", bytes(2) + bytes(data), key16,
                       checksum_delta)


def platform_ack(kind, key16, code=0, flag=0):
    """The platform's answer to a management_pack_up or bissness_pack_up:
    the result code in the option area and an encrypted reserved field."""
    return build_frame(kind, flag, code_bytes(code), bytes(2), key16)


# Frames the gateway sends up (used by self-tests that play the gateway).

def heartbeat(time_s):
    return build_frame(HEARTBEAT, 1, struct.pack("<I", time_s & 0xFFFFFFFF))


def login(key16, pin, identity, mac):
    identity = identity.encode("utf-8") if isinstance(identity, str) else bytes(identity)
    opt = bytes([2, 0, 0]) + fixed(pin, PIN_WIDTH)
    plain = (bytes(2) + fixed(pin, PIN_WIDTH) + bytes([len(identity)]) + identity
             + bytes(mac) + bytes(32))
    return build_frame(LOGIN, 1, opt, plain, key16)


def link_service(key16, pin, token):
    return build_frame(LINK_SERVICE, 1, fixed(pin, PIN_WIDTH) + fixed(token, TOKEN_WIDTH),
                       LINK_PLAIN, key16)


def management_pack_up(key16, datatype, data):
    return build_frame(MANAGEMENT_PACK_UP, 1, b"", management_payload(datatype, data), key16)


def management_pack_ack(key16, code, text=None):
    if not text:
        return build_frame(MANAGEMENT_PACK_ACK, 0, code_bytes(code))
    return build_frame(MANAGEMENT_PACK_ACK, 0, code_bytes(code), bytes(2) + bytes(text), key16)


def bissness_pack_ack(code):
    return build_frame(BISSNESS_PACK_ACK, 0, code_bytes(code))


# --------------------------------------------------------------- reading --

class Frame:
    """One frame cut out of the byte stream, still encrypted."""

    __slots__ = ("kind", "flag", "optlen", "checksum", "body_len", "opt", "body", "raw")

    def __init__(self, raw):
        self.raw = bytes(raw)
        self.kind = raw[2] & 0x1F
        self.flag = raw[2] >> 5
        self.optlen = raw[3]
        self.checksum = raw[4]
        self.body_len = raw[5] | (raw[6] << 8)
        self.opt = self.raw[HEADER_LEN:HEADER_LEN + self.optlen]
        self.body = self.raw[HEADER_LEN + self.optlen:]

    @property
    def name(self):
        return kind_name(self.kind)


class FrameReader:
    """Cuts frames out of a byte stream.

    feed() returns a list of items, each ("frame", Frame) or ("stray", bytes).
    Bytes that stand in front of a marker are handed back as stray so the
    caller can report them; the gateway must send nothing but frames.
    """

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        items = []
        while True:
            at = self.buf.find(MAGIC)
            if at < 0:
                # Keep a trailing 0xCC: it may be the first half of a marker.
                keep = 1 if self.buf[-1:] == b"\xcc" else 0
                if len(self.buf) > keep:
                    items.append(("stray", bytes(self.buf[:len(self.buf) - keep])))
                    del self.buf[:len(self.buf) - keep]
                return items
            if at > 0:
                items.append(("stray", bytes(self.buf[:at])))
                del self.buf[:at]
            if len(self.buf) < HEADER_LEN:
                return items
            total = HEADER_LEN + self.buf[3] + (self.buf[5] | (self.buf[6] << 8))
            if len(self.buf) < total:
                return items
            items.append(("frame", Frame(self.buf[:total])))
            del self.buf[:total]

    def pending(self):
        return len(self.buf)


def open_body(frame, key16):
    """Decrypts and unpads a frame body.

    Returns (plaintext, None), or (None, error text) when the body is not a
    whole number of blocks or its padding is malformed.  An empty body gives
    (b"", None)."""
    if not frame.body:
        return b"", None
    if len(frame.body) % BLOCK:
        return None, "body_len %d is not a multiple of 16" % len(frame.body)
    return unpad(cbc_decrypt(key16, frame.body))


def checksum_of(frame, plain):
    return frame_checksum(frame.body_len, frame.opt, plain)


def signed16(two):
    return struct.unpack("<h", bytes(two))[0]


def text_of(raw):
    """Printable form of a fixed-width text field: up to the first zero byte."""
    return bytes(raw).split(b"\0", 1)[0].decode("utf-8", "replace")


def decode_up(frame, key16):
    """Checks a frame sent by the gateway and decodes its fields.

    Returns (fields, plaintext, errors): fields is a dict of decoded values,
    plaintext the unpadded payload (None when it could not be opened) and
    errors a list of texts, empty when the frame obeys every wire rule that
    the platform can check.  Never raises on malformed input."""
    errors = []
    fields = {}
    kind = frame.kind
    if kind not in UP_FLAGS:
        return fields, None, ["kind %d (%s) is not sent by a gateway" % (kind, frame.name)]
    if frame.flag != UP_FLAGS[kind]:
        errors.append("flag %d, expected %d" % (frame.flag, UP_FLAGS[kind]))
    if len(frame.raw) > DAEMON_FRAME_LIMIT:
        errors.append("frame of %d bytes exceeds %d" % (len(frame.raw), DAEMON_FRAME_LIMIT))
    plain, err = open_body(frame, key16)
    if err:
        errors.append(err)
        return fields, None, errors
    fields["checksum_ok"] = checksum_of(frame, plain) == frame.checksum
    if not fields["checksum_ok"]:
        errors.append("checksum 0x%02X, computed 0x%02X"
                      % (frame.checksum, checksum_of(frame, plain)))
    decoder = _UP_DECODERS[kind]
    decoder(frame, plain, fields, errors)
    return fields, plain, errors


def _expect_optlen(frame, n, errors):
    if frame.optlen != n:
        errors.append("optlen %d, expected %d" % (frame.optlen, n))
        return False
    return True


def _expect_reserved(plain, errors):
    if len(plain) < 2:
        errors.append("payload of %d bytes has no reserved field" % len(plain))
        return False
    if plain[:2] != b"\0\0":
        errors.append("reserved field is %s, expected 00 00" % plain[:2].hex(" "))
    return True


def _dec_heartbeat(frame, plain, fields, errors):
    if frame.body_len:
        errors.append("heartbeat with a body of %d bytes" % frame.body_len)
    if _expect_optlen(frame, 4, errors):
        fields["time"] = struct.unpack("<I", frame.opt)[0]


def _dec_login(frame, plain, fields, errors):
    if not _expect_optlen(frame, LOGIN_OPTLEN, errors):
        return
    if frame.opt[:3] != b"\x02\0\0":
        errors.append("option bytes 0-2 are %s, expected 02 00 00" % frame.opt[:3].hex(" "))
    fields["pin_raw"] = frame.opt[3:15]
    if not frame.body_len:
        errors.append("login without a body")
        return
    if len(plain) < LOGIN_FIXED_PLAIN or not _expect_reserved(plain, errors):
        errors.append("login payload of %d bytes is too short" % len(plain))
        return
    if plain[2:14] != frame.opt[3:15]:
        errors.append("PIN in the payload differs from the PIN in the option area")
    n = plain[14]
    fields["identity_len"] = n
    if len(plain) != n + LOGIN_FIXED_PLAIN:
        errors.append("login payload is %d bytes, identity length %d needs %d"
                      % (len(plain), n, n + LOGIN_FIXED_PLAIN))
        return
    fields["identity"] = plain[15:15 + n].decode("utf-8", "replace")
    fields["mac"] = ":".join("%02X" % b for b in plain[15 + n:21 + n])
    if plain[21 + n:] != bytes(32):
        errors.append("the 32 bytes behind the MAC address are not zero")


def _dec_link(frame, plain, fields, errors):
    if not _expect_optlen(frame, LINK_OPTLEN, errors):
        return
    fields["pin_raw"] = frame.opt[:12]
    fields["token_raw"] = frame.opt[12:44]
    if plain != LINK_PLAIN:
        errors.append("link payload is %s, expected %s" % (plain.hex(" "), LINK_PLAIN.hex(" ")))


def _dec_management_up(frame, plain, fields, errors):
    _expect_optlen(frame, 0, errors)
    if not frame.body_len:
        errors.append("management_pack_up without a body")
        return
    if len(plain) < 5 or not _expect_reserved(plain, errors):
        errors.append("management payload of %d bytes is too short" % len(plain))
        return
    fields["datatype"] = plain[2]
    n = plain[3] | (plain[4] << 8)
    fields["len"] = n
    if n != len(plain) - 5:
        errors.append("management len %d, but %d data bytes follow" % (n, len(plain) - 5))
    fields["data"] = plain[5:5 + n]


def _dec_bissness_up(frame, plain, fields, errors):
    _expect_optlen(frame, 0, errors)
    if not frame.body_len:
        errors.append("bissness_pack_up without a body")
        return
    if _expect_reserved(plain, errors):
        fields["data"] = plain[2:]


def _dec_ack(frame, plain, fields, errors):
    if not _expect_optlen(frame, 2, errors):
        return
    fields["code"] = signed16(frame.opt)
    if not frame.body_len:
        return
    if frame.kind == BISSNESS_PACK_ACK:
        errors.append("bissness_pack_ack with a body of %d bytes" % frame.body_len)
        return
    if _expect_reserved(plain, errors):
        fields["text"] = plain[2:].decode("utf-8", "replace")


_UP_DECODERS = {
    HEARTBEAT: _dec_heartbeat,
    LOGIN: _dec_login,
    LINK_SERVICE: _dec_link,
    MANAGEMENT_PACK_UP: _dec_management_up,
    BISSNESS_PACK_UP: _dec_bissness_up,
    MANAGEMENT_PACK_ACK: _dec_ack,
    BISSNESS_PACK_ACK: _dec_ack,
}


# ------------------------------------------------------- JSON documents --

def cjson_string(text):
    """A JSON string as the gateway's formatted printer writes it: quote,
    backslash and control characters escaped, everything else as it is."""
    out = ['"']
    for ch in text:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif c < 0x20:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def version_report_text(version):
    """The exact version report document for a version text."""
    return '{\n\t"version":\t' + cjson_string(version) + "\n}"


UPGRADE_REPORT_KEYS = ("pluginID", "fromVersion", "toVersion", "process", "result",
                       "resultDesc")


def upgrade_report_text(doc):
    """The exact upgrade report document for decoded values (texts inserted
    as they are, no blank anywhere)."""
    return ('{"pluginID":"%s","fromVersion":"%s","toVersion":"%s","process":%d,'
            '"result":%d,"resultDesc":"%s"}'
            % (doc["pluginID"], doc["fromVersion"], doc["toVersion"], doc["process"],
               doc["result"], doc["resultDesc"]))
