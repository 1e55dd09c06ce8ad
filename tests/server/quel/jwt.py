"""Server side of the JWT logon mechanism, and the RS256 verification of the tokens it receives.

Tokens are trees of private-class elements (tag byte 0xC0 + n primitive, 0xE0 + n constructed, a
DER length, the contents).  The header element 0xE0 holds six fields: 0xC0 version, 0xC1 message
type, 0xC2 client-or-server, 0xC3 capabilities, 0xC4 request flags, 0xC5 new capabilities (bit 31:
CI bypass).

Outside TLS:
  client  0xE0 { header, 0xC1 cipher-suite offer } + trailer naming JWT
  server  0xE1 { header, 0xE1 key exchange { 0xC0 00, 0xE1 { 0xC0 P, 0xC1 G, 0xC2 Y } }, 0xC2 QOPs }
  client  0xE2 { header, 0xE1 { 0xC0 00, 0xE1 { 0xC2 client Y } }, 0xC2 protected 0xE0 { 0xC0 JWT } }
  server  an empty single-sign-on token once the JWT verifies
Over TLS with the CI bypass granted:
  client  0xE0 { header with new capabilities 0x80000000, 0xC2 JWT } + trailer
  server  0xE1 { header with new capabilities 0x80000000 }; nothing is protected afterwards.

The JWT must be signed with RS256 by the key whose public half the server was given, must carry an
"exp" claim in the future (and an "nbf", when present, in the past) and a non-empty "sub", which
names the database user.

Instead of one key the server may trust an identity provider's published keys (JWKS, RFC 7517):
the token's "kid" picks the RSA key; the key set is fetched over HTTPS when a token names a key id
not yet known (at most once per ten seconds), and "iss" must be the provider's issuer when one is
given.
"""
import base64
import json
import ssl
import threading
import time
import urllib.request

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from . import logon
from . import oids
from . import qm2crypto as qc

DEFAULT_CAPS = qc.CAP_UNIQUEIVKEYEDMIC | qc.CAP_ENHANCEDQOP | qc.CAP_ASN1WRAPTOKEN   # 0x15
CI_BYPASS = 0x80000000


# ---------------------------------------------------------------- header element

def _fewest(value: int, keep_sign: bool) -> bytes:
    b = value.to_bytes(5, "big")
    while len(b) > 1 and b[0] == 0 and (not keep_sign or b[1] < 0x80):
        b = b[1:]
    return b


def encode_header(version, msg_type, cs, caps, flags, new_caps, form="standard") -> bytes:
    """The header element.  Standard form: capabilities with as few bytes as keep the value
    unsigned, new capabilities with every leading zero byte dropped.  Form "le": both 32-bit
    fields as four little-endian bytes (a form the client must also read)."""
    if form == "le":
        c, n = caps.to_bytes(4, "little"), new_caps.to_bytes(4, "little")
    else:
        c, n = _fewest(caps, True), _fewest(new_caps, False)
    return qc.asn1(0xE0, qc.asn1(0xC0, bytes([version])) + qc.asn1(0xC1, bytes([msg_type])) +
                   qc.asn1(0xC2, bytes([cs])) + qc.asn1(0xC3, c) + qc.asn1(0xC4, bytes([flags])) +
                   qc.asn1(0xC5, n))


def decode_header(content: bytes) -> dict:
    """Fields of a client's header element (big-endian values); LogonError when malformed."""
    names = ("version", "msg_type", "cs", "caps", "flags", "new_caps")
    out = dict.fromkeys(names, 0)
    kids = qc.asn1_read(content)
    if len(kids) != 6:
        raise logon.LogonError("JWT token header needs six fields")
    for tag, c in kids:
        num = tag & 0x1F
        if tag & 0xE0 != 0xC0 or num > 5 or not c or len(c) > 5:
            raise logon.LogonError("bad JWT token header field %#x" % tag)
        out[names[num]] = int.from_bytes(c, "big")
    return out


def _elements(buf: bytes, what: str):
    try:
        return qc.asn1_read(buf)
    except qc.CryptoError as e:
        raise logon.LogonError("malformed %s: %s" % (what, e))


