"""The LDAP and JWT acceptors: principals, trailers, the exchanges over the wire, refusals."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from support import PASSWORD, USER, ServerCase
import client as cl
from quel import jwt, ldap, logon, oids

LDAP_USER, LDAP_PASSWORD = "dir.user", "p@ss/wo\\rd\"x"
KEY = jwt.make_key()
OTHER_KEY = jwt.make_key()


def principal(user, password):
    """The principal as the client builds it from a quoted user name and password."""
    esc = "".join("\\" + c if c in "\\@/" else {"\b": "\\b", "\n": "\\n", "\t": "\\t"}.get(c, c) for c in password)
    return '"%s@@%s"' % (user.replace('"', '""'), esc.replace('"', '""'))


def token(sub="jwt.user", exp_in=3600, key=KEY, **extra):
    now = int(time.time())
    claims = {"sub": sub, "iat": now, "exp": now + exp_in}
    claims.update(extra)
    return jwt.sign(key, claims)


class PrincipalAndTrailerTest(unittest.TestCase):
    def test_principals(self):
        cases = [
            ("user@@pw", ("user", "", "pw")),
            ('"us""er@@p w"', ('us"er', "", "p w")),
            ("user@realm@@a\\@b\\/c\\\\d", ("user", "realm", "a@b/c\\d")),
            ("user@@\\b\\n\\t\\x", ("user", "", "\b\n\tx")),
            ('  "u@@pw" realm=x  ', ("u", "", "pw")),
            ("user", ("user", "", "")),
        ]
        for text, want in cases:
            self.assertEqual(logon.parse_principal(text), want, text)
        self.assertEqual(logon.parse_principal(principal(LDAP_USER, LDAP_PASSWORD)),
                         (LDAP_USER, "", LDAP_PASSWORD))
        with self.assertRaises(logon.LogonError):
            logon.parse_principal('"open@@pw')

    def test_trailers(self):
        self.assertEqual(logon.read_trailer(b"x" + cl.qm2_trailer()), (oids.QM2, "0.0.2.128.4.4.4.0", len(cl.qm2_trailer())))
        t = cl.mech_trailer(oids.JWT)
        self.assertEqual(logon.read_trailer(b"abc" + t), (oids.JWT, None, len(t)))
        bad = [b"", t[:-1] + b"\x02", t[:-5] + struct.pack(">I", 999) + b"\x01",
               b"\x05" + t[1:], cl.mech_trailer(oids.JWT, "0.0.1")[:-6] + b"\x00" + t[-5:]]
        for b in bad:
            with self.assertRaises(logon.LogonError, msg=b.hex()):
                logon.read_trailer(b)

    def test_property_records_pad_to_even_frames(self):
        self.assertEqual(ldap.property_records([(1, "bob"), (2, "ab")]),
                         bytes.fromhex("0001000a0003") + b"bob\x00" + bytes.fromhex("000200080002") + b"ab")

    def test_jwt_header_forms(self):
        self.assertEqual(jwt.encode_header(1, 1, 0, 0x15, 0x3C, 0),
                         bytes.fromhex("E012C00101C10101C20100C30115C4013CC50100"))
        self.assertTrue(jwt.encode_header(1, 1, 0, 0, 0x3C, 0x80000000).endswith(bytes.fromhex("C50480000000")))
        self.assertIn(bytes.fromhex("C3050080000000"), jwt.encode_header(1, 2, 1, 0x80000000, 0, 0))
        le = jwt.encode_header(1, 2, 1, 0x15, 0, 0x80000000, "le")
        self.assertIn(bytes.fromhex("C30415000000"), le)
        self.assertIn(bytes.fromhex("C50400000080"), le)


class VerifierTest(unittest.TestCase):
    def test_tokens(self):
        v = jwt.Verifier(jwt.public_pem(KEY))
        self.assertEqual(v(token()), "jwt.user")
        now = int(time.time())
        refused = {
            "expired": token(exp_in=-1),
            "signature does not verify": token(key=OTHER_KEY),
            "algorithm 'none'": jwt.sign(None, {"sub": "x", "exp": now + 60}, alg="none"),
            "not yet valid": token(nbf=now + 600),
            "no subject": token(sub=""),
            "no expiry": jwt.sign(KEY, {"sub": "x"}),
            "malformed": "a.b.c",
            "three parts": "abc",
        }
        # A token whose payload was changed after signing.
        head, _body, sig = token().split(".")
        other_body = token(sub="admin").split(".")[1]
        refused["signature does not verify "] = ".".join([head, other_body, sig])
        for why, tok in refused.items():
            with self.assertRaises(logon.CredentialsError, msg=why) as cm:
                v(tok)
            self.assertIn(why.strip(), str(cm.exception))
        with self.assertRaises(logon.CredentialsError):
            jwt.refuse_all(token())

    def test_make_jwt_helper(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        here = os.path.dirname(os.path.abspath(__file__))
        out = subprocess.run([sys.executable, os.path.join(here, "make_jwt.py"), d, "bob"], check=True,
                             capture_output=True, text=True).stdout
        tokens = dict(line.split(" ", 1) for line in out.splitlines())
        self.assertEqual(sorted(tokens), ["expired", "forged", "notyet", "unsigned", "valid"])
        v = jwt.Verifier.from_file(os.path.join(d, "jwt_public.pem"))
        self.assertEqual(v(tokens["valid"]), "bob")
        for kind in ("expired", "forged", "notyet", "unsigned"):
            with self.assertRaises(logon.CredentialsError, msg=kind):
                v(tokens[kind])


def mechs(**kw):
    kw.setdefault("settings", {})
    kw["settings"] = dict(kw["settings"], Mechanisms="QM2,LDAP,JWT")
    kw.setdefault("ldap_users", {LDAP_USER: LDAP_PASSWORD})
    kw.setdefault("jwt_key", jwt.public_pem(KEY))
    return kw


class LdapLogonTest(ServerCase):
    server_kwargs = mechs()

    def test_logon_and_protected_query(self):
        c = self.connect()
        r = c.logon_ldap(principal(LDAP_USER, LDAP_PASSWORD))
        self.assertIsNone(r.first_error(), r.first_error())
        self.assertEqual(c.server_caps, 0x1D)
        # Third token: 03 05 02 00, length, zero capabilities; fourth: header length = body length.
        sso = cl.parcels_of(c.transcript[4][1])[0][1]
        self.assertEqual(sso[4:8], bytes.fromhex("03050200"))
        props = c.user_props
        self.assertEqual(struct.unpack_from(">I", props, 4)[0], len(props) - 16)
        self.assertEqual(props[16:22], struct.pack(">HHH", 1, 14, len(LDAP_USER)))
        self.assertEqual(props[22:30], LDAP_USER.encode())
        self.assertTrue(c.transcript[-2][1][1] & 0x80)   # the Connect went protected
        res, err = c.query("select 7")
        self.assertIsNone(err)
        self.assertEqual(res[0]["rows"], [[7]])

    def test_refusals(self):
        cases = [
            (principal(LDAP_USER, "wrong"), 8017),
            (principal("nobody", LDAP_PASSWORD), 8017),
            (principal(USER, PASSWORD), 8017),      # a database user is not in the directory
            ('"open@@pw', 8050),
        ]
        for text, code in cases:
            c = self.connect()
            r = c.logon_ldap(text)
            self.assertEqual(r.first_error()[0], code, text)
            self.assertNotIn(b"wrong", r.msg)

    def test_client_without_four_tokens_is_refused(self):
        c = self.connect()
        c.config()
        r = c.exchange(1, [cl.parcel(100, bytes(32)), cl.sso_req(0, cl.ldap_first_token(0x15))])
        self.assertEqual(r.first_error()[0], 8050)


class LdapOldFormatTest(ServerCase):
    server_kwargs = mechs(ldap_caps=0x0D, faults=["ldap-props-length=1"])

    def test_old_format_and_skewed_length(self):
        c = self.connect()
        r = c.logon_ldap(principal(LDAP_USER, LDAP_PASSWORD))
        self.assertIsNone(r.first_error(), r.first_error())
        self.assertEqual(c.server_caps, 0x0D)
        self.assertEqual(struct.unpack_from(">I", c.user_props, 4)[0], len(c.user_props) - 15)
        res, err = c.query("select 8")
        self.assertEqual(res[0]["rows"], [[8]])


class OfferTest(ServerCase):
    def test_only_offered_mechanisms_log_on(self):
        for first in (cl.ldap_first_token(), cl.jwt_first_token()):
            c = self.connect()
            c.config()
            r = c.exchange(1, [cl.parcel(100, bytes(32)), cl.sso_req(0, first)])
            code, text = r.first_error()
            self.assertEqual(code, 8050)
            self.assertIn("is not offered", text)


class JwtLogonTest(ServerCase):
    server_kwargs = mechs()

    def test_logon_and_protected_query(self):
        c = self.connect()
        r = c.logon_jwt(token())
        self.assertIsNone(r.first_error(), r.first_error())
        self.assertEqual(c.server_header, [1, 2, 1, 0x15, 0, 0])
        self.assertEqual(c.verdict, b"")
        res, err = c.query("select 9")
        self.assertEqual(res[0]["rows"], [[9]])

    def test_refused_tokens(self):
        for tok in (token(exp_in=-5), token(key=OTHER_KEY), "not-a-jwt"):
            c = self.connect()
            r = c.logon_jwt(tok)
            code, text = r.first_error()
            self.assertEqual(code, 8017)
            self.assertIn("The JWT is not accepted", text)

    def test_bypass_needs_the_grant(self):
        c = self.connect(tls=True)
        r = c.logon_jwt(token(), bypass=True)
        self.assertEqual(r.first_error()[0], 8050)


class JwtBypassTest(ServerCase):
    server_kwargs = mechs(settings={"CIBypass": 1})

    def test_bypass(self):
        c = self.connect(tls=True)
        r = c.logon_jwt(token(), bypass=True)
        self.assertIsNone(r.first_error(), r.first_error())
        self.assertEqual(c.server_header[5], 0x80000000)
        self.assertTrue(all(m[1] & 0x80 == 0 for _, m in c.transcript))
        c = self.connect(tls=True)
        r = c.logon_jwt(token(exp_in=-1), bypass=True)
        self.assertEqual(r.first_error()[0], 8017)
        c = self.connect()   # no bypass outside TLS
        r = c.logon_jwt(token(), bypass=True)
        self.assertEqual(r.first_error()[0], 8050)


class JwtFaultsTest(ServerCase):
    server_kwargs = mechs(settings={"CIBypass": 1}, faults=["jwt-no-bypass", "jwt-header-le"], jwt_caps=0x05)

    def test_unconfirmed_bypass_and_little_endian_header(self):
        c = self.connect(tls=True)
        c.logon_jwt(token(), bypass=True)
        self.assertEqual(c.server_header[5], 0)
        c = self.connect()
        r = c.logon_jwt(token())
        self.assertIsNone(r.first_error(), r.first_error())
        self.assertEqual(c.server_header[3], 0x05)
        info = cl.parcels_of(c.transcript[3][1])[1][1]
        self.assertIn(bytes.fromhex("C30405000000"), info)   # written little-endian
        res, err = c.query("select 10")
        self.assertEqual(res[0]["rows"], [[10]])


if __name__ == "__main__":
    unittest.main()
