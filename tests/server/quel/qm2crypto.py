"""Cryptography of the QM2 mechanism: Diffie-Hellman, QOP lists, key set-up,
and the two message-protection formats (both directions use the same format).
"""
import hashlib
import hmac
import secrets
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# 2048-bit MODP group (RFC 3526, group 14), generator 2.
DH_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)
DH_G = 2
DH_LEN = 256
# 1024-bit MODP group (RFC 2409, group 2), generator 2: smaller than the group the client offers.
DH_P_1024 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)


def group(bits: int):
    """(p, g, byte length of p) of the MODP group of `bits` bits."""
    if bits == 2048:
        return DH_P, DH_G, DH_LEN
    if bits == 1024:
        return DH_P_1024, 2, 128
    raise ValueError("no %d-bit group here" % bits)

# Capability bits.
CAP_UNIQUEIVKEYEDMIC = 1
CAP_ENHANCEDQOP = 4
CAP_ASN1WRAPTOKEN = 16
CAP_DHCIBYPASS = 0x80000000

CONFIDENTIALITY = 4
MODE_CBC, MODE_GCM, MODE_CTR, MODE_AEADGCM, MODE_GCM96 = 1, 5, 7, 8, 9
DIGESTS = {4: hashlib.sha1, 6: hashlib.sha256, 7: hashlib.sha512}

# The named QOPs: name -> (key size, mode, digest).
NAMED_QOPS = {
    "AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048": (128, 5, 6),
    "AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048": (128, 1, 4),
    "AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048": (192, 5, 6),
    "AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048": (192, 1, 4),
    "AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048": (256, 5, 6),
    "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048": (256, 1, 4),
    "AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048": (128, 8, 6),
    "AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048": (192, 8, 6),
    "AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048": (256, 8, 6),
    "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048": (128, 9, 6),
    "AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048": (192, 9, 6),
    "AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048": (256, 9, 6),
}


class CryptoError(Exception):
    pass


# ---------------------------------------------------------------- ASN.1 (private class)

def asn1(tag: int, body: bytes) -> bytes:
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    lb = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(lb)]) + lb + body


def asn1_read(buf: bytes):
    """List of (tag byte, content) for consecutive values; CryptoError when malformed."""
    out, pos = [], 0
    while pos < len(buf):
        if len(buf) - pos < 2:
            raise CryptoError("truncated ASN.1 value")
        tag, ln = buf[pos], buf[pos + 1]
        pos += 2
        if tag & 0x1F == 0x1F:
            raise CryptoError("multi-byte ASN.1 tags are not used")
        if ln & 0x80:
            cnt = ln & 0x7F
            if cnt == 0 or cnt > 4 or len(buf) - pos < cnt:
                raise CryptoError("bad ASN.1 length")
            ln = int.from_bytes(buf[pos:pos + cnt], "big")
            pos += cnt
        if len(buf) - pos < ln:
            raise CryptoError("ASN.1 value runs past its input")
        out.append((tag, bytes(buf[pos:pos + ln])))
        pos += ln
    return out


def der_uint(value: int, width: int) -> bytes:
    """Fewest-bytes DER integer content of a non-negative value given as `width` bytes."""
    b = value.to_bytes(width, "big")
    while len(b) >= 2 and b[0] == 0 and b[1] < 0x80:
        b = b[1:]
    return b


def der_int64(value: int) -> bytes:
    b = value.to_bytes(8, "big", signed=True) if value < (1 << 63) else value.to_bytes(8, "big")
    while len(b) >= 2 and ((b[0] == 0 and b[1] < 0x80) or (b[0] == 0xFF and b[1] >= 0x80)):
        b = b[1:]
    return b


# ---------------------------------------------------------------- QOPs

