// Driver, database, security and interrupt error texts, warnings, and joins.
// Code and SQLSTATE are read back from the text (SQLState.h), never kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Format.h"
#include "quelmarksql/ErrorDescriptor.h"

namespace quelmarksql {

class QuelmarkConnection;

// The driver's version text printed in every error; "20.0.63" unless a host
// sets another when it creates a connection.
std::string GetVersionNumber();
void SetVersionNumber(std::string version);

std::string formatStackTrace(std::string_view sCause, std::string_view sMessage);
qm::Error formatErrorArgs(const qm::Error& errCause, std::string_view sFormat, std::span<const qm::FmtArg> args);
template <class... A>
qm::Error formatError(const qm::Error& errCause, std::string_view sFormat, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatErrorArgs(errCause, sFormat, {});
  } else {
    const qm::FmtArg list[] = {qm::FmtArg(args)...};
    return formatErrorArgs(errCause, sFormat, list);
  }
}

qm::Error constructDriverError(const QuelmarkConnection* con, const qm::Error& errCause, const ErrorDescriptor& desc);
// The driver core's usual way to fail (con may be null where no session exists).
qm::Error makeDriverError(const QuelmarkConnection* con, const qm::Error& errCause, const ErrorDescriptor& desc);
// For the binding and ODBC layers.
qm::Error NewDriverError(const QuelmarkConnection* con, const qm::Error& errPrior, const ErrorDescriptor& desc);
std::string makeDriverWarning(const QuelmarkConnection* con, const ErrorDescriptor& desc);
qm::Error makeBadConnectionError(const QuelmarkConnection* con, const qm::Error& errCause, const ErrorDescriptor& desc);
std::string formatDatabaseWarning(const QuelmarkConnection* con, std::uint16_t uWarningCode, std::uint16_t uErrorInfo,
                                  std::string_view sWarningMsg);
qm::Error formatDatabaseError(const QuelmarkConnection* con, const qm::Error& errCause, std::uint16_t uErrorCode,
                              std::uint16_t uErrorInfo, std::string_view sErrorMsg);
qm::Error makeChainedDatabaseError(const QuelmarkConnection* con, const qm::Error& errCause,
                                   std::span<const std::uint8_t> abyParcelHeader);
qm::Error makeChainedSecurityError(const QuelmarkConnection* con, std::uint32_t major, std::uint32_t minor,
                                   const qm::Error& cause);
qm::Error makeInterruptError(const QuelmarkConnection* con, const qm::Error& errContext, bool bAbortSent);
qm::Error concatErrors(const qm::Error& errFirst, std::string_view sTransition, const qm::Error& errSecond);
qm::Error enumerateErrors(std::span<const qm::Error> errs);
qm::Error preserveSpecialError(std::span<const qm::Error> errs);
std::string simpleHwStack(std::string_view sSep);

}  // namespace quelmarksql
