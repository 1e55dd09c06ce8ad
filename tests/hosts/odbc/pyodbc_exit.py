"""By hand, for tests/hosts/exit_sweep.sh: a pyodbc program whose interpreter
exits while statements run on other threads.

    pyodbc_exit.py LIBRARY KIND MS

Three daemon threads go round: a connect through unixODBC's driver manager
(the driver registered for the run, QM2 over TCP to the simulated server of
with_server.sh); for KIND request, a statement whose rows are read; the
close. MS milliseconds after the start the main thread ends the program
(sys.exit): the interpreter finalizes and the process exits, whatever the
threads are doing. Status 0 when the process ended cleanly."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pyodbc_common import import_pyodbc, registered_driver  # noqa: E402


def rounds(pyodbc, cs, kind):
    while True:
        try:
            c = pyodbc.connect(cs, autocommit=True)
            if kind == "request":
                c.cursor().execute("SELECT 1").fetchall()
            c.close()
        except pyodbc.Error:
            pass


def main():
    lib, kind, ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pyodbc = import_pyodbc()
    with registered_driver(lib) as cs:
        for _ in range(3):
            threading.Thread(target=rounds, args=(pyodbc, cs, kind), daemon=True).start()
        time.sleep(ms / 1000)
        sys.exit(0)


if __name__ == "__main__":
    main()
