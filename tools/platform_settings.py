"""Settings of the platform simulator: what the platform accepts and hands
out, with the parsers of their values and the masking of secrets.

The simulator's options and its "set" command both come from Settings.TABLE;
every other module reads the current values from one Settings object.
"""

import time

import platform_wire as wire

HOST = "127.0.0.1"


def mask(text):
    return "*" * len(text)


def now_text():
    t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def parse_bool(text):
    low = text.lower()
    if low in ("1", "on", "yes", "true"):
        return True
    if low in ("0", "off", "no", "false"):
        return False
    raise ValueError("expected on or off, got %r" % text)


def parse_loopback(text):
    raw = wire.dotted_bytes(text)
    if raw[0] != 127:
        raise ValueError("link address must be a loopback address (127.x.x.x)")
    return text


def parse_http_mode(text):
    if text not in ("ok", "404", "short", "hold"):
        raise ValueError("http mode is ok, 404, short or hold")
    return text


CLOSE_POINTS = ("none", "login_ack", "link_ack")


def parse_close_after(text):
    if text not in CLOSE_POINTS:
        raise ValueError("close point is none, login_ack or link_ack")
    return text


def parse_flag(text):
    value = int(text, 0)
    if not 0 <= value <= 7:
        raise ValueError("flag is 0..7")
    return value


def parse_repeat(text):
    value = int(text, 0)
    if not 1 <= value <= 16:
        raise ValueError("repeat count is 1..16")
    return value


def parse_delay(text):
    value = float(text)
    if not 0 <= value <= 600:
        raise ValueError("delay is 0..600 seconds")
    return value


class Settings:
    """What the platform accepts and hands out.  Each entry: default, parser,
    secret (masked when shown), help."""

    TABLE = {
        "pin": ("123456", str, True, "PIN accepted at login (compared on 12 bytes)"),
        "key": ("0123456789abcdef", str, True, "AES key text (first 16 bytes used)"),
        "token": ("sim-link-token-0123456789abcdefg", str, True, "link token handed out"),
        "plugin_id": ("plug-sim-0001", str, False, "plug-in identifier handed out"),
        "advertise_host": ("127.0.0.1", parse_loopback, False, "link address handed out"),
        "advertise_port": (0, int, False, "link port handed out; 0 = the link server's"),
        "interval": (10, int, False, "heartbeat interval handed out, seconds"),
        "login_error_code": (1, int, False, "login_ack code for a wrong PIN"),
        "link_error_code": (2, int, False, "link_ack code for a wrong PIN or token"),
        "link_code": (0, int, False, "code of every link_ack (0 = accept)"),
        "hb_ack": (True, parse_bool, False, "answer heartbeats"),
        "login_ack": (True, parse_bool, False, "answer login requests"),
        "link_ack": (True, parse_bool, False, "answer link requests"),
        "login_ack_repeat": (1, parse_repeat, False,
                             "good login_acks sent back to back for each login"),
        "login_ack_delay": (0.0, parse_delay, False,
                            "seconds before a login is answered (reading goes on)"),
        "link_ack_delay": (0.0, parse_delay, False,
                           "seconds before a link_service is answered (reading goes on)"),
        "up_ack": (True, parse_bool, False, "acknowledge management/business packets sent up"),
        "down_flag": (0, parse_flag, False, "flag bits on every frame sent down"),
        "http_mode": ("ok", parse_http_mode, False, "HTTP answers: ok, 404, short, hold"),
        "close_after": ("none", parse_close_after, False,
                        "close the connection (FIN) right after a good login_ack or link_ack"),
        "from_version": ("V0.0.1", str, False, "fromVersion when no version was reported"),
        "to_version": ("V0.0.2", str, False, "toVersion of notices and commands"),
        "upgrade_token": ("sim-upgrade-token", str, True, "token of upgrade commands"),
        "status_every": (15, float, False, "seconds between status views; 0 = never"),
    }

    def __init__(self, **overrides):
        for name, (default, _, _, _) in self.TABLE.items():
            setattr(self, name, default)
        for name, value in overrides.items():
            if name not in self.TABLE:
                raise KeyError(name)
            setattr(self, name, value)

    def set_text(self, name, text):
        if name not in self.TABLE:
            raise ValueError("unknown setting %r" % name)
        setattr(self, name, self.TABLE[name][1](text))

    def shown(self, name):
        value = getattr(self, name)
        return mask(value) if self.TABLE[name][2] else str(value)
