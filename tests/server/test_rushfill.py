"""Bulk loads: control, SQL and load sessions, BEGIN/END LOADING, rows with their row numbers, the
two error tables, the error-table queries, DROP answers and the fault switches."""
import random
import struct
import threading
import time
import unittest
import zlib

import client as cl
from quel.faults import Faults
from support import PASSWORD, USER, ServerCase

T = '"' + USER + '"."%s"'      # a table of the user's own (default) database


def using_text(table):
    return ('USING "F_a" (INTEGER), "F_b" (VARCHAR(20)), "RowNumber" (INTEGER) INSERT INTO %s '
            '( "a", "b" ) VALUES ( :"F_a", :"F_b" )' % (T % table))


def row(a, b, rn):
    """A row of the layout above: a present INTEGER (or None), a VARCHAR, the row number."""
    ind = 0x80 if a is None else 0
    bb = b.encode()
    return bytes([ind]) + struct.pack(">i", a or 0) + struct.pack(">H", len(bb)) + bb + struct.pack(">I", rn)


def text_row(a, b, rn):
    """A row whose INTEGER column travels as VARCHAR(11) (a column bound to text)."""
    aa, bb = a.encode(), b.encode()
    return b"\x00" + struct.pack(">H", len(aa)) + aa + struct.pack(">H", len(bb)) + bb + struct.pack(">I", rn)


class LoadCase(ServerCase):
    def open_load(self, table, sessions=2, create="a INTEGER, b VARCHAR(20)", using=None):
        """(control, SQL session, load sessions) with BEGIN LOADING and the USING INSERT sent."""
        app = self.logged_on()
        app.query("DROP TABLE IF EXISTS %s" % table)
        self.assertIsNone(app.query("CREATE TABLE %s (%s)" % (table, create))[1])
        ctl = self.logged_on(function=1)
        self.assertGreater(ctl.lsn, 0)
        qsql = self.logged_on(function=2, lsn=ctl.lsn)
        loads = [self.logged_on(function=2, lsn=ctl.lsn, partition="RUSHFILL") for _ in range(sessions)]
        e1, e2 = T % (table + "_ERR_1"), T % (table + "_ERR_2")
        for name in (e1, e2):
            ctl.query("DROP TABLE " + name)
        res, err = ctl.query("BEGIN LOADING %s ERRORFILES %s, %s WITH INTERVAL" % (T % table, e1, e2))
        self.assertIsNone(err)
        res, err = ctl.query(using or using_text(table), rpo="E")
        self.assertIsNone(err)
        return app, ctl, qsql, loads

    def send(self, load, bodies):
        load.send_rows(bodies)
        r = load.read_response()
        self.assertIsNone(r.first_error(), r.first_error())
        return cl.statements(r.parcels)[0]["count"]

    def end(self, ctl):
        res, err = ctl.query("CHECKPOINT LOADING END", rpo="E")
        self.assertIsNone(err)
        res, err = ctl.query("END LOADING", rpo="E")
        self.assertIsNone(err, err)
        return res[0]["count"]

    def count(self, c, table):
        res, err = c.query("SELECT COUNT(*) FROM %s" % table)
        self.assertIsNone(err)
        return res[0]["rows"][0][0]


