/*
 * Builds the fixed tables of protection qualities and formats their records as text. Twelve named
 * records form the base: a name table and a record table share the same index, a map leads from
 * name to record, and each mechanism's list of names is resolved through that map into a list of
 * record pointers. Every table is a function-local static built on first use, so a getter may be
 * called in any order and pulls in the tables it needs. The pointers handed out refer to shared
 * constant records, which a caller must copy before attaching keys or contexts.
 */
#include "hwquelgss/Qop.h"

#include <array>

#include "platform/Startup.h"

namespace hwquelgss {
namespace {

void AppendCtx(std::string& out, const void* p) {
  if (p == nullptr) {
    out += "<nil>";
  } else {
    qm::Appendf(out, "%p", p);
  }
}

// The padding id is PKCS5 for every mode, GCM variants included, matching the names in the table.
algQOP Named(std::uint64_t keySize, std::uint64_t mode, std::uint64_t digest) {
  algQOP q;
  q.version = 1;
  q.cipher = QMGSS_ALG_NAME_AES;
  q.digest = digest;
  q.keySize = keySize;
  q.mode = mode;
  q.padding = QMGSS_PADDING_PKCS5Padding;
  return q;
}

struct NamedQop {
  const char* name;
  algQOP qop;
};

// Position carries meaning: record n sits at index n - 1, and the name lists below refer to
// records by that number. Inserting or reordering rows changes what those lists select.
const std::array<NamedQop, 12>& NamedQops() {
  static const auto& named = *new std::array<NamedQop, 12>{{
      {"AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048", Named(128, QMGSS_MODE_GCM, QMGSS_ALG_NAME_SHA256)},
      {"AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", Named(128, QMGSS_MODE_CBC, QMGSS_ALG_NAME_SHA1)},
      {"AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048", Named(192, QMGSS_MODE_GCM, QMGSS_ALG_NAME_SHA256)},
      {"AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048", Named(192, QMGSS_MODE_CBC, QMGSS_ALG_NAME_SHA1)},
      {"AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048", Named(256, QMGSS_MODE_GCM, QMGSS_ALG_NAME_SHA256)},
      {"AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048", Named(256, QMGSS_MODE_CBC, QMGSS_ALG_NAME_SHA1)},
      {"AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048", Named(128, QMGSS_MODE_AEADGCM, QMGSS_ALG_NAME_SHA256)},
      {"AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048", Named(192, QMGSS_MODE_AEADGCM, QMGSS_ALG_NAME_SHA256)},
      {"AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048", Named(256, QMGSS_MODE_AEADGCM, QMGSS_ALG_NAME_SHA256)},
      {"AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048", Named(128, QMGSS_MODE_GCM96, QMGSS_ALG_NAME_SHA256)},
      {"AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048", Named(192, QMGSS_MODE_GCM96, QMGSS_ALG_NAME_SHA256)},
      {"AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048", Named(256, QMGSS_MODE_GCM96, QMGSS_ALG_NAME_SHA256)},
  }};
  return named;
}

// Allocated once and never freed, so the addresses given out by the map, the lists and the
// defaultQop functions stay valid even during exit. The hash key and both contexts are left empty
// here.
const std::array<algQOPEx, 12>& NamedQopExs() {
  static const auto& records = *new std::array<algQOPEx, 12>([] {
    std::array<algQOPEx, 12> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].legacyQOP = NamedQops()[i].qop;
      out[i].mechQOP = QMGSS_C_QOP_DEFAULT;
      out[i].keyExchAlg = QMGSS_ALG_NAME_DH;
      out[i].pKeySize = 2048;
    }
    return out;
  }());
  return records;
}

// Numbers are 1-based and not range-checked: 10 reads index 9, the 128-bit GCM96 entry, while 0 or
// 13 would index outside the table.
std::vector<std::string> NamesOf(std::initializer_list<int> numbers) {
  std::vector<std::string> names;
  for (int n : numbers) names.emplace_back(NamedQops()[static_cast<std::size_t>(n - 1)].name);
  return names;
}

// Keeps the order of the names. A name missing from the map is skipped silently, so the result can
// be shorter than the input.
std::vector<const algQOPEx*> Resolve(const std::vector<std::string>& names) {
  std::vector<const algQOPEx*> out;
  for (const std::string& name : names) {
    auto it = gExQops().find(name);
    if (it != gExQops().end()) out.push_back(it->second);
  }
  return out;
}

algQOP Legacy(std::uint64_t cipher, std::uint64_t digest, std::uint64_t mode, std::uint64_t padding) {
  algQOP q;
  q.version = 1;
  q.cipher = cipher;
  q.digest = digest;
  q.keySize = 128;
  q.mode = mode;
  q.padding = padding;
  return q;
}

