"""Bulk export (Rushdrain): a control session, the export sessions tied to it, and the result of a
SELECT handed out in numbered blocks.

A session whose Connect parcel names connect function 1 is a bulk control session; it gets a logon
sequence number of its own. A session of partition EXPORT with connect function 2 names that number
in its Connect parcel and is tied to the control session that has it (refused with 8018 when no
live control session has it, unless the switch rushdrain-loose is on).

On the control session:
  BEGIN RUSHDRAIN [WITH NO SPOOL]   starts the export (activity 74); WITH NO SPOOL only when the
                                    configuration reports RushdrainNoSpoolSupport
  SELECT ...                        while exporting: every statement must select; its rows are cut
                                    into blocks of B rows (switch rushdrain-block-rows, default 1000,
                                    or RUSHDRAIN_BLOCK_ROWS=n in the text) and of at most
                                    rushdrain-block-bytes of records (default 1000000, at least one
                                    record); the answer of each
                                    statement is its status (activity 1, count = blocks; without
                                    spool activity 196, count 0) and metadata, without records
  END RUSHDRAIN                     ends it (activity 75) and forgets the blocks
  SET SESSION CHARACTER SET UNICODE PASS THROUGH ON|OFF, SET QUERY_BAND='...' [UPDATE] FOR SESSION,
  CHECK WORKLOAD FOR ..., CHECK WORKLOAD END (two columns Allowed, MaxSessions: switch
  rushdrain-workload=Y:4, default N:0)

On an export session, a request whose request parcel holds exactly 4 or 8 bytes is a block request:
  8 bytes (spool):    statement number, block number (32 bits each, big-endian) -> that block
  4 bytes (no spool): statement number -> the next block dealt to this session: the export session
                      of index j (order of logon) among n gets blocks j+1, j+1+n, j+1+2n, ...; past
                      the last one, failure 9112
The answer of a block is what an ordinary SELECT answers to a request without options: status
(activity 1, count = rows of the block), prepare information, the records, end statement, end
request (switch rushdrain-bare-blocks: without the prepare information).

Blocks are deterministic: block b of a statement holds rows (b-1)*B+1 to b*B of the SELECT's result,
in the result's order (fewer when the byte bound closes blocks early). The encoded blocks of a SELECT are kept (a few, by text, bind values and
block size) while the database file does not change, so that repeated exports of a large table
cost the encoding once.
"""
import array
import collections
import re
import sqlite3
import struct
import threading

from . import arithmetic
from . import columns
from . import datatypes as ty
from . import decimals
from . import sql
from . import wire
from .sqlengine import SqlError
from .transport import Closed

A_BEGIN, A_END, A_NO_SPOOL = 74, 75, 196
A_QUERY_BAND, A_CHECK_WORKLOAD_FOR, A_CHECK_WORKLOAD_END, A_UNICODE_PASS_THROUGH = 165, 195, 197, 232

E_NO_MORE_BLOCKS = 9112     # no spool: this session has no block left
E_BAD_BLOCK = 3706          # a block request of the wrong length, or numbers outside the export
E_NOT_SELECT = 3707         # a statement of an exported request that does not select
E_STATE = 5628              # no export running, the control session is gone
E_MALFORMED = 8052         # a request whose parcels do not hold together
E_NOT_TIED = 8018           # an export session whose logon sequence number names no control session

DEFAULT_BLOCK_ROWS = 1000
DEFAULT_BLOCK_BYTES = 1000000   # a block fits the driver's default response size in one message
CACHE_ENTRIES = 4

_BEGIN = re.compile(r"^BEGIN\s+RUSHDRAIN(\s+WITH\s+NO\s+SPOOL)?$", re.I)
_END = re.compile(r"^END\s+RUSHDRAIN$", re.I)
_SESSION_STATEMENTS = [
    (re.compile(r"^SET\s+SESSION\s+CHARACTER\s+SET\s+UNICODE\s+PASS\s+THROUGH\s+(ON|OFF)$", re.I),
     A_UNICODE_PASS_THROUGH),
    (re.compile(r"^SET\s+QUERY_BAND\s*=\s*'(?:[^']|'')*'\s+(UPDATE\s+)?FOR\s+SESSION$", re.I | re.S), A_QUERY_BAND),
    (re.compile(r"^CHECK\s+WORKLOAD\s+FOR\b", re.I), A_CHECK_WORKLOAD_FOR),
    (re.compile(r"^CHECK\s+WORKLOAD\s+END$", re.I), A_CHECK_WORKLOAD_END),
]
try:
    from . import rushfill as _LOAD_MODULE   # noqa: F401  (the bulk-load module, when present)
