"""HTTP file server of the platform simulator: serves the upgrade file that
upgrade commands name, checks each download request byte for byte against
the gateway's request form (the fixed one, or a continuation's: the same
with "Range: bytes=N-" and the If-Range before the empty line), and answers
as the http_mode setting says (ok: the file, or a 206 with the rest from
byte N to a continuation whose If-Range names the file's ETag; 404; short:
the full length announced, half the body sent and the connection closed, ranges ignored as a server without range
support does; or hold: the same half sent and the connection held open
until the gateway closes it, so a download stays in progress)."""

import hashlib
import json
import os
import random
import re
import socketserver

from platform_settings import HOST

HTTP_HEADER_LIMIT = 8192
# Longest hold of a connection in the hold mode (the gateway gives up after
# 30 s without a byte).
HTTP_HOLD_S = 120
GENERATED_PATH = "/plug_upgrade.bin"
# The gateway's download client refuses files of 1024 bytes or less.
DOWNLOAD_MIN = 1025
HTTP_REQUEST_TAIL = ("Accept:*/*\r\n"
                     "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                     "Connection:Keep-Alive\r\n\r\n")
# What a continuation adds before the empty line: the range, and the
# If-Range with the ETag this server gave (every answer carries one, so a
# gateway can continue a download; without one it asks for the whole file).
HTTP_RANGE = re.compile(r"Range: bytes=(0|[1-9][0-9]{0,9})-\r\n(?:If-Range: ([^\r\n]{1,127})\r\n)?\r\n")


class _HttpServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class _HttpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.files.request(self.request, self.client_address)


class FileServer:
    """The served file (guarded by sim.lock) and the server that hands it
    out; reports through the simulator (sim)."""

    def __init__(self, sim):
        self.sim = sim
        self.served = None           # (url path, bytes, md5 hex)
        self.server = None
        self.port = None

    def start(self, port):
        """Binds the server; returns the port bound.  serve_forever runs in
        a thread the caller starts."""
        self.server = _HttpServer((HOST, port), _HttpHandler)
        self.server.files = self
        self.port = self.server.server_address[1]
        return self.port

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    def serve_generated(self, size):
        """Serves a generated file of the given size (deterministic bytes)."""
        rnd = random.Random(size)
        self._set_served(GENERATED_PATH, rnd.randbytes(size))

    def serve_path(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self._set_served("/" + os.path.basename(path), data)

    def _set_served(self, url_path, data):
        md5 = hashlib.md5(data).hexdigest()
        with self.sim.lock:
            self.served = (url_path, data, md5)
        if len(data) < DOWNLOAD_MIN:
            self.sim.say("note: the served file has %d bytes; gateways refuse downloads of "
                         "1024 bytes or less" % len(data))

    def current(self):
        """(url path, bytes, md5 hex) of the served file."""
        with self.sim.lock:
            return self.served

    def url(self, url_path):
        return "http://%s:%d%s" % (HOST, self.sim.ports["http"], url_path)

    def request(self, sock, peer):
        sim = self.sim
        sock.settimeout(10)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < HTTP_HEADER_LIMIT:
                chunk = sock.recv(1024)
                if not chunk:
                    break
                head += chunk
        except OSError:
            pass
        text = head.split(b"\r\n\r\n", 1)[0].decode("latin-1") + "\r\n\r\n"
        lines = text.split("\r\n")
        parts = lines[0].split(" ")
        path = parts[1] if len(parts) == 3 and parts[0] == "GET" else None
        host = lines[1][5:] if len(lines) > 1 and lines[1].startswith("Host:") else ""
        expected = "GET %s HTTP/1.1\r\nHost:%s\r\n%s" % (path, host, HTTP_REQUEST_TAIL)
        fixed = expected[:-2]
        range_from = None
        if_range = None
        if text.startswith(fixed) and text != expected:
            match = HTTP_RANGE.fullmatch(text[len(fixed):])
            if match:
                range_from = int(match.group(1))
                if_range = match.group(2)
                expected = text
        request_ok = path is not None and text == expected
        if not request_ok:
            sim.proto_error(None, "HTTP request differs from the gateway's request form: %s"
                            % json.dumps(text[:200]))
        url_path, data, md5 = self.current()
        etag = '"%s"' % md5[:16]
        if if_range is not None and if_range != etag:
            range_from = None  # the file changed: the whole new one
        mode = sim.settings.http_mode
        if mode == "404" or path != url_path:
            body = b"404 Not Found\n"
            reply = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
            status = 404
            sent = len(body)
        elif mode == "ok" and range_from is not None:
            if range_from < len(data):
                status = 206
                body = data[range_from:]
                reply = (b"HTTP/1.1 206 Partial Content\r\n"
                         b"Content-Type: application/octet-stream\r\n"
                         b"Content-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n"
                         b"ETag: %s\r\nConnection: close\r\n\r\n"
                         % (range_from, len(data) - 1, len(data), len(body),
                            etag.encode())) + body
            else:
                status = 416
                body = b""
                reply = (b"HTTP/1.1 416 Range Not Satisfiable\r\n"
                         b"Content-Range: bytes */%d\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n" % len(data))
            sent = len(body)
        else:
            status = 200
            cut = data if mode == "ok" else data[:len(data) // 2]
            reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\nETag: %s\r\nConnection: close\r\n\r\n"
                     % (len(data), etag.encode())) + cut
            sent = len(cut)
        try:
            sock.sendall(reply)
        except OSError as exc:
            sim.say("http: answer to %s failed: %s" % (peer[0], exc))
        sim.say("http  %s GET %s -> %d (%d body bytes%s)" % (
            "%s:%d" % peer, path, status, sent,
            {"short": ", cut short", "hold": ", held open"}.get(mode, "")))
        sim.emit("http", path=path, host=host, status=status, bytes=sent,
                 request_ok=request_ok, mode=mode, range_from=range_from)
        if mode == "hold" and status == 200:
            self._hold(sock)

    @staticmethod
    def _hold(sock):
        """Keeps the connection open, sending nothing more, until the
        gateway closes it or HTTP_HOLD_S pass."""
        sock.settimeout(HTTP_HOLD_S)
        try:
            while sock.recv(1024):
                pass
        except OSError:
            pass
