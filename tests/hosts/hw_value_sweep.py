#!/usr/bin/env python3
"""The sweep of the host families' bind-value tags, run by hand against the
simulated server that with_server.sh started (tests/hosts/hw_value_sweep.sh):
every tag (I, L, D, S, B, M, U, V, W, X, Y, N) with its boundary values and
values that name nothing, into a column of every type, through hwCreateRows
(the block reader the R and Node.js families share). An oracle written from
what the database takes says what the column must hold, or that the value
is refused (by the block's own checks or by the database); a second
connection reads every row back. Counts on standard output.

    hw_value_sweep.py <path of libquelmarksql.so>

Exit status 0 when every case went as the oracle says, 1 otherwise."""
import ctypes as C
import datetime
import decimal
import math
import re
import os
import struct
import sys

lib = C.CDLL(sys.argv[1])
u64, i32, vp, cp = C.c_uint64, C.c_int32, C.c_void_p, C.c_char_p
P = C.POINTER


def sig(name, *args):
    f = getattr(lib, name)
    f.argtypes, f.restype = list(args), None
    return f


hwCreateConnection = sig("hwCreateConnection", u64, cp, cp, P(vp), P(u64))
hwCloseConnection = sig("hwCloseConnection", u64, u64, P(vp))
hwCreateRows = sig("hwCreateRows", u64, u64, cp, u64, vp, P(vp), P(u64))
hwFetchRow = sig("hwFetchRow", u64, u64, P(vp), P(i32), P(vp))
hwCloseRows = sig("hwCloseRows", u64, u64, P(vp))
hwFreePointer = sig("hwFreePointer", u64, vp)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hwblock import bind_block, read_values  # noqa: E402

params = ('{"host":"%s","dbs_port":"%s","user":"%s","password":"%s","sslmode":"DISABLE","cop":"false"}' % (
    os.environ["QM_SERVER_HOST"], os.environ["QM_SERVER_PORT"], os.environ["QM_SERVER_USER"],
    os.environ["QM_SERVER_PASSWORD"])).encode()


def take_text(p):
    if not p.value:
        return None
    s = C.string_at(p.value).decode("utf-8", "replace")
    hwFreePointer(0, p)
    return s


def connect():
    e, h = vp(), u64(0)
    hwCreateConnection(0, b"", params, C.byref(e), C.byref(h))
    t = take_text(e)
    if t:
        sys.exit("connect: " + t)
    return h.value


def run(h, text, rows=None):
    block = bind_block(rows or [], False)
    e, r = vp(), u64(0)
    hwCreateRows(0, h, text.encode(), len(block), block, C.byref(e), C.byref(r))
    err = take_text(e)
    if r.value:
        out = []
        while True:
            e2, n, p = vp(), i32(), vp()
            hwFetchRow(0, r.value, C.byref(e2), C.byref(n), C.byref(p))
            t = take_text(e2)
            if t or not p.value:
                err = err or t
                break
            out.append(read_values(C.string_at(p.value, n.value), 0, False)[0])
            hwFreePointer(0, p)
        hwCloseRows(0, r.value, C.byref(e))
        take_text(e)
        return err, out
    return err, None


# ---- the oracle: what each column takes ----

COLUMNS = {"BYTEINT": ("int", 1 << 7), "SMALLINT": ("int", 1 << 15), "INTEGER": ("int", 1 << 31),
           "BIGINT": ("int", 1 << 63), "FLOAT": ("float", 0), "DECIMAL(38,10)": ("dec", 10),
           "VARCHAR(100)": ("text", 100), "VARBYTE(64)": ("bytes", 64), "DATE": ("date", 0),
           "TIME(6)": ("time", 6), "TIMESTAMP(6)": ("ts", 6)}
EXACT = decimal.Context(prec=400)


class Refused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def number_of(tag, v):
    """The value's number (int, Decimal or float), or Refused(2620) for a text that is none."""
    if tag in ("I", "L"):
        return v
    if tag == "D":
        if v != v:
            raise Refused(2620)
        return v
    try:
        d = decimal.Decimal(v.strip() if isinstance(v, str) else v)
    except decimal.InvalidOperation:
        raise Refused(2620)
    if not d.is_finite():
        raise Refused(2620)
    return d


def valid_date(s):
    try:
        return len(s) == 10 and s[4] == "-" and s[7] == "-" and datetime.date.fromisoformat(s).year >= 1
    except ValueError:
        return False


def valid_time(s):
    hms, _, frac = s.partition(".")
    parts = hms.split(":")
    return (len(parts) == 3 and all(p.isdigit() for p in parts) and 1 <= len(parts[0]) <= 2
            and len(parts[1]) == len(parts[2]) == 2 and int(parts[0]) <= 23 and int(parts[1]) <= 59
            and int(parts[2]) <= 59 and (not _ or (frac.isdigit() and frac != "")))


