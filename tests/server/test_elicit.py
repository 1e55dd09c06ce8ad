"""Elicited large objects and files: the elicit requests, chunks, acknowledgements, cancellation."""
import os
import shutil
import struct
import tempfile

from support import ServerCase
import client as cl


def deferred_binds(*values):
    """Description and data parcels of deferred values [(cooked type, token)]."""
    desc = struct.pack(">H", len(values)) + b"".join(struct.pack(">HH", t + 1, 4) for t, _ in values)
    ind = bytes((len(values) - 1) // 8 + 1)
    return [cl.parcel(71, desc), cl.parcel(68, ind + b"".join(struct.pack(">i", k) for _, k in values))]


class ElicitDataTest(ServerCase):
    def insert(self, c, table, values):
        c.query("CREATE TABLE %s (a, b)" % table)
        return c.start("INSERT INTO %s VALUES (?, ?)" % table, extra=deferred_binds(*values))

    def rows(self, c, table):
        res, err = c.query("SELECT a, b FROM %s" % table)
        self.assertIsNone(err)
        return res[0]["rows"]

    def test_objects_in_chunks(self):
        c = self.logged_on(tls=True)
        lob, clob = bytes(range(10)), "h\u00e9llo w\u00f6rld"
        r = self.insert(c, "ed1", [(404, 1), (420, 2)])
        self.assertEqual(r.parcels, [(150, struct.pack(">i", 1))])
        self.assertEqual(r.header["request"], c.request)
        r, sent = c.serve_elicits(r, {1: lob, 2: clob.encode()}, chunk=4)
        self.assertIsNone(r.first_error(), r.first_error())
        self.assertEqual([len(x) for x in sent], [12, 4, 2, 12, 4, 4, 1])   # 10 bytes: 4, 4, 2 (+8 zeros); 13
        out = [m for d, m in c.transcript if d == "out"][-7:]
        ins = [m for d, m in c.transcript if d == "in"][-7:]
        for i, (m, a) in enumerate(zip(out, ins)):
            h = cl.header_fields(m)
            self.assertEqual((m[1], h["kind"], h["request"], h["cd_len"]), (2, 13, c.request, 0))
            last = i in (2, 6)
            self.assertEqual([f for f, _ in cl.parcels_of(m)], [140, 141] if last else [140])
            if not last:
                self.assertEqual(cl.parcels_of(a), [(152, b"")])
        self.assertEqual(out[0][52:68], bytes.fromhex("008c0010" "0000000000000000") + lob[:4])
        self.assertEqual(self.rows(c, "ed1"), [[lob, clob]])

    def test_empty_and_unknown_objects(self):
        c = self.logged_on()
        r, sent = c.serve_elicits(self.insert(c, "ed2", [(404, 7), (404, 8)]), {7: b""})
        self.assertEqual(sent, [bytes(8), bytes(8)])   # an empty object: the 8 zeros and the end parcel
        self.assertIsNone(r.first_error())
        self.assertEqual(self.rows(c, "ed2"), [[b"", b""]])
        r = c.start("QM_ELICIT_DATA 42 INTO ed3")
        self.assertEqual(r.parcels, [(150, struct.pack(">i", 42))])
        r, _ = c.serve_elicits(r, {42: b"abcdef"}, chunk=3)
        self.assertIsNone(r.first_error())
        self.assertEqual(c.query("SELECT b FROM ed3")[0][0]["rows"], [[b"abcdef"]])

    def test_bad_elicit_answers(self):
        c = self.logged_on()
        cases = [  # (Elicit parcels, expected code)
            ([cl.parcel(140, b"\x01" * 8 + b"x"), cl.parcel(141)], 8052),     # no 8-zero prefix
            ([cl.parcel(141)], 8052),                                         # end without data
            ([cl.parcel(140, bytes(8)), cl.parcel(141), cl.parcel(32)], 8052),
        ]
        for parcels, code in cases:
            r = c.start("QM_ELICIT_DATA 1 INTO ed4")
            self.assertEqual(r.flavors, [150])
            r = c.exchange(13, parcels, request=c.request, klass=2)
            self.assertEqual(r.first_error()[0], code)
        r = c.exchange(13, [cl.parcel(140, bytes(8)), cl.parcel(141)], request=c.request, klass=2)
        self.assertEqual(r.first_error()[0], 8052)   # nothing is being elicited
        asked = c.start("QM_ELICIT_DATA 1 INTO ed4")
        r = c.exchange(13, [cl.parcel(140, bytes(8)), cl.parcel(141)], request=c.request + 3, klass=2)
        self.assertEqual((r.first_error()[0], r.header["request"]), (8052, c.request + 3))
        r, _ = c.serve_elicits(asked, {1: b"ok"})
        self.assertIsNone(r.first_error())   # the elicit exchange still goes on for the right request
        self.assertEqual(c.query("SELECT b FROM ed4")[0][0]["rows"], [[b"ok"]])

    def test_cancel_before_first_chunk(self):
        c = self.logged_on()
        r = self.insert(c, "ed5", [(404, 1), (404, 2)])
        self.assertEqual(r.flavors, [150])
        r = c.exchange(7, [cl.parcel(40)], request=c.request)    # unconditional abort, same request number
        self.assertEqual((r.first_error()[0], r.header["request"]), (3110, c.request))
        self.assertEqual(self.rows(c, "ed5"), [])


class ElicitNoAckTest(ServerCase):
    server_kwargs = {"faults": ["elicit-no-ack", "elicit-delay=20"]}

    def test_chunk_not_acknowledged(self):
        c = self.logged_on()
        r = c.start("QM_ELICIT_DATA 1 INTO en1")
        r, sent = c.serve_elicits(r, {1: b"0123456789"}, chunk=4)
        self.assertEqual(len(sent), 1)
        self.assertEqual(r.flavors, [32])   # a driver reports 331 here
        c.abort()


class ElicitFileTest(ServerCase):
    def test_files(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d, True)
        name = os.path.join(d, "it's.bin")
        with open(name, "wb") as f:
            f.write(b"0123456789")
        c = self.logged_on(tls=True)
        quoted = name.replace("'", "''")
        cases = [  # (statement, expected stored bytes, expected chunk sizes)
            ("QM_ELICIT_FILE '%s' INTO ef1" % quoted, b"0123456789", [4, 4, 2]),
            ("QM_ELICIT_FILE '%s' INTO ef1" % os.path.join(d, "missing"), b"", [0]),
            # the name is not in the request text: a careful client sends nothing of it
            ("QM_ELICIT_FILE HEX '%s' INTO ef1" % name.encode().hex(), b"", [0]),
        ]
        for stmt, stored, sizes in cases:
            r = c.start(stmt)
            self.assertEqual(r.flavors, [151])
            b = r.parcels[0][1]
            self.assertEqual(b[:4], bytes(4))
            self.assertIn(b[6:].decode(), (name, os.path.join(d, "missing")))
            self.assertEqual(struct.unpack_from(">H", b, 4)[0], len(b) - 6)
            r, sent = c.serve_elicits(r, chunk=4)
            self.assertIsNone(r.first_error())
            self.assertEqual([len(x) for x in sent], sizes)
            res, err = c.query("SELECT b FROM ef1 WHERE rowid = (SELECT MAX(rowid) FROM ef1)")
            self.assertEqual(res[0]["rows"], [[stored]])
