"""Network impairment for the end-to-end tests: what mobile and DSL links do
to a gateway (cable pulls, black holes, slow and late links, a new route),
acted out on the loopback of a network namespace of the test's own.

- enter_namespace(): moves the calling process (and every process it starts
  afterwards: the simulator, the daemon) into a new network namespace and a
  new mount namespace, brings its loopback up and mounts a private /tmp
  (with the checkout bound in again when it lies under /tmp), so the
  daemon's fixed files (/tmp/plug_download, /tmp/plugstatus) and every
  port are the test's own and scenarios run side by side.  Needs root (or
  CAP_SYS_ADMIN); raises Unavailable with the reason otherwise.
- Firewall: nftables rules in that namespace that drop packets silently (no
  FIN, no RST) to and from given ports or addresses, switched on and off.
- Relay: a userspace TCP relay that adds latency each way and limits the
  throughput from the server to the client, on an address of its own in
  127.0.0.0/8 (which the loopback answers for), so the firewall can cut it
  off by address.  It can also reset each connection once it has carried a
  given number of bytes to the client or after a given time, as a mobile
  link that drops does.

Everything stays on 127.0.0.0/8 inside the namespace.
"""

import ctypes
import os
import queue
import shutil
import socket
import struct
import subprocess
import threading
import time

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

TABLE = "plugimpair"


