#!/usr/bin/python3
"""An application session through pyodbc (Debian python3-pyodbc) and
unixODBC's driver manager, against the simulated server that with_server.sh
started:

    pyodbc_session.py <path of libquelmarksql.so>

The driver is registered in a temporary odbcinst.ini (ODBCSYSINI); the
session connects by connection string, asks SQLGetInfo, executes with
parameters of each common Python type and reads them back (fetchall,
fetchone, description), runs executemany without and with
fast_executemany into a DECIMAL(10,2) column (the driver says it describes
no parameter, and refuses parameter arrays bound row-wise through bind
offsets with HYC00 instead of reading the wrong memory; the plain retry
stores every row),
walks a second result with nextset, reads getTypeInfo and calls the catalog
functions, which answer HYC00 naming the function and leave the cursor
usable.

Exit status 0 when every check passed, 1 on the first failure, 77 when
pyodbc is missing (a partial build), or 1 then too with QM_REQUIRE_PEERS=1."""
import datetime
import decimal
import sys

from pyodbc_common import check, fail, import_pyodbc, registered_driver


pyodbc = import_pyodbc()


def expect_hyc00(what, function, call):
    """call() must raise pyodbc.Error with SQLSTATE HYC00 naming function."""
    try:
        call()
    except pyodbc.Error as e:
        state = e.args[0] if e.args else ""
        text = str(e)
        check(state == "HYC00", "%s: SQLSTATE %r, not HYC00: %s" % (what, state, text))
        check(function in text and "Optional feature not implemented" in text,
              "%s: the error does not name %s: %s" % (what, function, text))
        return
    fail("%s succeeded; HYC00 from %s was expected" % (what, function))


def main():
    with registered_driver(sys.argv[1]) as cs:
        session(cs)
    print("pyodbc session: all checks passed")


