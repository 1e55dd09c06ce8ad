// The transaction object of the database-interface layer. Transactions are
// run by the request layer (BT, ET, COMMIT); Commit and Rollback here send
// nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/Context.h"
#include "platform/Result.h"
#include "platform/dbi/Driver.h"

namespace quelmarksql {

class QuelmarkConnection;

class quelmarkTransaction : public qm::dbi::Transaction {
 public:
  explicit quelmarkTransaction(std::shared_ptr<QuelmarkConnection> con) : m_con(std::move(con)) {}
  std::shared_ptr<QuelmarkConnection> m_con;

  qm::Error Commit() override;
  qm::Error Rollback() override;
  std::string String() const;
};

std::shared_ptr<quelmarkTransaction> newQuelmarkTransaction(std::shared_ptr<QuelmarkConnection> con);

// BeginTx of a session: isolation commands and errors 364-371, 570.
qm::Result<std::shared_ptr<qm::dbi::Transaction>> beginQuelmarkTransaction(
    const std::shared_ptr<QuelmarkConnection>& con, const qm::ContextPtr& ctx, const qm::dbi::TxOptions& opts);

}  // namespace quelmarksql
