"""Bulk loads (Rushfill): a control session begins a load of a table, load sessions send rows, the
control session ends the load.

Sessions. A Connect with connect function 1 opens a control session (it gets a logon sequence
number of its own); connect function 2 opens a session that works for the control session whose
logon sequence number it names in its Connect parcel (refused with 8018 when there is no such
control session). A function-2 session in the partition "RUSHFILL" is a load session: its Start
messages carry data parcels only, no text.

Control session statements (besides ordinary SQL):
  SET SESSION CHARACTER SET UNICODE PASS THROUGH ON | SET SESSION DateForm = IntegerDate |
  SET TRANSFORM GROUP FOR TYPE VECTOR name | SET QUERY_BAND='...' [UPDATE] FOR SESSION
  CHECK WORKLOAD FOR BEGIN LOADING ...; CHECK WORKLOAD END (one row: "Y"/"N", session count)
  BEGIN LOADING t ERRORFILES e1, e2 WITH INTERVAL   creates the error tables, holds t
  USING "F_a" (INTEGER), ..., "RowNumber" (INTEGER) INSERT INTO t ( "a", ... ) VALUES ( :"F_a", ... )
  CHECKPOINT LOADING [END];  END LOADING   moves the acquired rows into t (activity count: rows
                                           loaded; rows that break a unique index go to e2)
On any session: DROP TABLE, DELETE t ALL and SELECT 1 FROM t WHERE 1=2 with qualified names, and
the error-table queries (LOCKING e FOR ACCESS SELECT ..., with SUBSTRING/BYTES and 'hex'xb).
A table held by an unfinished load answers 2652 to those; a new BEGIN LOADING of a table whose
load lost its control session takes that load over (its rows so far stay). A new load goes into an
empty table only: BEGIN LOADING of a table that holds rows answers 2574. The error-table queries
also take SELECT TOP n.

Rows. Each data parcel is one row in the layout of the USING clause, ending with the 4-byte row
number. A row whose bytes do not have that layout (2673, no field name), or whose value does not
suit its target column (2679: text that is no number for a numeric column; 2665: a bad date; 2616:
a value too wide for its DECIMAL column, or a number out of the range of its integer column from a
wider field; 2620: a number with a fraction from a FLOAT, NUMBER or DECIMAL field for an integer
column), is not loaded but written to error table 1 (ErrorCode,
ErrorFieldName, DataParcel = the row's bytes). Accepted rows are kept in a staging file per load session until
END LOADING. The answer to a data message is one statement whose activity count is the rows
accepted. Database names are not kept apart: "db"."t" is the table t.

Sink mode (--sink): rows are counted and checksummed (sum of the CRC-32 of each row's bytes,
modulo 2**64) instead of stored; END LOADING answers the count and records (target, rows,
checksum) in the table qm_rushfill_sink.
"""
import datetime
import decimal
import os
import re
import sqlite3
import struct
import threading
import time
import zlib

from . import columns
from . import datatypes as ty
from . import decimals
from . import sql
from . import wire

E_NO_SESSION = 8018
E_HELD = 2652           # "Operation not allowed: the table is being loaded."
E_DEADLOCK = 2631       # "Transaction ABORTed due to deadlock."
E_BAD_CHAR = 2679       # "The format or data contains a bad character."
E_BAD_DATE = 2665       # "Invalid date."
E_LENGTH = 2673         # "The source parcel length does not match data that was defined."
E_NOT_NULL = 3604       # "Cannot place a null value in a NOT NULL field."
E_NO_LOAD = 2583        # "No load is in progress for this session."
E_NOT_EMPTY = 2574      # "Operation not allowed: the table is not empty."

A_BEGIN_LOADING, A_END_LOADING, A_CHECKPOINT, A_SET = 94, 95, 96, 155

_QN = r'(?:"(?:[^"]|"")*"|[A-Za-z_$#][\w$#]*)'
_QNAME = r'(%s(?:\s*\.\s*%s)?)' % (_QN, _QN)
_RX = {name: re.compile(rx, re.I | re.S) for name, rx in {
    "set": r"^SET\s+(SESSION\s+CHARACTER\s+SET\s+UNICODE\s+PASS\s+THROUGH\s+(ON|OFF)|SESSION\s+DATEFORM\s*=\s*\w+|"
           r"TRANSFORM\s+GROUP\s+FOR\s+TYPE\s+\w+\s+\w+)$",
    "query_band": r"^SET\s+QUERY_BAND\s*=\s*'((?:[^']|'')*)'\s*(UPDATE\s+)?FOR\s+SESSION$",
    "check_for": r"^CHECK\s+WORKLOAD\s+FOR\s+(.+)$",
    "check_end": r"^CHECK\s+WORKLOAD\s+END$",
    "begin": r"^BEGIN\s+LOADING\s+%s\s+ERRORFILES\s+%s\s*,\s*%s(?:\s+WITH\s+INTERVAL)?$" % (_QNAME, _QNAME, _QNAME),
    "using": r"^USING\s+(.*?)\s*INSERT\s+INTO\s+%s\s*\((.*?)\)\s*VALUES\s*\((.*)\)$" % _QNAME,
    "checkpoint": r"^CHECKPOINT\s+LOADING(\s+END)?$",
    "end": r"^END\s+LOADING$",
    "drop": r"^DROP\s+TABLE\s+%s$" % _QNAME,
    "delete_all": r"^DELETE\s+(?:FROM\s+)?%s\s+ALL$" % _QNAME,
    "probe": r"^SELECT\s+1\s+FROM\s+%s\s+WHERE\s+1\s*=\s*2$" % _QNAME,
    "locking": r"^LOCKING\s+(?:TABLE\s+)?%s\s+FOR\s+ACCESS\s+(.*)$" % _QNAME,
}.items()}
_SUBSTR_ROWNUM = re.compile(r"CAST\s*\(\s*SUBSTRING\s*\(\s*(\w+)\s+FROM\s+BYTES\s*\(\s*\1\s*\)\s*-\s*3\s+FOR\s+4\s*\)"
                            r"\s+AS\s+BYTE\s*\(\s*4\s*\)\s*\)", re.I)
