"""Replay mode for benchmarks: after logon, a SELECT is answered with a
pre-encoded response of N rows of a fixed 10-column schema, streamed from
memory in slices as fast as the socket takes them.
"""
import bisect
import re
import datetime
import struct

from . import sql
from . import datatypes as ty
from . import wire

SCHEMA = [ty.Column("id", ty.T_INTEGER, 4), ty.Column("big", ty.T_BIGINT, 8), ty.Column("small", ty.T_SMALLINT, 2),
          ty.Column("ratio", ty.T_FLOAT, 8), ty.Column("amount", ty.T_DECIMAL, 8, 18, 2),
          ty.Column("name", ty.T_VARCHAR, 32), ty.Column("code", ty.T_CHAR, 10),
          ty.Column("day", ty.T_DATE_INTEGER, 4), ty.Column("stamp", ty.T_TIMESTAMP, 26, 0, 6),
          ty.Column("raw", ty.T_VARBYTE, 16)]


def row(i):
    d = datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 3650)
    return [i, i * 1000003, i % 30000, i / 7.0, "%d.%02d" % (i, i % 100), "name-%d" % i, "C%d" % (i % 1000),
            d.isoformat(), "%s 12:34:56.%06d" % (d.isoformat(), i % 1000000), struct.pack(">I", i)]


_FIXED = struct.Struct(">2xiqhdq")
_EPOCH = datetime.date(2020, 1, 1).toordinal()


def _fast_record(i):
    """The PCLRECORD parcel of row(i), built directly (same bytes as the generic encoder)."""
    d = datetime.date.fromordinal(_EPOCH + i % 3650)
    name = b"name-%d" % i
    code = (b"C%d" % (i % 1000)).ljust(10)
    stamp = b"%04d-%02d-%02d 12:34:56.%06d" % (d.year, d.month, d.day, i % 1000000)
    body = (_FIXED.pack(i, i * 1000003, i % 30000, i / 7.0, i * 100 + i % 100) +
            struct.pack(">H", len(name)) + name + code +
            struct.pack(">i", d.year * 10000 + d.month * 100 + d.day - 19000000) + stamp +
            b"\x00\x04" + struct.pack(">I", i))
    return struct.pack(">HH", wire.PCLRECORD, len(body) + 4) + body


class Replay:
    def __init__(self, nrows: int):
        self.nrows = nrows
        res = sql.Result(sql.A_SELECT, nrows, SCHEMA, [])
        head = sql.stmt_status_parcel(1, res) + sql.data_info_parcel(SCHEMA)
        blob = bytearray(head)
        ends = [len(head)]
        for i in range(nrows):
            blob += _fast_record(i)
            ends.append(len(blob))
        blob += wire.parcel(wire.PCLENDSTATEMENT) + wire.parcel(wire.PCLENDREQUEST)
        ends.append(len(blob))
        self.blob, self.ends = bytes(blob), ends

    def matches(self, text: str) -> bool:
        stmts = [s for s in sql.split_statements(text) if sql.strip_comments(s)]
        return len(stmts) == 1 and sql.classify(stmts[0])[0] == "SQL" and \
            sql.activity_of(sql.strip_comments(stmts[0])) == sql.A_SELECT


class ReplayCursor:
    def __init__(self, rp: Replay):
        self.rp, self.pos = rp, 0

    def next_body(self, limit):
        ends = self.rp.ends
        i = bisect.bisect_right(ends, self.pos + max(limit, 1))
        end = ends[i - 1] if i and ends[i - 1] > self.pos else ends[bisect.bisect_right(ends, self.pos)]
        body = self.rp.blob[self.pos:end]
        self.pos = end
        return body

    def done(self):
        return self.pos >= len(self.rp.blob)


Replay.cursor = lambda self, text="": ReplayCursor(self)


# -- the benchmark schema ("bench"): the rows every benchmark tier uses ----------------------------
# big BIGINT, id INTEGER, ratio FLOAT, amount DECIMAL(18,4), stamp TIMESTAMP(6), day DATE,
# code VARCHAR(16), name VARCHAR(64), tiny BYTEINT, maybe INTEGER (NULL in every tenth row).

BENCH_SCHEMA = [ty.Column("big", ty.T_BIGINT, 8), ty.Column("id", ty.T_INTEGER, 4), ty.Column("ratio", ty.T_FLOAT, 8),
                ty.Column("amount", ty.T_DECIMAL, 8, 18, 4), ty.Column("stamp", ty.T_TIMESTAMP, 26, 0, 6),
                ty.Column("day", ty.T_DATE_INTEGER, 4), ty.Column("code", ty.T_VARCHAR, 16),
                ty.Column("name", ty.T_VARCHAR, 64), ty.Column("tiny", ty.T_BYTEINT, 1),
                ty.Column("maybe", ty.T_INTEGER, 4)]


