#!/usr/bin/env python3
"""A host program in Python that drives the built library through ctypes, as
a generic C host ("hw" family) and as the R host's byte layout ("rhw"
family) would, against the simulated server that with_server.sh started.

    hwhost.py <path of libquelmarksql.so>

Exit status 0 when every check passed, 1 on the first failure, 77 when the
library cannot run requests yet (only the connection checks ran)."""
import ctypes as C
import os
import struct
import sys
import tempfile
import time

lib = C.CDLL(sys.argv[1])
u64, i32, i64, u16 = C.c_uint64, C.c_int32, C.c_int64, C.c_uint16
P = C.POINTER
cp, vp = C.c_char_p, C.c_void_p


def sig(name, *args):
    f = getattr(lib, name)
    f.argtypes = list(args)
    f.restype = None
    return f


hwParseParams = sig("hwParseParams", cp, P(vp), P(u64))
hwCreateConnection = sig("hwCreateConnection", u64, cp, cp, P(vp), P(u64))
hwPingConnection = sig("hwPingConnection", u64, u64, P(i32))
hwCancelRequest = sig("hwCancelRequest", u64, u64, P(vp))
hwCloseConnection = sig("hwCloseConnection", u64, u64, P(vp))
hwCreateRows = sig("hwCreateRows", u64, u64, cp, u64, vp, P(vp), P(u64))
hwFetchRow = sig("hwFetchRow", u64, u64, P(vp), P(i32), P(vp))
hwNextResult = sig("hwNextResult", u64, u64, P(vp), P(C.c_char))
hwCloseRows = sig("hwCloseRows", u64, u64, P(vp))
hwResultMetaData = sig("hwResultMetaData", u64, u64, P(vp), P(u64), P(u16), P(vp), P(i32), P(vp))
hwResultPOSIXlt = sig("hwResultPOSIXlt", u64, u64, P(vp), P(i32))
hwFreePointer = sig("hwFreePointer", u64, vp)
hwGetRandomBytes = sig("hwGetRandomBytes", u64, i32, P(vp), P(vp))
rhwGetRandomBytes = sig("rhwGetRandomBytes", P(u64), P(i32), P(i32), P(u64), P(vp))
rhwResultPOSIXlt = sig("rhwResultPOSIXlt", P(u64), P(u64), P(i32), P(u64), P(i32))
rhwCreateConnection = sig("rhwCreateConnection", P(u64), P(cp), P(cp), P(i32), P(u64), P(u64))
rhwPingConnection = sig("rhwPingConnection", P(u64), P(u64), P(i32))
rhwCloseConnection = sig("rhwCloseConnection", P(u64), P(u64), P(i32), P(u64))
rhwCreateRows = sig("rhwCreateRows", P(u64), P(u64), P(cp), P(u64), vp, P(i32), P(u64), P(u64))
rhwFetchRows = sig("rhwFetchRows", P(u64), P(u64), P(i32), P(u64), P(i64), vp, P(i64), P(vp))
rhwNextResult = sig("rhwNextResult", P(u64), P(u64), P(i32), P(u64), P(C.c_char_p))
rhwCloseRows = sig("rhwCloseRows", P(u64), P(u64), P(i32), P(u64))
rhwResultMetaData = sig("rhwResultMetaData", P(u64), P(u64), P(i32), P(u64), P(u64), P(i32), P(vp))
rhwFreeCharPointer = sig("rhwFreeCharPointer", P(u64), P(i32), P(u64), P(vp))
rhwFreeRawPointer = sig("rhwFreeRawPointer", P(u64), P(i32), P(u64), vp)
jshwFetchRow = sig("jshwFetchRow", u64, u64, P(vp), P(i64), P(vp), i64)
rusthwFetchRow = sig("rusthwFetchRow", u64, u64, P(vp), P(vp))

failures = 0


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what, flush=True)
        sys.exit(1)


def take_text(p):
    """A C text handed out by the library, freed the generic host's way."""
    if not p.value:
        return None
    s = C.string_at(p.value).decode("utf-8", "replace")
    hwFreePointer(0, p)
    p.value = None
    return s


