#!/usr/bin/python3
"""The sweep of pyodbc (Debian python3-pyodbc) against every column type of
the simulated server, run by hand through tests/hosts/hw_value_sweep.sh:

    pyodbc_sweep.py <path of libquelmarksql.so>

  read   values at the limits of each column type, written by SQL text, read
         by pyodbc in a process of their own (a reader's buffer overrun
         aborts that process and is counted, not fatal), each compared
         with the value the text names;
  bind   every kind of Python value pyodbc binds (str, int, float, Decimal,
         bool, bytes, datetime, date, time, None) into every column type,
         judged against what the database does with the same value written
         as SQL text: both refused, or both stored and read back alike by a
         second connection.

Counts on standard output; exit status 1 when any case is a fault."""
import datetime
import decimal
import os
import subprocess
import sys

from pyodbc_common import import_pyodbc, registered_driver

pyodbc = import_pyodbc()
D = decimal.Decimal

COLUMN_TYPES = ["BYTEINT", "SMALLINT", "INTEGER", "BIGINT", "FLOAT", "DECIMAL(10,2)", "DECIMAL(38,0)",
                "DECIMAL(38,38)", "NUMBER", "NUMBER(10,2)", "NUMBER(38,38)", "VARCHAR(10)", "CHAR(5)", "VARBYTE(4)",
                "BYTE(4)", "DATE", "TIME(0)", "TIME(6)", "TIME(6) WITH TIME ZONE", "TIMESTAMP(0)", "TIMESTAMP(6)",
                "TIMESTAMP(6) WITH TIME ZONE"]

E5, E10 = "\u00e9" * 5, "\u00e9" * 10
# (column type, SQL text of a value at the limits of its range, the value pyodbc must give)
READS = [
    ("BYTEINT", "-128", -128), ("BYTEINT", "127", 127), ("SMALLINT", "-32768", -32768),
    ("INTEGER", "-2147483648", -2147483648), ("BIGINT", "-9223372036854775808", -(1 << 63)),
    ("BIGINT", "9223372036854775807", (1 << 63) - 1),
    ("FLOAT", "-1.7976931348623157e308", -1.7976931348623157e308), ("FLOAT", "'5e-324'", 5e-324),
    ("FLOAT", "0.1", 0.1),
    ("DECIMAL(10,2)", "-99999999.99", D("-99999999.99")), ("DECIMAL(38,0)", "'-" + "9" * 38 + "'", D("-" + "9" * 38)),
    ("DECIMAL(38,38)", "'-0." + "9" * 38 + "'", D("-0." + "9" * 38)),
    ("NUMBER", "'1e-130'", 1e-130), ("NUMBER", "'-9." + "9" * 39 + "e125'", float(D("-9." + "9" * 39 + "e125"))),
    ("NUMBER", "'-1." + "2" * 39 + "e-130'", float(D("-1." + "2" * 39 + "e-130"))),
    ("NUMBER", "'1234567890123456789012345678.9'", 1234567890123456789012345678.9), ("NUMBER", "'0'", 0.0),
    ("NUMBER(10,2)", "'-99999999.99'", D("-99999999.99")),
    ("NUMBER(38,38)", "'0." + "9" * 38 + "'", D("0." + "9" * 38)),
    ("NUMBER(3,5)", "'-0.00999'", D("-0.00999")), ("NUMBER(3,44)", "'-9.99e-42'", D("-9.99e-42")),
    ("NUMBER(38,110)", "'-1.2345e-100'", -1.2345e-100), ("NUMBER(39,2)", "'-1234567.89'", -1234567.89),
    ("VARCHAR(10)", "'" + E10 + "'", E10), ("VARCHAR(10)", "'" + "\u20ac" * 10 + "'", "\u20ac" * 10),
    ("VARCHAR(10)", "''", ""), ("VARCHAR(5)", "'" + "\U0001F600" * 2 + "a'", "\U0001F600" * 2 + "a"),
    ("CHAR(3)", "'\U0001F600a'", "\U0001F600a" + " " * 4),
    ("CHAR(5)", "'" + E5 + "'", E5 + " " * 5), ("CHAR(5)", "'a'", "a" + " " * 14),
    ("VARBYTE(4)", "X'01FF0010'", b"\x01\xff\x00\x10"), ("BYTE(4)", "X'FFFFFFFF'", b"\xff" * 4),
    ("BYTE(4)", "X'00'", b"\x00" * 4),
    ("DATE", "'0001-01-01'", datetime.date(1, 1, 1)), ("DATE", "'9999-12-31'", datetime.date(9999, 12, 31)),
    ("TIME(0)", "'23:59:59'", datetime.time(23, 59, 59)),
    ("TIME(6)", "'23:59:59.999999'", datetime.time(23, 59, 59, 999999)),
    ("TIME(6) WITH TIME ZONE", "'23:59:59.999999-12:59'", datetime.time(23, 59, 59, 999999)),
    ("TIMESTAMP(0)", "'0001-01-01 00:00:00'", datetime.datetime(1, 1, 1)),
    ("TIMESTAMP(6)", "'9999-12-31 23:59:59.999999'", datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)),
    ("TIMESTAMP(6) WITH TIME ZONE", "'9999-12-31 23:59:59.999999+14:00'",
     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)),
]

