"""Fault switches and transport edge cases."""
import os
import shutil
import socket
import ssl
import struct
import tempfile
import time
import unittest

from support import PASSWORD, USER, ServerCase
import client as cl
from quel import qm2crypto as qc
from quel.faults import Faults


class FaultParsingTest(unittest.TestCase):
    def test_names_and_values(self):
        f = Faults(["slice=0x40", "ack-request", "never-answer", "unexpected-parcel"])
        self.assertEqual((f.get("slice"), f.get("ack-request"), f.get("never-answer"), f.get("unexpected-parcel")),
                         (64, 1, 0, 32))
        for bad in ("nonsense", "slice", "refuse=x"):
            with self.assertRaises(ValueError):
                Faults([bad])


class WebSocketAcceptFaultTest(ServerCase):
    server_kwargs = {"faults": ["ws-accept=2"]}

    def test_upgrade_answer_without_accept(self):
        c = self.connect(tls=True)
        self.assertTrue(c.upgrade_answer.startswith("HTTP/1.1 101 Switching Protocols\r\n"))
        self.assertNotIn("Sec-WebSocket-Accept", c.upgrade_answer)


class CloseAfterKindTest(ServerCase):
    server_kwargs = {"faults": ["close-after-kind=5"]}

    def test_start_closes_the_connection(self):
        c = self.logged_on()
        with self.assertRaises(ConnectionError):
            c.start("SELECT 1")


class ResetAfterKindTest(ServerCase):
    server_kwargs = {"faults": ["reset-after-kind=12"]}

    def test_sso_resets_the_connection(self):
        c = self.connect()
        with self.assertRaises((ConnectionError, OSError)):
            c.logon(USER, PASSWORD)


class CloseAfterBytesTest(ServerCase):
    server_kwargs = {"faults": ["close-after-bytes=100"]}

    def test_answer_is_cut(self):
        c = self.connect()
        c.send_raw(cl.message(1, 10, 0, 1, 0, [cl.parcel(166, cl.config_request_body())]))
        got = b""
        while True:
            chunk = c.sock.recv(4096)
            if not chunk:
                break
            got += chunk
        self.assertEqual(len(got), 100)


class RefuseTest(ServerCase):
    server_kwargs = {"faults": ["refuse=2"]}

    def test_first_connections_are_refused(self):
        for _ in range(2):
            with self.assertRaises((ConnectionError, OSError)):  # the reset may hit connect itself
                self.connect().config()
        c = self.connect()
        self.assertIsNone(c.logon(USER, PASSWORD).first_error())


class NeverAnswerTest(ServerCase):
    server_kwargs = {"faults": ["never-answer=5"]}

    def test_request_gets_no_answer(self):
        c = self.logged_on()
        c.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            c.start("SELECT 1")