except ImportError:
    _LOAD_MODULE = None
_MARKER = re.compile(r"\bRUSHDRAIN_(BLOCK_ROWS|EMPTY_BLOCK|DROP_BLOCK|FAIL_BLOCK)=(\d+)")

_registry_lock = threading.Lock()


class Block:
    """The records of one block: their parcels joined, and where each one ends."""
    __slots__ = ("data", "ends")

    def __init__(self, data=b"", ends=None):
        self.data, self.ends = data, ends if ends is not None else array.array("I")

    def __len__(self):
        return len(self.ends)


class StatementSpool:
    def __init__(self, number, columns, blocks, rows, markers):
        self.number, self.columns, self.blocks, self.rows = number, columns, blocks, rows
        self.markers = markers     # parameter markers of the statement


class Export:
    """One SELECT of a running export: its statements' blocks and, without spool, the dealing."""

    def __init__(self, statements, sessions, faults):
        self.statements = statements              # statement number -> StatementSpool
        self.index = {s.number: i for i, s in enumerate(sessions)}
        self.n = max(1, len(sessions))
        self.served = collections.Counter()       # (session number, statement) -> blocks dealt
        self.drop, self.fail = faults


class Control:
    def __init__(self, session, lsn):
        self.session, self.lsn = session, lsn
        self.exports = []          # the tied export sessions, in logon order
        self.begun = False
        self.no_spool = False
        self.export = None         # the running SELECT
        self.workload = False      # a CHECK WORKLOAD FOR BEGIN RUSHDRAIN is open (until its END)


class Registry:
    def __init__(self, server):
        self.server = server
        self.lock = threading.Lock()
        self.controls = {}         # logon sequence number -> Control
        self.cache = collections.OrderedDict()
        self.reader = None
        self.reader_lock = threading.Lock()

    def alive(self, s):
        with self.server.sessions_lock:
            return s.logged_on and self.server.sessions.get(s.number) is s

    def prune(self):
        for lsn, c in list(self.controls.items()):
            if not self.alive(c.session):
                del self.controls[lsn]

    def open_reader(self):
        """The connection that reads exported SELECTs (committed data); call with reader_lock held.
        Its data version changes whenever another connection has committed a change."""
        if self.reader is None:
            self.reader = sqlite3.connect(self.server.db_path, check_same_thread=False, isolation_level=None,
                                          timeout=5.0)
            self.reader.text_factory = lambda b: b.decode("utf-8", "replace")
            # DECIMAL columns compare by number; texts are measured as the database counts them
            columns.install(decimals.install(self.reader))
            arithmetic.install(self.reader)  # a division by zero is refused
        return self.reader

    def version(self):
        with self.reader_lock:
            return self.reader.execute("PRAGMA data_version").fetchone()[0] if self.reader else None


def registry(server) -> Registry:
    with _registry_lock:
        r = getattr(server, "rushdrain", None)
        if r is None:
            r = server.rushdrain = Registry(server)
        return r


def on_logon(server, s, by, lsn):
    """Notes a bulk control session or ties an export session to its control session. Returns
    (code, text) when the logon must be refused."""
    body = by[wire.PCLCONNECT].body
    partition = body[:16].decode("utf-8", "replace").strip().upper()
    function = struct.unpack_from(">H", body, 20)[0] if len(body) >= 22 else 0
    reg = registry(server)
    with reg.lock:
        if function == 1:
            reg.prune()
            c = Control(s, lsn)
            reg.controls[lsn] = c
            s.rushdrain_control = c
            return None
        if partition != "EXPORT":
            return None
        c = reg.controls.get(lsn) if lsn else None
        if c is None or not reg.alive(c.session):
            if server.o.faults.has("rushdrain-loose"):
                s.rushdrain_export = None
                return None
            return E_NOT_TIED, "No bulk control session has logon sequence number %d." % lsn
        c.exports.append(s)
        s.rushdrain_export = c
        return None


