/*
 * Builds the client's tokens and takes the server's apart, both as nested private-class ASN.1
 * elements. Encoders work from the inside out: leaves are wrapped, joined in a body, and the body
 * is wrapped in the outer element. For the decoders, readASN1Values yields a tree,
 * FirstServerElement checks its root, and the header and key-exchange decoders walk the children.
 * No state is kept between calls. Check the returned Major before using any output, since a failed
 * decode can leave some outputs filled.
 */
#include "hwquelgss/Gssp2JwtToken.h"

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

// A tag number is OR-ed into these bases, which works for numbers below 31 because the low five
// bits of the tag byte hold it.
constexpr std::uint8_t kPrimitive = GSSP_TAG_PRIVATE;
constexpr std::uint8_t kConstructed = GSSP_TAG_PRIVATE | GSSP_TAG_COMPOUND;

QmgssStatus Ok() { return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()}; }
QmgssStatus Fail(std::uint32_t minor, const qm::Error& cause = qm::Error()) {
  return qmgssStatus(GSS_S_FAILURE, minor, cause);
}
// An inner decoder's failure, passed on with its minor under a status text of its own.
QmgssStatus PassOn(const QmgssStatus& inner) { return qmgssStatus(GSS_S_FAILURE, inner.Minor, inner.Err); }

// The view must not point into out itself, as inserting a vector's own range is undefined.
void Append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
// A view, not a copy: the string must outlive its use.
ByteSpan Text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

Bytes BigEndian32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Leading zero bytes dropped while the next byte's top bit is clear (an
// unsigned DER integer): 0x80000000 keeps a zero in front.
Bytes UnsignedContents(std::uint32_t v) {
  // Starts with five bytes and trims. 0x90 begins as 00 00 00 00 90 and ends as 00 90, since
  // dropping the last zero would make it negative; 0x12 ends as 12, and 0 as a single 00.
  Bytes b{0};
  Append(b, BigEndian32(v));
  while (b.size() > 1 && b[0] == 0 && b[1] < 0x80) b.erase(b.begin());
  return b;
}

// Every leading zero byte dropped, at least one byte left.
Bytes ShortestContents(std::uint32_t v) {
  // Unlike UnsignedContents, this adds no sign byte: 0x80000000 stays 80 00 00 00. Zero becomes a
  // single 00.
  Bytes b = BigEndian32(v);
  while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
  return b;
}

// Both readers index four bytes without checking; jwtDecodeHdr calls them only when the size is
// exactly 4.
std::uint32_t ReadBE(ByteSpan b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
std::uint32_t ReadLE(ByteSpan b) {
  return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
}

bool IsPrivate(const asn1Value& v) { return v.parent.Class == ASN1_CLASS_PRIVATE; }

// The first top-level element of `in`, which must be a private constructed
// element with tag 1.
QmgssStatus FirstServerElement(ByteSpan in, asn1Value& out) {
  // Tested before parsing, so that missing input gets an argument error and not a tag error.
  if (in.empty()) return Fail(JWT_ERR_INVALID_ARGUMENT);
  std::vector<asn1Value> values;
  const qm::Error err = readASN1Values(in, values);
  // Covers a parse error, which is passed on as the cause, as well as a parse that yields no
  // element.
  if (err || values.empty()) return Fail(QMGSS_ERR_ASN_TAG_INVALID, err);
  const asn1RawValue& top = values.front().parent;
  if (top.Class != ASN1_CLASS_PRIVATE || !top.IsCompound || top.Tag != 1) return Fail(QMGSS_ERR_ASN_TAG_INVALID);
  // Moves the element out of the local list, so the reference top must not be used after this
  // line.
  out = std::move(values.front());
  return Ok();
}

}  // namespace

