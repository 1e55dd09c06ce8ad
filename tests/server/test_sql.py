"""Requests on SQLite: a CREATE/INSERT/SELECT conversation, types, binds,
transactions, errors and warnings, slicing with Continue, cancel and Abort."""
import struct
import time
import unittest

from support import ServerCase
import client as cl


def rows(res, i=0):
    return res[i]["rows"]


class ConversationTest(ServerCase):
    def test_create_insert_select(self):
        c = self.logged_on()
        res, err = c.query("CREATE TABLE conv (id INTEGER, name VARCHAR(30), amount DECIMAL(10,2))")
        self.assertIsNone(err)
        self.assertEqual((res[0]["activity"], res[0]["count"]), (6, 0))
        res, err = c.query("INSERT INTO conv VALUES (1, 'one', 1.50);\rINSERT INTO conv VALUES (2, 'two', -2.25)")
        self.assertIsNone(err)
        self.assertEqual([(s["statement"], s["activity"], s["count"]) for s in res], [(1, 2, 1), (2, 2, 1)])
        res, err = c.query("INSERT INTO conv VALUES (?, ?, ?)", [(496, 3, 4), (448, "three", 30), (484, 3.75, (10, 2))])
        self.assertIsNone(err)
        res, err = c.query("SELECT id, name, amount FROM conv ORDER BY id")
        self.assertIsNone(err)
        self.assertEqual(res[0]["activity"], 1)
        self.assertEqual(res[0]["count"], 3)
        self.assertEqual([col[:2] for col in res[0]["columns"]], [("id", 496), ("name", 448), ("amount", 484)])
        self.assertEqual([col[5] for col in res[0]["columns"]], [497, 449, 485])
        self.assertEqual(rows(res), [[1, "one", 1.5], [2, "two", -2.25], [3, "three", 3.75]])
        # the same rows are visible from a second session on the same database
        other = self.logged_on()
        res, _ = other.query("SELECT COUNT(*) FROM conv")
        self.assertEqual(rows(res), [[3]])
        self.assertEqual(c.logoff().flavors, [8])

    def test_parcel_sequence_of_a_select(self):
        c = self.logged_on()
        r = c.start("SELECT 1 AS a; SELECT 'x' AS b")
        self.assertEqual(r.flavors, [205, 86, 10, 11, 205, 86, 10, 11, 12])
        r = c.start("SELECT 1 AS a", rpo="E")
        self.assertEqual(r.flavors, [205, 71, 10, 11, 12])
        r = c.start("SELECT 1 AS a", want_sip=True)
        self.assertEqual(r.flavors, [205, 169, 170, 10, 11, 12])
        r = c.start("SELECT ? AS a FROM (SELECT 1)", rpo="S")
        self.assertEqual(r.flavors, [205, 86, 11, 12])

    def test_statement_info_items(self):
        c = self.logged_on()
        c.query("CREATE TABLE si (d DECIMAL(18,4), v VARCHAR(12))")
        r = c.start("SELECT d, v FROM si", want_sip=True)
        body = dict(r.parcels)[169]
        pos, items = 0, []
        while pos < len(body):
            layout, content, n = struct.unpack_from(">HHH", body, pos)
            items.append((layout, content, body[pos + 6:pos + 6 + n]))
            pos += 6 + n
        self.assertEqual([(a, b) for a, b, _ in items], [(1, 2), (1, 2), (4, 2)])
        item = items[0][2]
        p = 0
        texts = []
        for _ in range(3):
            ln = struct.unpack_from(">H", item, p)[0]
            texts.append(item[p + 2:p + 2 + ln].decode())
            p += 2 + ln
        self.assertEqual(texts[2], "d")
        p += 2
        for _ in range(4):
            p += 2 + struct.unpack_from(">H", item, p)[0]
        self.assertEqual(item[p:p + 6], b"NNYYYN")
        raw = struct.unpack_from(">H", item, p + 6)[0]
        self.assertEqual(raw, 485)

    def test_ping_and_housekeeping(self):
        c = self.logged_on()
        res, err = c.query("--ping")
        self.assertIsNone(err)
        self.assertEqual(res[0]["activity"], 29)
        res, err = c.query('DATABASE "my""db"')
        self.assertEqual(res[0]["activity"], 25)
        res, _ = c.query("HELP SESSION")
        self.assertEqual(len(res[0]["columns"]), 125)
        self.assertEqual(res[0]["activity"], 50)
        self.assertEqual(rows(res)[0][4], 'my"db')
        self.assertEqual(rows(res)[0][74], 'my"db')
        self.assertEqual(rows(res)[0][124], "S")
        for lvl in ("ru", "sr"):
            res, err = c.query("set session characteristics as transaction isolation level " + lvl)
            self.assertIsNone(err)
            self.assertEqual(res[0]["activity"], 162)