class Qop:
    """One selected quality of protection with its keys."""

    def __init__(self, key_size, mode, digest, cipher=2, padding=4, level=0, kex=5, pkey=2048):
        self.key_size, self.mode, self.digest = key_size, mode, digest
        self.cipher, self.padding, self.level, self.kex, self.pkey = cipher, padding, level, kex, pkey
        self.key = None
        self.hash_key = b""

    def __repr__(self):
        return "Qop(k%d mode %d digest %d)" % (self.key_size, self.mode, self.digest)

    def encode(self) -> bytes:
        props = (asn1(0xD0, bytes([self.cipher])) + asn1(0xD1, bytes([self.digest])) +
                 asn1(0xD2, bytes([self.kex])) + asn1(0xD3, bytes([self.mode])) +
                 asn1(0xD4, bytes([self.padding])) + asn1(0xD5, struct.pack(">H", self.key_size)) +
                 asn1(0xD6, struct.pack(">H", self.pkey)))
        return asn1(0xE4 + self.level, props)


def named_qop(name: str) -> Qop:
    k, m, d = NAMED_QOPS[name]
    return Qop(k, m, d)


def encode_qop_definitions(qops) -> bytes:
    return asn1(0xE3, b"".join(q.encode() for q in qops))


def decode_qop_definitions(buf: bytes):
    vals = asn1_read(buf)
    if not vals or vals[0][0] != 0xE3:
        raise CryptoError("QOP definitions must start with 0xE3")
    out = []
    for tag, content in asn1_read(vals[0][1]):
        if tag < 0xE4 or tag > 0xE7:
            raise CryptoError("bad QOP level tag %#x" % tag)
        q = Qop(0, 0, 0, cipher=0, padding=0, level=tag - 0xE4, kex=0, pkey=0)
        for ptag, pc in asn1_read(content):
            if not pc or ptag & 0x20 or ptag & 0xC0 != 0xC0:
                raise CryptoError("bad QOP property")
            num = ptag & 0x1F
            if 16 <= num <= 20:
                setattr(q, ("cipher", "digest", "kex", "mode", "padding")[num - 16], pc[-1])
            elif num in (21, 22):
                if len(pc) < 2:
                    raise CryptoError("short key length property")
                setattr(q, "key_size" if num == 21 else "pkey", struct.unpack(">H", pc[:2])[0])
            else:
                raise CryptoError("unknown QOP property %#x" % ptag)
        out.append(q)
    return out


def compose_cipher_suites() -> bytes:
    """The client's fixed offer (70 bytes)."""
    g1 = asn1(0xD0, b"\x02") + b"".join(asn1(0xD3, bytes([m])) for m in (1, 3, 4, 2, 5, 7, 8, 9)) + \
        asn1(0xD4, b"\x04") + b"".join(asn1(0xD5, struct.pack(">H", k)) for k in (128, 192, 256))
    groups = [g1, asn1(0xD1, b"\x04"), asn1(0xD1, b"\x06"), asn1(0xD1, b"\x07"),
              asn1(0xD2, b"\x05") + asn1(0xD6, b"\x08\x00")]
    return asn1(0xE1, b"".join(asn1(0xE2, g) for g in groups))


def parse_cipher_suites(buf: bytes):
    """(modes, key sizes, digests, key exchanges) offered by a client; CryptoError if malformed."""
    vals = asn1_read(buf)
    if not vals or vals[0][0] != 0xE1:
        raise CryptoError("cipher-suite offer must start with 0xE1")
    offered = {"mode": set(), "key": set(), "digest": set(), "kex": set(), "cipher": set()}
    for tag, content in asn1_read(vals[0][1]):
        if tag != 0xE2:
            raise CryptoError("bad cipher-suite group")
        for ptag, pc in asn1_read(content):
            if not pc:
                raise CryptoError("empty cipher-suite property")
            key = {0xD0: "cipher", 0xD1: "digest", 0xD2: "kex", 0xD3: "mode", 0xD5: "key"}.get(ptag)
            if key == "key":
                offered[key].add(int.from_bytes(pc[:2], "big"))
            elif key:
                offered[key].add(pc[-1])
    return offered


