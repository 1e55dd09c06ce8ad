#include "quelmarksql/QuelmarkConnection.h"

#include "platform/Format.h"
#include "quelmarksql/ErrorUtil.h"

namespace quelmarksql {

std::string QuelmarkConnection::String() const {
  return qm::Sprintf("%v con=%p host=%v sess=%v", GetVersionNumber(), static_cast<const void*>(this),
                     m_params.M_sHostName, m_uSessionNumber);
}

}  // namespace quelmarksql