class TypesTest(ServerCase):
    def test_declared_types(self):
        c = self.logged_on()
        decls = [("INTEGER", 496, 4, -7, -7), ("SMALLINT", 500, 2, 300, 300), ("BYTEINT", 756, 1, -5, -5),
                 ("BIGINT", 600, 8, 1 << 40, 1 << 40), ("FLOAT", 480, 8, 2.5, 2.5),
                 ("DECIMAL(2,1)", 484, 1, 1.5, 1.5), ("DECIMAL(4,2)", 484, 2, -12.34, -12.34),
                 ("DECIMAL(9,3)", 484, 4, 123456.789, 123456.789), ("DECIMAL(18,2)", 484, 8, 1e12, 1e12),
                 ("DECIMAL(38,0)", 484, 16, 10 ** 30, 10 ** 30), ("NUMBER", 604, 18, 12.5, 12.5),
                 ("VARCHAR(10)", 448, 10, "héllo", "héllo"), ("CHAR(4)", 452, 12, "ab", "ab" + " " * 10),
                 ("VARBYTE(5)", 688, 5, b"\x00\x01", b"\x00\x01"), ("BYTE(3)", 692, 3, b"\x07", b"\x07\x00\x00"),
                 ("DATE", 752, 4, "2024-02-29", "2024-02-29"), ("TIME(0)", 760, 8, "10:11:12", "10:11:12"),
                 ("TIME(2)", 760, 11, "10:11:12.5", "10:11:12.50"),
                 ("TIMESTAMP(6)", 764, 26, "2024-01-02 03:04:05.123456", "2024-01-02 03:04:05.123456"),
                 ("TIMESTAMP(0)", 764, 19, "2024-01-02 03:04:05", "2024-01-02 03:04:05"),
                 ("TIME(0) WITH TIME ZONE", 768, 14, "10:11:12+02:00", "10:11:12+02:00"),
                 ("TIMESTAMP(3) WITH TIME ZONE", 772, 29, "2024-01-02 03:04:05", "2024-01-02 03:04:05.000+00:00")]
        for i, (decl, cooked, bc, value, want) in enumerate(decls):
            with self.subTest(decl=decl):
                c.query("CREATE TABLE ty%d (v %s, n %s)" % (i, decl, decl))
                lit = "X'%s'" % value.hex() if isinstance(value, bytes) else \
                    repr(value) if isinstance(value, str) else str(value)
                _, err = c.query("INSERT INTO ty%d VALUES (%s, NULL)" % (i, lit))
                self.assertIsNone(err)
                res, err = c.query("SELECT v, n FROM ty%d" % i)
                self.assertIsNone(err)
                cols = res[0]["columns"]
                self.assertEqual(cols[0][1:3], (cooked, bc))
                self.assertEqual(cols[0][5], cooked + 1)  # nullable raw code
                got = rows(res)[0]
                if cooked == 604:
                    self.assertAlmostEqual(got[0], want)
                else:
                    self.assertEqual(got[0], want)
                self.assertIsNone(got[1])

    def test_null_indicators_span_bytes(self):
        c = self.logged_on()
        r = c.start("SELECT 1,2,3,4,5,6,7,8,NULL")
        rec = [b for f, b in r.parcels if f == 10][0]
        self.assertEqual(rec[:2], b"\x00\x80")

    def test_expression_types(self):
        c = self.logged_on()
        res, _ = c.query("SELECT 1, 5000000000, 1.5, 'abc', X'00ff', NULL")
        self.assertEqual([col[1] for col in res[0]["columns"]], [496, 600, 480, 448, 688, 448])
        self.assertEqual(rows(res), [[1, 5000000000, 1.5, "abc", b"\x00\xff", None]])

    def test_bind_values(self):
        c = self.logged_on()
        c.query("CREATE TABLE bv (i INTEGER, b BIGINT, f FLOAT, d DECIMAL(9,2), s VARCHAR(20), y VARBYTE(4), t DATE)")
        vals = [(496, -3, 4), (600, 1 << 50, 8), (480, 0.25, 8), (484, -7.5, (9, 2)), (448, "ü", 20),
                (688, b"\x01\x02", 4), (752, "1999-12-31", 4)]
        _, err = c.query("INSERT INTO bv VALUES (?,?,?,?,?,?,?)", vals)
        self.assertIsNone(err)
        nulls = [(t, None, n) for t, _, n in vals]
        _, err = c.query("INSERT INTO bv VALUES (?,?,?,?,?,?,?)", nulls)
        self.assertIsNone(err)
        res, _ = c.query("SELECT * FROM bv ORDER BY i NULLS LAST")
        self.assertEqual(rows(res), [[-3, 1 << 50, 0.25, -7.5, "ü", b"\x01\x02", "1999-12-31"], [None] * 7])

    def test_iterated_request(self):
        c = self.logged_on()
        c.query("CREATE TABLE it (k INTEGER PRIMARY KEY, v VARCHAR(5))")
        batch = [[(496, k, 4), (448, "v%d" % k, 5)] for k in range(1, 6)]
        res, err = c.query("INSERT INTO it VALUES (?, ?)", batch)
        self.assertIsNone(err)
        self.assertEqual([(s["statement"], s["count"]) for s in res], [(i, 1) for i in range(1, 6)])
        # a duplicate key fails the whole iterated request without statement independence
        res, err = c.query("INSERT INTO it VALUES (?, ?)", [[(496, 9, 4), (448, "a", 5)], [(496, 1, 4), (448, "b", 5)]])
        self.assertEqual((err[0], res), (2801, None))
        res, _ = c.query("SELECT COUNT(*) FROM it")
        self.assertEqual(rows(res), [[5]])

    def test_bad_bind_parcels(self):
        c = self.logged_on()
        desc = cl.parcel(71, struct.pack(">HHH", 1, 497, 4))
        for data in (b"\x00\x00\x00\x00", b"\x00\x00\x00\x00\x01\x02", b""):
            r = c.start("SELECT ?", extra=[desc, cl.parcel(68, data)])
            self.assertEqual(r.first_error()[0], 8052, data.hex())
        r = c.start("SELECT ?, ?", [(496, 1, 4)])
        self.assertEqual(r.first_error()[0], 3939)