class StallBodyTest(ServerCase):
    server_kwargs = {"faults": ["stall-body=5"]}

    def test_answer_stops_inside_its_body(self):
        c = self.logged_on()
        c.send_start("SELECT 1")
        c.sock.settimeout(1.0)
        got = b""
        with self.assertRaises(socket.timeout):
            while True:
                chunk = c.sock.recv(4096)
                self.assertTrue(chunk, "the connection stays open")
                got += chunk
        body = (struct.unpack_from(">H", got, 3)[0] << 16) | struct.unpack_from(">H", got, 8)[0]
        self.assertGreater(body, 0)
        self.assertEqual(len(got), cl.HEADER + body // 2)


class DelayHandshakeTest(ServerCase):
    server_kwargs = {"faults": ["delay-handshake=50"]}

    def test_logon_still_completes(self):
        for tls in (False, True):
            c = self.connect(tls)
            self.assertIsNone(c.logon(USER, PASSWORD).first_error())


class RequireProtectionTest(ServerCase):
    server_kwargs = {"faults": ["require-protection=1"], "settings": {"PolicyQopLevel": 2}}

    def test_policy_is_announced_and_enforced(self):
        c = self.connect()
        r = c.logon(USER, PASSWORD)
        self.assertIsNone(r.first_error())
        gtw = dict(cl.parcels_of(c.transcript[1][1]))[165]
        self.assertIn(bytes.fromhex("000A000501"), gtw)
        self.assertEqual([f for f, _ in c.control], [197, 206, 198])
        self.assertEqual(dict(c.control)[206], bytes([1, 1, 0, 0, 0, 0, 0, 2]))
        self.assertEqual(c.start("SELECT 1", protect=False).first_error()[0], 8051)
        c.encrypt = True
        res, err = c.query("SELECT 1")
        self.assertEqual(res[0]["rows"], [[1]])
        self.assertEqual(c.transcript[-1][1][1], 0x82)

    def test_tls_needs_no_protection(self):
        c = self.logged_on(tls=True)
        res, err = c.query("SELECT 1")
        self.assertIsNone(err)


class WeakenedAnswerTest(ServerCase):
    server_kwargs = {"faults": ["clear-answer=5", "unencrypted-answer=3"]}

    def test_answers_lose_their_protection(self):
        c = self.connect()
        raw = []
        recv = c.recv_raw
        c.recv_raw = lambda skip_frame=False: raw.append(recv(skip_frame)) or raw[-1]
        self.assertIsNone(c.logon(USER, PASSWORD).first_error())
        self.assertTrue(raw[-1][1] & 0x80)                          # the Connect answer: protected,
        self.assertEqual(qc.unwrap(c.qops, c.caps, raw[-1][24:])[2], 0)   # but not encrypted
        c.encrypt = True
        res, err = c.query("SELECT 1")
        self.assertIsNone(err)
        self.assertEqual(res[0]["rows"], [[1]])
        self.assertFalse(raw[-1][1] & 0x80)                         # a request's answer in clear


class AckRequestTest(ServerCase):
    server_kwargs = {"faults": ["ack-request", "slice=200"]}

    def test_acknowledgement_keeps_the_answer(self):
        c = self.logged_on()
        r = c.start("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x < 50) SELECT x FROM n")
        self.assertEqual([f for f, _ in c.control], [197, 202, 198])
        c.send_raw(cl.message(2, 15, c.session, c.next_nonce(), c.request, []))
        ack = c.cancel()
        self.assertEqual(ack.flavors, [8, 12])
        rest = c.fetch_all(c.cont())
        got = cl.statements(list(r.parcels) + rest)
        self.assertEqual(len(got[0]["rows"]), 50)


class UnexpectedParcelTest(ServerCase):
    server_kwargs = {"faults": ["unexpected-parcel=15"]}

    def test_answer_starts_with_the_parcel(self):
        c = self.logged_on()
        self.assertEqual(c.start("SELECT 1").flavors[0], 15)


class StatementStatusTest(ServerCase):
    server_kwargs = {"faults": ["stmt-status=3"]}

    def test_status_byte(self):
        c = self.logged_on()
        r = c.start("SELECT 1")
        self.assertEqual(r.flavors[0], 205)
        self.assertEqual(r.parcels[0][1][0], 3)


class SliceTest(ServerCase):
    server_kwargs = {"faults": ["slice=64"]}

    def test_tiny_slices(self):
        c = self.logged_on()
        r = c.start("SELECT 1, 'abc'; SELECT 2")
        self.assertLessEqual(len(r.msg) - 52, 64)
        got = cl.statements(c.fetch_all(r))
        self.assertEqual([s["rows"] for s in got], [[[1, "abc"]], [[2]]])


class EventsCase(ServerCase):
    """A server started with `faults` that writes its events to a file of the test's own."""

    faults = []

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.events = os.path.join(cls.folder, "events")
        cls.server_kwargs = {"faults": cls.faults, "events": cls.events}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def event_seen(self, line):
        for _ in range(200):
            with open(self.events) as f:
                if line in f.read().splitlines():
                    return
            time.sleep(0.05)
        self.fail("no event %r" % line)


class HoldAnswerTest(EventsCase):
    """An Abort that comes while a finished request's answer is held: the request's answer goes
    out first, then the Abort's, and the session stays in step."""

    faults = ["hold-answer=60000"]

    def held(self, request):
        self.event_seen("hold %d" % request)

    def test_abort_during_the_hold(self):
        c = self.logged_on()
        c.query("CREATE TABLE held (x INTEGER)")
        c.send_start("INSERT INTO held VALUES (1) /* QM_HOLD */")
        self.held(c.request)
        r = c.exchange(7, [cl.parcel(6)], request=c.request)
        self.assertEqual((r.header["kind"], r.header["request"]), (5, c.request))
        self.assertIsNone(r.first_error())
        r = c.read_response()
        self.assertEqual((r.header["kind"], r.header["request"]), (7, c.request))
        res, err = c.query("SELECT count(*) FROM held")
        self.assertEqual((res[0]["rows"], err), ([[1]], None))


class StepFaultTest(EventsCase):
    """Faults armed at run time by QM_STEP_FAULT on the n-th request whose text begins with a
    prefix, counted over every session: each strikes once, and the table tells whether the
    request ran."""

    faults = ["step-faults=60000"]

    def arm(self, c, text):
        res, err = c.query(text)
        self.assertIsNone(err)

    def count(self, c, table):
        res, err = c.query("SELECT COUNT(*) FROM %s" % table)
        self.assertIsNone(err)
        return res[0]["rows"][0][0]

    def test_drops_strike_the_nth_matching_request_once(self):
        watch = self.logged_on()
        watch.query("CREATE TABLE sf_d (x INTEGER)")
        for action, ran in (("drop-before", 0), ("drop-after", 1), ("drop-app", 0)):
            watch.query("DELETE FROM sf_d")
            c = self.logged_on()
            self.arm(watch, "QM_STEP_FAULT %s 2 insert into SF_D" % action)
            self.assertIsNone(c.query("INSERT INTO sf_d VALUES (1)")[1])      # the first: served
            self.assertIsNone(c.query("SELECT 1")[1])                          # another text: not counted
            with self.assertRaises((ConnectionError, OSError)):
                c.query("INSERT  INTO sf_d VALUES (2)")                       # the second: struck
            self.event_seen("step-fault %s %d INSERT INTO sf_d VALUES (2)" % (action, c.session))
            self.assertEqual(self.count(watch, "sf_d"), 1 + ran, action)
            c = self.logged_on()
            self.assertIsNone(c.query("INSERT INTO sf_d VALUES (3)")[1])      # spent: no second strike
            self.assertEqual(self.count(watch, "sf_d"), 2 + ran, action)

    def test_drop_app_resets_the_application_sessions_line(self):
        app = self.logged_on()
        ctl = self.logged_on(function=1, facts="AS=%d;CF=1;" % app.session)
        self.arm(app, "QM_STEP_FAULT drop-app 1 SELECT 2")
        self.assertIsNone(ctl.query("SELECT 2")[1])   # the bulk session's own request is served
        with self.assertRaises((ConnectionError, OSError)):
            app.query("SELECT 3")

    def test_hold_ends_with_an_abort_and_off_disarms(self):
        c = self.logged_on()
        c.query("CREATE TABLE sf_h (x INTEGER)")
        self.arm(c, "QM_STEP_FAULT hold 1 *")
        c.send_start("INSERT INTO sf_h VALUES (1)")
        self.event_seen("hold %d" % c.request)
        r = c.exchange(7, [cl.parcel(6)], request=c.request)
        self.assertEqual((r.header["kind"], r.header["request"]), (5, c.request))
        self.assertIsNone(r.first_error())
        r = c.read_response()
        self.assertEqual((r.header["kind"], r.header["request"]), (7, c.request))
        self.arm(c, "QM_STEP_FAULT drop-before 1 *")
        self.arm(c, "QM_STEP_FAULT off")
        self.assertEqual(self.count(c, "sf_h"), 1)
        for bad in ("QM_STEP_FAULT hold 0 SELECT", "QM_STEP_FAULT shake 1 SELECT", "QM_STEP_FAULT hold 1"):
            self.assertIsNotNone(c.query(bad)[1], bad)


    def test_hold_body_holds_the_rest_of_an_answer(self):
        """hold-body sends an answer's first part at once and the rest after its time: its header
        cut (a number below the header's size), its header and first K parcels (pK), or its header
        and half its body."""
        def first_parcel_end(m):
            fl = struct.unpack_from(">H", m, cl.HEADER)[0]
            return cl.HEADER + (struct.unpack_from(">I", m, cl.HEADER + 4)[0] if fl & 0x8000
                                else struct.unpack_from(">H", m, cl.HEADER + 2)[0])

        c = self.logged_on()
        c.query("CREATE TABLE sf_hb (x INTEGER)")
        for at, point in ((":20:400", lambda m: 20), (":p1:400", first_parcel_end),
                          ("::400", lambda m: cl.HEADER + (len(m) - cl.HEADER) // 2),
                          (":25%:400", lambda m: cl.HEADER + (len(m) - cl.HEADER) // 4)):
            self.arm(c, "QM_STEP_FAULT hold-body%s 1 SELECT x" % at)
            c.send_start("SELECT x, x FROM sf_hb")
            self.event_seen("hold %d" % c.request)
            c.sock.settimeout(0.2)
            first = b""
            try:
                while True:
                    chunk = c.sock.recv(65536)
                    if not chunk:
                        break
                    first += chunk
            except socket.timeout:
                pass
            c.sock.settimeout(10)
            head = first + (c.recv_exact(cl.HEADER - len(first)) if len(first) < cl.HEADER else b"")
            whole = head + c.recv_exact(cl.HEADER + cl.header_fields(head)["body_len"] - len(head))
            self.assertEqual(len(first), point(whole), at)
            self.event_seen("hold-body %d %d" % (c.request, len(first)))
        self.assertIsNotNone(c.query("QM_STEP_FAULT hold:1:2 1 SELECT")[1])   # only hold-body takes a point


class LineFaultTest(EventsCase):
    """Lines armed at run time by QM_LINE_FAULT: the n-th line taken after the arming and the
    count - 1 after it meet the mode, every other line is served."""

    faults = ["step-faults"]

    def arm(self, c, text):
        self.assertIsNone(c.query(text)[1])

    def test_silent_and_refused_lines(self):
        watch = self.logged_on()
        self.arm(watch, "QM_LINE_FAULT silent 2")
        self.assertIsNone(self.connect().logon(USER, PASSWORD).first_error())   # the first: served
        quiet = self.connect(timeout=0.5)
        with self.assertRaises(socket.timeout):                              # the second: never answered
            quiet.config()
        self.event_seen("line-fault silent")
        self.assertIsNone(self.connect().logon(USER, PASSWORD).first_error())   # spent
        self.arm(watch, "QM_LINE_FAULT refuse 1 2")
        for _ in range(2):
            with self.assertRaises((ConnectionError, OSError)):
                self.connect().config()
        self.assertIsNone(self.connect().logon(USER, PASSWORD).first_error())
        self.arm(watch, "QM_LINE_FAULT silent 1")
        self.arm(watch, "QM_LINE_FAULT OFF")
        self.assertIsNone(self.connect().logon(USER, PASSWORD).first_error())
        for bad in ("QM_LINE_FAULT silent 0", "QM_LINE_FAULT shake 1", "QM_LINE_FAULT drip 1 0"):
            self.assertIsNotNone(watch.query(bad)[1], bad)

    def test_cut_line_ends_at_the_connect_message(self):
        watch = self.logged_on()
        self.arm(watch, "QM_LINE_FAULT cut 1")
        c = self.connect()
        self.assertIsNone(c.config().first_error())   # the configuration is answered
        with self.assertRaises((ConnectionError, OSError)):
            c.logon(USER, PASSWORD)

    @staticmethod
    def trickle(c, seconds=1.0):
        """The bytes that arrive on c's line within `seconds`."""
        c.sock.settimeout(0.05)
        got, end = b"", time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                chunk = c.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            got += chunk
        return got

    def test_dripping_line_and_answer(self):
        """A dripping line's Config answer (far longer than a few bytes), and a request's answer
        that the step fault drip strikes, come a byte at a time: a second brings a few of them."""
        watch = self.logged_on()
        self.arm(watch, "QM_LINE_FAULT drip 1")
        c = self.connect()
        c.send_raw(cl.message(1, 10, 0, c.next_nonce(), 0, [cl.parcel(166, cl.config_request_body())]))
        self.assertIn(len(self.trickle(c)), range(1, 9))
        self.event_seen("line-fault drip")
        c = self.logged_on()
        self.arm(watch, "QM_STEP_FAULT drip 1 SELECT 5")
        c.send_start("SELECT 5")
        self.assertIn(len(self.trickle(c)), range(1, 9))
        self.event_seen("drip %d" % c.request)


class MuteStepFaultTest(EventsCase):
    """The step fault mute: the request runs, then nothing more is sent on its line, the Abort's
    answer included, and the line is reset the switch's time later."""

    faults = ["step-faults=1500"]

    def test_muted_line_is_silent_then_reset(self):
        watch = self.logged_on()
        self.assertIsNone(watch.query("QM_STEP_FAULT mute 1 SELECT 6")[1])
        c = self.logged_on()
        t0 = time.monotonic()
        c.send_start("SELECT 6")
        self.event_seen("mute %d" % c.request)
        self.assertEqual(LineFaultTest.trickle(c, 0.5), b"")     # no answer
        c.sock.settimeout(10)
        with self.assertRaises((ConnectionError, OSError, EOFError)):
            c.abort()                                             # nor the Abort's: the line is reset
        self.assertLess(time.monotonic() - t0, 5)
        self.assertIsNone(self.logged_on().query("SELECT 1")[1])  # other lines are served


    def test_muted_logoff_ends_the_session_unanswered(self):
        watch = self.logged_on()
        self.assertIsNone(watch.query("QM_STEP_FAULT mute 1 LOGOFF")[1])
        self.assertIsNone(watch.query("SELECT 7")[1])             # a request is not a Logoff
        c = self.logged_on()
        c.sock.settimeout(10)
        with self.assertRaises((ConnectionError, OSError, EOFError)):
            c.logoff()                                            # no answer: the line is reset
        self.event_seen("mute %d" % c.request)
        self.event_seen("session-end %d logoff" % c.session)


class StepFaultOffTest(ServerCase):
    def test_statement_needs_the_switch(self):
        self.assertIsNotNone(self.logged_on().query("QM_STEP_FAULT drop-before 1 *")[1])


class TransportTest(ServerCase):
    def test_frame_header_forms(self):
        c = self.logged_on(tls=True)
        firsts = []
        orig = c.recv_exact

        def spy(n):
            b = orig(n)
            firsts.append(b)
            return b
        c.recv_exact = spy
        for text in ("SELECT 1", "SELECT '%s'" % ("y" * 200), "SELECT '%s', '%s'" % ("y" * 40000, "z" * 40000)):
            firsts.clear()
            r = c.start(text)
            n = len(r.msg)
            want = n if n <= 125 else 126 if n <= 0xFFFF else 127
            self.assertEqual(firsts[0], bytes([0x82, want]))
            if want == 126:
                self.assertEqual(firsts[1], struct.pack(">H", n))
            if want == 127:
                self.assertEqual(firsts[1], struct.pack(">Q", n))
            self.assertIsNone(r.first_error())

    def test_masked_client_frames_are_accepted(self):
        c = self.connect(tls=True)
        msg = cl.message(1, 10, 0, 1, 0, [cl.parcel(166, cl.config_request_body())])
        mask = b"\x01\x02\x03\x04"
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(msg))
        c.sock.sendall(bytes([0x82, 0xFE]) + struct.pack(">H", len(msg)) + mask + masked)
        r = c.read_response()
        self.assertEqual(r.flavors[0], 43)

    def test_bad_upgrade_and_garbage(self):
        s = socket.create_connection(("127.0.0.1", self.server.tls_port), timeout=5)
        ctx = ssl.create_default_context(cafile=self.server.cert_path)
        ctx.check_hostname = False
        s = ctx.wrap_socket(s, server_hostname="localhost")
        s.sendall(b"GET /other HTTP/1.1\r\nUpgrade: websocket\r\n\r\n")
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400"))
        s.close()
        # garbage on the plain port: the connection is dropped, the server lives on
        p = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
        p.sendall(bytes([3, 1, 5, 0, 0, 0, 0, 0, 0, 8]) + bytes(42) + b"\x00\x01\x00\x09abcd")
        self.assertEqual(p.recv(100), b"")
        p.close()
        self.assertIsNone(self.connect().logon(USER, PASSWORD).first_error())

    def test_request_before_logon(self):
        c = self.connect()
        c.config()
        self.assertEqual(c.start("SELECT 1").first_error()[0], 8018)


if __name__ == "__main__":
    unittest.main()