# ---------------------------------------------------------------- requests

def _request(parcels):
    """(options, raw text, bind rows, response limit) of a Start, its values read as the ordinary
    path reads them."""
    opts, raw, _params, rows = sql.read_request(parcels)
    return opts, raw, rows, sql.response_limit(parcels, 65104)


def _single(text):
    stmts = [sql.strip_comments(t) for t in sql.split_statements(text) if sql.strip_comments(t)]
    return stmts[0] if len(stmts) == 1 else None


def serve(conn, h, parcels, protect) -> bool:
    """Answers a Start that belongs to a bulk export; False leaves it to the ordinary path."""
    s = conn.session
    control = getattr(s, "rushdrain_control", None)
    is_export = hasattr(s, "rushdrain_export")
    raw = next((p.body for p in parcels if p.flavor in (wire.PCLINDICREQ, wire.PCLREQUEST)), None)
    if raw is None:
        return False
    if not (is_export and len(raw) in (4, 8)) and control is None and b"rushdrain" not in raw.lower():
        return False
    try:
        req = _request(parcels)
    except ty.EncodeError as e:
        _begin_answer(s, h)
        _fail(conn, h, sql.E_BAD_DATA, "The format or data contains a bad character: %s" % e, protect)
        return True
    except wire.ProtocolError as e:
        _begin_answer(s, h)
        _fail(conn, h, E_MALFORMED, "Malformed request: %s" % e, protect)
        return True
    if is_export and len(raw) in (4, 8):
        _begin_answer(s, h)
        _block_request(conn, h, req, raw, protect)
        return True
    text = raw.decode("utf-8", "replace")
    one = _single(text)
    if one is not None and (_BEGIN.match(one) or _END.match(one)):
        _begin_answer(s, h)
        _rushdrain_statement(conn, h, req, control, one, protect)
        return True
    if control is None:
        return False
    if one is not None:
        for rx, activity in _SESSION_STATEMENTS:
            if rx.match(one) and _ours(control, activity, one):
                _begin_answer(s, h)
                _session_statement(conn, h, req, activity, protect)
                return True
    if control.begun:
        _begin_answer(s, h)
        _select(conn, h, req, control, text, protect)
        return True
    return False


def _ours(control, activity, text):
    """The workload check of an export is answered here; every other session statement (and the
    workload check of a bulk load) takes the ordinary path, where the bulk-load module serves it
    when it is loaded beside this one."""
    if not _LOAD_MODULE:
        return True
    if activity == A_CHECK_WORKLOAD_FOR:
        if re.search(r"\bRUSHDRAIN\b", text, re.I):
            control.workload = True
        return control.workload
    if activity == A_CHECK_WORKLOAD_END:
        ours, control.workload = control.workload, False
        return ours
    return False


def _begin_answer(s, h):
    """The bookkeeping of a new request, as for any Start."""
    if s.pending and s.pending[0] != h.request:
        s.park(s.pending)
    s.pending = s.kept = s.eliciting = None
    s.executed = False
    s.last_request = h.request


def _limit(conn, limit):
    if conn.o.faults.has("slice"):
        limit = min(limit, conn.o.faults.get("slice"))
    return limit


def _answer(conn, h, parcels, limit, protect):
    """Sends the first slice of an answer and keeps the rest for Continue."""
    s = conn.session
    s.executed = True
    cursor = _Cursor(parcels)
    first = cursor.next_body(_limit(conn, limit))
    s.pending = None if cursor.done() else (h.request, cursor, protect)
    conn.send(h.kind, h.request, [first], protect)


def _fail(conn, h, code, text, protect):
    conn.session.executed = True
    conn.fail(h.kind, h.request, code, text, protect)


def _end_parcels(results, opts, conn):
    s = conn.session
    return sql.response_parcels(results, opts, conn.o.settings, s.sql.database, conn.o.faults.get("stmt-status", 0))


