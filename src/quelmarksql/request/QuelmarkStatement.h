// The statement object of the database-interface layer: a session and the
// request text as the caller gave it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Result.h"
#include "platform/dbi/Driver.h"

namespace quelmarksql {

class QuelmarkConnection;

class quelmarkStatement : public qm::dbi::Statement, public std::enable_shared_from_this<quelmarkStatement> {
 public:
  quelmarkStatement(std::shared_ptr<QuelmarkConnection> con, std::string sRequestText)
      : m_con(std::move(con)), m_sRequestText(std::move(sRequestText)) {}

  const std::shared_ptr<QuelmarkConnection> m_con;
  const std::string m_sRequestText;

  // Set only by a bulk export for its own requests on an export session,
  // never taken from request text: the body bytes of a block request (sent
  // as the request text unchanged), and for a receive the CSV file the
  // block's records go to and the request text whose export manager (in
  // the application session's manager map) lends the writer.
  std::string m_sBlockRequestBody;
  std::string m_sBlockExportPath;
  std::string m_sBlockExporterKey;
  // A request the driver makes for itself on the application's session (a
  // session command such as BT, a single-row query such as HELP SESSION):
  // its lost answer never stands for rows of the application's.
  bool m_bDriverOwn = false;

  qm::Error Close() override;
  int NumInput() override { return -1; }
  qm::Result<std::shared_ptr<qm::dbi::ExecResult>> Exec(std::vector<qm::dbi::Value> args) override;   // 319
  qm::Result<std::shared_ptr<qm::dbi::Rows>> Query(std::vector<qm::dbi::Value> args) override;        // 318
  qm::Result<std::shared_ptr<qm::dbi::ExecResult>> ExecContext(const qm::ContextPtr& ctx,
                                                               std::vector<qm::dbi::NamedValue> args) override;
  qm::Result<std::shared_ptr<qm::dbi::Rows>> QueryContext(const qm::ContextPtr& ctx,
                                                          std::vector<qm::dbi::NamedValue> args) override;
  // "<con> stmt=0x… sql=<text, at most 100 bytes then ...>"
  std::string String() const;
};

// Never fails; the context is not used.
qm::Result<std::shared_ptr<quelmarkStatement>> newQuelmarkStatement(std::shared_ptr<QuelmarkConnection> con,
                                                                    const qm::ContextPtr& ctx,
                                                                    std::string sRequestText);

}  // namespace quelmarksql
