// The QMNEGO negotiating logon mechanism. It authenticates nothing itself:
// on the first step it sets up every mechanism it may negotiate (KRB5,
// LDAP and QM2, the negotiable list of its record), asks each for its first
// token and offers them all in one token (Gssp2QmnegoToken.h); the server
// answers with its view of each and, once it has chosen, the chosen one.
// QMNEGO then drives the chosen mechanism to completion and hands every
// later wrap, unwrap, delete and release to it.
//
// Each context keeps a readable account of the negotiation (the
// negotiation log): a header and one record per event, written to the
// debug log as it grows and whole when the negotiation ends. It holds
// names, states, status codes and one-line error texts, never a token or a
// secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hwquelgss/Gssp.h"
#include "hwquelgss/Gssp2QmnegoToken.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/QmrkUtil.h"

namespace hwquelgss {

// m_completionStatus.
inline constexpr std::uint8_t QMNEGO_CTX_NEW = 0;
inline constexpr std::uint8_t QMNEGO_CTX_FIRST_SENT = 1;
inline constexpr std::uint8_t QMNEGO_CTX_ESTABLISHED = 4;

// ---------------------------------------------------------------- negotiation log

// The words of a mechanism state, a reason and a NegState ("Invalid" out of range).
std::string qmnegoMechStateWord(std::int64_t state);
std::string qmnegoReasonWord(std::int64_t reason);
std::string qmnegoNegStateWord(std::int64_t negState);
// "350.127ms", "1.5s", "2m3.25s": trailing zeros of the fraction dropped.
std::string qmnegoFormatElapsed(std::chrono::nanoseconds d);
// The package version as the log writes it: "20.00.00.00".
std::string qmnegoPackageVersion();
// The log's header: title, package, version, host name, local time.
std::string qmnegoLogHeader(QmgssLogger* logger);

class qmnegoLogRecord {
 public:
  std::string String() const { return logRecordBuffer; }
  std::string logRecordBuffer;
};

// One record: "\nRecord:<n> <operation> <step>\n", the text, the entry's
// values, the policy flag, the two NegStates and the elapsed time.
qmnegoLogRecord newQmnegoLogRecord(const negMech& entry, std::string_view operation, std::int64_t step,
                                   std::int64_t recordNumber, std::string_view text, bool policyApplied,
                                   std::int64_t negState, std::int64_t negStateFromPeer,
                                   std::chrono::steady_clock::time_point startTime);

// ---------------------------------------------------------------- context

class qmnegoSecContext final : public gssp, public gsspNegotiation {
 public:
  qmnegoSecContext(QmgssLogger* logger, std::shared_ptr<mechanismInfo> mi);

  QmgssStatus gsspAcquireCred(std::string_view userLgnMechName, std::int64_t credUsage, std::string_view desiredName,
                              std::uint32_t& timeRec) override;
  QmgssStatus gsspConfigure() override;
  QmgssStatus gsspDeleteContext() override;
  std::shared_ptr<mechanismInfo> gsspGetMechInfo() override { return m_mechInfo; }
  QmgssStatus gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                 std::uint32_t& timeRec, bool& needTrailer, Bytes& out) override;
  bool gsspIsEstablished() override { return m_completionStatus == QMNEGO_CTX_ESTABLISHED; }
  QmgssStatus gsspReleaseCred() override;
  QmgssStatus gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) override;
  QmgssStatus gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                       Bytes& out) override;
  gssp* selectedContext() const override { return m_selectedCtx; }

  // "qmNegoSecContext:0x…".
  std::string String() const;
  // Takes user, profile and authentication id out of the desired name.
  void qmnegoIntProcessNames(std::string_view desiredName);

  std::shared_ptr<mechanismInfo> m_mechInfo;
  QmgssLogger* m_logger;
  confInteg m_cI;
  std::int64_t m_nTokenNumber = 0;
  std::uint8_t m_completionStatus = QMNEGO_CTX_NEW;
  negTokenInit m_initToken;
  std::int64_t m_nNegState = QMNEGO_NEGSTATE_INCOMPLETE;
  std::int64_t m_nNegStateFromPeer = QMNEGO_NEGSTATE_INCOMPLETE;
  bool m_bIsPolicyApplied = false;
  negMechHashTable m_initMechHT;
  negMechHashTable m_respMechHT;
  std::string m_sAuthID;
  std::string m_sProfileID;
  std::string m_sUserID;
  bool m_bIsSSO = false;
  gssp* m_selectedCtx = nullptr;  // owned by its entry of m_initMechHT
  qmrkCred m_qmnegoCred;
  std::chrono::steady_clock::time_point m_startTime;
  std::string m_logBuffer;
  std::int64_t m_nInitCall = 1;
  std::int64_t m_nRecordNumber = 0;
  std::string m_sVersion;
  qmnegoLogRecord m_logRecord;

 private:
  QmgssStatus FirstStep(std::string_view targetName, ByteSpan in, Bytes& out);
  QmgssStatus LaterStep(std::string_view targetName, ByteSpan in, Bytes& out);
  QmgssStatus initMechData();
  void rejectNonSSOmechs();
  QmgssStatus buildInitToken(std::string_view targetName, Bytes& out);
  QmgssStatus buildRespToken(std::string_view targetName, ByteSpan in, Bytes& out);
  void formRespMechHT(std::string_view targetName, const negMech& resp);
  // Makes a record of `entry` and appends it; `debug`: also as a debug line.
  void LogRecord(const negMech& entry, std::string_view text, bool debug = true);
  void LogWhole();
};

}  // namespace hwquelgss
