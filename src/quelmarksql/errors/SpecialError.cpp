/*
 * Keeps bad-connection and end-of-data recognisable when several errors are reduced to the first
 * one's text. preserveSpecialError checks each error against the known list and wraps the first
 * only when a later one adds a sentinel. The wrapper then answers Is by comparing object addresses
 * with the sentinels it holds.
 */
#include "quelmarksql/errors/SpecialError.h"

#include <array>

#include "platform/Startup.h"
#include "quelmarksql/errors/ErrorUtil.h"

#include "quelmarksql/errors/Locale.h"

namespace quelmarksql {

bool specialError::Is(const qm::ErrorObject& target) const {
  for (const qm::Error& e : m_aerrSpecial) {
    if (e.Object() == &target) return true;
  }
  return false;
}

std::span<const qm::Error> knownSpecialErrors() {
  // Never destroyed: every error made on a thread still running at exit reads it.
  static const auto& list = *new std::array<qm::Error, 2>{qm::ErrBadConnection(), qm::ErrEndOfData()};
  return list;
}

namespace {
// Made at its place among the driver's load-time tables.
const qm::StartupStep g_knownSpecialErrorsStep(qm::StartupStage::DriverTables, load_order::kKnownSpecialErrors,
                                               "knownSpecialErrors", [] { (void)knownSpecialErrors(); });
}  // namespace

qm::Error preserveSpecialError(std::span<const qm::Error> errs) {
  if (errs.empty() || !errs[0]) return qm::Error();
  const std::span<const qm::Error> known = knownSpecialErrors();
  std::vector<qm::Error> have;
  for (const qm::Error& k : known) {
    // Sentinels the first error already matches need no wrapper by themselves, but must be carried
    // over if one is made.
    if (errs[0].Is(k)) have.push_back(k);
  }
  std::vector<qm::Error> need;
  const auto listed = [&](const qm::Error& k) {
    for (const qm::Error& e : have) {
      if (e.Object() == k.Object()) return true;
    }
    for (const qm::Error& e : need) {
      if (e.Object() == k.Object()) return true;
    }
    return false;
  };
  for (std::size_t i = 1; i < errs.size(); ++i) {
    if (!errs[i]) continue;
    for (const qm::Error& k : known) {
      // Example: errs[0] matches bad connection and errs[1] end of data, so have and need get one
      // each and the result matches both.
      if (!listed(k) && errs[i].Is(k)) need.push_back(k);
    }
  }
  if (need.empty()) return errs[0];
  have.insert(have.end(), need.begin(), need.end());
  return qm::Error(std::make_shared<specialError>(errs[0].Text(), std::move(have)));
}

}  // namespace quelmarksql
