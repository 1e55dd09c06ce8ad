/*
 * Turns TLS cipher suite, version and group names into their numeric IDs and back. Build derives
 * one Tables object from the constant arrays and publishes it through an atomic pointer, and T()
 * hands it to the accessors and name lookups, starting the program's start-up steps if nothing is
 * published yet. Group and version IDs are turned into names by plain switches that need no
 * tables, which lets Build use them while it is still filling the maps.
 */
#include "quelmarksql/net/TLSNames.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/errors/Locale.h"

namespace quelmarksql {
namespace {

constexpr std::uint16_t k10 = 0x0301, k11 = 0x0302, k12 = 0x0303, k13 = 0x0304;

struct StaticSuite {
  std::uint16_t id;
  const char* name;
  std::initializer_list<std::uint16_t> versions;
};

// Row order is visible to callers: it is the order of g_aCiphers and decides that of
// g_auTLSVersions. The first row puts 0x0304 in front, and the first CBC row then adds 0x0301,
// 0x0302 and 0x0303.
const StaticSuite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", {k13}},
    {0x1302, "TLS_AES_256_GCM_SHA384", {k13}},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", {k13}},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", {k10, k11, k12}},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", {k10, k11, k12}},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", {k10, k11, k12}},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", {k10, k11, k12}},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", {k12}},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", {k12}},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", {k12}},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", {k12}},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", {k12}},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", {k12}},
    // Regarded as insecure; accepted when named all the same.
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA", {k10, k11, k12}},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", {k10, k11, k12}},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", {k10, k11, k12}},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", {k10, k11, k12}},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", {k12}},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", {k12}},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", {k12}},
    {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", {k10, k11, k12}},
    {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", {k10, k11, k12}},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", {k10, k11, k12}},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", {k12}},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", {k12}},
};

// Each ID here needs a case in CurveLibraryName, because Build makes a std::string key from the
// result and a null pointer is not allowed there.
constexpr std::array<std::uint16_t, 5> kCurveIDs = {23, 24, 25, 29, 4588};

// The TLS library's names of the curves.
const char* CurveLibraryName(std::uint16_t id) {
  switch (id) {
    case 23: return "CurveP256";
    case 24: return "CurveP384";
    case 25: return "CurveP521";
    case 29: return "X25519";
    case 4588: return "X25519MLKEM768";
    default: return nullptr;
  }
}

using NameMap = std::map<std::string, std::uint16_t, std::less<>>;

struct Tables {
  std::vector<CipherSuite> ciphers;
  std::vector<std::uint16_t> versions;
  NameMap cipherNameToID;
  NameMap namedGroupToCurveID;
  NameMap versionNameToID;
};

// Null until Build has finished. The object is never freed, so references handed out by the
// accessors stay valid.
std::atomic<const Tables*> g_tables{nullptr};

void Build() {
  auto* t = new Tables();
  for (const StaticSuite& s : kSuites) {
    t->ciphers.push_back({s.id, s.name, std::vector<std::uint16_t>(s.versions)});
  }
  for (const CipherSuite& c : t->ciphers) {
    for (std::uint16_t v : c.m_auVersions) {
      if (std::find(t->versions.begin(), t->versions.end(), v) == t->versions.end()) t->versions.push_back(v);
    }
    t->cipherNameToID.emplace(c.m_sName, c.m_uID);
  }
  for (std::uint16_t id : kCurveIDs) t->namedGroupToCurveID.emplace(CurveLibraryName(id), id);
  // Has to follow the loop over the suites, which collects the versions.
  for (std::uint16_t v : t->versions) t->versionNameToID.emplace(TLSVersionName(v), v);
  // The release store pairs with the acquire loads in T(), so a thread that sees the pointer also
  // sees the filled tables.
  g_tables.store(t, std::memory_order_release);
}

const qm::StartupStep g_step(qm::StartupStage::DriverTables, load_order::kTLSNameTables, "TLS name tables", &Build);

// After start-up this costs one atomic load. The second load relies on EnsureStarted having run
// Build, since the result is dereferenced unchecked.
const Tables& T() {
  const Tables* t = g_tables.load(std::memory_order_acquire);
  if (t == nullptr) {
    qm::EnsureStarted();
    t = g_tables.load(std::memory_order_acquire);
  }
  return *t;
}

// The map's transparent std::less<> lets a string_view be looked up without building a
// std::string.
std::optional<std::uint16_t> Find(const NameMap& m, std::string_view name) {
  const auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Views the constant array directly, so using it does not need the start-up step.
const std::span<const std::uint16_t> g_aCurveIDs(kCurveIDs);

const std::vector<CipherSuite>& g_aCiphers() { return T().ciphers; }
const std::vector<std::uint16_t>& g_auTLSVersions() { return T().versions; }
const NameMap& g_mapCipherNameToID() { return T().cipherNameToID; }
const NameMap& g_mapTLSVersionNameToID() { return T().versionNameToID; }
const NameMap& g_mapNamedGroupToCurveID() { return T().namedGroupToCurveID; }

std::optional<std::uint16_t> cipherSuiteIDFromName(std::string_view sName) { return Find(T().cipherNameToID, sName); }
std::optional<std::uint16_t> curveIDFromName(std::string_view sName) { return Find(T().namedGroupToCurveID, sName); }
std::optional<std::uint16_t> tlsVersionFromName(std::string_view sName) { return Find(T().versionNameToID, sName); }

std::string cipherSuiteName(std::uint16_t uID) {
  for (const CipherSuite& c : T().ciphers) {
    if (c.m_uID == uID) return c.m_sName;
  }
  return qm::Sprintf("0x%04X", uID);
}

std::string curveName(std::uint16_t uID) {
  if (const char* name = CurveLibraryName(uID)) return name;
  return qm::Sprintf("0x%04X", uID);
}

// Must not call T(): Build calls this before the tables are published. SSLv3 is named here but no
// suite lists 0x0300, so tlsVersionFromName("SSLv3") finds nothing.
std::string TLSVersionName(std::uint16_t uID) {
  switch (uID) {
    case 0x0300: return "SSLv3";
    case k10: return "TLSv1.0";
    case k11: return "TLSv1.1";
    case k12: return "TLSv1.2";
    case k13: return "TLSv1.3";
    default: return qm::Sprintf("0x%04X", uID);
  }
}

}  // namespace quelmarksql