class SessionsTest(LoadCase):
    def test_load_lands_rows_and_error_tables_are_dropped(self):
        app, ctl, qsql, loads = self.open_load("lt1", sessions=3)
        # rows dealt round-robin and sent on every session before any answer is read
        deal = [[], [], []]
        for rn in range(1, 8):
            deal[(rn - 1) % 3].append(row(rn * 10, "v%d" % rn, rn))
        for c, bodies in zip(loads, deal):
            c.send_rows(bodies)
        counts = [cl.statements(c.read_response().parcels)[0]["count"] for c in loads]
        self.assertEqual(counts, [3, 2, 2])
        self.assertEqual(self.send(loads[1], [row(None, "eight", 8)]), 1)
        self.assertEqual(self.count(app, "lt1"), 0)          # rows land at END LOADING
        self.assertEqual(self.end(ctl), 8)
        res, _ = app.query("SELECT a, b FROM lt1 ORDER BY b")
        self.assertEqual(res[0]["rows"], [[None, "eight"]] + [[rn * 10, "v%d" % rn] for rn in range(1, 8)])
        # the error-table queries of the driver, on the SQL session and the control session
        res, err = qsql.query("LOCKING %s FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM %s WHERE CAST(SUBSTRING("
                              "DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '00000001'xb"
                              % (T % "lt1_ERR_1", T % "lt1_ERR_1"), rpo="E")
        self.assertIsNone(err)
        self.assertEqual((res[0]["columns"][0][1], res[0]["rows"]), (600, [[0]]))
        res, err = ctl.query("LOCKING %s FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM %s"
                             % (T % "lt1_ERR_2", T % "lt1_ERR_2"))
        self.assertEqual(res[0]["rows"], [[0]])
        # DROP answers success, then 3807 once the table is gone
        self.assertIsNone(ctl.query("DROP TABLE " + T % "lt1_ERR_1")[1])
        self.assertEqual(ctl.query("DROP TABLE " + T % "lt1_ERR_1")[1][0], 3807)
        self.assertIsNone(ctl.query("DROP TABLE " + T % "lt1_ERR_2")[1])

    def test_bulk_sessions_need_their_control_session(self):
        c = self.connect()
        r = c.logon(USER, PASSWORD, function=2, lsn=987654, partition="RUSHFILL")
        self.assertEqual(r.first_error()[0], 8018)
        ctl = self.logged_on(function=1)
        load = self.logged_on(function=2, lsn=ctl.lsn, partition="RUSHFILL")
        self.assertEqual(load.lsn, ctl.lsn)
        # rows before BEGIN LOADING and the USING INSERT are refused
        load.send_rows([row(1, "x", 1)])
        self.assertEqual(load.read_response().first_error()[0], 2583)
        # the facts of the client attributes must name the same sessions
        app = self.logged_on()
        good = "CCS=UTF8;AS=%d;CF=2;CS=%d;DL=%d;EL=%d;" % (app.session, ctl.session, ctl.lsn, ctl.lsn)
        self.logged_on(function=2, lsn=ctl.lsn, facts=good)
        for wrong in (good.replace("CS=%d" % ctl.session, "CS=1"), good.replace("DL=", "DL=9"),
                      good.replace("AS=%d" % app.session, "AS=77")):
            r = self.connect().logon(USER, PASSWORD, function=2, lsn=ctl.lsn, facts=wrong)
            self.assertEqual(r.first_error()[0], 8018, wrong)
        # once the control session is gone, no new session can name it
        ctl.logoff()
        r = self.connect().logon(USER, PASSWORD, function=2, lsn=ctl.lsn)
        self.assertEqual(r.first_error()[0], 8018)

    def test_control_statements(self):
        ctl = self.logged_on(function=1)
        for text in ("SET SESSION CHARACTER SET UNICODE PASS THROUGH ON", "SET SESSION DateForm = IntegerDate",
                     "SET TRANSFORM GROUP FOR TYPE VECTOR Vector_IO_VARCHAR",
                     "SET QUERY_BAND='UtilityName=VAVIV;' FOR SESSION",
                     "SET QUERY_BAND='app=it''s;' UPDATE FOR SESSION"):
            self.assertIsNone(ctl.query(text, rpo="E")[1], text)
        self.assertEqual(ctl.query("CHECK WORKLOAD END")[1][0], 3706)   # no CHECK WORKLOAD FOR before
        # an application session's query band shows in its HELP SESSION row
        app = self.logged_on()
        self.assertIsNone(app.query("SET QUERY_BAND='job=nightly;' FOR SESSION")[1])
        res, _ = app.query("HELP SESSION")
        self.assertEqual(res[0]["rows"][0][43], "=S> job=nightly;")
        self.assertIsNone(ctl.query("CHECK WORKLOAD FOR BEGIN LOADING %s ERRORFILES %s, %s WITH INTERVAL"
                                    % (T % "x", T % "x_ERR_1", T % "x_ERR_2"), rpo="E")[1])
        res, err = ctl.query("CHECK WORKLOAD END")
        self.assertIsNone(err)
        self.assertEqual([c[0] for c in res[0]["columns"]], ["Status", "SessionCount"])
        self.assertEqual(res[0]["rows"], [["N", 0]])
        # BEGIN LOADING of a missing table, or on a session that is not a control session
        self.assertEqual(ctl.query("BEGIN LOADING %s ERRORFILES %s, %s WITH INTERVAL"
                                   % (T % "nosuch", T % "n1", T % "n2"))[1][0], 3807)
        other = self.logged_on(function=2, lsn=ctl.lsn)
        other.query("CREATE TABLE lt_other (a INTEGER)")
        self.assertEqual(other.query("BEGIN LOADING %s ERRORFILES %s, %s"
                                     % (T % "lt_other", T % "o1", T % "o2"))[1][0], 2583)

    def test_text_on_a_load_session_and_a_malformed_row(self):
        app, ctl, qsql, loads = self.open_load("lt2", sessions=1)
        r = loads[0].start("SELECT 1")
        self.assertEqual(r.first_error()[0], 8052)
        # a row one byte short of its layout goes to error table 1, the others of its message load
        short = row(1, "x", 1)[:1] + row(1, "x", 1)[2:]
        self.assertEqual(self.send(loads[0], [short, row(2, "y", 2)]), 1)
        res, _ = app.query("SELECT ErrorCode, ErrorFieldName, DataParcel FROM lt2_ERR_1")
        self.assertEqual(res[0]["rows"], [[2673, None, short]])
        # random bytes as rows never break the session: they land in error table 1
        rnd = random.Random(7)
        junk = [bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 40))) for _ in range(200)]
        loads[0].send_rows(junk)
        r = loads[0].read_response()
        self.assertIsNone(r.first_error())
        res, _ = app.query("SELECT COUNT(*) FROM lt2_ERR_1")
        accepted = cl.statements(r.parcels)[0]["count"]
        self.assertEqual(res[0]["rows"][0][0] + accepted, 201)
        # a parcel whose length runs past the message is refused as a whole
        c = loads[0]
        c.request += 1
        bad = cl.parcel(68, row(3, "z", 3))[:-2]
        msg = cl.message(1, 5, c.session, c.next_nonce(), c.request, [bad])
        c.send_raw(c.wrap_message(msg) if c.must_protect(5) else msg)
        self.assertEqual(c.read_response().first_error()[0], 8052)
        self.assertEqual(self.end(ctl), 1 + accepted)


