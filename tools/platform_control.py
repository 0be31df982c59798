"""Command layer of the platform simulator: command lines from the keyboard,
a script or the control socket (one answer line per command, "ok ..." or
"error ..."), the choice of the connection a command acts on, and the
commands that do not send anything to a gateway (settings, status, served
file, script control).  The commands that send frames down are in
platform_actions; COMMANDS lists both, in the order "help" shows them.
"""

import json
import re
import shlex
import socket
import time

from platform_settings import Settings, mask


class Client:
    """Where command lines come from; holds the event cursor of "wait"."""

    def __init__(self, name, reply_first=False):
        self.name = name
        self.cursor = 0
        # A control client must get its "ok" before a quit takes effect.
        self.reply_first = reply_first
        self.stop_after_reply = False


class CommandError(Exception):
    pass


def _command_word(line):
    words = line.split()
    if words and words[0].startswith("@"):
        words = words[1:]
    return words[0] if words else ""


def _field_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return "null" if value is None else str(value)


def _mask_command(line):
    """Hides secret values in a logged command: those of secret settings in
    "set" and a token given to "upgrade"."""
    words = line.split()
    if len(words) >= 3 and words[0] == "set" and Settings.TABLE.get(words[1], (0, 0, False))[2]:
        return "set %s %s" % (words[1], mask(" ".join(words[2:])))
    return re.sub(r"(token:?=)(\S+)", lambda m: m.group(1) + mask(m.group(2)), line)


# name -> (method, acts on a connection, help).  Commands that act on a
# connection are methods of platform_actions.Actions, the others of Control.
COMMANDS = {
    "help": ("cmd_help", False, "this list"),
    "status": ("cmd_status", False, "one line per connected gateway"),
    "errors": ("cmd_errors", False, "number of protocol errors so far"),
    "set": ("cmd_set", False, "set [NAME VALUE]: show or change a setting"),
    "hb-ack": ("cmd_hb_ack", False, "hb-ack on|off: answer heartbeats or not"),
    "http": ("cmd_http", False, "http ok|404|short|hold: how the file server answers"),
    "link-fail": ("cmd_link_fail", False, "link-fail [CODE]: next link_ack fails"),
    "close-after": ("cmd_close_after", False,
                    "close-after none|login_ack|link_ack: FIN right after that ack"),
    "serve": ("cmd_serve", False, "serve FILE | serve size N: the upgrade file"),
    "md5": ("cmd_md5", False, "URL, size and MD5 of the served file"),
    "notice": ("cmd_notice", True, "notice [k=v|k:=json|-k ...]: upgrade notice"),
    "upgrade": ("cmd_upgrade", True, "upgrade [k=v|k:=json|-k ...]: upgrade command"),
    "mgmt": ("cmd_mgmt", True, "mgmt DATATYPE TEXT: any management data"),
    "business": ("cmd_business", True, "business TEXT: bissness_pack_down"),
    "business-hex": ("cmd_business_hex", True, "business-hex HEX"),
    "force-disconnect": ("cmd_force_disconnect", True, "send force_disconnect"),
    "drop": ("cmd_drop", True, "close the connection (FIN)"),
    "reset": ("cmd_reset", True, "reset the connection (RST)"),
    "bad-checksum": ("cmd_bad_checksum", True, "bad-checksum [mgmt|business]"),
    "bad-padding": ("cmd_bad_padding", True, "bad-padding [VALUE]: bad pad byte"),
    "garbage": ("cmd_garbage", True, "garbage [N]: N random bytes, no marker"),
    "overlong": ("cmd_overlong", True, "overlong [LEN] [partial]: huge body_len"),
    "raw": ("cmd_raw", True, "raw HEX: these bytes as they are"),
    "frame": ("cmd_frame", True, "frame kind=N [flag= opt= plain=|text= sumdelta=]"),
    "sleep": ("cmd_sleep", False, "sleep SECONDS"),
    "mark": ("cmd_mark", False, "make wait ignore the events so far"),
    "wait": ("cmd_wait", False, "wait EVENT [TIMEOUT] [key=value ...]"),
    "quit": ("cmd_quit", False, "stop the simulator"),
}


# Commands whose answer a script shows on the console.
SHOWN_RESULTS = ("status", "md5", "set", "errors", "help", "serve", "link-fail", "hb-ack",
                 "http", "close-after")


