"""Server side of the LDAP logon mechanism, with the directory it checks principals against.

Four tokens:

1. client: 16-byte header (1, 1, 1, 0, length, capabilities), 64-byte init message naming the
   length of the cipher-suite offer, the offer, and the trailer naming LDAP with its legacy QOP;
2. server: header (1, 2, 1, 1, length, server capabilities), init message with the lengths of
   P, G, the server's public value and the selected QOPs, then those four;
3. client: header (3, 5, 2, 0 with capability 1, else 1, 2, 2, 0; length), init message with the
   lengths of its public value and of the protected principal, then those two; the principal
   ("user[@domain]@@password", see logon.parse_principal) is protected with the agreed keys;
4. server: a 16-byte version-3 header whose length is that of the rest, then one record per user
   property: DataId, FrameLength, UserNameLength (16 bits each), the name, FrameLength - 6 - the
   name's length filler bytes.

Afterwards messages are protected as in QM2, with the capabilities the server announced.
"""
import hmac
import struct

from . import logon
from . import oids
from . import qm2crypto as qc

# Capability bits of the mechanism.
CAP_FOUR_TOKENS = 8
DEFAULT_CAPS = qc.CAP_UNIQUEIVKEYEDMIC | qc.CAP_ENHANCEDQOP | CAP_FOUR_TOKENS | qc.CAP_ASN1WRAPTOKEN  # 0x1D
LEGACY_QOP = "0.0.1.128.3.0.0.0"     # Blowfish, ECB, no padding, no digest
LOGINMSG = 5

# Properties sent back for each user: (DataId, value); DataId 1 names the database user.
PROP_USER, PROP_ROLE = 1, 2


def property_records(props) -> bytes:
    """Records of (DataId, text); each frame is padded to an even length."""
    out = bytearray()
    for data_id, text in props:
        b = text.encode("utf-8")
        frame = 6 + len(b) + (len(b) & 1)
        out += struct.pack(">HHH", data_id, frame, len(b)) + b + bytes(frame - 6 - len(b))
    return bytes(out)


class LDAPServer(logon.Protection):
    """One logon attempt's LDAP context, server side."""

    mech = "LDAP"

    def __init__(self, directory, caps=DEFAULT_CAPS, qop_names=None, props_length_skew=0):
        self.directory = directory          # user -> password
        self.caps = caps
        self.qop_names = list(qop_names or (logon.DEFAULT_QOPS if caps & qc.CAP_ASN1WRAPTOKEN
                                            else logon.OLD_FORMAT_QOPS))
        self.props_length_skew = props_length_skew
        self.state = 0
        self.dh = None
        self.qops = []
        self.ready = False
        self.complete = False
        self.user = None
        self.my_seq = 0
        self.peer_seq = 0

    def first_token(self, tok: bytes) -> bytes:
        if self.state != 0:
            raise logon.LogonError("unexpected first token")
        oid, legacy, tlen = logon.read_trailer(tok)
        if oid != oids.LDAP or legacy != LEGACY_QOP:
            raise logon.LogonError("first token's trailer does not name LDAP with its legacy QOP")
        body = tok[:len(tok) - tlen]
        if len(body) < logon.TOKEN_HEADER_LEN + logon.INIT_MSG_LEN:
            raise logon.LogonError("first token shorter than 80 bytes")
        version, msg_type, byte_var, _cs, length, caps = struct.unpack_from(">BBBBII", body, 0)
        if (version, msg_type, byte_var) != (1, logon.INITCTXMSG, logon.INITMSG):
            raise logon.LogonError("first token has a bad header")
        if not caps & CAP_FOUR_TOKENS or not caps & qc.CAP_ENHANCEDQOP:
            raise logon.LogonError("client capabilities %#x lack the four-token exchange" % caps)
        n = struct.unpack_from(">I", body, 16 + 20)[0]
        if length != logon.INIT_MSG_LEN + n or len(body) != 80 + n:
            raise logon.LogonError("first token length fields disagree")
        offered = qc.parse_cipher_suites(body[80:])
        self.qops = [qc.named_qop(name) for name in self.qop_names]
        for q in self.qops:
            if q.mode not in offered["mode"] or q.key_size not in offered["key"] or \
                    q.digest not in offered["digest"]:
                raise logon.LogonError("client does not offer QOP %r" % q)
        self.dh = qc.DH()
        p, g, y = self.dh.p_bytes(), self.dh.g_bytes(), self.dh.public_bytes()
        qbytes = qc.encode_qop_definitions(self.qops)
        out = logon.init_message(len(p), len(g), len(y), 0, len(qbytes)) + p + g + y + qbytes
        self.state = 1
        return logon.token_header(1, logon.ACCEPTCTXMSG, logon.INITMSG, len(out), self.caps) + out

    def next_token(self, tok: bytes) -> bytes:
        if self.state != 1:
            raise logon.LogonError("unexpected single-sign-on token")
        if len(tok) < logon.TOKEN_HEADER_LEN + logon.INIT_MSG_LEN:
            raise logon.LogonError("key token shorter than 80 bytes")
        version, msg_type, byte_var, _cs, length = struct.unpack_from(">BBBBI", tok, 0)
        unique = bool(self.caps & qc.CAP_UNIQUEIVKEYEDMIC)
        want = (3, LOGINMSG, logon.CONTMSG) if unique else (1, logon.ACCEPTCTXMSG, logon.CONTMSG)
        if (version, msg_type, byte_var) != want:
            raise logon.LogonError("key token has a bad header")
        pub_len, _verify, _q, enc_len = struct.unpack_from(">IIII", tok, 16 + 12)
        if length != logon.INIT_MSG_LEN + pub_len + enc_len or len(tok) != 80 + pub_len + enc_len:
            raise logon.LogonError("key token length fields disagree")
        if pub_len != self.dh.plen:
            raise logon.LogonError("key token holds %d key bytes, %d expected" % (pub_len, self.dh.plen))
        pub, enc = tok[80:80 + pub_len], tok[80 + pub_len:]
        try:
            qc.set_up_keys(self.dh.secret_bytes(pub), self.qops, self.caps)
        except qc.CryptoError as e:
            raise logon.LogonError(str(e))
        if unique:
            self.my_seq = self.peer_seq = 1
        self.ready = True
        try:
            clear, _qop, conf = self.unwrap(enc)
        except qc.CryptoError as e:
            raise logon.LogonError("the protected principal does not unwrap: %s" % e)
        if not conf:
            raise logon.LogonError("the principal must be protected with confidentiality")
        try:
            user, domain, password = logon.parse_principal(clear.decode("utf-8"))
        except UnicodeDecodeError:
            raise logon.LogonError("the principal is not UTF-8")
        name = user if user in self.directory else "%s@%s" % (user, domain) if domain else user
        stored = self.directory.get(name)
        if not user or stored is None or not hmac.compare_digest(stored.encode(), password.encode()):
            raise logon.CredentialsError("The UserId, Password or Account is invalid.")
        self.user = name
        self.complete = True
        self.state = 4
        body = property_records([(PROP_USER, name), (PROP_ROLE, "PUBLIC")])
        hdr = struct.pack(">BBBBIQ", 3, logon.ACCEPTCTXMSG, 0, 0,
                          (len(body) + self.props_length_skew) & 0xFFFFFFFF, 0)
        return hdr + body
