#!/usr/bin/env python3
"""Makes the fuzz targets' fixed test PKI and the seeds signed by it.

The keys are Ed25519 keys derived from fixed seed texts, so every run makes
the same keys; certificates and CRLs carry fixed dates (2020 to 2099) and so
come out byte for byte the same, and OCSP answers differ only in their
producedAt time. The certificates go to FuzzTestPKI.inc (read by
FuzzTestChain.h); the seeds to corpus/crl, corpus/ocspresponse and
corpus/certchain. Run it from anywhere: python3 fuzz/make_pki_seeds.py
"""
import datetime
import hashlib
import ipaddress
import os
import struct

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509 import ocsp
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
UTC = datetime.timezone.utc
NOT_BEFORE = datetime.datetime(2020, 1, 1, tzinfo=UTC)
NOT_AFTER = datetime.datetime(2099, 12, 31, tzinfo=UTC)
FAR = datetime.datetime(2099, 1, 1, tzinfo=UTC)
PAST = datetime.datetime(2021, 1, 1, tzinfo=UTC)


def key(seed_text):
    return ed25519.Ed25519PrivateKey.from_private_bytes(hashlib.sha256(seed_text.encode()).digest())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def cert(subject_key, subject, issuer_key, issuer, serial, ca=False, extra=()):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(subject_key.public_key()).serial_number(serial)
         .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    return b.sign(issuer_key, None)


def der(c):
    return c.public_bytes(serialization.Encoding.DER)


def pem(c):
    return c.public_bytes(serialization.Encoding.PEM).decode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def crl(issuer_key, issuer, revoked, next_update=FAR):
    b = (x509.CertificateRevocationListBuilder().issuer_name(name(issuer))
         .last_update(NOT_BEFORE).next_update(next_update)
         .add_extension(x509.CRLNumber(1), critical=False))
    for serial, reason in revoked:
        r = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(NOT_BEFORE)
        if reason is not None:
            r = r.add_extension(x509.CRLReason(reason), critical=False)
        b = b.add_revoked_certificate(r.build())
    return b.sign(issuer_key, None).public_bytes(serialization.Encoding.DER)


def ocsp_answer(leaf, issuer, signer_key, signer, status, this_update, next_update, certs=()):
    b = ocsp.OCSPResponseBuilder().add_response(
        cert=leaf, issuer=issuer, algorithm=hashes.SHA1(), cert_status=status, this_update=this_update,
        next_update=next_update,
        revocation_time=NOT_BEFORE if status == ocsp.OCSPCertStatus.REVOKED else None,
        revocation_reason=x509.ReasonFlags.key_compromise if status == ocsp.OCSPCertStatus.REVOKED else None)
    b = b.responder_id(ocsp.OCSPResponderEncoding.HASH, signer)
    if certs:
        b = b.certificates(list(certs))
    return b.sign(signer_key, None).public_bytes(serialization.Encoding.DER)


