"""Server side of the QM2 logon mechanism and the logon parcels.

Exchange: the Assign carries the client's first token (header, init message,
cipher-suite offer, mechanism trailer); the server answers with its group,
public value and selected QOPs; the client's key token follows in an SSO
message, answered by the server's verdict when key verification is on.  On a
TLS connection whose server grants the CI bypass, the client's first token
carries DHCIBYPASS and the exchange ends after the server's header, with no
keys.
"""
import struct

from . import oids
from . import qm2crypto as qc
from . import wire

TOKEN_HEADER_LEN = 16
INIT_MSG_LEN = 64
INITCTXMSG, ACCEPTCTXMSG = 1, 2
INITMSG, CONTMSG = 1, 2
LEGACY_QOP_TRAILER = bytes.fromhex("46080002810004040400")

OLD_FORMAT_QOPS = ["AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048"]
DEFAULT_QOPS = ["AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", "AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048",
                "AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048", "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048"]


class LogonError(Exception):
    """The logon exchange cannot go on; the text is sent to the client in a failure parcel."""


class CredentialsError(LogonError):
    """The mechanism's exchange was sound but the credentials it carried are refused (error 8017)."""


def init_message(p=0, g=0, y=0, verify=0, q=0) -> bytes:
    return bytes([20, 0, 0, 0]) + struct.pack(">IIIIII", p, g, y, verify, q, 0) + bytes(36)


def token_header(version, msg_type, byte_var, length, caps, client_or_server=1) -> bytes:
    return struct.pack(">BBBBIIB3x", version, msg_type, byte_var, client_or_server, length, caps, 0)


def split_trailer(rest: bytes):
    """Mechanism OID (dotted) of a token trailer; LogonError when malformed."""
    if len(rest) < 2 or rest[0] != 0x06 or len(rest) < 2 + rest[1]:
        raise LogonError("first token lacks its mechanism trailer")
    oid = oids.decode_content(rest[2:2 + rest[1]])
    tail = rest[2 + rest[1]:]
    if len(tail) < 6:
        raise LogonError("mechanism trailer is truncated")
    count = tail[-6]
    total = struct.unpack(">I", tail[-5:-1])[0]
    if tail[-1] != 1 or total != len(rest) or (count and tail[:-6] != LEGACY_QOP_TRAILER):
        raise LogonError("mechanism trailer is malformed")
    return oid


def read_trailer(tok: bytes):
    """(mechanism OID, legacy-QOP OID or None, trailer length) of a first token, read from its end.

    Trailer: the mechanism OID (tag 0x06), the legacy-QOP OIDs (tag 0x46, `count` of them), then
    count (1 byte), the trailer's total length (4 bytes) and the version 1.  LogonError when malformed.
    """
    if len(tok) < 8 or tok[-1] != 1:
        raise LogonError("first token lacks its mechanism trailer")
    count = tok[-6]
    total = struct.unpack(">I", tok[-5:-1])[0]
    if total < 8 or total > len(tok):
        raise LogonError("mechanism trailer is malformed")
    rest = tok[len(tok) - total:len(tok) - 6]
    try:
        if rest[0] != 0x06 or 2 + rest[1] > len(rest):
            raise ValueError("no mechanism OID")
        oid = oids.decode_content(rest[2:2 + rest[1]])
        tail = rest[2 + rest[1]:]
        legacy = None
        if count:
            if count != 1 or len(tail) < 2 or tail[0] != 0x46 or 2 + tail[1] != len(tail):
                raise ValueError("bad legacy QOP")
            legacy = oids.decode_content(tail[2:])
        elif tail:
            raise ValueError("bytes between the OID and the trailer's end")
    except (IndexError, ValueError) as e:
        raise LogonError("mechanism trailer is malformed: %s" % e)
    return oid, legacy, total


