#include "hubwire/common/CFrame.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "hubwire/common/Handles.h"
#include "hubwire/common/JSONMerge.h"
#include "hubwire/common/RowFormat.h"
#include "platform/Format.h"
#include "platform/ThreadOwn.h"
#include "quelmarksql/api/Session.h"

namespace hubwire {

namespace {

// Runs fn; an escaping exception becomes an error text instead of a crash.
template <class Fn>
bool guarded(std::string& sError, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    sError = std::string("internal error: ") + e.what();
  } catch (...) {
    sError = "internal error";
  }
  return false;
}

}  // namespace

char* newCString(std::string_view s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// A malloc'ed copy of a block (at least one byte allocated).
void* newBlock(std::span<const std::uint8_t> aby) {
  void* p = std::malloc(aby.empty() ? 1 : aby.size());
  if (p != nullptr && !aby.empty()) std::memcpy(p, aby.data(), aby.size());
  return p;
}

void marshalOutputString(std::string_view s, std::int32_t* pnByteCount, std::uint64_t* puPtr) {
  if (pnByteCount == nullptr || puPtr == nullptr) return;
  char* p = newCString(s);
  *pnByteCount = p ? static_cast<std::int32_t>(s.size() + 1) : 0;
  *puPtr = reinterpret_cast<std::uintptr_t>(p);
}

void setError(char** ppcError, std::string_view s) {
  if (ppcError != nullptr) *ppcError = newCString(s);
}

std::string cstr(const char* p) { return p ? std::string(p) : std::string(); }

// parseParams: the log bits and the immediate flag of a parameter text.
bool parseParams(const char* pcConnectParams, std::string& sError, std::uint64_t& uLog, bool& bImmediate) {
  return guarded(sError, [&] {
    if (pcConnectParams == nullptr) {
      sError = "connection parameters are a null pointer";
      return false;
    }
    const qm::Result<quelmarksql::api::ConnectParamsInfo> r = quelmarksql::api::ParseConnectParams(pcConnectParams);
    if (!r.ok()) {
      sError = r.error().Text();
      return false;
    }
    uLog = r.value().M_uLog;
    bImmediate = r.value().M_bImmediate;
    return true;
  });
}

bool combine(const char* pcParams, const char* pcArgs, std::string& sOut, std::string& sError) {
  return guarded(sError, [&] {
    if (pcParams == nullptr || pcArgs == nullptr) {
      sError = "JSON text is a null pointer";
      return false;
    }
    return combineJSON(pcParams, pcArgs, sOut, sError);
  });
}

// A fresh block of n random bytes (at least one byte allocated, so an empty
// block is still a pointer the host can free).
bool randomBytes(std::int32_t n, void*& p, std::string& sError) {
  p = nullptr;
  return guarded(sError, [&] {
    if (n < 0) {
      sError = qm::Sprintf("Random byte count %v is negative", n);
      return false;
    }
    auto* buf = static_cast<unsigned char*>(std::malloc(n > 0 ? static_cast<std::size_t>(n) : 1));
    if (buf == nullptr) {
      sError = qm::Sprintf("cannot allocate %v random bytes", n);
      return false;
    }
    if (n > 0 && RAND_bytes(buf, n) != 1) {
      char ac[256];
      ERR_error_string_n(ERR_get_error(), ac, sizeof ac);
      std::free(buf);
      sError = std::string("random source failed: ") + ac;
      return false;
    }
    p = buf;
    return true;
  });
}

// createConnection for the three families that take C strings.
qm::Error createConnectionC(std::uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                            std::uint64_t* puConnHandle) {
  if (puConnHandle) *puConnHandle = 0;
  if (pcConnectParams == nullptr) return qm::Error::New("connection parameters are a null pointer");
  // A session whose handle the host never gets would stay open for good.
  if (puConnHandle == nullptr) return qm::Error::New("connection handle pointer is a null pointer");
  std::uint64_t u = 0;
  qm::Error err = createConnection(uLog, cstr(pcVersionNumber), pcConnectParams, u);
  if (err.IsNil()) *puConnHandle = u;
  return err;
}

namespace {
constexpr std::uint64_t kMaxBindBlockBytes = 0x7FFFFFFFull;  // the reader's limit
constexpr std::size_t kKeptPlanRows = 65536;

// A request text that holds nothing to run (none, or blanks alone): it is
// refused, as ODBC refuses one, rather than answered with a rows handle.
const char* requestTextFault(const char* pcRequestText) {
  if (pcRequestText == nullptr) return "request text is a null pointer";
  if (std::string_view(pcRequestText).find_first_not_of(" \t\r\n\f\v") == std::string_view::npos)
    return "request text is empty";
  return nullptr;
}
}  // namespace

// Bind block, then the request; the block's error stops the call unchanged.
qm::Error createRowsFromBlock(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                              std::uint64_t uByteCount, const void* pcBindValues, bool bLittleEndian,
                              std::uint64_t* puRowsHandle) {
  if (puRowsHandle) *puRowsHandle = 0;
  if (const char* sFault = requestTextFault(pcRequestText)) return qm::Error::New(sFault);
  // Rows whose handle the host never gets would stay open with their
  // connection: nothing runs.
  if (puRowsHandle == nullptr) return qm::Error::New("rows handle pointer is a null pointer");
  // A cancel that comes while the block is read ends the request: it runs
  // under the context taken now (with the connection's record).
  const CallStart call = callStart(uConnHandle);
  const qm::ContextPtr& ctxCall = call.ctx;
  // The reading stops there too when another thread closes the connection.
  const ReadingStop stop(uConnHandle, ctxCall, uByteCount);
  // A plain batch goes to the driver as the block itself, read in place
  // (its data parcels are written from it); the debug and timing logs of
  // the block's reading keep the general road.
  if ((uLog & (2 | 8)) == 0 && uByteCount > 0 && uByteCount <= kMaxBindBlockBytes && pcBindValues != nullptr) {
    // Its room serves the thread's next block; it outlives the thread's
    // thread-local destructors (a host's exit handler may still run requests).
    quelmarksql::api::BindBlockPlan& plan = qm::ThreadOwn<quelmarksql::api::BindBlockPlan>();
    const std::span<const std::uint8_t> aby(static_cast<const std::uint8_t*>(pcBindValues),
                                            static_cast<std::size_t>(uByteCount));
    const bool bPlanned = quelmarksql::api::PlanBindBlock(aby, bLittleEndian, plan, stop.ptr());
    // Cancelled while the block was read, the scan stopped there: the
    // request ends before it starts, with the cancel's error (its context
    // refuses it, values or none), or the close's.
    const bool bCancelled = !bPlanned && stop.Ended();
    if (bPlanned || bCancelled) {
      std::uint64_t u = 0;
      qm::Error err =
          bPlanned ? createRowsFromPlannedBlock(uLog, uConnHandle, pcRequestText, aby, bLittleEndian, plan, u, call)
                   : createRowsUnder(uLog, uConnHandle, call, pcRequestText, BindRows(), u);
      *puRowsHandle = u;
      // A large batch's row table is not kept for the thread's next request.
      if (plan.m_aRows.capacity() > kKeptPlanRows) plan = quelmarksql::api::BindBlockPlan();
      return err;
    }
  }
  BindRows rows;
  std::string sError;
  // Stopped by a cancel (no error text): as above, with no values.
  if (!parseBinaryBindValues(uLog, uByteCount, pcBindValues, sError, bLittleEndian, rows, stop.get()) &&
      !sError.empty())
    return qm::Error::New(sError);
  std::uint64_t u = 0;
  qm::Error err = createRowsUnder(uLog, uConnHandle, call, pcRequestText, std::move(rows), u);
  *puRowsHandle = u;
  return err;
}

// createRowsC: createRows with its error as a C string (null on success).
// The rows are given up: each is released once the request has taken it.
void createRowsC(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                 BindRows&& aaoAllRowsBindValues, char** ppcError, std::uint64_t* puRowsHandle) {
  if (puRowsHandle) *puRowsHandle = 0;
  if (const char* sFault = requestTextFault(pcRequestText)) {
    setError(ppcError, sFault);
    return;
  }
  if (puRowsHandle == nullptr) {
    setError(ppcError, "rows handle pointer is a null pointer");
    return;
  }
  std::uint64_t u = 0;
  qm::Error err = createRows(uLog, uConnHandle, pcRequestText, std::move(aaoAllRowsBindValues), u);
  *puRowsHandle = u;
  if (err.IsNil()) {
    if (ppcError) *ppcError = nullptr;
  } else {
    setError(ppcError, err.Text());
  }
}

void createRowsFromBlockC(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                          std::uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                          std::uint64_t* puRowsHandle) {
  qm::Error err =
      createRowsFromBlock(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, false, puRowsHandle);
  if (err.IsNil()) {
    if (ppcError) *ppcError = nullptr;
  } else {
    setError(ppcError, err.Text());
  }
}

// hwResultMetaData's work for the generic, R and Node.js faces.
qm::Error resultMetaDataC(std::uint64_t uLog, std::uint64_t uRowsHandle, std::uint64_t* puActivityCount,
                          std::uint16_t* puActivityType, char** ppcActivityName, std::int64_t* pnByteCount64,
                          std::int32_t* pnByteCount32, void** ppcColumnMetaData) {
  std::shared_ptr<ActiveRow> row = findRows(uRowsHandle);
  if (!row) return invalidRowsHandle(uRowsHandle);
  MetaOutcome out = resultMetaData(uLog, *row);
  if (puActivityCount) *puActivityCount = out.summary.M_uActivityCount;
  if (puActivityType) *puActivityType = out.summary.M_uActivityType;
  if (ppcActivityName) *ppcActivityName = newCString(out.summary.M_sActivityName);
  if (!out.err.IsNil()) return out.err;
  std::vector<std::uint8_t> aby = serializeColumnMetadata(out.columns);
  if (ppcColumnMetaData) *ppcColumnMetaData = newBlock(aby);
  if (pnByteCount64) *pnByteCount64 = static_cast<std::int64_t>(aby.size());
  if (pnByteCount32) *pnByteCount32 = static_cast<std::int32_t>(aby.size());
  return {};
}

}  // namespace hubwire
