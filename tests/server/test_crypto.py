"""QOP negotiation, key set-up and the two protection formats against the protocol's vectors."""
import hashlib
import hmac
import struct
import unittest

import support  # noqa: F401
from quel import qm2crypto as qc


def qops_with_keys(names, secret, caps):
    qops = [qc.named_qop(n) for n in names]
    qc.set_up_keys(secret, qops, caps)
    return qops


SECRET = bytes(range(1, 129)) * 2


class QopTest(unittest.TestCase):
    def test_offer_is_the_fixed_70_bytes(self):
        want = bytes.fromhex(
            "E144E22AD00102D30101D30103D30104D30102D30105D30107D30108D30109D40104D5020080D50200C0D5020100"
            "E203D10104E203D10106E203D10107E207D20105D6020800")
        self.assertEqual(qc.compose_cipher_suites(), want)
        offered = qc.parse_cipher_suites(want)
        self.assertEqual(offered["mode"], {1, 2, 3, 4, 5, 7, 8, 9})
        self.assertEqual(offered["key"], {128, 192, 256})

    def test_selection_vector(self):
        sel = bytes.fromhex("E32BE410D00102D10104D30101D40104D5020080E517D00102D10106D20105D30109D40104D5020100"
                            "D6020800")
        a, b = qc.decode_qop_definitions(sel)
        self.assertEqual((a.level, a.cipher, a.digest, a.mode, a.padding, a.key_size, a.kex, a.pkey),
                         (0, 2, 4, 1, 4, 128, 0, 0))
        self.assertEqual((b.level, b.cipher, b.digest, b.kex, b.mode, b.padding, b.key_size, b.pkey),
                         (1, 2, 6, 5, 9, 4, 256, 2048))
        self.assertEqual(qc.decode_qop_definitions(b"\xe3\x00"), [])
        for bad in (b"\xe1\x00", b"\xe3\x02\xe8\x00", b"\xe3\x04\xe4\x02\xd5\x01", b"\xe3\x03\xe4\x01"):
            with self.assertRaises(qc.CryptoError, msg=bad.hex()):
                qc.decode_qop_definitions(bad)
        # what the server encodes, it decodes to the same QOPs
        names = list(qc.NAMED_QOPS)
        back = qc.decode_qop_definitions(qc.encode_qop_definitions([qc.named_qop(n) for n in names]))
        self.assertEqual([(q.key_size, q.mode, q.digest) for q in back], [qc.NAMED_QOPS[n] for n in names])

    def test_key_slices(self):
        q = qops_with_keys(["AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", "AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048"],
                           SECRET, 0x15)
        self.assertEqual(q[0].key, SECRET[0:16])
        self.assertEqual(q[1].key, SECRET[16:48])
        self.assertEqual(q[0].hash_key, hashlib.sha1(SECRET[0:16]).digest())
        self.assertEqual(len(q[1].hash_key), 32)
        with self.assertRaises(qc.CryptoError):
            qops_with_keys(["AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048"], bytes(16), 0x15)
        with self.assertRaises(qc.CryptoError):
            qops_with_keys(["AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048"], SECRET, 0x11)

    def test_secret_has_significant_bytes_first(self):
        dh = qc.DH(p=(1 << 2047) + 1, g=2, plen=256)
        dh.private = 1
        s = dh.secret_bytes((5).to_bytes(256, "big"))
        self.assertEqual(s[0], 5)
        self.assertEqual(s[1:], bytes(255))
        with self.assertRaises(qc.CryptoError):
            qc.DH().secret_bytes(b"\x01")


