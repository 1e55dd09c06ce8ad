#!/usr/bin/python3
"""Bulk exports and loads with parameters as pyodbc (Debian python3-pyodbc)
applications run them, through unixODBC's driver manager and the simulated
server that with_server.sh started (with --events on the file QM_EVENTS
names). pyodbc prepares every request that has parameters, then executes it:

    pyodbc_bulkprep.py <path of libquelmarksql.so> <scratch folder>

- an export with parameters of several types (int, str, Decimal, float),
  into the cursor and into a CSV file, gives exactly the rows the same
  SELECT gives without the export, each execution one export (also each
  set of values of executemany);
- execute of a load with its parameters loads (auto-commit on), and so does
  executemany with auto-commit off: one load until the commit, every row
  once;
- executemany of a load (auto-commit off) with None first, in the middle
  or last, in a column of every type a load takes: every row once, each
  NULL where it was given, as a plain executemany stores the same rows; a
  text where the load binds an integer fails with 515; after a row of None
  alone, a float, Decimal or int of another kind than its column's goes in
  as a plain executemany stores it.

Exit status 0 when every check passed, 1 on the first failure, 77 when
pyodbc is missing (a partial build), or 1 then too with QM_REQUIRE_PEERS=1."""
import datetime
import decimal
import os
import sys

from pyodbc_common import check, import_pyodbc, registered_driver


pyodbc = import_pyodbc()


def events(prefix):
    with open(os.environ["QM_EVENTS"]) as f:
        return sum(1 for line in f if line.startswith(prefix))


def main():
    scratch = sys.argv[2]
    os.makedirs(scratch, exist_ok=True)
    with registered_driver(sys.argv[1]) as cs:
        cn = pyodbc.connect(cs + ";sessions=2", autocommit=True)
        cur = cn.cursor()
        cur.execute("CREATE TABLE py_bx (k INTEGER, name VARCHAR(20), amount DECIMAL(10,2), score FLOAT)")
        cur.executemany("INSERT INTO py_bx VALUES (?, ?, ?, ?)",
                        [(k, "row %d" % k, decimal.Decimal(k * 125) / 100, k / 4) for k in range(1, 41)])
        exports(cur, scratch)
        loads(cs, cur)
        null_loads(cs, cur)
        cn.close()
    print("pyodbc bulk requests with parameters: all checks passed")


def exports(cur, scratch):
    cases = [
        ("SELECT k, name FROM py_bx WHERE k > ? ORDER BY k", (30,), 10),
        ("SELECT k, name, amount FROM py_bx WHERE name <> ? AND amount >= ? AND k <= ? ORDER BY k",
         ("row 12", decimal.Decimal("10.00"), 20), 12),
        ("SELECT k, amount FROM py_bx WHERE score < ? AND k >= ? ORDER BY k DESC", (3.3, 5), 9),
    ]
    for i, (select, params, n) in enumerate(cases):
        want = [tuple(r) for r in cur.execute(select, *params).fetchall()]
        check(len(want) == n, "%s: the plain SELECT gives %d rows" % (select, len(want)))
        # the cases take the two forms of the directive in turn
        for form in ("{fn quelmark_require_rushdrain}", "{fn quelmark_try_rushdrain}")[i % 2:i % 2 + 1]:
            before = events("rushdrain begin")
            got = [tuple(r) for r in cur.execute(form + select, *params).fetchall()]
            check(got == want, "%s%s gives %r instead of %r" % (form, select, got, want))
            check(events("rushdrain begin") == before + 1,
                  "%s%s: %d exports run for one" % (form, select, events("rushdrain begin") - before))
            path = os.path.join(scratch, "py_bound_%d.csv" % i)
            cur.execute("%s{fn quelmark_write_csv(%s)}%s" % (form, path, select), *params)
            with open(path) as f:
                lines = f.read().splitlines()
            os.remove(path)
            want_lines = [",".join(c.split()[-1] for c in select[7:select.index(" FROM")].split(","))]
            want_lines += [",".join(str(v) for v in r) for r in want]
            check(lines == want_lines, "%s into a file: %r, %r wanted" % (select, lines, want_lines))
            check(events("rushdrain begin") == before + 2, "%s into a file: not one export" % select)
    # executemany of an export: each set of values one export, into its own file
    before = events("rushdrain begin")
    path = os.path.join(scratch, "py_many.csv")
    cur.executemany("{fn quelmark_require_rushdrain}{fn quelmark_write_csv(%s)}SELECT k FROM py_bx WHERE k = ?"
                    % path, [(k,) for k in (3, 4, 5)])
    check(events("rushdrain begin") == before + 3,
          "executemany of an export: %d exports for 3 sets of values" % (events("rushdrain begin") - before))
    with open(path) as f:
        lines = f.read().splitlines()
    os.remove(path)
    check(lines == ["k", "5"], "executemany of an export: the file holds %r" % lines)


