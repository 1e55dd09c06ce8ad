/*
 * Loads the ODBC installer library on first use, wraps the installer functions the driver needs,
 * and implements the ConfigDSN exports on top of those wrappers. Each wrapper first calls
 * loadOdbcInstLibrary, hands back its error if there is one, and otherwise makes the installer
 * call under a second mutex. The outcome of the load is shared by all threads and is final for the
 * process. The exports wait for the library's start-up and then run uniConfigDSN, which parses the
 * attribute list and either removes the data source or registers it and writes its entries.
 */
#include "hubwire/odbc/dsn/OdbcInst.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "hubwire/odbc/dsn/OdbcConnParams.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/dsn/OdbcInstOther.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "platform/Format.h"
#include "platform/Startup.h"

namespace hubwire::odbc {
namespace {

// g_mutexOdbcInst is held for the whole of each load attempt; the name and
// error are read and written only under it.
std::mutex g_mutexOdbcInst;
// (Never destroyed: a call still running while the host exits reads them.)
std::string& g_sOdbcInstLibName = *new std::string;  // loaded or tried; empty before the first attempt
qm::Error& g_errLoadOdbcInst = *new qm::Error;         // set once by a failed load, never cleared

// The installer keeps parts of its state in unguarded static buffers (the
// paths of the files it reads, say): the driver's threads call it one at a
// time. A leaf lock: nothing else is taken while it is held.
std::mutex g_mutexOdbcInstCalls;

std::string quoted(std::string_view s) { return "\"" + escapeForLog(s) + "\""; }

}  // namespace

// The two globals together encode the state: an error means the load failed, a name without an
// error means it succeeded, and neither means it has not been tried. Threads arriving during the
// first attempt wait on the mutex and then see its result. A failure is not retried, so later
// calls return the same error at once.
qm::Error loadOdbcInstLibrary(std::uint64_t uLog) {
  std::lock_guard<std::mutex> lock(g_mutexOdbcInst);
  // This test has to come before the one on the name, because a failed attempt leaves the name set
  // as well and would otherwise pass for a loaded library.
  if (!g_errLoadOdbcInst.IsNil()) {
    debugf(uLog, "Already failed to load ODBC Installer library %v due to error %v",
           g_sOdbcInstLibName.empty() ? std::string("(unavailable)") : escapeForLog(g_sOdbcInstLibName),
           g_errLoadOdbcInst);
    return g_errLoadOdbcInst;
  }
  if (!g_sOdbcInstLibName.empty()) {
    debugf(uLog, "Already loaded ODBC Installer library %v", escapeForLog(g_sOdbcInstLibName));
    return {};
  }
  // The library named here is loaded into the process: a set-user-ID or
  // set-group-ID program takes none from its caller's environment.
  const char* pcEnv = ::secure_getenv("ODBCINSTLIB");
  if (pcEnv != nullptr)
    debugf(uLog, "Environment variable ODBCINSTLIB exists with value %v", quoted(pcEnv));
  else
    debugf(uLog, "Environment variable ODBCINSTLIB does not exist");
  // An empty variable counts as unset. Only the default name gets the second try below; a library
  // named by the environment is tried under that name alone.
  const bool bDefault = pcEnv == nullptr || *pcEnv == '\0';
  g_sOdbcInstLibName = bDefault ? ODBCINST_DEFAULT_LIBRARY : pcEnv;
  debugf(uLog, "Loading ODBC Installer library %v", escapeForLog(g_sOdbcInstLibName));
  // The leading "::" selects the global C function; the unqualified name would find the function
  // being defined here.
  int nResult = ::loadOdbcInstLibrary(g_sOdbcInstLibName.c_str());
  if (nResult == QM_ODBCINST_OPEN_FAILED && bDefault) {
    // Without the development package only the versioned name is installed.
    debugf(uLog, "Unable to open ODBC Installer library %v: %v; trying %v", escapeForLog(g_sOdbcInstLibName),
           escapeForLog(qmOdbcInstLastError()), ODBCINST_VERSIONED_LIBRARY);
    const int nVersioned = ::loadOdbcInstLibrary(ODBCINST_VERSIONED_LIBRARY);
    // The versioned name replaces the default one only if that library could be opened. When
    // neither opens, the error names the default library; when the versioned one opens but lacks a
    // function, the name and result move together and the error names the versioned one.
    if (nVersioned != QM_ODBCINST_OPEN_FAILED) {
      g_sOdbcInstLibName = ODBCINST_VERSIONED_LIBRARY;
      nResult = nVersioned;
    }
  }
  switch (nResult) {
    case QM_ODBCINST_OPEN_FAILED:
      debugf(uLog, "Unable to open ODBC Installer library %v: %v", escapeForLog(g_sOdbcInstLibName),
             escapeForLog(qmOdbcInstLastError()));
      // Storing the error is what marks the attempt as failed for every later call.
      g_errLoadOdbcInst = core::NewDriverError({}, core::Rep1(core::E_295, g_sOdbcInstLibName));
      break;
    case QM_ODBCINST_LOADED:
      debugf(uLog, "Loaded ODBC Installer library %v", escapeForLog(g_sOdbcInstLibName));
      break;
    // Any result other than the two above is taken to mean that the library opened but a needed
    // function was not found in it.
    default:
      debugf(uLog, "ODBC Installer library %v lacks a function: %v", escapeForLog(g_sOdbcInstLibName),
             escapeForLog(qmOdbcInstLastError()));
      g_errLoadOdbcInst = core::NewDriverError({}, core::Rep1(core::E_296, g_sOdbcInstLibName));
      break;
  }
  // Still nil when the library was loaded, which callers read as success.
  return g_errLoadOdbcInst;
}

qm::Error SQLGetConfigMode(std::uint64_t uLog, UWORD* puConfigMode) {
  if (qm::Error err = loadOdbcInstLibrary(uLog)) {
    debugf(uLog, "SQLGetConfigMode failed to load odbcinst library: %v", err);
    return err;
  }
  // The lambda limits the lock to the installer call itself, so the log line below is written
  // after it is released. The load's mutex has been released by then too, so the two are not held
  // together. The other wrappers follow the same pattern.
  const int bRet = [&] {
    std::lock_guard<std::mutex> lock(g_mutexOdbcInstCalls);
    return ::SQLGetConfigMode(puConfigMode);
  }();
  debugf(uLog, "SQLGetConfigMode returned %v", FormatBoolRet(bRet));
  return {};
}

// The count comes back exactly as the installer gave it, and the data-source readers check its
// range before using the buffer. cbRetBuffer must be the real size of lpszRetBuffer. Callers test
// err first, since after a failed load the buffer has not been touched.
ProfileString SQLGetPrivateProfileString(std::uint64_t uLog, const char* lpszSection, const char* lpszEntry,
                                         const char* lpszDefault, char* lpszRetBuffer, int cbRetBuffer,
                                         const char* lpszFilename) {
  ProfileString r;
  if ((r.err = loadOdbcInstLibrary(uLog))) {
    debugf(uLog, "SQLGetPrivateProfileString failed to load odbcinst library: %v", r.err);
    return r;
  }
  {
    // The enclosing block ends the lock before the result is logged.
    std::lock_guard<std::mutex> lock(g_mutexOdbcInstCalls);
    r.nCount = ::SQLGetPrivateProfileString(lpszSection, lpszEntry, lpszDefault, lpszRetBuffer, cbRetBuffer,
                                            lpszFilename);
  }
  debugf(uLog, "SQLGetPrivateProfileString returned nCount=%v", r.nCount);
  return r;
}

qm::Error SQLValidDSN(std::uint64_t uLog, const char* lpszDSN) {
  if (qm::Error err = loadOdbcInstLibrary(uLog)) {
    debugf(uLog, "SQLValidDSN failed to load odbcinst library: %v", err);
    return err;
  }
  const int bRet = [&] {
    std::lock_guard<std::mutex> lock(g_mutexOdbcInstCalls);
    return ::SQLValidDSN(lpszDSN);
  }();
  debugf(uLog, "SQLValidDSN returned %v", FormatBoolRet(bRet));
  return {};
}

qm::Error SQLWriteDSNToIni(std::uint64_t uLog, const char* lpszDSN, const char* lpszDriver) {
  if (qm::Error err = loadOdbcInstLibrary(uLog)) {
    debugf(uLog, "SQLWriteDSNToIni failed to load odbcinst library: %v", err);
    return err;
  }
  const int bRet = [&] {
    std::lock_guard<std::mutex> lock(g_mutexOdbcInstCalls);
    return ::SQLWriteDSNToIni(lpszDSN, lpszDriver);
  }();
  debugf(uLog, "SQLWriteDSNToIni returned %v", FormatBoolRet(bRet));
  return {};
}

qm::Error SQLWritePrivateProfileString(std::uint64_t uLog, const char* lpszSection, const char* lpszEntry,
                                       const char* lpszString, const char* lpszFilename) {
  if (qm::Error err = loadOdbcInstLibrary(uLog)) {
    debugf(uLog, "SQLWritePrivateProfileString failed to load odbcinst library: %v", err);
    return err;
  }
  const int bRet = [&] {
    std::lock_guard<std::mutex> lock(g_mutexOdbcInstCalls);
    return ::SQLWritePrivateProfileString(lpszSection, lpszEntry, lpszString, lpszFilename);
  }();
  debugf(uLog, "SQLWritePrivateProfileString returned %v", FormatBoolRet(bRet));
  return {};
}

// Success here means that the installer reported the removal. A failed load, a library without the
// function and an answer of 0 each become an error, which ConfigDSN turns into its own 0.
qm::Error SQLRemoveDSNFromIni(std::uint64_t uLog, const char* lpszDSN) {
  if (qm::Error err = loadOdbcInstLibrary(uLog)) {
    debugf(uLog, "SQLRemoveDSNFromIni failed to load odbcinst library: %v", err);
    return err;
  }
  const int nRet = [&] {
    std::lock_guard<std::mutex> lock(g_mutexOdbcInstCalls);
    return qmOdbcInstRemoveDSNFromIni(lpszDSN);
  }();
  // A negative answer stands for a function the library does not have. That is found out only
  // here, so a library without it can still serve the other wrappers.
  if (nRet < 0) {
    debugf(uLog, "SQLRemoveDSNFromIni is not in the ODBC Installer library");
    return qm::Error::New("the ODBC Installer library has no SQLRemoveDSNFromIni");
  }
  debugf(uLog, "SQLRemoveDSNFromIni returned %v", FormatBoolRet(nRet));
  if (nRet == 0) return qm::Error::New("the ODBC Installer library did not remove the data source");
  return {};
}

// ---- Data-source configuration ----

BOOL uniConfigDSN(SQLSMALLINT ApiTargetType, SQLHWND hwndParent, WORD fRequest, const char* lpszDriver,
                  const char* lpszAttributes, const SQLWCHAR* lpszDriverW, const SQLWCHAR* lpszAttributesW) {
  // A setup call has no connection whose parameters could carry log bits, so they come from the
  // environment.
  std::uint64_t uLog = getEnvOdbcLogLevel();
  tracef(uLog, "> enter ConfigDSN ApiTargetType=%v hwndParent=%v fRequest=%v", FormatCType(ApiTargetType),
         handleNumber(hwndParent), FormatConfigRequest(fRequest));
  BOOL bRet = 0;
  // Writes the leave line on every way out. uLog and bRet are held by reference, so the line shows
  // their values at exit rather than those at construction.
  struct Leave {
    std::uint64_t& uLog;
    SQLSMALLINT ApiTargetType;
    SQLHWND hwndParent;
    WORD fRequest;
    BOOL& bRet;
    ~Leave() {
      tracef(uLog, "< leave ConfigDSN ApiTargetType=%v hwndParent=%v fRequest=%v bRet=%v", FormatCType(ApiTargetType),
             handleNumber(hwndParent), FormatConfigRequest(fRequest), FormatBoolRet(bRet));
    }
  } leave{uLog, ApiTargetType, hwndParent, fRequest, bRet};

  oneTimeInitialization(uLog);
  const auto* pNarrowAttributes = reinterpret_cast<const SQLCHAR*>(lpszAttributes);
  // ApiTargetType decides which pair of pointers is read: the wide ones for SQL_C_WCHAR, the
  // narrow ones otherwise. A null narrow driver becomes an empty text, because a std::string must
  // not be built from a null pointer.
  const std::string sDriver = ApiTargetType == SQL_C_WCHAR ? HwStringFromWChar(lpszDriverW)
                              : lpszDriver != nullptr     ? std::string(lpszDriver)
                                                          : std::string();
  // The attributes arrive as one block of strings with an empty one at the end:
  // "DSN=sales\0Server=h\0\0" gives "DSN=sales" and "Server=h".
  const std::vector<std::string> asAttributes = splitDoubleNull(ApiTargetType, pNarrowAttributes, lpszAttributesW);

  UWORD uConfigMode = 0;
  // As the first wrapper called, this also triggers the load of the installer library, so a failed
  // load ends the request before anything is changed. The mode itself is only logged.
  if (qm::Error err = SQLGetConfigMode(uLog, &uConfigMode)) {
    debugf(uLog, "ConfigDSN failed due to SQLGetConfigMode error %v", err);
    // The result is assigned as well as returned, because the destructor of leave reads bRet after
    // the return expression has been evaluated.
    return bRet = 0;
  }
  debugf(uLog, "SQLGetConfigMode reported ConfigMode=%v", FormatConfigMode(uConfigMode));

  // key=value: the key trimmed and lower-cased, the value as given; "dsn"
  // names the data source, a later one replacing an earlier one.
  std::string sDsn;
  bool bHaveDsn = false;
  // Attributes are collected before any is written, so a repeated key is written once, with its
  // last value.
  std::map<std::string, std::string> mapAttributes;
  std::string sParsed;
  for (const std::string& sAttribute : asAttributes) {
    const std::size_t nEq = sAttribute.find('=');
    if (nEq == std::string::npos) {
      // Shown by its length: it may be a secret given without its key.
      if (!sAttribute.empty()) debugf(uLog, "ConfigDSN skips attribute without a value (%v bytes)", sAttribute.size());
      continue;
    }
    // Only the first "=" separates, so a value may contain more of them: "PWD=a=b" gives the key
    // "pwd" and the value "a=b".
    const std::string sKey = lowerTrimmedKey(std::string_view(sAttribute).substr(0, nEq));
    const std::string sValue = sAttribute.substr(nEq + 1);
    if (!sParsed.empty()) sParsed += ' ';
    sParsed += pairForLog(sKey, sValue);
    // Kept out of mapAttributes, because it names the section and must not be written into it as
    // an entry.
    if (sKey == "dsn") {
      sDsn = sValue;
      bHaveDsn = true;
    } else {
      mapAttributes[sKey] = sValue;
    }
  }
  debugf(uLog, "Parsed lpszAttributes -> [%v]", sParsed);
  // Both the removal and the writing need a name, so this is settled before either begins.
  if (!bHaveDsn || sDsn.empty()) {
    debugf(uLog, "ConfigDSN failed due to missing DSN value");
    return bRet = 0;
  }

  // Removal needs only the name; the driver and the other attributes are ignored. Every other
  // request value takes the path below, so adding and changing a data source run the same steps.
  if (fRequest == ODBC_REMOVE_DSN) {
    if (qm::Error err = SQLRemoveDSNFromIni(uLog, sDsn.c_str())) {
      debugf(uLog, "ConfigDSN failed due to SQLRemoveDSNFromIni failure for DSN value %v %v", quoted(sDsn), err);
      return bRet = 0;
    }
    return bRet = 1;
  }
  if (qm::Error err = SQLValidDSN(uLog, sDsn.c_str())) {
    debugf(uLog, "ConfigDSN failed due to SQLValidDSN failure for DSN value %v %v", quoted(sDsn), err);
    return bRet = 0;
  }
  // The data source is registered with its driver first, then the loop below adds entries to its
  // section.
  if (qm::Error err = SQLWriteDSNToIni(uLog, sDsn.c_str(), sDriver.c_str())) {
    debugf(uLog, "ConfigDSN failed due to SQLWriteDSNToIni failure for DSN value %v driver %v %v", quoted(sDsn),
           quoted(sDriver), err);
    return bRet = 0;
  }
  // Entries go in key order to the same ODBC_INI_FILE that getDsnKeys and getDsnValue read, which
  // is how a later connection string naming this data source picks them up.
  for (const auto& [sKey, sValue] : mapAttributes) {
    if (qm::Error err = SQLWritePrivateProfileString(uLog, sDsn.c_str(), sKey.c_str(), sValue.c_str(), ODBC_INI_FILE)) {
      debugf(uLog, "ConfigDSN failed due to SQLWritePrivateProfileString failure for DSN value %v %v %v", quoted(sDsn),
             pairForLog(sKey, sValue), err);
      return bRet = 0;
    }
  }
  return bRet = 1;
}

}  // namespace hubwire::odbc

