// Errors that stand for the sentinels a caller must still recognise after
// errors have been joined into one text: the database-interface layer's
// bad-connection sentinel and the end-of-data sentinel.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace quelmarksql {

// An error whose text is m_sMessage and that matches each error of
// m_aerrSpecial (by identity only; it does not look into wrapped errors).
class specialError final : public qm::ErrorObject {
 public:
  specialError(std::string sMessage, std::vector<qm::Error> aerrSpecial)
      : m_sMessage(std::move(sMessage)), m_aerrSpecial(std::move(aerrSpecial)) {}

  const std::string& Text() const override { return m_sMessage; }
  bool Is(const qm::ErrorObject& target) const override;

  const std::string m_sMessage;
  const std::vector<qm::Error> m_aerrSpecial;
};

// The sentinels kept through joining, in this order: bad connection, end of data.
std::span<const qm::Error> knownSpecialErrors();

// Declared with the other error helpers in ErrorUtil.h:
//   qm::Error preserveSpecialError(std::span<const qm::Error> errs);

}  // namespace quelmarksql