class ErrorTablesTest(LoadCase):
    def test_data_errors_go_to_error_table_1(self):
        using = ('USING "F_a" (VARCHAR(11)), "F_b" (VARCHAR(20)), "RowNumber" (INTEGER) INSERT INTO ' + T % "lt3" + ' '
                 '( "a", "b" ) VALUES ( :"F_a", :"F_b" )')
        app, ctl, qsql, loads = self.open_load("lt3", sessions=1, using=using)
        bodies = [text_row("41", "ok", 41), text_row("4x2", "bad", 42), text_row("43", "ok", 43),
                  text_row("1.5", "frac", 44)]
        self.assertEqual(self.send(loads[0], bodies), 2)
        e1 = T % "lt3_ERR_1"
        res, err = qsql.query("LOCKING %s FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM %s WHERE CAST(SUBSTRING("
                              "DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '0000002a'xb" % (e1, e1))
        self.assertEqual(res[0]["rows"], [[2]])
        res, err = qsql.query("LOCKING %s FOR ACCESS SELECT ErrorCode, ErrorFieldName, CAST(SUBSTRING(DataParcel "
                              "FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS RowNumber FROM %s WHERE RowNumber >= "
                              "'00000029'xb ORDER BY RowNumber" % (e1, e1))
        self.assertIsNone(err)
        self.assertEqual([(c[1], c[2]) for c in res[0]["columns"]][2], (692, 4))
        self.assertEqual(res[0]["rows"], [[2679, "F_a", struct.pack(">I", 42)], [2679, "F_a", struct.pack(">I", 44)]])
        # the whole row as it was sent is kept
        res, _ = app.query("SELECT DataParcel FROM lt3_ERR_1 ORDER BY ErrorCode")
        self.assertEqual(res[0]["rows"][0][0], bodies[1])
        self.assertEqual(self.end(ctl), 2)
        self.assertEqual(self.count(app, "lt3"), 2)

    def test_duplicates_go_to_error_table_2(self):
        app, ctl, qsql, loads = self.open_load("lt4", sessions=2, create="a INTEGER PRIMARY KEY, b VARCHAR(20)")
        app.query("INSERT INTO lt4 VALUES (5, 'there before')")
        self.assertEqual(self.send(loads[0], [row(1, "one", 1), row(5, "five", 3)]), 2)
        self.assertEqual(self.send(loads[1], [row(2, "two", 2), row(1, "one again", 4)]), 2)
        self.assertEqual(self.end(ctl), 2)                 # 4 accepted, 2 loaded
        e2 = T % "lt4_ERR_2"
        res, _ = ctl.query("LOCKING %s FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM %s" % (e2, e2))
        self.assertEqual(res[0]["rows"], [[2]])
        res, err = ctl.query("LOCKING %s FOR ACCESS SELECT * FROM %s" % (e2, e2))
        self.assertIsNone(err)
        self.assertEqual(sorted(res[0]["rows"]), [[1, "one again"], [5, "five"]])
        res, _ = app.query("SELECT a, b FROM lt4 ORDER BY a")
        self.assertEqual(res[0]["rows"], [[1, "one"], [2, "two"], [5, "there before"]])


