"""Message and parcel framing of the database protocol (server's own codec).

A message is a 52-byte header followed by a body of parcels; all numbers are
big-endian.  Parcels have a 4-byte header (flavor, 16-bit total length) or,
with bit 15 of the flavor set, an 8-byte header (flavor, two zero bytes,
32-bit total length).
"""
import struct

HEADER_LEN = 52
CLASS_REQUEST = 1
CLASS_RESPONSE = 2
CLASS_PROTECTED = 0x80
CHARSET_UTF8 = 191

# Message kinds.
K_ASSIGN, K_REASSIGN, K_CONNECT, K_RECONNECT, K_START, K_CONTINUE, K_ABORT, K_LOGOFF = range(1, 9)
K_TEST, K_CONFIG, K_AUTHMETHODS, K_SSO, K_ELICIT, K_ELICITSTARTRESP, K_MESSAGERECEIVED = range(9, 16)
KIND_NAMES = {1: "Assign", 2: "Reassign", 3: "Connect", 4: "Reconnect", 5: "Start", 6: "Continue",
              7: "Abort", 8: "Logoff", 9: "Test", 10: "Config", 11: "AuthMethods", 12: "SSO",
              13: "Elicit", 14: "ElicitStartResp", 15: "MessageReceived"}
# Kinds that are never protected.
UNPROTECTED_KINDS = {K_ASSIGN, K_REASSIGN, K_CONFIG, K_AUTHMETHODS, K_SSO}

# Parcel flavors.
PCLREQUEST = 1
PCLRUNSTARTUP = 2
PCLDATA = 3
PCLRESP = 4
PCLKEEPRESP = 5
PCLABORT = 6
PCLCANCEL = 7
PCLSUCCESS = 8
PCLFAILURE = 9
PCLRECORD = 10
PCLENDSTATEMENT = 11
PCLENDREQUEST = 12
PCLNOP = 32
PCLLOGON = 36
PCLLOGOFF = 37
PCLUCABORT = 40
PCLCONFIGRESP = 43
PCLERROR = 49
PCLINDICDATA = 68
PCLINDICREQ = 69
PCLDATAINFO = 71
PCLOPTIONS = 85
PCLPREPINFO = 86
PCLCONNECT = 88
PCLLSN = 89
PCLASSIGN = 100
PCLASSIGNRSP = 101
PCLSESSOPT = 114
PCLPREPINFOX = 125
PCLMULTITSR = 128
PCLSPOPTIONS = 129
PCLMULTIPARTDATA = 140
PCLENDMULTIPARTDATA = 141
PCLSSOREQ = 132
PCLSSORESP = 134
PCLMULTIPARTINDICDATA = 142
PCLENDMULTIPARTINDICDATA = 143
PCLMULTIPARTRECORD = 144
PCLENDMULTIPARTRECORD = 145
PCLDATAINFOX = 146
PCLELICITDATA = 150
PCLELICITFILE = 151
PCLELICITDATARECEIVED = 152
PCLBIGRESP = 153
PCLBIGKEEPRESP = 154
PCLGTWCONFIG = 165
PCLCLIENTCONFIG = 166
PCLAUTHMECH = 167
PCLSTATEMENTINFO = 169
PCLSTATEMENTINFOEND = 170
PCLRESULTSET = 172
PCLCLIENTATTRIBUTES = 189
PCLSTMTERROR = 192
PCLSESSIONSTATUSRESP = 195
PCLCONTINUECONTEXT = 196
PCLCONTROLDATASTART = 197
PCLCONTROLDATAEND = 198
PCLRECOVERABLEPROTOCOL = 200
PCLREDRIVE = 201
PCLACKREQUESTED = 202
PCLREDRIVESUPPORTED = 204
PCLSTMTSTATUS = 205
PCLSECURITYPOLICY = 206
PCLRECOVERABLENPSUPPORTED = 214
PCLOAUTHTOKENS = 228

# Parcels whose bodies never appear in a dump (credentials, tokens).
SECRET_FLAVORS = {PCLLOGON, PCLSSOREQ, PCLOAUTHTOKENS}


class ProtocolError(Exception):
    """Malformed input from the peer."""


class Header:
    __slots__ = ("version", "klass", "kind", "body_len", "kind_flags", "session", "nonce",
                 "request", "charset", "cd_len")

    def __init__(self, klass=CLASS_RESPONSE, kind=0, session=0, nonce=0, request=0,
                 kind_flags=0, charset=CHARSET_UTF8, cd_len=0, body_len=0, version=3):
        self.version, self.klass, self.kind = version, klass, kind
        self.body_len, self.kind_flags, self.session = body_len, kind_flags, session
        self.nonce, self.request, self.charset, self.cd_len = nonce, request, charset, cd_len

    @property
    def protected(self):
        return bool(self.klass & CLASS_PROTECTED)

    def __repr__(self):
        return ("Header(class=%#x kind=%s len=%d flags=%d session=%d nonce=%d request=%d cd=%d)" %
                (self.klass, KIND_NAMES.get(self.kind, self.kind), self.body_len, self.kind_flags,
                 self.session, self.nonce, self.request, self.cd_len))


