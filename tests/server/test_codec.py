"""Framing of messages and parcels, the configuration request and response layouts."""
import struct
import unittest

import support  # noqa: F401
import client as cl
from quel import config as cfg
from quel import oids
from quel import wire


class FramingTest(unittest.TestCase):
    def test_message_header_layout(self):
        m = wire.make_message(2, 5, 0x01020304, 0x1112131415161718, 0x21222324, bytes(70000), kind_flags=1,
                              cd_len=20)
        self.assertEqual(len(m), 52 + 70000)
        self.assertEqual(m[0:3], b"\x03\x02\x05")
        self.assertEqual(m[3:5], b"\x00\x01")
        self.assertEqual(m[8:10], b"\x11\x70")
        self.assertEqual(m[5], 1)
        self.assertEqual(m[20:24], bytes.fromhex("01020304"))
        self.assertEqual(m[24:32], bytes.fromhex("1112131415161718"))
        self.assertEqual(m[32:36], bytes.fromhex("21222324"))
        self.assertEqual(m[37], 191)
        self.assertEqual(m[40:44], bytes.fromhex("00000014"))
        h = wire.parse_header(m)
        self.assertEqual((h.body_len, h.session, h.request, h.cd_len), (70000, 0x01020304, 0x21222324, 20))
        # the test client's own builder agrees on the header of an empty message
        self.assertEqual(cl.message(1, 8, 0, 0, 0, [])[:52], wire.make_message(1, 8, 0, 0, 0, b"")[:52])

    def test_parcel_forms(self):
        cases = [(b"", False, bytes.fromhex("00070004")), (b"", True, bytes.fromhex("8007000000000008"))]
        for body, force, want in cases:
            self.assertEqual(wire.parcel(7, body, force), want)
            self.assertEqual(cl.parcel(7, body, force), want)
        self.assertEqual(wire.parcel_len(wire.parcel(10, bytes(65531))), 65535)
        long = wire.parcel(10, bytes(65532))
        self.assertEqual(long[:4], b"\x80\x0a\x00\x00")
        self.assertEqual(wire.parcel_len(long), 65540)

    def test_split_parcels(self):
        body = wire.parcel(8, b"ab") + wire.parcel(12, b"", True) + wire.parcel(11)
        ps = wire.split_parcels(body)
        self.assertEqual([(p.flavor, p.body) for p in ps], [(8, b"ab"), (12, b""), (11, b"")])
        bad = [b"\x00", b"\x00\x08\x00\x09ab", b"\x00\x08\x00\x02", b"\x80\x08\x00\x00\x00\x00\x00\x04",
               b"\x80\x08\x00\x00"]
        for b in bad:
            with self.assertRaises(wire.ProtocolError, msg=b.hex()):
                wire.split_parcels(b)

    def test_control_data_block(self):
        cd = wire.control_data([wire.parcel(wire.PCLACKREQUESTED)])
        self.assertEqual(len(cd), 20)
        ps = wire.split_parcels(cd)
        self.assertEqual([p.flavor for p in ps], [197, 202, 198])
        self.assertEqual(ps[0].body, struct.pack(">I", 20))
        self.assertEqual(ps[2].body, struct.pack(">I", 20))


class ConfigRequestTest(unittest.TestCase):
    def test_redrive_levels(self):
        want3 = bytes.fromhex("00000001" "0002000414000000" "0001000C") + b"QMU 20.00.00" + bytes.fromhex(
            "00040000" "0008000101" "00030000" "00050000" "0009000101" "000B000101" "000E0000" "000F0000")
        self.assertEqual(len(want3), 63)
        self.assertEqual(cl.config_request_body(3), want3)
        self.assertEqual(len(cl.config_request_body(0)), 46)
        items = cfg.parse_client_config(want3)
        self.assertEqual(list(items), [2, 1, 4, 8, 3, 5, 9, 11, 14, 15])
        self.assertEqual(items[1], b"QMU 20.00.00")

    def test_malformed_request(self):
        for b in (b"\x00\x00", b"\x00\x00\x00\x01\x00\x02\x00\x09ab", b"\x00\x00\x00\x01\x00\x02\x00"):
            with self.assertRaises(wire.ProtocolError):
                cfg.parse_client_config(b)


