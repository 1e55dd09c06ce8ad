// The C layer of the ODBC installer library (libodbcinst of the driver
// manager's installation), loaded at run time. loadOdbcInstLibrary opens the
// library and resolves the five installer functions the driver uses into
// function pointers; the library exports forwarding functions under the
// installer's own names (OdbcInstOther.c), which call through those
// pointers. The declarations are written from the installer's documented C
// signatures (BOOL a 32-bit int, UWORD unsigned 16-bit).
//
// The exports here are plain C functions: they do not wait for the
// library's start-up. The driver's own calls go through OdbcInst.h, which
// loads once under a lock and remembers a failure.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Results of loadOdbcInstLibrary.
#define QM_ODBCINST_LOADED 1          // opened, all five functions found
#define QM_ODBCINST_OPEN_FAILED 2     // the library could not be opened
#define QM_ODBCINST_MISSING_SYMBOL 3  // opened, at least one function missing

// Opens the library (lazy binding) and resolves the five functions, each
// lookup made even when an earlier one failed. The library is never closed.
int loadOdbcInstLibrary(const char* pcLibraryName);

// The installer's functions, forwarded unchanged. Called before a load, or
// for a function the load left unresolved, they call nothing and answer
// FALSE (0), or 0 bytes with an empty text in the result buffer.
int SQLGetConfigMode(unsigned short* pwConfigMode);
int SQLGetPrivateProfileString(const char* lpszSection, const char* lpszEntry, const char* lpszDefault,
                               char* lpszRetBuffer, int cbRetBuffer, const char* lpszFilename);
int SQLValidDSN(const char* lpszDSN);
int SQLWriteDSNToIni(const char* lpszDSN, const char* lpszDriver);
int SQLWritePrivateProfileString(const char* lpszSection, const char* lpszEntry, const char* lpszString,
                                 const char* lpszFilename);

// Not exported: the installer's SQLRemoveDSNFromIni, resolved by the same
// load when the library has it (it does not count towards the result).
// -1 when it is unresolved, else the installer's answer.
int qmOdbcInstRemoveDSNFromIni(const char* lpszDSN);
// Not exported: the dynamic loader's text for the last failed open or
// lookup of loadOdbcInstLibrary ("" when none).
const char* qmOdbcInstLastError(void);

#ifdef __cplusplus
}
#endif