// Touching these getters also builds what they depend on: the name map, the record table and both
// legacy records.
const qm::StartupStep g_qopTablesStep(qm::StartupStage::SecurityTables, 40, "security QOP tables", [] {
  gLdapLegacyQopInfo();
  gQm2LegacyQopInfo();
  gQm2DefaultQops();
  gLdapDefaultQops();
  gJwtDefaultQops();
});

}  // namespace

void algQOP::FormatTo(qm::FmtState& st) const {
  if (st.plus) {
    qm::Appendf(st.out, "{version:%v cipher:%v digest:%v keySize:%v mode:%v padding:%v reserved:%v custom:%v cipherCtx:",
                version, cipher, digest, keySize, mode, padding, reserved, custom);
    AppendCtx(st.out, cipherCtx.get());
    st.out += " digestCtx:";
  } else {
    qm::Appendf(st.out, "{%v %v %v %v %v %v %v %v ", version, cipher, digest, keySize, mode, padding, reserved, custom);
    AppendCtx(st.out, cipherCtx.get());
    st.out += ' ';
  }
  AppendCtx(st.out, digestCtx.get());
  st.out += '}';
}

void algQOPEx::FormatTo(qm::FmtState& st) const {
  if (st.plus) {
    qm::Appendf(st.out, "{legacyQOP:%+v mechQOP:%v keyExchAlg:%v pKeySize:%v hashKey:len=%v}", legacyQOP, mechQOP,
                keyExchAlg, pKeySize, hashKey.size());
  } else {
    // The hash key is key material: only its length is shown.
    qm::Appendf(st.out, "{%v %v %v %v len=%v}", legacyQOP, mechQOP, keyExchAlg, pKeySize, hashKey.size());
  }
}

// The range check comes before the cast, since 0 would otherwise become a huge unsigned index. The
// result points into the same record that defaultQopEx returns for n.
const algQOP* defaultQop(int n) {
  if (n < 1 || n > 12) return nullptr;
  return &NamedQopExs()[static_cast<std::size_t>(n - 1)].legacyQOP;
}

const algQOPEx* defaultQopEx(int n) {
  if (n < 1 || n > 12) return nullptr;
  return &NamedQopExs()[static_cast<std::size_t>(n - 1)];
}

const std::map<std::string, const algQOPEx*>& gExQops() {
  static const auto& map = *new std::map<std::string, const algQOPEx*>([] {
    std::map<std::string, const algQOPEx*> m;
    for (std::size_t i = 0; i < NamedQops().size(); ++i) m.emplace(NamedQops()[i].name, &NamedQopExs()[i]);
    return m;
  }());
  return map;
}

// Leaves out 7 to 9, the AEADGCM records, which the other two lists contain.
const std::vector<std::string>& gQm2DefaultQopsList() {
  static const auto& names = *new std::vector<std::string>(NamesOf({1, 2, 3, 4, 5, 6, 10, 11, 12}));
  return names;
}

const std::vector<std::string>& gLdapDefaultQopsList() {
  static const auto& names = *new std::vector<std::string>(NamesOf({7, 8, 9, 1, 2, 3, 4, 5, 6, 10, 11, 12}));
  return names;
}

// Runs GCM96, AEADGCM, GCM, then CBC, with key sizes ascending inside each group.
const std::vector<std::string>& gJwtDefaultQopsList() {
  static const auto& names = *new std::vector<std::string>(NamesOf({10, 11, 12, 7, 8, 9, 1, 3, 5, 2, 4, 6}));
  return names;
}

const std::vector<const algQOPEx*>& gQm2DefaultQops() {
  static const auto& list = *new std::vector<const algQOPEx*>(Resolve(gQm2DefaultQopsList()));
  return list;
}

const std::vector<const algQOPEx*>& gLdapDefaultQops() {
  static const auto& list = *new std::vector<const algQOPEx*>(Resolve(gLdapDefaultQopsList()));
  return list;
}

const std::vector<const algQOPEx*>& gJwtDefaultQops() {
  static const auto& list = *new std::vector<const algQOPEx*>(Resolve(gJwtDefaultQopsList()));
  return list;
}

const algQOP& gLegacyQop0() {
  static const auto& q =
      *new algQOP(Legacy(QMGSS_ALG_NAME_Blowfish, QMGSS_ALG_NAME_NONE, QMGSS_MODE_ECB, QMGSS_PADDING_NoPadding));
  return q;
}

const algQOP& gLegacyQop1() {
  static const auto& q =
      *new algQOP(Legacy(QMGSS_ALG_NAME_AES, QMGSS_ALG_NAME_SHA1, QMGSS_MODE_OFB, QMGSS_PADDING_PKCS5Padding));
  return q;
}

const qopInfo& gLdapLegacyQopInfo() {
  static const qopInfo info{0, &gLegacyQop0()};
  return info;
}

const qopInfo& gQm2LegacyQopInfo() {
  static const qopInfo info{0, &gLegacyQop1()};
  return info;
}

}  // namespace hwquelgss
