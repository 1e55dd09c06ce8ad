"""DECIMAL values kept exactly: stored as their column keeps them, read back, summed and averaged
exactly, compared by number, and refused when too wide for their column, on the INSERT road (bind
values, batches, literals) and on the load road (DECIMAL and text fields)."""
import decimal
import struct
import unittest

from support import ServerCase
from test_rushfill import LoadCase, T

D = decimal.Decimal
EXACT = decimal.Context(prec=100)

# Rows (k, DECIMAL(18,2), DECIMAL(18,4), DECIMAL(38,6)): 15 to 18 digits, 38 digits, negative values.
COLUMNS = ((18, 2), (18, 4), (38, 6))
ROWS = [(1, "99999999999999.99", "99999999999999.9999", "12345678901234567890123456789012.123456"),
        (2, "-12345678901234.56", "-12345678901234.5678", "-99999999999999999999999999999999.999999"),
        (3, "9999999999999999.99", "-99999999999999.9999", "0.000001"),
        (4, "-1234567890123.45", "1234567890123.4567", "-0.000001")]


def total(values):
    with decimal.localcontext(EXACT):
        return sum((D(v) for v in values), D(0))


def binds(row):
    return [(496, row[0], 4)] + [(484, D(v), ps) for v, ps in zip(row[1:], COLUMNS)]