class TransactionTest(ServerCase):
    # A session whose line is lost keeps its transaction for a reconnection
    # only within the window: none here (test_recovery keeps one).
    server_kwargs = {"reconnect_window": 0}

    def count(self, c, table):
        res, _ = c.query("SELECT COUNT(*) FROM " + table)
        return rows(res)[0][0]

    def test_quel_mode(self):
        c = self.logged_on(tmode="T")
        other = self.logged_on()
        c.query("CREATE TABLE tq (a INTEGER)")
        r = c.start("INSERT INTO tq VALUES (1)")
        self.assertEqual(r.header["flags"] & 1, 0)   # implicit transaction ended with the request
        r = c.start("BT")
        self.assertEqual(r.header["flags"] & 1, 1)
        c.start("INSERT INTO tq VALUES (2)")
        r = c.start("ABORT")
        self.assertEqual(r.first_error(), (3514, "User-generated transaction ABORT."))
        self.assertEqual(r.header["flags"] & 1, 0)
        self.assertEqual(self.count(other, "tq"), 1)
        c.start("BT")
        c.start("INSERT INTO tq VALUES (3)")
        r = c.start("ET")
        self.assertEqual(r.header["flags"] & 1, 0)
        self.assertEqual(self.count(other, "tq"), 2)
        self.assertEqual(c.start("ET").first_error()[0], 3510)
        # a failing statement rolls back the whole request, earlier statements included
        err = c.start("INSERT INTO tq VALUES (4); INSERT INTO nope VALUES (1)").first_error()
        self.assertEqual(err[0], 3807)
        self.assertEqual(self.count(other, "tq"), 2)

    def test_ansi_mode(self):
        c = self.logged_on(tmode="A")
        other = self.logged_on()
        c.query("CREATE TABLE ta (a INTEGER)")
        c.query("COMMIT")
        r = c.start("INSERT INTO ta VALUES (1)")
        self.assertEqual(r.header["flags"] & 1, 1)  # the transaction stays open until COMMIT
        err = c.start("INSERT INTO ta VALUES (2); SELECT * FROM nope").first_error()
        self.assertEqual(err[0], 3807)
        r = c.start("COMMIT")
        self.assertEqual(r.header["flags"] & 1, 0)
        self.assertEqual(self.count(other, "ta"), 1)  # the failed request's insert was undone
        c.start("INSERT INTO ta VALUES (5)")
        r = c.start("ROLLBACK")
        self.assertIsNone(r.first_error())
        self.assertEqual(self.count(other, "ta"), 1)
        self.assertEqual(c.start("BT").first_error()[0], 3706)

    def test_what_a_failure_ends_and_how_it_is_told(self):
        """In QUEL mode every failure rolls the transaction back and is told by a failure parcel
        (9); in ANSI mode a deadlock, the other failures of class 40, an aborted transaction and a
        ROLLBACK or ABORT that fires do, and any other failure undoes its request alone and is
        told by an error parcel (49). The transaction holds one row when the request comes."""
        other = self.logged_on()
        failing = [
            # request, code, ANSI mode: parcel and rows left; QUEL mode: rows left (always 9)
            ("SELECT * FROM nope", 3807, 49, 1),
            ("INSERT INTO {t} VALUES (1)", 2801, 49, 1),
            ("QM_ERROR 2631 Transaction ABORTed due to deadlock.", 2631, 9, 0),
            ("QM_ERROR 3110 The transaction was aborted by the user.", 3110, 9, 0),
            ("QM_ERROR 3120 rolled back", 3120, 9, 0),
            ("SELECT 1/0", 2618, 49, 1),
            ("INSERT INTO {t} VALUES (2); INSERT INTO {t} VALUES (1/0)", 2618, 49, 1),
            ("SELECT 1; QM_ERROR 2631 deadlock; SELECT 2", 2631, 9, 0),
            ("ABORT 'the application gives up'", 3514, 9, 0),
            ("INSERT INTO {t} VALUES (2); ROLLBACK WORK 'over' FROM {t} WHERE a = 2", 3514, 9, 0),
        ]
        for n, (text, code, ansi_flavor, ansi_rows) in enumerate(failing):
            for mode in ("A", "T"):
                with self.subTest(text=text, mode=mode):
                    c = self.logged_on(tmode=mode)
                    t = "tf%d%s" % (n, mode)
                    c.query("CREATE TABLE %s (a INTEGER PRIMARY KEY)" % t)
                    c.query("COMMIT" if mode == "A" else "BT")
                    self.assertIsNone(c.query("INSERT INTO %s VALUES (1)" % t)[1])
                    r = c.start(text.format(t=t))
                    self.assertEqual(r.first_error()[0], code)
                    rolled_back = mode == "T" or ansi_flavor == 9
                    self.assertEqual(r.flavors[0], 9 if rolled_back else 49)
                    self.assertEqual(r.header["flags"] & 1, 0 if rolled_back else 1)
                    self.assertIsNone(c.query("COMMIT" if mode == "A" else "BT; ET")[1])
                    self.assertEqual(self.count(other, t), 0 if rolled_back else ansi_rows)
                    c.close()

    def test_a_prepare_of_a_transaction_statement_runs_nothing(self):
        """A prepare (processing option S) of BT, ET, COMMIT, ROLLBACK, ABORT (with a condition
        that holds, too), DATABASE or SLEEP answers the statement's activity and runs nothing:
        the transaction holding one row stays open at its nesting, and its rollback takes the
        row away; BT and ET are refused in ANSI mode as when executed."""
        other = self.logged_on()
        prepares = ["COMMIT", "COMMIT WORK", "ROLLBACK", "ABORT", "ABORT 'gone' WHERE 1 = 1", "BT", "ET",
                    "DATABASE elsewhere", "SLEEP 30"]
        for mode in ("A", "T"):
            with self.subTest(mode=mode):
                c = self.logged_on(tmode=mode)
                t = "tp" + mode
                c.query("CREATE TABLE %s (a INTEGER)" % t)
                c.query("COMMIT" if mode == "A" else "BT")
                c.query("INSERT INTO %s VALUES (1)" % t)
                for text in prepares:
                    r = c.start(text, rpo="S")
                    if mode == "A" and text in ("BT", "ET"):
                        self.assertEqual(r.first_error()[0], 3706, text)
                    else:
                        self.assertIsNone(r.first_error(), text)
                        self.assertEqual(r.flavors[0], 205, text)
                    self.assertEqual(r.header["flags"] & 1, 1, text)   # still open
                res, _ = c.query("HELP SESSION")
                self.assertNotIn("elsewhere", str(res))
                r = c.start("ROLLBACK" if mode == "A" else "ABORT")
                self.assertEqual(r.header["flags"] & 1, 0)
                self.assertEqual(self.count(other, t), 0)

    def test_a_conditional_abort_that_does_not_fire(self):
        """ROLLBACK or ABORT with a condition that does not hold does nothing: its activity type,
        count 0, the transaction goes on; with one that holds, 3514 with its text."""
        other = self.logged_on()
        for mode in ("A", "T"):
            with self.subTest(mode=mode):
                c = self.logged_on(tmode=mode)
                t = "tc" + mode
                c.query("CREATE TABLE %s (a INTEGER)" % t)
                c.query("COMMIT" if mode == "A" else "BT")
                c.query("INSERT INTO %s VALUES (1)" % t)
                res, err = c.query("ABORT 'not yet' FROM %s WHERE a > 1; ROLLBACK WHERE 1 = 0" % t)
                self.assertIsNone(err)
                self.assertEqual([(s["activity"], s["count"]) for s in res], [(28, 0), (38, 0)])
                r = c.start("ABORT 'it''s over' WHERE EXISTS (SELECT 1 FROM %s)" % t)
                self.assertEqual((r.flavors[0], r.first_error()), (9, (3514, "it's over")))
                c.query("COMMIT" if mode == "A" else "SELECT 1")
                self.assertEqual(self.count(other, t), 0)

    def test_a_row_fails_with_the_code_its_trigger_raises(self):
        """A trigger's RAISE(ABORT, 'QM_ERROR code text') fails its statement with that code, as
        the statement QM_ERROR does: a deadlock at one row of an iterated request rolls the ANSI
        transaction back (the rows before it and the work before the request), with statement
        independence too; another failure of a row stays that row's (a statement error) there."""
        other = self.logged_on()
        c = self.logged_on(tmode="A")
        c.query("CREATE TABLE tr (a INTEGER); CREATE TABLE tw (a INTEGER)")
        c.query("CREATE TRIGGER tr_dead BEFORE INSERT ON tr WHEN NEW.a = 3 BEGIN "
                "SELECT RAISE(ABORT, 'QM_ERROR 2631 Transaction ABORTed due to deadlock.'); END")
        c.query("CREATE TRIGGER tr_bad BEFORE INSERT ON tr WHEN NEW.a = 13 BEGIN "
                "SELECT RAISE(ABORT, 'QM_ERROR 2801 Duplicate unique prime key error in tr.'); END")
        c.query("COMMIT")
        for independence in (False, True):
            c.query("INSERT INTO tw VALUES (1)")
            r = c.start("INSERT INTO tr VALUES (?)", [[(496, a, 4)] for a in range(1, 5)], independence=independence)
            self.assertEqual((r.flavors[0], r.first_error()), (9, (2631, "Transaction ABORTed due to deadlock.")))
            c.query("COMMIT")
            self.assertEqual((self.count(other, "tr"), self.count(other, "tw")), (0, 0))
        r = c.start("INSERT INTO tr VALUES (?)", [[(496, a, 4)] for a in range(11, 15)], independence=True)
        self.assertEqual([(f, struct.unpack_from(">H", b, 4)[0]) for f, b in r.parcels if f in (9, 49, 192)],
                         [(192, 2801)])
        c.query("COMMIT")
        self.assertEqual(self.count(other, "tr"), 3)

    def test_division_by_zero_is_refused(self):
        c = self.logged_on()
        c.query("CREATE TABLE dz (a INTEGER, b INTEGER)")
        c.query("INSERT INTO dz VALUES (7, 2); INSERT INTO dz VALUES (1, NULL)")
        res, err = c.query("SELECT 7/2, 7.0/2, 7 % 3, 1/NULL, a/b FROM dz ORDER BY a DESC")
        self.assertIsNone(err)
        self.assertEqual(rows(res), [[3, 3.5, 1, None, 3], [3, 3.5, 1, None, None]])
        for text in ("SELECT 1/0", "SELECT 5 % 0", "INSERT INTO dz VALUES (1/0, 1)", "SELECT a / (b - 2) FROM dz",
                     "SELECT 1 / CASE WHEN a > 0 THEN 0 ELSE 1 END FROM dz", "SELECT 1.5/0.0", "SELECT ?/?"):
            with self.subTest(text=text):
                binds = [(496, 1, 4), (496, 0, 4)] if "?" in text else None
                self.assertEqual(c.start(text, binds).first_error(),
                                 (2618, "Invalid calculation: division by zero."))
        self.assertEqual(self.count(c, "dz"), 2)

    def test_statements_after_an_end_in_the_same_request(self):
        """A statement after a COMMIT, ET or ROLLBACK of the same request runs in a new transaction:
        open after the request in ANSI mode (a later ROLLBACK takes it back), and rolled back with
        the request's failure in either mode."""
        other = self.logged_on()
        cases = [
            # mode, rows 1-2 in an open transaction (T: after BT), the request, rows then, after ROLLBACK/ABORT
            ("A", "COMMIT; INSERT INTO {t} VALUES (3)", 2, 2),
            ("A", "ROLLBACK; INSERT INTO {t} VALUES (3)", 0, 0),
            ("A", "INSERT INTO {t} VALUES (3); COMMIT; INSERT INTO {t} VALUES (4)", 3, 3),
            ("A", "COMMIT; INSERT INTO {t} VALUES (3); INSERT INTO nope VALUES (1)", 2, 2),
            ("A", "COMMIT; INSERT INTO {t} VALUES (3); COMMIT", 3, 3),
            ("T", "ET; INSERT INTO {t} VALUES (3)", 3, 3),
            ("T", "ET; INSERT INTO {t} VALUES (3); INSERT INTO nope VALUES (1)", 2, 2),
            ("T", "ET; BT; INSERT INTO {t} VALUES (3)", 2, 2),
            ("T", "BT; INSERT INTO {t} VALUES (3); ET", 0, 0),
        ]
        for n, (mode, text, after, after_rollback) in enumerate(cases):
            with self.subTest(mode=mode, text=text):
                c = self.logged_on(tmode=mode)
                t = "tm%d" % n
                c.query("CREATE TABLE %s (a INTEGER)" % t)
                c.query("COMMIT" if mode == "A" else "SELECT 1")
                if mode == "T":
                    c.start("BT")
                c.start("INSERT INTO %s VALUES (1); INSERT INTO %s VALUES (2)" % (t, t))
                c.start(text.format(t=t))
                self.assertEqual(self.count(other, t), after)
                c.start("ROLLBACK" if mode == "A" else "ABORT")
                self.assertEqual(self.count(other, t), after_rollback)
                c.close()

    def test_default_mode_follows_configuration(self):
        c = self.logged_on(tmode="D")
        r = c.start("SELECT 1")
        self.assertEqual(r.header["flags"] & 1, 0)

    def test_lost_connection_rolls_back(self):
        c = self.logged_on()
        c.query("CREATE TABLE tl (a INTEGER)")
        c.start("BT")
        c.start("INSERT INTO tl VALUES (1)")
        c.close()
        other = self.logged_on()
        for _ in range(100):   # the server notices the closed socket asynchronously
            res, err = other.query("SELECT COUNT(*) FROM tl")
            if err is None:
                break
            time.sleep(0.05)
        self.assertEqual(rows(res), [[0]])
        self.assertIsNone(other.query("INSERT INTO tl VALUES (2)")[1])   # no lock is left behind


