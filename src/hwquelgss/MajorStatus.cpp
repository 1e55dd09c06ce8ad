/*
 * Builds the table of major-status texts once, sorts it by code and answers lookups by binary
 * search. A startup step asks for the table early, and later calls share the same read-only
 * object. Lookup matches one whole field value, so a caller has to split a combined status into
 * its fields first.
 */
#include "hwquelgss/MajorStatus.h"

#include <algorithm>

#include "platform/Format.h"
#include "platform/Startup.h"

namespace hwquelgss {
namespace {

// Keys must stay unique, since a lookup returns a single text. GSS_S_BAD_SIG has no row because it
// equals GSS_S_BAD_MIC.
std::vector<std::pair<std::uint32_t, std::string>> BuildMajorTable() {
  std::vector<std::pair<std::uint32_t, std::string>> table = {
      {GSS_S_COMPLETE, "Successful"},
      {GSS_S_BAD_MECH, "Bad mechanism"},
      {GSS_S_BAD_NAME, "Bad name"},
      {GSS_S_BAD_NAMETYPE, "Bad name type"},
      {GSS_S_BAD_BINDINGS, "Bad bindings"},
      {GSS_S_BAD_STATUS, "Bad status"},
      {GSS_S_BAD_MIC, "Bad MIC"},
      {GSS_S_NO_CRED, "No credential"},
      {GSS_S_NO_CONTEXT, "No context"},
      {GSS_S_DEFECTIVE_TOKEN, "Defective token"},
      {GSS_S_DEFECTIVE_CREDENTIAL, "Defective credential"},
      {GSS_S_CREDENTIALS_EXPIRED, "Credentials expired"},
      {GSS_S_CONTEXT_EXPIRED, "Context expired"},
      {GSS_S_FAILURE, "Failure"},
      {GSS_S_BAD_QOP, "Bad QoP"},
      {GSS_S_UNAUTHORIZED, "Unauthorized"},
      {GSS_S_UNAVAILABLE, "Unavailable"},
      {GSS_S_DUPLICATE_ELEMENT, "Duplicate element"},
      {GSS_S_NAME_NOT_MN, "Name not mechanism name"},
      {GSS_S_CONTINUE, "Continue"},
      {GSS_S_CALL_INACCESSIBLE_READ, "Inaccessible read"},
      {GSS_S_CALL_INACCESSIBLE_WRITE, "Inaccessible write"},
      {GSS_S_CALL_BAD_STRUCTURE, "Bad structure"},
      {GSS_S_CONTINUE_NEEDED, "Continue needed"},
      {GSS_S_DUPLICATE_TOKEN, "Duplicate token"},
      {GSS_S_OLD_TOKEN, "Old token"},
      {GSS_S_UNSEQ_TOKEN, "Unsequenced token"},
      {GSS_S_GAP_TOKEN, "Gap token"},
  };
  // Bits 0 to 4 have names above; this adds the other eleven, from key 0x20 to key 0x8000.
  for (int bit = 5; bit <= 15; ++bit) {
    table.emplace_back(std::uint32_t{1} << bit, qm::Sprintf("UNUSED SUPPLEMENTAL BIT %d", bit));
  }
  // The binary search in MajorStatusText depends on this order.
  std::sort(table.begin(), table.end());
  return table;
}

const qm::StartupStep g_majorTableStep(qm::StartupStage::SecurityTables, 20, "security major status texts",
                                       [] { MajorStatusTable(); });

}  // namespace

const std::vector<std::pair<std::uint32_t, std::string>>& MajorStatusTable() {
  // Never deleted, so references and text pointers handed out stay valid until the process ends.
  static const auto& table = *new std::vector<std::pair<std::uint32_t, std::string>>(BuildMajorTable());
  return table;
}

const std::string* MajorStatusText(std::uint32_t key) {
  const auto& table = MajorStatusTable();
  // Finds the first key not below the wanted one, then checks equality. 0x000D0000 gives
  // "Failure", but 0x000D0001 stops at 0x000E0000 and gives nullptr.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const auto& entry, std::uint32_t k) { return entry.first < k; });
  return (it != table.end() && it->first == key) ? &it->second : nullptr;
}

}  // namespace hwquelgss