BINDINGS = ["abc", "12", " -1.5e2 ", "2024-02-29", "2024-02-29 13:05:09", "13:05:09", E10, "x" * 11, "",
            0, -1, 127, 128, 1 << 31, -(1 << 63), 1 << 63,
            1.5, -0.0, 1e-300, 1.7976931348623157e308, 1e20,
            D("12.34"), D("-0.000001"), D("1E-130"), D("1234567890123456789012345678.9"), D("1E+126"),
            D("9" * 38), D("-9." + "9" * 39 + "E+125"),
            True, False,
            b"", b"\x00\xff", b"abcabc",
            datetime.datetime(2024, 2, 29, 13, 5, 9, 123456), datetime.datetime(2024, 2, 29),
            datetime.datetime(1, 1, 1),
            datetime.date(2024, 2, 29), datetime.date(9999, 12, 31),
            datetime.time(13, 5, 9), datetime.time(23, 59, 59, 999999),
            None]


TEXT_COLUMNS = ("VARCHAR", "CHAR", "VARBYTE", "BYTE")


def literal(v, decl):
    """The value as SQL text, as an application would write it; an exact
    number into a character or byte column as its text (the server would
    read it as a double, whose text is none of the database's)."""
    if v is None:
        return "NULL"
    if decl.startswith(TEXT_COLUMNS) and isinstance(v, (int, D)) and not isinstance(v, bool):
        return "'%s'" % v
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, (int, D)):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, bytes):
        return "X'%s'" % v.hex().upper()
    if isinstance(v, datetime.datetime):
        return "'%s'" % v.isoformat(" ")
    if isinstance(v, (datetime.date, datetime.time)):
        return "'%s'" % v.isoformat()
    return "'%s'" % v.replace("'", "''")


def read_one(cs, n, decl, text):
    """Child process: writes one value, reads it back with pyodbc; prints its repr."""
    cn = pyodbc.connect(cs, autocommit=True)
    cur = cn.cursor()
    cur.execute("CREATE TABLE sw_read%s (v %s)" % (n, decl))
    cur.execute("INSERT INTO sw_read%s VALUES (%s)" % (n, text))
    print(repr(cur.execute("SELECT v FROM sw_read%s" % n).fetchone()[0]))


def same(got, want):
    if isinstance(want, float) and isinstance(got, float):
        return got == want or (got != got and want != want)
    return got == want


def reads(cs):
    faults = 0
    for i, (decl, text, want) in enumerate(READS):
        p = subprocess.run([sys.executable, __file__, "--read", sys.argv[1], str(i), decl, text], capture_output=True,
                           text=True, timeout=120)
        got = p.stdout.strip()
        ok = p.returncode == 0 and same(eval(got, {"datetime": datetime, "Decimal": D, "inf": float("inf")}), want) \
            if p.returncode == 0 else False
        if not ok:
            faults += 1
            print("read fault: %s %s: status %d, got %s, want %r %s" % (decl, text, p.returncode, got, want,
                                                                      p.stderr.strip()[-300:]))
    print("read: %d cases, %d faults" % (len(READS), faults))
    return faults


def stored(cur, table, k):
    r = cur.execute("SELECT v FROM %s WHERE k = ?" % table, k).fetchone()
    return r[0] if r else "<no row>"


def binds(cs):
    app = pyodbc.connect(cs, autocommit=True)
    judge = pyodbc.connect(cs, autocommit=True)
    a, j = app.cursor(), judge.cursor()
    faults = cases = 0
    counts = {"stored alike": 0, "refused alike": 0, "not bound by pyodbc": 0}
    for t, decl in enumerate(COLUMN_TYPES):
        j.execute("CREATE TABLE sw_app%d (k INTEGER, v %s)" % (t, decl))
        j.execute("CREATE TABLE sw_sql%d (k INTEGER, v %s)" % (t, decl))
        for k, v in enumerate(BINDINGS):
            cases += 1
            # pyodbc binds no integer beyond 64 bits, and a time without its
            # fraction (its SQL_TIME_STRUCT has none): nothing of the driver.
            if (isinstance(v, int) and not -(1 << 63) <= v < (1 << 63)) or (
                    isinstance(v, datetime.time) and v.microsecond):
                counts["not bound by pyodbc"] += 1
                continue
            try:
                a.execute("INSERT INTO sw_app%d VALUES (?, ?)" % t, k, v)
                app_err = None
            except pyodbc.Error as e:
                app_err = e.args[0] if e.args else "error"
            try:
                j.execute("INSERT INTO sw_sql%d VALUES (%d, %s)" % (t, k, literal(v, decl)))
                sql_err = None
            except pyodbc.Error as e:
                sql_err = e.args[0] if e.args else "error"
            got, want = stored(j, "sw_app%d" % t, k), stored(j, "sw_sql%d" % t, k)
            if app_err and sql_err:
                ok = got == "<no row>"
                counts["refused alike"] += ok
            elif not app_err and not sql_err:
                ok = same(got, want)
                counts["stored alike"] += ok
            else:
                ok = False
            if not ok:
                faults += 1
                print("bind fault: %r into %s: bound %s, stored %r; as SQL text %s, stored %r" % (
                    v, decl, app_err or "ok", got, sql_err or "ok", want))
    print("bind: %d cases (%d stored alike, %d refused alike, %d not bound by pyodbc), %d faults" % (
        cases, counts["stored alike"], counts["refused alike"], counts["not bound by pyodbc"], faults))
    return faults


def main():
    if sys.argv[1:2] == ["--read"]:
        with registered_driver(sys.argv[2]) as cs:
            read_one(cs, sys.argv[3], sys.argv[4], sys.argv[5])
        return
    sys.argv[1] = os.path.abspath(sys.argv[1])   # the readers' processes register it too
    with registered_driver(sys.argv[1]) as cs:
        faults = reads(cs) + binds(cs)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
