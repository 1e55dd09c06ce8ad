#!/usr/bin/env python3
"""Independent side of the signing tests (python3-cryptography).

    jws_tool.py jwk KEY.pem OUT.jwk [--kid K] [--kty T] [--e-number] [--pad]
                                     [--drop MEMBER] [--set MEMBER=JSON]
        writes the RSA private key of KEY.pem as a JSON Web Key
    jws_tool.py verify KEY.pem JWS_FILE
        verifies a compact JWS (RS256/RS384/RS512) with the key's public half;
        prints the header and payload and exits 0 only when the signature holds
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def b64url(n, pad=False):
    raw = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")
    s = base64.urlsafe_b64encode(raw).decode()
    return s if pad else s.rstrip("=")


def unb64url(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def cmd_jwk(args):
    pem, out = args[0], args[1]
    opts = args[2:]
    key = load_key(pem)
    priv = key.private_numbers()
    pub = priv.public_numbers
    pad = "--pad" in opts
    jwk = {"kty": "RSA"}
    for name, value in (("n", pub.n), ("e", pub.e), ("d", priv.d), ("p", priv.p), ("q", priv.q),
                        ("dp", priv.dmp1), ("dq", priv.dmq1), ("qi", priv.iqmp)):
        jwk[name] = b64url(value, pad)
    i = 0
    while i < len(opts):
        o = opts[i]
        if o == "--kid":
            jwk["kid"] = opts[i + 1]
            i += 1
        elif o == "--kty":
            jwk["kty"] = opts[i + 1]
            i += 1
        elif o == "--e-number":
            jwk["e"] = pub.e
        elif o == "--drop":
            jwk.pop(opts[i + 1], None)
            i += 1
        elif o == "--set":
            name, value = opts[i + 1].split("=", 1)
            jwk[name] = json.loads(value)
            i += 1
        i += 1
    with open(out, "w") as f:
        json.dump(jwk, f, indent=1)
    return 0


def cmd_verify(args):
    key = load_key(args[0])
    with open(args[1]) as f:
        jws = f.read().strip()
    h, p, s = jws.split(".")
    header = json.loads(unb64url(h))
    digest = {"RS256": hashes.SHA256(), "RS384": hashes.SHA384(), "RS512": hashes.SHA512()}[header["alg"]]
    key.public_key().verify(unb64url(s), (h + "." + p).encode(), padding.PKCS1v15(), digest)
    print(unb64url(h).decode())
    print(unb64url(p).decode())
    return 0


if __name__ == "__main__":
    cmd = sys.argv[1]
    try:
        sys.exit({"jwk": cmd_jwk, "verify": cmd_verify}[cmd](sys.argv[2:]))
    except Exception as e:  # a failed verification or a bad file
        print("FAILED: %r" % e, file=sys.stderr)
        sys.exit(1)
