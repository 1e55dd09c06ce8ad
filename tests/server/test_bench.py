"""Benchmark modes: the bench replay schema (generated, repeated, read from a file) and the sink."""
import os
import struct
import tempfile
import unittest

from support import ServerCase
import client as cl
from quel import datatypes as ty
from quel import replay
from quel import wire


class BenchRecordTest(unittest.TestCase):
    def test_fast_records_match_the_generic_encoder(self):
        for i in (0, 1, 9, 19, 39, 99, 3651, 86399, 123456, 10 ** 7, 10 ** 12):
            self.assertEqual(replay.bench_record(i),
                             wire.parcel(wire.PCLRECORD, ty.encode_record(replay.BENCH_SCHEMA, replay.bench_row(i))), i)

    def test_cursor_slices_hold_whole_records_and_repeat_the_block(self):
        rp = replay.BenchReplay(10, block=4)
        for limit in (1, 100, 300, 100000):
            cur = rp.cursor("SELECT 1 /* REPLAY_ROWS=10 */")
            blob = b""
            while not cur.done():
                body = cur.next_body(limit)
                self.assertTrue(body)
                blob += body
            parcels = cl.parcels_of(blob, 0)
            recs = [b for f, b in parcels if f == wire.PCLRECORD]
            self.assertEqual(len(recs), 10, limit)
            self.assertEqual([f for f, _ in parcels][-2:], [wire.PCLENDSTATEMENT, wire.PCLENDREQUEST])
            self.assertEqual(recs[5], recs[1])   # row 5 repeats row 1 of the 4-row block
            self.assertEqual(wire.parcel(wire.PCLRECORD, recs[3]), replay.bench_record(3))

    def test_cached_answers_replay_the_same_bodies(self):
        def bodies(rp, limit):
            cur = rp.cursor("SELECT 1 /* REPLAY_ROWS=10 */")
            out = []
            while not cur.done():
                out.append(cur.next_body(limit))
            return out
        plain = replay.BenchReplay(10, block=4)
        cached = replay.BenchReplay(10, block=4, cache=True)
        for limit in (100, 300, 100, 300):   # the second round is served from the cache
            self.assertEqual(bodies(cached, limit), bodies(plain, limit), limit)
        self.assertGreater(len(cached.cache), 0)
        small = replay.BenchReplay(10, block=4, cache=True)
        small.CACHE_BYTES = 200   # past the budget bodies are built each time, and still right
        for _ in range(2):
            self.assertEqual(bodies(small, 100), bodies(plain, 100))
        self.assertLessEqual(small.cached_bytes, 200)

    def test_wide_schema(self):
        for i in (0, 1, 25, 8191, 8192, 8192 * 3 + 5):
            rec = replay.wide_record(i)
            self.assertEqual(rec, wire.parcel(wire.PCLRECORD, ty.encode_record(
                replay.WIDE_SCHEMA, [replay.wide_value(i, j).decode() for j in range(10)])), i)
            self.assertTrue(all(100 <= len(replay.wide_value(i, j)) <= 200 for j in range(10)))
        self.assertEqual(replay.wide_record(8192 + 7), replay.wide_record(7))
        rp = replay.BenchReplay(5, block=4, cache=True)
        for _ in range(2):   # the second answer comes from the cache
            cur = rp.cursor("select * from WIDE /* REPLAY_ROWS=9000 */")
            blob = b""
            while not cur.done():
                blob += cur.next_body(65000)
            parcels = cl.parcels_of(blob, 0)
            recs = [wire.parcel(f, b) for f, b in parcels if f == wire.PCLRECORD]
            self.assertEqual(len(recs), 9000)
            self.assertEqual(recs[8192 + 3], replay.wide_record(3))
            self.assertEqual(recs[8191], replay.wide_record(8191))
        # the bench rows of the same replay are unchanged beside it
        cur = rp.cursor("SELECT * FROM bench /* REPLAY_ROWS=2 */")
        self.assertIn(replay.bench_record(1), cur.next_body(65000))

    def test_row_count_from_the_request_text(self):
        rp = replay.BenchReplay(7, block=4)
        self.assertEqual(rp.rows_for("SELECT * FROM t"), 7)
        self.assertEqual(rp.rows_for("SELECT * FROM t -- replay_rows = 12"), 12)
        self.assertEqual(rp.rows_for("SELECT 1 /* REPLAY_ROWS=%d */" % 10 ** 12), replay.BenchReplay.MAX_ROWS)

    def test_record_file(self):
        with tempfile.TemporaryDirectory() as d:
            good = os.path.join(d, "good")
            with open(good, "wb") as f:
                f.write(b"".join(replay.bench_record(i) for i in range(3)))
            rp = replay.BenchReplay(5, path=good)
            self.assertEqual(rp.block, 3)
            self.assertEqual(rp.blob[rp.ends[2]:rp.ends[3]], replay.bench_record(2))
            for name, data in (("empty", b""), ("cut", replay.bench_record(0)[:-1]),
                               ("flavor", wire.parcel(wire.PCLSUCCESS, b"x")), ("short", b"\x00\x0a\x00\x02")):
                p = os.path.join(d, name)
                with open(p, "wb") as f:
                    f.write(data)
                with self.assertRaises(ValueError, msg=name):
                    replay.BenchReplay(5, path=p)


class BenchReplayServerTest(ServerCase):
    server_kwargs = {"replay_rows": 30, "replay_schema": "bench", "sink": True}

    def test_replayed_rows(self):
        for tls in (False, True):
            c = self.logged_on(tls=tls)
            got = cl.statements(c.fetch_all(c.start("SELECT * FROM bench", limit=2000), 2000))
            rows = got[0]["rows"]
            self.assertEqual(len(rows), 30)
            self.assertEqual(len(got[0]["columns"]), 10)
            self.assertEqual(rows[9][9], None)
            self.assertEqual(rows[8][9], 24)
            self.assertEqual(rows[3][:2], [3000009, 3])
            got = cl.statements(c.fetch_all(c.start("SELECT * FROM bench /* REPLAY_ROWS=45 */")))
            self.assertEqual(len(got[0]["rows"]), 45)

    def test_sink_counts_the_rows_of_a_batch(self):
        c = self.logged_on()
        rows = [[(496, i, 4), (448, "v%d" % i, 16), (600, None, 8)] for i in range(500)]
        res, err = c.query("INSERT INTO nowhere VALUES (?, ?, ?)", rows, limit=4000)
        self.assertIsNone(err)
        self.assertEqual(len(res), 500)
        self.assertTrue(all(r["activity"] == 2 and r["count"] == 1 for r in res))
        res, err = c.query("INSERT INTO nowhere VALUES (?)", [(496, 1, 4)])
        self.assertIsNone(err)
        self.assertEqual(len(res), 1)

    def test_sink_refuses_a_malformed_last_row(self):
        c = self.logged_on()
        desc, good = cl.encode_bind([(496, 1, 4), (448, "abc", 16)])
        bad = cl.parcel(68, b"\x00" + struct.pack(">i", 2) + b"\x00\x09ab")   # VARCHAR longer than its bytes
        r = c.start("INSERT INTO nowhere VALUES (?, ?)", extra=(desc, good, bad))
        self.assertIsNotNone(r.first_error())
        # the session still works
        res, err = c.query("INSERT INTO nowhere VALUES (?)", [(496, 1, 4)])
        self.assertIsNone(err)


if __name__ == "__main__":
    unittest.main()
