// One database session. Operations of the session that belong to other
// concerns (errors, logging, network, logon, requests) are free functions in
// their own headers taking the connection as their first argument.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/base/Set.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/errors/RowErrorList.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/Config.h"
#include "quelmarksql/idp/ClientAttributesExtra.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace hwquelgss {
class Davudor;
class QmgssLogger;
}  // namespace hwquelgss

namespace quelmarksql {

class Socket;

// A bulk manager (load or export) kept in a session's request-to-manager
// map; the request layer tells the kinds apart. Closing the session ends
// every manager still kept through this face.
class bulkManagerEntry {
 public:
  virtual ~bulkManagerEntry() = default;
  // A bulk load in progress is rolled back, and the close says so (a load
  // never committed is no success), then every session of the manager is
  // closed; failures joined with "Followed by ".
  virtual qm::Error closeForSessionClose(const qm::ContextPtr& ctx) = 0;
  // The manager's log form.
  virtual std::string String() const = 0;
};

class QuelmarkConnection {
 public:
  explicit QuelmarkConnection(ConParams params);
  ~QuelmarkConnection();
  QuelmarkConnection(const QuelmarkConnection&) = delete;
  QuelmarkConnection& operator=(const QuelmarkConnection&) = delete;

  // What errors and log lines know of the session: log bits, number, name.
  SessionTag Tag() const { return SessionTag(m_params.M_uLog, m_uSessionNumber, this, m_params.M_sHostName); }
  // The connection's log form "<version> con=0x… host=… sess=…".
  std::string String() const { return Tag().String(); }

  ConParams m_params;
  std::uint32_t m_uSessionNumber = 0;  // assigned by the database at logon
  // Token finders of the identity-provider logon: the replay records of its
  // tokens (they hold the password; never logged, only their count).
  std::unique_ptr<Set> m_setTokenFinders = newSynchronizedListSet();

  // Message counters (atomic: makeMessage of the session advances them).
  std::atomic<std::uint64_t> m_uCryptoNonce{0};
  std::atomic<std::uint32_t> m_uCurrentRequestNumber{0};

  // Transport.
  std::unique_ptr<Socket> m_socket;
  std::int64_t m_nFrameBytesToRead = -1;
  std::string m_sRemoteAddress;  // "host:port" the socket was connected to

  // Security.
  std::unique_ptr<hwquelgss::QmgssLogger> m_pLogger;
  std::unique_ptr<hwquelgss::Davudor> m_pSecurity;
  std::uint8_t m_uSecurityRequired = 0;
  std::uint8_t m_uConfidentialityRequired = 0;
  std::uint32_t m_uSecurityLevel = 0;

  // Recoverable network protocol and redrive.
  bool m_bSessionSupportsRNP = false;
  bool m_bSessionSupportsRedrive = false;
  bool m_bSessionShouldUseRedrive = false;
  Bytes m_abyLastSentMsg;
  // The storage of the responses of answers that ended (at most two, each
  // of a long answer), taken by the next answers to receive into: memory
  // already in place, so a fetch does not map and fault in fresh buffers.
  // Used under the session's call lock; nothing points into them.
  std::vector<Bytes> m_aabySpareResponses;
  // The storage of one short answer's response, taken by the next request
  // when there is no long one (under the session's call lock).
  Bytes m_abySpareShortResponse;
  // The column lists a finished request of this session read from a
  // data-information parcel, and that parcel's bytes: a later request whose
  // parcel has the same bytes (and the same quelmark_values) takes them
  // instead of reading the parcel again. A rows object hands its lists back
  // when it is destroyed, on whichever thread, hence the lock.
  struct SpareColumnLists {
    ColumnLists cols;     // the three column lists (no parameters)
    Bytes abyParcel;      // empty: nothing kept
    bool bQuelmarkValues = false;
  };
  std::mutex m_mutexSpareColumns;
  SpareColumnLists m_spareColumns;
  // The host-row writer's plan of a finished request (the request layer's
  // HwRecordPlan), for the next request's writer, which keeps it while
  // its columns fit; under m_mutexSpareColumns.
  std::shared_ptr<void> m_spareRowPlan;
  bool m_bReadInProgress = false;
  std::int32_t m_nRecoverableNetworkState = 2;
  bool m_bSuppressReconnect = false;    // set by Close before its Logoff
  bool m_bReconnectInProgress = false;  // the reconnect loop runs
  // A close from another thread ends the work that waits for a request (a
  // reconnect, a bulk session's connect and logon), and none starts after
  // it (stopReconnecting and CloseStoppableWork, Reconnect.h): the running
  // work's cancel (empty while none runs) and whether the close came.
  std::mutex m_mutexReconnectStop;
  qm::CancelFunc m_cancelReconnect;
  bool m_bReconnectStopped = false;
  // The sessions that bulk work opened for the session's requests (a load's,
  // an export's): their reconnects wait for those requests too, and the
  // close ends them with the session's own (stopReconnectingWith).
  std::vector<std::weak_ptr<QuelmarkConnection>> m_aBulkSessions;
  // Close runs its own steps (a load's rollback, on sessions opened for it):
  // they wait for no request, and a close from another thread does not end them.
  bool m_bClosing = false;
  std::int32_t m_nReconnectAttempts = 0;  // over the session's life (diagnostics)
  // Lost connections handled so far: an error that reaches an exchange from
  // a nested exchange whose loss was already handled is not handled again.
  std::uint32_t m_uConnectionLosses = 0;
  // What the last reconnection found of the session's transaction: the
  // loss it followed (m_uConnectionLosses then; 0: none), whether the
  // transaction was open when the line was lost and when the session came
  // back (the session-status message says so), and whether the interrupted
  // request had run before the loss (its answer kept) or was sent again
  // after it. A transaction open before and closed after was rolled back by
  // the database, or ended by that request.
  struct ReconnectedTransaction {
    std::uint32_t uLoss = 0;
    bool bOpenBefore = false;
    bool bOpenAfter = false;
    bool bRequestRan = false;
    bool bRequestResent = false;
  };
  ReconnectedTransaction m_reconnectedTx;
  // The request number of the last aborted request (0: none). The database
  // may answer such a request and its Abort with two messages that cross
  // the Abort on the line; whichever of them arrives after the abort's
  // exchange is a leftover that later exchanges skip (Exchange.cpp).
  std::uint32_t m_uAbortedRequestNumber = 0;
  // The request number of the last Start message written whole to the line
  // (0: none): a request whose answer then never came may have run.
  std::uint32_t m_uLastStartWritten = 0;

