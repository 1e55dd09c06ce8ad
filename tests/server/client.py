"""Test-only client of the simulated server: its own builders of the driver's
messages (configuration request, QM2 client tokens, Connect, Start, Continue,
Abort, Logoff) and its own decoder of responses, written from the protocol's
layouts.
"""
import base64
import decimal
import os
import socket
import ssl
import struct

from quel import oids
from quel import qm2crypto as qc

HEADER = 52


# ---------------------------------------------------------------- framing

def parcel(flavor, body=b"", force_long=False):
    if force_long or len(body) + 4 > 0xFFFF:
        return struct.pack(">HHI", flavor | 0x8000, 0, len(body) + 8) + body
    return struct.pack(">HH", flavor, len(body) + 4) + body


def message(klass, kind, session, nonce, request, parcels, cd_len=0):
    body = b"".join(parcels)
    h = bytearray(HEADER)
    h[0], h[1], h[2] = 3, klass, kind
    h[3:5] = struct.pack(">H", len(body) >> 16)
    h[5] = {1: 7, 2: 7, 10: 7, 12: 7, 4: 1}.get(kind, 0)
    h[8:10] = struct.pack(">H", len(body) & 0xFFFF)
    h[20:24] = struct.pack(">I", session)
    h[24:32] = struct.pack(">Q", nonce)
    h[32:36] = struct.pack(">I", request)
    h[37] = 191
    h[40:44] = struct.pack(">I", cd_len)
    return bytes(h) + body


def parcels_of(buf, start=HEADER, end=None):
    end = len(buf) if end is None else end
    out, pos = [], start
    while pos < end:
        fl = struct.unpack_from(">H", buf, pos)[0]
        if fl & 0x8000:
            n, hl = struct.unpack_from(">I", buf, pos + 4)[0], 8
        else:
            n, hl = struct.unpack_from(">H", buf, pos + 2)[0], 4
        assert hl <= n and pos + n <= end, "bad parcel length"
        out.append((fl & 0x7FFF, buf[pos + hl:pos + n]))
        pos += n
    return out


def header_fields(msg):
    return {"class": msg[1], "kind": msg[2], "flags": msg[5],
            "body_len": (struct.unpack_from(">H", msg, 3)[0] << 16) | struct.unpack_from(">H", msg, 8)[0],
            "session": struct.unpack_from(">I", msg, 20)[0], "nonce": struct.unpack_from(">Q", msg, 24)[0],
            "request": struct.unpack_from(">I", msg, 32)[0], "cd_len": struct.unpack_from(">I", msg, 40)[0]}


# ---------------------------------------------------------------- logon parcels

def config_request_body(redrive=3, version="20.0.63"):
    nums = [int(x) for x in version.split(".")]
    text = ("QMU %02d.%02d.00" % (nums[0], nums[1])).encode()
    items = [(2, bytes([20, 0, 0, 0])), (1, text)]
    if redrive >= 1:
        items += [(4, b""), (8, b"\x01")]
    if redrive >= 2:
        items.append((3, b""))
    if redrive >= 3:
        items.append((5, b""))
    items += [(9, b"\x01"), (11, b"\x01"), (14, b""), (15, b"")]
    return b"\x00\x00\x00\x01" + b"".join(struct.pack(">HH", i, len(v)) + v for i, v in items)


def qm2_trailer():
    d = oids.der(oids.QM2)
    legacy = bytes.fromhex("46080002810004040400")
    return d + legacy + bytes([1]) + struct.pack(">I", len(d) + len(legacy) + 6) + b"\x01"


def qm2_first_token(ci_bypass=False):
    suites = b"" if ci_bypass else qc.compose_cipher_suites()
    caps = 0x80000000 if ci_bypass else 0x15
    hdr = struct.pack(">BBBBIIB3x", 1, 1, 1, 0, 64 + len(suites), caps, 0)
    init = bytes([20, 0, 0, 0]) + struct.pack(">IIIIII", 0, 0, 0, 0, len(suites), 0) + bytes(36)
    return hdr + init + suites + qm2_trailer()


def mech_trailer(oid, legacy=None):
    d = oids.der(oid)
    extra = b""
    if legacy:
        content = oids.encode_content(legacy)
        extra = bytes([0x46, len(content)]) + content
    return d + extra + bytes([1 if legacy else 0]) + struct.pack(">I", len(d) + len(extra) + 6) + b"\x01"


