/*
 * Reads and writes DER elements and, on top of that, converts object identifiers, builds the
 * cipher suite offer and reads the QOPs selected from a parcel. On the way in, parseDERValue cuts
 * one element off the input, ReadList repeats this and descends into constructed elements, and the
 * QOP functions walk the resulting tree. On the way out, makeDERValue writes the header and
 * contents, and larger elements are built from the inside outwards. The functions share no state,
 * so each result depends on the arguments alone. Callers have to check the returned error or
 * status before they use an output.
 */
#include "hwquelgss/GsspQop.h"

#include <charconv>
#include <limits>

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {
namespace {

qm::Error DerError(std::string_view what) { return qm::Error::New("asn1: syntax error: " + std::string(what)); }

// Fills `out` with the elements of one nesting level and recurses for each constructed one. After
// an error it still holds the elements read before the bad one.
qm::Error ReadList(std::span<const std::uint8_t> in, int depth, std::vector<asn1Value>& out) {
  std::size_t off = 0;
  while (off < in.size()) {
    asn1Value value;
    std::size_t used = 0;
    if (qm::Error err = parseDERValue(in.subspan(off), value.parent, used)) return err;
    if (value.parent.IsCompound) {
      // Bounds the recursion, which the input would otherwise control through its nesting.
      if (depth >= kMaxASN1Depth) return DerError("values nested too deeply");
      if (qm::Error err = ReadList(value.parent.Bytes, depth + 1, value.children)) return err;
    }
    out.push_back(std::move(value));
    // A parsed element takes at least two bytes, so the loop always moves forward.
    off += used;
  }
  return qm::Error();
}

// Writes seven bits per byte, highest group first, with the top bit set on every byte but the
// last: 840 becomes 86 48. The groups are collected lowest first and then emitted backwards. Ten
// places suffice for 64 bits, and the do loop makes zero one byte, 00.
void AppendBase128(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 0) {
    --n;
    out.push_back(static_cast<std::uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0x00)));
  }
}

std::vector<std::uint8_t> Prop(std::uint8_t tag, std::initializer_list<std::uint8_t> body) {
  const std::vector<std::uint8_t> b(body);
  return makeASN1Value(tag, b);
}

void QopAppend(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Both helpers build a one-byte tag, so the number must be below 0x1F.
constexpr std::uint8_t PrimTag(std::uint8_t number) { return GSSP_TAG_PRIVATE + number; }
constexpr std::uint8_t ConsTag(std::uint8_t number) { return GSSP_TAG_PRIVATE + GSSP_TAG_COMPOUND + number; }

}  // namespace

// Splits the first element off `in` and copies its contents and its full encoding. C1 01 02 gives
// class 3, primitive, tag 1, contents 02 and consumed 3. On failure consumed is 0, but `out` may
// already be partly filled.
qm::Error parseDERValue(std::span<const std::uint8_t> in, asn1RawValue& out, std::size_t& consumed) {
  consumed = 0;
  // The smallest element is a tag byte and a zero length.
  if (in.size() < 2) return DerError("data truncated");
  std::size_t off = 0;
  const std::uint8_t first = in[off++];
  out.Class = first >> 6;
  out.IsCompound = (first & 0x20) != 0;
  std::uint32_t tag = first & 0x1F;
  if (tag == 0x1F) {
    // High tag number: base 128, shortest form, at most 28 bits.
    tag = 0;
    for (int n = 0;; ++n) {
      if (off >= in.size()) return DerError("data truncated");
      const std::uint8_t c = in[off++];
      // A first byte of 0x80 would be a leading zero group, which the shortest form forbids.
      if (n == 0 && c == 0x80) return DerError("non-minimal tag");
      if (n >= 4) return DerError("tag number too large");
      tag = (tag << 7) | (c & 0x7F);
      if ((c & 0x80) == 0) break;
    }
    // Numbers up to 30 fit in the lead byte and must be written there.
    if (tag < 0x1F) return DerError("non-minimal tag");
  }
  out.Tag = tag;
  if (off >= in.size()) return DerError("data truncated");
  const std::uint8_t lb = in[off++];
  std::size_t length = 0;
  if ((lb & 0x80) == 0) {
    length = lb;
  } else {
    const int n = lb & 0x7F;
    if (n == 0) return DerError("indefinite length found (not DER)");
    // Four length bytes fill 32 bits at most, which keeps the shifts below within range.
    if (n > 4) return DerError("length too large");
    for (int i = 0; i < n; ++i) {
      if (off >= in.size()) return DerError("data truncated");
      const std::uint8_t c = in[off++];
      if (i == 0 && c == 0) return DerError("superfluous leading zeros in length");
      length = (length << 8) | c;
    }
    // Lengths under 128 have to use the single-byte form, so 81 05 is refused.
    if (length < 0x80) return DerError("non-minimal length");
  }
  // Comparing with the bytes left, instead of adding length to off, cannot overflow.
  if (length > in.size() - off) return DerError("data truncated");
  out.Bytes.assign(in.begin() + static_cast<std::ptrdiff_t>(off), in.begin() + static_cast<std::ptrdiff_t>(off + length));
  out.FullBytes.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(off + length));
  consumed = off + length;
  return qm::Error();
}