def parse_principal(text: str):
    """(user, domain, password) of a logon principal: user[@domain][@@password], the whole
    optionally in double quotes ("" inside for one), followed by blank-separated key=value items,
    which are ignored.  In the password a backslash takes the next character as it is, except
    that \b, \n and \t stand for backspace, newline and tab.  LogonError when malformed.
    """
    text = text.strip()
    if text.startswith('"'):
        i, buf = 1, []
        while True:
            if i >= len(text):
                raise LogonError("quoted principal is not terminated")
            if text[i] == '"':
                if i + 1 < len(text) and text[i + 1] == '"':
                    buf.append('"')
                    i += 2
                    continue
                break
            buf.append(text[i])
            i += 1
        principal = "".join(buf)
    else:
        principal = text.split(" ", 1)[0]
    who, sep, pw = principal.partition("@@")
    password = ""
    if sep:
        out, i = [], 0
        while i < len(pw):
            c = pw[i]
            if c == "\\" and i + 1 < len(pw):
                i += 1
                c = {"b": "\b", "n": "\n", "t": "\t"}.get(pw[i], pw[i])
            out.append(c)
            i += 1
        password = "".join(out)
    user, _, domain = who.partition("@")
    return user, domain, password


class Protection:
    """Message protection of a context whose keys are agreed: `qops`, `caps`, `ready`, `my_seq`
    (number of the next message this side protects) and `peer_seq` (number expected next)."""

    def unwrap(self, token: bytes):
        """(clear bytes, qop position, confidentiality); CryptoError on any fault."""
        if not self.ready:
            raise qc.CryptoError("no keys agreed for this session")
        body, hdr, conf = qc.unwrap(self.qops, self.caps, token)
        seq = qc.header_seq(hdr)
        if self.caps & qc.CAP_UNIQUEIVKEYEDMIC and seq != self.peer_seq:
            raise qc.CryptoError("sequence number %d, %d expected" % (seq, self.peer_seq))
        self.peer_seq += 1
        return body, hdr[3], conf

    def wrap(self, body: bytes, qop: int, conf: bool) -> bytes:
        out = qc.wrap(self.qops, self.caps, conf, qop, self.my_seq, body)
        self.my_seq += 1
        return out


