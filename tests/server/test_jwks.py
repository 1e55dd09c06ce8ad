"""Verification of JWTs against an identity provider's published keys, and the reading of the
OAuth-tokens parcel."""
import base64
import http.server
import json
import os
import shutil
import ssl
import struct
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from quel import certs, jwt, logon, server, wire

ISSUER = "https://idp.test"


def b64(b: bytes) -> str:
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode("ascii")


def jwk(key, kid):
    nums = key.public_key().public_numbers()
    return {"kty": "RSA", "kid": kid, "use": "sig", "alg": "RS256",
            "n": b64(nums.n.to_bytes((nums.n.bit_length() + 7) // 8, "big")),
            "e": b64(nums.e.to_bytes(3, "big"))}


def signed(key, kid, **claims):
    now = int(time.time())
    body = {"sub": "svc", "iss": ISSUER, "iat": now, "exp": now + 300}
    body.update(claims)
    head = b64(json.dumps({"alg": "RS256", "typ": "at+jwt", "kid": kid}).encode())
    pay = b64(json.dumps(body).encode())
    sig = key.sign((head + "." + pay).encode(), padding.PKCS1v15(), hashes.SHA256())
    return head + "." + pay + "." + b64(sig)


class JWKSVerifierTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key, cls.other = jwt.make_key(), jwt.make_key()
        cls.dir = tempfile.mkdtemp()
        cls.cert, cls.keyfile = certs.make_certificate(cls.dir)
        doc = json.dumps({"keys": [jwk(cls.key, "k1")]}).encode()
        cls.fetches = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def do_GET(self):
                cls.fetches += 1
                self.send_response(200)
                self.send_header("Content-Length", str(len(doc)))
                self.end_headers()
                self.wfile.write(doc)

        cls.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cls.cert, cls.keyfile)
        cls.httpd.socket = ctx.wrap_socket(cls.httpd.socket, server_side=True)
        threading.Thread(target=cls.httpd.serve_forever, daemon=True).start()
        cls.url = "https://localhost:%d/jwks" % cls.httpd.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.httpd.shutdown()
        cls.httpd.server_close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_published_key_named_by_kid_verifies(self):
        v = jwt.JWKSVerifier(self.url, self.cert, ISSUER)
        self.assertEqual(v(signed(self.key, "k1", sub="client-a")), "client-a")
        self.assertEqual(v(signed(self.key, "k1", sub="client-b")), "client-b")

    def test_refusals(self):
        v = jwt.JWKSVerifier(self.url, self.cert, ISSUER)
        cases = [
            (signed(self.other, "k1"), "signature does not verify"),
            (signed(self.key, "k2"), "publishes no key 'k2'"),
            (signed(self.key, "k1", iss="https://other"), "not issued by"),
            (signed(self.key, "k1", exp=int(time.time()) - 5), "expired"),
            ("a.b", "three parts"),
        ]
        for tok, why in cases:
            with self.subTest(why=why), self.assertRaises(logon.CredentialsError) as cm:
                v(tok)
            self.assertIn(why, str(cm.exception))

    def test_unknown_key_ids_fetch_at_most_once_per_interval(self):
        v = jwt.JWKSVerifier(self.url, self.cert)
        before = self.fetches
        for _ in range(3):
            with self.assertRaises(logon.CredentialsError):
                v(signed(self.key, "k9"))
        self.assertEqual(self.fetches - before, 1)

    def test_an_untrusted_provider_is_refused(self):
        v = jwt.JWKSVerifier(self.url, None)
        with self.assertRaises(logon.CredentialsError) as cm:
            v(signed(self.key, "k1"))
        self.assertIn("cannot be had", str(cm.exception))


class OAuthTokensParcelTest(unittest.TestCase):
    def pair(self, scope, token):
        s, t = scope.encode(), token.encode()
        return struct.pack(">H", len(s)) + s + struct.pack(">H", len(t)) + t

    def test_pairs(self):
        body = struct.pack(">I", 2) + self.pair("openid", "t1") + self.pair("sql.read", "")
        self.assertEqual(server.oauth_token_pairs(body), [("openid", "t1"), ("sql.read", "")])
        self.assertEqual(server.oauth_token_pairs(struct.pack(">I", 0)), [])

    def test_malformed(self):
        good = struct.pack(">I", 1) + self.pair("a", "b")
        for bad in (b"\0\0", good[:-1], good + b"x", struct.pack(">I", 2) + self.pair("a", "b")):
            with self.subTest(bad=bad), self.assertRaises(wire.ProtocolError):
                server.oauth_token_pairs(bad)


if __name__ == "__main__":
    unittest.main()