class InsertRoadTest(ServerCase):
    def create(self, c, table, columns="k INTEGER, a DECIMAL(18,2), b DECIMAL(18,4), c DECIMAL(38,6)"):
        self.assertIsNone(c.query("CREATE TABLE %s (%s)" % (table, columns))[1])

    def test_values_round_trip_and_sum_exactly(self):
        c = self.logged_on()
        roads = {
            "bind": lambda t: [c.query("INSERT INTO %s VALUES (?, ?, ?, ?)" % t, binds(r)) for r in ROWS],
            "batch": lambda t: [c.query("INSERT INTO %s VALUES (?, ?, ?, ?)" % t, [binds(r) for r in ROWS])],
            "literal": lambda t: [c.query("INSERT INTO %s VALUES (%s)" % (t, ", ".join(map(str, r)))) for r in ROWS],
        }
        for road, insert in roads.items():
            with self.subTest(road=road):
                table = "dx_" + road
                self.create(c, table)
                errors = [err for _, err in insert(table)]
                self.assertEqual(errors, [None] * len(errors))
                res, err = c.query("SELECT k, a, b, c FROM %s ORDER BY k" % table, exact=True)
                self.assertIsNone(err)
                self.assertEqual(res[0]["rows"], [[r[0]] + [D(v) for v in r[1:]] for r in ROWS])
                res, err = c.query("SELECT SUM(a), SUM(b), SUM(c), AVG(a), AVG(b), SUM(k) FROM %s" % table,
                                   exact=True)
                self.assertIsNone(err)
                self.assertEqual([col[1:5] for col in res[0]["columns"]],
                                 [(484, 16, 38, 2), (484, 16, 38, 4), (484, 16, 38, 6), (484, 16, 38, 2),
                                  (484, 16, 38, 4), (496, 4, 0, 0)])
                sums = [total(r[i] for r in ROWS) for i in (1, 2, 3)]
                avgs = [(sums[i] / len(ROWS)).quantize(D(1).scaleb(-COLUMNS[i][1]), context=EXACT) for i in (0, 1)]
                self.assertEqual(res[0]["rows"], [sums + avgs + [10]])
                res, err = c.query('SELECT SUM(x.a), AVG("b") FROM %s x' % table, exact=True)
                self.assertEqual(res[0]["rows"], [sums[:1] + avgs[1:]], err)

    def test_values_are_kept_at_their_columns_scale(self):
        c = self.logged_on()
        self.create(c, "dsc", "k INTEGER, d DECIMAL(5,2)")
        for k, value, desc in ((1, "1.5", (2, 1)), (2, "1.255", (4, 3)), (3, "1.245", (4, 3)), (4, "-7", (1, 0))):
            self.assertIsNone(c.query("INSERT INTO dsc VALUES (?, ?)", [(496, k, 4), (484, D(value), desc)])[1])
        self.assertIsNone(c.query("INSERT INTO dsc VALUES (5, 2), (6, -0.125)")[1])
        self.assertIsNone(c.query("INSERT INTO dsc (d, k) VALUES (0.135, 7)")[1])
        res, _ = c.query("SELECT k, d, CAST(d AS VARCHAR(10)) FROM dsc ORDER BY k", exact=True)
        want = ["1.50", "1.26", "1.24", "-7.00", "2.00", "-0.12", "0.14"]
        self.assertEqual(res[0]["rows"], [[k + 1, D(v), v] for k, v in enumerate(want)])
        res, _ = c.query("SELECT SUM(d), AVG(d) FROM dsc", exact=True)
        self.assertEqual(res[0]["rows"], [[total(want), (total(want) / len(want)).quantize(D("0.01"))]])

    def test_a_value_too_wide_for_its_column_is_refused(self):
        c = self.logged_on()
        self.create(c, "dw", "k INTEGER, d DECIMAL(12,2)")
        self.assertIsNone(c.query("INSERT INTO dw VALUES (1, 9999999999.99)")[1])
        cases = [("INSERT INTO dw VALUES (?, ?)", [(496, 2, 4), (484, D("12345678901234.5"), (15, 1))], 2616),
                 ("INSERT INTO dw VALUES (2, 12345678901234.5)", None, 2616),
                 ("INSERT INTO dw VALUES (2, -9999999999.995)", None, 2616),     # rounds to 11 digits
                 ("INSERT INTO dw SELECT 2, 1e11", None, 2616),
                 ("UPDATE dw SET d = d * 100", None, 2616),
                 ("INSERT INTO dw VALUES (2, 'x12')", None, 2620)]
        for text, values, code in cases:
            with self.subTest(text=text):
                res, err = c.query(text, values)
                self.assertEqual(err[0] if err else None, code, err)
        batch = [[(496, 3, 4), (484, D("1.25"), (14, 2))], [(496, 4, 4), (484, D("123456789012.5"), (14, 2))]]
        self.assertEqual(c.query("INSERT INTO dw VALUES (?, ?)", batch)[1][0], 2616)
        res, err = c.query("SELECT k, d FROM dw", exact=True)
        self.assertIsNone(err)
        self.assertEqual(res[0]["rows"], [[1, D("9999999999.99")]])

    def test_values_compare_by_number(self):
        c = self.logged_on()
        self.create(c, "dcmp", "k INTEGER, d DECIMAL(18,2)")
        values = ["10.25", "9.5", "-3", "100", "99999999999999.99", "99999999999999.98"]
        for k, v in enumerate(values, 1):
            c.query("INSERT INTO dcmp VALUES (?, ?)", [(496, k, 4), (484, D(v), (18, 2))])
        for query, want in (("SELECT k FROM dcmp ORDER BY d", [[3], [2], [1], [4], [6], [5]]),
                            ("SELECT k FROM dcmp WHERE d > 9.99 AND d < 100 ORDER BY k", [[1]]),
                            ("SELECT k FROM dcmp WHERE d = 10.250", [[1]]),
                            ("SELECT k FROM dcmp WHERE d = 99999999999999.99", [[5]]),
                            ("SELECT COUNT(*) FROM dcmp GROUP BY d HAVING d = 100", [[1]]),
                            ("SELECT MIN(d), MAX(d) FROM dcmp", [["-3.00", "99999999999999.99"]])):
            with self.subTest(query=query):
                res, err = c.query(query, exact=True)
                self.assertIsNone(err)
                self.assertEqual([[str(v) for v in r] for r in res[0]["rows"]], [[str(v) for v in r] for r in want])
        res, _ = c.query("SELECT MIN(d), MAX(d) FROM dcmp", exact=True)
        self.assertEqual([col[1] for col in res[0]["columns"]], [484, 484])     # DECIMAL answers, not text

    def test_numbers_a_double_cannot_hold_stay_exact_in_request_text(self):
        c = self.logged_on()
        self.create(c, "dlit", "k INTEGER, d DECIMAL(18,2)")
        self.assertIsNone(c.query("INSERT INTO dlit VALUES (1, 0)")[1])
        self.assertIsNone(c.query("UPDATE dlit SET d = -9999999999999999.99 WHERE k = 1")[1])
        res, err = c.query("SELECT d, 3.14159265358979323, 1.5 FROM dlit WHERE d = -9999999999999999.99",
                           exact=True)
        self.assertIsNone(err)
        self.assertEqual([col[1:5] for col in res[0]["columns"]], [(484, 8, 18, 2), (484, 16, 38, 17), (480, 8, 0, 0)])
        self.assertEqual(res[0]["rows"], [[D("-9999999999999999.99"), D("3.14159265358979323"), 1.5]])