class ErrorsAndWarningsTest(ServerCase):
    def test_database_errors(self):
        c = self.logged_on()
        c.query("CREATE TABLE ee (a INTEGER PRIMARY KEY)")
        c.query("INSERT INTO ee VALUES (1)")
        cases = [("SELECT * FROM missing_table", 3807, "Object 'missing_table' does not exist."),
                 ("SELEKT 1", 3706, None), ("CREATE TABLE ee (b INTEGER)", 3803, "Table 'ee' already exists."),
                 ("INSERT INTO ee VALUES (1)", 2801, None), ("QM_ERROR 3747 custom text", 3747, "custom text")]
        for text, code, msg in cases:
            with self.subTest(text=text):
                r = c.start(text)
                self.assertEqual(r.flavors[0], 9)
                err = r.first_error()
                self.assertEqual(err[0], code)
                if msg:
                    self.assertEqual(err[1], msg)
        # failure parcel names the failing statement
        r = c.start("SELECT 1; SELECT * FROM missing_table")
        self.assertEqual(struct.unpack(">H", r.parcels[0][1][:2])[0], 2)

    def test_warnings(self):
        c = self.logged_on()
        res, err = c.query("QM_WARN 3212 something to note")
        self.assertEqual(res[0]["warning"], (3212, "something to note"))