def take_block(p, n):
    b = C.string_at(p.value, n)
    hwFreePointer(0, p)
    p.value = None
    return b


def take_r_text(n, addr):
    """R's way: an own buffer of the byte count, filled and freed by the library."""
    if n.value == 0 and addr.value == 0:
        return None
    buf = C.create_string_buffer(n.value)
    dest = C.cast(buf, vp)
    rhwFreeCharPointer(C.byref(u64(0)), C.byref(n), C.byref(addr), C.byref(dest))
    check(buf.raw[-1:] == b"\0", "R text copy carries its terminator")
    return buf.raw[:-1].decode("utf-8", "replace")


def take_r_block(n, p):
    buf = C.create_string_buffer(n)
    rhwFreeRawPointer(C.byref(u64(0)), C.byref(i32(n)), C.byref(u64(p.value)), C.cast(buf, vp))
    return buf.raw


# ---- the binary formats ----

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hwblock import bind_block, read_values  # noqa: E402


def read_metadata(b):
    cols, pos = [], 0
    while chr(b[pos]) != "Z":
        def text():
            nonlocal pos
            check(chr(b[pos]) == "S", "metadata text tag")
            n = struct.unpack_from(">q", b, pos + 1)[0]
            s = b[pos + 9:pos + 9 + n].decode()
            pos += 9 + n
            return s

        def opt_long():
            nonlocal pos
            t = chr(b[pos])
            if t == "N":
                pos += 1
                return None
            check(t == "L", "metadata long tag")
            v = struct.unpack_from(">q", b, pos + 1)[0]
            pos += 9
            return v
        name, type_name, letter = text(), text(), text()
        length = opt_long()
        prec, scale = opt_long(), opt_long()
        nullable = chr(b[pos])
        pos += 1
        cols.append((name, type_name, letter, length, prec, scale, nullable))
    check(pos == len(b) - 1, "metadata ends with one Z")
    return cols


# ---- connection parameters ----

params = ('{"host":"%s","dbs_port":"%s","user":"%s","password":"%s","sslmode":"DISABLE","cop":"false"}' % (
    os.environ["QM_SERVER_HOST"], os.environ["QM_SERVER_PORT"], os.environ["QM_SERVER_USER"],
    os.environ["QM_SERVER_PASSWORD"])).encode()

err = vp()
log = u64(99)
hwParseParams(params, C.byref(err), C.byref(log))
check(err.value is None and log.value == 0, "hwParseParams accepts the parameters, log bits 0")


def connect(version=b""):
    e, h = vp(), u64(0)
    hwCreateConnection(0, version, params, C.byref(e), C.byref(h))
    return take_text(e), h.value


def run(h, text, rows=None, little=False):
    block = bind_block(rows or [], little)
    e, r = vp(), u64(77)
    hwCreateRows(0, h, text.encode(), len(block), block, C.byref(e), C.byref(r))
    return take_text(e), r.value


def close_rows(r):
    e = vp()
    hwCloseRows(0, r, C.byref(e))
    return take_text(e)


def fetch_all(r):
    rows = []
    for _ in range(1000):
        e, n, p = vp(), i32(-1), vp()
        hwFetchRow(0, r, C.byref(e), C.byref(n), C.byref(p))
        check(take_text(e) is None, "hwFetchRow without error")
        if not p.value:
            return rows
        block = take_block(p, n.value)
        vals, pos = read_values(block, 0, False)
        check(pos == len(block), "a generic row block holds exactly one row")
        rows.append(vals)
    return rows


# ---- connection handles ----

e, h = connect()
check(e is None and h > 0, "hwCreateConnection: %r" % e)
st = i32(-1)
hwPingConnection(0, h, C.byref(st))
check(st.value == 1, "ping answers 1")
e2, h2 = connect()
check(e2 is None and h2 == h + 1, "the next handle is n+1")
hwCancelRequest(0, h2, C.byref(err))
check(err.value is None, "cancel with nothing running succeeds")
hwCloseConnection(0, h2, C.byref(err))
check(err.value is None, "close succeeds")
hwCloseConnection(0, h2, C.byref(err))
t = take_text(err)
check(t and "[Error 299] [SQLState 08S01] %d is not a valid connection pool handle" % h2 in t, "second close: %r" % t)
hwCancelRequest(0, h2, C.byref(err))
check(take_text(err) == "%d is not a valid connection pool handle" % h2, "cancel of an unknown handle")
hwPingConnection(0, h2, C.byref(st))
check(st.value == 0, "ping of a closed handle answers 0")