// Cannot return a failure, which is why the token encoders ignore its status. It assigns out
// instead of appending, so they must call it before adding other elements to the same buffer.
QmgssStatus jwtEncodeHdr(const jwtTokenHeader& hdr, Bytes& out) {
  Bytes body;
  const std::uint8_t version[1] = {hdr.version}, msgType[1] = {hdr.msgType}, cs[1] = {hdr.clientOrServer},
                     flags[1] = {hdr.requestFlags};
  Append(body, makeASN1Value(kPrimitive | JWT_HDR_VERSION_TAG, version));
  Append(body, makeASN1Value(kPrimitive | JWT_HDR_MSGTYPE_TAG, msgType));
  Append(body, makeASN1Value(kPrimitive | JWT_HDR_CLIENTORSERVER_TAG, cs));
  // Capabilities follow the signed DER rule while newCapabilities below does not: 0x80000000 would
  // take five bytes here but four there.
  Append(body, makeASN1Value(kPrimitive | JWT_HDR_CAPABILITIES_TAG, UnsignedContents(hdr.capabilities)));
  Append(body, makeASN1Value(kPrimitive | JWT_HDR_REQUESTFLAGS_TAG, flags));
  Append(body, makeASN1Value(kPrimitive | JWT_HDR_NEWCAPABILITIES_TAG, ShortestContents(hdr.newCapabilities)));
  out = makeASN1Value(kConstructed | 0, body);
  return Ok();
}

// Sends only the public value, under the tag 2 that jwtDecodeKeyExchange also reads for the
// server's; P and G came from the server. A key AA BB CC becomes C2 03 AA BB CC, then E1 05 around
// it, and with the algorithm C0 01 00 in front the outer element is E1 0A with ten bytes of
// contents.
QmgssStatus jwtEncodeKeyExchange(ByteSpan publicKey, Bytes& out) {
  out.clear();
  if (publicKey.empty()) return Fail(QMGSS_ERR_INVALID_ARGUMENT);
  const std::uint8_t alg[1] = {JWT_KEYEXCH_DH};
  Bytes body = makeASN1Value(kPrimitive | 0, alg);
  Append(body, makeASN1Value(kConstructed | 1, makeASN1Value(kPrimitive | 2, publicKey)));
  out = makeASN1Value(kConstructed | 1, body);
  return Ok();
}

// Text "abc" becomes E0 05 C0 03 61 62 63. StepServerInfo wraps this element before it is sent.
QmgssStatus jwtEncodeJWT(std::string_view jwt, Bytes& out) {
  out.clear();
  if (jwt.empty()) return Fail(QMGSS_ERR_INVALID_ARGUMENT);
  out = makeASN1Value(kConstructed | 0, makeASN1Value(kPrimitive | 0, Text(jwt)));
  return Ok();
}

// Takes the JWT already protected; the bytes are embedded unchanged under tag 2.
QmgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& hdr, ByteSpan publicKey, ByteSpan protectedJwt, Bytes& out) {
  out.clear();
  if (publicKey.empty() || protectedJwt.empty()) return Fail(QMGSS_ERR_INVALID_ARGUMENT);
  Bytes body, kx;
  jwtEncodeHdr(hdr, body);
  QmgssStatus st = jwtEncodeKeyExchange(publicKey, kx);
  if (st.Major != GSS_S_COMPLETE) return st;
  Append(body, kx);
  Append(body, makeASN1Value(kPrimitive | 2, protectedJwt));
  out = makeASN1Value(kConstructed | 2, body);
  return Ok();
}

// Shares the outer tag 0 with the TLS variant. The child after the header tells them apart: tag 1
// is the cipher-suite offer, tag 2 the JWT.
QmgssStatus jwtEncodeClientInfo(const jwtTokenHeader& hdr, ByteSpan cipherSuites, Bytes& out) {
  out.clear();
  if (cipherSuites.empty()) return Fail(QMGSS_ERR_INVALID_ARGUMENT);
  Bytes body;
  jwtEncodeHdr(hdr, body);
  Append(body, makeASN1Value(kPrimitive | 1, cipherSuites));
  out = makeASN1Value(kConstructed | 0, body);
  return Ok();
}

