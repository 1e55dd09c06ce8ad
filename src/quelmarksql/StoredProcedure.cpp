#include "quelmarksql/StoredProcedure.h"

namespace quelmarksql {

bool isCreateProcedure(const QuelmarkRows&) { return false; }

qm::Error executeCreateProcedure(QuelmarkRows&, const qm::ContextPtr&) {
  return qm::Error::New("stored-procedure creation is not available in this build");
}

}  // namespace quelmarksql