# Bad input from the host never crashes and always explains itself.
for bad in (b"{", b"[]", b'{"nonsense_key":"1"}'):
    hwCreateConnection(0, None, bad, C.byref(err), C.byref(u64()))
    check(take_text(err), "bad parameters %r are refused" % bad)
hwCreateConnection(0, None, None, C.byref(err), C.byref(u64()))
check(take_text(err), "null parameters are refused")
# A session whose handle could not be handed out is never opened.
hwCreateConnection(0, None, params, C.byref(err), None)
check(take_text(err) == "connection handle pointer is a null pointer", "null handle pointer is refused")
hwFreePointer(0, None)

# ---- rows handles ----

e, r = run(h, "CREATE TABLE hw_t (id INTEGER, name VARCHAR(20), amount DECIMAL(10,2), big BIGINT, "
              "f FLOAT, d DATE, b VARBYTE(8))")
check(e is None and r > 0, "CREATE TABLE: %r" % e)
check(close_rows(r) is None, "close of the CREATE rows")

batch = [
    [("I", 1), ("S", "one"), ("M", "12.34"), ("L", -7), ("D", 1.5), ("U", "2026-12-14"), ("B", b"\x01\x02")],
    [("I", 2), ("S", "two"), ("M", "-0.50"), ("L", 2 ** 53 + 1), ("D", -2.25), ("U", "1999-01-31"), ("N", None)],
    [("I", 3), ("N", None), ("M", "0.00"), ("L", 0), ("D", 0.0), ("N", None), ("B", b"")],
]
e, r = run(h, "INSERT INTO hw_t VALUES (?,?,?,?,?,?,?)", batch)
check(e is None and r > 0, "batch INSERT: %r" % e)
e, cnt, typ, name, n, p = vp(), u64(), u16(), vp(), i32(), vp()
hwResultMetaData(0, r, C.byref(e), C.byref(cnt), C.byref(typ), C.byref(name), C.byref(n), C.byref(p))
check(take_text(e) is None, "metadata of the INSERT")
check(cnt.value in (1, 3), "insert activity count %d" % cnt.value)  # per row or per batch
take_text(name)
if p.value:
    hwFreePointer(0, p)
check(close_rows(r) is None, "close of the INSERT rows")

e, r = run(h, "SELECT id, name, amount, big, f, d, b FROM hw_t WHERE id >= ? ORDER BY id", [[("I", 1)]])
check(e is None and r > 0, "SELECT: %r" % e)
e, cnt, typ, name, n, p = vp(), u64(), u16(), vp(), i32(), vp()
hwResultMetaData(0, r, C.byref(e), C.byref(cnt), C.byref(typ), C.byref(name), C.byref(n), C.byref(p))
check(take_text(e) is None, "metadata of the SELECT")
activity = take_text(name)
cols = read_metadata(take_block(p, n.value))
check([c[0].upper() for c in cols] == ["ID", "NAME", "AMOUNT", "BIG", "F", "D", "B"], "column names %r" % cols)
check([c[2] for c in cols] == ["i", "s", "m", "l", "d", "u", "b"], "type letters %r" % cols)
check(cols[2][4:6] == (10, 2), "DECIMAL(10,2) precision and scale %r" % (cols[2],))
print("activity %s (%d), columns %r" % (activity, typ.value, cols))
# Without a place for the row the fetch is refused and reads nothing.
hwFetchRow(0, r, C.byref(err), None, None)
check(take_text(err) == "column values pointer is a null pointer", "hwFetchRow without a row pointer")
rows = fetch_all(r)
check(len(rows) == 3, "three rows back: %r" % rows)
check(rows[0][0] == 1 and rows[0][1] == "one" and rows[0][2] == ("M", "12.34") and rows[0][3] == -7
      and rows[0][4] == 1.5 and rows[0][5] == ("U", "2026-12-14") and rows[0][6] == b"\x01\x02", "row 1 %r" % rows[0])
