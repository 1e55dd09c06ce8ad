"""Server side of the QMNEGO negotiating logon mechanism.

Tokens are trees of elements: one tag byte of the private class (0xC0 + n primitive, 0xE0 + n
constructed), a DER length, the contents.  Status codes are big-endian without superfluous leading
zero bytes; OIDs are DER contents octets; texts and tokens are bytes as they are.

    mechanism entry   E0 { C0 OID, C1 state, [C2 reason], [C3 major], [C4 minor], [C5 minor text],
                           [C6 mechanism token], [C2 or C7 SSO authentication id (after the token)] }
    negTokenInit      E0 { E0 {entries}, C1 NegState, [C2 authentication id], [C3 SSO flag],
                           [C4 user name], [C5 profile name] }          (client's first token)
    negTokenResp      E1 { E0 {entries}, C1 NegState, [C2 selected OID], [C3 policy] }

States: 1 Available, 2 Selected, 3 Rejected.  Reasons: 1 Available, 2 GSSAPI Error, 4 Not Available at
Server, 5 Due to Policy, 7 Single Sign-On Required.  NegState: 1 Completed, 2 Incomplete, 3 Reject,
4 Request MIC.

The client's first token (with the QMNEGO trailer) offers its mechanisms with their first tokens
(carrying no trailer of their own).  The server picks the first of its preference list (default KRB5,
LDAP, QM2) that is offered and whose acceptor takes the first token, and answers NegState 1 with the
selected OID and that mechanism's answer in its entry (state 2).  From then on the client sends the
selected mechanism's tokens as they are and each answer is again a negTokenResp carrying the
mechanism's next token.  When no offered mechanism is acceptable the answer is NegState 3 (Reject).
Switches: `qmnego-reject` (always Reject), `qmnego-request-mic` (NegState 4, no selection),
`qmnego-unoffered` (select an OID the client did not offer), `qmnego-incomplete=NAME` (first answer
NegState 2 marking NAME not available at the server; the selection follows the client's next
negTokenResp).
"""
from . import logon
from . import oids
from . import qm2crypto as qc

AVAILABLE, SELECTED, REJECTED = 1, 2, 3
R_AVAILABLE, R_GSSAPI_ERROR, R_NOT_AT_SERVER, R_POLICY = 1, 2, 4, 5
COMPLETED, INCOMPLETE, REJECT, REQUEST_MIC = 1, 2, 3, 4
DEFAULT_PREFERENCE = ("KRB5", "LDAP", "QM2")


# ---------------------------------------------------------------- elements

def element(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        body = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(body)]) + body
    return bytes([tag]) + length + content


def elements(data: bytes):
    """The consecutive elements of `data` as (tag byte, contents); LogonError when malformed."""
    out, i = [], 0
    while i < len(data):
        if len(data) - i < 2:
            raise logon.LogonError("element truncated")
        tag, lb = data[i], data[i + 1]
        if tag & 0x1F == 0x1F:
            raise logon.LogonError("multi-byte tag %#x" % tag)
        i += 2
        if lb & 0x80:
            k = lb & 0x7F
            if k == 0 or k > 4 or len(data) - i < k or data[i] == 0:
                raise logon.LogonError("bad element length")
            n = int.from_bytes(data[i:i + k], "big")
            if n < 0x80:
                raise logon.LogonError("non-minimal element length")
            i += k
        else:
            n = lb
        if len(data) - i < n:
            raise logon.LogonError("element runs past its container")
        out.append((tag, data[i:i + n]))
        i += n
    return out


def status(value: int) -> bytes:
    """A 32-bit status code: big-endian, leading zero bytes dropped while the next byte's top bit is clear."""
    b = value.to_bytes(5, "big")
    while len(b) > 1 and b[0] == 0 and not b[1] & 0x80:
        b = b[1:]
    return b


def one_byte(content: bytes, what: str) -> int:
    if len(content) < 1:
        raise logon.LogonError("%s is empty" % what)
    return content[0]


