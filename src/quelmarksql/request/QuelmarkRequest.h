// Request orchestration: one request of a statement from its text to its
// first answer (escape processing, settings from the directives, the rows
// handle, bind validation, batch segments, BT and the auto-commit epilogue,
// data-file and procedure roads), and the request layer's executors of the
// session commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Result.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkTransaction.h"
#include "quelmarksql/sql/NativeSQL.h"

namespace quelmarksql {

class QuelmarkConnection;
class quelmarkStatement;
class RequestExtrasObject;

// Runs one request of a statement (orchestration). The statement's session
// must be open. Returns the rows object together with the error. pExtras:
// what a front door handed beside the text (rows handle, bind block), read
// during the call only.
qm::Result<std::shared_ptr<QuelmarkRows>> newQuelmarkRows(const std::shared_ptr<quelmarkStatement>& stmt,
                                                          const qm::ContextPtr& ctx,
                                                          std::vector<NamedValue> aBindValues,
                                                          bool bResultSetExpected,
                                                          const RequestExtrasObject* pExtras = nullptr);

// Whether a failed segment of a batch or a data file took the segments sent
// before it along: the database rolled back the transaction that held them
// (outside ANSI mode without auto-commit every failure does; in ANSI mode
// one whose answer says so).
bool failureTookSegmentsBefore(const QuelmarkRows& rows);

// The session as escape processing sees it.
std::unique_ptr<EscapeSession> newConnectionEscapeSession(QuelmarkConnection& con);

// Installs the request layer's executors of session commands and single-row
// queries (done at start-up).
void installRequestLayer();

}  // namespace quelmarksql
