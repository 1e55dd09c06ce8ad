"""Data types: declared SQL type -> wire type, value encoding of result fields,
and decoding of bind values from data parcels.
"""
import datetime
import decimal
import re
import struct

from . import decimals
from . import locators as lob
from . import wire

T_VARCHAR, T_CHAR, T_FLOAT, T_DECIMAL, T_INTEGER, T_SMALLINT = 448, 452, 480, 484, 496, 500
T_BIGINT, T_NUMBER, T_VARBYTE, T_BYTE, T_DATE_ANSI, T_DATE_INTEGER, T_BYTEINT = 600, 604, 688, 692, 748, 752, 756
T_TIME, T_TIMESTAMP, T_TIME_TZ, T_TIMESTAMP_TZ = 760, 764, 768, 772
T_LONG_VARCHAR, T_LONG_VARBYTE, T_CLOB, T_BLOB, T_XML, T_JSON = 456, 696, 416, 400, 852, 880
DEFERRED = {404, 420, 856, 888}
DEFERRED_BYTES = 404


class Deferred:
    """A bind value sent as a token of a deferred large object."""
    __slots__ = ("token", "cooked")

    def __init__(self, token, cooked):
        self.token, self.cooked = token, cooked

    def __repr__(self):
        return "Deferred(%d)" % self.token
NAMES = {448: "VARCHAR", 452: "CHAR", 480: "FLOAT", 484: "DECIMAL", 496: "INTEGER", 500: "SMALLINT",
         600: "BIGINT", 604: "NUMBER", 688: "VARBYTE", 692: "BYTE", 748: "DATE", 752: "DATE", 756: "BYTEINT",
         760: "TIME", 764: "TIMESTAMP", 768: "TIME WITH TIME ZONE", 772: "TIMESTAMP WITH TIME ZONE",
         408: "LOCATOR(BLOB)", 424: "LOCATOR(CLOB)", 880: "JSON"}


def prefix_width(cooked: int) -> int:
    if cooked in (400, 416, 852, 880):
        return 8
    if cooked == 604:
        return 1
    if cooked in (408, 424, 448, 456, 464, 472, 504, 508, 512, 516, 688, 696, 844, 848, 860, 884):
        return 2
    return 0


def cooked_of(raw: int) -> int:
    return (raw - 500 if raw >= 900 else raw) & ~3


def decimal_bytes(precision: int) -> int:
    return 1 if precision <= 2 else 2 if precision <= 4 else 4 if precision <= 9 else 8 if precision <= 18 else 16


# The most bytes a character takes in the UTF-8 form the server sends: a CHAR(n) value is n
# characters, padded with blanks to n characters and then to this many bytes a character, the
# fixed width of its field.
EXPORT_WIDTH = 3


def units(text: str) -> int:
    """The length of a text as the database counts characters: in UTF-16 units, two for a
    character beyond U+FFFF (whose UTF-8 form of 4 bytes then stays within EXPORT_WIDTH a unit)."""
    return len(text) + sum(1 for ch in text if ch > "\uffff")


def cut_units(text: str, n: int) -> str:
    """The longest start of a text that takes at most n UTF-16 units (a character is never split)."""
    if len(text) * 2 <= n or units(text) <= n:
        return text
    used = 0
    for i, ch in enumerate(text):
        used += 2 if ch > "\uffff" else 1
        if used > n:
            return text[:i]
    return text


class Column:
    """Wire description of one result column. `chars` is a character column's length in
    characters, counted in UTF-16 units (its byte count for other columns)."""

    def __init__(self, name, cooked, byte_count=0, precision=0, scale=0, nullable=True, lob=None, chars=None):
        self.name, self.cooked, self.byte_count = name, cooked, byte_count
        self.precision, self.scale, self.nullable = precision, scale, nullable
        self.lob = lob   # 'C' for a CLOB column, 'B' for a BLOB column (answered by locator on request)
        self.chars = byte_count if chars is None else chars

    @property
    def raw(self):
        return self.cooked + (1 if self.nullable else 0)

    @property
    def type_name(self):
        return NAMES.get(self.cooked, "unknown")

    def __repr__(self):
        return "Column(%r %s %d %d,%d)" % (self.name, self.type_name, self.byte_count, self.precision, self.scale)


