// The table of QMNEGO mechanism entries, keyed by the OID's dotted text.
#include "hwquelgss/Gssp2QmnegoToken.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

// m_keys and m_entries run in parallel, so the index of the matching key is also the index of its
// entry. Returns null if the OID is absent.
std::shared_ptr<negMech> negMechHashTable::get(const qmnegoOID& oid) const {
  const std::string key = oidToString(oid);
  for (std::size_t i = 0; i < m_keys.size(); ++i) {
    if (m_keys[i] == key) return m_entries[i];
  }
  return nullptr;
}

void negMechHashTable::put(const qmnegoOID& oid, std::shared_ptr<negMech> entry) {
  const std::string key = oidToString(oid);
  ++m_nCount;
  for (std::size_t i = 0; i < m_keys.size(); ++i) {
    if (m_keys[i] == key) {
      // An entry with a known OID is replaced in place and keeps its position; new ones go to the
      // end, so encoding follows insertion order.
      m_entries[i] = std::move(entry);
      return;
    }
  }
  m_keys.push_back(key);
  m_entries.push_back(std::move(entry));
}

Bytes negMechHashTable::encodeNegMechList() const {
  Bytes out;
  if (m_nCount <= 0) return out;
  for (const auto& e : m_entries) {
    const Bytes b = e->encodeNegMech();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

QmgssStatus negMechHashTable::decodeNegMechList(const asn1Value& list) {
  for (const asn1Value& child : list.children) {
    auto entry = std::make_shared<negMech>();
    const QmgssStatus st = entry->decodeNegMech(child);
    // Stops at the first bad entry, with the earlier ones already in the table; buildRespToken
    // therefore decodes into a temporary.
    if (st.Major != GSS_S_COMPLETE) return st;
    put(entry->m_mechType, entry);
  }
  return QmgssStatus{GSS_S_COMPLETE, QMNEGO_S_COMPLETE, qm::Error()};
}

}  // namespace hwquelgss
