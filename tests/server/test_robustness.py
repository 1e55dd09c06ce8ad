"""Malformed input: parsers fail with their own errors, the server drops only the bad connection."""
import random
import socket
import struct
import unittest

from support import PASSWORD, USER, ServerCase
import client as cl
from quel import config as cfg
from quel import datatypes as ty
from quel import logon
from quel import qm2crypto as qc
from quel import wire

ALLOWED = (wire.ProtocolError, logon.LogonError, qc.CryptoError, ValueError, UnicodeDecodeError)


def mutations(seed_bytes, rng, count):
    for _ in range(count):
        b = bytearray(seed_bytes)
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(3)
            if op == 0 and b:
                b[rng.randrange(len(b))] = rng.randrange(256)
            elif op == 1 and b:
                del b[rng.randrange(len(b)):]
            else:
                b[rng.randrange(len(b) + 1):0] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        yield bytes(b)


class ParserRobustnessTest(unittest.TestCase):
    def test_mutated_inputs_raise_only_parser_errors(self):
        rng = random.Random(1234)
        params = [ty.Param(497, 4), ty.Param(449, 10), ty.Param(485, 0, 9, 2), ty.Param(497, 4)]
        _, data = cl.encode_bind([(496, 1, 4), (448, "abc", 10), (484, 1.25, (9, 2)), (496, None, 4)])
        first = cl.qm2_first_token()
        suites = qc.compose_cipher_suites()
        qops = [qc.named_qop(n) for n in logon.DEFAULT_QOPS]
        qc.set_up_keys(bytes(range(256)), qops, 0x15)
        token = qc.wrap(qops, 0x15, True, 0, 1, b"some body")
        targets = [
            (wire.split_parcels, wire.parcel(8, b"abc") + wire.parcel(12)),
            (cfg.parse_client_config, cl.config_request_body()),
            (lambda b: ty.decode_bind_row(params, b), data[4:]),
            (lambda b: ty.parse_data_info(wire.PCLDATAINFO, b), struct.pack(">HHHHBB", 2, 497, 4, 485, 9, 2)),
            (ty.parse_statement_info_params, struct.pack(">HHHHQHHH", 2, 8, 16, 497, 4, 0, 0, 0)),
            (lambda b: logon.QM2Server().first_token(b), first),
            (qc.parse_cipher_suites, suites),
            (qc.decode_qop_definitions, qc.encode_qop_definitions(qops)),
            (lambda b: qc.unwrap(qops, 0x15, b), token),
            (lambda b: logon.parse_logon_text(b.decode("utf-8")), b'"user","pass",\'acct\''),
            (logon.sso_req, b"\x00\x02\x00\x03abc"),
        ]
        for fn, seed in targets:
            fn(seed)   # the seed itself is valid
            for m in mutations(seed, rng, 300):
                try:
                    fn(m)
                except ALLOWED:
                    pass


class ServerRobustnessTest(ServerCase):
    def send_garbage(self, data, tls=False):
        if tls:
            c = self.connect(tls=True)
            sock = c.sock
        else:
            sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
        sock.settimeout(2)
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
        except OSError:
            pass
        finally:
            sock.close()

    def test_mutated_logon_messages(self):
        rng = random.Random(99)
        c = self.connect()
        c.logon(USER, PASSWORD)
        msgs = [m for d, m in c.transcript if d == "out"]
        for seed in msgs:
            for m in mutations(seed, rng, 15):
                self.send_garbage(m)
        for m in mutations(msgs[0], rng, 10):
            frame = bytes([0x82, 126]) + struct.pack(">H", len(m)) + m if len(m) > 125 else bytes([0x82, len(m)]) + m
            self.send_garbage(frame, tls=True)
        # the server still serves well-formed sessions
        c = self.logged_on()
        res, err = c.query("SELECT 'alive'")
        self.assertEqual(res[0]["rows"], [["alive"]])

    def test_mutated_requests_on_a_logged_on_session(self):
        rng = random.Random(7)
        c = self.logged_on(tls=True)
        seed = cl.message(1, 5, c.session, 1, 1, [cl.parcel(85, b"IB\x00\x00Y\x00Y\x26\x00\x00"),
                                                  cl.parcel(69, b"SELECT 1"), cl.parcel(153, b"\x00\x00\x10\x00")])
        for m in mutations(seed, rng, 40):
            h = bytearray(m[:52].ljust(52, b"\x00"))
            body = m[52:]
            h[3:5] = struct.pack(">H", len(body) >> 16)
            h[8:10] = struct.pack(">H", len(body) & 0xFFFF)
            h[1] = 1   # keep it a plain request so the session is not dropped for bad protection
            c.send_raw(bytes(h) + body)
            try:
                c.read_response()
            except (ConnectionError, socket.timeout, AssertionError, struct.error):
                c = self.logged_on(tls=True)
        res, err = c.query("SELECT 2")
        self.assertEqual(res[0]["rows"], [[2]])


if __name__ == "__main__":
    unittest.main()
