// The client's first QMNEGO token.
#include "hwquelgss/Gssp2QmnegoToken.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

// The tag number is added to 0xC0, so 2 gives 0xC2. It must stay below 0x1F, because the five low
// bits of the tag byte hold it.
void Add(Bytes& out, std::uint8_t tagNumber, ByteSpan contents) {
  const Bytes e = makeASN1Value(static_cast<std::uint8_t>(QMNEGO_TAG_PRIM + tagNumber), contents);
  out.insert(out.end(), e.begin(), e.end());
}

ByteSpan InitText(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

// Accepts 1 to 4. A refused value leaves the state held so far unchanged.
QmgssStatus negTokenInit::setNegState(std::int64_t negState) {
  if (negState < QMNEGO_NEGSTATE_COMPLETED || negState > QMNEGO_NEGSTATE_REQUEST_MIC) {
    return qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_INVALID_STATE_CHANGE, qm::Error::New("Neg state is invalid"));
  }
  m_nNegState = negState;
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

void negTokenInit::setAuthenticationID(const std::string& id) {
  m_sAuthenticationID = id;
  m_bIsAuthenticationIDSet = true;
}

void negTokenInit::setSSO(std::int64_t sso) {
  m_nIsSSO = sso;
  m_bIsSSOSet = true;
}

void negTokenInit::setUserName(const std::string& name) {
  m_sUserName = name;
  m_bIsUserNameSet = true;
}

void negTokenInit::setProfileName(const std::string& name) {
  m_sProfileName = name;
  m_bIsProfilenameSet = true;
}

// The mechanism list is written even without a table, as the empty element E0 00. The optional
// values go out only if their setter ran, so an empty user name that was set still appears as C4
// 00.
Bytes negTokenInit::encodeNegTokenInit() const {
  const Bytes list = m_negMechHashTable != nullptr ? m_negMechHashTable->encodeNegMechList() : Bytes();
  Bytes body = makeASN1Value(QMNEGO_TAG_CONS, list);
  const Bytes state{static_cast<std::uint8_t>(m_nNegState)};
  Add(body, 1, state);
  if (m_bIsAuthenticationIDSet) Add(body, 2, InitText(m_sAuthenticationID));
  // One byte goes out, so the flag has to fit in eight bits.
  if (m_bIsSSOSet) Add(body, 3, Bytes{static_cast<std::uint8_t>(m_nIsSSO)});
  if (m_bIsUserNameSet) Add(body, 4, InitText(m_sUserName));
  if (m_bIsProfilenameSet) Add(body, 5, InitText(m_sProfileName));
  return makeASN1Value(QMNEGO_TAG_CONS, body);
}

}  // namespace hwquelgss
