"""What the pyodbc sessions share: failing with a text, the import of pyodbc
(skipped in a partial build, a failure under QM_REQUIRE_PEERS=1), and the
driver under test registered in a temporary odbcinst.ini (ODBCSYSINI) for
the length of a with block, which gives the connection string of the
simulated server (QM_SERVER_HOST, QM_SERVER_PORT, QM_SERVER_USER and
QM_SERVER_PASSWORD)."""
import contextlib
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


def import_pyodbc():
    try:
        import pyodbc
    except ImportError as e:
        text = "pyodbc (Debian python3-pyodbc) is missing: %s" % e
        if os.environ.get("QM_REQUIRE_PEERS") == "1":
            fail(text)
        print("SKIP: " + text)
        sys.exit(77)
    return pyodbc


@contextlib.contextmanager
def registered_driver(lib):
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
        yield "DRIVER={QuelmarkTest};host=%s;dbs_port=%s;uid=%s;pwd={%s};sslmode=DISABLE;cop=false" % (
            env.get("QM_SERVER_HOST", "127.0.0.1"), env["QM_SERVER_PORT"], env["QM_SERVER_USER"],
            env["QM_SERVER_PASSWORD"])
    finally:
        shutil.rmtree(conf, ignore_errors=True)