# ---------------------------------------------------------------- Diffie-Hellman and keys

# A private exponent of the well-known safe-prime groups (RFC 3526 groups 14 and 2) is drawn
# short: 320 bits, twice the upper estimate of group 14's strength (RFC 3526 section 8, RFC 7919
# section 5.2). Its public value stays below P and the peer cannot tell; a full-length exponent
# made each logon cost the server about 45 ms of CPU. A group the peer chose gets a full one.
SHORT_EXPONENT_BITS = 320
_SAFE_PRIMES = (DH_P, DH_P_1024)


class DH:
    def __init__(self, p=DH_P, g=DH_G, plen=DH_LEN):
        self.p, self.g, self.plen = p, g, plen
        if p in _SAFE_PRIMES:
            self.private = secrets.randbelow((1 << SHORT_EXPONENT_BITS) - 2) + 2
        else:
            self.private = secrets.randbelow(p - 3) + 2
        self.public = pow(g, self.private, p)

    def public_bytes(self) -> bytes:
        return self.public.to_bytes(self.plen, "big")

    def p_bytes(self) -> bytes:
        return self.p.to_bytes(self.plen, "big")

    def g_bytes(self) -> bytes:
        return self.g.to_bytes(1, "big")

    def secret_bytes(self, peer_public: bytes) -> bytes:
        y = int.from_bytes(peer_public, "big")
        if not 1 < y < self.p - 1:
            raise CryptoError("peer public value out of range")
        s = pow(y, self.private, self.p)
        # The significant bytes come first; zero bytes fill up to the length of P.
        raw = s.to_bytes((s.bit_length() + 7) // 8 or 1, "big")
        return raw + bytes(self.plen - len(raw))


def set_up_keys(secret: bytes, qops, peer_caps: int):
    if not peer_caps & CAP_ENHANCEDQOP:
        raise CryptoError("legacy QOPs are not supported")
    if not qops:
        raise CryptoError("no QOPs selected")
    start = 0
    for q in qops:
        if q.cipher != 2 or q.digest not in DIGESTS or q.key_size not in (128, 192, 256):
            raise CryptoError("unusable QOP %r" % q)
        n = q.key_size // 8
        if len(secret) < start + n:
            raise CryptoError("shared secret too short")
        q.key = secret[start:start + n]
        if peer_caps & CAP_UNIQUEIVKEYEDMIC:
            q.hash_key = DIGESTS[q.digest](q.key).digest()
        start += n


# ---------------------------------------------------------------- AES

def _pad(b):
    n = 16 - len(b) % 16
    return b + bytes([n]) * n


def _unpad(b):
    if not b:
        raise CryptoError("empty decrypted data")
    n = b[-1]
    if n > len(b):
        raise CryptoError("bad padding")
    return b[:len(b) - n]


def aes_encrypt(q: Qop, data: bytes, iv: bytes):
    """(ciphertext, tag) for the QOP's mode."""
    if q.mode in (MODE_GCM, MODE_AEADGCM, MODE_GCM96):
        if q.mode == MODE_GCM96 and len(iv) != 12:
            raise CryptoError("GCM96 needs a 12-byte nonce")
        out = AESGCM(q.key).encrypt(iv, data, None)
        return out[:-16], out[-16:]
    if q.mode == MODE_CBC:
        e = Cipher(algorithms.AES(q.key), modes.CBC(iv)).encryptor()
        return e.update(_pad(data)) + e.finalize(), b""
    if q.mode == MODE_CTR:
        e = Cipher(algorithms.AES(q.key), modes.CTR(iv)).encryptor()
        return e.update(data) + e.finalize(), b""
    raise CryptoError("mode %d not supported" % q.mode)


def aes_decrypt(q: Qop, data: bytes, iv: bytes, tag: bytes = b""):
    try:
        if q.mode in (MODE_GCM, MODE_AEADGCM, MODE_GCM96):
            return AESGCM(q.key).decrypt(iv, data + tag, None)
        if q.mode == MODE_CBC:
            if len(data) % 16:
                raise CryptoError("ciphertext not a whole number of blocks")
            d = Cipher(algorithms.AES(q.key), modes.CBC(iv)).decryptor()
            return _unpad(d.update(data) + d.finalize())
        if q.mode == MODE_CTR:
            d = Cipher(algorithms.AES(q.key), modes.CTR(iv)).decryptor()
            return d.update(data) + d.finalize()
    except CryptoError:
        raise
    except Exception as e:  # InvalidTag and friends
        raise CryptoError("decryption failed: %s" % type(e).__name__)
    raise CryptoError("mode %d not supported" % q.mode)


def aes_length(q: Qop, n: int) -> int:
    return n + 16 - n % 16 if q.mode == MODE_CBC else n


def _hmac(q, data):
    return hmac.new(q.key, data, DIGESTS[q.digest]).digest()


# ---------------------------------------------------------------- protection formats

def make_header(peer_caps, conf, qop_index, seq) -> bytearray:
    flags = CONFIDENTIALITY if conf else 0
    if peer_caps & CAP_UNIQUEIVKEYEDMIC:
        return bytearray(struct.pack(">BBBBIQ", 3, 7, flags, qop_index & 0xFF, 0, seq))
    return bytearray(struct.pack(">BBBBIIB3x", 1, 3, 2, 0, 0, 0, flags))


def encode_header_asn1(h: bytes) -> bytes:
    length, = struct.unpack_from(">I", h, 4)
    seq, = struct.unpack_from(">Q", h, 8)
    return asn1(0xE1, asn1(0xC0, h[0:1]) + asn1(0xC1, h[1:2]) + asn1(0xC2, h[2:3]) + asn1(0xC3, h[3:4]) +
                asn1(0xC4, der_uint(length, 8)) + asn1(0xC5, der_int64(seq)))


def decode_header_asn1(content: bytes) -> bytes:
    kids = asn1_read(content)
    if len(kids) != 6:
        raise CryptoError("token header needs six fields")
    h = bytearray(16)
    for tag, c in kids:
        if tag & 0xC0 != 0xC0 or not c:
            raise CryptoError("bad token header field")
        if len(c) > 1 and (c[0] & 0x80 or len(c) > 8):
            raise CryptoError("bad token header integer")
        v = int.from_bytes(c, "big")
        num = tag & 0x1F
        if num <= 3:
            h[num] = v & 0xFF
        elif num == 4:
            struct.pack_into(">I", h, 4, v & 0xFFFFFFFF)
        elif num == 5:
            struct.pack_into(">Q", h, 8, v)
    return bytes(h)


def wrap(qops, peer_caps, conf, qop_index, seq, body: bytes) -> bytes:
    """Protect a message body; `peer_caps` are the capabilities in force for the session."""
    if qop_index >= len(qops):
        raise CryptoError("QOP position %d out of range" % qop_index)
    q = qops[qop_index]
    h = make_header(peer_caps, conf, qop_index, seq)
    if peer_caps & CAP_ASN1WRAPTOKEN:
        mac = tag = b""
        if conf:
            struct.pack_into(">I", h, 4, 16 + aes_length(q, 16 + len(body)))
            iv = bytes(h[4:16]) if q.mode == MODE_GCM96 else bytes(h)
            msg, tag = aes_encrypt(q, body + bytes(h), iv)
            if q.mode not in (MODE_AEADGCM, MODE_GCM96):
                mac = _hmac(q, msg)
        else:
            struct.pack_into(">I", h, 4, len(body) + 32)
            msg = body
            mac = _hmac(q, body + bytes(h))
        if not msg:
            raise CryptoError("empty message cannot be wrapped")
        inner = asn1(0xC0, msg) + encode_header_asn1(bytes(h))
        if mac:
            inner += asn1(0xC2, mac)
        if tag:
            inner += asn1(0xC3, tag)
        return asn1(0xE0, inner)
    if not peer_caps & CAP_UNIQUEIVKEYEDMIC:
        raise CryptoError("the old format needs UNIQUEIVKEYEDMIC")
    total = 16 + len(body) + len(q.hash_key)
    digest = DIGESTS[q.digest]
    if conf:
        struct.pack_into(">I", h, 4, aes_length(q, total))
        dg = digest(body + q.hash_key + bytes(h)).digest()
        ct, _ = aes_encrypt(q, body + dg + bytes(h), bytes(h))
        return ct + bytes(h)
    struct.pack_into(">I", h, 4, total)
    return body + digest(body + q.hash_key + bytes(h)).digest() + bytes(h)


def unwrap(qops, peer_caps, token: bytes):
    """(body, header, confidentiality) of a protected token; CryptoError on any fault."""
    if not token:
        raise CryptoError("empty protected token")
    if peer_caps & CAP_ASN1WRAPTOKEN:
        vals = asn1_read(token)
        if vals[0][0] != 0xE0:
            raise CryptoError("wrap token must start with 0xE0")
        msg = hdr = mac = tag = b""
        for t, c in asn1_read(vals[0][1]):
            if t == 0xC0:
                msg = c
            elif t == 0xE1:
                hdr = decode_header_asn1(c)
            elif t == 0xC2:
                mac = c
            elif t == 0xC3:
                tag = c
            else:
                raise CryptoError("bad wrap token child %#x" % t)
        if not msg or not hdr:
            raise CryptoError("wrap token lacks message or header")
        if hdr[0] != 3 or hdr[1] != 7:
            raise CryptoError("invalid token header")
        q = _qop_of(qops, hdr)
        conf = bool(hdr[2] & CONFIDENTIALITY)
        if conf:
            if q.mode not in (MODE_AEADGCM, MODE_GCM96):
                if not mac or not hmac.compare_digest(mac, _hmac(q, msg)):
                    raise CryptoError("HMAC does not verify")
            iv = hdr[4:16] if q.mode == MODE_GCM96 else hdr
            payload = aes_decrypt(q, msg, iv, tag)
            if len(payload) < 16:
                raise CryptoError("decrypted payload lacks the header copy")
            if not hmac.compare_digest(payload[-16:], hdr):
                raise CryptoError("decrypted header copy differs from the header")
            return payload[:-16], hdr, True
        if not mac or not hmac.compare_digest(mac, _hmac(q, msg + hdr)):
            raise CryptoError("HMAC does not verify")
        return msg, hdr, False
    if len(token) < 16:
        raise CryptoError("protected token shorter than its header")
    hdr = token[-16:]
    if hdr[0] != 3 or hdr[1] != 7:
        raise CryptoError("wrong version or message type")
    q = _qop_of(qops, hdr)
    dlen = DIGESTS[q.digest]().digest_size
    conf = bool(hdr[2] & CONFIDENTIALITY)
    data = aes_decrypt(q, token[:-16], hdr) if conf else token[:-16] + hdr
    if len(data) < dlen + 16 or data[-16:] != hdr:
        raise CryptoError("bad protected token")
    body, dg = data[:-(dlen + 16)], data[-(dlen + 16):-16]
    if not hmac.compare_digest(dg, DIGESTS[q.digest](body + q.hash_key + hdr).digest()):
        raise CryptoError("digest does not verify")
    return body, hdr, conf


def _qop_of(qops, hdr):
    if hdr[3] >= len(qops):
        raise CryptoError("QOP position %d out of range" % hdr[3])
    return qops[hdr[3]]


def header_seq(hdr: bytes) -> int:
    return struct.unpack_from(">Q", hdr, 8)[0]