def loads(cs, cur):
    load = "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)"
    # execute with parameters, auto-commit on
    cur.execute("CREATE TABLE py_l1 (a INTEGER, b VARCHAR(20))")
    before = events("rushfill begin")
    cur.execute(load % "py_l1", 7, "v7")
    check(cur.rowcount == 1, "the load's row count: %r" % cur.rowcount)
    rows = [tuple(r) for r in cur.execute("SELECT a, b FROM py_l1").fetchall()]
    check(rows == [(7, "v7")], "execute of a load: the table holds %r" % rows)
    check(events("rushfill begin") == before + 1, "execute of a load: not one load")
    # executemany with auto-commit off: one load until the commit
    cur.execute("CREATE TABLE py_l2 (a INTEGER, b VARCHAR(20))")
    cn = pyodbc.connect(cs + ";sessions=2", autocommit=False)
    before = events("rushfill begin")
    cn.cursor().executemany(load % "py_l2", [(k, "v%d" % k) for k in range(1, 7)])
    cn.commit()
    cn.close()
    rows = [tuple(r) for r in cur.execute("SELECT a, b FROM py_l2 ORDER BY a").fetchall()]
    check(rows == [(k, "v%d" % k) for k in range(1, 7)], "executemany of a load: the table holds %r" % rows)
    check(events("rushfill begin") == before + 1,
          "executemany of a load: %d loads for one" % (events("rushfill begin") - before))


# The column types a load takes, with the value pyodbc binds for row k.
NULL_COLUMNS = [
    ("BYTEINT", lambda k: k), ("SMALLINT", lambda k: k * 100), ("INTEGER", lambda k: k * 100000),
    ("BIGINT", lambda k: k * 10 ** 12), ("FLOAT", lambda k: k + 0.5),
    ("DECIMAL(10,2)", lambda k: decimal.Decimal("%d.25" % k)), ("NUMBER(12,3)", lambda k: decimal.Decimal("%d.125" % k)),
    ("VARCHAR(10)", lambda k: "v%d" % k), ("CHAR(4)", lambda k: "c%d" % k), ("VARBYTE(8)", lambda k: b"b%d" % k),
    ("BYTE(2)", lambda k: b"y%d" % k), ("DATE", lambda k: datetime.date(2024, 1, k)),
    ("TIME", lambda k: datetime.time(10, 20, k)), ("TIMESTAMP(6)", lambda k: datetime.datetime(2024, 1, 2, 3, 4, k, 123456)),
]


def null_loads(cs, cur):
    cols = ", ".join("c%d" % i for i in range(1, len(NULL_COLUMNS) + 1))
    marks = ", ".join("?" * (len(NULL_COLUMNS) + 1))
    for at in (1, 2, 3):
        table, ref = "py_n%d" % at, "py_nr%d" % at
        for t in (table, ref):
            cur.execute("CREATE TABLE %s (k INTEGER, %s)" % (
                t, ", ".join("c%d %s" % (i + 1, c[0]) for i, c in enumerate(NULL_COLUMNS))))
        rows = [(k,) + tuple(None if k == at else value(k) for _, value in NULL_COLUMNS) for k in (1, 2, 3)]
        insert = "INSERT INTO %%s (k, %s) VALUES (%s)" % (cols, marks)
        cur.executemany(insert % ref, rows)
        load = "{fn quelmark_require_rushfill}" + insert % table
        cn = pyodbc.connect(cs + ";sessions=2", autocommit=False)
        lc = cn.cursor()
        lc.executemany(load, rows)
        # a text where the load binds an integer (INTEGER, or BIGINT where None alone set it)
        bad = (4,) + tuple("4" if i == 2 else value(4) for i, (_, value) in enumerate(NULL_COLUMNS))
        want = "Bound parameter 4 type VARCHAR (448) differs from expected type %s" % (
            "BIGINT (600)" if at == 1 else "INTEGER (496)")
        try:
            lc.execute(load, bad)
            fail("%s: a text for the INTEGER column was loaded" % table)
        except pyodbc.Error as e:
            check("[Error 515]" in str(e) and want in str(e), "%s: a text for the INTEGER column: %s" % (table, e))
        cn.commit()
        cn.close()
        got = [tuple(r) for r in cur.execute("SELECT * FROM %s ORDER BY k" % table).fetchall()]
        stored = [tuple(r) for r in cur.execute("SELECT * FROM %s ORDER BY k" % ref).fetchall()]
        check(got == stored, "%s: the load's table holds %r, a plain INSERT's %r" % (table, got, stored))
        nulls = [k for k, *values in got if all(v is None for v in values)]
        check(nulls == [at] and all(None not in r for r in got if r[0] != at),
              "%s: the NULLs are not where they were given: %r" % (table, got))
    # After a first row of None alone, values of another kind than the
    # column's: float into DECIMAL and NUMBER, Decimal into FLOAT and
    # INTEGER, int into FLOAT, whole float into INTEGER.
    cols = "k INTEGER, d DECIMAL(10,2), n NUMBER, f FLOAT, i INTEGER"
    rows = [(1, None, None, None, None), (2, 12.25, 0.1, decimal.Decimal("12.25"), decimal.Decimal("42")),
            (3, decimal.Decimal("1.5"), -2.5, 3, 7.0), (4, 0.125, 1e20, decimal.Decimal("-0.1"), 9)]
    for t in ("py_nx", "py_nxr"):
        cur.execute("CREATE TABLE %s (%s)" % (t, cols))
    insert = "INSERT INTO %s VALUES (?, ?, ?, ?, ?)"
    cur.executemany(insert % "py_nxr", rows)
    cn = pyodbc.connect(cs + ";sessions=2", autocommit=False)
    cn.cursor().executemany("{fn quelmark_require_rushfill}" + insert % "py_nx", rows)
    cn.commit()
    cn.close()
    got = [tuple(r) for r in cur.execute("SELECT * FROM py_nx ORDER BY k").fetchall()]
    stored = [tuple(r) for r in cur.execute("SELECT * FROM py_nxr ORDER BY k").fetchall()]
    check(got == stored and len(got) == 4, "values of another kind after None: the load's table holds %r, "
          "a plain INSERT's %r" % (got, stored))


if __name__ == "__main__":
    main()
