// One database session. Operations of the session that belong to other
// concerns (errors, logging, network, logon, requests) are free functions in
// their own headers taking the connection as their first argument.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quelmarksql/ConParams.h"
#include "quelmarksql/Set.h"

namespace quelmarksql {

class QuelmarkConnection {
 public:
  explicit QuelmarkConnection(ConParams params) : m_params(std::move(params)) {}
  QuelmarkConnection(const QuelmarkConnection&) = delete;
  QuelmarkConnection& operator=(const QuelmarkConnection&) = delete;

  // The connection's log form "<version> con=0x… host=… sess=…".
  std::string String() const;

  ConParams m_params;
  std::uint32_t m_uSessionNumber = 0;  // assigned by the database at logon
  // Token-cache keys of this session's logon tokens (never logged; only the count).
  std::unique_ptr<Set> m_setTokenFinders = newSynchronizedListSet();
};

}  // namespace quelmarksql
