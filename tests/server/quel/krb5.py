"""Server side of the Kerberos (KRB5) logon mechanism, accepting through the system's GSS-API library.

Every token and protected message starts with a 16-byte header, big-endian:

    Version (1) = 2, MsgType (1): 1 context token, 3 protected message,
    ByteVar (1), ClientOrServer (1): 0 client, 1 server, MsgLength (4): bytes after the header,
    Flags (1) = 3, Capabilities (4), three reserved zero bytes.

Exchange:

1. client: header (1, ByteVar 1, capabilities 2) and the library's first token (the AP-REQ), followed
   by the mechanism trailer naming KRB5 when it is the session's own mechanism;
2. server: header (1, ByteVar 1, capabilities 2 when it accepts logon data, else 0) and the library's
   answer (the AP-REP of mutual authentication); further context tokens (client ByteVar 2) go to the
   library in the same way while it asks for them;
3. client, when the server accepts logon data: header (1, ByteVar 5) and, protected by the context, the
   logon data's extra properties as "key=value " items ("user", "profile"); a "user" property names the
   database user the principal acts as;
4. server: header (1, ByteVar 4), no body: the end of the exchange.

Protected messages: header (3, ByteVar 255) and the library's wrap token.  The acceptor's credential is
the library's default: the keytab that KRB5_KTNAME names.
"""
import struct

from . import gssapi
from . import logon
from . import oids
from . import qm2crypto as qc

HEADER_LEN = 16
VERSION, FLAGS = 2, 3
MSG_CONTEXT, MSG_PROTECTED = 1, 3
BV_FIRST, BV_NEXT, BV_ANSWER, BV_END, BV_LOGDATA, BV_PROTECTED = 1, 2, 1, 4, 5, 255
CAP_LOGDATA = 2
PROPERTY_KEYS = ("user", "profile")


def header(msg_type, byte_var, length, caps=0, side=1) -> bytes:
    return struct.pack(">BBBBIBI3x", VERSION, msg_type, byte_var, side, length, FLAGS, caps)


def parse_header(tok: bytes, want_type, want_var, what):
    """(capabilities, body) of a client token; LogonError when its header is not the expected one."""
    if len(tok) < HEADER_LEN:
        raise logon.LogonError("%s shorter than its header" % what)
    version, msg_type, byte_var, side, length, flags, caps = struct.unpack_from(">BBBBIBI", tok, 0)
    if (version, msg_type, byte_var, side, flags) != (VERSION, want_type, want_var, 0, FLAGS):
        raise logon.LogonError("%s has the header %s" % (what, tok[:HEADER_LEN].hex()))
    if length != len(tok) - HEADER_LEN:
        raise logon.LogonError("%s says %d bytes, %d follow" % (what, length, len(tok) - HEADER_LEN))
    return caps, tok[HEADER_LEN:]


def parse_properties(text: str):
    """The "key=value " items of the logon-data token; LogonError for another key."""
    props = {}
    for item in text.split():
        key, eq, value = item.partition("=")
        if not eq or key not in PROPERTY_KEYS:
            raise logon.LogonError("unexpected logon-data item %r" % item)
        props[key] = value
    return props


class KRB5Server:
    """One logon attempt's Kerberos context, server side."""

    mech = "KRB5"

    def __init__(self, caps=CAP_LOGDATA):
        self.caps = caps
        self.ctx = gssapi.AcceptContext()
        self.state = 0            # 0 new, 1 accepting, 2 waiting for logon data, 4 complete
        self.ready = False        # the library's context is complete: messages can be protected
        self.complete = False
        self.principal = None
        self.user = None
        self.properties = {}

    def _accept(self, token: bytes, what: str) -> bytes:
        try:
            reply = self.ctx.step(token)
        except gssapi.GSSError as e:
            raise logon.CredentialsError("The Kerberos ticket is not accepted: %s" % e)
        if not self.ctx.complete:
            self.state = 1
            return header(MSG_CONTEXT, BV_ANSWER, len(reply)) + reply
        self.ready = True
        self.principal = self.ctx.initiator or ""
        self.user = self.principal.split("@", 1)[0]
        if self.caps & CAP_LOGDATA:
            self.state = 2
        else:
            self.state, self.complete = 4, True
        return header(MSG_CONTEXT, BV_ANSWER, len(reply), self.caps & CAP_LOGDATA) + reply

    def first_token(self, tok: bytes, trailer=True) -> bytes:
        if self.state != 0:
            raise logon.LogonError("unexpected first token")
        if trailer:
            oid, legacy, tlen = logon.read_trailer(tok)
            if oid != oids.KRB5 or legacy is not None:
                raise logon.LogonError("first token's trailer does not name KRB5")
            tok = tok[:len(tok) - tlen]
        caps, body = parse_header(tok, MSG_CONTEXT, BV_FIRST, "first Kerberos token")
        if caps != CAP_LOGDATA:
            raise logon.LogonError("first Kerberos token announces capabilities %#x" % caps)
        return self._accept(body, "first token")

    def next_token(self, tok: bytes) -> bytes:
        if self.state == 1:
            _caps, body = parse_header(tok, MSG_CONTEXT, BV_NEXT, "Kerberos context token")
            return self._accept(body, "context token")
        if self.state != 2:
            raise logon.LogonError("unexpected single-sign-on token")
        _caps, inner = parse_header(tok, MSG_CONTEXT, BV_LOGDATA, "logon-data token")
        _caps, wrapped = parse_header(inner, MSG_PROTECTED, BV_PROTECTED, "protected logon data")
        try:
            clear, conf = self.ctx.unwrap(wrapped)
        except gssapi.GSSError as e:
            raise logon.LogonError("the logon data does not unwrap: %s" % e)
        if not conf:
            raise logon.LogonError("the logon data must be protected with confidentiality")
        self.properties = parse_properties(clear.decode("utf-8", "replace"))
        if self.properties.get("user"):
            self.user = self.properties["user"]
        self.state, self.complete = 4, True
        return header(MSG_CONTEXT, BV_END, 0)

    # -- protected messages (the qop argument has no meaning here)
    def wrap(self, body: bytes, qop: int, conf: bool) -> bytes:
        try:
            token = self.ctx.wrap(body, conf)
        except gssapi.GSSError as e:
            raise qc.CryptoError(str(e))
        return header(MSG_PROTECTED, BV_PROTECTED, len(token)) + token

    def unwrap(self, token: bytes):
        if not self.ready:
            raise qc.CryptoError("no Kerberos context for this session")
        try:
            _caps, body = parse_header(token, MSG_PROTECTED, BV_PROTECTED, "protected message")
            clear, conf = self.ctx.unwrap(body)
        except (logon.LogonError, gssapi.GSSError) as e:
            raise qc.CryptoError(str(e))
        return clear, 0, conf