std::vector<std::uint8_t> makeDERValue(int cls, bool constructed, std::uint32_t tag,
                                       std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  const std::uint8_t lead = static_cast<std::uint8_t>(((cls & 3) << 6) | (constructed ? 0x20 : 0));
  if (tag < 0x1F) {
    out.push_back(static_cast<std::uint8_t>(lead | tag));
  } else {
    out.push_back(static_cast<std::uint8_t>(lead | 0x1F));
    AppendBase128(out, tag);
  }
  const std::size_t len = body.size();
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    std::uint8_t tmp[sizeof(std::size_t)];
    int n = 0;
    // The length bytes are gathered lowest first and pushed in reverse: 300 is written as 82 01
    // 2C.
    for (std::size_t v = len; v != 0; v >>= 8) tmp[n++] = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 + n));
    while (n > 0) out.push_back(tmp[--n]);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> makeASN1Value(std::uint8_t byTag, std::span<const std::uint8_t> abyBody) {
  // Tag 0 is a placeholder that surely takes one byte, so overwriting out[0] replaces the complete
  // tag. The caller's byte goes in unchanged, class and constructed bit included.
  std::vector<std::uint8_t> out = makeDERValue(0, false, 0, abyBody);
  out[0] = byTag;
  return out;
}

qm::Error readASN1Values(std::span<const std::uint8_t> abyInput, std::vector<asn1Value>& aOutput) {
  aOutput.clear();
  return ReadList(abyInput, 0, aOutput);
}