class QM2Server(Protection):
    """One logon attempt's security context, server side."""

    mech = "QM2"

    def __init__(self, caps=0x15, qop_names=None, verify_dh=True, tls=False, ci_bypass=False, dh_group=None):
        self.caps = caps
        self.dh_group = dh_group or qc.group(2048)   # (p, g, byte length of p)
        # The old protection format carries no GCM tag, so only block-mode QOPs work with it.
        self.qop_names = list(qop_names or (DEFAULT_QOPS if caps & qc.CAP_ASN1WRAPTOKEN else OLD_FORMAT_QOPS))
        self.verify_dh = verify_dh
        self.tls, self.ci_bypass_granted = tls, ci_bypass
        self.state = 0
        self.dh = None
        self.qops = []
        self.bypass = False
        self.ready = False        # keys agreed
        self.complete = False
        self.my_seq = 0           # number of the next message the server protects
        self.peer_seq = 0         # number expected on the next protected message received

    # -- tokens
    def first_token(self, tok: bytes, trailer=True) -> bytes:
        """The answer to the first token; `trailer` False for a token negotiated inside QMNEGO, which
        carries no mechanism trailer."""
        if self.state != 0:
            raise LogonError("unexpected first token")
        if len(tok) < TOKEN_HEADER_LEN + INIT_MSG_LEN:
            raise LogonError("first token shorter than 80 bytes")
        version, msg_type, byte_var, _cs, length, caps = struct.unpack_from(">BBBBII", tok, 0)
        if version != 1 or msg_type != INITCTXMSG or byte_var != INITMSG:
            raise LogonError("first token has a bad header")
        n = struct.unpack_from(">I", tok, 16 + 20)[0]
        if length != INIT_MSG_LEN + n or len(tok) < 80 + n or (not trailer and len(tok) != 80 + n):
            raise LogonError("first token length fields disagree")
        if trailer:
            oid = split_trailer(tok[80 + n:])
            if oid != oids.QM2:
                raise LogonError("first token names mechanism %s, not QM2" % oid)
        if caps & qc.CAP_DHCIBYPASS:
            if not (self.tls and self.ci_bypass_granted):
                raise LogonError("CI bypass requested where it is not granted")
            self.bypass = self.complete = True
            self.state = 4
            return token_header(1, ACCEPTCTXMSG, INITMSG, INIT_MSG_LEN, self.caps | qc.CAP_DHCIBYPASS) + \
                init_message()
        offered = qc.parse_cipher_suites(tok[80:80 + n])
        self.qops = [qc.named_qop(name) for name in self.qop_names]
        for q in self.qops:
            if q.mode not in offered["mode"] or q.key_size not in offered["key"] or \
                    q.digest not in offered["digest"]:
                raise LogonError("client does not offer QOP %r" % q)
        self.dh = qc.DH(*self.dh_group)
        p, g, y = self.dh.p_bytes(), self.dh.g_bytes(), self.dh.public_bytes()
        qbytes = qc.encode_qop_definitions(self.qops)
        body = init_message(len(p), len(g), len(y), 1 if self.verify_dh else 0, len(qbytes)) + p + g + y + qbytes
        self.state = 1
        return token_header(1, ACCEPTCTXMSG, INITMSG, len(body), self.caps) + body

    def next_token(self, tok: bytes) -> bytes:
        if self.state != 1:
            raise LogonError("unexpected single-sign-on token")
        if len(tok) < TOKEN_HEADER_LEN:
            raise LogonError("key token shorter than its header")
        version, msg_type, byte_var, _cs, length = struct.unpack_from(">BBBBI", tok, 0)
        want_version = 3 if self.caps & qc.CAP_UNIQUEIVKEYEDMIC else 1
        if version != want_version or msg_type != INITCTXMSG or byte_var != CONTMSG:
            raise LogonError("key token has a bad header")
        pub = tok[16:16 + length]
        if length != self.dh.plen or len(pub) != length:
            raise LogonError("key token holds %d key bytes, %d expected" % (len(pub), self.dh.plen))
        try:
            secret = self.dh.secret_bytes(pub)
            qc.set_up_keys(secret, self.qops, self.caps)
        except qc.CryptoError as e:
            if self.verify_dh:
                self.state = 5
                return b"\x01"
            raise LogonError(str(e))
        if self.caps & qc.CAP_UNIQUEIVKEYEDMIC:
            self.my_seq = self.peer_seq = 1
        self.ready = self.complete = True
        self.state = 4
        return b"\x00" if self.verify_dh else b""


# ---------------------------------------------------------------- parcels

def sso_req(body: bytes):
    """(trip, token) of a PCLSSOREQ body."""
    r = wire.Reader(body)
    r.u8()
    trip = r.u8()
    return trip, r.take(r.u16())


def sso_resp_body(token: bytes) -> bytes:
    return bytes(4) + struct.pack(">H", len(token)) + token


def assign_rsp_body(host_id: int) -> bytes:
    b = bytearray(96)
    struct.pack_into(">H", b, 92, host_id)
    return bytes(b)


def parse_logon_text(text: str):
    """(user, password, account) from the logon parcel's text; LogonError when malformed.

    Form: "user" [ , "password" ] [ , 'account' ], quotes inside doubled; parts may be empty.
    """
    parts, i, n = [], 0, len(text)
    while True:
        if i < n and text[i] in "\"'":
            q = text[i]
            i += 1
            buf = []
            while True:
                if i >= n:
                    raise LogonError("unterminated quoted text in logon parcel")
                if text[i] == q:
                    if i + 1 < n and text[i + 1] == q:
                        buf.append(q)
                        i += 2
                        continue
                    i += 1
                    break
                buf.append(text[i])
                i += 1
            parts.append("".join(buf))
        else:
            parts.append("")
        if i >= n:
            break
        if text[i] != ",":
            raise LogonError("malformed logon parcel text")
        i += 1
    while len(parts) < 3:
        parts.append("")
    if len(parts) > 3:
        raise LogonError("too many fields in logon parcel text")
    return parts[0], parts[1], parts[2]
