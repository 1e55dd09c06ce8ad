"""Server side of QM2 for the security package's tests.

Drives the simulated server's logon module (tests/server/quel) over
stdin/stdout, one command a line, bytes as hex ("-" for none):

    AUTHMECH mech default(0|1) bypass(0|1)  -> OK <parcel bytes, header included>
    FIRST <token>                           -> OK <server token>
    NEXT <token>                            -> OK <verdict or ->
    UNWRAP <token>                          -> OK <qop> <conf> <body>
    WRAP <qop> <conf> <body>                -> OK <token>
    KEYS                                    -> OK <key>:<hashkey> ...
    QUIT

A refusal answers "ERR <text>". Arguments: caps, QOP names (comma list or
"-"), verify-dh (0|1), tls (0|1), ci-bypass granted (0|1).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

from quel import config, logon, wire  # noqa: E402
from quel import qm2crypto as qc  # noqa: E402


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def tohex(b):
    return b.hex() if b else "-"


def main():
    caps = int(sys.argv[1], 0)
    qops = None if sys.argv[2] == "-" else sys.argv[2].split(",")
    server = logon.QM2Server(caps=caps, qop_names=qops, verify_dh=sys.argv[3] == "1",
                             tls=sys.argv[4] == "1", ci_bypass=sys.argv[5] == "1")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "QUIT":
                break
            if cmd == "AUTHMECH":
                body = config.auth_mech_body(args[0], args[1] == "1", args[2] == "1")
                out = tohex(wire.parcel(wire.PCLAUTHMECH, body))
            elif cmd == "FIRST":
                out = tohex(server.first_token(unhex(args[0])))
            elif cmd == "NEXT":
                out = tohex(server.next_token(unhex(args[0])))
            elif cmd == "UNWRAP":
                body, qop, conf = server.unwrap(unhex(args[0]))
                out = "%d %d %s" % (qop, 1 if conf else 0, tohex(body))
            elif cmd == "WRAP":
                out = tohex(server.wrap(unhex(args[2]), int(args[0]), args[1] == "1"))
            elif cmd == "KEYS":
                out = " ".join("%s:%s" % (tohex(q.key), tohex(q.hash_key)) for q in server.qops)
            else:
                raise ValueError("unknown command " + cmd)
            print("OK " + out, flush=True)
        except (logon.LogonError, qc.CryptoError, ValueError, IndexError, KeyError) as e:
            print("ERR " + str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
