"""Transports: plain TCP, and TLS with the HTTP upgrade to WebSocket where
every message travels in one binary frame.
"""
import base64
import hashlib
import socket
import struct
import time

from . import wire

MAX_BODY = 64 * 1024 * 1024
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Closed(Exception):
    """The peer closed the connection."""


class Transport:
    def __init__(self, sock, faults, websocket=False):
        self.sock, self.faults, self.websocket = sock, faults, websocket
        self.sent = 0
        self.closed = False
        self.drip = 0.0   # seconds after each byte sent (a dripping line); 0: whole writes

    # -- input
    def recv_exact(self, n) -> bytes:
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except OSError as e:
                raise Closed(str(e))
            if not chunk:
                raise Closed("end of input")
            buf += chunk
        return bytes(buf)

    def recv_message(self) -> bytes:
        """One complete message (header and body) or Closed / ProtocolError."""
        if self.websocket:
            return self._recv_frame()
        hdr = self.recv_exact(wire.HEADER_LEN)
        n = wire.parse_header(hdr).body_len
        if n > MAX_BODY:
            raise wire.ProtocolError("message body of %d bytes is too long" % n)
        return hdr + self.recv_exact(n)

    def _recv_frame(self) -> bytes:
        while True:
            b0, b1 = self.recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.recv_exact(8))[0]
            mask = self.recv_exact(4) if b1 & 0x80 else None
            if n > MAX_BODY + wire.HEADER_LEN:
                raise wire.ProtocolError("frame of %d bytes is too long" % n)
            payload = self.recv_exact(n)
            if mask:
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
            op = b0 & 0x0F
            if op == 8:
                raise Closed("close frame")
            if op in (9, 10):  # ping / pong: ignored
                continue
            if op != 2 or not b0 & 0x80:
                raise wire.ProtocolError("only final binary frames are used (opcode %d)" % op)
            h = wire.parse_header(payload)
            if h.body_len + wire.HEADER_LEN != len(payload):
                raise wire.ProtocolError("frame of %d bytes holds a message of %d"
                                         % (len(payload), h.body_len + wire.HEADER_LEN))
            return payload

    # -- output
    def send_message(self, msg: bytes, cut=None, drip=None, pause=None):
        """One message (in one frame on a WebSocket); with `cut`, only its first `cut` bytes; with
        `drip`, a byte at a time, `drip` seconds apart (else as the line drips); with `pause` (at,
        wait), its first `at` bytes, then wait(), then the rest."""
        n_frame = 0
        if self.websocket:
            n = len(msg)
            if n <= 125:
                frame = bytes([0x82, n])
            elif n <= 0xFFFF:
                frame = struct.pack(">BBH", 0x82, 126, n)
            else:
                frame = struct.pack(">BBQ", 0x82, 127, n)
            msg = frame + msg
            n_frame = len(frame)
        if pause is not None:
            at, wait = pause
            self.send_raw(msg[:n_frame + at], drip)
            wait()
            if self.closed:
                raise Closed("closed while an answer was held part way")
            return self.send_raw(msg[n_frame + at:], drip)
        self.send_raw(msg if cut is None else msg[:n_frame + cut], drip)

    def send_raw(self, data: bytes, drip=None):
        limit = None
        for name in ("close-after-bytes", "reset-after-bytes"):
            if self.faults.has(name):
                limit = self.faults.get(name)
                abortive = name.startswith("reset")
        if limit is not None and self.sent + len(data) >= limit:
            part = data[:max(0, limit - self.sent)]
            try:
                self.sock.sendall(part)
            except OSError:
                pass
            self.sent += len(part)
            self.close(abortive)
            raise Closed("fault: closed after %d bytes" % limit)
        drip = self.drip if drip is None else drip
        try:
            if drip:
                for i in range(len(data)):
                    if self.closed:
                        raise Closed("closed while dripping")
                    self.sock.sendall(data[i:i + 1])
                    time.sleep(drip)
            else:
                self.sock.sendall(data)
        except OSError as e:
            raise Closed(str(e))
        self.sent += len(data)

    def close(self, abortive=False):
        if self.closed:
            return
        self.closed = True
        try:
            if abortive:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def websocket_upgrade(sock, faults, timeout=10.0):
    """Read the upgrade request and answer it; raises Closed or ProtocolError."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(4096)
        except OSError as e:
            raise Closed(str(e))
        if not chunk:
            raise Closed("end of input during upgrade")
        data += chunk
        if len(data) > 16384:
            raise wire.ProtocolError("upgrade request too long")
    sock.settimeout(None)
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    if faults.has("delay-handshake"):
        time.sleep(faults.get("delay-handshake") / 1000.0)
    if lines[0] != "GET /gateway HTTP/1.1" or fields.get("upgrade", "").lower() != "websocket":
        sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        raise wire.ProtocolError("bad upgrade request %r" % lines[0])
    key = fields.get("sec-websocket-key", "")
    accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
    accept_lines = "Sec-WebSocket-Accept: %s\r\n" % accept
    bad = faults.get("ws-accept", 0)
    if bad == 1:
        wrong = base64.b64encode(hashlib.sha1((key + "x" + WS_GUID).encode()).digest()).decode()
        accept_lines = "Sec-WebSocket-Accept: %s\r\n" % wrong
    elif bad == 2:
        accept_lines = ""
    elif bad == 3:
        accept_lines *= 2
    sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                  accept_lines + "\r\n").encode())
    if b"\r\n\r\n" in data and data.split(b"\r\n\r\n", 1)[1]:
        raise wire.ProtocolError("data sent before the upgrade answer")