def session(cs):
    cn = pyodbc.connect(cs)
    check(cn.getinfo(pyodbc.SQL_DBMS_NAME) == "Quelmark", "SQL_DBMS_NAME: %r" % cn.getinfo(pyodbc.SQL_DBMS_NAME))
    check(cn.getinfo(pyodbc.SQL_DRIVER_ODBC_VER).startswith("03."), "SQL_DRIVER_ODBC_VER")
    cur = cn.cursor()

    # Parameters of each common Python type, and the same values read back.
    cur.execute("CREATE TABLE py_types (n INTEGER, big BIGINT, f FLOAT, s VARCHAR(40), d DECIMAL(10,2), "
                "dt DATE, t TIME, ts TIMESTAMP, b VARBYTE(16), flag INTEGER)")
    row = (7, 2**40 + 3, 1.5, "na\u00efve \u65e5\u672c", decimal.Decimal("-12.34"), datetime.date(2024, 2, 29),
           datetime.time(13, 5, 9), datetime.datetime(2024, 2, 29, 13, 5, 9, 123456), b"\x00\x01\xfe", True)
    cur.execute("INSERT INTO py_types VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", *row)
    check(cur.rowcount == 1, "insert rowcount %r" % cur.rowcount)
    cur.execute("INSERT INTO py_types VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", *([None] * 10))
    cn.commit()
    got = cur.execute("SELECT * FROM py_types ORDER BY n").fetchall()
    check(len(got) == 2, "two rows expected, got %r" % got)
    check(tuple(got[0]) == (None,) * 10, "the NULL row: %r" % (tuple(got[0]),))
    want = row[:8] + (bytearray(row[8]), 1)
    check(tuple(got[1]) == want, "values read back: %r, wanted %r" % (tuple(got[1]), want))
    names = [c[0] for c in cur.description]
    check(names == ["n", "big", "f", "s", "d", "dt", "t", "ts", "b", "flag"], "description names %r" % names)
    types = [c[1] for c in cur.description]
    check(types[:8] == [int, int, float, str, decimal.Decimal, datetime.date, datetime.time, datetime.datetime],
          "description types %r" % types)
    check(cur.description[4][5] == 2, "the DECIMAL column's scale: %r" % (cur.description[4],))
    check(cur.execute("SELECT s FROM py_types WHERE n = ?", 7).fetchone()[0] == row[3], "a selected parameter")

    # Values at the limits of their columns, bound as Python gives them and
    # read back by a second cursor: a floating NUMBER is read as a float
    # (its texts within the display size: pyodbc reads a decimal column's
    # text into a buffer of its own), NUMBER(p,s) as a Decimal, multibyte
    # texts whole, a datetime assigned to a DATE as its date, a date
    # assigned to a TIMESTAMP as its midnight.
    cur.execute("CREATE TABLE py_limits (k INTEGER, n NUMBER, p NUMBER(38,38), v VARCHAR(10), c CHAR(5), "
                "d DATE, ts TIMESTAMP(6))")
    limits = [(1, decimal.Decimal("1E-130"), decimal.Decimal("-0." + "9" * 38), "\u00e9" * 10, "\u00e9" * 5,
               datetime.datetime(2024, 2, 29), datetime.date(2024, 2, 29)),
              (2, decimal.Decimal("-9.999999999999999999999999999999999999999E+125"), None, "\u20ac" * 10, "a",
               None, None),
              (3, -1.5e-125, None, None, None, None, None),
              (4, decimal.Decimal("1234567890123456789012345678.9"), None, None, None, None, None)]
    for r in limits:
        cur.execute("INSERT INTO py_limits VALUES (?, ?, ?, ?, ?, ?, ?)", *r)
    cn.commit()
    judge = pyodbc.connect(cs).cursor()
    got = [tuple(r) for r in judge.execute("SELECT * FROM py_limits ORDER BY k").fetchall()]
    check([c[1] for c in judge.description[1:3]] == [float, decimal.Decimal], "NUMBER types %r" % (judge.description,))
    check([g[1] for g in got] == [float(r[1]) for r in limits], "floating NUMBER values %r" % ([g[1] for g in got],))
    check(got[0][2:] == (limits[0][2], "\u00e9" * 10, "\u00e9" * 5 + " " * 5, datetime.date(2024, 2, 29),
                         datetime.datetime(2024, 2, 29)), "values at their limits: %r" % (got[0],))
    check(got[1][3:5] == ("\u20ac" * 10, "a" + " " * 14), "texts: %r" % (got[1],))
    # NUMBER(p,s) of a scale above its precision: a Decimal while its texts
    # stay within the floating NUMBER's 47 characters, else a float like the
    # floating one (pyodbc's own buffer for a decimal's text is shorter than
    # 110 digits after the point).
    judge.execute("CREATE TABLE py_scales (a NUMBER(3,5), b NUMBER(38,110))")
    judge.execute("INSERT INTO py_scales VALUES ('-0.00999', '-1.2345e-100')")
    got = tuple(judge.execute("SELECT a, b FROM py_scales").fetchone())
    check([c[1] for c in judge.description] == [decimal.Decimal, float] and
          got == (decimal.Decimal("-0.00999"), -1.2345e-100), "NUMBER(3,5) and NUMBER(38,110): %r %r" % (
              got, judge.description))
    judge.connection.close()

    # executemany: one execution per row. The driver describes no parameter
    # (SQL_DESCRIBE_PARAMETER "N", SQLDescribeParam refused) instead of
    # answering with outputs it never wrote, so pyodbc's fast_executemany
    # sizes integers and texts from their values, and decimals as the
    # application gives them (setinputsizes; without them it assumes scale 0
    # and refuses a DECIMAL(10,2) value itself). It then binds parameter
    # arrays row-wise at offsets, which the driver refuses with HYC00 rather
    # than reading the wrong memory; the plain retry stores every row.
    check(cn.getinfo(pyodbc.SQL_DESCRIBE_PARAMETER) in (False, "N"),
          "SQL_DESCRIBE_PARAMETER: %r" % (cn.getinfo(pyodbc.SQL_DESCRIBE_PARAMETER),))
    cur.execute("CREATE TABLE py_many (n INTEGER, s VARCHAR(10), d DECIMAL(10,2))")
    plain = [(1, "one", decimal.Decimal("1.25")), (2, "two", decimal.Decimal("-2.50")), (3, None, None)]
    cur.executemany("INSERT INTO py_many VALUES (?, ?, ?)", plain)
    fast = [(10, "ten", decimal.Decimal("10.05")), (11, "eleven", decimal.Decimal("-11.75"))]
    cur.fast_executemany = True
    for what, sql, rows, sizes in [
            ("integers and texts", "INSERT INTO py_many (n, s) VALUES (?, ?)", [r[:2] for r in fast], None),
            ("described decimals", "INSERT INTO py_many VALUES (?, ?, ?)", fast,
             [(pyodbc.SQL_INTEGER, 0, 0), (pyodbc.SQL_VARCHAR, 10, 0), (pyodbc.SQL_DECIMAL, 10, 2)])]:
        cur.setinputsizes(sizes)
        expect_hyc00("executemany with fast_executemany, " + what, "SQL_ATTR_PARAM_BIND_TYPE",
                     lambda: cur.executemany(sql, rows))
    cur.fast_executemany = False
    cur.setinputsizes(None)
    cur.executemany("INSERT INTO py_many VALUES (?, ?, ?)", fast)
    cn.commit()
    got = [tuple(r) for r in cur.execute("SELECT n, s, d FROM py_many ORDER BY n").fetchall()]
    check(got == plain + fast, "rows after executemany: %r" % got)

    # Two results: nextset moves to the second, then there is none.
    cur.execute("SELECT 1 AS a; SELECT 'x' AS b, 2 AS c")
    check([tuple(r) for r in cur.fetchall()] == [(1,)], "first result")
    check(cur.nextset() is True, "nextset to the second result")
    check([c[0] for c in cur.description] == ["b", "c"], "second result's description %r" % (cur.description,))
    check([tuple(r) for r in cur.fetchall()] == [("x", 2)], "second result")
    check(not cur.nextset(), "no third result")

    # The type catalogue.
    ti = cur.getTypeInfo(pyodbc.SQL_INTEGER).fetchall()
    check(len(ti) >= 1 and ti[0][0] == "INTEGER" and ti[0][1] == pyodbc.SQL_INTEGER, "getTypeInfo(INTEGER) %r" % ti)
    check(len(cur.getTypeInfo().fetchall()) > 10, "getTypeInfo() of every type")

    # The catalog functions are not served: a clear error each, and the
    # cursor goes on working.
    catalog = [
        ("tables", "SQLTables", lambda: cur.tables(table="py_types")),
        ("columns", "SQLColumns", lambda: cur.columns(table="py_types")),
        ("primaryKeys", "SQLPrimaryKeys", lambda: cur.primaryKeys("py_types")),
        ("foreignKeys", "SQLForeignKeys", lambda: cur.foreignKeys("py_types")),
        ("statistics", "SQLStatistics", lambda: cur.statistics("py_types")),
        ("rowIdColumns", "SQLSpecialColumns", lambda: cur.rowIdColumns("py_types")),
        ("procedures", "SQLProcedures", lambda: cur.procedures()),
        ("procedureColumns", "SQLProcedureColumns", lambda: cur.procedureColumns()),
    ]
    for what, function, call in catalog:
        expect_hyc00(what, function, call)
        check(cur.execute("SELECT COUNT(*) FROM py_many").fetchval() == 5, "the cursor after %s" % what)
    cur.close()
    cn.close()


if __name__ == "__main__":
    main()