class LongTextsTest(ServerCase):
    def test_texts_beyond_two_length_bytes_are_answered(self):
        c = self.logged_on()
        # a request text above 65,535 bytes
        res, err = c.query("SELECT 1 AS y /* %s */" % ("c" * 70000))
        self.assertIsNone(err)
        self.assertEqual(rows(res), [[1]])
        # a column named by its whole expression, longer than a name can be, with statement information
        r = c.start("SELECT length('%s')" % ("n" * 66000), want_sip=True)
        self.assertIsNone(r.first_error())
        self.assertEqual([f for f in r.flavors if f in (169, 10, 12)], [169, 10, 12])
        # a VARCHAR result above 32 KB named by itself, as a prepared request describes it
        r = c.start("SELECT '%s'" % ("v" * 40000), want_sip=True)
        self.assertIsNone(r.first_error())
        self.assertIn(10, r.flavors)
        # an error whose text would pass 65,535 bytes is cut, not dropped with the answer
        res, err = c.query("SELECT '%s'" % ("a" * 70000))
        self.assertEqual(err[0], 2620)
        self.assertLessEqual(len(err[1].encode("utf-8")), 0xFFFF)
        # a VARCHAR result above 32 KB
        res, err = c.query("SELECT '%s' AS v" % ("\u00e9" * 30000))
        self.assertIsNone(err)
        self.assertEqual(rows(res), [["\u00e9" * 30000]])
        res, _ = c.query("SELECT 7")
        self.assertEqual(rows(res), [[7]])


