#include "quelmarksql/request/QuelmarkTransaction.h"

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/errors/SQLState.h"

namespace quelmarksql {

namespace {

// Calls f(statement) for each statement of a request text that holds more
// than blanks and comments, in order, until f answers false. Statements end
// at a ';' outside quotes and comments.
template <class F>
void forEachStatement(std::string_view sText, F f) {
  std::size_t uStart = 0;
  bool bContent = false;
  const std::size_t n = sText.size();
  for (std::size_t i = 0; i < n;) {
    const char c = sText[i];
    if (c == '-' && i + 1 < n && sText[i + 1] == '-') {
      const std::size_t e = sText.find_first_of("\r\n", i);
      i = e == std::string_view::npos ? n : e;
    } else if (c == '/' && i + 1 < n && sText[i + 1] == '*') {
      const std::size_t e = sText.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == ';') {
      if (bContent && !f(sText.substr(uStart, i - uStart))) return;
      uStart = ++i;
      bContent = false;
    } else if (c == '\'' || c == '"') {
      // A quoted text or name; a doubled quote stays inside it.
      std::size_t j = i + 1;
      while (j < n && !(sText[j] == c && (j + 1 >= n || sText[j + 1] != c))) j += sText[j] == c ? 2 : 1;
      i = j < n ? j + 1 : n;
      bContent = true;
    } else {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') bContent = true;
      ++i;
    }
  }
  if (bContent) f(sText.substr(uStart));
}

enum class StatementKind { Work, Begin, Commit, EndTransaction, Rollback };

StatementKind statementKind(std::string_view s, bool bAnsi) {
  // Blanks and comments between the words and around them. The patterns
  // live until the process ends (never destroyed): a request may still read
  // them on another thread while the host exits.
  static const std::string& s_sGap = *new std::string(R"((?:\s|--[^\r\n]*|/\*(?s:.*?)\*/))");
  static const std::string& s_sCommit = *new std::string(s_sGap + "*COMMIT(?:" + s_sGap + "+WORK)?" + s_sGap + "*");
  static const std::string& s_sEnd =
      *new std::string(s_sGap + "*(?:ET|END" + s_sGap + "+TRANSACTION)" + s_sGap + "*");
  static const std::string& s_sBegin =
      *new std::string(s_sGap + "*(?:BT|BEGIN" + s_sGap + "+TRANSACTION)" + s_sGap + "*");
  static const std::string& s_sRollback =
      *new std::string(s_sGap + "*(?:ROLLBACK|ABORT)(?:" + s_sGap + "+WORK)?" + s_sGap + "*");
  // Most statements are none of these: their first letter says so.
  const std::size_t uFirst = s.find_first_not_of(" \t\r\n\f\v");
  if (uFirst == std::string_view::npos) return StatementKind::Work;
  const char c0 = s[uFirst];
  const char c = static_cast<char>(c0 & ~0x20);
  if (c0 != '-' && c0 != '/' && c != 'C' && c != 'E' && c != 'R' && c != 'A' && c != 'B') return StatementKind::Work;
  if (matchesPatternIgnoreCase(s, s_sCommit)) return StatementKind::Commit;
  if (matchesPatternIgnoreCase(s, s_sRollback)) return StatementKind::Rollback;
  if (bAnsi) return StatementKind::Work;  // BT and ET are no transaction statements there
  if (matchesPatternIgnoreCase(s, s_sEnd)) return StatementKind::EndTransaction;
  if (matchesPatternIgnoreCase(s, s_sBegin)) return StatementKind::Begin;
  return StatementKind::Work;
}

}  // namespace

TransactionEffect transactionEffectOf(std::string_view sText, bool bAnsi, std::uint32_t uNesting,
                                      std::uint32_t uRan) {
  TransactionEffect e;
  e.uNesting = bAnsi ? 0 : uNesting;
  // ANSI mode: the transaction the request starts in (its work, if any).
  bool bOpen = bAnsi;
  const auto end = [&e](TransactionEnd t) {
    if (e.first == TransactionEnd::None) e.first = t;
    (t == TransactionEnd::Commit ? e.bCommits : e.bRollsBack) = true;
  };
  std::uint32_t uSeen = 0;
  forEachStatement(sText, [&](std::string_view s) {
    if (uSeen++ == uRan) return false;
    switch (statementKind(s, bAnsi)) {
      case StatementKind::Work:
        bOpen = true;
        return true;
      case StatementKind::Begin:
        ++e.uNesting;
        return true;
      case StatementKind::EndTransaction:
        // Outside BT an ET fails, and the request with it.
        if (e.uNesting == 0) return false;
        [[fallthrough]];
      case StatementKind::Commit:
        if (!bAnsi && e.uNesting > 1) {
          --e.uNesting;  // an inner ET: the transaction goes on
          return true;
        }
        e.uNesting = 0;
        bOpen = false;
        end(TransactionEnd::Commit);
        return true;
      case StatementKind::Rollback:
        e.uNesting = 0;
        bOpen = false;
        end(TransactionEnd::Rollback);
        return bAnsi;  // outside ANSI mode the rollback ends the request
    }
    return true;
  });
  e.bOpenAfter = bAnsi ? bOpen : e.uNesting > 0;
  return e;
}

std::uint32_t requestStartNesting(const QuelmarkConnection& con, bool bDriverOpens) {
  if (con.m_bInTransaction) return std::max<std::uint32_t>(con.m_uNesting, 1);
  return bDriverOpens ? 1 : 0;
}

TransactionEffect requestEffect(const QuelmarkRows& rows, bool bRefused) {
  const bool bAnsi = isAnsiMode(*rows.m_con);
  // A prepare runs nothing.
  if (rows.m_byRPO == 'S') {
    TransactionEffect e;
    e.uNesting = rows.m_uStartNesting;
    e.bOpenAfter = bAnsi ? false : e.uNesting > 0;
    return e;
  }
  // A refused statement ends the request: the statements before it ran.
  const std::uint32_t uRan = bRefused && rows.m_uStatementNumber > 0 ? rows.m_uStatementNumber - 1
                                                                     : std::numeric_limits<std::uint32_t>::max();
  TransactionEffect e = transactionEffectOf(rows.m_sNativeSQL, bAnsi, rows.m_uStartNesting, uRan);
  if (bRefused) {
    if (bAnsi && !rows.m_bDatabaseRolledBack) {
      e.bOpenAfter = true;  // the refusal undoes the request's work since its last end; the transaction goes on
    } else {
      // Outside ANSI mode a refusal rolls the whole transaction back; in
      // ANSI mode one its answer says so (a deadlock, an aborted transaction).
      if (e.first == TransactionEnd::None) e.first = TransactionEnd::Rollback;
      e.bRollsBack = true;
      e.bOpenAfter = false;
      e.uNesting = 0;
    }
  }
  return e;
}

void noteRequestNesting(QuelmarkRows& rows) {
  QuelmarkConnection& con = *rows.m_con;
  if (!con.m_bInTransaction || isAnsiMode(con)) {
    con.m_uNesting = 0;
  } else if (rows.m_outcome == RequestOutcome::Answered) {
    // A refusal outside ANSI mode ends the transaction: the session says so.
    con.m_uNesting = std::max<std::uint32_t>(requestEffect(rows, false).uNesting, 1);
  }
}

bool transactionLost(const QuelmarkRows& rows, std::uint32_t uLosses, bool bRefused) {
  const QuelmarkConnection& con = *rows.m_con;
  const QuelmarkConnection::ReconnectedTransaction& t = con.m_reconnectedTx;
  // A reconnection during the exchange, the last loss of the session, that
  // restored it and found no transaction open.
  if (con.m_uConnectionLosses == uLosses || t.uLoss != con.m_uConnectionLosses || !con.m_socket || t.bOpenAfter)
    return false;
  if (t.bRequestResent || !t.bRequestRan) {
    const TransactionEnd first = transactionEffectOf(rows.m_sNativeSQL, isAnsiMode(con), rows.m_uStartNesting).first;
    // Sent again, it ran only after the loss, on a session whose
    // transaction was gone: the work before it is lost, unless the
    // request's first end rolls it back anyway.
    if (t.bRequestResent) return t.bOpenBefore && first != TransactionEnd::Rollback;
    // Whether it ran before the loss is unknown: one that may have ended
    // the transaction itself is told so by its lost answer (599, 583);
    // the transaction that held the work of any other is gone.
    return t.bOpenBefore && first == TransactionEnd::None;
  }
  // It ran before the loss: a transaction its statements left open (the
  // one before it, or one it opened) is gone; one it ended itself is not.
  // A prepare opens none.
  if (rows.m_byRPO == 'S') return t.bOpenBefore;
  return requestEffect(rows, bRefused).bOpenAfter;
}

qm::Error lostTransactionError(QuelmarkRows& rows, const qm::Error& err) {
  rows.m_bTransactionLost = true;
  // The database's own error of a rolled-back transaction (3120 for a
  // request of the transaction that it met after the rollback).
  if (err && isDatabaseError(err) && GetSQLState(err).rfind("40", 0) == 0) return err;
  // The request ran and committed the work before it, then opened the
  // transaction that was lost.
  const QuelmarkConnection::ReconnectedTransaction& t = rows.m_con->m_reconnectedTx;
  if (t.bRequestRan && !t.bRequestResent && requestEffect(rows, false).bCommits)
    return makeDriverError(rows.m_con, err, E_584);
  return makeDriverError(rows.m_con, err, E_580);
}

std::shared_ptr<quelmarkTransaction> newQuelmarkTransaction(std::shared_ptr<QuelmarkConnection> con) {
  return std::make_shared<quelmarkTransaction>(std::move(con));
}

std::string quelmarkTransaction::String() const {
  return qm::Sprintf("%v tx=%p", m_con ? m_con->String() : std::string("<nil>"),
                     static_cast<const void*>(this));
}

qm::Error quelmarkTransaction::Commit() {
  if (hasLog(m_con.get(), LOG_TRACE)) {
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter Tx.Commit %v", String()));
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave Tx.Commit %v", String()));
  }
  return {};
}

qm::Error quelmarkTransaction::Rollback() {
  if (hasLog(m_con.get(), LOG_TRACE)) {
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter Tx.Rollback %v", String()));
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave Tx.Rollback %v", String()));
  }
  return {};
}

namespace {
// One line of `note` for each table, and with bTransaction the line that
// the transaction committed.
std::string loadsNote(const std::vector<std::string>& asTables, const Error1Factory& note, bool bTransaction) {
  std::string sNote;
  for (const std::string& s : asTables) sNote += (sNote.empty() ? "" : "\n") + Rep1(note, s).Message();
  if (bTransaction) sNote += (sNote.empty() ? "" : "\n") + M_024.Message();
  return sNote;
}
}  // namespace

qm::Error loadsCommittedNoted(const std::vector<std::string>& asTables, qm::Error err, bool bTransaction) {
  if (err.IsNil() || (asTables.empty() && !bTransaction)) return err;
  return concatErrors(err, "Followed by ", formatError({}, "%v", loadsNote(asTables, M_020, bTransaction)));
}

qm::Error withDiscardNotices(qm::Error err, const qm::Error& errNotices, bool bUnknownAmong) {
  if (errNotices.IsNil()) return err;
  if (err) return concatErrors(err, "Followed by ", errNotices);
  return concatErrors(formatError({}, "%v", (bUnknownAmong ? M_023 : M_022).Message()), "Followed by ", errNotices);
}

bool committedWithNotices(const qm::Error& err) {
  return err && (err.HeadText().starts_with(M_022.Message()) || err.HeadText().starts_with(M_023.Message()));
}

qm::Error loadsCommittedError(QuelmarkConnection& con, const std::vector<std::string>& asTables, qm::Error err,
                              bool bTransaction) {
  if (err.IsNil() || (asTables.empty() && !bTransaction)) return err;
  if (err.Is(qm::ErrBadConnection()) || !con.m_socket)
    return makeBadConnectionError(&con, formatError(err, "%v", loadsNote(asTables, M_019, bTransaction)), E_301);
  return loadsCommittedNoted(asTables, std::move(err), bTransaction);
}

qm::Result<std::shared_ptr<qm::dbi::Transaction>> beginQuelmarkTransaction(
    const std::shared_ptr<QuelmarkConnection>& con, const qm::ContextPtr& ctx, const qm::dbi::TxOptions& opts) {
  QuelmarkConnection* c = con.get();
  if (!con->m_socket) return makeBadConnectionError(c, {}, E_570);
  if (opts.readOnly) return makeDriverError(c, {}, E_371);
  if (con->m_bInTransaction) return makeDriverError(c, {}, E_370);
  const int nLevel = static_cast<int>(opts.isolation);
  if (nLevel < 0 || nLevel > 7) return makeDriverError(c, {}, Rep1(E_364, nLevel));
  const char* sCommand = nullptr;
  switch (nLevel) {
    case 2: return makeDriverError(c, {}, E_369);
    case 3: return makeDriverError(c, {}, E_368);
    case 4: return makeDriverError(c, {}, E_367);
    case 5: return makeDriverError(c, {}, E_366);
    case 7: return makeDriverError(c, {}, E_365);
    case 1: sCommand = "set session characteristics as transaction isolation level ru"; break;
    default: sCommand = "set session characteristics as transaction isolation level sr"; break;
  }
  qm::Error err = executeSessionCommand(*con, ctx, sCommand);
  if (err) return err;
  return std::shared_ptr<qm::dbi::Transaction>(newQuelmarkTransaction(con));
}

}  // namespace quelmarksql
