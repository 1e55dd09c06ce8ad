"""Bulk export (Rushdrain): the control session and its export sessions, BEGIN/END, the SELECT cut
into blocks, block requests with spool (8-byte bodies) and without (4-byte bodies, 9112 at the end),
and the fault switches."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from support import ServerCase, USER, PASSWORD
import client as cl
from quel import faults as faultsmod

TABLE_ROWS = 25


def block_body(stmt, block=None):
    return struct.pack(">I", stmt) if block is None else struct.pack(">II", stmt, block)


def send_block_request(c, body, limit=1048500):
    """A block request as the driver sends it: one request parcel and the response size, no options."""
    c.request += 1
    msg = cl.message(1, 5, c.session, c.next_nonce(), c.request,
                     [cl.parcel(1, body), cl.parcel(153, struct.pack(">I", limit))])
    c.send_raw(c.wrap_message(msg) if c.must_protect(5) else msg)


def read_block(c, limit=1048500):
    """(statement fields, rows, flavors) of a block answer, following Continue messages; or the error."""
    r = c.read_response()
    if r.first_error():
        return r.first_error()
    parcels = c.fetch_all(r, limit)
    st = cl.statements(parcels)
    return st[0], st[0]["rows"], [f for f, _ in parcels]


class RushdrainCase(ServerCase):
    server_kwargs = dict(settings={"AMPNumbers": list(range(8))}, faults=["rushdrain-block-rows=4"])

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        c = cl.Client("127.0.0.1", cls.server.port)
        assert c.logon(USER, PASSWORD).first_error() is None
        c.query("CREATE TABLE rd (id INTEGER, name VARCHAR(20), amount DECIMAL(10,2))")
        values = ",".join("(%d, 'row %d', %d.25)" % (i, i, i) for i in range(1, TABLE_ROWS + 1))
        assert c.query("INSERT INTO rd VALUES " + values)[1] is None
        cls.table = c.query("SELECT id, name, amount FROM rd ORDER BY id")[0][0]["rows"]
        c.close()

    def control(self):
        c = self.connect()
        r = c.logon(USER, PASSWORD, function=1)
        self.assertIsNone(r.first_error())
        lsn = [struct.unpack(">I", b)[0] for f, b in r.parcels if f == 89]
        self.assertEqual(len(lsn), 1)
        return c, lsn[0]

    def exports(self, lsn, n):
        out = []
        for _ in range(n):
            c = self.connect()
            r = c.logon(USER, PASSWORD, function=2, lsn=lsn, partition="EXPORT")
            self.assertIsNone(r.first_error(), r.first_error())
            out.append(c)
        return out

    def begin(self, ctl, no_spool=False):
        res, err = ctl.query("BEGIN RUSHDRAIN" + (" WITH NO SPOOL" if no_spool else ""), rpo="E")
        self.assertIsNone(err)
        self.assertEqual(res[0]["activity"], 74)

    def drain(self, sessions, stmt, blocks):
        """Spool mode, as the driver runs it: cycles of requests on every session in use, then the
        answers in session order. Returns the rows in block order and the per-block row lists."""
        in_use = sessions[:min(len(sessions), blocks)]
        per_block, b = [], 1
        while b <= blocks:
            asked = []
            for c in in_use:
                if b > blocks:
                    break
                send_block_request(c, block_body(stmt, b))
                asked.append(c)
                b += 1
            for c in asked:
                answer = read_block(c)
                self.assertIsInstance(answer, tuple, answer)
                status, rows, _ = answer
                self.assertEqual((status["statement"], status["activity"], status["count"]), (stmt, 1, len(rows)))
                per_block.append(rows)
        return [r for blk in per_block for r in blk], per_block


class SpoolTest(RushdrainCase):
    def test_every_row_once_in_block_order(self):
        for n in (1, 2, 3, 8):
            with self.subTest(sessions=n):
                ctl, lsn = self.control()
                sessions = self.exports(lsn, n)
                self.begin(ctl)
                res, err = ctl.query("SELECT id, name, amount FROM rd ORDER BY id", rpo="E")
                self.assertIsNone(err)
                self.assertEqual((res[0]["activity"], res[0]["count"], res[0]["rows"]), (1, 7, []))
                self.assertEqual([col[1] for col in res[0]["columns"]], [496, 448, 484])
                rows, per_block = self.drain(sessions, 1, 7)
                self.assertEqual(rows, self.table)
                self.assertEqual([len(b) for b in per_block], [4, 4, 4, 4, 4, 4, 1])
                res, err = ctl.query("END RUSHDRAIN", rpo="E")
                self.assertIsNone(err)
                self.assertEqual(res[0]["activity"], 75)
                # the blocks are gone with the export
                send_block_request(sessions[0], block_body(1, 1))
                self.assertEqual(read_block(sessions[0])[0], 5628)

    def test_block_answer_layout_and_statement_numbers(self):
        ctl, lsn = self.control()
        exp, = self.exports(lsn, 1)
        self.begin(ctl)
        text = "SELECT id FROM rd WHERE id <= 3 ORDER BY id; SELECT name FROM rd WHERE id > ? ORDER BY id DESC"
        res, err = ctl.query(text, [(496, 10, 4)], rpo="E")
        self.assertIsNone(err)
        self.assertEqual([(s["statement"], s["count"]) for s in res], [(1, 1), (2, 4)])
        send_block_request(exp, bytes.fromhex("0000000200000003"))
        status, rows, flavors = read_block(exp)
        self.assertEqual(flavors, [205, 86] + [10] * 4 + [11, 12])
        self.assertEqual(status["statement"], 2)
        self.assertEqual(rows, [["row %d" % i] for i in (17, 16, 15, 14)])
        # a block bigger than the response size comes in slices of whole records
        send_block_request(exp, block_body(2, 1), limit=40)
        r = exp.read_response()
        self.assertLess(len(r.msg), 52 + 60)
        parcels = exp.fetch_all(r, 40)
        self.assertEqual(cl.statements(parcels)[0]["rows"], [["row %d" % i] for i in (25, 24, 23, 22)])

    def test_values_in_every_form_of_the_ordinary_path(self):
        """The values of an exported SELECT are read as an ordinary request's: described by data
        information (short or extended) or statement information, in indicator data, multipart or
        not; each export gives the rows the same SELECT gives without the export."""
        text = "SELECT id, name FROM rd WHERE id > ? AND name <> ? ORDER BY id"
        values = [(496, 20, 4), (448, "row 23", 10)]
        desc, data = cl.encode_bind(values)
        body = data[4:]   # the data parcel's body (a short parcel)
        info = b""
        for t, _v, n in values:
            item = struct.pack(">HQHHH", t + 1, n, 0, 0, 0)
            info += struct.pack(">HHH", 1, 8, len(item)) + item
        extended = struct.pack(">I", len(values)) + b"".join(struct.pack(">HQ", t + 1, n) for t, _v, n in values)
        forms = {
            "data information": [desc, data],
            "extended data information": [cl.parcel(146, extended), data],
            "statement information, multipart": [cl.parcel(169, info), cl.parcel(170, b""), cl.parcel(142, body),
                                                 cl.parcel(143, b"")],
            "statement information, indicator data": [cl.parcel(169, info), cl.parcel(170, b""), data],
        }
        plain = self.logged_on()
        want, err = plain.query(text, values)
        self.assertIsNone(err)
        self.assertEqual(want[0]["rows"], [[21, "row 21"], [22, "row 22"], [24, "row 24"], [25, "row 25"]])
        for name, parcels in forms.items():
            with self.subTest(form=name):
                got, err = plain.query(text, extra=parcels)
                self.assertIsNone(err)
                self.assertEqual(got[0]["rows"], want[0]["rows"])
                ctl, lsn = self.control()
                exp, = self.exports(lsn, 1)
                self.begin(ctl)
                res, err = ctl.query(text, rpo="E", extra=parcels)
                self.assertIsNone(err)
                self.assertEqual((res[0]["activity"], res[0]["count"]), (1, 1))
                send_block_request(exp, block_body(1, 1))
                status, rows, _ = read_block(exp)
                self.assertEqual(rows, want[0]["rows"])

    def test_wrong_requests(self):
        ctl, lsn = self.control()
        exp, = self.exports(lsn, 1)
        send_block_request(exp, block_body(1, 1))
        self.assertEqual(read_block(exp)[0], 5628)                    # before BEGIN RUSHDRAIN
        self.assertEqual(ctl.query("END RUSHDRAIN")[1][0], 5628)      # nothing to end
        self.begin(ctl)
        self.assertEqual(ctl.query("BEGIN RUSHDRAIN")[1][0], 5628)    # already exporting
        self.assertEqual(ctl.query("BEGIN RUSHDRAIN WITH NO SPOOL")[1][0], 3706)   # not offered
        self.assertEqual(ctl.query("SELECT 1 AS a; DELETE FROM rd WHERE id < 0")[1][0], 3707)
        self.assertEqual(ctl.query("SELECT * FROM missing")[1][0], 3807)
        self.assertEqual(ctl.query("SELECT id FROM rd WHERE id = ?", [(496, 1, 4), (496, 2, 4)])[1][0], 3939)
        ctl.query("SELECT id FROM rd")
        for body in (block_body(1), block_body(1, 0), block_body(1, 8), block_body(2, 1)):
            with self.subTest(body=body.hex()):
                send_block_request(exp, body)
                self.assertEqual(read_block(exp)[0], 3706)
        # an ordinary request on an export session is still answered as SQL
        self.assertEqual(exp.query("SELECT 7 AS x")[0][0]["rows"], [[7]])
        # BEGIN RUSHDRAIN on a session that is no control session
        plain = self.logged_on()
        self.assertEqual(plain.query("BEGIN RUSHDRAIN")[1][0], 5628)

    def test_export_sessions_are_tied_to_their_control_session(self):
        ctl, lsn = self.control()
        c = self.connect()
        r = c.logon(USER, PASSWORD, function=2, lsn=lsn + 1000, partition="EXPORT")
        self.assertEqual(r.first_error()[0], 8018)
        # a control session that logged off ties nothing any more
        ctl.logoff()
        c = self.connect()
        self.assertEqual(c.logon(USER, PASSWORD, function=2, lsn=lsn, partition="EXPORT").first_error()[0], 8018)

    def test_session_statements_of_the_control_session(self):
        ctl, _ = self.control()
        for text, activity in (("SET SESSION CHARACTER SET UNICODE PASS THROUGH ON", 232),
                               ("SET QUERY_BAND='UtilityName=ZIROR;' FOR SESSION", 165),
                               ("SET QUERY_BAND='a=''b'';' UPDATE FOR SESSION", 165),
                               ("CHECK WORKLOAD FOR BEGIN RUSHDRAIN", 195),
                               ("CHECK WORKLOAD FOR SELECT id FROM rd", 195)):
            with self.subTest(text=text):
                res, err = ctl.query(text, rpo="E")
                self.assertIsNone(err)
                if text.startswith("CHECK"):   # the SET statements may be the bulk-load module's to answer
                    self.assertEqual(res[0]["activity"], activity)
        res, err = ctl.query("CHECK WORKLOAD END")
        self.assertIsNone(err)
        self.assertEqual(res[0]["activity"], 197)
        self.assertEqual([c[0] for c in res[0]["columns"]], ["Allowed", "MaxSessions"])
        self.assertEqual(res[0]["rows"], [["N", 0]])

    def test_changed_table_is_exported_afresh(self):
        """Blocks are kept between exports of the same SELECT only while the database is unchanged."""
        writer = self.logged_on()
        writer.query("CREATE TABLE fresh (id INTEGER)")
        writer.query("INSERT INTO fresh VALUES (1), (2)")
        ctl, lsn = self.control()
        exp, = self.exports(lsn, 1)
        got = []
        for _ in range(2):
            self.begin(ctl)
            res, _ = ctl.query("SELECT id FROM fresh ORDER BY id")
            send_block_request(exp, block_body(1, 1))
            got.append((res[0]["count"], read_block(exp)[1]))
            ctl.query("END RUSHDRAIN")
            writer.query("INSERT INTO fresh VALUES (3)")
        self.assertEqual(got, [(1, [[1], [2]]), (1, [[1], [2], [3]])])

    def test_empty_result_has_no_blocks(self):
        ctl, lsn = self.control()
        self.exports(lsn, 2)
        self.begin(ctl)
        res, err = ctl.query("SELECT id FROM rd WHERE id < 0")
        self.assertIsNone(err)
        self.assertEqual(res[0]["count"], 0)


class NoSpoolTest(RushdrainCase):
    server_kwargs = dict(settings={"AMPNumbers": list(range(8)), "RushdrainNoSpoolSupport": 1},
                         faults=["rushdrain-block-rows=4"])

    def test_blocks_dealt_by_session_and_9112_at_the_end(self):
        ctl, lsn = self.control()
        sessions = self.exports(lsn, 3)
        self.begin(ctl, no_spool=True)
        res, err = ctl.query("SELECT id, name, amount FROM rd ORDER BY id", rpo="E")
        self.assertIsNone(err)
        self.assertEqual((res[0]["activity"], res[0]["count"]), (196, 0))
        finished, blocks = set(), []
        while len(finished) < len(sessions):
            asked = [i for i in range(len(sessions)) if i not in finished]
            for i in asked:
                send_block_request(sessions[i], block_body(1))
            for i in asked:
                answer = read_block(sessions[i])
                if answer[0] == 9112:
                    finished.add(i)
                else:
                    blocks.append((i, answer[1]))
        # session j gets blocks j+1, j+4, j+7: read in session order per cycle they follow the table
        self.assertEqual([i for i, _ in blocks], [0, 1, 2, 0, 1, 2, 0])
        self.assertEqual([r for _, b in blocks for r in b], self.table)
        # a finished session stays finished; an 8-byte body is refused in this mode
        send_block_request(sessions[0], block_body(1))
        self.assertEqual(read_block(sessions[0])[0], 9112)
        send_block_request(sessions[1], block_body(1, 1))
        self.assertEqual(read_block(sessions[1])[0], 3706)


class FaultTest(RushdrainCase):
    server_kwargs = dict(settings={"AMPNumbers": list(range(8))},
                         faults=["rushdrain-block-rows=4", "rushdrain-drop=2", "rushdrain-empty-block=3",
                                 "rushdrain-workload=Y:4"])

    def test_empty_block_in_the_middle(self):
        ctl, lsn = self.control()
        sessions = self.exports(lsn, 1)
        self.begin(ctl)
        res, _ = ctl.query("SELECT id, name, amount FROM rd ORDER BY id /* RUSHDRAIN_DROP_BLOCK=0 */")
        self.assertEqual(res[0]["count"], 8)
        rows, per_block = self.drain(sessions, 1, 8)
        self.assertEqual([len(b) for b in per_block], [4, 4, 0, 4, 4, 4, 4, 1])
        self.assertEqual(rows, self.table)

    def test_dropped_export_session(self):
        ctl, lsn = self.control()
        sessions = self.exports(lsn, 3)
        self.begin(ctl)
        ctl.query("SELECT id FROM rd ORDER BY id /* RUSHDRAIN_EMPTY_BLOCK=0 */")
        for i, c in enumerate(sessions):
            send_block_request(c, block_body(1, i + 1))
        self.assertEqual(len(read_block(sessions[0])[1]), 4)
        with self.assertRaises((ConnectionError, OSError)):
            read_block(sessions[1])
        self.assertEqual(len(read_block(sessions[2])[1]), 4)
        # the dropped session is gone for good: no reconnection
        again = self.connect()
        self.assertEqual(again.reassign(sessions[1].session, USER, PASSWORD)[0].first_error()[0], 8018)

    def test_text_markers_and_failure(self):
        ctl, lsn = self.control()
        exp, = self.exports(lsn, 1)
        self.begin(ctl)
        res, _ = ctl.query("SELECT id FROM rd ORDER BY id -- RUSHDRAIN_BLOCK_ROWS=10 RUSHDRAIN_EMPTY_BLOCK=0\n"
                           "/* RUSHDRAIN_DROP_BLOCK=0 RUSHDRAIN_FAIL_BLOCK=2 */")
        self.assertEqual(res[0]["count"], 3)
        send_block_request(exp, block_body(1, 2))
        self.assertEqual(read_block(exp)[0], 5628)
        send_block_request(exp, block_body(1, 3))
        self.assertEqual(read_block(exp)[1], [[i] for i in range(21, 26)])

    def test_block_bytes_bound(self):
        """Blocks close early at the byte bound; the rows still come once, in order."""
        ctl, lsn = self.control()
        sessions = self.exports(lsn, 2)
        self.begin(ctl)
        saved = self.server.o.faults.values.get("rushdrain-block-bytes")
        self.server.o.faults.values["rushdrain-block-bytes"] = 60   # a record of this table is 26 to 27 bytes
        try:
            res, _ = ctl.query("SELECT id, name, amount FROM rd ORDER BY id /* RUSHDRAIN_EMPTY_BLOCK=0 "
                               "RUSHDRAIN_DROP_BLOCK=0 */")
        finally:
            self.server.o.faults.values.pop("rushdrain-block-bytes")
        self.assertIsNone(saved)
        self.assertEqual(res[0]["count"], 13)
        rows, per_block = self.drain(sessions, 1, 13)
        self.assertEqual([len(b) for b in per_block], [2] * 12 + [1])
        self.assertEqual(rows, self.table)

    def test_workload_answer(self):
        ctl, _ = self.control()
        self.assertIsNone(ctl.query("CHECK WORKLOAD FOR BEGIN RUSHDRAIN")[1])
        self.assertEqual(ctl.query("CHECK WORKLOAD END")[0][0]["rows"], [["Y", 4]])


class BareLooseTest(RushdrainCase):
    server_kwargs = dict(faults=["rushdrain-bare-blocks", "rushdrain-loose"])

    def test_bare_blocks_and_loose_sessions(self):
        loose = self.connect()
        self.assertIsNone(loose.logon(USER, PASSWORD, function=2, lsn=0, partition="EXPORT").first_error())
        send_block_request(loose, block_body(1, 1))
        self.assertEqual(read_block(loose)[0], 5628)
        ctl, lsn = self.control()
        exp, = self.exports(lsn, 1)
        self.begin(ctl)
        res, _ = ctl.query("SELECT id FROM rd ORDER BY id")
        self.assertEqual(res[0]["count"], 1)          # one block of the default 1000 rows
        send_block_request(exp, block_body(1, 1))
        r = exp.read_response()
        self.assertEqual([f for f, _ in r.parcels], [205] + [10] * TABLE_ROWS + [11, 12])


class CommandLineTest(unittest.TestCase):
    def test_amp_count_switches_and_events(self):
        """From the command line: --set AMPCount=N, the switches, and the events of block requests."""
        here = os.path.dirname(os.path.abspath(__file__))
        py = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        with tempfile.TemporaryDirectory() as d:
            events = os.path.join(d, "events")
            p = subprocess.Popen([py, os.path.join(here, "quelserver.py"), "--port", "0", "--users", "u:p",
                                  "--set", "AMPCount=12", "--fault", "rushdrain-block-rows=2", "--events", events],
                                 stdout=subprocess.PIPE, text=True)
            try:
                port = int(p.stdout.readline().split("tcp=")[1].split()[0])
                ctl = cl.Client("127.0.0.1", port)
                r = ctl.logon("u", "p", function=1)
                body = dict(ctl.config_response.parcels)[43]
                vprocs = struct.unpack_from(">H", body, 10)[0]
                self.assertEqual(struct.unpack_from(">H", body, 12 + 4 * vprocs)[0], 12)
                lsn = dict(r.parcels)[89]
                exp = cl.Client("127.0.0.1", port)
                self.assertIsNone(exp.logon("u", "p", function=2, lsn=struct.unpack(">I", lsn)[0],
                                            partition="EXPORT").first_error())
                ctl.query("CREATE TABLE t (a INTEGER)")
                ctl.query("INSERT INTO t VALUES (1), (2), (3)")
                ctl.query("BEGIN RUSHDRAIN")
                self.assertEqual(ctl.query("SELECT a FROM t ORDER BY a")[0][0]["count"], 2)
                send_block_request(exp, block_body(1, 2))
                self.assertEqual(read_block(exp)[1], [[3]])
                ctl.close()
                exp.close()
            finally:
                p.terminate()
                p.wait(timeout=30)
                p.stdout.close()
            with open(events) as f:
                lines = [ln.strip() for ln in f if ln.startswith("rushdrain")]
        self.assertEqual(lines, ["rushdrain begin", "rushdrain select 1:2",
                                 "rushdrain block %d 0000000100000002" % exp.session])


class SwitchTest(unittest.TestCase):
    def test_switch_values(self):
        f = faultsmod.Faults(["rushdrain-drop", "rushdrain-workload=Y:6", "rushdrain-fail-block=3",
                              "rushdrain-fail-code=9112"])
        self.assertEqual((f.get("rushdrain-drop"), f.get("rushdrain-workload"), f.get("rushdrain-fail-code")),
                         (2, "Y:6", 9112))
        with self.assertRaises(ValueError):
            faultsmod.Faults(["rushdrain-block-rows"])


if __name__ == "__main__":
    unittest.main()