class Unavailable(Exception):
    """Network namespaces or nftables cannot be used here."""


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _tool(name):
    """Full path of an administration tool (often outside a user's PATH)."""
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def _run(args):
    path = _tool(args[0])
    if path is None:
        raise Unavailable("%s is not installed" % args[0])
    done = subprocess.run([path] + args[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          check=False)
    if done.returncode != 0:
        raise Unavailable("%s: %s" % (" ".join(args), done.stdout.decode(errors="replace").strip()))
    return done.stdout.decode(errors="replace")


def _tmp_tops(paths):
    """The entries directly below /tmp that hold any of `paths`: a checkout
    or build under /tmp must stay reachable under the private /tmp."""
    tops = set()
    for path in paths:
        parts = os.path.realpath(path).split(os.sep)
        if len(parts) > 2 and parts[1] == "tmp" and parts[2]:
            tops.add(os.path.join("/tmp", parts[2]))
    return sorted(tops)


def enter_namespace(keep=()):
    """Moves this process into a network and mount namespace of its own with
    the loopback up and a private /tmp, in which whatever of the paths in
    `keep` lies under /tmp is bound in again at its own place.  Call while
    the process has one thread only (before any simulator, relay or daemon
    starts)."""
    if os.geteuid() != 0:
        raise Unavailable("not root")
    for tool in ("ip", "nft"):
        if _tool(tool) is None:
            raise Unavailable("%s is not installed" % tool)
    libc = _libc()
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        raise Unavailable("unshare: %s" % os.strerror(ctypes.get_errno()))
    # Nothing mounted here may reach the host's mount table.
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise Unavailable("mount --make-rprivate /: %s" % os.strerror(ctypes.get_errno()))
    # Held open across the new /tmp: the kept directories are bound in from
    # these descriptors, since their names lead into the new /tmp once it
    # is mounted.
    held = [(top, os.open(top, os.O_PATH | os.O_DIRECTORY)) for top in _tmp_tops(keep)]
    try:
        if libc.mount(b"tmpfs", b"/tmp", b"tmpfs", 0, b"mode=1777") != 0:
            raise Unavailable("tmpfs on /tmp: %s" % os.strerror(ctypes.get_errno()))
        for top, fd in held:
            os.mkdir(top, 0o700)
            source = ("/proc/self/fd/%d" % fd).encode()
            if libc.mount(source, top.encode(), None, MS_BIND | MS_REC, None) != 0:
                raise Unavailable("bind %s into the private /tmp: %s"
                                  % (top, os.strerror(ctypes.get_errno())))
    finally:
        for _, fd in held:
            os.close(fd)
    _run(["ip", "link", "set", "lo", "up"])


class Firewall:
    """Silent drops on the namespace's loopback.  Every packet between two
    local sockets passes the output hook once, so one rule per direction
    (destination, source) cuts a connection both ways."""

    def __init__(self):
        script = (
            "table inet %s {\n"
            "  set ports { type inet_service; }\n"
            "  set addrs { type ipv4_addr; }\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    tcp dport @ports drop\n"
            "    tcp sport @ports drop\n"
            "    ip daddr @addrs drop\n"
            "    ip saddr @addrs drop\n"
            "  }\n"
            "}\n" % TABLE)
        done = subprocess.run([_tool("nft"), "-f", "-"], input=script.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        if done.returncode != 0:
            raise Unavailable("nft: %s" % done.stdout.decode(errors="replace").strip())

    def drop_ports(self, *ports):
        _run(["nft", "add", "element", "inet", TABLE, "ports",
              "{ %s }" % ", ".join(str(p) for p in ports)])

    def drop_addrs(self, *addrs):
        _run(["nft", "add", "element", "inet", TABLE, "addrs", "{ %s }" % ", ".join(addrs)])

    def clear(self):
        """Lets everything through again."""
        _run(["nft", "flush", "set", "inet", TABLE, "ports"])
        _run(["nft", "flush", "set", "inet", TABLE, "addrs"])

    def dropped(self):
        """Packets dropped so far, per rule (for the test's own checks)."""
        return _run(["nft", "list", "chain", "inet", TABLE, "out"])


class _Pump:
    """One direction of a relayed connection: a reader that stamps each chunk
    with the time it may leave (now + delay_s) and a writer that sends it
    then, at most rate_bps bytes per second."""

    SLICE = 256

    def __init__(self, src, dst, delay_s, rate_bps, on_end, limit=0, on_limit=None):
        self.src, self.dst = src, dst
        self.delay_s, self.rate_bps = delay_s, rate_bps
        self.on_end = on_end
        # After `limit` bytes written (0: none), on_limit() ends the connection.
        self.limit, self.on_limit = limit, on_limit
        self.sent = 0
        self.chunks = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        try:
            while True:
                data = self.src.recv(4096)
                self.chunks.put((time.monotonic() + self.delay_s, data))
                if not data:
                    return
        except OSError:
            self.chunks.put((0, None))

    def _write(self):
        try:
            while True:
                due, data = self.chunks.get()
                if data is None:
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    break
                if not self.rate_bps and not self.limit:
                    self.dst.sendall(data)
                    continue
                for at in range(0, len(data), self.SLICE):
                    piece = data[at:at + self.SLICE]
                    if self.limit:
                        piece = piece[:self.limit - self.sent]
                    self.dst.sendall(piece)
                    self.sent += len(piece)
                    if self.limit and self.sent >= self.limit:
                        self.on_limit()
                        return
                    if self.rate_bps:
                        time.sleep(len(piece) / self.rate_bps)
        except OSError:
            pass
        self.on_end()


def _reset(sock):
    """Closes sock with a reset (RST), not an orderly end.  A zero linger
    time makes the last close send the reset; shutting down the reading
    side first wakes the pump blocked in recv on it (its close alone would
    not, and the socket would live on until the peer sent something)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass
    sock.close()


class Relay:
    """Listens on (host, a free port) and relays every connection to target,
    delaying each direction by delay_s and limiting the server-to-client
    direction to down_bps bytes per second (0: no limit).  reset_bytes: each
    connection is reset (both ends) once that many bytes went to the client;
    reset_s: once it has been open that long (0: never)."""

    def __init__(self, host, target, delay_s=0.0, down_bps=0, reset_bytes=0, reset_s=0.0):
        self.target = target
        self.delay_s, self.down_bps = delay_s, down_bps
        self.reset_bytes, self.reset_s = reset_bytes, reset_s
        self.resets = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(16)
        self.address = self.listener.getsockname()
        self.sockets = []
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def host(self):
        return self.address[0]

    @property
    def port(self):
        return self.address[1]

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                if self.closed:
                    client.close()
                    server.close()
                    return
                self.sockets += [client, server]
            ends = []

            def on_end(pair=(client, server), ends=ends):
                # Both directions done, or one failed: the connection is over.
                ends.append(1)
                if len(ends) == 2:
                    for s in pair:
                        s.close()

            def on_limit(pair=(client, server), ends=ends):
                with self.lock:
                    if "reset" in ends:
                        return
                    ends.append("reset")
                    self.resets += 1
                for s in pair:
                    _reset(s)

            if self.reset_s:
                timer = threading.Timer(self.reset_s, on_limit)
                timer.daemon = True
                timer.start()
            _Pump(client, server, self.delay_s, 0, on_end)
            _Pump(server, client, self.delay_s, self.down_bps, on_end, self.reset_bytes, on_limit)

    def close(self):
        with self.lock:
            self.closed = True
            sockets, self.sockets = self.sockets, []
        self.listener.close()
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def proc_counts(pid):
    """(threads, open descriptors) of a process, from /proc."""
    return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))
