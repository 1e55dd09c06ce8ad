// The QMNEGO response token: written by the client with NegState 2 and the
// mechanisms still in play, read from the server with its view of each
// mechanism and its selection.
#include "hwquelgss/Gssp2QmnegoToken.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

// A cause text takes precedence over err; with neither, the status carries an empty error.
QmgssStatus RespFail(std::uint32_t minor, std::string_view cause = {}, const qm::Error& err = qm::Error()) {
  if (!cause.empty()) return qmgssStatus(GSS_S_FAILURE, minor, qm::Error::New(std::string(cause)));
  return qmgssStatus(GSS_S_FAILURE, minor, err);
}

void RespAdd(Bytes& out, std::uint8_t tagNumber, ByteSpan contents) {
  const Bytes e = makeASN1Value(static_cast<std::uint8_t>(QMNEGO_TAG_PRIM + tagNumber), contents);
  out.insert(out.end(), e.begin(), e.end());
}

}  // namespace

QmgssStatus negTokenResp::setNegState(std::int64_t negState) {
  if (negState < QMNEGO_NEGSTATE_COMPLETED || negState > QMNEGO_NEGSTATE_REQUEST_MIC) {
    return RespFail(QMNEGO_ERR_INVALID_STATE_CHANGE, "Neg state is invalid");
  }
  m_nNegState = negState;
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

// Gives the contents bytes only, without tag and length, and nothing if no mechanism is selected.
// The arcs go through dotted text because the encoder takes that form: {1, 2, 840} becomes
// "1.2.840" and then 2A 86 48.
Bytes negTokenResp::getNegMechSelectedAsBytes() const {
  Bytes out;
  if (m_bIsNegMechSelected) makeASN1ObjectIdentifier(oidToString(m_negMechSelected), out);
  return out;
}

Bytes negTokenResp::encodeNegTokenResp() const {
  const Bytes list = m_negMechHashTable != nullptr ? m_negMechHashTable->encodeNegMechList() : Bytes();
  Bytes body = makeASN1Value(QMNEGO_TAG_CONS, list);
  RespAdd(body, 1, Bytes{static_cast<std::uint8_t>(m_nNegState)});
  if (m_bIsNegMechSelected) RespAdd(body, 2, getNegMechSelectedAsBytes());
  if (m_bIsNegPolicyApplied) RespAdd(body, 3, Bytes{static_cast<std::uint8_t>(m_nNegPolicyApplied)});
  // The outer tag byte is 0xE1, which tells this token from the first one (0xE0) and is what
  // decodeNegTokenResp insists on.
  return makeASN1Value(static_cast<std::uint8_t>(QMNEGO_TAG_CONS + 1), body);
}

// Values are stored as they are read, so after a failure the token and its table may be partly
// filled; use them only on GSS_S_COMPLETE. The children may come in any order, and a repeated
// state, OID or policy replaces the earlier one. The flags for the optional values are set here
// but not cleared, so an object used twice keeps an earlier selection.
QmgssStatus negTokenResp::decodeNegTokenResp(ByteSpan in) {
  // Only the first element counts; whatever follows it is not read.
  asn1RawValue first;
  std::size_t used = 0;
  if (qm::Error err = parseDERValue(in, first, used)) return RespFail(QMGSS_ERR_ASN_TAG_INVALID, {}, err);
  // Together these three tests accept just the lead byte 0xE1.
  if (first.Class != ASN1_CLASS_PRIVATE || !first.IsCompound || first.Tag != 1) {
    return RespFail(QMGSS_ERR_ASN_TAG_INVALID, "Token Response is not a private constructed element with tag 1");
  }
  std::vector<asn1Value> children;
  // The whole body is parsed before any value is stored, so malformed DER leaves the token
  // untouched.
  if (qm::Error err = readASN1Values(first.Bytes, children)) return RespFail(QMGSS_ERR_ASN_TAG_INVALID, {}, err);
  bool haveList = false, haveState = false;
  for (const asn1Value& child : children) {
    const asn1RawValue& c = child.parent;
    if (c.Class != ASN1_CLASS_PRIVATE) return RespFail(QMGSS_ERR_ASN_CLASS_INVALID);
    switch (c.Tag) {
      case 0: {
        if (!c.IsCompound) return RespFail(QMGSS_ERR_ASN_TAG_INVALID);
        // The entries need a table from the caller; this token does not create one.
        if (m_negMechHashTable == nullptr) return RespFail(QMNEGO_ERR_INVALID_INPUT, "no table for the mechanism list");
        const QmgssStatus st = m_negMechHashTable->decodeNegMechList(child);
        if (st.Major != GSS_S_COMPLETE) return st;
        haveList = true;
        break;
      }
      case 1: {
        if (c.IsCompound) return RespFail(QMGSS_ERR_ASN_TAG_INVALID);
        if (c.Bytes.empty()) return RespFail(QMNEGO_ERR_INVALID_INPUT, "Token Response NegState is empty");
        // The same range as in setNegState, checked on the first contents byte; further bytes are
        // not looked at.
        if (c.Bytes[0] < QMNEGO_NEGSTATE_COMPLETED || c.Bytes[0] > QMNEGO_NEGSTATE_REQUEST_MIC) {
          return RespFail(QMNEGO_ERR_INVALID_NEGSTATE);
        }
        m_nNegState = c.Bytes[0];
        haveState = true;
        break;
      }
      case 2: {
        if (c.IsCompound) return RespFail(QMGSS_ERR_ASN_TAG_INVALID);
        qmnegoOID oid;
        const QmgssStatus st = readASN1ObjectIdentifier(c.Bytes, oid);
        // The minor status is 0 here, unlike the other failures of this function.
        if (st.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, 0, st.Err);
        m_negMechSelected = oid;
        m_bIsNegMechSelected = true;
        break;
      }
      case 3: {
        if (c.IsCompound) return RespFail(QMGSS_ERR_ASN_TAG_INVALID);
        if (c.Bytes.empty()) return RespFail(QMNEGO_ERR_INVALID_INPUT, "Token Response policy value is empty");
        m_nNegPolicyApplied = c.Bytes[0];
        m_bIsNegPolicyApplied = true;
        break;
      }
      default:
        return RespFail(QMGSS_ERR_INVALID_DECODE_TYPE);
    }
  }
  // The list and the state are mandatory, while the selected OID and the policy may be absent.
  if (!haveList) return RespFail(QMGSS_ERR_ASN_TAG_NOT_FOUND, "Token Response mechanism list tag not found");
  if (!haveState) return RespFail(QMGSS_ERR_ASN_TAG_NOT_FOUND, "Token Response mechanism state tag not found");
  return QmgssStatus{GSS_S_COMPLETE, QMNEGO_S_COMPLETE, qm::Error()};
}

}  // namespace hwquelgss