_DECL = re.compile(r"^\s*([A-Za-z][A-Za-z ]*)\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?\s*([A-Za-z ]*)$")


def column_from_decl(name: str, decl: str, date_form="I"):
    """Column for a declared type, or None when the declaration is empty or unknown."""
    m = _DECL.match(decl or "")
    if not m:
        return None
    base = " ".join(m.group(1).upper().split())
    a = int(m.group(2)) if m.group(2) else None
    b = int(m.group(3)) if m.group(3) else None
    rest = (m.group(4) or "").upper()
    words = base.split()
    first = words[0] if words else ""
    if first == "BYTEINT":
        return Column(name, T_BYTEINT, 1)
    if first == "SMALLINT":
        return Column(name, T_SMALLINT, 2)
    if first == "BIGINT":
        return Column(name, T_BIGINT, 8)
    if first in ("INTEGER", "INT"):
        return Column(name, T_INTEGER, 4)
    if first in ("FLOAT", "REAL", "DOUBLE"):
        return Column(name, T_FLOAT, 8)
    if first in ("DECIMAL", "NUMERIC", "DEC"):
        p = a if a is not None else 5
        s = b if b is not None else 0
        if not 1 <= p <= 38 or s > p:
            return None
        return Column(name, T_DECIMAL, decimal_bytes(p), p, s)
    if first == "NUMBER":
        return Column(name, T_NUMBER, 18, a if a is not None else 40, b if b is not None else 0)
    if base == "CLOB":
        return Column(name, T_VARCHAR, a if a is not None else 64000, lob="C")
    if base in ("VARCHAR", "CHARACTER VARYING", "CHAR VARYING", "LONG VARCHAR", "TEXT"):
        return Column(name, T_VARCHAR, a if a is not None else 64000)
    if base in ("CHAR", "CHARACTER"):
        n = a if a is not None else 1
        return Column(name, T_CHAR, n * EXPORT_WIDTH, chars=n)
    if base == "BLOB":
        return Column(name, T_VARBYTE, a if a is not None else 64000, lob="B")
    if base == "JSON":
        return Column(name, T_JSON, a if a is not None else 16776192)
    # (" BLOB": the declaration the server gives SQLite, see columns.py)
    if base in ("VARBYTE", "LONG VARBYTE", "VARBYTE BLOB"):
        return Column(name, T_VARBYTE, a if a is not None else 64000)
    if base in ("BYTE", "BYTE BLOB"):
        return Column(name, T_BYTE, a if a is not None else 1)
    if base == "DATE":
        return Column(name, T_DATE_ANSI, 10) if date_form == "A" else Column(name, T_DATE_INTEGER, 4)
    tz = "WITH TIME ZONE" in (base + " " + rest)
    if first == "TIME" or first == "TIMESTAMP":
        s = a if a is not None else 6
        if s > 6:
            return None
        if first == "TIME":
            return Column(name, T_TIME_TZ if tz else T_TIME, (14 if tz else 8) + (s + 1 if s else 0), 0, s)
        return Column(name, T_TIMESTAMP_TZ if tz else T_TIMESTAMP, (25 if tz else 19) + (s + 1 if s else 0), 0, s)
    return None


