"""Procedure definitions in passes (MULTITSR, SPOPTIONS), reassembly, and the 5526 switch."""
import struct
import unittest

from support import ServerCase
import client as cl


def body(name, n, filler="x"):
    head = "CREATE PROCEDURE %s () BEGIN /* " % name
    tail = " */ END;"
    return head + filler * ((n - len(head.encode()) - len(tail)) // len(filler.encode())) + tail


class SegmentTest(unittest.TestCase):
    def test_cuts(self):
        cases = [  # (text bytes, expected segment sizes)
            (b"a" * 1000, [1000]),
            (b"a" * 999500, [999500]),
            (b"a" * 999501, [999496, 5]),
            (b"a" * 2000000, [999496, 999496, 1008]),
            # a character on the cut at 999496 stays whole in the first segment
            (b"a" * 999495 + "\u20ac".encode() + b"b" * 10, [999498, 10]),
            # one straddling the 999500 limit goes whole into the next segment
            (b"a" * 999498 + "\u20ac".encode() + b"b" * 10, [999496, 15]),
        ]
        for raw, sizes in cases:
            segs = cl.procedure_segments(raw)
            self.assertEqual([len(x) for x in segs], sizes)
            self.assertEqual(b"".join(segs), raw)


class ProcedureTest(ServerCase):
    def stored(self, c, name):
        res, err = c.query("SELECT kind, LENGTH(CAST(body AS BLOB)), spl FROM qm_procedures WHERE name = '%s'" % name)
        self.assertIsNone(err)
        return res[0]["rows"]

    def test_passes_are_reassembled(self):
        c = self.logged_on(tls=True)   # the transcript then holds the messages in clear
        for name, size, spl, passes, long_header in [("p_short", 1000, False, 1, False),
                                                    ("p_long", 70000, True, 1, True),
                                                    ("p_three", 2000000, False, 3, True)]:
            text = body(name, size, "\u00e9")
            answers = c.create_procedure(text, spl=spl)
            self.assertEqual(len(answers), passes)
            outs = [m for d, m in c.transcript if d == "out"][-passes:]
            for i, (msg, r) in enumerate(zip(outs, answers), 1):
                self.assertIsNone(r.first_error(), r.first_error())
                self.assertEqual(r.flavors, [8, 12])
                self.assertEqual(struct.unpack_from(">H", r.parcels[0][1], 10)[0], 104)
                first = msg[52:60]
                if long_header:
                    self.assertEqual(struct.unpack(">HHI", first), (0x8080, 0, 11))
                    tsr = msg[60:63]
                else:
                    self.assertEqual(first[:4].hex(), "00800007")
                    tsr = msg[56:59]
                self.assertEqual(tsr, struct.pack(">HB", i, i == passes))
                flavors = [f for f, _ in cl.parcels_of(msg)]
                self.assertEqual(flavors, [128, 85, 69, 129, 153] if i == 1 else [128, 69, 153])
            self.assertEqual(self.stored(c, name), [["CREATE", len(text.encode()), "Y" if spl else "N"]])
        self.assertEqual(c.create_procedure(body("p_short", 500))[0].first_error()[0], 3803)
        text = body("p_short", 500).replace("CREATE", "replace", 1)
        r = c.create_procedure(text)[0]
        self.assertEqual(struct.unpack_from(">H", r.parcels[0][1], 10)[0], 107)
        self.assertEqual(self.stored(c, "p_short"), [["REPLACE", len(text), "N"]])

    def test_closing_pass_and_bad_passes(self):
        c = self.logged_on()
        answers = c.create_procedure(body("p_cancel", 1500000), cancel_after=1)
        self.assertIsNone(answers[0].first_error())
        self.assertEqual(answers[1].first_error()[0], 3110)
        self.assertEqual(self.stored(c, "p_cancel"), [])
        cases = [  # (passes as (segment, number, last, spl parcel)), expected code
            ([(b"CREATE PROCEDURE q1() BEGIN END;", 2, True)], 8052),                       # no pass 1
            ([(b"CREATE PROCEDURE q2() BEGIN ", 1, False), (b"END;", 3, True)], 8052),      # pass skipped
            ([(b"CREATE MACRO q3 AS (SELECT 1;);", 1, True)], 3706),                         # not a procedure
            ([(b"CREATE PROCEDURE q4() BEGIN \xff END;", 1, True)], 2620),                   # not UTF-8
        ]
        for passes, code in cases:
            for seg, n, last in passes:
                r = c.procedure_pass(seg, n, last, False)
            self.assertEqual(r.first_error()[0], code, passes)
        # parameter values are refused
        desc, data = cl.encode_bind([(496, 1, 4)])
        c.request += 1
        r = c.exchange(5, [cl.parcel(128, b"\x00\x01\x01"), cl.parcel(85, b"IE" + bytes(8)),
                           cl.parcel(69, b"CREATE PROCEDURE q5() BEGIN END;"), cl.parcel(129, b"NN"), desc, data],
                       request=c.request)
        self.assertEqual(r.first_error()[0], 3939)
        self.assertEqual(c.query("SELECT 1")[0][0]["rows"], [[1]])   # the session goes on


class Procedure5526Test(ServerCase):
    server_kwargs = {"faults": ["procedure-5526=2"]}

    def test_warning_on_the_chosen_pass(self):
        c = self.logged_on()
        answers = c.create_procedure(body("p_warn", 2000000))
        self.assertEqual(len(answers), 2)
        self.assertEqual(struct.unpack_from(">H", answers[1].parcels[0][1], 6)[0], 5526)
        res, err = c.query("SELECT COUNT(*) FROM qm_procedures")
        self.assertEqual(res[0]["rows"], [[0]])


if __name__ == "__main__":
    unittest.main()
