"""Reconnection: sessions kept across sockets, the session status, the drop switches and the
ways a driver recovers (fetch the kept answer, resend, give up)."""
import struct
import unittest

from support import PASSWORD, USER, ServerCase
import client as cl
from quel import recovery
from quel.faults import Faults


def status_of(msg):
    """(flag, [(request, status)]) of a session-status message; strict about lengths."""
    (fl, body), = msg.parcels
    assert fl == 195
    fid, flen, flag, llen = struct.unpack_from(">HHBH", body, 0)
    assert fid == 7 and flen == len(body) == 7 + llen and llen % 5 == 0
    return flag, [struct.unpack_from(">IB", body, 7 + 5 * i) for i in range(llen // 5)]


class StatusFeatureTest(unittest.TestCase):
    def test_bytes(self):
        self.assertEqual(recovery.status_feature(1, [(5, 1), (6, 1)]).hex(),
                         "0007" "0011" "01" "000a" "0000000501" "0000000601")
        self.assertEqual(recovery.status_feature(0, []).hex(), "00070007000000")

    def test_drop_switch_fires_once_on_the_nth_marked_request(self):
        d = recovery.DropSwitch(Faults(["drop-after-exec=2"]), "drop-after-exec")
        got = [d.fires(t) for t in ("SELECT 1", "x QM_DROP", "y QM_DROP", "z QM_DROP")]
        self.assertEqual(got, [False, False, True, False])
        self.assertFalse(recovery.DropSwitch(Faults([]), "drop-after-exec").fires("QM_DROP"))

    def test_tagged_markers_count_apart(self):
        d = recovery.DropSwitch(Faults(["drop-before-exec=2"]), "drop-before-exec")
        texts = ("a QM_DROP#x", "b QM_DROP#y", "c QM_DROP#x", "d QM_DROP", "e QM_DROP#y", "f QM_DROP#x",
                 "g QM_DROP")
        self.assertEqual([d.fires(t) for t in texts], [False, False, True, False, True, False, True])
        self.assertFalse(recovery.DropSwitch(Faults([]), "drop-before-exec").fires("QM_DROP#x"))
        d = recovery.DropSwitch(Faults(["drop-after-exec"]), "drop-after-exec")
        self.assertEqual([d.fires("x QM_DROP#z@3") for _ in range(4)], [False, False, True, False])


class RecoveryCase(ServerCase):
    def lose_line(self, tls, text):
        """Log on, make a table, run `text` (which makes the server drop the line)."""
        c = self.logged_on(tls)
        self.assertEqual([f for f, _ in c.control], [197, 204, 214, 198])   # Connect answer
        table = "rc%d_%d" % (tls, c.session)
        res, err = c.query("CREATE TABLE %s (a INTEGER)" % table)
        self.assertIsNone(err)
        with self.assertRaises((ConnectionError, OSError)):
            c.start(text % table)
        return c, table

    def again(self, old, tls):
        c = self.connect(tls)
        c.request, c.nonce = old.request, old.nonce
        r, status = c.reassign(old.session, USER, PASSWORD)
        self.assertIsNone(r.first_error(), r.first_error())
        self.assertEqual(r.header["session"], old.session)
        return c, status

    def bytes_until_dropped(self, c):
        """Everything the server sends on `c` before it drops the line."""
        got = b""
        with self.assertRaises((ConnectionError, OSError)):
            while True:
                chunk = c.sock.recv(4096)
                if not chunk:
                    raise ConnectionError("end of input")
                got += chunk
        return got

    def count(self, c, table):
        res, err = c.query("SELECT COUNT(*) FROM %s" % table)
        self.assertIsNone(err)
        return res[0]["rows"][0][0]


class DropAfterExecTest(RecoveryCase):
    server_kwargs = {"faults": ["rnp", "drop-after-exec"]}

    def test_executed_request_is_fetched_not_run_again(self):
        for tls in (False, True):   # the switch fires once per server: re-armed for the second round
            if tls:
                self.server.drop_after.armed, self.server.drop_after.seen = True, 0
            old, table = self.lose_line(tls, "INSERT INTO %s VALUES (7) /* QM_DROP */")
            c, status = self.again(old, tls)
            flag, entries = status_of(status)
            self.assertEqual((flag, entries), (1, [(old.request, 1)]))   # condition 1: known, flag 1
            r = c.elicit_start_resp(old.request)
            self.assertEqual(r.header["request"], old.request)
            got = cl.statements(c.fetch_all(r))
            self.assertEqual(got[0]["count"], 1)
            self.assertEqual(self.count(c, table), 1)

    def test_nothing_kept_for_other_request(self):
        c = self.logged_on()
        c.query("SELECT 1")
        r = c.elicit_start_resp(c.request + 5)
        self.assertEqual(r.first_error()[0], 8018)


class DropBeforeExecTest(RecoveryCase):
    server_kwargs = {"faults": ["rnp", "drop-before-exec"]}

    def test_unexecuted_request_is_resent(self):
        old, table = self.lose_line(False, "INSERT INTO %s VALUES (8) /* QM_DROP */")
        kept = old.last_plain
        c, status = self.again(old, False)
        flag, entries = status_of(status)
        self.assertEqual(flag, 1)
        self.assertNotIn(old.request, [n for n, _ in entries])   # not known: resend (condition 3)
        self.assertEqual(self.count(c, table), 0)
        c.request -= 1   # the count query above took the next number; the resend keeps its own
        r = c.resend(kept)
        self.assertEqual(cl.statements(c.fetch_all(r))[0]["count"], 1)
        self.assertEqual(self.count(c, table), 1)


class GiveUpSwitchesTest(RecoveryCase):
    server_kwargs = {"faults": ["rnp", "status-flag=0", "status-forget", "drop-after-exec"]}

    def test_status_reports_flag_zero_and_no_request(self):
        old, table = self.lose_line(True, "INSERT INTO %s VALUES (9) /* QM_DROP */")
        c, status = self.again(old, True)
        self.assertEqual(status_of(status), (0, []))
        self.assertEqual(self.count(c, table), 1)   # committed before the drop
        r = c.abort(old.request)                     # a driver giving up still leaves a usable session
        self.assertIsNone(r.first_error())


class StatusExtraTest(RecoveryCase):
    server_kwargs = {"faults": ["rnp", "status-extra=71"]}

    def test_status_message_carries_the_extra_parcel(self):
        old = self.logged_on()
        old.query("SELECT 1")
        old.close()
        c, status = self.again(old, False)
        self.assertEqual([f for f, _ in status.parcels], [195, 71])
        self.assertEqual(c.query("SELECT 1")[0][0]["rows"], [[1]])


if __name__ == "__main__":
    unittest.main()


class ElicitLostTest(RecoveryCase):
    server_kwargs = {"faults": ["rnp"]}

    def test_line_lost_during_elicit(self):
        import time
        old = self.logged_on()
        r = old.start("QM_ELICIT_DATA 3 INTO el1")
        self.assertEqual(r.flavors, [150])
        old.close()
        deadline = time.monotonic() + 10
        while old.session not in self.server.orphans and time.monotonic() < deadline:
            time.sleep(0.01)
        c, status = self.again(old, False)
        self.assertEqual(status_of(status), (1, [(old.request, 2)]))   # known, still eliciting
        r = c.elicit_start_resp(old.request)                          # condition 2
        self.assertEqual((r.header["kind"], r.flavors), (13, [150]))
        r = c.exchange(7, [cl.parcel(40)], request=old.request)       # the UCAbort that ends it
        self.assertEqual(r.first_error()[0], 3110)
        self.assertEqual(c.query("SELECT 1")[0][0]["rows"], [[1]])


class SessionReleaseTest(RecoveryCase):
    def test_reassign_waits_for_the_old_connection(self):
        for _ in range(3):
            first = self.logged_on()
            first.query("BT")
            first.query("CREATE TABLE sr%d (a INTEGER)" % first.session)
            first.close()   # at once: the server may see the loss after the Reassign came
            c, status = self.again(first, False)
            # whenever the old connection's loss was seen, the session goes on in its transaction
            self.assertEqual(status.header["flags"] & 1, 1)
            self.assertEqual(c.query("SELECT COUNT(*) FROM sr%d" % first.session)[0][0]["rows"], [[0]])
            self.assertEqual(c.query("ET")[1], None)
            self.assertEqual(self.count(self.logged_on(), "sr%d" % first.session), 0)


class TransactionAcrossReconnectTest(RecoveryCase):
    """A session whose line is lost keeps its open transaction for its reconnection: the rows of
    the transaction before the loss commit with the rows after it, and a rollback takes them all."""
    server_kwargs = {"faults": ["rnp", "drop-after-exec"]}

    def test_transaction_goes_on_after_the_reconnect(self):
        cases = [  # (mode, how the line is lost, the end of the transaction, rows that stay)
            ("T", "close", "ET", 3), ("T", "after", "ET", 3), ("T", "after", "ROLLBACK", 0),
            ("A", "close", "COMMIT", 3), ("A", "after", "COMMIT", 3), ("A", "close", "ROLLBACK", 0)]
        for n, (mode, loss, end, want) in enumerate(cases):
            with self.subTest(mode=mode, loss=loss, end=end):
                old = self.logged_on(tmode=mode)
                table = "tx%d" % old.session
                self.assertIsNone(old.query("CREATE TABLE %s (a INTEGER)" % table)[1])
                self.assertIsNone(old.query("BT" if mode == "T" else "COMMIT")[1])
                self.assertIsNone(old.query("INSERT INTO %s VALUES (1)" % table)[1])
                if loss == "close":   # the line is lost between two requests
                    old.close()
                else:   # the server drops the line once the second INSERT ran
                    with self.assertRaises((ConnectionError, OSError)):
                        old.start("INSERT INTO %s VALUES (2) /* QM_DROP#case%d */" % (table, n))
                c, status = self.again(old, False)
                self.assertEqual(status.header["flags"] & 1, 1)   # still in the transaction
                self.assertEqual(self.count(self.logged_on(), table), 0)   # nothing committed yet
                if loss == "close":
                    self.assertIsNone(c.query("INSERT INTO %s VALUES (2)" % table)[1])
                self.assertIsNone(c.query("INSERT INTO %s VALUES (3)" % table)[1])
                r = c.query(end)
                self.assertTrue(r[1] is None or r[1][0] == 3514, r)   # QUEL's ROLLBACK reports 3514
                self.assertEqual(self.count(self.logged_on(), table), want)

    def test_dropped_after_running_the_request_is_fetched_in_the_transaction(self):
        old = self.logged_on(tmode="A")
        table = "tf%d" % old.session
        old.query("CREATE TABLE %s (a INTEGER)" % table)
        old.query("COMMIT")
        old.query("INSERT INTO %s VALUES (1)" % table)
        with self.assertRaises((ConnectionError, OSError)):
            old.start("INSERT INTO %s VALUES (2) /* QM_DROP#fetched */" % table)
        c, status = self.again(old, False)
        self.assertEqual(status_of(status), (1, [(old.request, 1)]))
        self.assertEqual(cl.statements(c.fetch_all(c.elicit_start_resp(old.request)))[0]["count"], 1)
        self.assertIsNone(c.query("COMMIT")[1])
        self.assertEqual(self.count(self.logged_on(), table), 2)


    def test_end_marker_drops_the_line_after_the_commit(self):
        for mode, end in (("A", "COMMIT"), ("T", "ET")):
            with self.subTest(mode=mode):
                old = self.logged_on(tmode=mode)
                table = "te%d" % old.session
                old.query("CREATE TABLE %s (a INTEGER)" % table)
                old.query("BT" if mode == "T" else "COMMIT")
                self.assertIsNone(old.query("INSERT INTO %s VALUES (1) /* QM_AT_END#%s */" % (table, mode))[1])
                self.assertIsNone(old.query("INSERT INTO %s VALUES (2)" % table)[1])
                with self.assertRaises((ConnectionError, OSError)):
                    old.start(end)   # committed, then the line drops
                self.assertEqual(self.count(self.logged_on(), table), 2)
                c, status = self.again(old, False)
                self.assertEqual(status.header["flags"] & 1, 0)


class ReconnectWindowTest(RecoveryCase):
    """Past the reconnect window the transaction of a session whose line was lost is rolled back
    (here at once): its locks go, and the first request of the reconnected session fails rather
    than running as if the transaction were still there."""
    server_kwargs = {"reconnect_window": 0}

    def test_rolled_back_transaction_fails_the_next_request(self):
        for mode, end in (("T", "ET"), ("A", "COMMIT")):
            with self.subTest(mode=mode):
                old = self.logged_on(tmode=mode)
                table = "rw%d" % old.session
                self.assertIsNone(old.query("CREATE TABLE %s (a INTEGER)" % table)[1])
                self.assertIsNone(old.query("BT" if mode == "T" else "COMMIT")[1])
                old.query("INSERT INTO %s VALUES (1)" % table)
                old.close()
                other = self.logged_on()
                self.assertIsNone(other.query("INSERT INTO %s VALUES (5)" % table)[1])   # no lock left
                c, status = self.again(old, False)
                self.assertEqual(status.header["flags"] & 1, 0)
                self.assertEqual(c.query("INSERT INTO %s VALUES (2)" % table)[1][0], 3120)
                self.assertEqual(self.count(other, table), 1)
                # the session goes on: a new transaction
                self.assertIsNone(c.query("INSERT INTO %s VALUES (3)" % table)[1])
                if mode == "A":
                    self.assertIsNone(c.query(end)[1])
                self.assertEqual(self.count(other, table), 2)


class CutAnswerTest(RecoveryCase):
    server_kwargs = {"faults": ["rnp", "drop-after-exec", "cut-answer=60"]}

    def test_first_bytes_of_the_answer_then_the_line_drops(self):
        c = self.logged_on()
        table = "ca%d" % c.session
        c.query("CREATE TABLE %s (a INTEGER)" % table)
        c.send_start("INSERT INTO %s VALUES (1) /* QM_DROP */" % table)
        got = self.bytes_until_dropped(c)
        self.assertEqual(len(got), 60)
        self.assertEqual(self.count(self.logged_on(), table), 1)

    def test_cut_marker_sets_the_bytes_for_its_request(self):
        c = self.logged_on()
        c.send_start("SELECT 1 /* QM_DROP#cut QM_CUT=23 */")
        got = self.bytes_until_dropped(c)
        self.assertEqual(len(got), 23)