def column_from_values(name: str, values):
    """Column for an expression without declared type, chosen from its values."""
    kinds = {type(v) for v in values if v is not None}
    if decimals.NumberValue in kinds and kinds <= {int, decimals.NumberValue}:
        return Column(name, T_NUMBER, 18, 40, 0)     # values cast to NUMBER
    if decimal.Decimal in kinds and kinds <= {int, decimal.Decimal}:
        # an exact sum or average of DECIMAL values: the widest DECIMAL, at the values' largest scale
        scale = max([-v.as_tuple().exponent for v in values if isinstance(v, decimal.Decimal)] + [0])
        return Column(name, T_DECIMAL, decimal_bytes(38), 38, min(scale, 38))
    if kinds == {int}:
        if all(-(1 << 31) <= v < (1 << 31) for v in values if v is not None):
            return Column(name, T_INTEGER, 4)
        return Column(name, T_BIGINT, 8)
    if kinds and kinds <= {int, float}:
        return Column(name, T_FLOAT, 8)
    if kinds == {bytes}:
        return Column(name, T_VARBYTE, max([len(v) for v in values if v is not None] + [1]))
    if not kinds:
        return Column(name, T_VARCHAR, 1)
    return Column(name, T_VARCHAR, max([len(str(v).encode()) for v in values if v is not None] + [1]))


def number_shape(col):
    """(precision, scale) of a NUMBER(p[,s]) column; (None, None) for the floating NUMBER, which
    is described with precision 40."""
    return (None, None) if col.precision == 40 else (col.precision, col.scale)


class EncodeError(Exception):
    pass


def _to_decimal(v):
    if isinstance(v, float):
        return decimal.Decimal(repr(v))
    try:
        return decimal.Decimal(str(v).strip())
    except decimal.InvalidOperation:
        raise EncodeError("value %r is not a number" % (v,))


def _int_of(v):
    if isinstance(v, int):
        return v
    d = _to_decimal(v)
    if d != d.to_integral_value():
        raise EncodeError("value %r is not an integer" % (v,))
    return int(d)


def _fraction(text, digits):
    frac = (text + "000000")[:digits]
    return ("." + frac) if digits else ""


_TIME_RE = re.compile(r"^(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d+))?\s*([+-]\d{2}:\d{2})?$")
_TS_RE = re.compile(r"^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})(?:\.(\d+))?\s*([+-]\d{2}:\d{2}|Z)?$")


