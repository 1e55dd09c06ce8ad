"""Bulk export of a large table: every row exactly once, in order within each block, over 1, 2, 4
and 8 export sessions (the same SELECT each time, so its blocks are built once)."""
import struct

from support import USER, PASSWORD
from test_rushdrain import RushdrainCase, block_body, send_block_request
import client as cl

ROWS = 1000000
BLOCK_ROWS = 10000


class LargeExportTest(RushdrainCase):
    server_kwargs = dict(settings={"AMPNumbers": list(range(8))}, faults=["rushdrain-block-rows=%d" % BLOCK_ROWS])

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cl.Client("127.0.0.1", cls.server.port)
        assert c.logon(USER, PASSWORD).first_error() is None
        c.query("CREATE TABLE big (id INTEGER, name VARCHAR(30))")
        _, err = c.query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                         "INSERT INTO big SELECT i, 'name ' || i FROM n" % ROWS)
        assert err is None, err
        c.close()

    def ids_of_block(self, c):
        """The first column (an INTEGER after one indicator byte) of every record of a block answer."""
        r = c.read_response()
        self.assertIsNone(r.first_error())
        parcels = c.fetch_all(r)
        return [struct.unpack_from(">i", b, 1)[0] for f, b in parcels if f == 10]

    def test_one_million_rows_over_1_2_4_8_sessions(self):
        blocks = ROWS // BLOCK_ROWS
        for n in (1, 2, 4, 8):
            with self.subTest(sessions=n):
                ctl, lsn = self.control()
                sessions = self.exports(lsn, n)
                self.begin(ctl)
                res, err = ctl.query("SELECT id, name FROM big ORDER BY id", rpo="E")
                self.assertIsNone(err)
                self.assertEqual(res[0]["count"], blocks)
                seen, b = [], 1
                while b <= blocks:
                    asked = []
                    for c in sessions:
                        if b <= blocks:
                            send_block_request(c, block_body(1, b))
                            asked.append((b, c))
                            b += 1
                    for number, c in asked:
                        ids = self.ids_of_block(c)
                        start = (number - 1) * BLOCK_ROWS + 1
                        self.assertEqual(ids, list(range(start, start + BLOCK_ROWS)))
                        seen.append(len(ids))
                self.assertEqual(sum(seen), ROWS)
                ctl.query("END RUSHDRAIN")
                for c in sessions + [ctl]:
                    c.logoff()
