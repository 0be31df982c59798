"""What the rig reads while the simulator and the daemon run: the daemon's
console log cut into entries (DaemonLog), the simulator's event file
(Events) and its control socket (Control). Each works on its own, on files
and a port; tools/rig.py starts the processes and hands these out."""

import json
import re
import socket
import time

POLL_S = 0.05

# One console log entry of the daemon: colour (1 error, 7 info), module,
# line, pid, message.
ENTRY = re.compile(r"\x1b\[40;3([17])m\[TREL\] \[([A-Za-z0-9_]+):(\d+)\]\((\d+)\): (.*?)\x1b\[0m\n",
                   re.S)


class RigError(Exception):
    """Something the rig was asked for did not happen."""


class Entry:
    """One console log entry of the daemon, stamped with the wall-clock
    time at which the reader saw it (the log has no time stamps)."""

    def __init__(self, index, seen_t, colour, module, line, pid, message):
        self.index = index
        self.t = seen_t
        self.error = colour == "1"
        self.module = module
        self.line = int(line)
        self.pid = int(pid)
        self.message = message

    def __repr__(self):
        return "[%s:%d](%d) %r" % (self.module, self.line, self.pid, self.message)


class DaemonLog:
    """The daemon's output file, read as it grows and cut into entries.
    Text between entries is kept in the full text only."""

    def __init__(self, path):
        self.path = path
        self.raw = b""
        self.entries = []
        self._parsed_to = 0

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(len(self.raw))
                more = f.read()
        except FileNotFoundError:
            return
        if not more:
            return
        self.raw += more
        text = self.raw.decode("utf-8", "replace")
        now = time.time()
        for m in ENTRY.finditer(text, self._parsed_to):
            self.entries.append(Entry(len(self.entries), now, *m.groups()))
            self._parsed_to = m.end()

    def text(self):
        self.poll()
        return self.raw.decode("utf-8", "replace")

    def end(self):
        self.poll()
        return len(self.entries)

    def find(self, pattern, after=0, pid=None):
        """Entries from index `after` on whose message matches `pattern`."""
        self.poll()
        rx = re.compile(pattern)
        return [e for e in self.entries[after:]
                if rx.search(e.message) and (pid is None or e.pid == pid)]

    def wait(self, pattern, timeout, after=0, pid=None):
        """The first matching entry; AssertionError when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(pattern, after, pid)
            if found:
                return found[0]
            if time.monotonic() >= deadline:
                raise AssertionError("no daemon log entry matching %r within %gs" %
                                     (pattern, timeout))
            time.sleep(POLL_S)

    def pids(self):
        """Every process id that wrote an entry."""
        self.poll()
        return {e.pid for e in self.entries}

    def tail(self, n=60):
        self.poll()
        return "\n".join(repr(e) for e in self.entries[-n:])


class Events:
    """The simulator's event file (one JSON object a line), read as it grows."""

    def __init__(self, path):
        self.path = path
        self.items = []
        self._offset = 0
        self._partial = b""

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._offset)
                more = f.read()
        except FileNotFoundError:
            return
        self._offset += len(more)
        lines = (self._partial + more).split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            if line.strip():
                self.items.append(json.loads(line))

    def find(self, event, /, after=0, **fields):
        """(index, event) pairs from index `after` on, of this name and with
        these field values."""
        self.poll()
        return [(i, ev) for i, ev in enumerate(self.items) if i >= after and ev["event"] == event
                and all(ev.get(k) == v for k, v in fields.items())]

    def count(self, event, /, after=0, **fields):
        return len(self.find(event, after, **fields))

    def wait(self, event, timeout, /, after=0, **fields):
        """The first matching (index, event); AssertionError when none comes
        in time."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.find(event, after, **fields)
            if found:
                return found[0]
            if time.monotonic() >= deadline:
                raise AssertionError("no simulator event %s %s within %gs" %
                                     (event, fields, timeout))
            time.sleep(POLL_S)

    def wait_count(self, event, count, timeout, /, after=0, settle_s=1.0, **fields):
        """Waits until `count` matching events have come from index `after`
        on, then `settle_s` more seconds for any surplus one; returns all
        that came."""
        deadline = time.monotonic() + timeout
        while self.count(event, after, **fields) < count:
            if time.monotonic() >= deadline:
                raise AssertionError("%d of %d simulator events %s %s within %gs" % (
                    self.count(event, after, **fields), count, event, fields, timeout))
            time.sleep(POLL_S)
        time.sleep(settle_s)
        return [ev for _, ev in self.find(event, after, **fields)]

    def end(self):
        """The index the next event will have: a cursor for "from now on"."""
        self.poll()
        return len(self.items)

    def tail(self, n=40):
        self.poll()
        return "\n".join(json.dumps(ev) for ev in self.items[-n:])


class Control:
    """One line-based connection to the simulator's control socket: one
    command line, one answer line ("ok ..." or "error ...")."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.timeout = timeout
        self.file = self.sock.makefile("rb")

    def send(self, line, timeout=None):
        """The answer's text behind "ok"; RigError for an "error" answer or
        a closed connection."""
        self.sock.settimeout((timeout or 0) + self.timeout)
        self.sock.sendall(line.encode("utf-8") + b"\n")
        reply = self.file.readline().decode("utf-8", "replace").rstrip("\n")
        if not reply:
            raise RigError("the simulator closed its control connection after %r" % line)
        ok, _, text = reply.partition(" ")
        if ok != "ok":
            raise RigError("simulator command %r failed: %s" % (line, reply))
        return text

    def wait(self, event, timeout, **fields):
        """The next matching event behind this connection's cursor, or None
        when none comes in time."""
        words = ["wait", event, "%g" % timeout] + ["%s=%s" % kv for kv in fields.items()]
        try:
            return json.loads(self.send(" ".join(words), timeout))
        except RigError:
            return None

    def mark(self):
        """Moves this connection's cursor to the end of the events."""
        self.send("mark")

    def close(self):
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass
