#!/usr/bin/python3
"""Makes a test key for the simulated server's JWT logon and tokens signed with it.

  /usr/bin/python3 tests/server/make_jwt.py DIR SUBJECT

Writes DIR/jwt_public.pem (give it to the server as --jwt-public-key) and prints one line per
token, "<kind> <token>", for the subject SUBJECT:

  valid     RS256, expires in one hour
  expired   RS256, expired a minute ago
  forged    signed by another key
  unsigned  algorithm "none", no signature
  notyet    RS256, not valid before one hour from now

The private key is never written: each run makes a new one.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quel import jwt  # noqa: E402


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out_dir, subject = argv
    key, other = jwt.make_key(), jwt.make_key()
    path = os.path.join(out_dir, "jwt_public.pem")
    with open(path, "wb") as f:
        f.write(jwt.public_pem(key))
    now = int(time.time())
    tokens = [
        ("valid", jwt.sign(key, {"sub": subject, "iat": now, "exp": now + 3600})),
        ("expired", jwt.sign(key, {"sub": subject, "iat": now - 3660, "exp": now - 60})),
        ("forged", jwt.sign(other, {"sub": subject, "iat": now, "exp": now + 3600})),
        ("unsigned", jwt.sign(None, {"sub": subject, "iat": now, "exp": now + 3600}, alg="none")),
        ("notyet", jwt.sign(key, {"sub": subject, "nbf": now + 3600, "exp": now + 7200})),
    ]
    for kind, token in tokens:
        print(kind, token)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