def main():
    k_root, k_root2, k_inter = key("quelmark fuzz root"), key("quelmark fuzz root 2"), key("quelmark fuzz intermediate")
    k_leaf, k_leaf2, k_resp = key("quelmark fuzz leaf"), key("quelmark fuzz leaf 2"), key("quelmark fuzz responder")
    k_other = key("quelmark fuzz other")

    root = cert(k_root, "Fuzz Root", k_root, "Fuzz Root", 1, ca=True)
    root2 = cert(k_root2, "Fuzz Root 2", k_root2, "Fuzz Root 2", 2, ca=True)
    leaf = cert(k_leaf, "localhost", k_root, "Fuzz Root", 0x1001, extra=[
        (x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
         False)])
    responder = cert(k_resp, "Fuzz OCSP Responder", k_root, "Fuzz Root", 0x2001, extra=[
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.OCSP_SIGNING]), False)])
    inter = cert(k_inter, "Fuzz Intermediate", k_root, "Fuzz Root", 0x3001, ca=True)
    interx = cert(k_inter, "Fuzz Intermediate", k_root2, "Fuzz Root 2", 0x3002, ca=True)
    leaf2 = cert(k_leaf2, "db.example.com", k_inter, "Fuzz Intermediate", 0x4001, extra=[
        (x509.SubjectAlternativeName([x509.DNSName("db.example.com")]), False)])
    forged_root = cert(k_other, "Fuzz Root", k_other, "Fuzz Root", 9, ca=True)

    parts = ["// Made by make_pki_seeds.py: the fuzz targets' fixed test PKI (Ed25519 keys derived\n"
             "// from fixed seed texts). Do not edit; run the script again.\n"]
    for ident, c in (("ROOT", root), ("ROOT2", root2), ("LEAF", leaf), ("RESPONDER", responder),
                     ("INTER", inter), ("INTERX", interx), ("LEAF2", leaf2)):
        parts.append('inline constexpr const char* FUZZ_%s_PEM = R"(%s)";\n' % (ident, pem(c)))
    write(os.path.join(HERE, "FuzzTestPKI.inc"), "".join(parts).encode())

    corpus = os.path.join(HERE, "corpus")
    # CRLs for the leaf (serial 0x1001) issued by the root.
    write(os.path.join(corpus, "crl", "pki_revoked.der"),
          crl(k_root, "Fuzz Root", [(0x1001, x509.ReasonFlags.key_compromise), (0x1002, None)]))
    write(os.path.join(corpus, "crl", "pki_good.der"), crl(k_root, "Fuzz Root", [(0x1002, None), (0x1003, None)]))
    write(os.path.join(corpus, "crl", "pki_empty.der"), crl(k_root, "Fuzz Root", []))
    write(os.path.join(corpus, "crl", "pki_outdated.der"), crl(k_root, "Fuzz Root", [(0x1001, None)], PAST))
    write(os.path.join(corpus, "crl", "pki_forged.der"), crl(k_other, "Fuzz Root", [(0x1001, None)]))

    # OCSP answers for the leaf: by the issuer, by a delegated responder, of
    # every status, with and without nextUpdate.
    good, revoked, unknown = ocsp.OCSPCertStatus.GOOD, ocsp.OCSPCertStatus.REVOKED, ocsp.OCSPCertStatus.UNKNOWN
    now = datetime.datetime.now(UTC).replace(microsecond=0)
    answers = {
        "pki_good.der": ocsp_answer(leaf, root, k_root, root, good, NOT_BEFORE, FAR),
        "pki_revoked.der": ocsp_answer(leaf, root, k_root, root, revoked, NOT_BEFORE, FAR),
        "pki_unknown.der": ocsp_answer(leaf, root, k_root, root, unknown, NOT_BEFORE, FAR),
        "pki_good_no_next_old.der": ocsp_answer(leaf, root, k_root, root, good, NOT_BEFORE, None),
        "pki_good_no_next_now.der": ocsp_answer(leaf, root, k_root, root, good, now, None),
        "pki_good_passed.der": ocsp_answer(leaf, root, k_root, root, good, NOT_BEFORE, PAST),
        "pki_delegated.der": ocsp_answer(leaf, root, k_resp, responder, good, NOT_BEFORE, FAR, [responder]),
        "pki_other_serial.der": ocsp_answer(responder, root, k_root, root, good, NOT_BEFORE, FAR),
        "pki_forged.der": ocsp_answer(leaf, root, k_other, forged_root, good, NOT_BEFORE, FAR, [forged_root]),
    }
    for fname, data in answers.items():
        write(os.path.join(corpus, "ocspresponse", fname), data)

    # Chains as a server sends them: each certificate as a two-byte
    # big-endian length and its DER.
    def frame(*certs):
        return b"".join(struct.pack(">H", len(der(c))) + der(c) for c in certs)

    chains = {
        "leaf_by_root.bin": frame(leaf),
        "through_inter.bin": frame(leaf2, inter),
        "cross_signed.bin": frame(leaf2, inter, interx),
        "cross_signed_other_first.bin": frame(leaf2, interx, inter, root2),
        "with_roots.bin": frame(leaf2, inter, root, interx, root2),
        "forged_root.bin": frame(leaf, forged_root),
    }
    for fname, data in chains.items():
        write(os.path.join(corpus, "certchain", fname), data)


if __name__ == "__main__":
    main()