def encode_value(col: Column, v) -> bytes:
    """Wire bytes of one present value of the column (without length prefix)."""
    c = col.cooked
    try:
        if c == T_BYTEINT:
            return struct.pack(">b", _int_of(v))
        if c == T_SMALLINT:
            return struct.pack(">h", _int_of(v))
        if c == T_INTEGER:
            return struct.pack(">i", _int_of(v))
        if c == T_BIGINT:
            return struct.pack(">q", _int_of(v))
        if c == T_FLOAT:
            return struct.pack(">d", float(v))
    except (struct.error, ValueError, TypeError):
        raise EncodeError("value %r does not fit %s" % (v, col.type_name))
    if c == T_DECIMAL:
        try:
            n = decimals.unscaled(v, col.precision, col.scale)
        except decimals.Refused as e:
            if e.code == decimals.E_OVERFLOW:
                raise EncodeError("value %r overflows DECIMAL(%d,%d)" % (v, col.precision, col.scale))
            raise EncodeError("value %r is not a number" % (v,))
        return n.to_bytes(col.byte_count, "big", signed=True)
    if c == T_NUMBER:
        try:
            unscaled, scale = decimals.number(v, *number_shape(col))
        except decimals.Refused as e:
            raise EncodeError(e.text)
        if not unscaled:
            return b""
        nb = (unscaled.bit_length() + 8) // 8
        return struct.pack(">h", scale) + unscaled.to_bytes(nb, "big", signed=True)
    if c == T_DATE_INTEGER:
        if isinstance(v, int):
            return struct.pack(">i", v)
        d = datetime.date.fromisoformat(str(v).strip()[:10])
        return struct.pack(">i", d.year * 10000 + d.month * 100 + d.day - 19000000)
    if c == T_DATE_ANSI:
        return datetime.date.fromisoformat(str(v).strip()[:10]).isoformat().encode()
    if c in (T_TIME, T_TIME_TZ):
        m = _TIME_RE.match(str(v).strip())
        if not m:
            raise EncodeError("value %r is not a time" % (v,))
        s = "%02d:%s:%s%s" % (int(m.group(1)), m.group(2), m.group(3), _fraction(m.group(4) or "", col.scale))
        if c == T_TIME_TZ:
            s += m.group(5) or "+00:00"
        return s.encode()
    if c in (T_TIMESTAMP, T_TIMESTAMP_TZ):
        t = str(v).strip()
        m = _TS_RE.match(t + " 00:00:00" if len(t) == 10 else t)   # a date: its midnight
        if not m:
            raise EncodeError("value %r is not a timestamp" % (v,))
        s = "%s %s%s" % (m.group(1), m.group(2), _fraction(m.group(3) or "", col.scale))
        if c == T_TIMESTAMP_TZ:
            z = m.group(4) or "+00:00"
            s += "+00:00" if z == "Z" else z
        return s.encode()
    if c == T_CHAR:
        # its characters (UTF-16 units) padded with blanks to the column's length, then to the
        # field's width
        t = cut_units(v if isinstance(v, str) else _text(v), col.chars)
        b = (t + " " * (col.chars - units(t))).encode("utf-8")[:col.byte_count]
        b = b.decode("utf-8", "ignore").encode("utf-8")
        return b + b" " * (col.byte_count - len(b))
    if c in (T_VARCHAR, T_LONG_VARCHAR, T_JSON):
        return (v if isinstance(v, str) else _text(v)).encode("utf-8")
    if c in (lob.LOCATOR_BLOB, lob.LOCATOR_CLOB):
        return bytes(v)
    if c in (T_VARBYTE, T_BYTE):
        b = v if isinstance(v, bytes) else str(v).encode("utf-8")
        if c == T_BYTE:
            b = b[:col.byte_count] + bytes(max(0, col.byte_count - len(b)))
        return b
    raise EncodeError("type %d cannot be sent" % c)


def _text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, float) and v == int(v) and abs(v) < 1e15:
        return repr(v)
    return str(v)