check(rows[1][3] == 2 ** 53 + 1 and rows[1][6] is None and rows[1][2][0] == "M" and float(rows[1][2][1]) == -0.5,
      "row 2 %r" % rows[1])
check(rows[2][1] is None and rows[2][5] is None, "row 3 %r" % rows[2])
check(fetch_all(r) == [], "after the last row every fetch gives a null block")
avail = C.c_char(b"?")
hwNextResult(0, r, C.byref(err), C.byref(avail))
check(err.value is None and avail.value == b"N", "no next result")


def meta_columns(r):
    """The column metadata of the rows' current result through the generic
    and the R family: (error, columns) of each."""
    e, cnt, typ, name, n, p = vp(), u64(), u16(), vp(), i32(), vp()
    hwResultMetaData(0, r, C.byref(e), C.byref(cnt), C.byref(typ), C.byref(name), C.byref(n), C.byref(p))
    take_text(name)
    t = take_text(e)
    out = [(t, read_metadata(take_block(p, n.value)) if t is None else None)]
    rl1, rr1, en1, ea1, mc, mn, mp = u64(0), u64(r), i32(0), u64(0), u64(), i32(), vp()
    rhwResultMetaData(C.byref(rl1), C.byref(rr1), C.byref(en1), C.byref(ea1), C.byref(mc), C.byref(mn), C.byref(mp))
    t = take_r_text(en1, ea1)
    out.append((t, read_metadata(take_r_block(mn.value, mp)) if t is None else None))
    return out


# The current result's metadata stays readable until its rows handle is
# closed: after its rows were read to their end (the cursor closed itself),
# also after hwNextResult said there is no next result.
check(meta_columns(r) == [(None, cols)] * 2, "metadata of a result read to its end: %r" % meta_columns(r))
e2, r2 = run(h, "SELECT 1 AS a; SELECT 'x' AS b, 2 AS c")
check(e2 is None, "two results: %r" % e2)
for want in (["A"], ["B", "C"]):
    fetch_all(r2)
    m = meta_columns(r2)
    check(all(t is None and [c[0].upper() for c in cs] == want for t, cs in m), "metadata at the end of %r: %r" % (want, m))
    hwNextResult(0, r2, C.byref(err), C.byref(avail))
    check(err.value is None and avail.value == (b"Y" if want == ["A"] else b"N"), "next result after %r" % want)
m = meta_columns(r2)
check(all(t is None and [c[0].upper() for c in cs] == ["B", "C"] for t, cs in m), "metadata after the last: %r" % m)
check(close_rows(r2) is None, "close of the two results")
lt = i32(-1)
hwResultPOSIXlt(0, r, C.byref(err), C.byref(lt))
check(err.value is None and lt.value in (0, 1), "POSIXlt flag")
check(close_rows(r) is None, "close of the SELECT rows")
t = close_rows(r)
check(t and "[Error 297]" in t, "second close of rows: %r" % t)

# Truncated and unknown-tag bind blocks stop the call; nothing runs.
for block in (b"", b"I\0\0", b"S\0\0\0\0\0\0\0\x09ab", b"NZ", b"NZNNAZZ"):
    e, r = vp(), u64(5)
    hwCreateRows(0, h, b"DELETE FROM hw_t", len(block), block, C.byref(e), C.byref(r))
    t = take_text(e)
    check(t and r.value == 0, "bad bind block %r: %r" % (block, t))
check(t == "Bind row 2 column 3 unrecognized bind type 65 at byte offset 4", t)
hwCreateRows(0, h, None, 1, b"Z", C.byref(err), C.byref(u64()))
check(take_text(err), "null request text")
# Nothing runs for rows whose handle could not be handed out (the count
# after the cancel below still finds the three rows).
hwCreateRows(0, h, b"DELETE FROM hw_t", 1, b"Z", C.byref(err), None)
check(take_text(err) == "rows handle pointer is a null pointer", "null rows handle pointer")
for fn in (lambda: hwFetchRow(0, 999999, C.byref(err), None, C.byref(vp())),
           lambda: hwNextResult(0, 999999, C.byref(err), C.byref(avail)),
           lambda: hwResultPOSIXlt(0, 999999, C.byref(err), C.byref(lt))):
    fn()
    check(take_text(err) == "999999 is not a valid rows handle", "unknown rows handle")

