// The QMNEGO tokens: per-mechanism entries (negMech) kept in a table keyed
// by mechanism OID (negMechHashTable), the client's first token
// (negTokenInit) and the response token both sides send afterwards
// (negTokenResp).
//
// Every token is a tree of private-class elements: a tag byte (0xC0 + n
// primitive, 0xE0 + n constructed), a DER length, the contents.
//
//   entry         E0 { C0 OID, C1 state, [C2 reason], [C3 major], [C4 minor],
//                      [C5 minor text], [C6 token], [C2 SSO authentication id] }
//   negTokenInit  E0 { E0 {entries}, C1 NegState, [C2 authentication id],
//                      [C3 SSO flag], [C4 user name], [C5 profile name] }
//   negTokenResp  E1 { E0 {entries}, C1 NegState, [C2 selected OID], [C3 policy] }
//
// Only entries in state 1 are written. The client writes an entry's SSO
// authentication id under 0xC2 (the reason's tag), while the decoder reads
// one under 0xC7: peers rely on those bytes as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hwquelgss/Gssp.h"
#include "hwquelgss/GsspQop.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

// Mechanism states.
inline constexpr std::int64_t QMNEGO_MECH_AVAILABLE = 1;
inline constexpr std::int64_t QMNEGO_MECH_SELECTED = 2;
inline constexpr std::int64_t QMNEGO_MECH_REJECTED = 3;
// Reasons.
inline constexpr std::int64_t QMNEGO_REASON_AVAILABLE = 1;
inline constexpr std::int64_t QMNEGO_REASON_GSSAPI_ERROR = 2;
inline constexpr std::int64_t QMNEGO_REASON_NOT_AVAILABLE_AT_CLIENT = 3;
inline constexpr std::int64_t QMNEGO_REASON_NOT_AVAILABLE_AT_SERVER = 4;
inline constexpr std::int64_t QMNEGO_REASON_DUE_TO_POLICY = 5;
inline constexpr std::int64_t QMNEGO_REASON_DUE_TO_RANK = 6;
inline constexpr std::int64_t QMNEGO_REASON_SSO_REQUIRED = 7;
inline constexpr std::int64_t QMNEGO_REASON_AUTHID_NOT_AVAILABLE = 8;
inline constexpr std::int64_t QMNEGO_REASON_AUTHORIZATION_REQUIRED = 9;
// Negotiation states.
inline constexpr std::int64_t QMNEGO_NEGSTATE_COMPLETED = 1;
inline constexpr std::int64_t QMNEGO_NEGSTATE_INCOMPLETE = 2;
inline constexpr std::int64_t QMNEGO_NEGSTATE_REJECT = 3;
inline constexpr std::int64_t QMNEGO_NEGSTATE_REQUEST_MIC = 4;

// Tag bytes.
inline constexpr std::uint8_t QMNEGO_TAG_PRIM = 0xC0;
inline constexpr std::uint8_t QMNEGO_TAG_CONS = 0xE0;

// An object identifier as its arcs.
using qmnegoOID = std::vector<std::uint64_t>;

// A 32-bit status code as element contents: big-endian, leading zero bytes
// dropped while the next byte's top bit is clear (0xD0000: 0D 00 00;
// 0xE3000406: 00 E3 00 04 06).
Bytes qmnegoEncodeStatus(std::uint32_t value);

class negMech {
 public:
  QmgssStatus setNegMechState(std::int64_t state);
  QmgssStatus setNegMechReason(std::int64_t reason);
  void setMechType(const qmnegoOID& oid);
  void setMajorStatus(std::uint32_t major);
  void setMinorStatus(std::uint32_t minor);
  void setMinorText(const std::string& text);
  void setMechToken(Bytes token);
  void setSsoAuthID(const std::string& id);
  // The name of the context's mechanism record, else that of the OID's
  // mechanism, else empty.
  std::string getNegMechOidName() const;
  // The entry's element; no bytes unless its state is 1.
  Bytes encodeNegMech() const;
  // Fills the entry from one element (0xE0).
  QmgssStatus decodeNegMech(const asn1Value& element);
  // One line per value, for diagnostics.
  std::string String() const;

  bool m_bIsMechTypeSet = false;
  qmnegoOID m_mechType;
  bool m_bIsMechStateSet = false;
  std::int64_t m_nMechState = 0;
  bool m_bIsMechReasonSet = false;
  std::int64_t m_nMechReason = 0;
  bool m_bIsMajorStatusSet = false;
  std::uint32_t m_uMajorStatus = 0;
  bool m_bIsMinorStatusSet = false;
  std::uint32_t m_uMinorStatus = 0;
  bool m_bIsMinorTextSet = false;
  std::string m_sMinorText;
  bool m_bIsMechToken = false;
  Bytes m_abyMechToken;
  bool m_bIsSsoAuthID = false;
  std::string m_sSsoAuthID;
  std::shared_ptr<gssp> m_mechCtx;  // the client's context of this mechanism (not encoded)
  bool m_bIsContextEstablished = false;
};

// Entries by OID, kept in the order they were first put.
class negMechHashTable {
 public:
  std::shared_ptr<negMech> get(const qmnegoOID& oid) const;
  // Stores the entry under its OID, replacing one stored there; counts every put.
  void put(const qmnegoOID& oid, std::shared_ptr<negMech> entry);
  std::int64_t size() const { return m_nCount; }
  // Every entry, in order.
  const std::vector<std::shared_ptr<negMech>>& entries() const { return m_entries; }
  // The entries' elements one after another (the caller wraps them in 0xE0).
  Bytes encodeNegMechList() const;
  // Decodes each element inside one list element into a new entry.
  QmgssStatus decodeNegMechList(const asn1Value& list);

  std::int64_t m_nCount = 0;

 private:
  std::vector<std::string> m_keys;
  std::vector<std::shared_ptr<negMech>> m_entries;
};

class negTokenInit {
 public:
  QmgssStatus setNegState(std::int64_t negState);
  void setAuthenticationID(const std::string& id);
  void setSSO(std::int64_t sso);
  void setUserName(const std::string& name);
  void setProfileName(const std::string& name);
  Bytes encodeNegTokenInit() const;

  std::int64_t m_nNegState = QMNEGO_NEGSTATE_INCOMPLETE;
  const negMechHashTable* m_negMechHashTable = nullptr;
  std::string m_sAuthenticationID;
  bool m_bIsAuthenticationIDSet = false;
  std::int64_t m_nIsSSO = 0;
  bool m_bIsSSOSet = false;
  std::string m_sUserName;
  bool m_bIsUserNameSet = false;
  std::string m_sProfileName;
  bool m_bIsProfilenameSet = false;
};

class negTokenResp {
 public:
  QmgssStatus setNegState(std::int64_t negState);
  Bytes getNegMechSelectedAsBytes() const;
  Bytes encodeNegTokenResp() const;
  // Decodes the first element of `in` into this token; entries go into m_negMechHashTable.
  QmgssStatus decodeNegTokenResp(ByteSpan in);

  std::int64_t m_nNegState = QMNEGO_NEGSTATE_INCOMPLETE;
  negMechHashTable* m_negMechHashTable = nullptr;
  qmnegoOID m_negMechSelected;
  bool m_bIsNegMechSelected = false;
  std::int64_t m_nNegPolicyApplied = 0;
  bool m_bIsNegPolicyApplied = false;
};

}  // namespace hwquelgss