def ldap_first_token(caps=0x1D):
    suites = qc.compose_cipher_suites()
    hdr = struct.pack(">BBBBIIB3x", 1, 1, 1, 0, 64 + len(suites), caps, 0)
    init = bytes([20, 0, 0, 0]) + struct.pack(">IIIIII", 0, 0, 0, 0, len(suites), 0) + bytes(36)
    return hdr + init + suites + mech_trailer(oids.LDAP, "0.0.1.128.3.0.0.0")


def asn1_uint(v, keep_sign):
    b = v.to_bytes(5, "big")
    while len(b) > 1 and b[0] == 0 and (not keep_sign or b[1] < 0x80):
        b = b[1:]
    return b


def jwt_header(version, caps, new_caps, flags=0x3C):
    a = qc.asn1
    return a(0xE0, a(0xC0, bytes([version])) + a(0xC1, b"\x01") + a(0xC2, b"\x00") +
             a(0xC3, asn1_uint(caps, True)) + a(0xC4, bytes([flags])) + a(0xC5, asn1_uint(new_caps, False)))


def jwt_first_token(jwt_text=None):
    """Outside TLS: the cipher-suite offer; with `jwt_text`: the CI-bypass token carrying it."""
    if jwt_text is None:
        body = jwt_header(1, 0x15, 0) + qc.asn1(0xC1, qc.compose_cipher_suites())
    else:
        body = jwt_header(1, 0, 0x80000000) + qc.asn1(0xC2, jwt_text.encode())
    return qc.asn1(0xE0, body) + mech_trailer(oids.JWT)


def read_jwt_server_info(tok):
    """(header fields, P, G, Y, QOP definitions) of the server's JWT information token."""
    (tag, content), = qc.asn1_read(tok)
    assert tag == 0xE1, hex(tag)
    parts = dict(qc.asn1_read(content))
    hdr = []
    for tag, c in qc.asn1_read(parts[0xE0]):
        # Four-byte 32-bit fields come in either byte order: a capabilities value is small (a
        # leading zero byte means big-endian), a new-capabilities value sits in the top bit (a
        # trailing zero byte means big-endian).
        little = len(c) == 4 and ((tag == 0xC3 and c[0] != 0) or (tag == 0xC5 and c[-1] != 0))
        hdr.append(int.from_bytes(c, "little" if little else "big"))
    out = [hdr]
    if 0xE1 in parts:
        alg, (dtag, dh) = qc.asn1_read(parts[0xE1])
        assert alg == (0xC0, b"\x00") and dtag == 0xE1
        values = dict(qc.asn1_read(dh))
        out += [values[0xC0], values[0xC1], values[0xC2], parts[0xC2]]
    return out


def sso_req(trip, token):
    return parcel(132, bytes([0, trip]) + struct.pack(">H", len(token)) + token)


def quote(s, q='"'):
    return q + s.replace(q, q + q) + q


def logon_text(user, password, account=""):
    out = quote(user) if user else ""
    if password or account:
        out += ","
    if password:
        out += quote(password)
    if account:
        out += "," + quote(account, "'")
    return out


def sess_opt(tmode="T"):
    return bytes([ord(tmode)]) + b"NNDE" + bytes([0, 0, 0, 1, 0])


def connect_parcel(partition="SYX/SQL", lsn=0, function=0):
    p = partition.encode()[:16]
    return parcel(88, p + b" " * (16 - len(p)) + struct.pack(">IHH", lsn, function, 0))


# ---------------------------------------------------------------- values