class SuccessParcelTest(ServerCase):
    server_kwargs = {"settings": {"EnhancedStatementStatusSupport": 0}}

    def test_success_parcels(self):
        c = self.logged_on()
        r = c.start("SELECT 1")
        self.assertEqual(r.flavors[0], 8)
        res, _ = c.query("QM_WARN 5 w")
        self.assertEqual(res[0]["warning"], (5, "w"))


class SlicingTest(ServerCase):
    def test_continue_delivers_the_same_rows(self):
        c = self.logged_on()
        c.query("CREATE TABLE sl (a INTEGER, b VARCHAR(40))")
        c.query("INSERT INTO sl WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x < 200) "
                "SELECT x, 'row ' || x FROM n")
        whole, _ = c.query("SELECT * FROM sl ORDER BY a")
        r = c.start("SELECT * FROM sl ORDER BY a", limit=300)
        self.assertLessEqual(len(r.msg) - 52, 300)
        self.assertNotIn(12, r.flavors)
        pieces, n = list(r.parcels), 1
        while 12 not in [f for f, _ in pieces]:
            r = c.cont(limit=300)
            self.assertLessEqual(len(r.msg) - 52, 300)
            pieces.extend(r.parcels)
            n += 1
        self.assertGreater(n, 10)
        self.assertEqual(rows(cl.statements(pieces)), rows(whole))
        # a Continue without a pending answer is an error, not a hang
        self.assertIsNotNone(c.cont().first_error())

    def test_one_parcel_larger_than_the_limit_still_travels(self):
        c = self.logged_on()
        r = c.start("SELECT '%s'" % ("x" * 500), limit=10)
        self.assertEqual(len(r.parcels), 1)

    def test_cancel_drops_the_rest(self):
        c = self.logged_on()
        r = c.start("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x < 100) SELECT x FROM n",
                    limit=100)
        self.assertNotIn(12, r.flavors)
        r = c.cancel()
        self.assertEqual(r.flavors, [8, 12])
        self.assertIsNotNone(c.cont().first_error())
        res, _ = c.query("SELECT 7")
        self.assertEqual(rows(res), [[7]])

    def test_long_record_uses_the_long_parcel_form(self):
        c = self.logged_on()
        c.query("CREATE TABLE lr (v VARCHAR(64000))")
        c.query("INSERT INTO lr VALUES (?)", [(448, "z" * 64000, 64000)])
        r = c.start("SELECT v, v FROM lr")
        raw = r.msg[52:]
        rec = [i for i, (f, _) in enumerate(r.parcels) if f == 10][0]
        self.assertEqual(len(r.parcels[rec][1]), 1 + 2 * (2 + 64000))
        self.assertIn(b"\x80\x0a\x00\x00", raw)


