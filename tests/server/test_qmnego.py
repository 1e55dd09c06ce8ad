"""The QMNEGO acceptor's element coding and its selection, with stand-in acceptors; the Kerberos
acceptor's header and logon-data reading (its exchange with the library runs in the driver's tests,
which make a realm of their own)."""
import unittest

from quel import faults, krb5, logon, oids, qmnego


class Acceptor:
    """Takes any first token; answers with it reversed, then echoes."""

    def __init__(self, name, refuse=False):
        self.mech, self.refuse = name, refuse
        self.ready = self.complete = False
        self.user = name.lower()

    def first_token(self, tok, trailer=True):
        if trailer:
            raise AssertionError("a negotiated token carries no trailer")
        if self.refuse:
            raise logon.LogonError("refused")
        return tok[::-1]

    def next_token(self, tok):
        self.ready = self.complete = True
        return b"done:" + tok


def entry(name, token):
    return qmnego.Entry(oids.BY_NAME[name], qmnego.AVAILABLE, qmnego.R_AVAILABLE, token).encode()


def init_token(entries, extra=b""):
    body = qmnego.element(0xE0, b"".join(entries)) + bytes.fromhex("C10102") + extra
    tok = qmnego.element(0xE0, body)
    mech = oids.der(oids.QMNEGO)
    return tok + mech + bytes([0]) + (len(mech) + 6).to_bytes(4, "big") + b"\x01"


class ElementTest(unittest.TestCase):
    def test_status_and_lengths(self):
        self.assertEqual(qmnego.status(0xD0000), bytes.fromhex("0D0000"))
        self.assertEqual(qmnego.status(0xE3000406), bytes.fromhex("00E3000406"))
        self.assertEqual(qmnego.status(0x7F), b"\x7f")
        self.assertEqual(qmnego.element(0xC6, bytes(200))[:3], bytes.fromhex("C681C8"))
        self.assertEqual(qmnego.elements(bytes.fromhex("C10101C200")), [(0xC1, b"\x01"), (0xC2, b"")])
        for bad in ("C1", "C10201", "C18101", "DF0100"):
            with self.assertRaises(logon.LogonError):
                qmnego.elements(bytes.fromhex(bad))

    def test_entry_reading(self):
        # The client writes its SSO authentication id under C2, after the token.
        e = qmnego.Entry(oids.KRB5, qmnego.AVAILABLE, qmnego.R_AVAILABLE, b"T").encode()
        body = qmnego.elements(e)[0][1] + bytes.fromhex("C200")
        parsed = qmnego.parse_entry(0xE0, body)
        self.assertEqual((parsed.name, parsed.state, parsed.reason, parsed.token, parsed.sso_auth_id),
                         ("KRB5", 1, 1, b"T", ""))
        with self.assertRaises(logon.LogonError):
            qmnego.parse_entry(0xE0, bytes.fromhex("C10101"))


class SelectionTest(unittest.TestCase):
    def server(self, prefer=("KRB5", "LDAP", "QM2"), switches=(), refuse=()):
        made = {}

        def make(name):
            made[name] = Acceptor(name, name in refuse)
            return made[name]

        return qmnego.QMNEGOServer(make, prefer, faults.Faults(switches)), made

    def answer(self, tok):
        top = qmnego.elements(tok)
        self.assertEqual(top[0][0], 0xE1)
        return {t: c for t, c in qmnego.elements(top[0][1])}

    def test_selects_by_preference_and_forwards(self):
        s, made = self.server(prefer=("LDAP", "QM2"))
        a = self.answer(s.first_token(init_token([entry("KRB5", b"k"), entry("LDAP", b"ab"), entry("QM2", b"q")],
                                                 bytes.fromhex("C2037573") + b"r")))
        self.assertEqual(a[0xC1], b"\x01")
        self.assertEqual(oids.decode_content(a[0xC2]), oids.LDAP)
        e = qmnego.parse_list(a[0xE0])[oids.LDAP]
        self.assertEqual((e.state, e.token), (qmnego.SELECTED, b"ba"))
        self.assertEqual(s.init.auth_id, "usr")
        self.assertFalse(s.complete)
        a = self.answer(s.next_token(b"raw"))
        self.assertEqual(qmnego.parse_list(a[0xE0])[oids.LDAP].token, b"done:raw")
        self.assertTrue(s.complete)
        self.assertEqual(s.user, "ldap")
        self.assertEqual(sorted(made), ["LDAP"])

    def test_refusals(self):
        s, _ = self.server(refuse=("KRB5", "LDAP", "QM2"))
        a = self.answer(s.first_token(init_token([entry("KRB5", b"k"), entry("QM2", b"q")])))
        self.assertEqual(a[0xC1], b"\x03")
        with self.assertRaises(logon.LogonError):
            s.next_token(b"x")
        s, _ = self.server(switches=["qmnego-request-mic"])
        self.assertEqual(self.answer(s.first_token(init_token([entry("QM2", b"q")])))[0xC1], b"\x04")

    def test_incomplete_then_selection(self):
        s, _ = self.server(prefer=("QM2", "LDAP"), switches=["qmnego-incomplete=QM2"])
        a = self.answer(s.first_token(init_token([entry("LDAP", b"l"), entry("QM2", b"q")])))
        self.assertEqual(a[0xC1], b"\x02")
        listed = qmnego.parse_list(a[0xE0])
        self.assertEqual((listed[oids.QM2].state, listed[oids.QM2].reason), (qmnego.REJECTED, qmnego.R_NOT_AT_SERVER))
        resp = qmnego.element(0xE1, qmnego.element(0xE0, entry("LDAP", b"l2")) + bytes.fromhex("C10102"))
        a = self.answer(s.next_token(resp))
        self.assertEqual(oids.decode_content(a[0xC2]), oids.LDAP)
        self.assertEqual(qmnego.parse_list(a[0xE0])[oids.LDAP].token, b"2l")


class Krb5HeaderTest(unittest.TestCase):
    def test_headers(self):
        self.assertEqual(krb5.header(1, 4, 0), bytes.fromhex("02010401000000000300000000000000"))
        caps, body = krb5.parse_header(bytes.fromhex("0201010000000001030000000200000099"), 1, 1, "t")
        self.assertEqual((caps, body), (2, b"\x99"))
        for bad in ("0201010000000002030000000200000099",    # the length says 2, one byte follows
                    "01010100000000000300000002000000",      # version 1
                    "02010101000000000300000002000000",      # a server's header
                    "020101000000000003000000020000"):       # 15 bytes
            with self.assertRaises(logon.LogonError):
                krb5.parse_header(bytes.fromhex(bad), 1, 1, "t")
        self.assertEqual(krb5.parse_properties("user=a profile=b "), {"user": "a", "profile": "b"})
        with self.assertRaises(logon.LogonError):
            krb5.parse_properties("role=x")


if __name__ == "__main__":
    unittest.main()
