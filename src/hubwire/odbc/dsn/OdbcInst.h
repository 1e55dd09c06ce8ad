// The driver's side of the ODBC installer library: data-source entries of
// "odbc.ini" are read and written only through the installer of the driver
// manager's installation (libodbcinst), loaded at run time on the first call
// that needs it, at most once per process. A failed load is remembered and
// given to every later caller; a change of ODBCINSTLIB after the first
// attempt has no effect.
//
// Each operation takes the log bits first, loads, and answers the load's
// error without calling the installer when that fails; otherwise it calls
// the installer (OdbcInstOther.h) and writes its answer to a DEBUG line. An
// installer answer of FALSE is not an error.
//
// Data-source configuration (ConfigDSN, ConfigDSNW, HwConfigDSN,
// HwConfigDSNW) is the setup entry the driver manager's installer calls to
// add, change or remove a data source of this driver.
#pragma once

#include <cstdint>
#include <string>

#include "hubwire/odbc/types/OdbcTypes.h"
#include "platform/Error.h"

namespace hubwire::odbc {

// The file every profile-string call names.
inline constexpr const char* ODBC_INI_FILE = "odbc.ini";
// The library loaded when ODBCINSTLIB is unset or empty, and the versioned
// name tried when that one cannot be opened (distributions ship the
// unversioned name only with their development packages).
inline constexpr const char* ODBCINST_DEFAULT_LIBRARY = "libodbcinst.so";
inline constexpr const char* ODBCINST_VERSIONED_LIBRARY = "libodbcinst.so.2";

// Loads the installer library once: none when it is loaded; entry 295 (the
// library cannot be opened) or 296 (a function is missing) otherwise, the
// same error for every later call.
qm::Error loadOdbcInstLibrary(std::uint64_t uLog);

qm::Error SQLGetConfigMode(std::uint64_t uLog, UWORD* puConfigMode);
// The installer's count of bytes placed in the buffer (0 on a load error).
struct ProfileString {
  int nCount = 0;
  qm::Error err;
};
ProfileString SQLGetPrivateProfileString(std::uint64_t uLog, const char* lpszSection, const char* lpszEntry,
                                         const char* lpszDefault, char* lpszRetBuffer, int cbRetBuffer,
                                         const char* lpszFilename);
qm::Error SQLValidDSN(std::uint64_t uLog, const char* lpszDSN);
qm::Error SQLWriteDSNToIni(std::uint64_t uLog, const char* lpszDSN, const char* lpszDriver);
qm::Error SQLWritePrivateProfileString(std::uint64_t uLog, const char* lpszSection, const char* lpszEntry,
                                       const char* lpszString, const char* lpszFilename);
// Removes the data source and its entries (the installer's
// SQLRemoveDSNFromIni); an installer without that function is an error.
qm::Error SQLRemoveDSNFromIni(std::uint64_t uLog, const char* lpszDSN);

// The worker of the four data-source configuration exports: TRUE (1) when
// the data source was written (or removed), FALSE (0) otherwise; the reason
// goes to DEBUG lines only.
BOOL uniConfigDSN(SQLSMALLINT ApiTargetType, SQLHWND hwndParent, WORD fRequest, const char* lpszDriver,
                  const char* lpszAttributes, const SQLWCHAR* lpszDriverW, const SQLWCHAR* lpszAttributesW);

// Configuration requests.
inline constexpr WORD ODBC_ADD_DSN = 1;
inline constexpr WORD ODBC_CONFIG_DSN = 2;
inline constexpr WORD ODBC_REMOVE_DSN = 3;

}  // namespace hubwire::odbc
