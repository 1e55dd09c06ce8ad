#!/usr/bin/env python3
"""Writes a password encryption key file and an encrypted password file, as
the separate encryption tool does, with every cryptographic step done by the
openssl command: random key, MAC key and IV, AES encryption, HMAC.

    make_encrypted_password.py OUTDIR --plain-hex HEX [options]

Options shape deliberate faults for tests (wrong IV length in the params,
a cut cipher text, a declared padding that was not applied)."""
import argparse
import os
import subprocess
import sys


def openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, check=True).stdout


def rand_hex(n):
    return openssl(["rand", "-hex", str(n)]).decode().strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--plain-hex", required=True, help="clear password bytes in hex")
    ap.add_argument("--mode", default="CBC", choices=("CBC", "CFB", "OFB"))
    ap.add_argument("--padding", default="PKCS5Padding", help="the padding named in the key file")
    ap.add_argument("--apply-padding", default=None, choices=("pkcs5", "zeros", "none"),
                    help="what is done to the clear text before encryption (default: as named)")
    ap.add_argument("--key-bytes", type=int, default=16)
    ap.add_argument("--mac", default="HmacSHA256", choices=("HmacSHA1", "HmacSHA256"))
    ap.add_argument("--params-iv-bytes", type=int, default=16, help="IV length written into the params")
    ap.add_argument("--cut", type=int, default=None, help="keep only this many cipher-text bytes")
    ap.add_argument("--match", default="match-1")
    ap.add_argument("--crlf", action="store_true")
    ap.add_argument("--key-name", default="key.properties")
    ap.add_argument("--pass-name", default="pass.properties")
    a = ap.parse_args()

    plain = bytes.fromhex(a.plain_hex)
    apply = a.apply_padding or ("pkcs5" if a.padding == "PKCS5Padding" else ("zeros" if a.mode == "CBC" else "none"))
    if apply == "pkcs5":
        n = 16 - len(plain) % 16
        plain += bytes([n]) * n
    elif apply == "zeros" and len(plain) % 16:
        plain += b"\0" * (16 - len(plain) % 16)

    key = rand_hex(a.key_bytes)
    mackey = rand_hex(32)
    iv = rand_hex(16)
    # openssl enc needs a 16/24/32-byte key; an odd size is encrypted with a
    # 16-byte prefix (the driver must refuse it before decrypting anyway).
    enc_key = key if a.key_bytes in (16, 24, 32) else key[:32]
    bits = len(enc_key) * 4
    cipher = openssl(["enc", "-aes-%d-%s" % (bits, a.mode.lower()), "-K", enc_key, "-iv", iv, "-nopad", "-nosalt"],
                     plain)
    if a.cut is not None:
        cipher = cipher[:a.cut]
    iv_written = bytes.fromhex(iv)
    if a.params_iv_bytes < 16:
        iv_written = iv_written[:a.params_iv_bytes]
    else:
        iv_written += b"\x5a" * (a.params_iv_bytes - 16)
    params = bytes([0x04, len(iv_written)]) + iv_written
    transformation = "AES/%s/%s" % (a.mode, a.padding)
    digest = "sha1" if a.mac == "HmacSHA1" else "sha256"
    out = openssl(["dgst", "-" + digest, "-mac", "HMAC", "-macopt", "hexkey:" + mackey, "-hex"],
                  cipher + transformation.encode() + params).decode()
    mac_hex = out.strip().split("= ")[-1].lower()

    eol = "\r\n" if a.crlf else "\n"
    key_lines = ["# password encryption key", "version=1", "match=" + a.match, "algorithm=AES",
                 "transformation=" + transformation, "", "key=" + key, "mac=" + a.mac, "mackey=" + mackey]
    pass_lines = ["# encrypted password", "version=1", "match=" + a.match, "password=" + cipher.hex(),
                  "params=" + params.hex(), "hash=" + mac_hex]
    os.makedirs(a.outdir, exist_ok=True)
    with open(os.path.join(a.outdir, a.key_name), "w", newline="") as f:
        f.write(eol.join(key_lines) + eol)
    with open(os.path.join(a.outdir, a.pass_name), "w", newline="") as f:
        f.write(eol.join(pass_lines) + eol)
    return 0


if __name__ == "__main__":
    sys.exit(main())