_HEX_LITERAL = re.compile(r"'([0-9A-Fa-f]*)'XB", re.I)
_TOP = re.compile(r"^\s*SELECT\s+TOP\s+(\d+)\s+(.*)$", re.I | re.S)
_COUNT_BIGINT = re.compile(r"CAST\s*\(\s*COUNT\s*\(\s*\*\s*\)\s+AS\s+BIGINT\s*\)", re.I)
_NUMERIC_DECL = re.compile(r"^\s*(INT|INTEGER|SMALLINT|BIGINT|BYTEINT|DEC|DECIMAL|NUMERIC|NUMBER|FLOAT|REAL|DOUBLE)\b",
                           re.I)
_INT_DECL = re.compile(r"^\s*(INT|INTEGER|SMALLINT|BIGINT|BYTEINT)\b", re.I)


_FIRST_WORDS = {"SET", "CHECK", "BEGIN", "USING", "CHECKPOINT", "END", "DROP", "DELETE", "SELECT", "LOCKING"}


class Refused(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code, self.text = code, text


def name_of(qualified: str) -> str:
    """The table of a possibly qualified, possibly quoted name (the database is not kept apart)."""
    parts = re.findall(_QN, qualified)
    return sql.unquote_name(parts[-1]) if parts else qualified.strip()


def quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


# ---------------------------------------------------------------- the USING layout

class Field:
    """One field of the USING clause: its name and wire type."""

    def __init__(self, name, cooked, byte_count=0, precision=0, scale=0):
        self.name, self.cooked, self.byte_count = name, cooked, byte_count
        self.precision, self.scale = precision, scale

    def param(self):
        p = ty.Param(self.cooked + 1, self.byte_count, self.precision, self.scale)
        return p


_PERIOD = {"DATE": 832, "TIME": 836, "TIME WITH TIME ZONE": 840, "TIMESTAMP": 844,
           "TIMESTAMP WITH TIME ZONE": 848}


def field_of(name, type_name, a, b, tz):
    t = " ".join(type_name.upper().split())
    a = int(a) if a is not None else None
    b = int(b) if b is not None else None
    simple = {"INTEGER": (ty.T_INTEGER, 4), "INT": (ty.T_INTEGER, 4), "SMALLINT": (ty.T_SMALLINT, 2),
              "BYTEINT": (ty.T_BYTEINT, 1), "BIGINT": (ty.T_BIGINT, 8), "FLOAT": (ty.T_FLOAT, 8),
              "DATE": (ty.T_DATE_INTEGER, 4)}
    if t in simple:
        return Field(name, *simple[t])
    if t in ("VARCHAR", "CHAR", "VARBYTE", "BYTE"):
        code = {"VARCHAR": ty.T_VARCHAR, "CHAR": ty.T_CHAR, "VARBYTE": ty.T_VARBYTE, "BYTE": ty.T_BYTE}[t]
        return Field(name, code, a if a is not None else 1)
    if t in ("DECIMAL", "DEC", "NUMERIC"):
        p = a if a is not None else 5
        return Field(name, ty.T_DECIMAL, ty.decimal_bytes(p), p, b or 0)
    if t == "NUMBER":
        return Field(name, ty.T_NUMBER, 18, a if a is not None else 40, b or 0)
    if t.startswith("PERIOD"):
        inner = t[len("PERIOD"):].strip(" (")
        inner = (inner + tz.upper()).strip()
        code = _PERIOD.get(" ".join(inner.split()))
        if code is not None:
            return Field(name, code, 0, a or 0, a or 0)
    raise Refused(sql.E_SYNTAX, "Syntax error: the USING type %s of %s is not known." % (type_name, name))


_TYPE = re.compile(r"^([A-Za-z][A-Za-z ]*?)\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?((?:\s+WITH\s+TIME\s+ZONE)?)$", re.I)
_FIELD = re.compile(r"^(%s)\s*\((.*)\)$" % _QN, re.S)


def parse_type(name, text):
    t = " ".join(text.split())
    m = re.match(r"^PERIOD\s*\((.*)\)$", t, re.I)
    if m:
        inner = _TYPE.match(m.group(1).strip())
        if not inner:
            raise Refused(sql.E_SYNTAX, "Syntax error: the USING type %s of %s is not known." % (text, name))
        return field_of(name, "PERIOD(" + inner.group(1), inner.group(2), None, inner.group(4) or "")
    m = _TYPE.match(t)
    if not m:
        raise Refused(sql.E_SYNTAX, "Syntax error: the USING type %s of %s is not known." % (text, name))
    return field_of(name, m.group(1), m.group(2), m.group(3), m.group(4) or "")


def parse_using(text: str):
    """(fields, table, insert columns, index of the field of each insert column) of a USING INSERT."""
    m = _RX["using"].match(text)
    if not m:
        raise Refused(sql.E_SYNTAX, "Syntax error: the USING INSERT request cannot be read.")
    fields = []
    for item in sql.split_top_level(m.group(1)):
        fm = _FIELD.match(item.strip())
        if not fm:
            raise Refused(sql.E_SYNTAX, "Syntax error in the USING clause near %r." % item[:40])
        fields.append(parse_type(sql.unquote_name(fm.group(1)), fm.group(2)))
    columns = [sql.unquote_name(c) for c in sql.split_top_level(m.group(3))]
    refs = [r.strip() for r in sql.split_top_level(m.group(4))]
    if len(columns) != len(refs) or not columns:
        raise Refused(sql.E_SYNTAX, "Syntax error: %d columns for %d values." % (len(columns), len(refs)))
    by_name = {f.name: i for i, f in enumerate(fields)}
    index = []
    for r in refs:
        if not r.startswith(":"):
            raise Refused(sql.E_SYNTAX, "Syntax error: the value %s is not a USING field." % r)
        i = by_name.get(sql.unquote_name(r[1:].strip()))
        if i is None:
            raise Refused(sql.E_SYNTAX, "Syntax error: no USING field %s." % r[1:])
        index.append(i)
    return fields, name_of(m.group(2)), columns, index


_DATES = {}


def _date_of(v):
    d = v + 19000000
    text = "%04d-%02d-%02d" % (d // 10000, d // 100 % 100, d % 100)
    if len(_DATES) < 100000:
        _DATES[v] = text
    return text


def _generic(p, b, pos):
    w = ty.prefix_width(p.cooked)
    if w:
        n = int.from_bytes(b[pos:pos + w], "big")
        if pos + w + n > len(b):
            raise struct.error("field runs past the row")
        return ty.decode_value(p, b[pos + w:pos + w + n]), pos + w + n
    n = ty._fixed_count(p)
    if pos + n > len(b):
        raise struct.error("field runs past the row")
    return ty.decode_value(p, b[pos:pos + n]), pos + n


def make_decoder(fields):
    """A function: row bytes -> tuple of the field values (None for null), raising struct.error or
    ValueError when the bytes do not have the layout. Written out per layout (runs of fixed-width
    fields read with one unpack), so that a row costs one call."""
    n = len(fields)
    nind = (n - 1) // 8 + 1
    env = {"up": struct.unpack_from, "dates": _DATES, "_date_of": _date_of, "_generic": _generic,
           "zero": bytes(nind), "error": struct.error, "fb": int.from_bytes, "dtext": decimals.text}
    lines = ["def decode(b):", "    pos = %d" % nind]
    fixed = {ty.T_INTEGER: "i", ty.T_SMALLINT: "h", ty.T_BYTEINT: "b", ty.T_BIGINT: "q", ty.T_FLOAT: "d",
             ty.T_DATE_INTEGER: "i"}
    decimal_fmt = {1: "b", 2: "h", 4: "i", 8: "q"}
    run, after = [], []          # a run of fixed fields: (name, format); conversions after the unpack

    def flush():
        if run:
            fmt = ">" + "".join(f for _, f in run)
            lines.append("    %s, = up(%r, b, pos)" % (", ".join(v for v, _ in run), fmt))
            lines.append("    pos += %d" % struct.calcsize(fmt))
            lines.extend(after)
            del run[:]
            del after[:]

    for i, f in enumerate(fields):
        v = "v%d" % i
        c = f.cooked
        if c in fixed:
            run.append((v, fixed[c]))
            if c == ty.T_DATE_INTEGER:
                after.append("    %s = dates.get(%s) or _date_of(%s)" % (v, v, v))
            continue
        if c == ty.T_DECIMAL and ty.decimal_bytes(f.precision) in decimal_fmt:
            run.append((v, decimal_fmt[ty.decimal_bytes(f.precision)]))
            if f.scale:     # the exact text of the value (a double would lose digits)
                after.append("    %s = dtext(%s, %d)" % (v, v, f.scale))
            continue
        flush()
        if c in (ty.T_VARCHAR, ty.T_VARBYTE):
            lines += ["    e = pos + 2 + (b[pos] << 8 | b[pos + 1])",
                      "    %s = b[pos + 2:e]%s" % (v, ".decode()" if c == ty.T_VARCHAR else ""),
                      "    pos = e"]
        elif c in (ty.T_CHAR, ty.T_BYTE):
            lines += ["    %s = b[pos:pos + %d]%s" % (v, f.byte_count,
                                                      ".decode('utf-8', 'replace')" if c == ty.T_CHAR else ""),
                      "    pos += %d" % f.byte_count]
        elif c == ty.T_DECIMAL:
            k = ty.decimal_bytes(f.precision)
            conv = "fb(b[pos:pos + %d], 'big', signed=True)" % k
            if f.scale:
                conv = "dtext(%s, %d)" % (conv, f.scale)
            lines += ["    %s = %s" % (v, conv), "    pos += %d" % k]
        else:
            env["p%d" % i] = f.param()
            lines += ["    %s, pos = _generic(p%d, b, pos)" % (v, i)]
    flush()
    lines += ["    if pos != len(b):", "        raise error('the row has %d bytes, its fields %d' % (len(b), pos))"]
    names = ", ".join("v%d" % i for i in range(n))
    lines += ["    if b[:%d] != zero:" % nind, "        ind = b[:%d]" % nind]
    for i in range(n):
        lines.append("        if ind[%d] & %d: v%d = None" % (i // 8, 0x80 >> (i % 8), i))
    lines.append("    return (%s%s)" % (names, "," if n == 1 else ""))
    exec(compile("\n".join(lines), "<rushfill decoder>", "exec"), env)
    return env["decode"]


def _slow_integer(x):
    """Texts that int() refuses but that are integers all the same ("12.0", "1e3")."""
    try:
        d = decimal.Decimal(x.strip())
    except ArithmeticError:
        return False
    return d.is_finite() and d == d.to_integral_value()


def _wider_number(field, column):
    """Whether a numeric field may hold a number that its integer column does not: a fraction, or
    a value out of the column's range."""
    ranges = columns.INTEGER_RANGES
    if column.cooked not in ranges:
        return False
    if field.cooked in (ty.T_FLOAT, ty.T_NUMBER, ty.T_DECIMAL):
        return True
    return field.cooked in ranges and ranges[field.cooked] > ranges[column.cooked]


def make_filter(fields, index, checks, rownum, reject_row, reject_every, reject_code):
    """A function (bodies, decoded rows, error list) -> rows to load: the rows whose values suit
    their target columns; the others are appended to the error list as (code, field, row bytes).
    `checks` holds (target column position, kind) with kind "integer", "number" or "date", or
    ("decimal", precision, scale) for a DECIMAL column: the value becomes the text the column keeps
    (at its scale), and one that is no number (2679) or too wide for it (2616) refuses the row; or
    ("column", declaration) for a number in a field wider than its integer column: the column's own
    check refuses one out of its range (2616) or with a fraction (2620).
    Written out per layout so that a row costs no call per value."""
    env = {"slow_integer": _slow_integer, "inf": float("inf"), "fromiso": datetime.date.fromisoformat,
           "fit": decimals.fit, "Refused": decimals.Refused, "column_check": columns.check,
           "ColumnRefused": columns.Refused}
    lines = ["def keep(bodies, decoded, errors):", "    rows = []", "    app, err = rows.append, errors.append",
             "    for b, v in zip(bodies, decoded):", "        if v is None:", "            continue"]
    if (reject_row or reject_every) and rownum is not None:
        cond = []
        if reject_row:
            cond.append("rn == %d" % reject_row)
        if reject_every:
            cond.append("rn %% %d == 0" % reject_every)
        lines += ["        rn = v[%d]" % rownum, "        if rn is not None and (%s):" % " or ".join(cond),
                  "            err((%d, %r, b))" % (reject_code, fields[index[0]].name), "            continue"]
    for pos, kind in checks:
        i = index[pos]
        name = fields[i].name
        lines += ["        x = v[%d]" % i, "        if x is not None:"]
        if kind == "integer":
            lines += ["            try:", "                int(x)", "            except ValueError:",
                      "                if not slow_integer(x):",
                      "                    err((%d, %r, b))" % (E_BAD_CHAR, name), "                    continue"]
        elif kind == "number":
            lines += ["            try:", "                f = float(x)", "            except ValueError:",
                      "                f = inf", "            if f != f or f == inf or f == -inf:",
                      "                err((%d, %r, b))" % (E_BAD_CHAR, name), "                continue"]
        elif isinstance(kind, tuple) and kind[0] == "column":
            lines += ["            try:", "                column_check(x, %r, False)" % kind[1],
                      "            except ColumnRefused as e:",
                      "                err((e.code, %r, b))" % name, "                continue"]
        elif isinstance(kind, tuple):
            _, precision, scale = kind
            lines += ["            try:", "                y = fit(x, %d, %d)" % (precision, scale),
                      "            except Refused as e:",
                      "                err((%d if e.code == %d else %d, %r, b))" % (
                          decimals.E_OVERFLOW, decimals.E_OVERFLOW, E_BAD_CHAR, name),
                      "                continue",
                      "            if y != x:", "                v = v[:%d] + (y,) + v[%d:]" % (i, i + 1)]
        else:
            lines += ["            try:", "                fromiso(x.strip())", "            except ValueError:",
                      "                err((%d, %r, b))" % (E_BAD_DATE, name), "                continue"]
    lines += ["        app(v)", "    return rows"]
    exec(compile("\n".join(lines), "<rushfill filter>", "exec"), env)
    return env["keep"]


# ---------------------------------------------------------------- state

class SessionState:
    """The bulk side of one session."""

    def __init__(self, registry, session, function, lsn, partition, attrs):
        self.registry, self.session = registry, session
        self.function, self.lsn, self.partition = function, lsn, partition
        self.attrs = attrs                  # the AS=, CS=, DL=, EL= facts of the client attributes
        self.closed = False
        self.load = None                    # control session: the load it holds
        self.workload = None                # control session: the statement of CHECK WORKLOAD FOR
        self.query_band = ""
        self.stage = None                   # load session: (load, staging connection)

    @property
    def is_load(self):
        return self.function == 2 and self.partition.upper() == "RUSHFILL"

    def close(self):
        self.closed = True
        if self.stage:
            try:
                self.stage[1].close()
            except sqlite3.Error:
                pass
            self.stage = None
        with self.registry.lock:
            if self.function == 1:
                self.registry.controls.pop(self.lsn, None)
            if self.load is not None and self.load.control is self:
                self.load.control = None    # the load waits for a new control session
            self.load = None

    # -- statements
    def answer(self, core, sqls, opts):
        """The Result of a statement this module serves, or None for ordinary SQL."""
        try:
            return self._answer(core, sqls, opts)
        except Refused as e:
            raise sql.StatementFailure(e.code, e.text)
        except sqlite3.Error as e:
            raise sql.StatementFailure(sql.E_GENERIC, "Bulk load failed: %s" % e)

    def _answer(self, core, sqls, opts):
        first = core[:12].lstrip().split(None, 1)
        if not first or first[0].upper() not in _FIRST_WORDS:
            return None
        text = " ".join(core.split()) if len(core) < 4096 else core
        m = _RX["set"].match(text)
        if m:
            return sql.Result(A_SET)
        m = _RX["query_band"].match(text)
        if m:
            band = m.group(1).replace("''", "'")
            self.query_band = (self.query_band + band) if m.group(2) else band
            return sql.Result(A_SET)
        m = _RX["check_for"].match(text)
        if m:
            self.workload = m.group(1)
            return sql.Result(A_SET)
        if _RX["check_end"].match(text):
            return self.registry.workload_answer(self)
        m = _RX["begin"].match(text)
        if m:
            return self.registry.begin(self, name_of(m.group(1)), name_of(m.group(2)), name_of(m.group(3)))
        if text[:6].upper() == "USING ":
            return self.registry.using(self, core)
        m = _RX["checkpoint"].match(text)
        if m:
            if self.function != 1 or self.load is None:
                raise Refused(E_NO_LOAD, "CHECKPOINT LOADING without a load in progress.")
            return sql.Result(A_CHECKPOINT)
        if _RX["end"].match(text):
            return self.registry.end(self)
        m = _RX["drop"].match(text)
        if m and ("." in m.group(1) or '"' in m.group(1)):
            return self.registry.drop(self, sqls, name_of(m.group(1)))
        m = _RX["delete_all"].match(text)
        if m:
            table = name_of(m.group(1))
            self.registry.check_free(table)
            return sql.Result(sql.A_DELETE, self.registry.own_write(sqls, [table], "DELETE FROM %s" % quote(table)))
        m = _RX["probe"].match(text)
        if m and ("." in m.group(1) or '"' in m.group(1)):
            table = name_of(m.group(1))
            self.registry.check_free(table)
            return self._run(sqls, "SELECT 1 FROM %s WHERE 1=2" % quote(table), opts)
        m = _RX["locking"].match(core.strip())
        if m:
            return self.registry.locked_query(self, sqls, m.group(2), opts)
        return None

    def _run(self, sqls, text, opts):
        try:
            res, _ = sqls._sql(text, [], opts)
        except sql.SqlError as e:
            code, msg = sql.map_sqlite_error(e)
            raise Refused(code, msg)
        return res


class Load:
    """One load of a table: begun by a control session, fed by its load sessions."""

    def __init__(self, registry, table, err1, err2):
        self.registry = registry
        self.table, self.err1, self.err2 = table, err1, err2
        self.control = None
        self.fields = None             # the USING layout
        self.decode = None
        self.columns = None            # target columns of the INSERT
        self.index = None              # field of each target column
        self.rownum = None             # field that holds the row number
        self.keep = None               # the filter of rows whose values do not suit their columns
        self.checked = False           # the filter has something to do
        self.staging = []              # staging files, one per load session
        self.lock = threading.Lock()
        self.accepted = self.rejected = 0
        self.sink_rows = self.sink_sum = 0
        self.ended = False
        self.end_refused = False


class Registry:
    """The loads of one server and the control sessions by logon sequence number."""

    def __init__(self, server):
        self.server = server
        self.lock = threading.Lock()
        self.controls = {}
        self.loads = {}                # table name (lower case) -> Load
        self.messages = 0              # data messages received (for the drop fault)
        self.drops = 0                 # DROP TABLE requests seen (for the 2631 fault)
        self.stage_seq = 0
        self.sink_totals = {}          # table -> (rows, checksum) of ended loads in sink mode

    @property
    def faults(self):
        return self.server.o.faults

    # -- logon
    def check_logon(self, function, lsn_req, facts=""):
        """None, or the (code, text) that refuses a Connect. A bulk session's facts (client
        attributes: AS= application session, CS= control session, DL= and EL= logon sequence
        numbers), when given, must name the sessions the Connect parcel names."""
        pairs = dict(p.split("=", 1) for p in facts.split(";") if "=" in p)
        app = pairs.get("AS")
        if function and app is not None:
            with self.server.sessions_lock:
                known = app.isdigit() and int(app) in self.server.sessions
            if not known:
                return E_NO_SESSION, "No application session %s." % app
        if function != 2:
            return None
        with self.lock:
            control = self.controls.get(lsn_req)
        if lsn_req == 0 or control is None or control.closed:
            return E_NO_SESSION, "No control session has logon sequence number %d." % lsn_req
        for key, want in (("CS", control.session.number), ("DL", control.lsn), ("EL", lsn_req)):
            if key in pairs and pairs[key] != str(want):
                return E_NO_SESSION, "The bulk session names %s=%s, the control session has %s." % (key, pairs[key],
                                                                                                   want)
        return None

    def attach(self, session, function, lsn, partition, attrs):
        st = SessionState(self, session, function, lsn, partition, attrs)
        session.rushfill = st
        session.sql.rushfill = st
        if function == 1:
            with self.lock:
                self.controls[lsn] = st
        return st

    def control_of(self, st):
        with self.lock:
            return self.controls.get(st.lsn)

    # -- control session
    def workload_answer(self, st):
        if st.workload is None:
            raise Refused(sql.E_SYNTAX, "CHECK WORKLOAD END without CHECK WORKLOAD FOR.")
        st.workload = None
        f = self.faults
        answer = ("Y", f.get("rushfill-workload")) if f.has("rushfill-workload") else ("N", 0)
        cols = [ty.Column("Status", ty.T_VARCHAR, 1), ty.Column("SessionCount", ty.T_INTEGER, 4)]
        return sql.Result(sql.A_SELECT, 1, cols, [list(answer)])

    def _holder_gone(self, load):
        c = load.control
        if c is None or c.closed:
            return True
        with self.server.sessions_lock:
            return c.session.number in self.server.orphans or c.session.number not in self.server.sessions

    def check_free(self, table):
        with self.lock:
            load = self.loads.get(table.lower())
            held = load is not None
            if not held:
                for other in self.loads.values():
                    if table.lower() in (other.err1.lower(), other.err2.lower()):
                        held = True
        if held:
            raise Refused(E_HELD, "Operation not allowed: %s is being Loaded." % table)

    def begin(self, st, table, err1, err2):
        if st.function != 1:
            raise Refused(E_NO_LOAD, "BEGIN LOADING needs a control session (connect function 1).")
        if st.load is not None:
            raise Refused(E_HELD, "This session already loads %s." % st.load.table)
        self.server.o.event("rushfill begin %s" % table)
        f = self.faults
        if f.has("rushfill-begin-delay"):
            time.sleep(f.get("rushfill-begin-delay") / 1000.0)   # then decided on the table as it is
        with self.lock:
            load = self.loads.get(table.lower())
            if load is not None:
                if not self._holder_gone(load):
                    raise Refused(E_HELD, "Operation not allowed: %s is being Loaded." % table)
                load.control = st         # a new control session takes the interrupted load over
                st.load = load
                return sql.Result(A_BEGIN_LOADING)
        def make_error_tables(db):
            db.execute("BEGIN IMMEDIATE")
            try:
                cols = db.execute("PRAGMA table_info(%s)" % quote(table)).fetchall()
                if not cols:
                    raise Refused(sql.E_NO_OBJECT, "Object '%s' does not exist." % table)
                if db.execute("SELECT 1 FROM %s LIMIT 1" % quote(table)).fetchall():
                    # a load goes into an empty table only
                    raise Refused(E_NOT_EMPTY, "Operation not allowed: %s is not empty." % table)
                for e in (err1, err2):
                    if db.execute("SELECT 1 FROM sqlite_master WHERE lower(name) = lower(?)", (e,)).fetchall():
                        raise Refused(sql.E_EXISTS, "Table '%s' already exists." % e)
                db.execute("CREATE TABLE %s (ErrorCode INTEGER, ErrorFieldName VARCHAR(128), "
                           "DataParcel VARBYTE(64000))" % quote(err1))
                db.execute("CREATE TABLE %s (%s)" % (quote(err2), ", ".join(
                    "%s %s" % (quote(c[1]), c[2]) for c in cols)))
                db.execute("COMMIT")
            finally:
                if db.in_transaction:
                    db.execute("ROLLBACK")

        self.write_beside([table, err1, err2], make_error_tables)
        load = Load(self, table, err1, err2)
        load.control = st
        with self.lock:
            if table.lower() in self.loads:
                raise Refused(E_HELD, "Operation not allowed: %s is being Loaded." % table)
            self.loads[table.lower()] = load
        st.load = load
        return sql.Result(A_BEGIN_LOADING)

    def using(self, st, text):
        load = st.load
        if st.function != 1 or load is None:
            raise Refused(E_NO_LOAD, "USING INSERT without a load in progress.")
        fields, table, columns, index = parse_using(" ".join(text.split()))
        if table.lower() != load.table.lower():
            raise Refused(sql.E_SYNTAX, "The USING INSERT names %s, the load %s." % (table, load.table))
        db = self.main_db()
        try:
            decls = {c[1].lower(): (c[1], c[2]) for c in db.execute("PRAGMA table_info(%s)" % quote(table))}
        finally:
            db.close()
        checks = []
        for pos, c in enumerate(columns):
            if c.lower() not in decls:
                raise Refused(5628, "Column %s not found." % c)
            decl = decls[c.lower()][1]
            f = fields[index[pos]]
            column = ty.column_from_decl(c, decl)
            if column is not None and column.cooked == ty.T_DECIMAL:
                # a DECIMAL field of the column's scale and no wider needs nothing: it decodes to
                # the exact text the column keeps
                if not (f.cooked == ty.T_DECIMAL and f.scale == column.scale and f.precision <= column.precision):
                    checks.append((pos, ("decimal", column.precision, column.scale)))
                continue
            if column is not None and _wider_number(f, column):
                checks.append((pos, ("column", decl)))
            elif f.cooked in (ty.T_VARCHAR, ty.T_CHAR):
                if _INT_DECL.match(decl):
                    checks.append((pos, "integer"))
                elif _NUMERIC_DECL.match(decl):
                    checks.append((pos, "number"))
                elif re.match(r"^\s*DATE\b", decl, re.I):
                    checks.append((pos, "date"))
        rownum = next((i for i, f in enumerate(fields) if f.name.lower() == "rownumber"), None)
        with load.lock:
            if load.fields is not None and [(f.name, f.cooked) for f in load.fields] != \
                    [(f.name, f.cooked) for f in fields]:
                raise Refused(sql.E_SYNTAX, "The USING clause differs from the one of the load.")
            load.fields, load.decode = fields, make_decoder(fields)
            load.stage_insert = "INSERT INTO rows VALUES (%s)" % ", ".join("?" * len(fields))
            load.columns, load.index, load.rownum = [decls[c.lower()][0] for c in columns], index, rownum
            f = self.faults
            load.checked = bool(checks) or ((f.has("rushfill-reject-row") or f.has("rushfill-reject-every"))
                                            and rownum is not None)
            load.keep = make_filter(fields, index, checks, rownum, f.get("rushfill-reject-row", 0),
                                    f.get("rushfill-reject-every", 0), f.get("rushfill-reject-code", E_BAD_CHAR))
        return sql.Result(sql.A_INSERT, 0)

    def end(self, st):
        load = st.load
        if st.function != 1 or load is None:
            raise Refused(E_NO_LOAD, "END LOADING without a load in progress.")
        f = self.faults
        if f.has("rushfill-refuse-end") and not load.end_refused and \
                load.table.lower().endswith(str(f.get("rushfill-refuse-end-suffix", "")).lower()):
            load.end_refused = True     # once per load: the abort that follows can release the table
            raise Refused(f.get("rushfill-refuse-end"), "END LOADING refused (fault switch).")
        loaded = self.apply(load)
        with self.lock:
            self.loads.pop(load.table.lower(), None)
        load.ended = True
        st.load = None
        if f.has("rushfill-end-delay"):
            time.sleep(f.get("rushfill-end-delay") / 1000.0)   # the rows are in the table already
        return sql.Result(A_END_LOADING, loaded)

    def apply(self, load):
        """Moves the staged rows into the table (rows that break a unique index into error table 2);
        returns the rows loaded."""
        with load.lock:
            files, load.staging = list(load.staging), []
        if self.server.o.sink:
            with load.lock:
                rows, total = load.sink_rows, load.sink_sum
            self.sink_totals[load.table] = (rows, total)
            db = self.main_db()
            try:
                db.execute("CREATE TABLE IF NOT EXISTS qm_rushfill_sink (target VARCHAR(128), rows BIGINT, "
                           "checksum BIGINT)")
                db.execute("INSERT INTO qm_rushfill_sink VALUES (?, ?, ?)", (load.table, rows, total - (1 << 63)))
            finally:
                db.close()
            return rows
        if not files or load.columns is None:
            for path in files:
                _remove(path)
            return 0
        loaded = 0
        cols = ", ".join(quote(c) for c in load.columns)
        picks = ", ".join("f%d" % i for i in load.index)
        order = " ORDER BY f%d" % load.rownum if load.rownum is not None else ""

        def move(path, db):
            db.execute("ATTACH DATABASE ? AS st", (path,))
            try:
                db.execute("BEGIN IMMEDIATE")
                try:
                    db.execute("INSERT INTO %s (%s) SELECT %s FROM st.rows" % (quote(load.table), cols, picks))
                    n = db.execute("SELECT changes()").fetchone()[0]
                except sqlite3.IntegrityError:
                    db.execute("ROLLBACK")
                    db.execute("BEGIN IMMEDIATE")
                    n = self._apply_rows(db, load, cols, picks, order)
                db.execute("COMMIT")
                return n
            finally:
                if db.in_transaction:
                    db.execute("ROLLBACK")
                db.execute("DETACH DATABASE st")

        for path in files:
            loaded += self.write_beside([load.table, load.err1, load.err2], lambda db, path=path: move(path, db))
            _remove(path)
        return loaded

    def _apply_rows(self, db, load, cols, picks, order):
        """Row by row, for a load that breaks a constraint of the table."""
        marks = ", ".join("?" * len(load.columns))
        ins = "INSERT INTO %s (%s) VALUES (%s)" % (quote(load.table), cols, marks)
        dup = "INSERT INTO %s (%s) VALUES (%s)" % (quote(load.err2), cols, marks)
        loaded = 0
        rn = "f%d" % load.rownum if load.rownum is not None else "NULL"
        for row in db.execute("SELECT %s, %s FROM st.rows%s" % (rn, picks, order)).fetchall():
            try:
                db.execute(ins, row[1:])
                loaded += 1
            except sqlite3.IntegrityError as e:
                if "UNIQUE" in str(e) or "PRIMARY KEY" in str(e):
                    db.execute(dup, row[1:])
                else:
                    db.execute("INSERT INTO %s VALUES (?, ?, ?)" % quote(load.err1),
                               (E_NOT_NULL, None, struct.pack(">I", (row[0] or 0) & 0xFFFFFFFF)))
        return loaded

    def drop(self, st, sqls, table):
        f = self.faults
        with self.lock:
            self.drops += 1
            n = self.drops
        if f.has("rushfill-drop-2631") and n <= f.get("rushfill-drop-2631"):
            raise Refused(E_DEADLOCK, "Transaction ABORTed due to deadlock.")
        if f.has("rushfill-drop-fail"):
            code = f.get("rushfill-drop-fail")
            raise Refused(code, "Object '%s' does not exist." % table if code == sql.E_NO_OBJECT
                          else "DROP TABLE refused (fault switch).")
        self.check_free(table)
        try:
            self.own_write(sqls, [table], "DROP TABLE %s" % quote(table))
        except sql.SqlError as e:
            code, msg = sql.map_sqlite_error(e)
            raise Refused(code, msg)
        return sql.Result(sql.A_DROP_TABLE)

    def own_write(self, sqls, tables, text):
        """One statement of a bulk session that changes `tables` (the release's DELETE, the DROP of
        an error table); the rows it changed. A session whose own open transaction writes already
        runs it there; otherwise it runs and commits at once (the driver runs these under
        auto-commit) on a connection of its own, beside the other sessions' work on other
        tables (write_beside)."""
        if sqls.db.holds_write():
            sqls.db.execute(text)
            return sqls.db.changes()
        try:
            return self.write_beside(tables, lambda db: db.execute(text).rowcount)
        except sqlite3.Error as e:     # told as the session's own statement would tell it
            raise sql.SqlError(1, str(e))

    def locked_query(self, st, sqls, query, opts):
        """An error-table query: LOCKING ... FOR ACCESS, row-number substrings and byte literals
        in the database's dialect, qualified names as the server keeps them."""
        count_bigint = bool(_COUNT_BIGINT.search(query))
        rownum_col = bool(_SUBSTR_ROWNUM.search(query))
        q = _COUNT_BIGINT.sub("COUNT(*)", query)
        q = _SUBSTR_ROWNUM.sub(lambda m: "substr(%s, length(%s) - 3, 4)" % (m.group(1), m.group(1)), q)
        q = _HEX_LITERAL.sub(lambda m: "X'%s'" % m.group(1), q)
        top = _TOP.match(q)
        if top:
            q = "SELECT %s LIMIT %s" % (top.group(2), top.group(1))
        q = re.sub(r"\bFROM\s+%s" % _QNAME, lambda m: "FROM " + quote(name_of(m.group(1))), q, flags=re.I)
        res = st._run(sqls, q, opts)
        for i, c in enumerate(res.columns):
            if count_bigint and i == 0:
                res.columns[i] = ty.Column(c.name, ty.T_BIGINT, 8)
            elif rownum_col and c.name.lower() == "rownumber":
                res.columns[i] = ty.Column(c.name, ty.T_BYTE, 4)
        if count_bigint or rownum_col:
            for r in res.rows:   # the columns changed: encode again so a bad value fails here
                ty.encode_record(res.columns, r)
        return res

    # -- load sessions
    def main_db(self, timeout=30):
        db = sqlite3.connect(self.server.db_path, timeout=timeout, isolation_level=None, check_same_thread=False)
        return columns.install(decimals.install(db))     # the collation and CHECKs of its columns

    WRITE_WAIT = 30.0       # seconds a bulk step waits for the sessions that hold its tables

    def write_beside(self, tables, work):
        """work(db) on a connection of its own (work begins and commits its transaction, and leaves
        nothing behind when it fails), beside the other sessions' open work on other tables: they
        step aside while it runs (locks.Handover). Sessions whose work touched `tables`, or whose
        request runs, are waited for, up to WRITE_WAIT seconds. Returns what work returns."""
        deadline = time.monotonic() + self.WRITE_WAIT
        while True:
            db = self.main_db(timeout=0.2)
            try:
                with self.server.handover.around(tables):
                    return work(db)
            except sqlite3.OperationalError as e:
                if "locked" not in str(e) or time.monotonic() >= deadline:
                    raise
            finally:
                db.close()
            time.sleep(0.02)

    def stage_for(self, st, load):
        """The staging connection of a load session for its load (made on first use)."""
        if st.stage and st.stage[0] is load:
            return st.stage[1]
        if st.stage:
            st.stage[1].close()
        with self.lock:
            self.stage_seq += 1
            path = os.path.join(self.server.tmpdir, "rushfill-%d.sqlite" % self.stage_seq)
        db = sqlite3.connect(path, timeout=30, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode=MEMORY")   # a failed message leaves no rows behind
        db.execute("PRAGMA synchronous=OFF")
        db.execute("CREATE TABLE rows (%s)" % ", ".join("f%d" % i for i in range(len(load.fields))))
        with load.lock:
            load.staging.append(path)
        st.stage = (load, db)
        return db


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def data_bodies(msg, start, end):
    """The row bodies of a load session's Start message (its data parcels), without making a
    parcel object per row. Raises Refused for a text parcel or a broken layout."""
    out, pos, up = [], start, struct.unpack_from
    while pos < end:
        if end - pos < 4:
            raise Refused(wire_error(), "Malformed request: truncated parcel header at %d." % pos)
        flavor, total = up(">HH", msg, pos)
        hlen = 4
        if flavor & 0x8000:
            if end - pos < 8:
                raise Refused(wire_error(), "Malformed request: truncated parcel header at %d." % pos)
            total, = up(">I", msg, pos + 4)
            hlen = 8
            flavor &= 0x7FFF
        if total < hlen or pos + total > end:
            raise Refused(wire_error(), "Malformed request: parcel %d at %d has bad length %d." % (flavor, pos, total))
        if flavor in _DATA_FLAVORS:
            out.append(msg[pos + hlen:pos + total])
        elif flavor in (wire.PCLREQUEST, wire.PCLINDICREQ):
            raise Refused(wire_error(), "A load session sends rows without request text.")
        elif flavor not in _OTHER_FLAVORS:
            raise Refused(wire_error(), "Unexpected parcel %d in rows of a load." % flavor)
        pos += total
    return out


_DATA_FLAVORS = (wire.PCLINDICDATA, wire.PCLMULTIPARTINDICDATA, wire.PCLDATA)
_OTHER_FLAVORS = (wire.PCLRESP, wire.PCLBIGRESP, wire.PCLENDMULTIPARTINDICDATA, wire.PCLOPTIONS)


def on_data(conn, h, msg, start, end, protect):
    """A Start on a load session: rows of the load of its control session. Answers one statement
    whose activity count is the rows accepted."""
    s = conn.session
    st = s.rushfill
    reg = st.registry
    f = reg.faults
    with reg.lock:
        reg.messages += 1
        n = reg.messages
    if f.has("rushfill-drop-session") and n == f.get("rushfill-drop-session"):
        conn.transport.close(abortive=True)
        from .transport import Closed
        raise Closed("fault: load session dropped at data message %d" % n)
    if f.has("rushfill-stall-session") and n == f.get("rushfill-stall-session"):
        return    # never answered; the line stays open and the session serves later messages
    if conn.o.faults.has("step-faults"):
        conn.step_strike(h, "RUSHFILL DATA", named_only=True)
    s.last_request = h.request
    s.pending = None
    try:
        accepted = take_rows(reg, st, data_bodies(msg, start, end))
    except Refused as e:
        return conn.fail_request(h.kind, h.request, e.code, e.text, protect)
    except sqlite3.Error as e:
        return conn.fail_request(h.kind, h.request, sql.E_GENERIC, "Bulk load failed: %s" % e, protect)
    out = sql.response_parcels([sql.Result(sql.A_INSERT, accepted)], sql.RequestOptions(), conn.o.settings,
                               s.sql.database)
    conn.send(h.kind, h.request, out, protect)


def _bad_layout(decode, bodies):
    for b in bodies:
        try:
            decode(b)
        except (struct.error, ValueError, ArithmeticError, IndexError) as e:
            return Refused(E_LENGTH, "The source parcel length does not match data that was defined: %s" % e)
    return Refused(E_LENGTH, "The source parcel length does not match data that was defined.")


def take_rows(reg, st, bodies):
    control = reg.control_of(st)
    load = control.load if control is not None else None
    if load is None or load.decode is None:
        raise Refused(E_NO_LOAD, "No load with a USING INSERT is in progress for this session.")
    decode = load.decode
    if reg.server.o.sink:
        # count and checksum; only the first and the last row are decoded
        ends = bodies[:1] + bodies[-1:]
        try:
            for b in ends:
                decode(b)
        except (struct.error, ValueError, ArithmeticError, IndexError):
            raise _bad_layout(decode, ends)
        total = sum(map(zlib.crc32, bodies))
        with load.lock:
            load.sink_rows += len(bodies)
            load.sink_sum = (load.sink_sum + total) % (1 << 64)
            load.accepted += len(bodies)
        return len(bodies)
    errors = []
    try:
        decoded = list(map(decode, bodies))
    except (struct.error, ValueError, ArithmeticError, IndexError):
        # a row that does not have the layout of the USING clause goes to error table 1
        decoded = []
        for b in bodies:
            try:
                decoded.append(decode(b))
            except (struct.error, ValueError, ArithmeticError, IndexError):
                decoded.append(None)
                errors.append((E_LENGTH, None, b))
    rows = load.keep(bodies, decoded, errors) if errors or load.checked else decoded
    if errors:
        def keep_errors(db):
            db.execute("BEGIN IMMEDIATE")
            try:
                db.executemany("INSERT INTO %s VALUES (?, ?, ?)" % quote(load.err1), errors)
                db.execute("COMMIT")
            finally:
                if db.in_transaction:
                    db.execute("ROLLBACK")

        reg.write_beside([load.err1], keep_errors)
    if rows:
        db = reg.stage_for(st, load)
        db.execute("BEGIN")
        try:
            db.executemany(load.stage_insert, rows)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise
    with load.lock:
        load.accepted += len(rows)
        load.rejected += len(errors)
    return len(rows)


def wire_error():
    return 8052