def parse_config_resp(body):
    """A reader of the configuration response written from its layout, for checking the builder."""
    r = wire.Reader(body)
    out = {"FirstSessionNumber": r.u32(), "FirstRequestNumber": r.u32(), "MaxSessionCount": r.u16()}
    n = r.u16()
    out["VProcs"] = [(r.u16(), r.u8(), r.u8())[:2] for _ in range(n)]
    m = r.u16()
    out["AMPNumbers"] = [r.u16() for _ in range(m)]
    out["DefaultCharsetCode"] = r.u8()
    r.u8()
    k = r.u16()
    out["Charsets"] = [(r.u8(), r.u8(), r.take(30).decode().strip()) for _ in range(k)]
    out["InDoubt"] = chr(r.u8())
    r.u8()
    items = {}
    while r.left() >= 4:
        ident, ln = r.u16(), r.u16()
        items[ident] = r.take(ln)
    out["items"] = items
    return out


class ConfigResponseTest(unittest.TestCase):
    def test_fields_are_where_the_layout_puts_them(self):
        c = cfg.defaults()
        cfg.set_field(c, "DefaultTransactionSemantics", "A")
        cfg.set_field(c, "MaxResponseSizeInBytes", "1000")
        cfg.set_field(c, "ClientAttributesParcelSupport", "2")
        cfg.set_field(c, "VSDSupport", "1")
        cfg.set_field(c, "DatabaseVersion", "17.20.03.01")
        cfg.set_field(c, "MaxUsingDataSizeInBytes", "0x1234")
        cfg.set_field(c, "CheckWorkloadSupport", "1")
        p = parse_config_resp(cfg.config_resp_body(c))
        self.assertEqual(p["FirstSessionNumber"], c["FirstSessionNumber"])
        self.assertEqual(p["Charsets"][0], (191, 0, "UTF8"))
        it = p["items"]
        self.assertEqual(it[1], b"A")
        self.assertEqual(len(it[7]), 8 + 4 + 8 + 30 * 4)
        limits = struct.unpack(">30I", it[7][20:])
        self.assertEqual(limits[1], 1000)            # MaxResponseSizeInBytes
        self.assertEqual(limits[10], 0x1234)         # MaxUsingDataSizeInBytes
        self.assertEqual(len(it[10]), 30)
        self.assertEqual(it[10][29], 1)              # VSDSupport, after the reserved byte 18
        self.assertEqual(len(it[11]), 33)
        self.assertEqual(it[11][15], 2)              # ClientAttributesParcelSupport
        self.assertEqual(it[12][2], 1)               # CheckWorkloadSupport
        self.assertEqual(it[13][30:].decode().strip(), "17.20.03.01")
        self.assertEqual(len(it[13]), 62)

    def test_gateway_and_mechanism_parcels(self):
        c = cfg.defaults()
        c["SecurityPolicy"] = 3
        c["CIBypass"] = 1
        parcels = [wire.split_parcels(p)[0] for p in cfg.config_response_parcels(c, True)]
        self.assertEqual([p.flavor for p in parcels], [43, 165, 167])
        g = wire.Reader(parcels[1].body)
        self.assertNotEqual(g.u32(), 0)
        items = {}
        while g.left() >= 4:
            ident, ln = g.u16(), g.u16()
            self.assertGreaterEqual(ln, 4)
            items[ident] = g.take(ln - 4)
        self.assertEqual(items[10], b"\x03")
        self.assertEqual(items[16], b"\x01\x01")
        self.assertEqual(items[2], bytes([20, 0, 0, 0]))
        a = wire.Reader(parcels[2].body)
        self.assertEqual(a.u32(), 1)
        content = a.take(a.u32())
        self.assertEqual(oids.decode_content(content), oids.QM2)
        self.assertEqual(content, bytes.fromhex("2B06010401 83CC08 0101".replace(" ", "")))
        props = [struct.unpack(">HHII", a.take(12)) for _ in range(a.left() // 12)]
        self.assertEqual(props, [(16, 12, 1, 1), (129, 12, 1, 1)])

    def test_oid_round_trip(self):
        for name, dotted in oids.BY_NAME.items():
            self.assertEqual(oids.decode_content(oids.encode_content(dotted)), dotted, name)
        self.assertEqual(oids.der(oids.KRB5), bytes.fromhex("06092A864886F712010202"))
        with self.assertRaises(ValueError):
            oids.decode_content(b"\x2b\x86")


if __name__ == "__main__":
    unittest.main()
