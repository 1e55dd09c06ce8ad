// Response status parcels: success, failure, error, statement status,
// logon sequence number and security policy, and the judgement of a whole
// response by its first parcel.
//
// Every reader takes one parcel, header included (either header form), as the
// parcel walker hands it over, and reads nothing past the parcel. A parcel
// whose body is shorter than its fixed fields, or whose message or extension
// length runs past its end, gives an error that answers
// isMalformedParcelError(); the caller turns it into the fault error of the
// operation in progress (375 during an open, 373 during Close, the request
// layer's own during a request).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

// True for the errors of a malformed status parcel or response.
bool isMalformedParcelError(const qm::Error& err);
// A malformed-parcel error with this text (for other parcel readers).
qm::Error makeMalformedParcelError(std::string_view sText);

// Failure (9) and error (49) parcel body.
struct ErrorParcelDetails {
  std::uint16_t uErrorCode = 0;
  std::uint16_t uErrorInfo = 0;
  std::string sErrorMsg;
  std::uint16_t uStatementNumber = 0;
};
qm::Result<ErrorParcelDetails> retrieveErrorParcelDetails(ByteView parcel);

// The database error of one whole error or failure parcel (header included).
// A parcel whose lengths do not fit the bytes given yields a plain driver
// error saying so; nothing outside `abyParcelHeader` is ever read.
qm::Error makeChainedDatabaseError(SessionTag tag, const qm::Error& errCause,
                                   std::span<const std::uint8_t> abyParcelHeader,
                                   qm::SourceLocation where = qm::SourceLocation::Current());

// Error codes 3187, 3514 and 3747 are warnings carried in an error parcel.
bool errorIsReallyWarning(std::uint16_t uErrorCode);

struct ErrorParcelResult {
  std::uint16_t uWarningCode = 0;  // the code for the three warning codes, else 0
  std::string sWarningMsg;          // the server's text for a warning, else empty
  std::string sFormattedWarning;    // "[Quelmark Database] [Warning ...] ..." or empty
  qm::Error err;                    // the database error, or the malformed-parcel error
};
// A warning code gives the warning and no error; any other code the database
// error of makeChainedDatabaseError with the given cause.
ErrorParcelResult processErrorParcel(SessionTag tag, const qm::Error& errCause, ByteView parcel);

// What the success and statement-status readers yield for a statement.
struct StatementOutcome {
  std::uint32_t uStatementNumber = 0;
  std::uint16_t uActivityType = 0;
  std::uint64_t uActivityCount = 0;
  std::uint16_t uWarningCode = 0;
  std::string sWarningMsg;        // the server's text
  std::string sFormattedWarning;  // formatted warnings, joined by "\n"
  std::uint32_t uFieldCount = 0;  // only logged
};

// Success parcel (8). Fails only for a malformed parcel.
qm::Result<StatementOutcome> processSuccessParcel(SessionTag tag, ByteView parcel);

// Statement-status parcel (205). A non-zero statement status gives the
// statement number, activity type and count with error 549 (value and error
// both present); a malformed parcel gives the malformed-parcel error.
qm::Result<StatementOutcome> processStatementStatusParcel(SessionTag tag, ByteView parcel);

// Judges a whole response message by its first parcel: success gives no
// error; failure or error the database error; a statement status no error
// unless bRequired is set and the status is not 0 (then error 549); any other
// parcel error 374 when bRequired is set, else no error. A message shorter
// than its header and one parcel header, or a malformed first parcel, gives
// the malformed-parcel error.
qm::Error processMessageSuccessOrError(SessionTag tag, ByteView message, bool bRequired);

// Logon-sequence-number parcel (89): the 4-byte number.
qm::Result<std::uint32_t> readLSNParcel(ByteView parcel);

// Security-policy parcel (206).
struct SecurityPolicy {
  std::uint8_t uSecurityRequired = 0;
  std::uint8_t uConfidentialityRequired = 0;
  std::uint32_t uSecurityLevel = 0;
};
qm::Result<SecurityPolicy> readSecurityPolicyParcel(ByteView parcel);

// Sets the session's m_uLogonSequenceNumber from the parcel. The session
// type has m_params, m_uLogonSequenceNumber and String().
template <class Con>
qm::Error processLSNParcel(Con& con, ByteView parcel) {
  qm::Result<std::uint32_t> r = readLSNParcel(parcel);
  if (!r) return r.error();
  con.m_uLogonSequenceNumber = *r;
  if (con.m_params.hasDebugLog()) {
    logMsg("HWSQL", "DEBUG",
           qm::Sprintf("processLSNParcel: %v %v m_uLogonSequenceNumber=%v", con.String(),
                       flavorName(PCLLSN), con.m_uLogonSequenceNumber));
  }
  return {};
}

// Sets the session's m_uSecurityRequired, m_uConfidentialityRequired and
// m_uSecurityLevel from the parcel.
template <class Con>
qm::Error processSecurityPolicyParcel(Con& con, ByteView parcel) {
  qm::Result<SecurityPolicy> r = readSecurityPolicyParcel(parcel);
  if (!r) return r.error();
  con.m_uSecurityRequired = r->uSecurityRequired;
  con.m_uConfidentialityRequired = r->uConfidentialityRequired;
  con.m_uSecurityLevel = r->uSecurityLevel;
  if (con.m_params.hasDebugLog()) {
    logMsg("HWSQL", "DEBUG",
           qm::Sprintf("processSecurityPolicyParcel: %v %v con.m_uSecurityRequired=%v "
                       "con.m_uConfidentialityRequired=%v con.m_uSecurityLevel=%v",
                       con.String(), flavorName(PCLSECURITYPOLICY), con.m_uSecurityRequired,
                       con.m_uConfidentialityRequired, con.m_uSecurityLevel));
  }
  return {};
}

}  // namespace quelmarksql
