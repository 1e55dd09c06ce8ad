"""By hand (tests/hosts/txcancel_sweep.sh, case odbc): the end of a
transaction through pyodbc and unixODBC (a row inserted, auto-commit off,
QUEL mode, request_timeout=1), its answer held by the simulated server (step
fault hold; QM_SERVER_ARGS "--fault step-faults=MS --events FILE",
QM_EVENTS naming FILE): SQLEndTran's rollback and commit ended by
request_timeout, and the texts ROLLBACK, ABORT and ET by SQLExecDirect ended
by SQLCancel from another thread once the server tells of the hold. The held
answer is that of a commit or rollback that ran: judged, the call answers
success, the next request works, and the row is in after a commit, out after
a rollback, as a second connection sees.
    python3 pyodbc_txcancel.py <library> [trials]"""
import os
import sys
import threading
import time

from pyodbc_common import import_pyodbc, registered_driver

pyodbc = import_pyodbc()


def holds():
    with open(os.environ["QM_EVENTS"]) as f:
        return sum(1 for line in f if line.startswith("hold "))


def cancel_when_held(cur, before):
    for _ in range(2000):
        if holds() > before:
            break
        time.sleep(0.005)
    cur.cancel()


def main():
    lib = sys.argv[1]
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    cases = [("endtran-rollback", None, 0), ("endtran-commit", None, 1), ("rollback:cancel", "ROLLBACK", 0),
             ("abort:cancel", "ABORT 'given up'", 0), ("et:cancel", "ET", 1)]
    failed = n = 0
    with registered_driver(lib) as cs:
        judge = pyodbc.connect(cs, autocommit=True)
        judge.execute("CREATE TABLE mk (a INTEGER)")
        for name, text, want in cases:
            for _ in range(trials):
                n += 1
                c = pyodbc.connect(cs + ";request_timeout=1", autocommit=False)
                c.execute("INSERT INTO mk VALUES (%d)" % n)
                judge.execute("QM_STEP_FAULT hold 1 *")
                before = holds()
                told = None
                try:
                    if text is None:
                        c.commit() if want else c.rollback()
                    else:
                        cur = c.cursor()
                        th = threading.Thread(target=cancel_when_held, args=(cur, before))
                        th.start()
                        try:
                            cur.execute(text)
                        finally:
                            th.join()
                except pyodbc.Error as e:
                    told = str(e)
                judge.execute("QM_STEP_FAULT OFF")
                faults = []
                if holds() == before:
                    faults.append("the server never held the answer")
                if told:
                    faults.append("a commit or rollback that ran answered %.200s" % told)
                try:
                    c.execute("SELECT COUNT(*) FROM mk").fetchall()
                    c.commit()
                except pyodbc.Error as e:
                    faults.append("the next request failed: %.200s" % e)
                c.close()
                got = judge.execute("SELECT COUNT(*) FROM mk WHERE a = %d" % n).fetchone()[0]
                if got != want:
                    faults.append("the row is %s" % ("in" if got else "not in"))
                print("odbc %s #%d: %s%s" % (name, n, "error" if told else "no error",
                                               " FAULT: " + "; ".join(faults) if faults else ""))
                failed += bool(faults)
        judge.close()
    print("%d passed, %d failed" % (n - failed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
