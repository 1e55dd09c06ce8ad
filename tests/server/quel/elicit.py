"""Elicited data and files: while running a request the server asks the client for the bytes
of deferred large objects (elicit-data 150 with the token) and for client files (elicit-file 151)
before it answers.  The client answers with Elicit messages (kind 13) holding multipart data
(140; the first chunk of a large object starts with 8 zero bytes) and, with the last chunk, the
end parcel 141.  Every chunk but the last of a large object is acknowledged with 152; file chunks
are answered the same way.

Test-only statements (the file name must stand in the request text, quoted, '' for a quote):
  QM_ELICIT_FILE 'name' INTO table        elicit the file, store its bytes as one row of table(b BLOB)
  QM_ELICIT_FILE HEX 'hex' INTO table     the same for the name whose UTF-8 bytes are given in hex
                                          (the name itself does not appear in the request text)
  QM_ELICIT_DATA token INTO table         elicit the deferred object `token` (not bound by the request)
"""
import queue
import re
import struct
import time

from . import datatypes as ty
from . import sql
from . import wire

E_PROTOCOL = 8052
WAIT_SECONDS = 30          # bound on the wait for one Elicit message
MAX_OBJECT = 64 << 20      # bound on the bytes of one elicited object or file

_FILE = re.compile(r"^\s*QM_ELICIT_FILE\s+(HEX\s+)?'((?:[^']|'')*)'\s+INTO\s+(\w+)\s*;?\s*$", re.I | re.S)
_DATA = re.compile(r"^\s*QM_ELICIT_DATA\s+(-?\d+)\s+INTO\s+(\w+)\s*;?\s*$", re.I | re.S)


class Elicitor:
    """Per connection: Elicit messages handed over from the reading thread to the request."""

    def __init__(self, conn):
        self.conn = conn
        self.inbox = queue.Queue()

    def deliver(self, h, parcels, protect):
        """From the reading thread: hand the message to the request waiting for it, or refuse it."""
        s = self.conn.session
        w = self.conn.worker
        if not (s.eliciting and s.eliciting[0] == h.request and w and w.is_alive()):
            return self.conn.fail(h.kind, h.request, E_PROTOCOL,
                                  "No data are being elicited for request %d." % h.request, protect)
        self.inbox.put((h, parcels, protect))

    def _next(self, request):
        s = self.conn.session
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            if s.sql.abort_event.is_set() or self.conn.transport.closed:
                raise sql.StatementFailure(sql.E_ABORTED, "The request was aborted while data were elicited.")
            try:
                h, parcels, protect = self.inbox.get(timeout=0.05)
            except queue.Empty:
                if time.monotonic() > deadline:
                    raise sql.StatementFailure(E_PROTOCOL, "No Elicit message came within %d seconds." % WAIT_SECONDS)
                continue
            return parcels, protect

    def _receive(self, h, protect, prefixed, ack):
        """The chunks of one object; every non-final chunk is answered (152 when ack)."""
        out, first = bytearray(), True
        while True:
            parcels, _ = self._next(h.request)
            if self.conn.o.faults.has("step-faults"):
                # A step fault may strike the answer to this chunk (the request's own after the last).
                self.conn.step_strike(h, "ELICIT", named_only=True)
            flavors = [p.flavor for p in parcels]
            if not parcels or flavors[0] != wire.PCLMULTIPARTDATA or flavors[1:] not in ([], [wire.PCLENDMULTIPARTDATA]):
                raise sql.StatementFailure(E_PROTOCOL, "Elicit message with parcels %r." % flavors)
            chunk = parcels[0].body
            if prefixed and first:
                if chunk[:8] != bytes(8):
                    raise sql.StatementFailure(E_PROTOCOL, "The first chunk lacks its 8 zero bytes.")
                chunk = chunk[8:]
            first = False
            out += chunk
            if len(out) > MAX_OBJECT:
                raise sql.StatementFailure(sql.E_BAD_DATA, "Elicited object longer than %d bytes." % MAX_OBJECT)
            if len(flavors) == 2:
                return bytes(out)
            self.conn.send(wire.K_ELICIT, h.request, [wire.parcel(wire.PCLELICITDATARECEIVED)] if ack else
                           [wire.parcel(wire.PCLNOP)], protect)

    def _pause(self):
        ms = self.conn.o.faults.get("elicit-delay", 0)
        if ms:
            time.sleep(ms / 1000.0)

    def _ask(self, h, elicit_parcel, protect, prefixed, ack):
        """Send one elicit request and receive its object. While it runs the session remembers
        it: a line lost meanwhile leaves the request known as eliciting for a reconnect."""
        s = self.conn.session
        self._pause()
        while not self.inbox.empty():   # nothing left over from an earlier request
            self.inbox.get_nowait()
        s.eliciting = (h.request, elicit_parcel)
        self.conn.send(h.kind, h.request, [elicit_parcel], protect)
        try:
            return self._receive(h, protect, prefixed, ack)
        finally:
            if not (self.conn.line_lost or self.conn.transport.closed):
                s.eliciting = None

    def data(self, h, token, protect) -> bytes:
        return self._ask(h, wire.parcel(wire.PCLELICITDATA, struct.pack(">i", token)), protect, True,
                         not self.conn.o.faults.has("elicit-no-ack"))

    def file(self, h, name: str, protect) -> bytes:
        n = name.encode("utf-8")
        body = bytes([0, 0, 0, 0]) + struct.pack(">H", len(n)) + n
        return self._ask(h, wire.parcel(wire.PCLELICITFILE, body), protect, False, True)


def serve(conn, h, text, rows, protect):
    """Elicit what the request needs. Returns the results of a test-only elicit statement, or
    None after replacing the deferred values in `rows` by their bytes (text for character types)."""
    el = conn.elicitor
    m = _FILE.match(text)
    if m:
        name = m.group(2).replace("''", "'")
        if m.group(1):
            try:
                name = bytes.fromhex(name).decode("utf-8")
            except ValueError:
                raise sql.StatementFailure(sql.E_SYNTAX, "Bad hexadecimal file name.")
        return _store(conn, m.group(3), el.file(h, name, protect))
    m = _DATA.match(text)
    if m:
        return _store(conn, m.group(2), el.data(h, int(m.group(1)), protect))
    for row in rows:
        for i, v in enumerate(row):
            if isinstance(v, ty.Deferred):
                b = el.data(h, v.token, protect)
                row[i] = b if v.cooked == ty.DEFERRED_BYTES else b.decode("utf-8", "replace")
    return None


def _store(conn, table, data: bytes):
    s = conn.session
    with s.lock:
        try:
            s.db.execute("CREATE TABLE IF NOT EXISTS %s (b BLOB)" % table)   # table is \w+ only
            s.db.execute("INSERT INTO %s VALUES (?)" % table, (data,))
        except Exception as e:
            raise sql.StatementFailure(sql.E_GENERIC, "Cannot store the elicited bytes: %s" % e)
    return [sql.Result(sql.A_INSERT, 1)]