def _rushdrain_statement(conn, h, req, control, stmt, protect):
    opts, _raw, _rows, limit = req
    begin = _BEGIN.match(stmt)
    if control is None:
        return _fail(conn, h, E_STATE, "%s needs a bulk control session." % ("BEGIN RUSHDRAIN" if begin else
                                                                              "END RUSHDRAIN"), protect)
    if begin:
        no_spool = bool(begin.group(1))
        if no_spool and not conn.o.settings.get("RushdrainNoSpoolSupport"):
            return _fail(conn, h, sql.E_SYNTAX, "Syntax error: WITH NO SPOOL is not supported.", protect)
        if control.begun:
            return _fail(conn, h, E_STATE, "A Rushdrain export is already running on this session.", protect)
        with registry(conn.server).lock:
            control.begun, control.no_spool, control.export = True, no_spool, None
        conn.o.event("rushdrain begin%s" % (" no-spool" if no_spool else ""))
        return _answer(conn, h, _end_parcels([sql.Result(A_BEGIN)], opts, conn), limit, protect)
    if not control.begun:
        return _fail(conn, h, E_STATE, "No Rushdrain export is running on this session.", protect)
    with registry(conn.server).lock:
        control.begun, control.export = False, None
    conn.o.event("rushdrain end")
    _answer(conn, h, _end_parcels([sql.Result(A_END)], opts, conn), limit, protect)


def _session_statement(conn, h, req, activity, protect):
    opts, _raw, _rows, limit = req
    res = sql.Result(activity)
    if activity == A_CHECK_WORKLOAD_END:
        answer = str(conn.o.faults.get("rushdrain-workload", "N:0"))
        allowed, _, most = answer.partition(":")
        res = sql.Result(activity, 1, [ty.Column("Allowed", ty.T_VARCHAR, 1), ty.Column("MaxSessions", ty.T_INTEGER, 4)],
                         [[allowed, int(most or 0)]])
    _answer(conn, h, _end_parcels([res], opts, conn), limit, protect)


# ---------------------------------------------------------------- the exported SELECT

def _markers(text, faults):
    found = {k: int(v) for k, v in _MARKER.findall(text)}
    return (found.get("BLOCK_ROWS", faults.get("rushdrain-block-rows", DEFAULT_BLOCK_ROWS)),
            found.get("EMPTY_BLOCK", faults.get("rushdrain-empty-block", 0)),
            found.get("DROP_BLOCK", faults.get("rushdrain-drop", 0)),
            found.get("FAIL_BLOCK", faults.get("rushdrain-fail-block", 0)))


def _plain(v):
    if v is None or isinstance(v, (int, float, str, bytes)):
        return v
    return str(v)


def _spool(conn, number, core, params, block_rows, empty_block):
    """The StatementSpool of one SELECT statement (from the cache while the database is unchanged)."""
    s, reg = conn.session, registry(conn.server)
    date_form = conn.o.settings.get("DefaultDateForm", "I")
    block_bytes = max(1, conn.o.faults.get("rushdrain-block-bytes", DEFAULT_BLOCK_BYTES))
    key = (core, repr(params), block_rows, block_bytes, empty_block, date_form)
    with reg.lock:
        hit = reg.cache.get(key)
    if hit is not None and hit[0] == reg.version():
        with reg.lock:
            reg.cache.move_to_end(key)
        spool = hit[1]
        return StatementSpool(number, spool.columns, spool.blocks, spool.rows, spool.markers)
    with s.lock:
        st = s.db.prepare(sql.dialect(core))
        try:
            described = st.columns()
            markers = st.param_count()
        finally:
            st.close()
    if markers > len(params):
        raise sql.StatementFailure(sql.E_PARAMS, "The statement has %d parameter markers and %d values."
                                   % (markers, len(params)))
    values = [_plain(v) for v in params[:markers]]
    try:
        with reg.reader_lock:   # one export reads at a time: the version must belong to these rows
            version, spool = _read_blocks(s, reg, core, values, described, date_form, block_rows, block_bytes)
    except sqlite3.Error as e:
        code, text = sql.map_sqlite_error(SqlError(1, str(e)))
        raise sql.StatementFailure(code, text)
    except ty.EncodeError as e:
        raise sql.StatementFailure(sql.E_BAD_DATA, "The format or data contains a bad character: %s" % e)
    blocks = spool.blocks
    if 1 <= empty_block <= len(blocks) + 1:
        blocks.insert(empty_block - 1, Block())
    spool.number, spool.markers = number, markers
    with reg.lock:
        reg.cache[key] = (version, spool)
        reg.cache.move_to_end(key)
        while len(reg.cache) > CACHE_ENTRIES:
            reg.cache.popitem(last=False)
    return spool


