"""Replay mode for benchmarks: after logon, a SELECT is answered with a
pre-encoded response of N rows of a fixed 10-column schema, streamed from
memory in slices as fast as the socket takes them.
"""
import bisect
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


Replay.cursor = lambda self: ReplayCursor(self)
