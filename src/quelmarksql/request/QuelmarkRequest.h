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

// How a request text ends the session's transaction: its last statement
// (statements end at a ';' outside quotes and comments) commits it (COMMIT
// [WORK]; outside ANSI mode also ET and END TRANSACTION) or rolls it back
// (ROLLBACK [WORK], ABORT [WORK]), in any case, with blanks and comments
// (-- to the end of the line, /* ... */) around its words. Any other text
// ends nothing.
enum class TransactionEnd { None, Commit, Rollback };
TransactionEnd transactionEndOf(std::string_view sText, bool bAnsi);

// Whether a reconnection during one exchange of the request (uLosses: the
// session's connection losses before it) found the session's transaction
// that held the request's work rolled back by the database: open when the
// line was lost (or, in ANSI mode, opened by the request, which ran), and
// no longer open when the session came back; a request that ended the
// transaction itself lost nothing.
bool transactionLost(const QuelmarkRows& rows, std::uint32_t uLosses);
// The request's error for such a rollback (the database's own when its
// answer was one, else 580 caused by err); marks the request.
qm::Error lostTransactionError(QuelmarkRows& rows, const qm::Error& err);

// The session as escape processing sees it.
std::unique_ptr<EscapeSession> newConnectionEscapeSession(QuelmarkConnection& con);

// Installs the request layer's executors of session commands and single-row
// queries (done at start-up).
void installRequestLayer();

}  // namespace quelmarksql