  // Configuration records (replaced whole at each exchange).
  Config m_config;
  gtwConfig m_gtwConfig;

  // Connecting (filled by connectToHost).
  std::vector<std::uint32_t> m_auPorts;  // made once from the sslmode level; reconnects reuse it
  std::string m_sProxyUsed;
  std::string m_sCertStatus;
  std::string m_sConnectedHostName;
  std::int64_t m_nConnectAttempts = 0;
  std::int64_t m_nConnectFailures = 0;
  std::int64_t m_nHTTPSRetries = 0;
  std::chrono::milliseconds m_durConnectTime{0};
  std::chrono::milliseconds m_durConnectTotalTime{0};

  // Logon.
  std::string m_sConnectionID;  // lower-case hex of the process-wide session counter
  std::string m_sLogMechForQMGSS;
  std::string m_sLogDataForQMGSS;
  bool m_bNoTransmitCredentials = false;
  std::uint16_t m_uHostID = 0;
  std::int32_t m_nDHKE = 0;
  std::uint32_t m_uLogonSequenceNumber = 0;
  bool m_bLoggedOn = false;
  bool m_bInTransaction = false;
  // Outside ANSI mode: the BT nesting of the open transaction as the
  // session's requests built it (0 when none is open).
  std::uint32_t m_uNesting = 0;
  clientAttributesExtra m_extra;

  // Requests.
  // Read by every request; a front door may set it from another thread.
  std::atomic<bool> m_bAutoCommit{true};
  bool m_bPromptMode = false;              // the console partition waits for input
  // Data parcels that fitted a bulk-load request: 0 when every row did,
  // -1 when not even the first row fitted (the request is then not sent).
  std::int64_t m_nRushfillCurrentRow = 0;
  // On a load session of a bulk load: the bind layout of the load's rows;
  // while it is set the session's requests go out as load data.
  std::vector<bindMetadata> m_rushfillBindMetadata;
  // On a load session: the data parcels of the next request, composed by
  // the bulk-load manager (rows that fitted, each with its row number);
  // the next send takes them.
  Bytes m_abyRushfillDataParcels;
  // Bulk managers by their request text, white space trimmed. One thread
  // uses a session at a time, so the map has no lock.
  std::map<std::string, std::shared_ptr<bulkManagerEntry>> m_mapRequestToManager;
  // An export session of a CSV export looks managers up in the map of the
  // application session that owns it (null: its own map).
  QuelmarkConnection* m_managerMapOwner = nullptr;
  // An export session: the body length of its block requests (4 or 8).
  std::int64_t m_nRushdrainReqMsgLen = 0;
  // Per request text, the error texts of single rows (failed batch rows).
  std::map<std::string, RowErrorList> m_mapRequestToErrors;
  // Deferred large objects by token, sent when the server asks for them.
  std::mutex m_mutexDeferredLobs;
  std::int32_t m_nDeferredLobToken = 0;
  std::map<std::int32_t, Bytes> m_mapDeferredLobs;

  // Driver's connection table key (0 until filed).
  std::uint64_t m_uConnHandle = 0;
  bool m_bClosed = false;
};

// True when `con` is present and its log bits include `uBit`.
inline bool hasLog(const QuelmarkConnection* con, std::uint64_t uBit) {
  return con != nullptr && (con->m_params.M_uLog & uBit) != 0;
}

// Files a large value to be sent when the server asks for it; the tokens of
// a session are 1, 2, 3, ...
std::int32_t registerDeferredLob(QuelmarkConnection& con, Bytes aby);
// Takes back the bytes filed under the token (empty, registry unchanged,
// for an unknown token).
Bytes unRegisterDeferredLob(QuelmarkConnection& con, std::int32_t nToken);
// Whether a token is filed (an elicit request for an unknown token fails).
bool hasDeferredLob(QuelmarkConnection& con, std::int32_t nToken);
// Drops every filed object (the end of a request, whatever its outcome).
void clearDeferredLobs(QuelmarkConnection& con);

}  // namespace quelmarksql