class Control:
    """Runs command lines for one simulator (sim); actions sends frames
    down for the commands that act on a connection."""

    def __init__(self, sim, actions):
        self.sim = sim
        self.actions = actions

    # ----------------------------------------------------------- sources --

    def accept_loop(self, lsock):
        sim = self.sim
        n = 0
        while not sim.stopping.is_set():
            try:
                sock, _ = lsock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            n += 1
            sock.settimeout(None)
            sim.thread(self._control_client, sock, Client("control#%d" % n, True))

    def _control_client(self, sock, client):
        sim = self.sim
        with sim.lock:
            sim.control_socks.append(sock)
        with sock, sock.makefile("rb") as f:
            while not sim.stopping.is_set():
                try:
                    line = f.readline()
                except OSError:
                    break
                if not line:
                    break
                ok, text = self.execute(line.decode("utf-8", "replace"), client)
                reply = ("ok" if ok else "error") + (" " + text if text else "")
                try:
                    sock.sendall(reply.replace("\n", " | ").encode("utf-8") + b"\n")
                except OSError:
                    break
                if client.stop_after_reply:
                    sim.stopping.set()
        with sim.lock:
            sim.control_socks.remove(sock)

    def run_lines(self, lines, client, stop_on_error=True):
        """Runs command lines in order; returns True when all succeeded."""
        sim = self.sim
        for number, line in enumerate(lines, 1):
            if sim.stopping.is_set():
                return True
            ok, text = self.execute(line, client)
            if ok and text and _command_word(line) in SHOWN_RESULTS:
                for out_line in text.splitlines():
                    sim.say(out_line)
            if not ok and stop_on_error:
                sim.say("%s: line %d failed: %s" % (client.name, number, text))
                sim.emit("script_error", line=number, command=_mask_command(line.strip()),
                         error=text)
                return False
        return True

    def keyboard_loop(self, stream):
        sim = self.sim
        client = Client("keyboard")
        for line in stream:
            ok, text = self.execute(line, client)
            if text or not ok:
                with sim.out_lock:
                    sim.out.write(("" if ok else "error: ") + text + "\n")
                    sim.out.flush()

    # ---------------------------------------------------------- commands --

    def execute(self, line, client=None):
        """Runs one command line.  Returns (ok, text).  Never raises."""
        client = client or Client("api")
        line = line.strip()
        if not line or line.startswith("#"):
            return True, ""
        word, _, rest = line.partition(" ")
        target = None
        if word.startswith("@"):
            try:
                target = int(word[1:])
            except ValueError:
                return False, "bad connection number %r" % word
            word, _, rest = rest.strip().partition(" ")
        entry = COMMANDS.get(word)
        if entry is None:
            return False, "unknown command %r (try help)" % word
        method, needs_conn, _ = entry
        try:
            if needs_conn:
                result = getattr(self.actions, method)(self._target(target), rest.strip(),
                                                       client)
            else:
                result = getattr(self, method)(rest.strip(), client)
        except CommandError as exc:
            return False, str(exc)
        except Exception as exc:  # bad arguments must not end the simulator
            return False, "%s: %s" % (word, exc)
        self.sim.emit("command", source=client.name, command=_mask_command(line))
        return True, result or ""

    def _target(self, cid):
        sim = self.sim
        with sim.lock:
            if cid is not None:
                conn = sim.conns.get(cid)
                if conn is None:
                    raise CommandError("no open connection #%d" % cid)
                return conn
            open_conns = sorted(sim.conns.values(), key=lambda c: c.id)
        linked = [c for c in open_conns if c.phase == "linked"]
        if linked:
            return linked[-1]
        if open_conns:
            return open_conns[-1]
        raise CommandError("no gateway connected")

    def cmd_help(self, rest, client):
        lines = ["commands (prefix @N to pick connection N; default: the newest linked one):"]
        for name, (_, _, text) in COMMANDS.items():
            lines.append("  %-16s %s" % (name, text))
        return "\n".join(lines)

    def cmd_status(self, rest, client):
        return "\n".join(self.sim.status_lines())

    def cmd_errors(self, rest, client):
        return str(self.sim.protocol_errors)

    def cmd_set(self, rest, client):
        settings = self.sim.settings
        if not rest:
            return "\n".join("%s = %s" % (n, settings.shown(n)) for n in Settings.TABLE)
        name, _, value = rest.partition(" ")
        settings.set_text(name, value.strip())
        return "%s = %s" % (name, settings.shown(name))

    def cmd_hb_ack(self, rest, client):
        return self.cmd_set("hb_ack " + rest, client)

    def cmd_http(self, rest, client):
        return self.cmd_set("http_mode " + rest, client)

    def cmd_close_after(self, rest, client):
        return self.cmd_set("close_after " + rest, client)

    def cmd_link_fail(self, rest, client):
        code = int(rest, 0) if rest else 1
        with self.sim.lock:
            self.sim.gateways.one_shot_link_code = code
        return "the next link_ack carries code %d" % code

    def cmd_serve(self, rest, client):
        words = rest.split()
        if len(words) == 2 and words[0] == "size":
            self.sim.files.serve_generated(int(words[1]))
        elif len(words) == 1:
            self.sim.files.serve_path(words[0])
        else:
            raise CommandError("serve FILE | serve size N")
        return self.cmd_md5("", client)

    def cmd_md5(self, rest, client):
        url_path, data, md5 = self.sim.files.current()
        return "%s %d bytes md5 %s" % (self.sim.files.url(url_path), len(data), md5)

    def cmd_sleep(self, rest, client):
        self.sim.stopping.wait(float(rest))

    def cmd_mark(self, rest, client):
        with self.sim.ev_cond:
            client.cursor = len(self.sim.events)

    def cmd_wait(self, rest, client):
        """wait EVENT [TIMEOUT] [key=value ...]: the next matching event after
        the client's cursor; the cursor moves behind it."""
        sim = self.sim
        words = shlex.split(rest)
        if not words:
            raise CommandError("wait EVENT [TIMEOUT] [key=value ...]")
        name, timeout, filters = words[0], 30.0, {}
        for w in words[1:]:
            if "=" in w:
                k, _, v = w.partition("=")
                filters[k] = v
            else:
                timeout = float(w)
        deadline = time.monotonic() + timeout
        with sim.ev_cond:
            while True:
                for i in range(client.cursor, len(sim.events)):
                    ev = sim.events[i]
                    if ev["event"] == name and all(_field_text(ev.get(k)) == v
                                                   for k, v in filters.items()):
                        client.cursor = i + 1
                        return json.dumps(ev)
                left = deadline - time.monotonic()
                if left <= 0 or sim.stopping.is_set():
                    raise CommandError("timeout waiting for %s" % rest)
                sim.ev_cond.wait(min(left, 0.5))

    def cmd_quit(self, rest, client):
        if client.reply_first:
            client.stop_after_reply = True
        else:
            self.sim.stopping.set()
        return "stopping"
