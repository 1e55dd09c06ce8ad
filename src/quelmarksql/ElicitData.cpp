/*
 * Refuses both kinds of elicit request: the arguments are ignored and the outcome holds only an
 * error, with no response bytes.
 */
#include "quelmarksql/ElicitData.h"

namespace quelmarksql {

ElicitOutcome processElicitDataParcel(QuelmarkRows&, const qm::ContextPtr&, ByteView) {
  return {{}, {}, qm::Error::New("elicited data is not served by this build")};
}

ElicitOutcome processElicitFileParcel(QuelmarkRows&, const qm::ContextPtr&, ByteView) {
  return {{}, {}, qm::Error::New("elicited files are not served by this build")};
}

}  // namespace quelmarksql