QmgssStatus jwtEncodeClientInfoTls(const jwtTokenHeader& hdr, std::string_view jwt, Bytes& out) {
  out.clear();
  if (jwt.empty()) return Fail(QMGSS_ERR_INVALID_ARGUMENT);
  Bytes body;
  jwtEncodeHdr(hdr, body);
  Append(body, makeASN1Value(kPrimitive | 2, Text(jwt)));
  out = makeASN1Value(kConstructed | 0, body);
  return Ok();
}

// Fields are matched by tag, so their order does not matter, and a repeated tag overwrites the
// earlier value.
QmgssStatus jwtDecodeHdr(const asn1Value& element, jwtTokenHeader& hdr) {
  hdr = jwtTokenHeader{};
  // Five children are enough because newCapabilities may be absent; it then stays 0, meaning no
  // bypass.
  if (element.children.size() < 5) return Fail(JWT_ERR_INVALID_ARGUMENT);
  for (const asn1Value& child : element.children) {
    const asn1RawValue& raw = child.parent;
    if (raw.Class != ASN1_CLASS_PRIVATE || raw.Bytes.empty()) return Fail(QMGSS_ERR_ASN_TAG_INVALID);
    const ByteSpan b = raw.Bytes;
    // Stays 0 for a four-byte field other than the two 32-bit ones.
    std::uint32_t value = 0;
    if (b.size() == 1) {
      value = b[0];
    } else if (b.size() == 4) {
      // Both byte orders are read: a capabilities value is small, so a
      // leading zero byte means big-endian; a new-capabilities value sits
      // in the top bit, so a trailing zero byte means big-endian.
      if (raw.Tag == JWT_HDR_CAPABILITIES_TAG) {
        // 00 00 00 A0 is read as big-endian and A0 00 00 00 as little-endian; both give 0xA0.
        if (b[0] == 0) {
          value = ReadBE(b);
        } else {
          // Read as little-endian, this bit would be the top bit of the value, which contradicts
          // the assumption of a small number.
          if ((b[3] & 0x80) != 0) return Fail(JWT_ERR_INVALID_INPUT);
          value = ReadLE(b);
        }
      } else if (raw.Tag == JWT_HDR_NEWCAPABILITIES_TAG) {
        // 80 00 00 00 ends in zero and is read as big-endian, 00 00 00 80 as little-endian; both
        // give the bypass bit 0x80000000.
        value = b[3] != 0 ? ReadLE(b) : ReadBE(b);
      }
    } else {
      // Applies to unknown tags as well: a later field is ignored only if it has one or four
      // bytes.
      return Fail(JWT_ERR_INVALID_INPUT);
    }
    // The casts lose nothing, because for the one-byte fields value is either a single byte or 0.
    switch (raw.Tag) {
      case JWT_HDR_VERSION_TAG: hdr.version = static_cast<std::uint8_t>(value); break;
      case JWT_HDR_MSGTYPE_TAG: hdr.msgType = static_cast<std::uint8_t>(value); break;
      case JWT_HDR_CLIENTORSERVER_TAG: hdr.clientOrServer = static_cast<std::uint8_t>(value); break;
      case JWT_HDR_CAPABILITIES_TAG: hdr.capabilities = value; break;
      case JWT_HDR_REQUESTFLAGS_TAG: hdr.requestFlags = static_cast<std::uint8_t>(value); break;
      case JWT_HDR_NEWCAPABILITIES_TAG: hdr.newCapabilities = value; break;
      default: break;  // later fields are read and ignored
    }
  }
  return Ok();
}