class NewFormatTest(unittest.TestCase):
    names = ["AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", "AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048",
             "AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048", "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048"]

    def setUp(self):
        self.qops = qops_with_keys(self.names, SECRET, 0x15)

    def test_confidential_cbc_vector(self):
        tok = qc.wrap(self.qops, 0x15, True, 0, 1, bytes(100))
        self.assertEqual(len(tok), 177)
        self.assertEqual(tok[:6], bytes.fromhex("E081AEC08180"))
        hdr = bytes.fromhex("E113C00103C10107C20104C30100C4020090C50101")
        self.assertEqual(tok[3 + 128 + 3:3 + 128 + 3 + len(hdr)], hdr)
        self.assertEqual(tok[-22:-20], b"\xc2\x14")
        body, h, conf = qc.unwrap(self.qops, 0x15, tok)
        self.assertEqual((body, conf, qc.header_seq(h), h[3]), (bytes(100), True, 1, 0))

    def test_integrity_only_vector(self):
        tok = qc.wrap(self.qops, 0x15, False, 1, 2, b"hello")
        self.assertEqual(len(tok), 63)
        hdr_asn1 = bytes.fromhex("E112C00103C10107C20100C30101C40125C50102")
        self.assertEqual(tok[:9], bytes.fromhex("E03DC005") + b"hello")
        self.assertEqual(tok[9:29], hdr_asn1)
        header = struct.pack(">BBBBIQ", 3, 7, 0, 1, 37, 2)
        self.assertEqual(tok[29:31], b"\xc2\x20")
        self.assertEqual(tok[31:], hmac.new(self.qops[1].key, b"hello" + header, hashlib.sha256).digest())

    def test_gcm_forms_and_round_trips(self):
        for pos, want_mac, want_tag in ((1, True, True), (2, False, True), (3, False, True), (0, True, False)):
            for conf in (True, False):
                tok = qc.wrap(self.qops, 0x15, conf, pos, 7, b"x" * 33)
                kids = [t for t, _ in qc.asn1_read(qc.asn1_read(tok)[0][1])]
                self.assertEqual(0xC2 in kids, want_mac or not conf, (pos, conf))
                self.assertEqual(0xC3 in kids, want_tag and conf, (pos, conf))
                self.assertEqual(qc.unwrap(self.qops, 0x15, tok)[0], b"x" * 33)

    def test_tampering_is_refused(self):
        tok = bytearray(qc.wrap(self.qops, 0x15, True, 0, 1, b"secret body"))
        tok[10] ^= 1
        with self.assertRaises(qc.CryptoError):
            qc.unwrap(self.qops, 0x15, bytes(tok))
        tok = qc.wrap(self.qops, 0x15, True, 3, 1, b"secret body")
        with self.assertRaises(qc.CryptoError):
            qc.unwrap(self.qops, 0x15, tok[:-1])
        with self.assertRaises(qc.CryptoError):
            qc.unwrap(self.qops[:1], 0x15, tok)  # QOP position out of range

    def test_der_integers(self):
        self.assertEqual(qc.der_int64(128), b"\x00\x80")
        self.assertEqual(qc.der_int64(1), b"\x01")
        self.assertEqual(qc.der_uint(144, 8), b"\x00\x90")
        with self.assertRaises(qc.CryptoError):
            qc.decode_header_asn1(bytes.fromhex("C00103C10107C20100C30101C40125"))  # five fields


class OldFormatTest(unittest.TestCase):
    def setUp(self):
        self.qops = qops_with_keys(["AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048"], SECRET, 0x05)

    def test_integrity_only_layout(self):
        tok = qc.wrap(self.qops, 0x05, False, 0, 1, b"0123456789")
        self.assertEqual(len(tok), 10 + 20 + 16)
        hdr = tok[-16:]
        self.assertEqual(struct.unpack(">I", hdr[4:8])[0], 46)
        self.assertEqual(tok[10:30], hashlib.sha1(b"0123456789" + self.qops[0].hash_key + hdr).digest())
        self.assertEqual(qc.unwrap(self.qops, 0x05, tok)[0], b"0123456789")

    def test_confidential_layout_and_tampering(self):
        tok = qc.wrap(self.qops, 0x05, True, 0, 1, b"0123456789")
        self.assertEqual(len(tok), 64)
        self.assertEqual(struct.unpack(">I", tok[-12:-8])[0], 48)
        self.assertEqual(qc.unwrap(self.qops, 0x05, tok)[0], b"0123456789")
        bad = bytearray(tok)
        bad[-1] ^= 1  # sequence number of the clear header changes the IV
        with self.assertRaises(qc.CryptoError):
            qc.unwrap(self.qops, 0x05, bytes(bad))


if __name__ == "__main__":
    unittest.main()