class HeldTableTest(LoadCase):
    server_kwargs = {"faults": Faults(["rushfill-drop-session=2"])}

    def test_dropped_load_session_and_the_abort_of_the_load(self):
        app, ctl, qsql, loads = self.open_load("lt5", sessions=2)
        self.assertEqual(self.send(loads[0], [row(1, "a", 1), row(3, "c", 3)]), 2)
        loads[1].send_rows([row(2, "b", 2)])           # the second data message: the line drops
        with self.assertRaises((ConnectionError, OSError, AssertionError)):
            loads[1].read_response()
        # while the load is held, a second control session cannot begin it, and the table answers 2652
        other = self.logged_on(function=1)
        self.assertEqual(other.query("SELECT 1 FROM %s WHERE 1=2" % T % "lt5")[1][0], 2652)
        self.assertEqual(other.query("BEGIN LOADING %s ERRORFILES %s, %s WITH INTERVAL" % (
            T % "lt5", T % "lt5_ERR_1", T % "lt5_ERR_2"))[1][0], 2652)
        self.assertEqual(other.query("DROP TABLE " + T % "lt5_ERR_1")[1][0], 2652)
        # the driver's abort: its sessions logged off, fresh ones release the table
        for c in [ctl, qsql, loads[0]]:
            c.logoff()
        ctl2 = self.logged_on(function=1)
        self.assertEqual(ctl2.query("SELECT 1 FROM %s WHERE 1=2" % T % "lt5")[1][0], 2652)
        self.assertIsNone(ctl2.query("BEGIN LOADING %s ERRORFILES %s, %s WITH INTERVAL" % (
            T % "lt5", T % "lt5_ERR_1", T % "lt5_ERR_2"))[1])
        res, err = ctl2.query("END LOADING", rpo="E")
        self.assertEqual((err, res[0]["count"]), (None, 2))  # the rows acquired before the drop
        self.assertIsNone(ctl2.query("SELECT 1 FROM %s WHERE 1=2" % T % "lt5")[1])
        res, err = ctl2.query("DELETE %s ALL" % T % "lt5", rpo="E")
        self.assertEqual((err, res[0]["count"]), (None, 2))
        for e in ("lt5_ERR_1", "lt5_ERR_2"):
            self.assertIsNone(ctl2.query("DROP TABLE " + T % e)[1])
        self.assertEqual(self.count(app, "lt5"), 0)