# A request on a cancelled connection's fresh context runs normally.
hwCancelRequest(0, h, C.byref(err))
check(err.value is None, "cancel")
e, r = run(h, "SELECT COUNT(*) FROM hw_t")
check(e is None, "request after cancel: %r" % e)
check(fetch_all(r)[0][0] in (3, ("M", "3")), "count after cancel")
close_rows(r)

# A text (tag S) that is not UTF-8 (a sequence cut by its length, a byte of
# another encoding, a surrogate, an overlong form) is refused, in one row and
# in a batch, and nothing is stored: the database would get other
# characters. A text of every sequence length is stored whole.
e, r = run(h, "CREATE TABLE hw_u (k INTEGER, v VARCHAR(20))")
check(e is None, "CREATE TABLE hw_u: %r" % e)
close_rows(r)
for bad in (b"ab\xf0\x9f\x98", b"caf\xe9", b"\xed\xa0\x80", b"\xc0\xaf", b"\x80"):
    for rows in ([[("I", 1), ("S", bad)]], [[("I", 2), ("S", "x")], [("I", 3), ("S", bad)], [("I", 4), ("S", "y")]]):
        e, r = run(h, "INSERT INTO hw_u VALUES (?, ?)", rows)
        check(e and "is not UTF-8" in e and r == 0, "text %r in %d row(s): %r" % (bad, len(rows), e))
e, r = run(h, "SELECT COUNT(*) FROM hw_u")
check(fetch_all(r)[0][0] in (0, ("M", "0")), "nothing stored of the texts that are not UTF-8")
close_rows(r)
good = "a\u00e9\u20ac\U0001F600"
e, r = run(h, "INSERT INTO hw_u VALUES (?, ?)", [[("I", 5), ("S", good)], [("I", 6), ("S", good.encode())]])
check(e is None, "texts of 1 to 4 byte sequences: %r" % e)
close_rows(r)
e, r = run(h, "SELECT v FROM hw_u ORDER BY k")
check(fetch_all(r) == [[good], [good]], "texts of 1 to 4 byte sequences read back whole")
close_rows(r)

# A cancel while rows are read closes their cursor (from a thread of the
# library's own): every family's next fetch answers the cancel's error, never
# a plain end of rows.
e, r = run(h, "SELECT id FROM hw_t ORDER BY id")
check(e is None, "select before the cancel: %r" % e)
p, n = vp(), i32()
hwFetchRow(0, r, C.byref(err), C.byref(n), C.byref(p))
check(err.value is None and p.value, "the first row before the cancel")
take_block(p, n.value)
hwCancelRequest(0, h, C.byref(err))
check(err.value is None, "cancel while rows are read")
time.sleep(0.3)  # the cursor's close runs on the library's own thread
p = vp()
hwFetchRow(0, r, C.byref(err), C.byref(n), C.byref(p))
t = take_text(err)
check(t and "[Error 530] [SQLState HY000]" in t and not p.value, "hwFetchRow after the cancel: %r" % t)
rl0, rr0, en0, ea0, cnt0, nb0 = u64(0), u64(r), i32(0), u64(0), i64(-5), i64(-5)
p = vp()
rhwFetchRows(C.byref(rl0), C.byref(rr0), C.byref(en0), C.byref(ea0), C.byref(cnt0), struct.pack(">q", -1),
             C.byref(nb0), C.byref(p))
t = take_r_text(en0, ea0)
check(t and "[Error 530]" in t and not p.value and cnt0.value == 0, "rhwFetchRows after the cancel: %r" % t)
p, n64 = vp(), i64()
jshwFetchRow(0, r, C.byref(err), C.byref(n64), C.byref(p), -1)
t = take_text(err)
check(t and "[Error 530]" in t and not p.value, "jshwFetchRow after the cancel: %r" % t)
p = vp()
rusthwFetchRow(0, r, C.byref(err), C.byref(p))
t = take_text(err)
check(t and "[Error 530]" in t and not p.value, "rusthwFetchRow after the cancel: %r" % t)
hwNextResult(0, r, C.byref(err), C.byref(avail))
t = take_text(err)
check(t and "[Error 530]" in t, "hwNextResult after the cancel: %r" % t)
check(close_rows(r) is None, "close of the cancelled rows")

