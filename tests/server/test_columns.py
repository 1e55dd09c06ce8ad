"""Column checks: a value that its column cannot hold is refused at INSERT and UPDATE with the
database's error, and nothing of it is stored; a text too long for its VARCHAR is refused in ANSI
mode and cut in QUEL mode; valid boundary values are stored and read back."""
import decimal
import math

from support import ServerCase

TABLE = ("CREATE TABLE cc (k INTEGER, b BYTEINT, s SMALLINT, i INTEGER, g BIGINT, f FLOAT, d DATE, "
         "t TIME(6), ts TIMESTAMP(6), v VARCHAR(5), c CHAR(3), y VARBYTE(2), n NUMBER, "
         "m NUMBER(10,2))")

# (column, value written as SQL, bind values or None, error code; None: stored and read back as `back`)
CASES = [
    ("i", "'abc'", None, 2620, None),
    ("i", "?", [(448, "abc", 3)], 2620, None),
    ("i", "99999999999", None, 2616, None),
    ("i", "?", [(480, 1.5, 8)], 2620, None),
    ("i", "?", [(480, math.inf, 8)], 2616, None),
    ("i", "?", [(480, math.nan, 8)], 2620, None),
    ("i", "?", [(600, 1 << 40, 8)], 2616, None),
    ("i", "-2147483648", None, None, -2147483648),
    ("i", "'2147483647'", None, None, 2147483647),
    ("b", "128", None, 2616, None),
    ("b", "-128", None, None, -128),
    ("s", "32768", None, 2616, None),
    ("g", "'9223372036854775808'", None, 2616, None),
    ("g", "?", [(600, -(1 << 63), 8)], None, -(1 << 63)),
    ("f", "'x'", None, 2620, None),
    ("f", "'inf'", None, 2620, None),
    ("f", "'1_000'", None, 2620, None),
    ("f", "?", [(448, "NaN", 3)], 2620, None),
    ("f", "'1e999'", None, 2616, None),
    ("f", "' -1.5e3 '", None, None, -1500.0),
    ("f", "?", [(480, 5e-324, 8)], None, 5e-324),
    ("d", "'1900-02-29'", None, 2665, None),
    ("d", "'2023-02-29'", None, 2665, None),
    ("d", "'2024-02-30 10:00:00'", None, 2665, None),
    ("d", "'2024-02-29 10:00:00'", None, None, "2024-02-29"),
    ("d", "?", [(764, "2024-02-29 00:00:00", 19)], None, "2024-02-29"),
    ("d", "?", [(752, "2024-13-01", 4)], 2665, None),
    ("d", "'2024-02-29'", None, None, "2024-02-29"),
    ("d", "'0001-01-01'", None, None, "0001-01-01"),
    ("t", "'24:00:00'", None, 2666, None),
    ("t", "'23:59:60'", None, 2666, None),
    ("t", "'23:59:59.999999'", None, None, "23:59:59.999999"),
    ("ts", "'2024-02-30 00:00:00'", None, 2666, None),
    ("ts", "'2024-01-01 25:00:00'", None, 2666, None),
    ("ts", "'2024-01-01'", None, None, "2024-01-01 00:00:00.000000"),
    ("ts", "?", [(752, "2024-02-29", 4)], None, "2024-02-29 00:00:00.000000"),
    ("ts", "'2024-02-30'", None, 2666, None),
    ("ts", "'9999-12-31 23:59:59.999999'", None, None, "9999-12-31 23:59:59.999999"),
    ("v", "'abcde'", None, None, "abcde"),
    ("v", "'ééééé'", None, None, "ééééé"),
    ("c", "'ééé'", None, None, "ééé" + " " * 3),
    ("c", "?", [(448, "€€€", 9)], None, "€€€"),
    ("c", "'a'", None, None, "a" + " " * 8),
    ("v", "?", [(688, b"\xff\xfe", 2)], 2620, None),
    ("v", "?", [(688, b"ab", 2)], None, "ab"),
    ("y", "?", [(688, b"\x01\xff", 2)], None, b"\x01\xff"),
    ("n", "'1e'", None, 2620, None),
    ("n", "'-1.5'", None, None, -1.5),
    ("n", "1234567890123456789012345678.9", None, None, decimal.Decimal("1234567890123456789012345678.9")),
    ("n", "?", [(604, "-" + "9" * 38, 18)], None, decimal.Decimal("-" + "9" * 38)),
    ("n", "'1e-130'", None, None, decimal.Decimal("1e-130")),
    ("n", "'-9.999e125'", None, None, decimal.Decimal("-9.999e125")),
    ("n", "'1" + "0" * 44 + "1'", None, None, decimal.Decimal("1e45")),
    ("n", "'1e-131'", None, 2616, None),
    ("n", "'1e126'", None, 2616, None),
    ("n", "?", [(480, 1e-300, 8)], 2616, None),
    ("n", "?", [(480, -1.79e308, 8)], 2616, None),
    ("n", "'inf'", None, 2620, None),
    ("m", "'-12345678.125'", None, None, decimal.Decimal("-12345678.12")),
    ("m", "'123456789'", None, 2616, None),
]


