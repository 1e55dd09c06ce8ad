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
            # the old connection's rollback happened before the session was handed over
            self.assertEqual(c.query("SELECT COUNT(*) FROM sr%d" % first.session)[1][0], 3807)
            self.assertEqual(c.query("SELECT 1")[0][0]["rows"], [[1]])