class AbortTest(ServerCase):
    def test_abort_interrupts_sleep_and_answers_once(self):
        c = self.logged_on()
        c.send_start("SLEEP 30")
        time.sleep(0.2)
        started = time.monotonic()
        r = c.exchange(7, [cl.parcel(6)], request=c.request)
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(r.first_error()[0], 3110)
        self.assertEqual(r.header["request"], c.request)
        res, _ = c.query("SELECT 'after'")   # exactly one answer came: the next one is for this request
        self.assertEqual(rows(res), [["after"]])

    def test_abort_ends_the_transaction_in_both_modes(self):
        other = self.logged_on()
        for mode in ("A", "T"):
            with self.subTest(mode=mode):
                c = self.logged_on(tmode=mode)
                table = "ab" + mode
                self.assertIsNone(c.query("CREATE TABLE %s (a INTEGER)" % table)[1])
                self.assertIsNone(c.query("BT" if mode == "T" else "COMMIT")[1])
                self.assertIsNone(c.query("INSERT INTO %s VALUES (1)" % table)[1])
                c.send_start("SLEEP 30")
                time.sleep(0.2)
                r = c.exchange(7, [cl.parcel(6)], request=c.request)
                self.assertEqual(r.first_error()[0], 3110)   # "The transaction was aborted by the user."
                self.assertEqual(r.header["flags"] & 1, 0)
                c.query("COMMIT" if mode == "A" else "SELECT 1")
                self.assertEqual(rows(other.query("SELECT COUNT(*) FROM %s" % table)[0]), [[0]])

    def test_abort_without_running_request(self):
        c = self.logged_on()
        self.assertEqual(c.abort().flavors, [8])

    def test_abort_of_long_sqlite_statement(self):
        c = self.logged_on()
        for pause in (0.2, 0):   # the Abort may also arrive before the statement has started
            c.send_start("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n) SELECT count(*) FROM n")
            time.sleep(pause)
            r = c.exchange(7, [cl.parcel(6)], request=c.request)
            self.assertEqual(r.first_error()[0], 3110)

    LONG = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n LIMIT 3000000) SELECT count(*) FROM n"

    def test_session_ends_while_its_request_runs(self):
        """A Logoff or a lost line while a statement runs never closes the database handle under
        it: the server keeps serving."""
        for i in range(12):
            c = self.logged_on(tls=i % 2 == 1)
            c.send_start(self.LONG if i % 3 else "SLEEP 5")
            time.sleep(0.003 * (i % 4))
            if i % 2 == 0:
                c.send_raw(cl.message(1, 8, c.session, c.next_nonce(), c.request + 1, []))
            c.close()
        c = self.logged_on()
        res, _ = c.query("SELECT 'still serving'")
        self.assertEqual(rows(res), [["still serving"]])

    def test_late_aborts_leave_the_session_usable(self):
        """Aborts that arrive as the answer goes out (the request and the Abort each answer) or
        while a statement or its rollback runs, many times over."""
        c = self.logged_on()
        c.query("CREATE TABLE la (x INTEGER)")
        for i in range(150):
            c.send_start("INSERT INTO la VALUES (%d)" % i if i % 2 else "SELECT count(*) FROM la")
            time.sleep(0.0002 * (i % 10))
            aborted = c.request
            r = c.exchange(7, [cl.parcel(6)], request=aborted)
            self.assertEqual(r.header["request"], aborted)
            # One or two answers of the aborted request (the request's, the Abort's, in the order
            # they were made); whatever is left comes before the next request's answer.
            c.send_start("SELECT 'n%d'" % i)
            r = c.read_response()
            if r.header["request"] == aborted:
                self.assertEqual(r.header["kind"], 7)
                r = c.read_response()
            self.assertEqual(r.header["request"], c.request)
            self.assertEqual(rows(cl.statements(r.parcels)), [["n%d" % i]])

    def test_an_abort_that_finds_its_request_ended_gets_an_answer_of_its_own(self):
        """An Abort that reaches a request whose statements have run (its answer still being made,
        which no interrupt reaches) does not end it: the request's own answer goes out, then the
        Abort's, in that order; only a request the Abort ended answers once, with its failure."""
        c = self.logged_on()
        c.query("CREATE TABLE fe (x INTEGER)")
        c.query("INSERT INTO fe WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n LIMIT 10000) "
                "SELECT x FROM n")
        text = "SELECT " + ", ".join(["x"] * 16) + " FROM fe"
        started = time.monotonic()
        c.start(text)   # how long the whole request takes here: its answer is made at the end
        took = time.monotonic() - started
        finished = 0
        for i in range(10):
            c.send_start(text)
            time.sleep(took * (0.3 + 0.068 * i))
            aborted = c.request
            r = c.exchange(7, [cl.parcel(6)], request=aborted)
            self.assertEqual((r.header["kind"], r.header["request"]), (5, aborted))
            ended = r.first_error() is not None and r.first_error()[0] == 3110
            c.send_start("SELECT 'n%d'" % i)
            r = c.read_response()
            if not ended:
                finished += 1
                self.assertEqual((r.header["kind"], r.header["request"]), (7, aborted))
                self.assertIsNone(r.first_error())
                r = c.read_response()
            self.assertEqual(r.header["request"], c.request)
            self.assertEqual(rows(cl.statements(r.parcels)), [["n%d" % i]])
        self.assertGreater(finished, 0)