def encode_bind(values):
    """(description parcel, data parcel) for [(cooked type, value or None, byte count)]."""
    desc = struct.pack(">H", len(values))
    ind = bytearray((len(values) - 1) // 8 + 1)
    data = b""
    for i, (t, v, n) in enumerate(values):
        if t == 484:
            desc += struct.pack(">HBB", t + 1, n[0], n[1])
            width = 1 if n[0] <= 2 else 2 if n[0] <= 4 else 4 if n[0] <= 9 else 8 if n[0] <= 18 else 16
        elif t == 604:
            desc += struct.pack(">HBB", t + 1, 128, 128)
            width = 0
        else:
            desc += struct.pack(">HH", t + 1, n)
            width = n
        if v is None:
            ind[i // 8] |= 0x80 >> (i % 8)
            data += b"\x00\x00" if t in (448, 688) else b"\x00" if t == 604 else bytes(width)
            continue
        if t == 496:
            data += struct.pack(">i", v)
        elif t == 600:
            data += struct.pack(">q", v)
        elif t == 480:
            data += struct.pack(">d", v)
        elif t == 484 and isinstance(v, (str, decimal.Decimal)):   # exact: the digits as written
            data += int(decimal.Decimal(v).scaleb(n[1], EXACT)).to_bytes(width, "big", signed=True)
        elif t == 484:
            data += int(round(v * 10 ** n[1])).to_bytes(width, "big", signed=True)
        elif t in (448, 688):
            b = v.encode() if isinstance(v, str) else v
            data += struct.pack(">H", len(b)) + b
        elif t == 752:
            y, m, d = (int(x) for x in v.split("-"))
            data += struct.pack(">i", y * 10000 + m * 100 + d - 19000000)
        elif t == 604:   # the scale, then the unscaled value (nothing for zero)
            sign, digits, exp = decimal.Decimal(v).as_tuple()
            u = int("".join(map(str, digits))) * (-1 if sign else 1)
            b = struct.pack(">h", -exp) + u.to_bytes((u.bit_length() + 8) // 8, "big", signed=True) if u else b""
            data += bytes([len(b)]) + b
        elif t == 764:
            data += v.encode().ljust(n)
        else:
            raise ValueError("type %d not handled by the test client" % t)
    return parcel(71, desc), parcel(68, bytes(ind) + data)


def decode_columns(flavor, body):
    """[(name, cooked, byte count, precision, scale)] of a DATAINFO or PREPINFO parcel."""
    pos = 0
    if flavor == 86:
        pos = 8
        assert struct.unpack_from(">H", body, pos)[0] == 0
        count = struct.unpack_from(">H", body, pos + 2)[0]
        pos += 4
    else:
        count = struct.unpack_from(">H", body, 0)[0]
        pos = 2
    cols = []
    for _ in range(count):
        raw, = struct.unpack_from(">H", body, pos)
        cooked = (raw - 500 if raw >= 900 else raw) & ~3
        pos += 2
        prec = scale = 0
        if cooked == 484:
            prec, scale = body[pos], body[pos + 1]
            n = 1 if prec <= 2 else 2 if prec <= 4 else 4 if prec <= 9 else 8 if prec <= 18 else 16
        else:
            n = struct.unpack_from(">H", body, pos)[0]
        pos += 2
        name = ""
        if flavor == 86:
            texts = []
            for _ in range(3):
                ln = struct.unpack_from(">H", body, pos)[0]
                texts.append(body[pos + 2:pos + 2 + ln].decode())
                pos += 2 + ln
            name = texts[0]
        cols.append((name, cooked, n, prec, scale, raw))
    assert pos == len(body), "metadata parcel longer than its items"
    return cols


EXACT = decimal.Context(prec=100)


def decode_record(cols, body, exact=False):
    """The values of a record; DECIMAL and NUMBER values as floats, or with `exact` as decimal.Decimal."""
    n = len(cols)
    nind = (n - 1) // 8 + 1
    ind, pos, out = body[:nind], nind, []
    for i, (_name, t, bc, _p, scale, _raw) in enumerate(cols):
        null = ind[i // 8] & (0x80 >> (i % 8))
        if t in (448, 688):
            ln = struct.unpack_from(">H", body, pos)[0]
            raw = body[pos + 2:pos + 2 + ln]
            pos += 2 + ln
        elif t == 604:
            ln = body[pos]
            raw = body[pos + 1:pos + 1 + ln]
            pos += 1 + ln
        else:
            raw = body[pos:pos + bc]
            pos += bc
        if null:
            out.append(None)
        elif t in (496, 500, 600, 756):
            out.append(int.from_bytes(raw, "big", signed=True))
        elif t == 480:
            out.append(struct.unpack(">d", raw)[0])
        elif t == 484:
            v = int.from_bytes(raw, "big", signed=True)
            if exact:
                out.append(decimal.Decimal(v).scaleb(-scale, EXACT))
            else:
                out.append(v if scale == 0 else v / 10 ** scale)
        elif t == 604:
            if not raw:
                out.append(0)
            else:
                sc = struct.unpack(">h", raw[:2])[0]
                v = int.from_bytes(raw[2:], "big", signed=True)
                out.append(decimal.Decimal(v).scaleb(-sc, EXACT) if exact else v / 10 ** sc)
        elif t == 752:
            v = struct.unpack(">i", raw)[0] + 19000000
            out.append("%04d-%02d-%02d" % (v // 10000, v // 100 % 100, v % 100))
        elif t in (688, 692):
            out.append(bytes(raw))
        else:
            out.append(raw.decode())
    assert pos == len(body), "record longer than its columns"
    return out


class Response:
    def __init__(self, msg, parcels):
        self.msg, self.parcels = msg, parcels
        self.header = header_fields(msg)

    @property
    def flavors(self):
        return [f for f, _ in self.parcels]

    def first_error(self):
        for f, b in self.parcels:
            if f in (9, 49):
                code, ln = struct.unpack_from(">HH", b, 4)
                return code, b[8:8 + ln].decode()
        return None


# ---------------------------------------------------------------- connection

class Client:
    def __init__(self, host, port, tls=False, cafile=None, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.tls = tls
        if tls:
            ctx = ssl.create_default_context(cafile=cafile)
            ctx.check_hostname = False
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
            key = base64.b64encode(os.urandom(16)).decode()
            self.upgrade_key = key
            self.sock.sendall(("GET /gateway HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                               % (host, port, key)).encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = self.sock.recv(1)
                assert chunk, "connection closed during upgrade"
                data += chunk
            self.upgrade_answer = data.decode()
            lines = self.upgrade_answer.split("\r\n")
            assert lines[0] == "HTTP/1.1 101 Switching Protocols" and lines[1] == "Upgrade: websocket", lines
        self.nonce = 0
        self.request = 0
        self.session = 0
        self.qm2 = None       # server-side style context used for our own protection
        self.caps = 0
        self.qops = []
        self.seq_out = self.seq_in = 0
        self.encrypt = False
        self.transcript = []

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # -- raw
    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            c = self.sock.recv(n - len(buf))
            if not c:
                raise ConnectionError("connection closed")
            buf += c
        return buf

    def send_raw(self, msg):
        self.transcript.append(("out", msg))
        if self.tls:
            n = len(msg)
            fh = bytes([0x82, n]) if n <= 125 else struct.pack(">BBH", 0x82, 126, n) if n <= 0xFFFF \
                else struct.pack(">BBII", 0x82, 127, 0, n)
            msg = fh + msg
        self.sock.sendall(msg)

    def recv_raw(self, skip_frame=False):
        if self.tls and not skip_frame:
            b = self.recv_exact(2)
            assert b[0] == 0x82 and not b[1] & 0x80, "expected an unmasked binary frame"
            if b[1] & 0x7F == 126:
                self.recv_exact(2)
            elif b[1] & 0x7F == 127:
                self.recv_exact(8)
        h = self.recv_exact(HEADER)
        n = (struct.unpack_from(">H", h, 3)[0] << 16) | struct.unpack_from(">H", h, 8)[0]
        msg = h + self.recv_exact(n)
        self.transcript.append(("in", msg))
        return msg

    def next_nonce(self):
        self.nonce += 1
        return self.nonce

    def exchange(self, kind, parcels, request=0, protect=None, conf=True, qop=0, klass=1, nonce=None):
        msg = message(klass, kind, self.session, self.next_nonce() if nonce is None else nonce, request, parcels)
        self.last_plain = msg      # as a driver keeps it for a resend after a reconnect
        if protect is None:
            protect = self.must_protect(kind)
        if protect:
            msg = self.wrap_message(msg, conf, qop)
        self.send_raw(msg)
        return self.read_response()

    def must_protect(self, kind):
        if self.tls or kind in (1, 2, 10, 11, 12):
            return False
        return kind in (3, 4) or self.encrypt

    def read_response(self, skip_frame=False):
        msg = self.recv_raw(skip_frame)
        if msg[1] & 0x80:
            clear, hdr, conf = qc.unwrap(self.qops, self.caps, msg[24:])
            if self.caps & 1:
                assert qc.header_seq(hdr) == self.seq_in, "server sequence %d, %d expected" % (
                    qc.header_seq(hdr), self.seq_in)
            self.seq_in += 1
            m = bytearray(msg[:24] + clear)
            m[1] &= 0x7F
            n = len(m) - HEADER
            m[3:5] = struct.pack(">H", n >> 16)
            m[8:10] = struct.pack(">H", n & 0xFFFF)
            msg = bytes(m)
        hf = header_fields(msg)
        end = len(msg) - hf["cd_len"]
        self.control = parcels_of(msg, end, len(msg)) if hf["cd_len"] else []
        return Response(msg, parcels_of(msg, HEADER, end))

    def wrap_message(self, msg, conf=True, qop=0):
        token = qc.wrap(self.qops, self.caps, conf, qop, self.seq_out, msg[24:])
        self.seq_out += 1
        m = bytearray(msg[:24] + token)
        m[1] |= 0x80
        n = len(m) - HEADER
        m[3:5] = struct.pack(">H", n >> 16)
        m[8:10] = struct.pack(">H", n & 0xFFFF)
        return bytes(m)

    # -- logon
    def config(self, redrive=3, nonce=None):
        return self.exchange(10, [parcel(166, config_request_body(redrive))], nonce=nonce)

    def logon(self, user="user", password="pass", tmode="T", ci_bypass=False, account="", lsn=0,
              function=0, redrive=3, partition="SYX/SQL", facts=None):
        self.config_response = self.config(redrive)
        first = qm2_first_token(ci_bypass)
        r = self.exchange(1, [parcel(100, bytes(32)), sso_req(0, first)])
        if r.first_error():
            return r
        self.session = r.header["session"]
        tok = self._sso_token(r)
        if not ci_bypass:
            caps = struct.unpack_from(">I", tok, 8)[0]
            p, g, y, verify, q = struct.unpack_from(">IIIII", tok, 20)
            pos = 80
            P = int.from_bytes(tok[pos:pos + p], "big")
            G = int.from_bytes(tok[pos + p:pos + p + g], "big")
            Y = tok[pos + p + g:pos + p + g + y]
            qops = qc.decode_qop_definitions(tok[pos + p + g + y:pos + p + g + y + q])
            dh = qc.DH(P, G, p)
            secret = dh.secret_bytes(Y)
            qc.set_up_keys(secret, qops, caps)
            self.caps, self.qops = caps, qops
            if caps & 1:
                self.seq_out = self.seq_in = 1
            pub = dh.public_bytes()
            key_tok = struct.pack(">BBBBIQ", 3 if caps & 1 else 1, 1, 2, 0, len(pub), 0) + pub
            r2 = self.exchange(12, [sso_req(2, key_tok)])
            if r2.first_error():
                return r2
            self.verdict = self._sso_token(r2)
        parcels = [parcel(36, logon_text(user, password, account).encode()), parcel(114, sess_opt(tmode)),
                   connect_parcel(partition, lsn=lsn, function=function), parcel(3, b"127.0.0.1 1 tester quelclient 01 LSS")]
        if facts is not None:   # the client-attributes parcel with the fact text (attribute 30)
            t = facts.encode()
            parcels.append(parcel(189, struct.pack(">HH", 30, len(t) + 1) + bytes([191]) + t +
                                  struct.pack(">HH", 32767, 0)))
        r = self.exchange(3, parcels)
        self.lsn = next((struct.unpack(">I", b[:4])[0] for f, b in r.parcels if f == 89), lsn)
        return r

    def _agree(self, caps, p, g, y, qop_defs, seq_from_one):
        """Keys from the server's group, public value and QOPs; returns our public value."""
        dh = qc.DH(int.from_bytes(p, "big"), int.from_bytes(g, "big"), len(p))
        qops = qc.decode_qop_definitions(qop_defs)
        qc.set_up_keys(dh.secret_bytes(y), qops, caps)
        self.caps, self.qops = caps, qops
        if seq_from_one:
            self.seq_out = self.seq_in = 1
        return dh.public_bytes()

    def _connect(self, tmode="T"):
        parcels = [parcel(36, b""), parcel(114, sess_opt(tmode)), connect_parcel(),
                   parcel(3, b"127.0.0.1 1 tester quelclient 01 LSS")]
        return self.exchange(3, parcels)

    def logon_ldap(self, principal, caps=0x1D):
        """The four-token LDAP exchange, then Connect; returns the last answer (an error ends it early).
        The user-property token is kept in `self.user_props`."""
        self.config_response = self.config()
        r = self.exchange(1, [parcel(100, bytes(32)), sso_req(0, ldap_first_token(caps))])
        if r.first_error():
            return r
        self.session = r.header["session"]
        tok = self._sso_token(r)
        self.server_caps = caps = struct.unpack_from(">I", tok, 8)[0]
        p, g, y, _verify, q = struct.unpack_from(">IIIII", tok, 20)
        pos = 80
        pub = self._agree(caps, tok[pos:pos + p], tok[pos + p:pos + p + g], tok[pos + p + g:pos + p + g + y],
                          tok[pos + p + g + y:pos + p + g + y + q], caps & 1)
        enc = qc.wrap(self.qops, caps, True, 0, self.seq_out, principal.encode())
        self.seq_out += 1
        init = bytes([20, 0, 0, 0]) + struct.pack(">IIIIII", 0, 0, len(pub), 0, 0, len(enc)) + bytes(36)
        hdr = struct.pack(">BBBBIIB3x", 3 if caps & 1 else 1, 5 if caps & 1 else 2, 2, 0,
                          64 + len(pub) + len(enc), 0, 0)
        r = self.exchange(12, [sso_req(2, hdr + init + pub + enc)])
        if r.first_error():
            return r
        self.user_props = self._sso_token(r)
        return self._connect()

    def logon_jwt(self, jwt_text, bypass=False):
        """The JWT exchange (the CI-bypass variant with `bypass`), then Connect."""
        self.config_response = self.config()
        r = self.exchange(1, [parcel(100, bytes(32)), sso_req(0, jwt_first_token(jwt_text if bypass else None))])
        if r.first_error():
            return r
        self.session = r.header["session"]
        info = read_jwt_server_info(self._sso_token(r))
        self.server_header = info[0]
        if not bypass:
            caps = info[0][3]
            pub = self._agree(caps, *info[1:], True)
            element = qc.asn1(0xE0, qc.asn1(0xC0, jwt_text.encode()))
            wrapped = qc.wrap(self.qops, caps, True, 0, self.seq_out, element)
            self.seq_out += 1
            kx = qc.asn1(0xE1, qc.asn1(0xC0, b"\x00") + qc.asn1(0xE1, qc.asn1(0xC2, pub)))
            msg = qc.asn1(0xE2, jwt_header(3, 1, 0) + kx + qc.asn1(0xC2, wrapped))
            r = self.exchange(12, [sso_req(2, msg)])
            if r.first_error():
                return r
            self.verdict = self._sso_token(r)
        return self._connect()

    @staticmethod
    def _sso_token(r):
        for f, b in r.parcels:
            if f == 134:
                n = struct.unpack_from(">H", b, 4)[0]
                return b[6:6 + n]
        raise AssertionError("no SSO response parcel in %r" % r.flavors)

    # -- requests
    def start(self, text, binds=None, rpo="B", want_sip=False, limit=1048500, protect=None, extra=(),
              independence=False):
        opts = bytearray(b"I" + rpo.encode() + bytes(8))
        opts[4] = ord("Y")
        if want_sip:
            opts[5] = ord("Y")
        opts[6], opts[7] = ord("Y"), 0x26
        if independence:   # the rows of an iterated request fail one by one (statement errors)
            opts += bytes(12)
            opts[14] = ord("Y")
        parcels = [parcel(85, bytes(opts)), parcel(69, text.encode())]
        if binds:
            rows = binds if isinstance(binds[0], list) else [binds]
            desc, _ = encode_bind(rows[0])
            parcels.append(desc)
            for row in rows:
                parcels.append(encode_bind(row)[1])
        parcels.extend(extra)
        parcels.append(parcel(153, struct.pack(">I", limit)))
        self.request += 1
        self.last_text = text
        return self.exchange(5, parcels, request=self.request, protect=protect)

    def send_rows(self, bodies):
        """Send the rows of a bulk load (load session): data parcels and the response size, no text;
        the answer is read with read_response."""
        self.request += 1
        parcels = [parcel(68, b) for b in bodies] + [parcel(4, struct.pack(">H", 65104))]
        msg = message(1, 5, self.session, self.next_nonce(), self.request, parcels)
        if self.must_protect(5):
            msg = self.wrap_message(msg)
        self.send_raw(msg)

    def send_start(self, text, limit=1048500):
        """Send a Start without reading the answer (for Abort tests)."""
        self.request += 1
        opts = b"IB" + bytes(2) + b"Y\x00Y\x26\x00\x00"
        msg = message(1, 5, self.session, self.next_nonce(), self.request,
                      [parcel(85, opts), parcel(69, text.encode()), parcel(153, struct.pack(">I", limit))])
        if self.must_protect(5):
            msg = self.wrap_message(msg)
        self.send_raw(msg)

    def cont(self, limit=1048500, request=None):
        return self.exchange(6, [parcel(153, struct.pack(">I", limit))], request=request or self.request)

    def cancel(self, request=None):
        return self.exchange(6, [parcel(7)], request=request or self.request)

    def abort(self, request=None):
        return self.exchange(7, [parcel(6)], request=request or self.request)

    def reassign(self, number, user="user", password="pass"):
        """Reassign + key exchange + Reconnect for session `number` on this (new) connection. The
        Config and the Reassign both carry the nonce the session had reached (self.nonce).
        Returns (Reconnect answer, session-status message or None)."""
        self.config(nonce=self.nonce)
        self.session = number
        r = self.exchange(2, [parcel(100, bytes(32)), sso_req(0, qm2_first_token())], nonce=self.nonce)
        if r.first_error():
            return r, None
        tok = self._sso_token(r)
        caps = struct.unpack_from(">I", tok, 8)[0]
        p, g, y, _verify, q = struct.unpack_from(">IIIII", tok, 20)
        dh = qc.DH(int.from_bytes(tok[80:80 + p], "big"), int.from_bytes(tok[80 + p:80 + p + g], "big"), p)
        qops = qc.decode_qop_definitions(tok[80 + p + g + y:80 + p + g + y + q])
        qc.set_up_keys(dh.secret_bytes(tok[80 + p + g:80 + p + g + y]), qops, caps)
        self.caps, self.qops = caps, qops
        self.seq_out = self.seq_in = 1 if caps & 1 else 0
        pub = dh.public_bytes()
        self.exchange(12, [sso_req(2, struct.pack(">BBBBIQ", 3 if caps & 1 else 1, 1, 2, 0, len(pub), 0) + pub)])
        r = self.exchange(4, [parcel(36, logon_text(user, password).encode()), parcel(114, sess_opt()),
                              connect_parcel()], request=self.request)
        if r.first_error():
            return r, None
        return r, self.read_response(skip_frame=True)

    def elicit_start_resp(self, request=None):
        """ElicitStartResp: control data only (start, recoverable-protocol, end; 20 bytes)."""
        cd = parcel(197, struct.pack(">I", 20)) + parcel(200) + parcel(198, struct.pack(">I", 20))
        msg = message(1, 14, self.session, self.next_nonce(), request or self.request, [cd], cd_len=20)
        if self.must_protect(14):
            msg = self.wrap_message(msg)
        self.send_raw(msg)
        return self.read_response()

    def resend(self, msg):
        """Send a kept request message again with a new nonce (bytes 24..31) and read the answer."""
        m = bytearray(msg)
        m[24:32] = struct.pack(">Q", self.next_nonce())
        m[20:24] = struct.pack(">I", self.session)
        self.send_raw(self.wrap_message(bytes(m)) if self.must_protect(m[2]) else bytes(m))
        return self.read_response()

    def procedure_pass(self, segment, number, last, long_header, spl=False, limit=1048500):
        """One pass of a procedure definition (Start; MULTITSR first, options only on pass 1)."""
        parcels = [parcel(128, struct.pack(">HB", number, 1 if last else 0), force_long=long_header)]
        if number == 1:
            parcels.append(parcel(85, b"IE" + bytes(2) + b"Y\x00Y\x26\x00\x00"))
        parcels.append(parcel(69, segment))
        if number == 1:
            parcels.append(parcel(129, b"N" + (b"Y" if spl else b"N")))
        parcels.append(parcel(153, struct.pack(">I", limit)))
        self.request += 1
        return self.exchange(5, parcels, request=self.request)

    def create_procedure(self, text, spl=False, cancel_after=None):
        """Send a definition in passes; returns the answers (stops at the first error; a closing
        pass with an empty segment follows when cancel_after passes were sent)."""
        raw = text.encode() if isinstance(text, str) else text
        segs = procedure_segments(raw)
        answers = []
        for i, seg in enumerate(segs, 1):
            if cancel_after is not None and i > cancel_after:
                answers.append(self.procedure_pass(b"", i, True, len(raw) > 65531))
                break
            r = self.procedure_pass(seg, i, i == len(segs), len(raw) > 65531, spl)
            answers.append(r)
            if r.first_error() or any(struct.unpack_from(">H", b, 6)[0] == 5526
                                      for f, b in r.parcels if f == 8):
                break
        return answers

    def elicit_chunk(self, body, last, request=None):
        """One Elicit message (class Response, kind 13): multipart data 140, end 141 when last."""
        parcels = [parcel(140, body)] + ([parcel(141)] if last else [])
        return self.exchange(13, parcels, request=request or self.request, klass=2)

    def serve_elicits(self, r, lobs=None, chunk=4):
        """Answer elicit parcels as a driver does until the real answer comes; returns it and the
        chunk bodies sent. Files are read only when their name stands in `self.last_text`."""
        sent = []
        while r.parcels and r.parcels[0][0] in (150, 151):
            fl, b = r.parcels[0]
            if fl == 150:
                token = struct.unpack(">i", b[:4])[0]
                data = (lobs or {}).get(token, b"")
                pos = 0
                while True:
                    piece = data[pos:pos + chunk]
                    last = pos + chunk >= len(data)
                    body = (bytes(8) if pos == 0 else b"") + piece
                    sent.append(body)
                    r = self.elicit_chunk(body, last)
                    if last:
                        break
                    if not r.parcels or r.parcels[0][0] != 152:
                        return r, sent
                    pos += chunk
            else:
                n = struct.unpack_from(">H", b, 4)[0]
                name = b[6:6 + n].decode()
                data = b""
                text = getattr(self, "last_text", "")
                if name in text or name.replace("'", "''") in text:
                    try:
                        with open(name, "rb") as f:
                            data = f.read()
                    except OSError:
                        data = b""
                chunks = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
                for i, piece in enumerate(chunks):
                    sent.append(piece)
                    r = self.elicit_chunk(piece, i == len(chunks) - 1)
        return r, sent

    def logoff(self):
        self.request += 1
        return self.exchange(8, [parcel(37)], request=self.request)

    def fetch_all(self, r, limit=1048500):
        """Every parcel of a request's answer, following Continue messages until the end of the request."""
        parcels = list(r.parcels)
        while 12 not in [f for f, _ in parcels] and not r.first_error():
            r = self.cont(limit)
            parcels.extend(r.parcels)
        return parcels

    def query(self, text, binds=None, exact=False, **kw):
        """(list of statement results, error) where each result is (status fields, columns, rows);
        with `exact` DECIMAL values come as decimal.Decimal."""
        r = self.start(text, binds, **kw)
        err = r.first_error()
        if err:
            return None, err
        return statements(self.fetch_all(r, kw.get("limit", 1048500)), exact), None


def statements(parcels, exact=False):
    out, cur = [], None
    for f, b in parcels:
        if f in (8, 205):
            if f == 205:
                st, mode, _, num, code, act, count, fields = struct.unpack_from(">BBHIHHQI", b, 0)
                warn = None
                if len(b) > 28:
                    kind, ln = struct.unpack_from(">HI", b, 28)
                    wcode, _comp, mlen = struct.unpack_from(">HHI", b, 34)
                    warn = (wcode, b[42:42 + mlen].decode())
                cur = {"status": st, "statement": num, "activity": act, "count": count, "warning": warn,
                       "columns": [], "rows": []}
            else:
                num, count, wcode, fields, act, mlen = struct.unpack_from(">HIHHHH", b, 0)
                cur = {"status": 0, "statement": num, "activity": act, "count": count,
                       "warning": (wcode, b[14:14 + mlen].decode()) if wcode or mlen else None,
                       "columns": [], "rows": []}
            out.append(cur)
        elif f in (71, 86):
            cur["columns"] = decode_columns(f, b)
        elif f == 10:
            cur["rows"].append(decode_record(cur["columns"], b, exact))
    return out


def procedure_segments(raw, size=999500, cut=999496):
    """Segments of a procedure text: at most `size` bytes, never splitting a UTF-8 character."""
    out, pos = [], 0
    while len(raw) - pos > size:
        end = pos + cut
        while end < len(raw) and raw[end] & 0xC0 == 0x80:
            end += 1
        out.append(raw[pos:end])
        pos = end
    out.append(raw[pos:])
    return out