# ---- the R family: little-endian bind values and rows, big-endian metadata ----

rl = u64(0)
en, ea = i32(-1), u64(1)
rh = u64(0)
rparams = C.c_char_p(params)
rversion = C.c_char_p(b"")
rhwCreateConnection(C.byref(rl), C.byref(rversion), C.byref(rparams), C.byref(en), C.byref(ea), C.byref(rh))
check((en.value, ea.value) == (0, 0) and rh.value > 0, "rhwCreateConnection")
ps = i32(0)
rhwPingConnection(C.byref(rl), C.byref(rh), C.byref(ps))
check(ps.value == 1, "R ping")
block = bind_block([[("L", 1)]], True)
check(block == b"L" + struct.pack("<q", 1) + b"1ZZ", "R's 64-bit integer travels as decimal text")
rtext = C.c_char_p(b"SELECT id, name, big FROM hw_t WHERE id >= ? ORDER BY id")
rr = u64(0)
rhwCreateRows(C.byref(rl), C.byref(rh), C.byref(rtext), C.byref(u64(len(block))), block, C.byref(en), C.byref(ea),
              C.byref(rr))
check(take_r_text(en, ea) is None and rr.value > 0, "rhwCreateRows")


def r_fetch(desired):
    cnt, nbytes, p = i64(-5), i64(-5), vp()
    d = struct.pack(">q", desired)
    rhwFetchRows(C.byref(rl), C.byref(rr), C.byref(en), C.byref(ea), C.byref(cnt), d, C.byref(nbytes), C.byref(p))
    check(take_r_text(en, ea) is None, "rhwFetchRows without error")
    if not p.value:
        return cnt.value, nbytes.value, None
    return cnt.value, nbytes.value, take_r_block(nbytes.value, p)


mc, mn, mp = u64(), i32(), vp()
rhwResultMetaData(C.byref(rl), C.byref(rr), C.byref(en), C.byref(ea), C.byref(mc), C.byref(mn), C.byref(mp))
t = take_r_text(en, ea)
check(t is None, "R metadata: %r" % t)
check([c[2] for c in read_metadata(take_r_block(mn.value, mp))] == ["i", "s", "l"], "R metadata is big-endian")
# Without a desired count the fetch is refused and takes no row.
cnt, nbytes, p = i64(-5), i64(-5), vp()
rhwFetchRows(C.byref(rl), C.byref(rr), C.byref(en), C.byref(ea), C.byref(cnt), None, C.byref(nbytes), C.byref(p))
t = take_r_text(en, ea)
check(t == "desired row count is a null pointer" and not p.value and cnt.value == -5, "null desired count: %r" % t)
rhwFetchRows(C.byref(rl), C.byref(rr), C.byref(en), C.byref(ea), C.byref(cnt), struct.pack(">q", 2), C.byref(nbytes),
             None)
t = take_r_text(en, ea)
check(t == "column values pointer is a null pointer" and cnt.value == -5, "rhwFetchRows without a block pointer: %r" % t)
cnt, nbytes, blk = r_fetch(2)
check(cnt == 2 and blk is not None and blk[-2:] == b"ZZ", "two rows and the trailing Z")
v1, pos = read_values(blk, 0, True)
v2, pos = read_values(blk, pos, True)
check(pos == len(blk) - 1, "the block ends with one extra Z")
check(v1 == [1, "one", -7] and v2 == [2, "two", 2 ** 53 + 1], "R rows %r %r" % (v1, v2))
cnt, nbytes, blk = r_fetch(-1)
check(cnt == 1 and read_values(blk, 0, True)[0][0] == 3, "the rest")
cnt, nbytes, blk = r_fetch(5)
check(cnt == 0 and nbytes == 0 and blk is None, "end of rows: count 0, no block")
abuf = C.create_string_buffer(b"?", 2)
rhwNextResult(C.byref(rl), C.byref(rr), C.byref(en), C.byref(ea), C.byref(C.cast(abuf, C.c_char_p)))
check(take_r_text(en, ea) is None and abuf.raw[0:1] == b"N", "R next result")
rhwCloseRows(C.byref(rl), C.byref(rr), C.byref(en), C.byref(ea))
check((en.value, ea.value) == (0, 0), "R close rows")
rhwCloseRows(C.byref(rl), C.byref(rr), C.byref(en), C.byref(ea))
t = take_r_text(en, ea)
check(t and "[Error 297]" in t, "R second close of rows %r" % t)
rhwCloseConnection(C.byref(rl), C.byref(rh), C.byref(en), C.byref(ea))
check((en.value, ea.value) == (0, 0), "R close")

