"""By hand: a result of a million rows of ten typed columns (the simulated server's replayed rows,
--replay-rows, --replay-schema bench, --events in QM_EVENTS) read through pyodbc (SQLFetch and
SQLGetData a row at a time), ended by SQLCancel from another thread at a chosen moment or by the
connection's request_timeout=1. Each trial runs with auto-commit off after a row of its own went
into a table mk. Judged: the fetch ends within QM_FETCHCANCEL_BOUND seconds (0.5) of the cancel
with HY008 (or the driver manager's HY010, when the cancel came between two calls; a time-out of a fetch whose rows keep coming is not ended: told), the statement runs
again, the commit puts the row in (read from a second connection), and no session of the trial is
left on the server. One line a trial; the last line "N passed, N failed".
  python3 pyodbc_fetchcancel.py <driver library> <trials> <moment ms>...   (under with_server.sh)"""
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pyodbc_common import import_pyodbc, registered_driver  # noqa: E402


def sessions_left():
    with open(os.environ["QM_EVENTS"]) as f:
        lines = f.read().splitlines()
    return sum(1 for x in lines if x.startswith("session-begin")) - sum(1 for x in lines if x.startswith("session-end"))


def main():
    pyodbc = import_pyodbc()
    lib, trials, moments = sys.argv[1], int(sys.argv[2]), [int(x) for x in sys.argv[3:]] or [500]
    bound = float(os.environ.get("QM_FETCHCANCEL_BOUND", "0.5"))
    passed = failed = 0
    with registered_driver(lib) as cs:
        judge = pyodbc.connect(cs, autocommit=True)
        judge.cursor().execute("CREATE TABLE mk (a INTEGER)")
        n = 0
        pasts = {}
        for ender in ["cancel@%d" % m for m in moments] + ["timeout"]:
            for t in range(trials + 1):  # the first: a warm-up, told, not counted
                n += 1
                before = sessions_left()
                faults = []
                conn = pyodbc.connect(cs + (";request_timeout=1" if ender == "timeout" else ""), autocommit=False)
                # Dates, timestamps and BYTEINT as the driver's texts (SQLGetData into characters:
                # pyodbc reads a BYTEINT as SQL_C_ULONG, which a negative value does not suit).
                for sqltype in (91, 92, 93, -6):
                    conn.add_output_converter(sqltype, lambda b: b)
                cur = conn.cursor()
                cur.execute("INSERT INTO mk VALUES (%d)" % n)
                t0 = time.monotonic()
                ended = [None]
                if ender != "timeout":
                    at = t0 + int(ender.split("@")[1]) / 1000.0

                    def end():
                        time.sleep(max(0.0, at - time.monotonic()))
                        ended[0] = time.monotonic()
                        cur.cancel()
                    th = threading.Thread(target=end)
                    th.start()
                err, rows = None, 0
                try:
                    cur.execute("SELECT * FROM t /* REPLAY_ROWS=1000000 */")
                    while True:
                        got = cur.fetchmany(10000)
                        if not got:
                            break
                        rows += len(got)
                except pyodbc.Error as e:
                    err = e
                t_end = time.monotonic()
                if ender != "timeout":
                    th.join()
                tender = t0 + 1.0 if ender == "timeout" else ended[0]
                past = t_end - tender
                state = err.args[0] if err else "success"
                if ender == "timeout":
                    pass
                elif tender > t_end:
                    if err:
                        faults.append("ended before its cancel: %s" % state)
                elif err is None:
                    faults.append("success after the cancel (%d rows)" % rows)
                elif state == "HY010" and "Driver Manager" in str(err):
                    # The cancel came between pyodbc's SQLFetch and its SQLGetData: unixODBC's
                    # driver manager closes the result at a cancel with nothing running and refuses
                    # the SQLGetData itself (the driver is not called).
                    pass
                elif state != "HY008":
                    faults.append("told %s" % str(err)[:200])
                elif past > bound:
                    faults.append("returned %.2fs after the cancel" % past)
                try:
                    cur.execute("INSERT INTO mk VALUES (-1); DELETE FROM mk WHERE a = -1")
                    conn.commit()
                except pyodbc.Error as e:
                    faults.append("the next request or the commit: %s" % str(e)[:200])
                jc = judge.cursor()
                jc.execute("SELECT COUNT(*) FROM mk WHERE a = %d; SELECT 1" % n)
                if jc.fetchone()[0] != 1:
                    faults.append("the transaction's row is not in after the commit")
                jc.close()
                conn.close()
                for _ in range(100):
                    if sessions_left() <= before:
                        break
                    time.sleep(0.05)
                else:
                    faults.append("a session is left on the server")
                counted = t > 0
                if counted:
                    pasts.setdefault(ender, []).append(max(past, 0.0) if tender <= t_end else 0.0)
                    if faults:
                        failed += 1
                    else:
                        passed += 1
                print("%s%s #%d: past %.2fs (call %.2fs, %d rows) %s%s" % (
                    ender, "" if counted else " (warm-up)", n, past if tender <= t_end else 0.0, t_end - t0,
                    rows, state, (" FAULT: " + "; ".join(faults)) if faults else ": ok"), flush=True)
        for ender, v in pasts.items():
            print("%-16s trials %d, median past %.2fs, most %.2fs, over 0.5 s: %d" % (
                ender, len(v), statistics.median(v), max(v), sum(1 for x in v if x > 0.5)))
        judge.close()
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(0 if failed == 0 else 1)


main()
