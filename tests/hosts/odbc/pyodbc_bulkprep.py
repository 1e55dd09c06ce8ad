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
  once.

Exit status 0 when every check passed, 1 on the first failure, 77 when
pyodbc is missing (a partial build), or 1 then too with QM_REQUIRE_PEERS=1."""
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


if __name__ == "__main__":
    main()