def encode_record(cols, row) -> bytes:
    n = len(cols)
    ind = bytearray((n - 1) // 8 + 1 if n else 1)
    fields = []
    for i, (col, v) in enumerate(zip(cols, row)):
        w = prefix_width(col.cooked)
        if v is None:
            ind[i // 8] |= 0x80 >> (i % 8)
            fields.append(bytes(w) if w else bytes(col.byte_count))
            continue
        b = encode_value(col, v)
        if w == 1:
            fields.append(bytes([len(b)]) + b)
        elif w == 2:
            if len(b) > 0xFFFF:
                raise EncodeError("value of column %s longer than 65535 bytes" % col.name)
            fields.append(struct.pack(">H", len(b)) + b)
        elif w == 8:
            fields.append(struct.pack(">Q", len(b)) + b)
        else:
            fields.append(b)
    return bytes(ind) + b"".join(fields)


# ---------------------------------------------------------------- bind values

class Param:
    def __init__(self, raw, byte_count=0, precision=0, scale=0):
        self.raw, self.cooked = raw, cooked_of(raw)
        self.byte_count, self.precision, self.scale = byte_count, precision, scale

    def __repr__(self):
        return "Param(%d %d %d,%d)" % (self.raw, self.byte_count, self.precision, self.scale)


PRECISION_TYPES = {484, 604, 832, 836, 840, 844, 848}
PERIOD_BYTES = {832: 8, 836: 12, 840: 16}


def _fixed_count(p: Param) -> int:
    if p.cooked == T_DECIMAL:
        return decimal_bytes(p.precision)
    if p.cooked in PERIOD_BYTES:
        return PERIOD_BYTES[p.cooked]
    if p.cooked in DEFERRED:   # the value is the 4-byte token; the byte count describes the object
        return 4
    return p.byte_count


def parse_data_info(flavor, body):
    r = wire.Reader(body)
    count = r.u16() if flavor == wire.PCLDATAINFO else r.u32()
    out = []
    for _ in range(count):
        raw = r.u16()
        p = Param(raw)
        if p.cooked in PRECISION_TYPES:
            if flavor == wire.PCLDATAINFO:
                p.precision, p.scale = r.u8(), r.u8()
            else:
                p.precision, p.scale = r.u32(), r.u32()
        else:
            p.byte_count = r.u16() if flavor == wire.PCLDATAINFO else r.u64()
        out.append(p)
    if r.left():
        raise wire.ProtocolError("trailing bytes in data information")
    return out


def parse_statement_info_params(body):
    r = wire.Reader(body)
    out = []
    while r.left():
        layout, content, n = r.u16(), r.u16(), r.u16()
        item = wire.Reader(r.take(n))
        if layout == 4:
            break
        if content != 8:
            continue
        raw = item.u16()
        p = Param(raw, item.u64())
        p.precision = item.u16() & 0xFF
        item.u16()
        p.scale = item.u16() & 0xFF
        out.append(p)
    return out


def decode_bind_row(params, body):
    """Python values of one data parcel under the parameter description."""
    n = len(params)
    r = wire.Reader(body)
    ind = r.take((n - 1) // 8 + 1 if n else 1)
    out = []
    for i, p in enumerate(params):
        null = bool(ind[i // 8] & (0x80 >> (i % 8)))
        w = prefix_width(p.cooked)
        if w:
            ln = {1: r.u8, 2: r.u16, 8: r.u64}[w]()
            b = r.take(ln)
        else:
            b = r.take(_fixed_count(p))
        out.append(None if null else decode_value(p, b))
    if r.left():
        raise wire.ProtocolError("data parcel holds %d bytes more than its description" % r.left())
    return out


def decode_value(p: Param, b: bytes):
    c = p.cooked
    if c in (T_BYTEINT, T_SMALLINT, T_INTEGER, T_BIGINT):
        if len(b) not in (1, 2, 4, 8):
            raise wire.ProtocolError("integer value of %d bytes" % len(b))
        return int.from_bytes(b, "big", signed=True)
    if c == T_FLOAT:
        if len(b) != 8:
            raise wire.ProtocolError("FLOAT value of %d bytes" % len(b))
        return struct.unpack(">d", b)[0]
    if c == T_DECIMAL:
        n = int.from_bytes(b, "big", signed=True)
        return decimals.text(n, p.scale) if p.scale else n
    if c == T_NUMBER:
        if not b:
            return 0
        if len(b) < 3:
            raise wire.ProtocolError("NUMBER value of %d bytes" % len(b))
        scale = struct.unpack(">h", b[:2])[0]
        n = int.from_bytes(b[2:], "big", signed=True)
        return n if scale == 0 else str(decimal.Decimal(n).scaleb(-scale, decimals.EXACT))
    if c == T_DATE_INTEGER:
        if len(b) != 4:
            raise wire.ProtocolError("DATE value of %d bytes" % len(b))
        v = struct.unpack(">i", b)[0] + 19000000
        return "%04d-%02d-%02d" % (v // 10000, v // 100 % 100, v % 100)
    if c in DEFERRED:   # a token; the bytes are elicited before the request runs
        if len(b) != 4:
            raise wire.ProtocolError("deferred-object token of %d bytes" % len(b))
        return Deferred(struct.unpack(">i", b)[0], c)
    if c in lob.LOCATOR_TYPES:
        return lob.Locator(b)
    if c in (T_VARBYTE, T_BYTE, T_LONG_VARBYTE, T_BLOB):
        return bytes(b)
    return b.decode("utf-8", "replace")
