"""Stored-procedure definitions sent in passes: every pass is a Start message whose first parcel
is MULTITSR (pass number, last-pass flag); pass 1 also carries the options (request processing
option "E") and the SPOPTIONS parcel.  The segments are joined in order and, on the last pass,
the definition is stored in the table `qm_procedures(name, kind, body, spl)` of the database,
where tests can read it back with SQL.

An empty last segment after earlier passes abandons the definition (the closing pass a client
sends after a cancellation); it is answered with 3110.
"""
import re
import struct

from . import sql
from . import wire
from .sqlengine import SqlError

A_CREATE_PROCEDURE, A_REPLACE_PROCEDURE = 104, 107
W_SPL_WARNING = 5526
E_PROTOCOL = 8052
MAX_SEGMENT = 999500
MAX_TEXT = 64 * MAX_SEGMENT   # bound on what one session may pile up

_DEFINITION = re.compile(r"^(CREATE|REPLACE)\s+PROCEDURE\s+([^\s(;]+)", re.I)


class PassError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


class Assembly:
    """The passes received so far of one definition."""

    def __init__(self, spl):
        self.next, self.segments, self.size, self.spl = 1, [], 0, spl


def parse_pass(parcels):
    """(pass number, last, options body or None, text bytes, spoptions body or None)."""
    tsr = parcels[0].body
    if len(tsr) != 3:
        raise PassError(E_PROTOCOL, "MULTITSR body must be 3 bytes.")
    number, last = struct.unpack(">HB", tsr)
    opts = text = spo = None
    for p in parcels[1:]:
        if p.flavor == wire.PCLOPTIONS:
            opts = p.body
        elif p.flavor in (wire.PCLINDICREQ, wire.PCLREQUEST):
            text = p.body
        elif p.flavor == wire.PCLSPOPTIONS:
            spo = p.body
        elif p.flavor in (wire.PCLDATA, wire.PCLINDICDATA, wire.PCLDATAINFO, wire.PCLDATAINFOX,
                          wire.PCLMULTIPARTINDICDATA, wire.PCLSTATEMENTINFO):
            raise PassError(sql.E_PARAMS, "A procedure definition takes no parameter values.")
    if text is None:
        raise PassError(E_PROTOCOL, "Pass %d has no text." % number)
    return number, last, opts, text, spo


def on_pass(conn, h, parcels, protect):
    """Answer one pass; the answer is an ordinary single-statement response."""
    s = conn.session
    f = conn.o.faults
    try:
        number, last, opts, text, spo = parse_pass(parcels)
        asm = getattr(s, "procedure", None)
        if number == 1:
            if opts is None or len(opts) < 2 or opts[1:2] != b"E":
                raise PassError(E_PROTOCOL, "The first pass needs the options parcel with processing option E.")
            if spo is None or len(spo) != 2 or spo[0:1] != b"N" or spo[1:2] not in (b"Y", b"N"):
                raise PassError(E_PROTOCOL, "The first pass needs the stored-procedure options parcel.")
            asm = s.procedure = Assembly(spo[1:2] == b"Y")
            ensure_table(s)
        elif asm is None or number != asm.next:
            s.procedure = None
            raise PassError(E_PROTOCOL, "Pass %d out of order (%s expected)." % (number, asm.next if asm else 1))
        elif opts is not None or spo is not None:
            s.procedure = None
            raise PassError(E_PROTOCOL, "Only the first pass carries the options parcels.")
        if len(text) > MAX_SEGMENT:
            s.procedure = None
            raise PassError(E_PROTOCOL, "Segment of %d bytes is longer than %d." % (len(text), MAX_SEGMENT))
        if last and not text and number > 1:
            s.procedure = None
            raise PassError(sql.E_ABORTED, "The procedure definition was abandoned.")
        asm.segments.append(text)
        asm.size += len(text)
        asm.next += 1
        if asm.size > MAX_TEXT:
            s.procedure = None
            raise PassError(E_PROTOCOL, "The procedure definition is too long.")
        warn = (0, "")
        if f.has("procedure-5526") and f.get("procedure-5526") == number:
            warn = (W_SPL_WARNING, "SPL compilation failed: the procedure was not created.")
        if not last:
            activity = A_CREATE_PROCEDURE
            if warn[0]:
                s.procedure = None
        else:
            s.procedure = None
            activity = store(s, b"".join(asm.segments), asm.spl, store_it=not warn[0])
    except PassError as e:
        return conn.fail_request(h.kind, h.request, e.code, e.text, protect)
    s.last_request, s.executed = h.request, True
    conn.send(h.kind, h.request, [sql.success_parcel(1, sql.Result(activity, warning=warn)),
                                  wire.parcel(wire.PCLENDREQUEST)], protect)


def store(s, raw: bytes, spl: bool, store_it=True):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise PassError(sql.E_BAD_DATA, "The procedure text is not UTF-8: %s" % e)
    m = _DEFINITION.match(text)
    if not m:
        raise PassError(sql.E_SYNTAX, "Not a procedure definition.")
    kind, name = m.group(1).upper(), m.group(2)
    activity = A_CREATE_PROCEDURE if kind == "CREATE" else A_REPLACE_PROCEDURE
    if not store_it:
        return activity
    with s.lock:
        try:
            if kind == "CREATE" and s.db.execute("SELECT 1 FROM qm_procedures WHERE name = ?", (name,)):
                raise PassError(sql.E_EXISTS, "Procedure '%s' already exists." % name)
            s.db.execute("INSERT OR REPLACE INTO qm_procedures VALUES (?, ?, ?, ?)",
                         (name, kind, text, "Y" if spl else "N"))
        except SqlError as e:
            raise PassError(sql.E_GENERIC, "Cannot store the procedure: %s" % e)
    return activity


def ensure_table(s):
    with s.lock:
        try:
            s.db.execute("CREATE TABLE IF NOT EXISTS qm_procedures "
                         "(name TEXT PRIMARY KEY, kind TEXT, body TEXT, spl TEXT)")
        except SqlError as e:
            raise PassError(sql.E_GENERIC, "Cannot store procedures: %s" % e)
