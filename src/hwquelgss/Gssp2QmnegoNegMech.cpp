// One QMNEGO mechanism entry: its values, its element and the reader of a
// peer's element.
#include <algorithm>

#include "hwquelgss/Gssp2QmnegoToken.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

QmgssStatus NegMechOk() { return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()}; }

// The major status is GSS_S_FAILURE in all cases; the minor tells the errors apart, and without a
// cause the error stays nil.
QmgssStatus NegMechFail(std::uint32_t minor, std::string_view cause = {}) {
  return qmgssStatus(GSS_S_FAILURE, minor, cause.empty() ? qm::Error() : qm::Error::New(std::string(cause)));
}

void NegMechAppend(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The tag number is added to the primitive base tag: Element(3, x) is the element that
// decodeNegMech reads back as Tag 3.
Bytes Element(std::uint8_t tagNumber, ByteSpan contents) {
  return makeASN1Value(static_cast<std::uint8_t>(QMNEGO_TAG_PRIM + tagNumber), contents);
}

// Keeps the low eight bits only, so it suits small values such as states and reasons.
Bytes OneByte(std::int64_t v) { return Bytes{static_cast<std::uint8_t>(v)}; }

ByteSpan NegMechText(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::string Pad(const char* name) {
  std::string s(name);
  // Pads to 21 columns but always adds at least one space: the 10 characters of "m_mechType" get
  // 11 spaces, while a name of 21 or more gets one.
  s.resize(std::max<std::size_t>(s.size() + 1, 21), ' ');
  return s + "= ";
}

}  // namespace

// Produces the shortest big-endian signed form of an unsigned value, as ASN.1 integers require.
Bytes qmnegoEncodeStatus(std::uint32_t value) {
  // The extra leading zero keeps values with the top bit set positive: 0xFFFFFFFF becomes 00 FF FF
  // FF FF.
  Bytes b{0, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  // Skips a zero byte only while the next byte's top bit is clear, and always leaves one byte. So
  // 0 gives 00, 0x7F gives 7F, and 0x80 gives 00 80, because dropping that zero would make it
  // negative.
  std::size_t start = 0;
  while (b.size() - start > 1 && b[start] == 0 && (b[start + 1] & 0x80) == 0) ++start;
  return Bytes(b.begin() + static_cast<long>(start), b.end());
}

// Rejects a value outside the known range and leaves the entry as it was. decodeNegMech relies on
// this to check the peer's byte.
QmgssStatus negMech::setNegMechState(std::int64_t state) {
  if (state < QMNEGO_MECH_AVAILABLE || state > QMNEGO_MECH_REJECTED) {
    return NegMechFail(QMNEGO_ERR_INVALID_STATE_CHANGE, "NegMech state is invalid");
  }
  m_bIsMechStateSet = true;
  m_nMechState = state;
  return NegMechOk();
}

// Works like setNegMechState: an invalid reason changes neither the value nor its flag.
QmgssStatus negMech::setNegMechReason(std::int64_t reason) {
  if (reason < QMNEGO_REASON_AVAILABLE || reason > QMNEGO_REASON_AUTHORIZATION_REQUIRED) {
    return NegMechFail(QMNEGO_ERR_INVALID_REASON, "NegMechReason is invalid");
  }
  m_bIsMechReasonSet = true;
  m_nMechReason = reason;
  return NegMechOk();
}

void negMech::setMechType(const qmnegoOID& oid) {
  m_bIsMechTypeSet = true;
  m_mechType = oid;
}

void negMech::setMajorStatus(std::uint32_t major) {
  m_bIsMajorStatusSet = true;
  m_uMajorStatus = major;
}

void negMech::setMinorStatus(std::uint32_t minor) {
  m_bIsMinorStatusSet = true;
  m_uMinorStatus = minor;
}

void negMech::setMinorText(const std::string& text) {
  m_bIsMinorTextSet = true;
  m_sMinorText = text;
}

// Takes over the caller's bytes. An empty token still counts as present, which is why
// buildRespToken and formRespMechHT test for emptiness as well as the flag.
void negMech::setMechToken(Bytes token) {
  m_bIsMechToken = true;
  m_abyMechToken = std::move(token);
}

void negMech::setSsoAuthID(const std::string& id) {
  m_bIsSsoAuthID = true;
  m_sSsoAuthID = id;
}

// Prefers the name from the attached context's mechanism record and otherwise looks the OID up in
// the name table. Entries decoded from a peer have no context and depend on the table; an unknown
// OID gives an empty string.
std::string negMech::getNegMechOidName() const {
  if (m_mechCtx) {
    if (const std::shared_ptr<mechanismInfo> mi = m_mechCtx->gsspGetMechInfo()) return mi->mechName;
  }
  if (m_bIsMechTypeSet) {
    const auto& names = gMechOidStringToMechName();
    const auto it = names.find(oidToString(m_mechType));
    if (it != names.end()) return it->second;
  }
  return std::string();
}

Bytes negMech::encodeNegMech() const {
  // An entry that is not available yields no bytes at all, so it vanishes from the encoded list
  // without an error.
  if (!m_bIsMechStateSet || m_nMechState != QMNEGO_MECH_AVAILABLE) return {};
  Bytes oid;
  makeASN1ObjectIdentifier(oidToString(m_mechType), oid);
  Bytes body = Element(0, oid);
  NegMechAppend(body, Element(1, OneByte(m_nMechState)));
  // The optional elements follow only if their setter has run, so a peer can tell an absent status
  // from a status of zero.
  if (m_bIsMechReasonSet) NegMechAppend(body, Element(2, OneByte(m_nMechReason)));
  if (m_bIsMajorStatusSet) NegMechAppend(body, Element(3, qmnegoEncodeStatus(m_uMajorStatus)));
  if (m_bIsMinorStatusSet) NegMechAppend(body, Element(4, qmnegoEncodeStatus(m_uMinorStatus)));
  if (m_bIsMinorTextSet) NegMechAppend(body, Element(5, NegMechText(m_sMinorText)));
  if (m_bIsMechToken) NegMechAppend(body, Element(6, m_abyMechToken));
  // Under the reason's tag: what peers have always received.
  if (m_bIsSsoAuthID) NegMechAppend(body, Element(2, NegMechText(m_sSsoAuthID)));
  return makeASN1Value(QMNEGO_TAG_CONS, body);
}

// Fills this entry from a peer's element. The children may come in any order, and a repeated tag
// overwrites the earlier value; whether the required ones were present is checked after the loop.
// On failure the entry may be partly filled, so the caller should drop it.
QmgssStatus negMech::decodeNegMech(const asn1Value& element) {
  const asn1RawValue& e = element.parent;
  // The entry itself must be a private, constructed element with tag 0, and its children private
  // and primitive.
  if (e.Class != ASN1_CLASS_PRIVATE || !e.IsCompound || e.Tag != 0) return NegMechFail(QMGSS_ERR_ASN_TAG_INVALID);
  for (const asn1Value& child : element.children) {
    const asn1RawValue& c = child.parent;
    if (c.Class != ASN1_CLASS_PRIVATE || c.IsCompound) return NegMechFail(QMGSS_ERR_ASN_TAG_INVALID);
    // A one-byte value with no byte is malformed: never read past the contents.
    const bool empty = c.Bytes.empty();
    switch (c.Tag) {
      case 0: {
        qmnegoOID oid;
        const QmgssStatus st = readASN1ObjectIdentifier(c.Bytes, oid);
        if (st.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, 0, st.Err);
        setMechType(oid);
        break;
      }
      case 1: {
        if (empty) return NegMechFail(QMNEGO_ERR_INVALID_INPUT, "NegMech state is empty");
        // Only the first byte is read; the setter then refuses a value out of range.
        const QmgssStatus st = setNegMechState(c.Bytes[0]);
        if (st.Major != GSS_S_COMPLETE) return st;
        break;
      }
      case 2: {
        if (empty) return NegMechFail(QMNEGO_ERR_INVALID_INPUT, "NegMechReason is empty");
        const QmgssStatus st = setNegMechReason(c.Bytes[0]);
        if (st.Major != GSS_S_COMPLETE) return st;
        break;
      }
      case 3:
      case 4: {
        std::uint32_t v = 0;
        // The two status codes share the parsing and differ only in the error text and in the
        // setter called.
        if (readASN1Uint32(c.Bytes, v).Major != GSS_S_COMPLETE) {
          return NegMechFail(QMNEGO_ERR_INVALID_INPUT, c.Tag == 3 ? "Major status is invalid" : "Minor status is invalid");
        }
        if (c.Tag == 3) {
          setMajorStatus(v);
        } else {
          setMinorStatus(v);
        }
        break;
      }
      case 5:
        setMinorText(std::string(c.Bytes.begin(), c.Bytes.end()));
        break;
      case 6:
        setMechToken(c.Bytes);
        break;
      case 7:
        setSsoAuthID(std::string(c.Bytes.begin(), c.Bytes.end()));
        break;
      default:
        // An unknown tag fails the whole entry instead of being skipped, so a new element type
        // must be added here before a peer sends it.
        return NegMechFail(QMGSS_ERR_ASN_TAG_INVALID);
    }
  }
  // Type and state are mandatory: the type is the key in negMechHashTable, and the state decides
  // how formRespMechHT treats the entry.
  if (!m_bIsMechTypeSet) return NegMechFail(QMGSS_ERR_ASN_TAG_NOT_FOUND, "Mechanism type tag not found");
  if (!m_bIsMechStateSet) return NegMechFail(QMGSS_ERR_ASN_TAG_NOT_FOUND, "Mechanism state tag not found");
  return NegMechOk();
}

// Dumps the values as aligned text, one per line. The mechanism token is shown by its length only,
// never by its bytes.
std::string negMech::String() const {
  std::string s = qm::Sprintf("Name                 = %v\n", getNegMechOidName());
  s += Pad("m_mechType") + oidToString(m_mechType) + "\n";
  s += Pad("m_nMechState") + qm::Sprintf("%v\n", m_nMechState);
  s += Pad("m_bIsMechReasonSet") + qm::Sprintf("%v\n", m_bIsMechReasonSet);
  s += Pad("m_nMechReason") + qm::Sprintf("%v\n", m_nMechReason);
  s += Pad("m_bIsMajorStatusSet") + qm::Sprintf("%v\n", m_bIsMajorStatusSet);
  s += Pad("m_uMajorStatus") + qm::Sprintf("%v\n", m_uMajorStatus);
  s += Pad("m_bIsMinorStatusSet") + qm::Sprintf("%v\n", m_bIsMinorStatusSet);
  s += Pad("m_uMinorStatus") + qm::Sprintf("%v\n", m_uMinorStatus);
  s += Pad("m_bIsMinorTextSet") + qm::Sprintf("%v\n", m_bIsMinorTextSet);
  s += Pad("m_sMinorText") + m_sMinorText + "\n";
  s += Pad("m_bIsMechToken") + qm::Sprintf("%v\n", m_bIsMechToken);
  s += Pad("m_abyMechToken") + qm::Sprintf("%v\n", m_abyMechToken.size());
  s += Pad("m_bIsSsoAuthID") + qm::Sprintf("%v\n", m_bIsSsoAuthID);
  s += Pad("m_sSsoAuthID") + m_sSsoAuthID + "\n";
  s += Pad("m_mechCtx") + qm::Sprintf("%p\n", static_cast<const void*>(m_mechCtx.get()));
  s += Pad("m_bIsContextEstablished") + qm::Sprintf("%v\n", m_bIsContextEstablished);
  return s;
}

}  // namespace hwquelgss