def parse_header(buf: bytes) -> Header:
    if len(buf) < HEADER_LEN:
        raise ProtocolError("message header shorter than 52 bytes")
    h = Header()
    h.version, h.klass, h.kind = buf[0], buf[1], buf[2]
    h.body_len = (struct.unpack_from(">H", buf, 3)[0] << 16) | struct.unpack_from(">H", buf, 8)[0]
    h.kind_flags = buf[5]
    h.session = struct.unpack_from(">I", buf, 20)[0]
    h.nonce = struct.unpack_from(">Q", buf, 24)[0]
    h.request = struct.unpack_from(">I", buf, 32)[0]
    h.charset = buf[37]
    h.cd_len = struct.unpack_from(">I", buf, 40)[0]
    return h


def make_message(klass, kind, session, nonce, request, body: bytes, kind_flags=0, cd_len=0,
                 charset=CHARSET_UTF8) -> bytes:
    n = len(body)
    if n > 0xFFFFFFFF:
        raise ValueError("message body too long")
    hdr = bytearray(HEADER_LEN)
    hdr[0], hdr[1], hdr[2] = 3, klass, kind
    struct.pack_into(">H", hdr, 3, n >> 16)
    hdr[5] = kind_flags
    struct.pack_into(">H", hdr, 8, n & 0xFFFF)
    struct.pack_into(">I", hdr, 20, session)
    struct.pack_into(">Q", hdr, 24, nonce)
    struct.pack_into(">I", hdr, 32, request)
    hdr[37] = charset
    struct.pack_into(">I", hdr, 40, cd_len)
    return bytes(hdr) + body


def set_body_len(msg: bytearray, n: int):
    struct.pack_into(">H", msg, 3, n >> 16)
    struct.pack_into(">H", msg, 8, n & 0xFFFF)


def parcel(flavor: int, body: bytes = b"", force_long=False) -> bytes:
    n = len(body)
    if force_long or n + 4 > 0xFFFF:
        return struct.pack(">HHI", flavor | 0x8000, 0, n + 8) + body
    return struct.pack(">HH", flavor, n + 4) + body


class Parcel:
    __slots__ = ("flavor", "body", "offset", "length")

    def __init__(self, flavor, body, offset, length):
        self.flavor, self.body, self.offset, self.length = flavor, body, offset, length

    def __repr__(self):
        return "Parcel(%d, %d bytes)" % (self.flavor, len(self.body))


def split_parcels(buf: bytes, start: int = 0, end: int = None):
    """Strictly split buf[start:end] into parcels; ProtocolError on any overrun."""
    end = len(buf) if end is None else end
    out, pos = [], start
    while pos < end:
        if end - pos < 4:
            raise ProtocolError("truncated parcel header at %d" % pos)
        flavor, = struct.unpack_from(">H", buf, pos)
        if flavor & 0x8000:
            if end - pos < 8:
                raise ProtocolError("truncated long parcel header at %d" % pos)
            total, = struct.unpack_from(">I", buf, pos + 4)
            hlen = 8
        else:
            total, = struct.unpack_from(">H", buf, pos + 2)
            hlen = 4
        if total < hlen or pos + total > end:
            raise ProtocolError("parcel %d at %d has bad length %d" % (flavor & 0x7FFF, pos, total))
        out.append(Parcel(flavor & 0x7FFF, bytes(buf[pos + hlen:pos + total]), pos, total))
        pos += total
    return out


def parcel_len(p: bytes) -> int:
    """Total length of the framed parcel p (header included)."""
    if p[0] & 0x80:
        return struct.unpack_from(">I", p, 4)[0]
    return struct.unpack_from(">H", p, 2)[0]


def control_data(parcels) -> bytes:
    """A control-data block: start parcel, the given parcels, end parcel, both lengths set."""
    inner = b"".join(parcels)
    total = 8 + len(inner) + 8
    return parcel(PCLCONTROLDATASTART, struct.pack(">I", total)) + inner + \
        parcel(PCLCONTROLDATAEND, struct.pack(">I", total))


class Reader:
    """Bounds-checked big-endian reader over a byte string."""
    __slots__ = ("buf", "pos", "end")

    def __init__(self, buf, pos=0, end=None):
        self.buf, self.pos = buf, pos
        self.end = len(buf) if end is None else end

    def left(self):
        return self.end - self.pos

    def take(self, n):
        if n < 0 or self.pos + n > self.end:
            raise ProtocolError("field runs past its parcel (%d bytes wanted, %d left)" % (n, self.left()))
        b = self.buf[self.pos:self.pos + n]
        self.pos += n
        return bytes(b)

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def text16(self):
        return self.take(self.u16()).decode("utf-8", "replace")