class ColumnChecksTest(ServerCase):
    def setUp(self):
        self.c = self.logged_on()
        self.c.query("DROP TABLE cc")
        _, err = self.c.query(TABLE)
        self.assertIsNone(err)

    def stored(self, k):
        res, err = self.c.query("SELECT * FROM cc WHERE k = %d" % k)
        self.assertIsNone(err, err)
        return res[0]["rows"]

    def test_values_a_column_cannot_hold_are_refused(self):
        for k, (col, sql, binds, code, back) in enumerate(CASES, 1):
            what = "%s = %s %r" % (col, sql, binds)
            _, err = self.c.query("INSERT INTO cc (k, %s) VALUES (%d, %s)" % (col, k, sql), binds)
            if code is not None:
                self.assertEqual(err and err[0], code, what)
                self.assertEqual(self.stored(k), [], what)
                # The same value in an UPDATE of a stored row, and through INSERT ... SELECT.
                _, err = self.c.query("INSERT INTO cc (k) VALUES (%d)" % k)
                self.assertIsNone(err, what)
                _, err = self.c.query("UPDATE cc SET %s = %s WHERE k = %d" % (col, sql, k), binds)
                self.assertEqual(err and err[0], code, "UPDATE " + what)
                _, err = self.c.query("INSERT INTO cc (k, %s) SELECT %d, %s" % (col, k + 1000, sql), binds)
                self.assertEqual(err and err[0], code, "INSERT SELECT " + what)
                self.assertEqual(self.stored(k + 1000), [], what)
            else:
                self.assertIsNone(err, what)
            # Whatever the table holds reads back.
            res, err = self.c.query("SELECT %s FROM cc WHERE k = %d" % (col, k), exact=True)
            self.assertIsNone(err, what)
            if code is None:
                self.assertEqual(res[0]["rows"], [[back]], what)

    def test_a_text_too_long_for_its_column_by_session_mode(self):
        ansi = self.logged_on(tmode="A")
        self.addCleanup(ansi.query, "ROLLBACK")   # runs before the connection closes
        for sql, binds in (("'abcdef'", None), ("?", [(448, "abcdef", 6)])):
            _, err = ansi.query("INSERT INTO cc (k, v) VALUES (1, %s)" % sql, binds)
            self.assertEqual(err and err[0], 3996, sql)
            ansi.query("COMMIT")
            self.assertEqual(self.stored(1), [])
            _, err = self.c.query("INSERT INTO cc (k, v, c) VALUES (2, %s, 'wxyz')" % sql, binds)
            self.assertIsNone(err, sql)
            self.assertEqual([r[9:11] for r in self.stored(2)], [["abcde", "wxy" + " " * 6]], sql)
            self.c.query("DELETE FROM cc")
        # UPDATE: refused in ANSI mode, cut in QUEL mode.
        self.c.query("INSERT INTO cc (k, v) VALUES (3, 'ab')")
        _, err = ansi.query("UPDATE cc SET v = v || 'cdefgh' WHERE k = 3")
        self.assertEqual(err and err[0], 3996)
        ansi.query("COMMIT")
        _, err = self.c.query("UPDATE cc SET v = v || 'cdefgh' WHERE k = 3")
        self.assertIsNone(err)
        res, _ = self.c.query("SELECT v FROM cc WHERE k = 3")
        self.assertEqual(res[0]["rows"], [["abcde"]])

    def test_lengths_count_utf16_units(self):
        # A character beyond U+FFFF takes two units of a VARCHAR's, a CHAR's or a CLOB's length and
        # of CHARACTER_LENGTH's count: too many are refused in ANSI mode (3996) and cut in QUEL mode,
        # never inside a character. (column, SQL text or bind values, refused in ANSI mode, what is
        # read back in QUEL mode (also in ANSI mode when not refused), its length)
        g, e = "\U0001F600", "\u00e9"
        cases = [("v5", "'%s'" % (g * 5), True, g * 2, 4), ("v5", [(448, g * 5, 20)], True, g * 2, 4),
                 ("v5", "'%sa'" % (g * 2), False, g * 2 + "a", 5), ("v5", "'aaaaa'", False, "aaaaa", 5),
                 # UTF-8 bytes bound into a character column: their text's units (SQLite keeps the
                 # bytes, which the functions measure as bytes)
                 ("v5", [(688, (g * 2 + "a").encode(), 9)], False, g * 2 + "a", None),
                 ("v5", [(688, (g * 5).encode(), 20)], True, g * 2, None),
                 ("v1", "'%s'" % g, True, "", 0), ("v1", "'a'", False, "a", 1),
                 # a CHAR(3)'s field: 3 units padded with blanks, then to 9 bytes
                 ("c3", "'%sa'" % g, False, g + "a" + " " * 4, None), ("c3", "'%s'" % (g * 2), True, g + " " * 5, None),
                 ("l10", "'%s'" % (g * 10), True, g * 5, 10), ("l10", "'%s'" % (g * 5), False, g * 5, 10),
                 ("l10", "'%s'" % ("a" * 11), True, "a" * 10, 10), ("l10", [(448, e * 10, 20)], False, e * 10, 10)]
        ansi = self.logged_on(tmode="A")
        self.addCleanup(ansi.query, "ROLLBACK")
        self.c.query("DROP TABLE cu")
        _, err = self.c.query("CREATE TABLE cu (k INTEGER, v5 VARCHAR(5), v1 VARCHAR(1), c3 CHAR(3), l10 CLOB(10))")
        self.assertIsNone(err)
        for k, (col, value, refused, back, units) in enumerate(cases):
            sql, binds = (value, None) if isinstance(value, str) else ("?", value)
            for conn, mode in ((ansi, "ANSI"), (self.c, "QUEL")):
                what = "%s %s = %s %r" % (mode, col, sql, binds)
                key = k * 2 + (mode == "QUEL")
                _, err = conn.query("INSERT INTO cu (k, %s) VALUES (%d, %s)" % (col, key, sql), binds)
                if conn is ansi:
                    conn.query("COMMIT")
                res, _ = self.c.query("SELECT %s, CHARACTER_LENGTH(%s), CHAR_LENGTH(%s), CHARACTERS(%s), LENGTH(%s) "
                                      "FROM cu WHERE k = %d" % ((col,) * 5 + (key,)))
                rows = res[0]["rows"]
                if mode == "ANSI" and refused:
                    self.assertEqual((err and err[0], rows), (3996, []), what)
                    continue
                self.assertIsNone(err, what)
                self.assertEqual(rows[0][0], back, what)
                if units is not None:
                    self.assertEqual(rows[0][1:], [units] * 4, what)

    def test_a_blob_is_held_to_its_length(self):
        # Bytes beyond a BLOB(n)'s n are refused in ANSI mode (3996) and cut in QUEL mode, as a
        # VARBYTE(n)'s are, written as a literal, bound, or by an UPDATE. (SQL text or bind values,
        # refused in ANSI mode, what is read back)
        cases = [("X'010203'", False, b"\x01\x02\x03"), ("X'01020304'", True, b"\x01\x02\x03"),
                 ([(688, b"\xff" * 3, 3)], False, b"\xff" * 3), ([(688, b"\xff" * 9, 9)], True, b"\xff" * 3),
                 ([(688, b"", 0)], False, b"")]
        ansi = self.logged_on(tmode="A")
        self.addCleanup(ansi.query, "ROLLBACK")
        self.c.query("DROP TABLE cb")
        _, err = self.c.query("CREATE TABLE cb (k INTEGER, b BLOB(3), y VARBYTE(3))")
        self.assertIsNone(err)
        for k, (value, refused, back) in enumerate(cases):
            sql, binds = (value, None) if isinstance(value, str) else ("?", value)
            for conn, mode in ((ansi, "ANSI"), (self.c, "QUEL")):
                what = "%s b = %s %r" % (mode, sql, binds)
                key = k * 2 + (mode == "QUEL")
                _, err = conn.query("INSERT INTO cb (k, b) VALUES (%d, %s)" % (key, sql), binds)
                _, err_update = conn.query("UPDATE cb SET y = b, b = %s WHERE k = %d" % (sql, key), binds)
                if conn is ansi:
                    conn.query("COMMIT")
                res, _ = self.c.query("SELECT b FROM cb WHERE k = %d" % key)
                rows = res[0]["rows"]
                if mode == "ANSI" and refused:
                    self.assertEqual((err and err[0], rows), (3996, []), what)
                    continue
                self.assertEqual((err, err_update), (None, None), what)
                self.assertEqual(rows, [[back]], what)

    def test_a_value_cast_to_number_is_exact(self):
        for sql, want in (("CAST('1234567890123456789012345678.9' AS NUMBER)",
                           decimal.Decimal("1234567890123456789012345678.9")),
                          ("CAST(1234567890123456789012345678.9 AS NUMBER(38,2))",
                           decimal.Decimal("1234567890123456789012345678.90")),
                          ("CAST('1e-130' AS NUMBER)", decimal.Decimal("1e-130"))):
            res, err = self.c.query("SELECT %s AS x" % sql, exact=True)
            self.assertIsNone(err, sql)
            self.assertEqual((res[0]["columns"][0][1], res[0]["rows"]), (604, [[want]]), sql)
            self.c.query("DELETE FROM cc")
            _, err = self.c.query("INSERT INTO cc (k, n) VALUES (1, %s)" % sql)
            self.assertIsNone(err, sql)
            self.assertEqual(self.c.query("SELECT n FROM cc", exact=True)[0][0]["rows"], [[want]], sql)
        _, err = self.c.query("SELECT CAST('1e126' AS NUMBER) AS x")
        self.assertEqual(err and err[0], 2616)

    def test_a_table_made_anew_is_read_with_its_new_column_types(self):
        # A second session's statement is prepared again at its first step
        # once the schema changed: its columns are the new table's.
        other = self.logged_on()
        self.c.query("CREATE TABLE anew (v DECIMAL(10,2))")
        self.c.query("INSERT INTO anew VALUES (12.50)")
        res, _ = other.query("SELECT v FROM anew")
        self.assertEqual(res[0]["columns"][0][1], 484)
        self.c.query("DROP TABLE anew")
        self.c.query("CREATE TABLE anew (v FLOAT)")
        self.c.query("INSERT INTO anew VALUES (5e-324)")
        res, err = other.query("SELECT v FROM anew")
        self.assertIsNone(err)
        self.assertEqual((res[0]["columns"][0][1], res[0]["rows"]), (480, [[5e-324]]))
