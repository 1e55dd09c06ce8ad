// Diagnostics of the ODBC layer. Every operation that fails or truncates
// appends one driver error to the diagnostics of the handle it works on; a
// record is the error's text, and its SQLSTATE and native error are read
// back from that text. SQLGetDiagRec and SQLGetDiagField (uniSQLGetDiagRec,
// uniSQLGetDiagField, OdbcEntryPoints.h) read the records without changing
// them.
#pragma once

#include <string>
#include <string_view>

#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// Appends the driver error of a filled catalogue entry (RepN of an E_nnn) to
// obj's diagnostics and answers SQL_ERROR. With `leased` (the live binding
// connection of obj's connection handle; may be null) the text carries the
// number of the session behind it, else session 0; errPrior is a lower layer's failure:
// a driver or database error text stays first and the entry follows it
// ("Followed by "), anything else becomes its cause, but for the end of a
// wait that request_timeout bounds, which is told as the interruption of
// the request (317) and followed by the entry. On a connection whose
// session has ended (sessionEnded) such a failure comes after an 08S01
// record of its own unless it is of class 08 itself; one of class 40 (the
// outcome of the work: unknown, or rolled back) comes before it.
SQLRETURN recordError(OdbcObject& obj, const LeasedConnection* leased, const core::ErrorDescriptor& desc,
                      const qm::Error& errPrior = {});
// The record of a call that runs without the handle's turn while another
// thread's call may hold it (a call refused for the turn, HY010;
// SQLCancelHandle of a connection): the calling thread's alone
// (OdbcObject::addOutOfTurnError), so that the records the holder's call
// writes stay its own. Answers SQL_ERROR.
SQLRETURN recordOutOfTurn(OdbcObject& obj, const core::ErrorDescriptor& desc);
// Whether the database session behind a live binding connection has ended
// (a call got a bad-connection error, which discarded the connection):
// recordError then leads a lower layer's failure with 08S01.
bool sessionEnded(const LeasedConnection* leased);
// The session a live binding connection was opened with: its record keeps
// it for the connection's life, also once the session has ended and left
// the driver's table, so that what the session was opened with (its host,
// parameters, the server's configuration) is still told as it was; the
// session filed under the handle without a record.
core::Session connectionSession(const LeasedConnection* leased, std::uint64_t uConnHandle);
// Whether a statement's result was lost to a cancel: its row cursor's error
// is the end of the context it ran under (SQLCancel ends it).
bool lostToCancel(const qm::Error& errCursor);
// A request that SQLCancel ended (the interruption error of the request,
// or the end of its context). Neither is a call that found the session
// given up before it began, whatever ender gave it up: that call is told
// the link failure (08S01) first, as recordError tells it.
bool interruptedByCancel(const qm::Error& err);
// Records that loss on the statement, or the end of a request a cancel
// interrupted (HY008, the cancel's error as its cause), and answers
// SQL_ERROR.
SQLRETURN recordCanceled(OdbcObject& obj, const LeasedConnection* leased, std::string_view sFunctionName,
                         std::uint64_t uStmt, const qm::Error& errCursor);
// Whether a call was ended by request_timeout: its error is the
// interruption of a request whose deadline passed (317, or 531 when an
// Abort went out), or the end of a wait that the deadline bounds.
bool endedByTimeOut(const qm::Error& err);
// A call that its ender ended (errEnded): SQLCancel as recordCanceled;
// request_timeout as the interruption (531 or 317, the call's answer's
// SQLSTATE and native error), followed by desc, what the call says of
// itself; a call that found the session given up before it as recordError.
// Answers SQL_ERROR.
SQLRETURN recordEnded(OdbcObject& obj, const LeasedConnection* leased, std::string_view sFunctionName,
                      std::uint64_t uStmt, const core::ErrorDescriptor& desc, const qm::Error& errEnded);
// The failure of the close of a connection's session, appended to obj's
// diagnostics: as it is, or, where the session had been given up and so
// was never logged off (the connection discarded at a bad-connection
// error, before the close or while it waited for the work left to it),
// the link failure (08S01) caused by it.
void recordCloseFailure(OdbcObject& obj, const qm::Error& errClose);
// The same for a warning entry (SQLSTATE 01xxx, such as a truncation); the
// caller answers SQL_SUCCESS_WITH_INFO.
void recordWarning(OdbcObject& obj, const LeasedConnection* leased, const core::ErrorDescriptor& desc);
// The answer of a request that committed its transaction and tells the
// notices of bulk loads discarded in it before the commit
// (core::CommittedWithNotices): appended to obj's diagnostics as it is (its
// record: native error 595, the text saying first that the request
// committed); the caller answers SQL_SUCCESS_WITH_INFO.
void recordCommitNotices(OdbcObject& obj, const qm::Error& errNotices);

// A record's fields read back from its text.
std::string diagSQLState(const qm::Error& err);      // "HY000" without a "[SQLState " group
std::int64_t diagNativeError(const qm::Error& err);  // 0 without a decimal "[Error " group
// "ODBC 3.0" for an SQLSTATE of class IM, else "ISO 9075".
std::string_view classOrigin(std::string_view sSQLState);
// "ODBC 3.0" for the SQLSTATEs whose subclass ODBC 3.0 defines, else "ISO 9075".
std::string_view subclassOrigin(std::string_view sSQLState);
// The dynamic function code of an activity type: the standard code where
// one fits, else 16384 plus the activity type (a 16-bit sum).
SQLINTEGER dynamicFunctionCode(std::uint16_t uActivityType);
// "0 (header)", "1 (status)", "-1 (invalid)".
std::string formatDiagRecNumber(SQLSMALLINT RecNumber);

}  // namespace hubwire::odbc
