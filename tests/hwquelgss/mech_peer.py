"""Server side of LDAP or JWT for the security package's tests.

Drives the simulated server's acceptor modules (tests/server/quel) over
stdin/stdout, one command a line, bytes as hex ("-" for none):

    FIRST <token>            -> OK <server token>       (the first token with its trailer)
    NEXT <token>             -> OK <server token or ->
    UNWRAP <token>           -> OK <qop> <conf> <body>
    WRAP <qop> <conf> <body> -> OK <token>
    KEYS                     -> OK <key>:<hashkey> ...
    USER                     -> OK <hex of the authenticated user>
    TOKEN <kind> <subject>   -> OK <hex of a JWT>  (JWT; kind: valid, expired, forged)
    QUIT

A refusal answers "ERR <text>" (a refused credential "ERR CREDENTIALS <text>").
Arguments: LDAP|JWT, then name=value settings:
    caps=N             capabilities the server offers (LDAP 0x1D, JWT 0x15 by default)
    qops=a,b           QOP names the server selects
    user=name:password LDAP directory entry (repeatable)
    skew=N             LDAP: skew of the user-property token's length
    tls=0|1 bypass=0|1 JWT: a TLS connection, CI bypass granted
    confirm=0|1        JWT: confirm a CI bypass (default 1)
    form=standard|le   JWT: form of the server header's 32-bit fields
The JWT side makes its RSA key pair at start.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

from quel import jwt, ldap, logon  # noqa: E402
from quel import qm2crypto as qc  # noqa: E402


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def tohex(b):
    return b.hex() if b else "-"


def main():
    mech = sys.argv[1]
    opts, users = {}, {}
    for a in sys.argv[2:]:
        k, _, v = a.partition("=")
        if k == "user":
            name, _, pw = v.partition(":")
            users[name] = pw
        else:
            opts[k] = v
    qops = opts["qops"].split(",") if "qops" in opts else None
    key = other = None
    if mech == "LDAP":
        server = ldap.LDAPServer(users, int(opts.get("caps", "0x1D"), 0), qops, int(opts.get("skew", "0"), 0))
    else:
        key, other = jwt.make_key(), jwt.make_key()
        server = jwt.JWTServer(jwt.Verifier(jwt.public_pem(key)), int(opts.get("caps", "0x15"), 0), qops,
                               opts.get("tls") == "1", opts.get("bypass") == "1",
                               confirm_bypass=opts.get("confirm", "1") == "1",
                               header_form=opts.get("form", "standard"))
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "QUIT":
                break
            if cmd == "FIRST":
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
            elif cmd == "USER":
                out = tohex((server.user or "").encode())
            elif cmd == "TOKEN":
                now = int(time.time())
                exp = now - 60 if args[0] == "expired" else now + 3600
                signer = other if args[0] == "forged" else key
                out = tohex(jwt.sign(signer, {"sub": args[1], "iat": now, "exp": exp}).encode())
            else:
                raise ValueError("unknown command " + cmd)
            print("OK " + out, flush=True)
        except logon.CredentialsError as e:
            print("ERR CREDENTIALS " + str(e).replace("\n", " "), flush=True)
        except (logon.LogonError, qc.CryptoError, ValueError, IndexError, KeyError) as e:
            print("ERR " + str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