# ---- what reaches a table is what the host gave, or nothing ----

e, r = run(h, "CREATE TABLE hw_v (k INTEGER, i INTEGER, g BIGINT, f FLOAT, d DATE, t TIME(0), ts TIMESTAMP(6))")
check(e is None, "CREATE TABLE hw_v: %r" % e)
close_rows(r)
_, judge = connect()     # a second connection reads what the table holds


def stored(k):
    e, r = run(judge, "SELECT i, g, f, d, t, ts FROM hw_v WHERE k = %d" % k)
    check(e is None, "read back %d: %r" % (k, e))
    rows = fetch_all(r)
    close_rows(r)
    return rows


COLUMNS = ["i", "g", "f", "d", "t", "ts"]
# (column, tag, value, error expected): the block's own checks (dates and
# times that do not exist) and the server's (a value the column cannot hold).
VALUES = [
    ("i", "I", -2 ** 31, None), ("i", "L", 2 ** 31 - 1, None), ("g", "L", -2 ** 63, None), ("g", "L", 2 ** 63 - 1, None),
    ("f", "D", 5e-324, None), ("f", "D", 1.7976931348623157e308, None), ("d", "U", "0001-01-01", None),
    ("d", "U", "9999-12-31", None), ("d", "U", "2024-02-29", None), ("t", "V", "23:59:59", None),
    ("ts", "X", "9999-12-31 23:59:59.999999", None),
    ("d", "U", "2023-02-29", "[Error 351]"), ("d", "U", "1900-02-29", "[Error 351]"),
    ("t", "V", "24:00:00", "[Error 351]"), ("ts", "X", "2024-02-30 00:00:00", "[Error 351]"),
    ("ts", "X", "2024-01-01 25:00:00", "[Error 351]"),
    ("i", "D", float("nan"), "[Error 2620]"), ("i", "D", float("inf"), "[Error 2616]"),
    ("i", "L", 2 ** 40, "[Error 2616]"), ("i", "D", 1.5, "[Error 2620]"), ("i", "S", "abc", "[Error 2620]"),
]
for k, (col, tag, v, want) in enumerate(VALUES, 1):
    e, r = run(h, "INSERT INTO hw_v (k, %s) VALUES (?, ?)" % col, [[("I", k), (tag, v)]])
    if r:
        close_rows(r)
    got = stored(k)
    if want is None:
        check(e is None, "%s %s %r: %r" % (col, tag, v, e))
        back = got[0][COLUMNS.index(col)] if got else None
        check(back in (v, (tag, v)) or (isinstance(back, tuple) and back[1] == v), "%s %r back as %r" % (col, v, back))
    else:
        check(e and want in e and got == [], "%s %s %r refused with %s and nothing stored: %r %r" % (col, tag, v, want,
                                                                                                     e, got))

# A block's byte count is its length: a second row after the end mark, or
# anything else there, is refused and nothing runs.
one = bind_block([[("I", 900), ("I", 1)]], False)
for block in (one + bind_block([[("I", 901), ("I", 2)]], False), one + b"garbage"):
    e, r = vp(), u64(5)
    hwCreateRows(0, h, b"INSERT INTO hw_v (k, i) VALUES (?, ?)", len(block), block, C.byref(e), C.byref(r))
    t = take_text(e)
    check(t and "holds %d bytes" % len(block) in t and r.value == 0, "bytes after the end mark: %r" % t)
