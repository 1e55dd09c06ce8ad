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
import sys

from pyodbc_common import check, import_pyodbc, registered_driver


pyodbc = import_pyodbc()


def main():
    with registered_driver(sys.argv[1]) as cs:
        auto_commit(cs)
        long_text(cs)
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
