"""Table locks over SQLite's one writer.

The database locks the tables a transaction touches: a bulk load's END LOADING
waits only for work on its own table, so that an application can load a table
and insert into another in one transaction, then commit both. SQLite, though,
lets one connection of the file write at a time, and a connection whose open
transaction has read anything keeps others from committing. So the bulk-load
steps that write (BEGIN LOADING's error tables, END LOADING, the release's
DELETE, the error rows, the DROP of the error tables) run on a connection of
their own inside a handover: every session that is between requests and holds
the file in an open transaction that touched none of the step's tables steps
aside (its transaction rolled back, sqlengine.Database.suspend), the step runs
and commits, and the sessions' transactions are put back by running their
statements again (resume), in the state they were in. A session that touched
one of the tables, or whose request is running, is waited for, as the
database waits for its locks. A transaction that cannot be put back (the file
taken by another session meanwhile for longer than RESUME_WAIT) is rolled back
as the database breaks a deadlock: the session's next request fails with 2631.
"""
import contextlib
import threading
import time

RESUME_WAIT = 30.0      # seconds a suspended transaction may wait to be put back


class Handover:
    def __init__(self, server):
        self.server = server
        self.lock = threading.Lock()       # one handover steps sessions aside at a time

    @contextlib.contextmanager
    def around(self, tables):
        """Runs the body with the sessions that hold the file, idle and outside `tables`, aside."""
        names = {t.lower() for t in tables}
        aside = []
        with self.lock:
            with self.server.sessions_lock:
                sessions = list(self.server.sessions.values())
            for s in sessions:
                db = s.db
                if db is None or not db.holds_locks() or db.touches(names):
                    continue
                if not s.lock.acquire(blocking=False):    # its request runs: waited for
                    continue
                db.lock.acquire()
                if s.db is db and db.suspend():
                    aside.append((s, db))
                else:
                    db.lock.release()
                    s.lock.release()
        try:
            yield
        finally:
            deadline = time.monotonic() + RESUME_WAIT
            for s, db in aside:
                try:
                    resumed = db.resume(deadline)
                except Exception:  # noqa: BLE001  (the session goes on without its transaction)
                    resumed = False
                finally:
                    db.lock.release()
                    s.lock.release()
                if not resumed:
                    s.deadlocked = True
                    self.server.o.event("deadlock %d" % s.number)