// The algorithm and the parameters are taken by position, but the values within the parameters by
// tag, in any order.
QmgssStatus jwtDecodeKeyExchange(const asn1Value& kx, Bytes& p, Bytes& g, Bytes& serverPublicKey) {
  p.clear();
  g.clear();
  serverPublicKey.clear();
  if (kx.children.size() != 2) return Fail(JWT_ERR_EMPTY_KEY_EXCHANGE);
  const asn1RawValue& alg = kx.children[0].parent;
  // An empty algorithm element is refused like any other bad one.
  if (alg.Class != ASN1_CLASS_PRIVATE || alg.IsCompound || alg.Tag != 0 || alg.Bytes.empty()) {
    return Fail(JWT_ERR_INVALID_INPUT);
  }
  if (alg.Bytes[0] != JWT_KEYEXCH_DH) return Fail(JWT_ERR_INVALID_KEY_EXCH_ALG);
  const asn1Value& dh = kx.children[1];
  if (!IsPrivate(dh) || !dh.parent.IsCompound || dh.parent.Tag != 1) return Fail(QMGSS_ERR_ASN_TAG_INVALID);
  if (dh.children.empty()) return Fail(JWT_ERR_EMPTY_DHPARAMS);
  // A value the server leaves out keeps its output empty; an element that is present but empty is
  // refused.
  for (const asn1Value& v : dh.children) {
    if (!IsPrivate(v) || v.parent.Bytes.empty()) return Fail(QMGSS_ERR_ASN_TAG_INVALID);
    switch (v.parent.Tag) {
      case 0: p = v.parent.Bytes; break;
      case 1: g = v.parent.Bytes; break;
      case 2: serverPublicKey = v.parent.Bytes; break;
      default:
        // Values stored in earlier rounds are dropped, so an unknown tag leaves no partial key
        // material behind.
        p.clear();
        g.clear();
        serverPublicKey.clear();
        return Fail(QMGSS_ERR_ASN_TAG_INVALID);
    }
  }
  return Ok();
}

// Requires exactly three children and assigns them by tag, whatever their order.
QmgssStatus jwtDecodeServerInfo(ByteSpan in, jwtTokenHeader& hdr, Bytes& p, Bytes& g, Bytes& serverPublicKey,
                                Bytes& qops) {
  hdr = jwtTokenHeader{};
  p.clear();
  g.clear();
  serverPublicKey.clear();
  qops.clear();
  asn1Value top;
  QmgssStatus st = FirstServerElement(in, top);
  if (st.Major != GSS_S_COMPLETE) return st;
  if (top.children.size() != 3) return Fail(JWT_ERR_EMPTY_SERVER_INFO);
  for (const asn1Value& child : top.children) {
    const asn1RawValue& raw = child.parent;
    if (raw.Class != ASN1_CLASS_PRIVATE) return Fail(QMGSS_ERR_ASN_TAG_INVALID);
    if (raw.Tag == 0 && raw.IsCompound) {
      st = jwtDecodeHdr(child, hdr);
    } else if (raw.Tag == 1 && raw.IsCompound) {
      st = jwtDecodeKeyExchange(child, p, g, serverPublicKey);
    } else if (raw.Tag == 2) {
      qops = raw.Bytes;
      // No inner decoder ran for this child, so the status check after the branches is skipped.
      continue;
    } else {
      return Fail(QMGSS_ERR_ASN_TAG_INVALID);
    }
    if (st.Major != GSS_S_COMPLETE) return PassOn(st);
  }
  return Ok();
}

// Accepts the header as the only child. It does not judge the bypass bit; gsspInitSecContextTls
// tests that in the returned header.
QmgssStatus jwtDecodeServerInfoTls(ByteSpan in, jwtTokenHeader& hdr) {
  hdr = jwtTokenHeader{};
  asn1Value top;
  QmgssStatus st = FirstServerElement(in, top);
  if (st.Major != GSS_S_COMPLETE) return st;
  if (top.children.size() != 1) return Fail(JWT_ERR_EMPTY_SERVER_INFO);
  const asn1Value& h = top.children.front();
  if (!IsPrivate(h) || !h.parent.IsCompound || h.parent.Tag != 0) return Fail(QMGSS_ERR_ASN_TAG_INVALID);
  st = jwtDecodeHdr(h, hdr);
  if (st.Major != GSS_S_COMPLETE) return PassOn(st);
  return Ok();
}

}  // namespace hwquelgss