def _i32(n):
    return (n + 2 ** 31) % 2 ** 32 - 2 ** 31


def bench_row(i):
    d = datetime.date(2020, 1, 1) + datetime.timedelta(days=i % 3650)
    stamp = "%s %02d:%02d:%02d.%06d" % (d.isoformat(), (i // 3600) % 24, (i // 60) % 60, i % 60, i % 1000000)
    amount = i * 10000 + i % 10000
    return [i * 1000003, _i32(i), i / 7.0, "%d.%04d" % (amount // 10000, amount % 10000), stamp, d.isoformat(),
            "K%d" % (i % 10 ** 15), "name-%d-%s" % (i, "x" * (i % 40)), i % 256 - 128,
            None if i % 10 == 9 else _i32(i * 3)]


_BENCH_FIXED = struct.Struct(">BBqidq")
_BENCH_TAIL = struct.Struct(">bi")


_DAYS = [(d.isoformat().encode(), d.year * 10000 + d.month * 100 + d.day - 19000000)
         for d in (datetime.date.fromordinal(_EPOCH + k) for k in range(3650))]
_XS = [b"x" * k for k in range(40)]
_MID = struct.Struct(">iH")


def bench_record(i):
    """The PCLRECORD parcel of bench_row(i), built directly (same bytes as the generic encoder)."""
    day, dint = _DAYS[i % 3650]
    code = b"K%d" % (i % 10 ** 15)
    name = b"name-%d-%s" % (i, _XS[i % 40])
    null = i % 10 == 9
    body = b"".join((_BENCH_FIXED.pack(0, 0x40 if null else 0, i * 1000003, _i32(i), i / 7.0, i * 10000 + i % 10000), day,
                     b" %02d:%02d:%02d.%06d" % ((i // 3600) % 24, (i // 60) % 60, i % 60, i % 1000000),
                     _MID.pack(dint, len(code)), code, struct.pack(">H", len(name)), name,
                     _BENCH_TAIL.pack(i % 256 - 128, 0 if null else _i32(i * 3))))
    return struct.pack(">HH", wire.PCLRECORD, len(body) + 4) + body


# -- the wide schema ("wide"): ten VARCHAR(200) columns, never NULL ---------------------------------
# Row i repeats row i % WIDE_PERIOD; value j is "w<k>.<j>:" (k = i % WIDE_PERIOD) followed by
# lower-case letters from the alphabet's place (k + j) % 26 on, 100 to 200 bytes in all (the same
# values as bench/BenchSchema.cpp's wideValue).

WIDE_COLUMNS, WIDE_WIDTH, WIDE_PERIOD = 10, 200, 8192
WIDE_SCHEMA = [ty.Column("w%d" % (j + 1), ty.T_VARCHAR, WIDE_WIDTH) for j in range(WIDE_COLUMNS)]
_LETTERS = b"abcdefghijklmnopqrstuvwxyz" * 9


def wide_value(i, j):
    k = i % WIDE_PERIOD
    head = b"w%d.%d:" % (k, j)
    n = 100 + (k * 37 + j * 11) % 101
    at = (k + j) % 26
    return head + _LETTERS[at:at + n - len(head)]


def wide_record(i):
    """The PCLRECORD parcel of wide row i (two null-indicator bytes, all clear, then each value)."""
    body = b"\0\0" + b"".join(struct.pack(">H", len(v)) + v for v in (wide_value(i, j) for j in range(WIDE_COLUMNS)))
    return struct.pack(">HH", wire.PCLRECORD, len(body) + 4) + body


class _Records:
    """One period of a schema's records, back to back: the rows an answer repeats."""

    def __init__(self, schema, blob, ends):
        self.schema, self.blob, self.ends, self.block = schema, blob, ends, len(ends) - 1


def _wide_records(nrows):
    blob, ends = bytearray(), [0]
    for i in range(max(1, min(nrows, WIDE_PERIOD))):
        blob += wide_record(i)
        ends.append(len(blob))
    return _Records(WIDE_SCHEMA, bytes(blob), ends)


_ROWS_RE = re.compile(r"\bREPLAY_ROWS\s*=\s*(\d+)", re.I)
_WIDE_RE = re.compile(r"\bFROM\s+wide\b", re.I)


class BenchReplay:
    """Answers of the benchmark schema. The first `block` rows are encoded once; longer answers
    repeat them (row k of the answer is row k mod block), so that ten million rows cost no more
    memory than one million. A request text holding REPLAY_ROWS=n (in a comment) asks for n rows
    instead of the server's default; a SELECT from the table "wide" is answered with rows of the
    wide schema instead (ten VARCHAR(200) columns, its period of rows encoded when first asked)."""

    MAX_ROWS = 10 ** 9
    CACHE_BYTES = 1 << 30

    def __init__(self, nrows: int, block: int = 100000, path: str = None, cache: bool = False):
        self.nrows = nrows
        # With `cache`, each answer body is built once and replayed from memory afterwards (up to
        # CACHE_BYTES), so that a repeated fetch is bounded by the client, not by this server.
        self.cache = {} if cache else None
        self.cached_bytes = 0
        self.wide = None
        if path:
            self.blob, self.ends = _load_records(path)
            self.block = len(self.ends) - 1
        else:
            self.block = max(1, min(nrows, block))
            blob = bytearray()
            ends = [0]
            for i in range(self.block):
                blob += bench_record(i)
                ends.append(len(blob))
            self.blob, self.ends = bytes(blob), ends
        self.bench = _Records(BENCH_SCHEMA, self.blob, self.ends)

    def matches(self, text: str) -> bool:
        return Replay.matches(self, text)

    def rows_for(self, text: str) -> int:
        m = _ROWS_RE.search(text or "")
        return min(int(m.group(1)), self.MAX_ROWS) if m else self.nrows

    def cursor(self, text: str = ""):
        if _WIDE_RE.search(text or ""):
            if self.wide is None:
                self.wide = _wide_records(WIDE_PERIOD)
            return BenchCursor(self, self.rows_for(text), self.wide)
        return BenchCursor(self, self.rows_for(text), self.bench)


def _load_records(path):
    """Record parcels written by the benchmarks' own encoder (short-form PCLRECORD parcels, back to
    back): the answer then carries exactly the bytes the in-process tiers decode."""
    with open(path, "rb") as f:
        blob = f.read()
    ends, pos, n = [0], 0, len(blob)
    unpack = struct.Struct(">HH").unpack_from
    while pos < n:
        if n - pos < 4:
            raise ValueError("%s: record parcel cut off at byte %d" % (path, pos))
        flavor, length = unpack(blob, pos)
        if flavor != wire.PCLRECORD or length < 4 or pos + length > n:
            raise ValueError("%s: not a record parcel at byte %d" % (path, pos))
        pos += length
        ends.append(pos)
    if len(ends) < 2:
        raise ValueError("%s: no records" % path)
    return blob, ends


class BenchCursor:
    def __init__(self, rp: BenchReplay, nrows: int, records: _Records = None):
        self.rp, self.n, self.r = rp, nrows, 0
        self.records = records or rp.bench
        res = sql.Result(sql.A_SELECT, nrows, self.records.schema, [])
        self.head = sql.stmt_status_parcel(1, res) + sql.data_info_parcel(self.records.schema)
        self.tail = wire.parcel(wire.PCLENDSTATEMENT) + wire.parcel(wire.PCLENDREQUEST)

    def next_body(self, limit):
        cache = self.rp.cache
        if cache is None:
            return self._build_body(limit)
        key = (id(self.records), self.n, self.r, bool(self.head), bool(self.tail), limit)
        hit = cache.get(key)
        if hit is not None:
            body, self.r, self.head, self.tail = hit
            return body
        body = self._build_body(limit)
        if self.rp.cached_bytes + len(body) <= self.rp.CACHE_BYTES:
            cache[key] = (body, self.r, self.head, self.tail)
            self.rp.cached_bytes += len(body)
        return body

    def _build_body(self, limit):
        limit = max(limit, 1)
        out, size = [], 0
        if self.head:
            out.append(self.head)
            size, self.head = len(self.head), b""
        ends, blob, block = self.records.ends, self.records.blob, self.records.block
        while self.r < self.n:
            k = self.r % block
            j = bisect.bisect_right(ends, ends[k] + limit - size) - 1
            j = min(j, block, k + (self.n - self.r))
            if j <= k:
                if out:
                    break
                j = k + 1   # a record larger than the limit goes alone
            out.append(blob[ends[k]:ends[j]])
            size += ends[j] - ends[k]
            self.r += j - k
        if self.r >= self.n and self.tail and (not out or size + len(self.tail) <= limit):
            out.append(self.tail)
            self.tail = b""
        return b"".join(out)

    def done(self):
        return self.r >= self.n and not self.tail and not self.head