check(stored(900) == [] and stored(901) == [], "nothing of those blocks reached the table")

# A request text without anything to run is refused, as ODBC refuses it.
for text in (b"", b"   ", b"\n\t"):
    e, r = vp(), u64(5)
    hwCreateRows(0, h, text, 1, b"Z", C.byref(e), C.byref(r))
    check(take_text(e) == "request text is empty" and r.value == 0, "empty request text %r" % text)

# Outputs the caller cannot receive are refused, nothing done: the next
# result is not taken (the next fetch still reads the first result).
e, r = run(h, "SELECT 1 AS a; SELECT 2 AS b")
check(e is None, "two results: %r" % e)
hwNextResult(0, r, C.byref(err), None)
check(take_text(err) == "availability flag pointer is a null pointer", "hwNextResult without a flag")
abuf = C.create_string_buffer(b"?", 2)
rl1, rr1, en1, ea1 = u64(0), u64(r), i32(0), u64(0)
rhwNextResult(C.byref(rl1), C.byref(rr1), C.byref(en1), C.byref(ea1), None)
check(take_r_text(en1, ea1) == "availability flag pointer is a null pointer", "rhwNextResult without a flag")
check(fetch_all(r) == [[1]], "the first result is still the current one")
hwResultPOSIXlt(0, r, C.byref(err), None)
check(take_text(err) == "POSIXlt flag pointer is a null pointer", "hwResultPOSIXlt without a flag")
rhwResultPOSIXlt(C.byref(rl1), C.byref(rr1), C.byref(en1), C.byref(ea1), None)
check(take_r_text(en1, ea1) == "POSIXlt flag pointer is a null pointer", "rhwResultPOSIXlt without a flag")
close_rows(r)
hwGetRandomBytes(0, 16, C.byref(err), None)
check(take_text(err) == "random bytes pointer is a null pointer", "hwGetRandomBytes without a place for the bytes")
rhwGetRandomBytes(C.byref(rl1), C.byref(i32(16)), C.byref(en1), C.byref(ea1), None)
check(take_r_text(en1, ea1) == "random bytes pointer is a null pointer", "rhwGetRandomBytes without a place")
rnd = vp()
hwGetRandomBytes(0, 16, C.byref(err), C.byref(rnd))
check(err.value is None and rnd.value, "hwGetRandomBytes")
hwFreePointer(0, rnd)
hwCloseConnection(0, judge, C.byref(err))

# Export files: a new one takes the process's umask (0666 less it), and a
# link at the path (today's file behind a fixed name) is written through;
# the directive's export and a bulk export alike.
with tempfile.TemporaryDirectory() as d:
    for form, mask in (("", 0o022), ("{fn quelmark_try_rushdrain}", 0o002)):
        path = os.path.join(d, "out%o.csv" % mask)
        old_mask = os.umask(mask)
        try:
            e, r = run(h, "%s{fn quelmark_write_csv(%s)}SELECT 7 AS a, 'x' AS b" % (form, path))
        finally:
            os.umask(old_mask)
        check(e is None, "export %r under umask %o: %r" % (form, mask, e))
        close_rows(r)
        check(os.stat(path).st_mode & 0o777 == 0o666 & ~mask, "export %r: mode %o under umask %o" %
              (form, os.stat(path).st_mode & 0o777, mask))
        with open(path) as f:
            check(f.read() == "a,b\n7,x\n", "export %r: the rows read back" % form)
    day = os.path.join(d, "day.csv")
    with open(day, "w") as f:
        f.write("yesterday\n")
    os.symlink(day, os.path.join(d, "current.csv"))
    e, r = run(h, "{fn quelmark_write_csv(%s)}SELECT 8 AS a" % os.path.join(d, "current.csv"))
    check(e is None, "export through a link: %r" % e)
    close_rows(r)
    with open(day) as f:
        check(f.read() == "a\n8\n", "the export reached the link's target")

e, r = run(h, "DROP TABLE hw_v; DROP TABLE hw_t")
check(e is None, "DROP TABLE")
close_rows(r)
hwCloseConnection(0, h, C.byref(err))
check(err.value is None, "final close")
print("hwhost: all checks passed")