// The data-source configuration exports. Plain C functions of the setup
// interface: the library's start-up is waited for, no exception leaves.
#define QM_CONFIG_DSN_API extern "C" __attribute__((visibility("default")))

namespace {

// The callers are C code, which an exception must not reach. Whatever is thrown becomes 0, the
// same answer as a failed request.
template <class F>
hubwire::odbc::BOOL callConfigDSN(F&& worker) noexcept {
  try {
    // Inside the try block, so that a start-up that throws is answered with 0 as well.
    qm::EnsureStarted();
    return worker();
  } catch (...) {
    return 0;
  }
}

}  // namespace

QM_CONFIG_DSN_API hubwire::odbc::BOOL ConfigDSN(hubwire::odbc::SQLHWND hwndParent, hubwire::odbc::WORD fRequest,
                                                const char* lpszDriver, const char* lpszAttributes) {
  // SQL_C_CHAR makes uniConfigDSN read the narrow pointers, so the wide ones can be null.
  return callConfigDSN([&] {
    return hubwire::odbc::uniConfigDSN(hubwire::odbc::SQL_C_CHAR, hwndParent, fRequest, lpszDriver, lpszAttributes,
                                       nullptr, nullptr);
  });
}
QM_CONFIG_DSN_API hubwire::odbc::BOOL HwConfigDSN(hubwire::odbc::SQLHWND hwndParent, hubwire::odbc::WORD fRequest,
                                                  const char* lpszDriver, const char* lpszAttributes) {
  // Goes through the export above, so both names share its start-up wait and exception barrier.
  return ConfigDSN(hwndParent, fRequest, lpszDriver, lpszAttributes);
}
QM_CONFIG_DSN_API hubwire::odbc::BOOL ConfigDSNW(hubwire::odbc::SQLHWND hwndParent, hubwire::odbc::WORD fRequest,
                                                 const hubwire::odbc::SQLWCHAR* lpszDriver,
                                                 const hubwire::odbc::SQLWCHAR* lpszAttributes) {
  // The mirror image of ConfigDSN: SQL_C_WCHAR selects the wide pointers and the narrow ones are
  // null.
  return callConfigDSN([&] {
    return hubwire::odbc::uniConfigDSN(hubwire::odbc::SQL_C_WCHAR, hwndParent, fRequest, nullptr, nullptr, lpszDriver,
                                       lpszAttributes);
  });
}
QM_CONFIG_DSN_API hubwire::odbc::BOOL HwConfigDSNW(hubwire::odbc::SQLHWND hwndParent, hubwire::odbc::WORD fRequest,
                                                   const hubwire::odbc::SQLWCHAR* lpszDriver,
                                                   const hubwire::odbc::SQLWCHAR* lpszAttributes) {
  return ConfigDSNW(hwndParent, fRequest, lpszDriver, lpszAttributes);
}
