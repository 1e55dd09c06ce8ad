// The transaction object of the database-interface layer, and what a
// request does to the session's transaction. Transactions are run by the
// request layer (BT, ET, COMMIT); Commit and Rollback here send nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Result.h"
#include "platform/dbi/Driver.h"

namespace quelmarksql {

class QuelmarkConnection;
class QuelmarkRows;

// What a request text does to the session's transaction, read statement by
// statement (they end at a ';' outside quotes and comments) as the database
// applies them. A statement commits (COMMIT [WORK]; outside ANSI mode also
// ET and END TRANSACTION), rolls back (ROLLBACK [WORK], ABORT [WORK]) or
// begins (BT, BEGIN TRANSACTION, outside ANSI mode), in any case, with
// blanks and comments (-- to the end of the line, /* ... */) around its
// words; any other statement is work. In ANSI mode a statement after a
// commit or rollback opens a new transaction. In QUEL mode BT nests: an ET
// commits only when it closes the outermost BT (outside BT, COMMIT commits
// the request's implicit transaction and ET fails); a rollback ends the
// request, and statements outside BT are the request's implicit
// transaction, committed when it ends.
enum class TransactionEnd { None, Commit, Rollback };
struct TransactionEffect {
  // What the request does to the transaction open when it starts (the
  // work before it, loads waiting included): the first statement that ends
  // it commits it or rolls it back; None: it stays open.
  TransactionEnd first = TransactionEnd::None;
  // Some statement commits a transaction, or rolls one back.
  bool bCommits = false;
  bool bRollsBack = false;
  // A transaction is open when the statements have run (ANSI mode: one
  // holding work after the last end; QUEL mode: BT left open).
  bool bOpenAfter = false;
  // The BT nesting when the statements have run (QUEL mode).
  std::uint32_t uNesting = 0;
};
// uNesting: in QUEL mode the BT nesting the request starts in (the
// driver's own BT included), unused in ANSI mode. uRan: how many of the
// statements ran (the rest never run: a statement the database refused
// ends the request).
TransactionEffect transactionEffectOf(std::string_view sText, bool bAnsi, std::uint32_t uNesting,
                                      std::uint32_t uRan = std::numeric_limits<std::uint32_t>::max());

// The BT nesting a request of the session starts in: the session's own
// count while its transaction is open, else none, or the driver's BT when
// the request opens one (QUEL mode without auto-commit).
std::uint32_t requestStartNesting(const QuelmarkConnection& con, bool bDriverOpens);
// The effect of a request's text from the nesting it started in, over the
// statements that ran as far as its answer tells: bRefused, the database
// refused the statement its answer names, which ended the request (and
// rolled the transaction back outside ANSI mode, or when its answer says so:
// m_bDatabaseRolledBack).
TransactionEffect requestEffect(const QuelmarkRows& rows, bool bRefused);
// Keeps the session's BT nesting after a request of the application ran
// (answered: all its statements ran, or those before a refused one).
void noteRequestNesting(QuelmarkRows& rows);

// Whether a reconnection during one exchange of the request (uLosses: the
// session's connection losses before it) found the session's transaction
// that held the request's work rolled back by the database: open when the
// line was lost (or, in ANSI mode, opened by the request, which ran), and
// no longer open when the session came back; a request whose own statements
// ended the transaction they left lost nothing, one sent again after the
// loss found the transaction before it gone unless it rolled that back, and
// one that may or may not have run and may have ended the transaction
// itself is told by its lost answer instead (599, 583).
// bRefused: the answer came and was the database's refusal.
bool transactionLost(const QuelmarkRows& rows, std::uint32_t uLosses, bool bRefused = false);
// The request's error for such a rollback (the database's own when its
// answer was one; 584 when the request committed the work before it first;
// else 580 caused by err); marks the request.
qm::Error lostTransactionError(QuelmarkRows& rows, const qm::Error& err);

// A failure (err; nil stays nil) of a request that committed bulk loads
// into asTables, and with bTransaction the transaction that held the
// application's work before it, says that their rows and that work are in:
// a lost connection as 301 caused by the notes, any other failure followed
// by them.
qm::Error loadsCommittedError(QuelmarkConnection& con, const std::vector<std::string>& asTables, qm::Error err,
                              bool bTransaction = false);
// The same when no line was lost: the failure followed by the notes.
qm::Error loadsCommittedNoted(const std::vector<std::string>& asTables, qm::Error err, bool bTransaction = false);
// The answer of a request that committed the transaction in which bulk
// loads were discarded (errNotices: their 594s and 595s, nil for none), by
// failed executions or by the request itself, which may also have left the
// outcome of some unknown (593: bUnknownAmong): a failure (err) is followed
// by the notices; a success says first that the request committed (the
// note M_022, or M_023 with an unknown outcome among them;
// committedWithNotices), then the notices.
qm::Error withDiscardNotices(qm::Error err, const qm::Error& errNotices, bool bUnknownAmong = false);
// err is such a success: its text begins with a note that the request
// committed.
bool committedWithNotices(const qm::Error& err);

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