def block_refusal(tag, v):
    """The block's own checks: a text of tag S that is not UTF-8 stops the call ("UTF-8"); the
    request refuses a value of tags M, U, V or X that names nothing (351)."""
    if tag == "S" and isinstance(v, bytes):
        try:
            v.decode("utf-8")
        except UnicodeDecodeError:
            return "UTF-8"
    if tag == "U" and not valid_date(v):
        return 351
    if tag == "V" and not valid_time(v):
        return 351
    if tag == "X" and not (len(v) > 11 and v[10] == " " and valid_date(v[:10]) and valid_time(v[11:])):
        return 351
    if tag == "M" and not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)", v):
        return 351
    return None


def expect(tag, v, column):
    """What the column holds after the INSERT (compared by value), or Refused."""
    code = block_refusal(tag, v)
    if code:
        raise Refused(code)
    kind, arg = COLUMNS[column]
    if tag == "N":
        return None
    if tag == "D" and v != v:
        raise Refused(2620)        # no column holds a NaN
    if kind == "int":
        if tag in ("B", "U", "V", "X"):
            raise Refused(2620)
        x = number_of(tag, v)
        if isinstance(x, float) and math.isinf(x):
            raise Refused(2616)
        if not -arg <= int(x) < arg:
            raise Refused(2616)
        if x != int(x):
            raise Refused(2620)
        return int(x)
    if kind == "float":
        if tag in ("B", "U", "V", "X"):
            raise Refused(2620)
        x = number_of(tag, v)
        if math.isinf(float(x)):
            raise Refused(2616)     # no FLOAT is an infinity
        return float(x)
    if kind == "dec":
        if tag in ("B", "U", "V", "X"):
            raise Refused(2620)
        x = number_of(tag, v)
        d = decimal.Decimal(repr(x)) if isinstance(x, float) else decimal.Decimal(x)
        if isinstance(x, float) and math.isinf(x):
            raise Refused(2620)
        q = d.quantize(decimal.Decimal(1).scaleb(-arg), rounding=decimal.ROUND_HALF_EVEN, context=EXACT)
        if len(q.as_tuple().digits) > 38:
            raise Refused(2616)
        return q
    if kind == "text":
        if tag == "B":
            try:
                t = v.decode("utf-8")
            except UnicodeDecodeError:
                raise Refused(2620)
        elif tag == "D":
            return "any text"       # SQLite writes the double's digits its own way
        else:
            t = str(v)
        return t[:arg]              # QUEL mode cuts a longer text
    if kind == "bytes":
        # Bytes as they are, a text as its UTF-8 bytes, a number as its digits.
        if tag == "D":
            return "any bytes"
        if tag == "M":              # a NUMBER keeps no trailing zeros
            d = decimal.Decimal(v)
            v = str(int(d)) if d == d.to_integral_value() else format(d, "f").rstrip("0")
        b = v if tag == "B" else str(v).encode()
        return b[:arg]
    if kind == "date":
        if tag in ("I", "L"):       # the database's integer form of a date
            n = v + 19000000
            if n > 0 and valid_date("%04d-%02d-%02d" % (n // 10000, n // 100 % 100, n % 100)):
                return "%04d-%02d-%02d" % (n // 10000, n // 100 % 100, n % 100)
            raise Refused(2665)
        s = v.strip() if isinstance(v, str) else ""
        if tag in ("S", "X") and len(s) > 11 and s[10] == " " and valid_date(s[:10]) and valid_time(s[11:]):
            return s[:10]           # a timestamp assigned to a DATE: its date
        if tag not in ("S", "U") or not valid_date(s):
            raise Refused(2665)
        return s
    if kind == "time":
        if tag not in ("S", "V") or not valid_time(v.strip()):
            raise Refused(2666)
        hms, _, frac = v.strip().partition(".")
        return "%02d:%s.%s" % (int(hms.split(":")[0]), hms[hms.index(":") + 1:], (frac + "000000")[:6])
    if kind == "ts":
        s = v.strip() if isinstance(v, str) else ""
        if tag in ("S", "U") and valid_date(s):
            return s + " 00:00:00.000000"   # a date assigned to a TIMESTAMP: its midnight
        if tag not in ("S", "X") or not (len(s) > 11 and s[10] == " " and valid_date(s[:10]) and valid_time(s[11:])):
            raise Refused(2666)
        hms, _, frac = s[11:].partition(".")
        return "%s %s.%s" % (s[:10], hms, (frac + "000000")[:6])
    raise AssertionError(kind)


def same(got, want, column):
    kind = COLUMNS[column][0]
    if want is None:
        return got is None
    if want == "any text":
        return isinstance(got, str)
    if want == "any bytes":
        return isinstance(got, bytes)
    if kind == "text" and isinstance(got, str) and re.fullmatch(r"-?\d*\.?\d+", want or ""):
        return decimal.Decimal(got) == decimal.Decimal(want)
    if kind == "float":
        return isinstance(got, float) and struct.pack(">d", got) == struct.pack(">d", want)
    if kind == "dec":
        g = got[1] if isinstance(got, tuple) else got
        return decimal.Decimal(str(g)) == want
    if isinstance(got, tuple):       # a typed text (M, U to Y)
        got = got[1]
    return got == want


VALUES = [("I", -2 ** 31), ("I", 2 ** 31 - 1), ("I", 0), ("I", 127), ("I", -129),
          ("L", -2 ** 63), ("L", 2 ** 63 - 1), ("L", 2 ** 40), ("L", 32768),
          ("D", 0.1), ("D", -1.5), ("D", 2.0), ("D", 5e-324), ("D", 1.7976931348623157e308), ("D", float("nan")),
          ("D", float("inf")), ("D", -float("inf")), ("D", 2147483648.0), ("D", 1e15),
          ("S", "42"), ("S", " -7 "), ("S", "1.5"), ("S", "abc"), ("S", ""), ("S", "9223372036854775808"),
          ("S", "2024-02-29"), ("S", "2023-02-29"), ("S", "13:05:09"), ("S", "24:00:00"),
          ("S", "2024-02-29 13:05:09.123456"), ("S", "2024-02-30 00:00:00"), ("S", "x" * 150),
          ("S", "a\u00e9\u20ac\U0001F600"), ("S", b"ab\xf0\x9f"), ("S", b"caf\xe9"), ("S", b"\xed\xa0\x80"),
          ("B", b""), ("B", b"\x00\x01\xfe\xff"), ("B", b"text"), ("B", bytes(range(80))),
          ("M", "12.34"), ("M", "-0.50"), ("M", "99999999999999999999999999999999999999"),
          ("M", "123456789012345678901234567.1234567891"), ("M", "1e"),
          ("U", "2024-02-29"), ("U", "0001-01-01"), ("U", "9999-12-31"), ("U", "2023-02-29"), ("U", "1900-02-29"),
          ("U", "2024-13-01"), ("V", "00:00:00"), ("V", "23:59:59.999999"), ("V", "24:00:00"), ("V", "12:60:00"),
          ("X", "2024-02-29 13:05:09.123456"), ("X", "0001-01-01 00:00:00"), ("X", "9999-12-31 23:59:59.999999"),
          ("X", "2024-02-30 00:00:00"), ("X", "2024-01-01 25:00:00"), ("N", None)]


def main():
    app, judge = connect(), connect()
    run(app, "DROP TABLE hvs")
    cols = list(COLUMNS)
    e, _ = run(app, "CREATE TABLE hvs (k INTEGER, %s)" % ", ".join("c%d %s" % (i, c) for i, c in enumerate(cols)))
    if e:
        sys.exit("CREATE TABLE: " + e)
    counts = {"stored": 0, "refused": 0, "wrong": 0}
    codes = {}
    k = 0
    for ci, column in enumerate(cols):
        for tag, v in VALUES:
            k += 1
            try:
                want, want_code = expect(tag, v, column), None
            except Refused as r:
                want, want_code = None, r.code
            err, _ = run(app, "INSERT INTO hvs (k, c%d) VALUES (?, ?)" % ci, [[("I", k), (tag, v)]])
            e2, rows = run(judge, "SELECT c%d FROM hvs WHERE k = %d" % (ci, k))
            shown = "%s %r into %s" % (tag, v if not isinstance(v, (str, bytes)) or len(v) < 40 else v[:40], column)
            if want_code:
                told = "is not UTF-8" if want_code == "UTF-8" else "[Error %d]" % want_code
                ok = err is not None and told in err and rows == []
                if ok:
                    counts["refused"] += 1
                    codes[want_code] = codes.get(want_code, 0) + 1
                else:
                    counts["wrong"] += 1
                    print("WRONG %s: want %s, got %s, rows %r" % (shown, want_code, (err or "success")[:160], rows))
                continue
            if err or e2 or not rows or not same(rows[0][0], want, column):
                counts["wrong"] += 1
                print("WRONG %s: want %r, got %s / %r" % (shown, want, (err or e2 or "")[:160], rows))
            else:
                counts["stored"] += 1
    total = sum(counts.values())
    print("hw tag sweep: %d values x %d column types = %d cases: %d stored and read back as expected, %d refused as "
          "expected with nothing stored (%s), %d otherwise" % (
              len(VALUES), len(cols), total, counts["stored"], counts["refused"],
              ", ".join("%s: %d" % kv for kv in sorted(codes.items(), key=lambda kv: str(kv[0]))), counts["wrong"]))
    run(app, "DROP TABLE hvs")
    e = vp()
    hwCloseConnection(0, judge, C.byref(e))
    hwCloseConnection(0, app, C.byref(e))
    return 1 if counts["wrong"] else 0


if __name__ == "__main__":
    sys.exit(main())