# ---------------------------------------------------------------- token verification

def _b64url(part: str) -> bytes:
    if not part or any(ch not in "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                       for ch in part):
        raise ValueError("not base64url")
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def _refuse(why):
    return logon.CredentialsError("The JWT is not accepted: %s." % why)


def _split(token: str):
    """The token's header, claims, signing input and signature; CredentialsError when malformed."""
    parts = token.split(".")
    if len(parts) != 3:
        raise _refuse("it is not a signed token of three parts")
    try:
        header = json.loads(_b64url(parts[0]))
    except ValueError:
        raise _refuse("it is malformed")
    if not isinstance(header, dict):
        raise _refuse("it is malformed")
    if header.get("alg") != "RS256":
        raise _refuse("algorithm %r is not accepted" % header.get("alg"))
    try:
        claims = json.loads(_b64url(parts[1]))
        signature = _b64url(parts[2])
    except ValueError:
        raise _refuse("it is malformed")
    if not isinstance(claims, dict):
        raise _refuse("it is malformed")
    return header, claims, (parts[0] + "." + parts[1]).encode("ascii"), signature


def _check(key, claims, signing_input, signature, leeway, issuer=None) -> str:
    """Signature, lifetime and subject; the subject."""
    try:
        key.verify(signature, signing_input, padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        raise _refuse("its signature does not verify")
    now = time.time()
    exp, nbf = claims.get("exp"), claims.get("nbf")
    if not isinstance(exp, (int, float)) or isinstance(exp, bool):
        raise _refuse("it has no expiry")
    if now >= exp + leeway:
        raise _refuse("it has expired")
    if nbf is not None and (not isinstance(nbf, (int, float)) or now + leeway < nbf):
        raise _refuse("it is not yet valid")
    if issuer is not None and claims.get("iss") != issuer:
        raise _refuse("it was not issued by %s" % issuer)
    sub = claims.get("sub")
    if not isinstance(sub, str) or not sub:
        raise _refuse("it names no subject")
    return sub


class Verifier:
    """Checks a JWT against one RSA public key (PEM); `leeway` seconds of clock skew."""

    def __init__(self, public_pem: bytes, leeway=0):
        key = serialization.load_pem_public_key(public_pem)
        if not isinstance(key, rsa.RSAPublicKey):
            raise ValueError("the JWT verification key must be an RSA public key")
        self.key, self.leeway = key, leeway

    @classmethod
    def from_file(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def __call__(self, token: str) -> str:
        """The token's subject; CredentialsError with the reason when it is refused."""
        _header, claims, signing_input, signature = _split(token)
        return _check(self.key, claims, signing_input, signature, self.leeway)


def rsa_keys_of_jwks(doc) -> dict:
    """kid -> RSA public key of a JWK Set's signing keys ("use" absent or "sig")."""
    keys = {}
    for k in doc.get("keys", []) if isinstance(doc, dict) else []:
        if not isinstance(k, dict) or k.get("kty") != "RSA" or k.get("use", "sig") != "sig":
            continue
        try:
            n = int.from_bytes(_b64url(k["n"]), "big")
            e = int.from_bytes(_b64url(k["e"]), "big")
            keys[k.get("kid")] = rsa.RSAPublicNumbers(e, n).public_key()
        except (KeyError, TypeError, ValueError):
            continue
    return keys


class JWKSVerifier:
    """Checks a JWT against the keys an identity provider publishes at `url` (https, trusting the
    CA file `cafile`), by the token's "kid"; the issuer too when `issuer` is given."""

    REFETCH_SECS = 10

    def __init__(self, url, cafile=None, issuer=None, leeway=0):
        self.url, self.cafile, self.issuer, self.leeway = url, cafile, issuer, leeway
        self.keys, self.fetched_at = {}, None
        self.lock = threading.Lock()

    def _fetch(self):
        ctx = ssl.create_default_context(cafile=self.cafile)
        with urllib.request.urlopen(self.url, context=ctx, timeout=10) as r:
            return rsa_keys_of_jwks(json.loads(r.read()))

    def _key(self, kid):
        with self.lock:
            if kid not in self.keys and (self.fetched_at is None or
                                         time.monotonic() - self.fetched_at >= self.REFETCH_SECS):
                self.fetched_at = time.monotonic()
                try:
                    self.keys = self._fetch()
                except (OSError, ValueError) as e:
                    raise _refuse("the provider's keys cannot be had (%s)" % e)
            return self.keys.get(kid)

    def __call__(self, token: str) -> str:
        header, claims, signing_input, signature = _split(token)
        key = self._key(header.get("kid"))
        if key is None:
            raise _refuse("the provider publishes no key %r" % header.get("kid"))
        return _check(key, claims, signing_input, signature, self.leeway, self.issuer)


def refuse_all(_token):
    raise logon.CredentialsError("The JWT is not accepted: the server has no verification key.")


# ---------------------------------------------------------------- test keys and tokens

def make_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def public_pem(private_key) -> bytes:
    return private_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)


def sign(private_key, claims: dict, alg="RS256") -> str:
    """A compact JWT; alg "none" gives an unsigned token (for tests that it is refused)."""
    def enc(b):
        return base64.urlsafe_b64encode(b).rstrip(b"=").decode("ascii")
    head = enc(json.dumps({"alg": alg, "typ": "JWT"}).encode())
    body = enc(json.dumps(claims).encode())
    if alg == "none":
        return head + "." + body + "."
    sig = private_key.sign((head + "." + body).encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
    return head + "." + body + "." + enc(sig)


# ---------------------------------------------------------------- the context

class JWTServer(logon.Protection):
    """One logon attempt's JWT context, server side."""

    mech = "JWT"

    def __init__(self, verifier, caps=DEFAULT_CAPS, qop_names=None, tls=False, ci_bypass=False,
                 confirm_bypass=True, header_form="standard"):
        self.verifier = verifier
        self.caps = caps
        self.qop_names = list(qop_names or (logon.DEFAULT_QOPS if caps & qc.CAP_ASN1WRAPTOKEN
                                            else logon.OLD_FORMAT_QOPS))
        self.tls, self.ci_bypass_granted = tls, ci_bypass
        self.confirm_bypass, self.header_form = confirm_bypass, header_form
        self.state = 0
        self.dh = None
        self.qops = []
        self.bypass = False
        self.ready = False
        self.complete = False
        self.user = None
        self.my_seq = 0
        self.peer_seq = 0

    def _header(self, new_caps):
        return encode_header(1, logon.ACCEPTCTXMSG, 1, self.caps, 0, new_caps, self.header_form)

    def _token_text(self, content: bytes) -> str:
        try:
            return content.decode("ascii")
        except UnicodeDecodeError:
            raise logon.CredentialsError("The JWT is not accepted: it is not ASCII text.")

    def first_token(self, tok: bytes) -> bytes:
        if self.state != 0:
            raise logon.LogonError("unexpected first token")
        oid, legacy, tlen = logon.read_trailer(tok)
        if oid != oids.JWT or legacy is not None:
            raise logon.LogonError("first token's trailer does not name JWT")
        top = _elements(tok[:len(tok) - tlen], "client information token")
        if len(top) != 1 or top[0][0] != 0xE0:
            raise logon.LogonError("client information token must be one 0xE0 element")
        hdr = suites = jwt = None
        for tag, content in _elements(top[0][1], "client information token"):
            if tag == 0xE0 and hdr is None:
                hdr = decode_header(content)
            elif tag == 0xC1 and suites is None:
                suites = content
            elif tag == 0xC2 and jwt is None:
                jwt = content
            else:
                raise logon.LogonError("unexpected element %#x in the client information token" % tag)
        if hdr is None or (hdr["version"], hdr["msg_type"], hdr["cs"]) != (1, logon.INITCTXMSG, 0):
            raise logon.LogonError("client information token has a bad header")
        if hdr["new_caps"] & CI_BYPASS:
            if not (self.tls and self.ci_bypass_granted):
                raise logon.LogonError("CI bypass requested where it is not granted")
            if jwt is None or suites is not None:
                raise logon.LogonError("the CI-bypass token must carry the JWT and nothing else")
            self.user = self.verifier(self._token_text(jwt))
            self.bypass = self.complete = True
            self.state = 4
            return qc.asn1(0xE1, self._header(CI_BYPASS if self.confirm_bypass else 0))
        if suites is None or jwt is not None:
            raise logon.LogonError("the client information token must carry the cipher-suite offer only")
        try:
            offered = qc.parse_cipher_suites(suites)
        except qc.CryptoError as e:
            raise logon.LogonError(str(e))
        self.qops = [qc.named_qop(name) for name in self.qop_names]
        for q in self.qops:
            if q.mode not in offered["mode"] or q.key_size not in offered["key"] or \
                    q.digest not in offered["digest"]:
                raise logon.LogonError("client does not offer QOP %r" % q)
        self.dh = qc.DH()
        kx = qc.asn1(0xE1, qc.asn1(0xC0, b"\x00") + qc.asn1(0xE1, qc.asn1(0xC0, self.dh.p_bytes()) +
                                                             qc.asn1(0xC1, self.dh.g_bytes()) +
                                                             qc.asn1(0xC2, self.dh.public_bytes())))
        self.state = 1
        return qc.asn1(0xE1, self._header(0) + kx + qc.asn1(0xC2, qc.encode_qop_definitions(self.qops)))

    def next_token(self, tok: bytes) -> bytes:
        if self.state != 1:
            raise logon.LogonError("unexpected single-sign-on token")
        top = _elements(tok, "encrypted token message")
        if len(top) != 1 or top[0][0] != 0xE2:
            raise logon.LogonError("encrypted token message must be one 0xE2 element")
        parts = {}
        for tag, content in _elements(top[0][1], "encrypted token message"):
            if tag not in (0xE0, 0xE1, 0xC2) or tag in parts:
                raise logon.LogonError("unexpected element %#x in the encrypted token message" % tag)
            parts[tag] = content
        if len(parts) != 3:
            raise logon.LogonError("encrypted token message needs header, key exchange and token")
        hdr = decode_header(parts[0xE0])
        if (hdr["version"], hdr["msg_type"], hdr["cs"]) != (3, logon.INITCTXMSG, 0):
            raise logon.LogonError("encrypted token message has a bad header")
        kx = _elements(parts[0xE1], "key exchange")
        if len(kx) != 2 or kx[0] != (0xC0, b"\x00") or kx[1][0] != 0xE1:
            raise logon.LogonError("key exchange must name Diffie-Hellman and hold the client's value")
        values = _elements(kx[1][1], "key exchange")
        if len(values) != 1 or values[0][0] != 0xC2:
            raise logon.LogonError("key exchange must hold exactly the client's public value")
        pub = values[0][1]
        if len(pub) != self.dh.plen:
            raise logon.LogonError("client public value of %d bytes, %d expected" % (len(pub), self.dh.plen))
        try:
            qc.set_up_keys(self.dh.secret_bytes(pub), self.qops, self.caps)
        except qc.CryptoError as e:
            raise logon.LogonError(str(e))
        self.my_seq = self.peer_seq = 1
        self.ready = True
        try:
            clear, _qop, conf = self.unwrap(parts[0xC2])
        except qc.CryptoError as e:
            raise logon.LogonError("the protected token does not unwrap: %s" % e)
        if not conf:
            raise logon.LogonError("the JWT must be protected with confidentiality")
        inner = _elements(clear, "JWT element")
        if len(inner) != 1 or inner[0][0] != 0xE0:
            raise logon.LogonError("the JWT element must be one 0xE0 element")
        jwt = _elements(inner[0][1], "JWT element")
        if len(jwt) != 1 or jwt[0][0] != 0xC0:
            raise logon.LogonError("the JWT element must hold one 0xC0 element")
        self.user = self.verifier(self._token_text(jwt[0][1]))
        self.complete = True
        self.state = 4
        return b""