def load_row(k, d2, d4, d38, w, rn):
    """A row of the USING layout below: INTEGER, DECIMAL(18,2), DECIMAL(18,4), DECIMAL(38,10) (all
    unscaled), VARCHAR, the row number."""
    wb = w.encode()
    return (b"\x00" + struct.pack(">iqq", k, d2, d4) + d38.to_bytes(16, "big", signed=True) +
            struct.pack(">H", len(wb)) + wb + struct.pack(">I", rn))


class LoadRoadTest(LoadCase):
    def test_loaded_values_are_exact_and_too_wide_rows_go_to_error_table_1(self):
        using = ('USING "F_k" (INTEGER), "F_a" (DECIMAL(18,2)), "F_b" (DECIMAL(18,4)), "F_c" (DECIMAL(38,10)), '
                 '"F_w" (VARCHAR(40)), "RowNumber" (INTEGER) INSERT INTO "dl" ( "k", "a", "b", "c", "w" ) '
                 'VALUES ( :"F_k", :"F_a", :"F_b", :"F_c", :"F_w" )')
        app, ctl, qsql, loads = self.open_load(
            "dl", sessions=1, using=using,
            create="k INTEGER, a DECIMAL(18,2), b DECIMAL(18,4), c DECIMAL(38,10), w DECIMAL(12,2)")
        c38 = 12345678901234567890123456789012345678
        rows = [load_row(1, 999999999999999999, -999999999999999999, c38, "-1234567890.125", 1),
                load_row(2, -1234567890123456, 12345678901234567, -c38, " 99999999.5", 2),
                load_row(3, 1, 1, 1, "12345678901234.5", 3),
                load_row(4, 1, 1, 1, "1.2.3", 4)]
        self.assertEqual(self.send(loads[0], rows), 2)
        self.assertEqual(self.end(ctl), 2)
        want = [[1, "9999999999999999.99", "-99999999999999.9999", "1234567890123456789012345678.9012345678",
                 "-1234567890.12"],
                [2, "-12345678901234.56", "1234567890123.4567", "-1234567890123456789012345678.9012345678",
                 "99999999.50"]]
        res, err = app.query("SELECT k, a, b, c, w FROM dl ORDER BY k", exact=True)
        self.assertIsNone(err)
        self.assertEqual(res[0]["rows"], [[r[0]] + [D(v) for v in r[1:]] for r in want])
        res, _ = app.query("SELECT SUM(a), SUM(b), SUM(c), SUM(w) FROM dl", exact=True)
        self.assertEqual(res[0]["rows"], [[total(r[i] for r in want) for i in range(1, 5)]])
        res, _ = app.query("SELECT ErrorCode, ErrorFieldName, DataParcel FROM dl_ERR_1 ORDER BY ErrorCode")
        self.assertEqual(res[0]["rows"], [[2616, "F_w", rows[2]], [2679, "F_w", rows[3]]])


if __name__ == "__main__":
    unittest.main()