class EmptyTargetTest(LoadCase):
    def test_a_load_goes_into_an_empty_table_only(self):
        app = self.logged_on()
        self.assertIsNone(app.query("CREATE TABLE lt9 (a INTEGER, b VARCHAR(20))")[1])
        ctl = self.logged_on(function=1)
        probe = "LOCKING %s FOR ACCESS SELECT TOP 1 1 FROM %s" % (T % "lt9", T % "lt9")
        res, err = ctl.query(probe)
        self.assertEqual((err, res[0]["rows"]), (None, []))
        self.assertIsNone(app.query("INSERT INTO lt9 VALUES (1, 'a')")[1])
        self.assertIsNone(app.query("INSERT INTO lt9 VALUES (2, 'b')")[1])
        res, err = ctl.query(probe)
        self.assertEqual((err, res[0]["rows"]), (None, [[1]]))
        res, err = ctl.query("BEGIN LOADING %s ERRORFILES %s, %s WITH INTERVAL" % (
            T % "lt9", T % "lt9_ERR_1", T % "lt9_ERR_2"))
        self.assertEqual(err[0], 2574)
        self.assertEqual(self.count(app, "lt9"), 2)
        # nothing was begun: no error table, no held table
        self.assertIsNone(ctl.query("SELECT 1 FROM %s WHERE 1=2" % T % "lt9")[1])
        self.assertEqual(ctl.query("DROP TABLE " + T % "lt9_ERR_1")[1][0], 3807)


class LineClosedTest(LoadCase):
    def wait_gone(self, number):
        for _ in range(100):
            if number not in self.server.sessions:
                return True
            time.sleep(0.05)
        return False

    def test_a_bulk_session_whose_line_closes_ends(self):
        app, ctl, qsql, loads = self.open_load("lt10", sessions=2)
        numbers = [c.session for c in loads]
        loads[0].close()                      # no Logoff: the line just closes
        self.assertTrue(self.wait_gone(numbers[0]))
        self.assertIn(numbers[1], self.server.sessions)
        # an ordinary session whose line closes stays for a reconnection
        other = self.logged_on()
        other.close()
        time.sleep(0.3)
        self.assertIn(other.session, self.server.sessions)
        # the control session's line closing ends it, and the load waits for a new control session
        ctl.close()
        self.assertTrue(self.wait_gone(ctl.session))
        ctl2 = self.logged_on(function=1)
        self.assertIsNone(ctl2.query("BEGIN LOADING %s ERRORFILES %s, %s WITH INTERVAL" % (
            T % "lt10", T % "lt10_ERR_1", T % "lt10_ERR_2"))[1])


class FaultsTest(LoadCase):
    server_kwargs = {"faults": Faults(["rushfill-refuse-end=2644", "rushfill-drop-2631=2", "rushfill-workload=6",
                                       "rushfill-reject-every=3", "rushfill-reject-code=2665"])}

    def test_fault_switches(self):
        ctl = self.logged_on(function=1)
        # the first two DROPs of a qualified name answer 2631, then the table's own answer
        self.assertEqual([ctl.query("DROP TABLE " + T % "gone")[1][0] for _ in range(3)], [2631, 2631, 3807])
        ctl.query("CHECK WORKLOAD FOR BEGIN LOADING x", rpo="E")
        res, _ = ctl.query("CHECK WORKLOAD END")
        self.assertEqual(res[0]["rows"], [["Y", 6]])
        app, ctl, qsql, loads = self.open_load("lt6", sessions=1)
        self.assertEqual(self.send(loads[0], [row(rn, "r", rn) for rn in range(1, 8)]), 5)
        res, _ = app.query("SELECT ErrorCode, ErrorFieldName FROM lt6_ERR_1")
        self.assertEqual(res[0]["rows"], [[2665, "F_a"], [2665, "F_a"]])
        res, err = ctl.query("END LOADING", rpo="E")
        self.assertEqual(err[0], 2644)
        self.assertEqual(ctl.query("DELETE %s ALL" % T % "lt6")[1][0], 2652)   # still held
        res, err = ctl.query("END LOADING", rpo="E")                          # refused once per load
        self.assertEqual((err, res[0]["count"]), (None, 5))


