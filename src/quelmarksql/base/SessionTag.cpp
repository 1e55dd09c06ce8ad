/*
 * Turns a session's tag into the text by which log lines name it.
 */
#include "quelmarksql/base/SessionTag.h"

#include "platform/Format.h"
#include "quelmarksql/base/Version.h"

namespace quelmarksql {

std::string SessionTag::String() const {
  return qm::Sprintf("%v con=%p host=%v sess=%v", GetVersionNumber(), pSession, sHostName, uSessionNumber);
}

}  // namespace quelmarksql
