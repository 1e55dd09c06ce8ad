"""What the data-file roads of a client need of the server: the names of a prepared INSERT's
parameters, large-object locators, and the unfinished answers of other open requests."""
import struct
import unittest

from support import ServerCase
import client as cl


def param_items(r):
    """(name, cooked type, table) of each parameter item of the statement information."""
    body = dict(r.parcels)[169]
    pos, out = 0, []
    while pos < len(body):
        layout, content, n = struct.unpack_from(">HHH", body, pos)
        item = body[pos + 6:pos + 6 + n]
        pos += 6 + n
        if layout != 1 or content != 1:
            continue
        texts, p = [], 0
        for _ in range(3):
            ln = struct.unpack_from(">H", item, p)[0]
            texts.append(item[p + 2:p + 2 + ln].decode())
            p += 2 + ln
        # position, AS name, title, format, default: then six flags, then the type
        p += 2
        for _ in range(4):
            ln = struct.unpack_from(">H", item, p)[0]
            p += 2 + ln
        p += 6
        raw = struct.unpack_from(">H", item, p)[0]
        out.append((texts[2], raw & ~3, texts[1]))
    return out


def lob_start(c, text, binds_parcels=(), select="L", limit=1048500):
    """A Start in large-object mode with the given selection option."""
    opts = bytearray(b"M" + b"B" + select.encode() + b"L" + bytes(6))
    opts[4] = ord("Y")
    opts[6], opts[7] = ord("Y"), 0x26
    parcels = [cl.parcel(85, bytes(opts)), cl.parcel(69, text.encode())]
    parcels.extend(binds_parcels)
    parcels.append(cl.parcel(153, struct.pack(">I", limit)))
    c.request += 1
    return c.exchange(5, parcels, request=c.request)


def locator_binds(raw, cooked=424):
    desc = cl.parcel(71, struct.pack(">HHH", 1, cooked + 1, len(raw)))
    data = cl.parcel(68, b"\x00" + struct.pack(">H", len(raw)) + raw)
    return [desc, data]


def column_types(r):
    """The cooked types of the result columns of a wide PREPINFO parcel (large-object mode)."""
    body = dict(r.parcels)[125]
    count = struct.unpack_from(">H", body, 10)[0]
    pos, out = 12, []
    for _ in range(count):
        raw = struct.unpack_from(">H", body, pos)[0]
        out.append((raw - 500 if raw >= 900 else raw) & ~3)
        pos += 2 + 8 + 2
        for _ in range(3):
            pos += 2 + struct.unpack_from(">H", body, pos)[0]
    return out


def records(r):
    return [b for f, b in r.parcels if f == 10]


class FileRoadTest(ServerCase):
    def test_parameters_of_a_prepared_insert_are_named(self):
        c = self.logged_on()
        c.query('CREATE TABLE pt (id INTEGER, "Na me" VARCHAR(20), amt DECIMAL(9,2))')
        cases = [("INSERT INTO pt (amt, id) VALUES (?, ? + 1)", [("amt", 484), ("id", 496)]),
                 ('INSERT INTO pt ("Na me", ID) VALUES (?, ?)', [("Na me", 448), ("id", 496)]),
                 ("INSERT INTO pt VALUES (?, 'x', ?)", [("id", 496), ("amt", 484)]),
                 ("INSERT INTO pt VALUES ('?', ?, ?)", [("Na me", 448), ("amt", 484)]),
                 ("SELECT id FROM pt WHERE id = ?", [("", 448)])]
        for text, want in cases:
            with self.subTest(text=text):
                r = c.start(text, rpo="S", want_sip=True)
                self.assertIsNone(r.first_error())
                got = param_items(r)
                self.assertEqual([(n, t) for n, t, _ in got], want)
                if text.startswith("INSERT"):
                    self.assertEqual({tb for _, _, tb in got}, {"pt"})
        # nothing was executed
        res, _ = c.query("SELECT COUNT(*) FROM pt")
        self.assertEqual(res[0]["rows"], [[0]])

    def test_large_objects_by_locator(self):
        c = self.logged_on()
        c.query("CREATE TABLE lo (id INTEGER, doc CLOB, bin BLOB)")
        c.query("INSERT INTO lo VALUES (1, 'first text', X'0102'), (2, NULL, NULL)")
        r = lob_start(c, "SELECT id, doc, bin FROM lo ORDER BY id")
        self.assertIsNone(r.first_error())
        self.assertEqual(column_types(r), [496, 424, 408])
        first = records(r)[0]
        clob = first[1 + 4 + 2:1 + 4 + 2 + 16]
        self.assertEqual(len(clob), 16)
        # Inline when the request does not ask for locators.
        inline = lob_start(c, "SELECT doc FROM lo WHERE id = 1", select="I")
        self.assertEqual(column_types(inline), [448])
        # A bound locator stands for its object.
        res = lob_start(c, "SELECT ?", locator_binds(clob), select="I")
        self.assertIsNone(res.first_error())
        self.assertIn(b"first text", records(res)[0])
        bad = lob_start(c, "SELECT ?", locator_binds(b"QMLO" + bytes(12)), select="I")
        self.assertEqual(bad.first_error()[0], 2620)

    def test_unfinished_answer_survives_another_request(self):
        c = self.logged_on()
        c.query("CREATE TABLE big (v VARCHAR(100))")
        c.query("INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                "SELECT printf('%.*c', 90, 'v') FROM n")
        first = c.start("SELECT v FROM big", limit=2000)
        outer = c.request
        self.assertNotIn(12, first.flavors)
        res, err = c.query("SELECT COUNT(*) FROM big")
        self.assertIsNone(err)
        self.assertEqual(res[0]["rows"], [[200]])
        n = len(records(first))
        for _ in range(100):
            more = c.cont(limit=2000, request=outer)
            self.assertIsNone(more.first_error())
            n += len(records(more))
            if 12 in more.flavors:
                break
        self.assertEqual(n, 200)


if __name__ == "__main__":
    unittest.main()