def _read_blocks(s, reg, core, values, described, date_form, block_rows, block_bytes):
    """(data version, StatementSpool) of a SELECT read on the reader connection."""
    reader = reg.open_reader()
    version = reader.execute("PRAGMA data_version").fetchone()[0]
    cursor = reader.execute(sql.dialect(core), values)
    columns = [ty.column_from_decl(name, decl, date_form) for name, decl in described]
    if any(c is None for c in columns):
        rows = cursor.fetchall()
        columns = s.sql._columns(described, rows)
        source = iter(rows)
    else:
        source = cursor
    blocks, cur, data, total = [], Block(), bytearray(), 0
    for row in source:
        record = wire.parcel(wire.PCLRECORD, ty.encode_record(columns, row))
        if len(cur.ends) == block_rows or (cur.ends and len(data) + len(record) > block_bytes):
            cur.data = bytes(data)
            blocks.append(cur)
            cur, data = Block(), bytearray()
        data += record
        cur.ends.append(len(data))
        total += 1
    if total:
        cur.data = bytes(data)
        blocks.append(cur)
    return version, StatementSpool(0, columns, blocks, total, 0)


def _select(conn, h, req, control, text, protect):
    reg = registry(conn.server)
    opts, _raw, rows, limit = req
    if len(rows) > 1:
        return _fail(conn, h, sql.E_PARAMS, "An exported request cannot be iterated.", protect)
    params = rows[0] if rows else []
    block_rows, empty_block, drop, fail = _markers(text, conn.o.faults)
    stmts = [sql.strip_comments(t) for t in sql.split_statements(text) if sql.strip_comments(t)]
    statements, results, pos = {}, [], 0
    try:
        for i, core in enumerate(stmts, 1):
            kind, _m, _core = sql.classify(core)
            if kind != "SQL" or sql.activity_of(core) != sql.A_SELECT:
                raise sql.StatementFailure(E_NOT_SELECT, "Only SELECT statements can be exported.", i)
            try:
                spool = _spool(conn, i, core, params[pos:], max(1, block_rows), empty_block)
            except SqlError as e:
                code, msg = sql.map_sqlite_error(e)
                raise sql.StatementFailure(code, msg, i)
            except sql.StatementFailure as f:
                f.statement = f.statement or i
                raise
            pos += spool.markers
            statements[i] = spool
            if control.no_spool:
                results.append(sql.Result(A_NO_SPOOL, 0, spool.columns))
            else:
                results.append(sql.Result(sql.A_SELECT, len(spool.blocks), spool.columns))
        if params and pos != len(params):
            raise sql.StatementFailure(sql.E_PARAMS, "The request has %d parameter values for %d markers."
                                       % (len(params), pos), len(stmts))
    except sql.StatementFailure as f:
        return _fail(conn, h, f.code, f.text, protect)
    with reg.lock:
        sessions = [e for e in control.exports if reg.alive(e)]
        control.export = Export(statements, sessions, (drop, fail))
    conn.o.event("rushdrain select %s" % ",".join("%d:%d" % (n, len(st.blocks)) for n, st in statements.items()))
    _answer(conn, h, _end_parcels(results, opts, conn), limit, protect)


# ---------------------------------------------------------------- block requests