class RefuseSuffixTest(LoadCase):
    server_kwargs = {"faults": Faults(["rushfill-refuse-end", "rushfill-refuse-end-suffix=_R"])}

    def test_refusal_of_one_table(self):
        for table, refused in (("lt9", False), ("lt9_r", True)):
            app, ctl, qsql, loads = self.open_load(table, sessions=1)
            self.assertEqual(self.send(loads[0], [row(1, "a", 1)]), 1)
            res, err = ctl.query("END LOADING", rpo="E")
            self.assertEqual(err and err[0], 5628 if refused else None)
            if refused:
                res, err = ctl.query("END LOADING", rpo="E")      # refused once per load
                self.assertEqual((err, res[0]["count"]), (None, 1))


class StallTest(LoadCase):
    server_kwargs = {"faults": Faults(["rushfill-stall-session=1"])}

    def test_stalled_load_session(self):
        app, ctl, qsql, loads = self.open_load("lt8", sessions=2)
        loads[0].send_rows([row(1, "a", 1)])          # the first data message is never answered
        loads[0].sock.settimeout(0.5)
        with self.assertRaises(OSError):
            loads[0].read_response()
        self.assertEqual(self.send(loads[1], [row(2, "b", 2)]), 1)    # the other sessions go on
        loads[0].sock.settimeout(10)
        self.assertEqual(loads[0].logoff().flavors, [8])               # the stalled line still serves
        self.assertEqual(self.end(ctl), 1)


class StepFaultDataTest(LoadCase):
    """A load session's data message counts for a step fault as the text RUSHFILL DATA, for a
    prefix that names it only."""
    server_kwargs = {"faults": Faults(["step-faults=60000"])}

    def test_data_messages_counted_by_name(self):
        app, ctl, qsql, loads = self.open_load("lt10", sessions=2)
        self.assertIsNone(qsql.query("QM_STEP_FAULT drop-before 1 *")[1])
        self.assertEqual(self.send(loads[0], [row(1, "a", 1)]), 1)       # "*" passes over the rows
        with self.assertRaises((ConnectionError, OSError)):
            app.query("SELECT 1")                                        # ... and strikes this one
        self.assertIsNone(qsql.query("QM_STEP_FAULT drop-before 2 RUSHFILL DATA")[1])
        self.assertEqual(self.send(loads[0], [row(2, "b", 2)]), 1)
        loads[1].send_rows([row(3, "c", 3)])                               # the second: its line drops
        with self.assertRaises((ConnectionError, OSError)):
            loads[1].read_response()
        self.assertEqual(self.end(ctl), 2)


class SinkTest(LoadCase):
    server_kwargs = {"sink": True}

    def test_rows_are_counted_not_stored(self):
        app, ctl, qsql, loads = self.open_load("lt7", sessions=2)
        bodies = [row(rn, "s%d" % rn, rn) for rn in range(1, 2001)]
        threads = [threading.Thread(target=lambda c=c, b=bodies[i::2]: c.send_rows(b)) for i, c in enumerate(loads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        counts = [cl.statements(c.read_response().parcels)[0]["count"] for c in loads]
        self.assertEqual(counts, [1000, 1000])
        self.assertEqual(self.end(ctl), 2000)
        self.assertEqual(self.count(app, "lt7"), 0)
        total = sum(zlib.crc32(b) for b in bodies) % (1 << 64)
        self.assertEqual(self.server.rushfill.sink_totals["lt7"], (2000, total))
        res, _ = app.query("SELECT target, rows FROM qm_rushfill_sink")
        self.assertEqual(res[0]["rows"], [["lt7", 2000]])


if __name__ == "__main__":
    unittest.main()