QmgssStatus readASN1Uint64Payload(std::span<const std::uint8_t> aby, std::uint64_t& n) {
  n = 0;
  // A set top bit would mean a negative integer in DER, so it is refused. With at most eight bytes
  // the result stays below 2^63.
  if (aby.empty() || aby[0] >= 0x80 || aby.size() > 8) return qmgssStatus(GSS_S_FAILURE, 0);
  std::uint64_t v = 0;
  for (std::uint8_t b : aby) v = (v << 8) | b;
  n = v;
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

QmgssStatus readASN1Uint32(std::span<const std::uint8_t> aby, std::uint32_t& n) {
  n = 0;
  if (aby.empty()) return qmgssStatus(GSS_S_FAILURE, 0);
  std::uint8_t four[4] = {0, 0, 0, 0};
  if (aby.size() < 4) {
    // Short input is aligned to the right, as leading zero bytes may have been dropped: 0D 00 00
    // reads as 0x000D0000.
    for (std::size_t i = 0; i < aby.size(); ++i) four[4 - aby.size() + i] = aby[i];
  } else {
    for (std::size_t i = 0; i < 4; ++i) four[i] = aby[i];
  }
  n = (std::uint32_t{four[0]} << 24) | (std::uint32_t{four[1]} << 16) | (std::uint32_t{four[2]} << 8) | four[3];
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Takes the contents bytes without tag and length. The arcs are collected locally, so `oid` is
// empty after a failure.
QmgssStatus readASN1ObjectIdentifier(std::span<const std::uint8_t> aby, std::vector<std::uint64_t>& oid) {
  oid.clear();
  if (aby.empty() || aby.size() >= 128) return qmgssStatus(GSS_S_FAILURE, 0);
  std::vector<std::uint64_t> arcs;
  std::uint64_t v = 0;
  bool inArc = false;
  for (std::uint8_t b : aby) {
    if (!inArc && b == 0x80) return qmgssStatus(GSS_S_FAILURE, 0);  // non-minimal arc
    // Tested before the shift: v is then below 2^56, and seven more bits cannot overflow.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return qmgssStatus(GSS_S_FAILURE, 0);  // too large
    v = (v << 7) | (b & 0x7F);
    inArc = (b & 0x80) != 0;
    if (!inArc) {
      if (arcs.empty()) {
        // The first number packs two arcs as 40 * first + second. 42 gives 1.2; from 80 on the
        // first arc is 2, whose second arc may exceed 39, so 1079 gives 2.999.
        if (v < 80) {
          arcs.push_back(v / 40);
          arcs.push_back(v % 40);
        } else {
          arcs.push_back(2);
          arcs.push_back(v - 80);
        }
      } else {
        arcs.push_back(v);
      }
      v = 0;
    }
  }
  if (inArc) return qmgssStatus(GSS_S_FAILURE, 0);  // last arc truncated
  oid = std::move(arcs);
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

std::string oidToString(const std::vector<std::uint64_t>& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(oid[i]);
  }
  return out;
}

QmgssStatus makeASN1ObjectIdentifier(std::string_view dotted, std::vector<std::uint8_t>& content) {
  content.clear();
  std::vector<std::uint64_t> arcs;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', pos);
    const std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Each arc must be plain decimal digits: empty parts, signs, trailing characters and leading
    // zeros as in "1.02" fail.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
      return qmgssStatus(GSS_S_FAILURE, 0);
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The second arc must be below 40 under 0 and 1, or the packed number would decode as another
  // OID. The last test keeps 2 * 40 + arcs[1] from overflowing.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      arcs[1] > std::numeric_limits<std::uint64_t>::max() - 80) {
    return qmgssStatus(GSS_S_FAILURE, 0);
  }
  std::vector<std::uint8_t> out;
  AppendBase128(out, arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) AppendBase128(out, arcs[i]);
  content = std::move(out);
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Builds the offer as one element holding five suites: one for AES, one for each of three digests
// and one for DH. Within the AES suite the modes and key lengths are listed as alternatives.
std::vector<std::uint8_t> composeCipherSuites() {
  std::vector<std::uint8_t> aes;
  QopAppend(aes, Prop(PrimTag(GSSP_TAG_CONF_ALG), {QMGSS_ALG_NAME_AES}));
  for (std::uint8_t mode : {1, 3, 4, 2, 5, 7, 8, 9}) QopAppend(aes, Prop(PrimTag(GSSP_TAG_MODE), {mode}));
  QopAppend(aes, Prop(PrimTag(GSSP_TAG_PADDING), {QMGSS_PADDING_PKCS5Padding}));
  // Key lengths are two bytes, high byte first: 128, 192 and 256 bits here, and 2048 for DH below.
  QopAppend(aes, Prop(PrimTag(GSSP_TAG_KEY_LEN), {0x00, 0x80}));
  QopAppend(aes, Prop(PrimTag(GSSP_TAG_KEY_LEN), {0x00, 0xC0}));
  QopAppend(aes, Prop(PrimTag(GSSP_TAG_KEY_LEN), {0x01, 0x00}));

  std::vector<std::uint8_t> suites;
  QopAppend(suites, makeASN1Value(ConsTag(GSSP_TAG_CIPHER_SUITE), aes));
  for (std::uint8_t digest : {QMGSS_ALG_NAME_SHA1, QMGSS_ALG_NAME_SHA256, QMGSS_ALG_NAME_SHA512}) {
    QopAppend(suites, makeASN1Value(ConsTag(GSSP_TAG_CIPHER_SUITE), Prop(PrimTag(GSSP_TAG_INTEG_ALG), {digest})));
  }
  std::vector<std::uint8_t> dh;
  QopAppend(dh, Prop(PrimTag(GSSP_TAG_KEY_EXCH_ALG), {QMGSS_ALG_NAME_DH}));
  QopAppend(dh, Prop(PrimTag(GSSP_TAG_KEY_LEN_P), {0x08, 0x00}));
  QopAppend(suites, makeASN1Value(ConsTag(GSSP_TAG_CIPHER_SUITE), dh));
  return makeASN1Value(ConsTag(GSSP_TAG_CIPHER_SUITES), suites);
}

// Works on a local record and assigns it at the end, so a failure leaves `out` at its defaults.
QmgssStatus asn1ToAlgQopEx(const asn1Value& qop, algQOPEx& out) {
  out = algQOPEx();
  const asn1RawValue& raw = qop.parent;
  if (raw.Class != ASN1_CLASS_PRIVATE || !raw.IsCompound || raw.Tag < GSSP_TAG_SET_DEFAULT_QOP ||
      raw.Tag > GSSP_TAG_SET_HIGH_QOP) {
    return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL);
  }
  algQOPEx rec;
  // The tag itself carries the QOP level, counted from the default one as 0.
  rec.mechQOP = raw.Tag - GSSP_TAG_SET_DEFAULT_QOP;
  rec.legacyQOP.version = 1;
  // If a property occurs twice, the later one wins.
  for (const asn1Value& child : qop.children) {
    const asn1RawValue& c = child.parent;
    if (c.Class != ASN1_CLASS_PRIVATE || c.IsCompound || c.Bytes.empty()) {
      return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL);
    }
    const std::uint64_t last = c.Bytes.back();
    switch (c.Tag) {
      case GSSP_TAG_CONF_ALG:
        rec.legacyQOP.cipher = last;
        break;
      case GSSP_TAG_INTEG_ALG:
        rec.legacyQOP.digest = last;
        break;
      case GSSP_TAG_KEY_EXCH_ALG:
        rec.keyExchAlg = last;
        break;
      case GSSP_TAG_MODE:
        rec.legacyQOP.mode = last;
        break;
      case GSSP_TAG_PADDING:
        rec.legacyQOP.padding = last;
        break;
      case GSSP_TAG_KEY_LEN:
      case GSSP_TAG_KEY_LEN_P: {
        if (c.Bytes.size() < 2) return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL);
        // Big-endian, so 01 00 gives 256; the size test above guards both reads.
        const std::uint64_t v = (std::uint64_t{c.Bytes[0]} << 8) | c.Bytes[1];
        if (c.Tag == GSSP_TAG_KEY_LEN) {
          rec.legacyQOP.keySize = v;
        } else {
          rec.pKeySize = v;
        }
        break;
      }
      default:
        return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL);
    }
  }
  out = std::move(rec);
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Delivers all records or none: one bad child fails the call and leaves `selectedQops` empty. A
// definitions element without children succeeds with an empty list.
QmgssStatus gsspGetSelectedQops(std::span<const std::uint8_t> qopsParcel, std::vector<algQOPEx>& selectedQops) {
  selectedQops.clear();
  if (qopsParcel.empty()) return qmgssStatus(GSS_S_CALL_INACCESSIBLE_READ, QMGSS_ERR_INVALID_ARGUMENT);
  std::vector<asn1Value> values;
  if (qm::Error err = readASN1Values(qopsParcel, values)) {
    return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL, err);
  }
  // Only the first element is used, though anything after it must still be well-formed for
  // readASN1Values to succeed.
  if (values.empty() || values[0].parent.Class != ASN1_CLASS_PRIVATE || !values[0].parent.IsCompound ||
      values[0].parent.Tag != GSSP_TAG_QOP_DEFINITIONS) {
    return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL);
  }
  std::vector<algQOPEx> list;
  list.reserve(values[0].children.size());
  for (const asn1Value& child : values[0].children) {
    algQOPEx rec;
    QmgssStatus st = asn1ToAlgQopEx(child, rec);
    if (st.Major != GSS_S_COMPLETE) return qmgssStatus(st.Major, st.Minor, st.Err);
    list.push_back(std::move(rec));
  }
  selectedQops = std::move(list);
  return QmgssStatus{GSS_S_COMPLETE, QMGSS_S_COMPLETE, qm::Error()};
}

}  // namespace hwquelgss