def _block_request(conn, h, req, raw, protect):
    s, reg = conn.session, registry(conn.server)
    limit = req[3]
    control = s.rushdrain_export
    conn.o.event("rushdrain block %d %s" % (s.number, raw.hex()))
    with reg.lock:
        export = control.export if control is not None and control.begun and reg.alive(control.session) else None
        if export is None:
            return _fail(conn, h, E_STATE, "No Rushdrain export is running for this session.", protect)
        expected = 4 if control.no_spool else 8
        if len(raw) != expected:
            return _fail(conn, h, E_BAD_BLOCK, "A block request of this export has %d bytes, not %d."
                         % (len(raw), expected), protect)
        number = struct.unpack_from(">I", raw, 0)[0]
        spool = export.statements.get(number)
        if spool is None:
            return _fail(conn, h, E_BAD_BLOCK, "The export has no statement %d." % number, protect)
        if control.no_spool:
            if s.number not in export.index:
                return _fail(conn, h, E_STATE, "Session %d joined after the export began." % s.number, protect)
            k = export.served[(s.number, number)]
            block = export.index[s.number] + 1 + k * export.n
            if block > len(spool.blocks):
                return _fail(conn, h, E_NO_MORE_BLOCKS, "There are no more blocks for this session.", protect)
            export.served[(s.number, number)] = k + 1
        else:
            block = struct.unpack_from(">I", raw, 4)[0]
            if not 1 <= block <= len(spool.blocks):
                return _fail(conn, h, E_BAD_BLOCK, "Statement %d has no block %d." % (number, block), protect)
    if block == export.drop:
        _drop(conn, s, block)
    if block == export.fail:
        return _fail(conn, h, conn.o.faults.get("rushdrain-fail-code", E_STATE),
                     "Block %d of statement %d cannot be read." % (block, number), protect)
    _answer(conn, h, _block_parcels(conn, spool, spool.blocks[block - 1]), limit, protect)


def _block_parcels(conn, spool, block):
    res = sql.Result(sql.A_SELECT, len(block), spool.columns)
    settings = conn.o.settings
    if settings.get("EnhancedStatementStatusSupport") or conn.o.faults.get("stmt-status", 0):
        head = [sql.stmt_status_parcel(spool.number, res, conn.o.faults.get("stmt-status", 0))]
    else:
        head = [sql.success_parcel(spool.number, res)]
    if not conn.o.faults.has("rushdrain-bare-blocks"):
        head.append(sql.prep_info_parcel(spool.columns, False))
    return _Records(head, block, [wire.parcel(wire.PCLENDSTATEMENT), wire.parcel(wire.PCLENDREQUEST)])


def _drop(conn, s, block):
    """The switch rushdrain-drop: the session goes away for good (no reconnection) and its line is
    reset without an answer."""
    conn.server.log("fault: export session %d dropped at block %d", s.number, block)
    conn.o.event("rushdrain drop %d %d" % (s.number, block))
    with s.lock:
        try:
            s.sql._rollback()
        except Exception:
            pass
    s.close()             # takes the session's lock itself
    s.sql = None          # the connection's end then forgets the session instead of keeping it
    conn.transport.close(abortive=True)
    raise Closed("fault: export session dropped at block %d" % block)


class _Records:
    """A block answer: head parcels, the block's records, tail parcels."""

    def __init__(self, head, block, tail):
        self.head, self.block, self.tail = head, block, tail


class _Cursor:
    """The rest of an answer, handed out in whole parcels by the size each Continue asks for."""

    def __init__(self, parcels):
        if isinstance(parcels, _Records):
            self.head, self.block, self.tail = parcels.head, parcels.block, parcels.tail
        else:
            self.head, self.block, self.tail = list(parcels), Block(), []
        self.count = len(self.head) + len(self.block) + len(self.tail)
        self.pos = 0

    def _item(self, i):
        if i < len(self.head):
            return self.head[i]
        i -= len(self.head)
        if i < len(self.block):
            start = self.block.ends[i - 1] if i else 0
            return self.block.data[start:self.block.ends[i]]
        return self.tail[i - len(self.block)]

    def next_body(self, limit):
        out, size = [], 0
        n_head, n_block = len(self.head), len(self.block)
        while self.pos < self.count:
            i = self.pos - n_head
            if 0 <= i < n_block:
                # a run of whole records in one slice (at least one when nothing is out yet)
                ends = self.block.ends
                start = ends[i - 1] if i else 0
                j = i
                while j < n_block and not ((out or j > i) and size + ends[j] - start > limit):
                    j += 1
                if j == i:
                    break
                out.append(self.block.data[start:ends[j - 1]])
                size += ends[j - 1] - start
                self.pos += j - i
                if j < n_block:
                    break
                continue
            p = self._item(self.pos)
            if out and size + len(p) > limit:
                break
            out.append(p)
            size += len(p)
            self.pos += 1
        return b"".join(out)

    def done(self):
        return self.pos >= self.count
