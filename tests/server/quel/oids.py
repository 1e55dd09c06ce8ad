"""Object identifiers of the logon mechanisms, kept in this one place.

The four mechanisms under the maker's private enterprise arc use the values the
driver's security package uses; Kerberos keeps its standard identifier.
"""

QM2 = "1.3.6.1.4.1.58888.1.1"
QMNEGO = "1.3.6.1.4.1.58888.1.2"
LDAP = "1.3.6.1.4.1.58888.1.3"
JWT = "1.3.6.1.4.1.58888.1.4"
KRB5 = "1.2.840.113554.1.2.2"

BY_NAME = {"QM2": QM2, "QMNEGO": QMNEGO, "LDAP": LDAP, "JWT": JWT, "KRB5": KRB5}
NAME_BY_OID = {v: k for k, v in BY_NAME.items()}


def encode_content(dotted: str) -> bytes:
    """DER content octets (no tag, no length) of a dotted object identifier."""
    arcs = [int(a) for a in dotted.split(".")]
    if len(arcs) < 2:
        raise ValueError("object identifier needs two arcs")
    out = bytearray()
    for i, arc in enumerate([arcs[0] * 40 + arcs[1]] + arcs[2:]):
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out.extend(reversed(chunk))
    return bytes(out)


def decode_content(content: bytes) -> str:
    """Dotted text of DER object-identifier content octets; ValueError if malformed."""
    if not content or content[-1] & 0x80:
        raise ValueError("truncated object identifier")
    arcs, value = [], 0
    for b in content:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    first = arcs[0]
    head = [0, first] if first < 40 else ([1, first - 40] if first < 80 else [2, first - 80])
    return ".".join(str(a) for a in head + arcs[1:])


def der(dotted: str) -> bytes:
    """Complete DER encoding (tag 6, short length) of an object identifier."""
    content = encode_content(dotted)
    return bytes([0x06, len(content)]) + content