class Entry:
    def __init__(self, oid, state=AVAILABLE, reason=None, token=None):
        self.oid, self.state, self.reason, self.token = oid, state, reason, token
        self.major = self.minor = self.text = self.sso_auth_id = None

    @property
    def name(self):
        return oids.NAME_BY_OID.get(self.oid, self.oid)

    def encode(self) -> bytes:
        b = element(0xC0, oids.encode_content(self.oid)) + element(0xC1, bytes([self.state]))
        if self.reason is not None:
            b += element(0xC2, bytes([self.reason]))
        if self.token is not None:
            b += element(0xC6, self.token)
        return element(0xE0, b)


def parse_entry(tag, content) -> Entry:
    if tag != 0xE0:
        raise logon.LogonError("mechanism entry has tag %#x" % tag)
    e, seen_token = Entry(None, None), False
    for t, c in elements(content):
        if t == 0xC0:
            try:
                e.oid = oids.decode_content(c)
            except (ValueError, IndexError):
                raise logon.LogonError("mechanism entry's OID is malformed")
        elif t == 0xC1:
            e.state = one_byte(c, "mechanism state")
        elif t == 0xC2 and not seen_token:
            e.reason = one_byte(c, "mechanism reason")
        elif t == 0xC3:
            e.major = int.from_bytes(c[:4], "big")
        elif t == 0xC4:
            e.minor = int.from_bytes(c[:4], "big")
        elif t == 0xC5:
            e.text = c.decode("utf-8", "replace")
        elif t == 0xC6:
            e.token, seen_token = c, True
        elif t in (0xC2, 0xC7):
            e.sso_auth_id = c.decode("utf-8", "replace")
        else:
            raise logon.LogonError("unknown element %#x in a mechanism entry" % t)
    if e.oid is None or e.state is None:
        raise logon.LogonError("mechanism entry without OID or state")
    return e


def parse_list(content):
    entries = {}
    for tag, c in elements(content):
        e = parse_entry(tag, c)
        entries[e.oid] = e
    return entries


class InitToken:
    """The client's negTokenInit."""

    def __init__(self, data: bytes):
        top = elements(data)
        if len(top) != 1 or top[0][0] != 0xE0:
            raise logon.LogonError("QMNEGO first token is not one 0xE0 element")
        self.entries, self.neg_state = None, None
        self.auth_id = self.sso = self.user_name = self.profile = None
        for tag, c in elements(top[0][1]):
            if tag == 0xE0:
                self.entries = parse_list(c)
            elif tag == 0xC1:
                self.neg_state = one_byte(c, "NegState")
            elif tag == 0xC2:
                self.auth_id = c.decode("utf-8", "replace")
            elif tag == 0xC3:
                self.sso = one_byte(c, "SSO flag")
            elif tag == 0xC4:
                self.user_name = c.decode("utf-8", "replace")
            elif tag == 0xC5:
                self.profile = c.decode("utf-8", "replace")
            else:
                raise logon.LogonError("unknown element %#x in the QMNEGO first token" % tag)
        if self.entries is None or self.neg_state != INCOMPLETE:
            raise logon.LogonError("QMNEGO first token lacks its list or says NegState %s" % self.neg_state)


def parse_resp(data: bytes):
    """(entries, NegState) of a client's negTokenResp."""
    top = elements(data)
    if not top or top[0][0] != 0xE1:
        raise logon.LogonError("QMNEGO token is not a negTokenResp")
    entries, neg_state = None, None
    for tag, c in elements(top[0][1]):
        if tag == 0xE0:
            entries = parse_list(c)
        elif tag == 0xC1:
            neg_state = one_byte(c, "NegState")
        else:
            raise logon.LogonError("unexpected element %#x in the client's negTokenResp" % tag)
    if entries is None or neg_state != INCOMPLETE:
        raise logon.LogonError("client's negTokenResp lacks its list or says NegState %s" % neg_state)
    return entries


