"""The logon transcript byte for byte, QM2 variants, credentials and protection."""
import base64
import hashlib
import struct
import time
import unittest

from support import PASSWORD, USER, ServerCase
import client as cl
from quel import oids
from quel import qm2crypto as qc


def parcels(msg):
    return cl.parcels_of(msg)


class TranscriptTest(ServerCase):
    def test_plain_logon_transcript(self):
        c = self.connect()
        r = c.logon(USER, PASSWORD, tmode="T")
        self.assertIsNone(r.first_error())
        t = c.transcript
        kinds = [(d, m[2]) for d, m in t]
        self.assertEqual(kinds, [("out", 10), ("in", 10), ("out", 1), ("in", 1), ("out", 12), ("in", 12),
                                 ("out", 3), ("in", 3)])
        # Config request: 52-byte header, one parcel of 4 + 63 bytes.
        cfg_out = t[0][1]
        self.assertEqual(len(cfg_out), 52 + 67)
        self.assertEqual(cfg_out[:3], b"\x03\x01\x0a")
        self.assertEqual(cfg_out[5], 7)
        self.assertEqual(cfg_out[52:56], bytes.fromhex("00A60043"))
        # Config response: the database configuration first, then gateway and mechanism parcels.
        self.assertEqual([f for f, _ in parcels(t[1][1])], [43, 165, 167])
        # Assign: the Assign parcel is 32 zero bytes, then the first token in trip 0.
        assign = parcels(t[2][1])
        self.assertEqual(t[2][1][52:56 + 32], bytes.fromhex("00640024") + bytes(32))
        self.assertEqual(assign[1][0], 132)
        body = assign[1][1]
        self.assertEqual(body[:2], b"\x00\x00")
        tok = body[4:]
        self.assertEqual(struct.unpack(">H", body[2:4])[0], len(tok))
        self.assertEqual(tok[:16], struct.pack(">BBBBII4x", 1, 1, 1, 0, 64 + 70, 0x15))
        self.assertEqual(tok[16:20], bytes([20, 0, 0, 0]))
        self.assertEqual(struct.unpack(">I", tok[36:40])[0], 70)
        self.assertEqual(tok[80:150], qc.compose_cipher_suites())
        der = oids.der(oids.QM2)
        self.assertEqual(tok[150:150 + len(der)], der)
        self.assertEqual(tok[-6:], bytes([1, 0, 0, 0, len(der) + 16, 1]))
        # Assign answer: session number in the header, host id in the assign-response parcel.
        ans = t[3][1]
        self.assertEqual(struct.unpack(">I", ans[20:24])[0], c.session)
        self.assertGreaterEqual(c.session, 1000)
        ap = parcels(ans)
        self.assertEqual([f for f, _ in ap], [101, 134])
        self.assertGreaterEqual(len(ap[0][1]), 94)
        self.assertEqual(ap[0][1][92:94], b"\x00\x01")
        stok = ap[1][1][6:]
        self.assertEqual(struct.unpack(">H", ap[1][1][4:6])[0], len(stok))
        ver, mt, bv, cs, ln, caps = struct.unpack_from(">BBBBII", stok)
        p, g, y, verify, q = struct.unpack_from(">IIIII", stok, 20)
        self.assertEqual((ver, mt, caps, p, g, y, verify), (1, 2, 0x15, 256, 1, 256, 1))
        self.assertEqual(ln, 64 + p + g + y + q)
        self.assertEqual(len(stok), 80 + p + g + y + q)
        # SSO trip 2 carries the client's key; the verdict 0 comes back.
        sso = parcels(t[4][1])
        self.assertEqual(sso[0][1][:2], b"\x00\x02")
        self.assertEqual(c.verdict, b"\x00")
        self.assertEqual(t[4][1][5], 7)
        # Connect goes protected outside TLS and its answer comes back protected.
        self.assertEqual(t[6][1][1], 0x81)
        self.assertEqual(t[7][1][1], 0x82)
        self.assertEqual(r.flavors, [8])

    def test_tls_logon_is_never_wrapped(self):
        c = self.connect(tls=True)
        self.assertTrue(c.upgrade_answer.startswith("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"))
        r = c.logon(USER, PASSWORD)
        self.assertIsNone(r.first_error())
        self.assertTrue(all(m[1] & 0x80 == 0 for _, m in c.transcript))
        res, err = c.query("select 1")
        self.assertEqual(res[0]["rows"], [[1]])

    def test_upgrade_answer_accepts_the_key(self):
        c = self.connect(tls=True)
        want = base64.b64encode(hashlib.sha1((c.upgrade_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
                                             .encode()).digest()).decode()
        self.assertIn("\r\nSec-WebSocket-Accept: %s\r\n" % want, c.upgrade_answer)

    def test_bad_credentials(self):
        for user, pw in ((USER, "wrong"), ("nobody", PASSWORD), ("", "")):
            c = self.connect()
            r = c.logon(user, pw)
            self.assertEqual(r.first_error(), (8017, "The UserId, Password or Account is invalid."))

    def test_unprotected_connect_is_refused(self):
        c = self.connect()
        c.config()
        r = c.exchange(1, [cl.parcel(100, bytes(32)), cl.sso_req(0, cl.qm2_first_token())])
        self.assertIsNone(r.first_error())
        r = c.exchange(3, [cl.parcel(36, cl.logon_text(USER, PASSWORD).encode()), cl.parcel(114, cl.sess_opt()),
                           cl.connect_parcel()], protect=False)
        self.assertEqual(r.first_error()[0], 8018)  # no completed handshake yet

    def test_malformed_logon_messages(self):
        cases = [[cl.parcel(100, bytes(31)), cl.sso_req(0, cl.qm2_first_token())],
                 [cl.parcel(100, bytes(32)), cl.sso_req(0, b"\x01" * 20)],
                 [cl.parcel(100, bytes(32)), cl.sso_req(0, cl.qm2_first_token()[:-3])],
                 [cl.parcel(100, bytes(32))]]
        for ps in cases:
            c = self.connect()
            c.config()
            r = c.exchange(1, ps)
            self.assertIsNotNone(r.first_error())
            # the connection stays usable for a well-formed logon
            r = c.logon(USER, PASSWORD)
            self.assertIsNone(r.first_error())

    def test_ci_bypass_not_granted(self):
        c = self.connect(tls=True)
        r = c.logon(USER, PASSWORD, ci_bypass=True)
        self.assertEqual(r.first_error()[0], 8050)

    def test_lsn_parcel(self):
        c = self.connect()
        r = c.logon(USER, PASSWORD, function=1)
        self.assertEqual(r.flavors, [8, 89])
        lsn = struct.unpack(">I", r.parcels[1][1])[0]
        res, _ = c.query("select cast(from_bytes('00'xb) as integer) as LSN from SYX.SessionInfoV "
                         "where SessionNo = session")
        self.assertEqual(res[0]["rows"], [[lsn]])


class CIBypassTest(ServerCase):
    server_kwargs = {"settings": {"CIBypass": 1}}

    def test_tls_bypass(self):
        c = self.connect(tls=True)
        r = c.logon(USER, PASSWORD, ci_bypass=True)
        self.assertIsNone(r.first_error())
        stok = parcels(c.transcript[3][1])[1][1][6:]
        self.assertEqual(len(stok), 80)
        self.assertTrue(struct.unpack_from(">I", stok, 8)[0] & 0x80000000)
        self.assertEqual([m[2] for _, m in c.transcript], [10, 10, 1, 1, 3, 3])
        res, _ = c.query("select 2")
        self.assertEqual(res[0]["rows"], [[2]])

    def test_bypass_refused_on_plain_tcp(self):
        c = self.connect()
        r = c.logon(USER, PASSWORD, ci_bypass=True)
        self.assertEqual(r.first_error()[0], 8050)


class OldFormatProtectionTest(ServerCase):
    server_kwargs = {"qm2_caps": 0x05, "verify_dh": False}

    def test_protected_requests_in_the_old_format(self):
        c = self.connect()
        r = c.logon(USER, PASSWORD)
        self.assertIsNone(r.first_error())
        self.assertEqual(c.caps, 0x05)
        self.assertEqual(c.verdict, b"")
        c.encrypt = True
        for qop in range(len(c.qops)):
            msg = cl.message(1, 5, c.session, c.next_nonce(), 99, [cl.parcel(69, b"select %d" % qop),
                                                                    cl.parcel(153, struct.pack(">I", 60000))])
            c.send_raw(c.wrap_message(msg, conf=bool(qop % 2), qop=qop))
            resp = c.read_response()
            self.assertEqual(resp.msg[1], 2)
            self.assertEqual(cl.statements(resp.parcels)[0]["rows"], [[qop]])

    def test_replayed_message_is_refused(self):
        c = self.connect()
        c.logon(USER, PASSWORD)
        msg = c.wrap_message(cl.message(1, 5, c.session, 5, 1, [cl.parcel(69, b"select 1")]))
        c.send_raw(msg)
        c.read_response()
        c.send_raw(msg)  # same sequence number again: the server drops the connection
        with self.assertRaises(ConnectionError):
            c.read_response()


class NewFormatProtectionTest(ServerCase):
    def test_every_qop_and_both_flags(self):
        c = self.connect()
        c.logon(USER, PASSWORD)
        for qop in range(len(c.qops)):
            for conf in (True, False):
                msg = cl.message(1, 5, c.session, c.next_nonce(), 7, [cl.parcel(69, b"select 'q%d'" % qop)])
                c.send_raw(c.wrap_message(msg, conf=conf, qop=qop))
                resp = c.read_response()
                self.assertEqual(cl.statements(resp.parcels)[0]["rows"], [["q%d" % qop]])


if __name__ == "__main__":
    unittest.main()


class ReassignTest(ServerCase):
    def reconnect(self, number, tls=False, password=PASSWORD, nonce=0):
        """Config and Reassign carry the nonce the session had reached."""
        c = self.connect(tls)
        c.nonce = nonce
        c.config(nonce=nonce)
        c.session = number
        r = c.exchange(2, [cl.parcel(100, bytes(32)), cl.sso_req(0, cl.qm2_first_token())], nonce=nonce)
        if r.first_error():
            return c, r, None
        tok = c._sso_token(r)
        caps = struct.unpack_from(">I", tok, 8)[0]
        p, g, y, verify, q = struct.unpack_from(">IIIII", tok, 20)
        dh = qc.DH(int.from_bytes(tok[80:80 + p], "big"), int.from_bytes(tok[80 + p:80 + p + g], "big"), p)
        qops = qc.decode_qop_definitions(tok[80 + p + g + y:80 + p + g + y + q])
        qc.set_up_keys(dh.secret_bytes(tok[80 + p + g:80 + p + g + y]), qops, caps)
        c.caps, c.qops, c.seq_out, c.seq_in = caps, qops, 1, 1
        pub = dh.public_bytes()
        c.exchange(12, [cl.sso_req(2, struct.pack(">BBBBIQ", 3, 1, 2, 0, len(pub), 0) + pub)])
        r = c.exchange(4, [cl.parcel(36, cl.logon_text(USER, password).encode()), cl.parcel(114, cl.sess_opt()),
                           cl.connect_parcel()])
        # on TLS the session-status message shares the Reconnect answer's frame
        status = c.read_response(skip_frame=True) if not r.first_error() else None
        return c, r, status

    def test_reassign_finds_the_session(self):
        for tls in (False, True):
            first = self.logged_on(tls)
            number = first.session
            first.query("CREATE TABLE ra%d (a INTEGER)" % tls)
            first.start("SELECT 1")
            first.close()
            c, r, status = self.reconnect(number, tls, nonce=first.nonce)
            self.assertIsNone(r.first_error())
            self.assertEqual(r.header["session"], number)
            self.assertEqual(status.flavors, [195])
            feature = status.parcels[0][1]
            self.assertEqual(struct.unpack(">HHBH", feature[:7]), (7, 12, 0, 5))
            self.assertEqual(struct.unpack(">IB", feature[7:12]), (first.request, 1))
            res, err = c.query("SELECT COUNT(*) FROM ra%d" % tls)
            self.assertEqual(res[0]["rows"], [[0]])

    def test_nonces_follow_the_sessions_sequence(self):
        # A new session's Assign takes a larger nonce than its Config.
        c = self.connect()
        c.config()
        r = c.exchange(1, [cl.parcel(100, bytes(32)), cl.sso_req(0, cl.qm2_first_token())], nonce=c.nonce)
        self.assertEqual(r.first_error()[0], 8052)
        # A reconnection's Config and Reassign carry the nonce the session reached, never less.
        first = self.logged_on()
        first.query("SELECT 1")
        first.close()
        _, r, _ = self.reconnect(first.session, nonce=first.nonce - 1)
        self.assertEqual(r.first_error()[0], 8052)
        c = self.connect()
        c.config(nonce=first.nonce)
        c.session = first.session
        r = c.exchange(2, [cl.parcel(100, bytes(32)), cl.sso_req(0, cl.qm2_first_token())], nonce=first.nonce + 1)
        self.assertEqual(r.first_error()[0], 8052)
        # A request that repeats the nonce before it is refused.
        c = self.logged_on()
        c.query("SELECT 1")
        c.nonce -= 1
        _, err = c.query("SELECT 2")
        self.assertEqual(err[0], 8052)

    def test_unknown_session_and_wrong_password(self):
        c, r, _ = self.reconnect(424242)
        self.assertEqual(r.first_error()[0], 8018)
        first = self.logged_on()
        c, r, _ = self.reconnect(first.session, password="nope", nonce=first.nonce)
        self.assertEqual(r.first_error()[0], 8017)


class OrphanBoundTest(ServerCase):
    def test_lost_sessions_are_kept_within_a_bound(self):
        self.server.MAX_ORPHANS = 2
        numbers = []
        for _ in range(4):
            c = self.logged_on()
            numbers.append(c.session)
            c.close()
        for _ in range(100):
            if len(self.server.orphans) == 2 and numbers[-1] in self.server.orphans:
                break
            time.sleep(0.05)
        self.assertEqual(list(self.server.orphans), numbers[2:])
        self.assertNotIn(numbers[0], self.server.sessions)
