#!/usr/bin/python3
"""What pyodbc (Debian python3-pyodbc) shows of a request that committed a
transaction holding a discarded load's notice, against the same request
without the notice, run by hand from answers_sweep.sh:

    pyodbc_answers.py <path of libquelmarksql.so>

Each text runs on a connection with auto-commit off whose transaction holds
the plain row 3 (the table holds the row 1, committed), and, the first time,
a CSV load that a failed execution discarded. `cursor.rowcount`,
`fetchall()` and `nextset()` of every result, and the table read from a
second connection, must be the same both ways; the notice shows in
`cursor.messages` where the execution committed (pyodbc prepares a text with
parameters: the switch directive commits at that prepare, whose messages
pyodbc does not keep). Counts on standard output; exit status 1 when any
case is a fault."""
import os
import shutil
import sys
import tempfile

from pyodbc_common import import_pyodbc, registered_driver

pyodbc = import_pyodbc()

TEXTS = [
    "{fn quelmark_autocommit_on}UPDATE %(o)s SET b = 'u'",
    "{fn quelmark_autocommit_on}INSERT INTO %(o)s VALUES (2, 'p')",
    "INSERT INTO %(o)s VALUES (2, 'p'); %(c)s",
    "{fn quelmark_autocommit_on}SELECT a FROM %(o)s ORDER BY a",
    "{fn quelmark_autocommit_on}UPDATE %(o)s SET b = 'u'; SELECT a FROM %(o)s ORDER BY a",
    "UPDATE %(o)s SET b = 'u' WHERE a = 3; SELECT a FROM %(o)s ORDER BY a; %(c)s",
    "SELECT a FROM %(o)s ORDER BY a; UPDATE %(o)s SET b = 'u'; %(c)s",
    "%(c)s; SELECT a FROM %(o)s ORDER BY a",
    "{fn quelmark_autocommit_on}INSERT INTO %(o)s VALUES (?, ?)",
    "{fn quelmark_autocommit_on}SELECT a FROM %(o)s WHERE a > ? ORDER BY a",
]


def csv(path, first, n, bad):
    with open(path, "w") as f:
        f.write("a,b\n")
        for k in range(first, first + n):
            f.write(("%d,v%d,extra\n" if k - first + 1 == bad else "%d,v%d\n") % (k, k))


def run(cs, judge, scratch, n, mode, text, discard):
    """What the text's execution showed, the table after it, and whether
    the notice showed."""
    load, o = "pal%d" % n, "pao%d" % n
    jc = judge.cursor()
    jc.execute("CREATE TABLE %s (a INTEGER, b VARCHAR(20))" % load)
    jc.execute("CREATE TABLE %s (a INTEGER, b VARCHAR(20))" % o)
    jc.execute("INSERT INTO %s VALUES (1, 'x')" % o)
    con = pyodbc.connect(cs + ";tmode=%s;sessions=2" % mode, autocommit=False)
    cur = con.cursor()
    if discard:
        path = os.path.join(scratch, "load.csv")
        sql = "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)" % (path, load)
        csv(path, 1, 300, 0)
        cur.execute(sql)
        csv(path, 301, 16483, 16433)
        try:
            cur.execute(sql)
        except pyodbc.Error:
            pass
        else:
            return "the second execution of the load did not fail", None, None
    cur.execute("INSERT INTO %s VALUES (3, 'q')" % o)
    sql = text % {"o": o, "c": "COMMIT" if mode == "ANSI" else "ET"}
    shown, told = [], None
    try:
        if "a > ?" in sql:
            cur.execute(sql, 0)
        elif "?" in sql:
            cur.execute(sql, 5, "m")
        else:
            cur.execute(sql)
        told = any("595" in str(m) for m in cur.messages)
        while True:
            count = cur.rowcount
            try:
                rows = [tuple(r) for r in cur.fetchall()]
            except pyodbc.ProgrammingError as e:
                rows = "no rows: " + str(e).split("(")[0][:60]
            shown.append((count, rows))
            if not cur.nextset():
                break
    except pyodbc.Error as e:
        shown.append("error " + str(e)[:200])
    jc.execute("SELECT a, b FROM %s ORDER BY a" % o)
    table = [tuple(r) for r in jc.fetchall()]
    con.commit()
    con.close()
    return shown, table, told


def main():
    scratch = tempfile.mkdtemp(prefix="qm-pyodbc-answers.")
    trials = bad = 0
    try:
        with registered_driver(sys.argv[1]) as cs:
            judge = pyodbc.connect(cs, autocommit=True)
            for mode in ("ANSI", "QUEL"):
                for text in TEXTS:
                    trials += 1
                    w = run(cs, judge, scratch, 2 * trials, mode, text, True)
                    wo = run(cs, judge, scratch, 2 * trials + 1, mode, text, False)
                    # The prepare of a text with parameters tells the notice.
                    want_told = "?" not in text
                    ok = w[:2] == wo[:2] and w[2] is want_told and wo[2] is False
                    bad += not ok
                    print("%s %-80.80s %s" % (mode, text, "ok" if ok else "<-- %r / %r" % (w, wo)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("pyodbc answers: %d trials, %d told otherwise" % (trials, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
