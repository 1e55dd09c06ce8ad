#!/usr/bin/python3
"""What pyodbc (Debian python3-pyodbc) applications see of a call against
what it did, through unixODBC's driver manager and the simulated server that
with_server.sh started:

    pyodbc_effects.py <path of libquelmarksql.so>

- cn.autocommit = True after work done with auto-commit off commits that
  work: a second connection sees the row, also after cn.close();
- long text comes back whole through pyodbc's reads in pieces (the default
  decoding and UTF-8 for narrow text; characters of one to four bytes, so
  that the pieces are cut inside characters and surrogate pairs).

Exit status 0 when every check passed, 1 on the first failure, 77 when
pyodbc is missing (a partial build), or 1 then too with QM_REQUIRE_PEERS=1."""
import os
import shutil
import sys
import tempfile


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(cond, text):
    if not cond:
        fail(text)


try:
    import pyodbc
except ImportError as e:
    text = "pyodbc (Debian python3-pyodbc) is missing: %s" % e
    if os.environ.get("QM_REQUIRE_PEERS") == "1":
        fail(text)
    print("SKIP: " + text)
    sys.exit(77)


def main():
    lib = sys.argv[1]
    conf = tempfile.mkdtemp(prefix="qm-pyodbc.")
    try:
        with open(os.path.join(conf, "odbcinst.ini"), "w") as f:
            f.write("[QuelmarkTest]\nDescription = Quelmark ODBC driver under test\nDriver = %s\n" % lib)
        with open(os.path.join(conf, "odbc.ini"), "w") as f:
            f.write("")
        os.environ["ODBCSYSINI"] = conf
        os.environ["ODBCINI"] = os.path.join(conf, "odbc.ini")
        for name in ("QUELMARK_ODBC_LOG", "ODBCINSTLIB"):
            os.environ.pop(name, None)
        env = os.environ
        cs = "DRIVER={QuelmarkTest};host=%s;dbs_port=%s;uid=%s;pwd={%s};sslmode=DISABLE;cop=false" % (
            env.get("QM_SERVER_HOST", "127.0.0.1"), env["QM_SERVER_PORT"], env["QM_SERVER_USER"],
            env["QM_SERVER_PASSWORD"])
        auto_commit(cs)
        long_text(cs)
    finally:
        shutil.rmtree(conf, ignore_errors=True)
    print("pyodbc effects: all checks passed")


def count(cur, n):
    return cur.execute("SELECT COUNT(*) FROM py_ac WHERE n = ?", n).fetchval()


def auto_commit(cs):
    other = pyodbc.connect(cs, autocommit=True)
    seen = other.cursor()
    seen.execute("CREATE TABLE py_ac (n INTEGER)")
    # What follows the switch: nothing, a rollback, or the connection's close.
    for n, then in enumerate(("close", "rollback", "nothing"), 1):
        cn = pyodbc.connect(cs, autocommit=False)
        cn.cursor().execute("INSERT INTO py_ac VALUES (?)", n)
        cn.autocommit = True
        check(cn.autocommit, "autocommit reads back on (%s)" % then)
        if then == "rollback":
            cn.rollback()
        check(count(seen, n) == 1, "the row inserted before autocommit = True (%s): %r" % (then, count(seen, n)))
        cn.close()
        check(count(seen, n) == 1, "the row after the close (%s): %r" % (then, count(seen, n)))
    other.close()


def long_text(cs):
    cn = pyodbc.connect(cs, autocommit=True)
    cases = [("\U0001F600" * 5000, "default"), ("\u00e9" * 5000, "utf-8"), ("a\u65e5\U0001F600" * 3000, "default"),
             ("a\u65e5\U0001F600" * 3000, "utf-8")]
    for text, decoding in cases:
        if decoding == "utf-8":
            cn.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
            cn.setdecoding(pyodbc.SQL_WCHAR, encoding="utf-8", ctype=pyodbc.SQL_CHAR)
        got = cn.cursor().execute("SELECT ?", text).fetchval()
        check(got == text, "%d characters (%s decoding) read back as %d: %r..." %
              (len(text), decoding, len(got or ""), (got or "")[:8]))
    cn.close()


if __name__ == "__main__":
    main()
