"""Table locks over SQLite's one writer: a bulk load begins, ends and is released beside another
session's open work on other tables, which goes on as it was; work on the load's own table is
waited for; a transaction that steps aside and cannot be put back fails its next request."""
import os
import tempfile
import unittest

from quel import sqlengine
from support import ServerCase
from test_rushfill import T, row, using_text


class SuspendTest(unittest.TestCase):
    """A connection's open transaction steps aside and is put back as it was."""

    def setUp(self):
        fd, self.path = tempfile.mkstemp(suffix=".sqlite")
        os.close(fd)
        self.addCleanup(os.remove, self.path)
        self.a, self.b = sqlengine.Database(self.path), sqlengine.Database(self.path)
        self.addCleanup(self.b.close)
        self.addCleanup(self.a.close)
        self.a.execute("CREATE TABLE mine (x INTEGER)")
        self.a.execute("CREATE TABLE theirs (x INTEGER)")

    def test_put_back_with_its_savepoints_and_values(self):
        a, b = self.a, self.b
        a.execute("BEGIN")
        a.execute("INSERT INTO mine VALUES (?)", (1,))
        a.execute("SAVEPOINT request")
        a.execute("INSERT INTO mine VALUES (?)", (2,))
        a.execute("ROLLBACK TO request")
        a.execute("INSERT INTO mine VALUES (?)", (3,))
        self.assertTrue(a.holds_write())
        self.assertTrue(a.touches({"mine"}))
        self.assertFalse(a.touches({"theirs"}))
        self.assertTrue(a.suspend())
        b.execute("INSERT INTO theirs VALUES (7)")      # the file is free meanwhile
        self.assertEqual(b.execute("SELECT COUNT(*) FROM mine"), [[0]])
        self.assertTrue(a.resume(0))
        self.assertTrue(a.in_transaction())
        a.execute("RELEASE request")
        self.assertEqual(a.execute("SELECT x FROM mine ORDER BY x"), [[1], [3]])
        self.assertEqual(b.execute("SELECT COUNT(*) FROM mine"), [[0]])
        a.execute("COMMIT")
        self.assertEqual(b.execute("SELECT x FROM mine ORDER BY x"), [[1], [3]])
        self.assertFalse(a.touches({"mine"}))           # what a transaction touched ends with it

    def test_not_put_back_while_another_holds_the_file(self):
        a, b = self.a, self.b
        a.execute("BEGIN")
        a.execute("INSERT INTO mine VALUES (1)")
        self.assertTrue(a.suspend())
        b.execute("BEGIN IMMEDIATE")
        b.execute("INSERT INTO theirs VALUES (1)")
        self.assertFalse(a.resume(0))
        self.assertFalse(a.in_transaction())
        b.execute("COMMIT")
        self.assertEqual(a.execute("SELECT COUNT(*) FROM mine"), [[0]])

    def test_nothing_to_put_back(self):
        self.assertFalse(self.a.suspend())              # no transaction
        self.a.execute("BEGIN")
        self.a.execute("SELECT COUNT(*) FROM mine")
        self.assertTrue(self.a.holds_locks())
        self.assertFalse(self.a.holds_write())


class BesideOtherWorkTest(ServerCase):
    def count(self, c, table):
        res, err = c.query("SELECT COUNT(*) FROM %s" % table)
        self.assertIsNone(err)
        return res[0]["rows"][0][0]

    def test_load_begins_ends_and_is_released_beside_open_work(self):
        """An application's open transaction with a row in another table (BT in QUEL mode, in the
        middle of ANSI mode's work): the load begins (its error tables made), ends, and a second
        load of another table is released (END LOADING, DELETE ... ALL, the error tables
        dropped), each at once; the transaction goes on as it was and commits its row."""
        other = self.logged_on()
        for mode in ("A", "T"):
            with self.subTest(mode=mode):
                loaded, released, work = "lb" + mode, "lr" + mode, "lw" + mode
                for t in (loaded, released, work):
                    self.assertIsNone(other.query("CREATE TABLE %s (a INTEGER, b VARCHAR(20))" % t)[1])
                app = self.logged_on(tmode=mode)
                if mode == "T":
                    app.query("BT")
                self.assertIsNone(app.query("INSERT INTO %s VALUES (1, 'x')" % work)[1])
                for table in (loaded, released):
                    ctl = self.logged_on(function=1)
                    load = self.logged_on(function=2, lsn=ctl.lsn, partition="RUSHFILL")
                    e1, e2 = T % (table + "_E1"), T % (table + "_E2")
                    res, err = ctl.query("BEGIN LOADING %s ERRORFILES %s, %s" % (T % table, e1, e2))
                    self.assertIsNone(err, err)
                    self.assertIsNone(ctl.query(using_text(table), rpo="E")[1])
                    load.send_rows([row(rn, "v", rn) for rn in range(1, 6)])
                    self.assertIsNone(load.read_response().first_error())
                    res, err = ctl.query("END LOADING", rpo="E")
                    self.assertIsNone(err, err)
                    self.assertEqual(res[0]["count"], 5)
                    if table == released:
                        res, err = ctl.query("DELETE %s ALL" % (T % table), rpo="E")
                        self.assertIsNone(err, err)
                        self.assertEqual(res[0]["count"], 5)
                    for e in (e1, e2):
                        self.assertIsNone(ctl.query("DROP TABLE " + e)[1])
                self.assertEqual((self.count(other, loaded), self.count(other, released)), (5, 0))
                self.assertEqual(self.count(other, work), 0)
                self.assertEqual(self.count(app, work), 1)     # its own work, as it was
                r = app.start("COMMIT" if mode == "A" else "ET")
                self.assertIsNone(r.first_error())
                self.assertEqual(r.header["flags"] & 1, 0)
                self.assertEqual(self.count(other, work), 1)

    def test_a_transaction_not_put_back_fails_its_next_request(self):
        other = self.logged_on()
        other.query("CREATE TABLE ld (a INTEGER)")
        app = self.logged_on(tmode="T")
        app.query("BT")
        app.query("INSERT INTO ld VALUES (1)")
        s = self.server.sessions[app.session]
        with self.server.handover.around(["elsewhere"]):
            self.assertFalse(s.db.in_transaction())     # stepped aside
            s.db._suspended = [("INSERT INTO nowhere VALUES (1)", ())]   # cannot be put back
        self.assertEqual(app.start("SELECT 1").flavors[0], 9)
        self.assertEqual(app.start("SELECT 1").first_error(), None)
        self.assertEqual(self.count(other, "ld"), 0)
