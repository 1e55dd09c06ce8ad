"""By hand, not in CTest: a connection reused from unixODBC's pool through
pyodbc (Pooling=Yes), ROUNDS rounds of connect, query, fetch, close, the
process's resident memory printed every STEP rounds. What the pool's reset
calls leave behind per reuse shows as growth that goes on round after round;
the same loop without pooling is printed beside it.
  with_server.sh python3 tests/hosts/odbc/pool_sweep.py <library> [rounds] [step] [pooled|unpooled]"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pyodbc_common import check, import_pyodbc, registered_driver  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds():
    return len(os.listdir("/proc/self/fd"))


def run(pyodbc, conn_str, rounds, step, label):
    first = None
    for i in range(1, rounds + 1):
        c = pyodbc.connect(conn_str, autocommit=True)
        cur = c.cursor()
        cur.execute("SELECT 1 AS a, 'x' AS b")
        check(cur.fetchall()[0][0] == 1, "the row read back")
        cur.close()
        c.close()
        if i == step:
            first = rss_kib()
        if i % step == 0:
            print("%s round %d: RSS %d KiB, descriptors %d" % (label, i, rss_kib(), fds()), flush=True)
    last = rss_kib()
    per = (last - first) / float(rounds - step) if rounds > step else 0.0
    print("%s: %.2f KiB per round after round %d" % (label, per, step), flush=True)


def main():
    lib = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    step = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    pyodbc = import_pyodbc()
    with registered_driver(lib) as conn_str:
        conf = os.environ["ODBCSYSINI"]
        pooled = (sys.argv[4] if len(sys.argv) > 4 else "pooled") == "pooled"
        if pooled:
            with open(os.path.join(conf, "odbcinst.ini"), "a") as f:
                f.write("CPTimeout = 120\n\n[ODBC]\nPooling = Yes\n")
        pyodbc.pooling = pooled
        run(pyodbc, conn_str, rounds, step, "pooled" if pooled else "unpooled")


main()