def resp_token(neg_state, entries=(), selected=None, policy=None) -> bytes:
    b = element(0xE0, b"".join(e.encode() for e in entries)) + element(0xC1, bytes([neg_state]))
    if selected is not None:
        b += element(0xC2, oids.encode_content(selected))
    if policy is not None:
        b += element(0xC3, bytes([policy]))
    return element(0xE1, b)


class QMNEGOServer:
    """One logon attempt's negotiation, server side; after the selection a forwarder to the selected
    mechanism's acceptor."""

    mech = "QMNEGO"

    def __init__(self, make_acceptor, preference=DEFAULT_PREFERENCE, faults=None):
        self.make_acceptor = make_acceptor     # mechanism name -> acceptor, or None
        self.preference = [p.strip().upper() for p in preference if p.strip()]
        self.faults = faults
        self.init = None
        self.selected = None
        self.selected_oid = None
        self.rejected = False

    def _fault(self, name):
        return self.faults is not None and self.faults.has(name)

    # -- the acceptor's face, forwarded once a mechanism is selected
    @property
    def ready(self):
        return self.selected is not None and self.selected.ready

    @property
    def complete(self):
        return self.selected is not None and self.selected.complete

    @property
    def user(self):
        return getattr(self.selected, "user", None) if self.selected is not None else None

    def wrap(self, body, qop, conf):
        return self.selected.wrap(body, qop, conf)

    def unwrap(self, token):
        return self.selected.unwrap(token)

    # -- tokens
    def first_token(self, tok: bytes) -> bytes:
        if self.init is not None:
            raise logon.LogonError("unexpected first token")
        oid, legacy, tlen = logon.read_trailer(tok)
        if oid != oids.QMNEGO or legacy is not None:
            raise logon.LogonError("first token's trailer does not name QMNEGO")
        self.init = InitToken(tok[:len(tok) - tlen])
        offered = self.init.entries
        if self._fault("qmnego-reject"):
            return self._reject(offered)
        if self._fault("qmnego-request-mic"):
            return resp_token(REQUEST_MIC, [Entry(o, AVAILABLE, R_AVAILABLE) for o in offered])
        if self._fault("qmnego-unoffered"):
            return resp_token(COMPLETED, [Entry(o, AVAILABLE, R_AVAILABLE) for o in offered], oids.JWT)
        if self._fault("qmnego-incomplete"):
            name = str(self.faults.get("qmnego-incomplete")).upper()
            refused = oids.BY_NAME.get(name)
            self.preference = [p for p in self.preference if p != name]
            return resp_token(INCOMPLETE, [Entry(o, REJECTED, R_NOT_AT_SERVER) if o == refused
                                           else Entry(o, AVAILABLE, R_AVAILABLE) for o in offered])
        return self._select(offered)

    def _reject(self, offered):
        self.rejected = True
        return resp_token(REJECT, [Entry(o, REJECTED, R_POLICY) for o in offered])

    def _select(self, offered):
        for name in self.preference:
            oid = oids.BY_NAME.get(name)
            e = offered.get(oid)
            if e is None or e.state != AVAILABLE or e.token is None:
                continue
            acceptor = self.make_acceptor(name)
            if acceptor is None:
                continue
            try:
                out = acceptor.first_token(e.token, trailer=False)
            except logon.CredentialsError:
                raise
            except (logon.LogonError, qc.CryptoError, ValueError):
                continue
            self.selected, self.selected_oid = acceptor, oid
            return self._answer(out)
        return self._reject(offered)

    def _answer(self, token: bytes) -> bytes:
        return resp_token(COMPLETED, [Entry(self.selected_oid, SELECTED, R_AVAILABLE, token)], self.selected_oid)

    def next_token(self, tok: bytes) -> bytes:
        if self.rejected or self.init is None:
            raise logon.LogonError("unexpected single-sign-on token")
        if self.selected is None:
            return self._select(parse_resp(tok))
        return self._answer(self.selected.next_token(tok))