if __name__ == "__main__":
    unittest.main()


class AnsiDateFormTest(ServerCase):
    server_kwargs = {"settings": {"DefaultDateForm": "A", "DefaultTransactionSemantics": "A"}}

    def test_character_dates_and_default_mode(self):
        c = self.logged_on(tmode="D")
        c.query("CREATE TABLE ad (d DATE)")
        c.query("INSERT INTO ad VALUES ('2001-02-03')")
        r = c.start("SELECT d FROM ad")
        self.assertEqual(r.header["flags"] & 1, 1)   # DEFAULT follows the configuration's "A"
        got = cl.statements(r.parcels)[0]
        self.assertEqual(got["columns"][0][1:3], (748, 10))
        self.assertEqual(got["rows"], [["2001-02-03"]])


class ProtectedAbortTest(ServerCase):
    def test_protected_request_and_abort(self):
        c = self.logged_on()
        c.encrypt = True
        c.send_start("SLEEP 30")
        time.sleep(0.2)
        r = c.exchange(7, [cl.parcel(6)], request=c.request)
        self.assertEqual(r.msg[1], 2)     # unwrapped by read_response: it came protected
        self.assertEqual(r.first_error()[0], 3110)
        self.assertTrue(c.transcript[-1][1][1] & 0x80)
        res, _ = c.query("SELECT 'ok'")
        self.assertEqual(res[0]["rows"], [["ok"]])
