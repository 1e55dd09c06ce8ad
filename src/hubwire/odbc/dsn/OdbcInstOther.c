/* The C layer of the ODBC installer library: open it, resolve its five
 * functions, and forward calls made under the installer's names. */
#include "hubwire/odbc/dsn/OdbcInstOther.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>

#define QM_EXPORT __attribute__((visibility("default")))

typedef int (*PfnSQLGetConfigMode)(unsigned short*);
typedef int (*PfnSQLGetPrivateProfileString)(const char*, const char*, const char*, char*, int, const char*);
typedef int (*PfnSQLValidDSN)(const char*);
typedef int (*PfnSQLWriteDSNToIni)(const char*, const char*);
typedef int (*PfnSQLWritePrivateProfileString)(const char*, const char*, const char*, const char*);
typedef int (*PfnSQLRemoveDSNFromIni)(const char*);

/* Null until the library has been opened; written by a load, read by every
 * forwarding call (atomically: an application may call both at once). */
static PfnSQLGetConfigMode pSQLGetConfigMode;
static PfnSQLGetPrivateProfileString pSQLGetPrivateProfileString;
static PfnSQLValidDSN pSQLValidDSN;
static PfnSQLWriteDSNToIni pSQLWriteDSNToIni;
static PfnSQLWritePrivateProfileString pSQLWritePrivateProfileString;
static PfnSQLRemoveDSNFromIni pSQLRemoveDSNFromIni;

static char g_acLastError[512];

#define QM_LOAD(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define QM_STORE(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)

static void rememberError(const char* pcWhat) {
  snprintf(g_acLastError, sizeof g_acLastError, "%s", pcWhat != NULL ? pcWhat : "");
}

/* The address of one function of the library, or null. A name that leads
 * back into this library (a path naming the driver itself, say) counts as
 * missing: calling it would forward to itself. */
static void* lookUp(void* pLib, const char* pcName, void* pOwn) {
  dlerror();
  void* p = dlsym(pLib, pcName);
  if (p == NULL) {
    const char* pcErr = dlerror();
    rememberError(pcErr != NULL ? pcErr : pcName);
    return NULL;
  }
  if (p == pOwn) {
    rememberError("the library names the driver's own installer functions");
    return NULL;
  }
  return p;
}

QM_EXPORT int loadOdbcInstLibrary(const char* pcLibraryName) {
  if (pcLibraryName == NULL) {
    rememberError("no library name");
    return QM_ODBCINST_OPEN_FAILED;
  }
  dlerror();
  void* pLib = dlopen(pcLibraryName, RTLD_LAZY);
  if (pLib == NULL) {
    rememberError(dlerror());
    return QM_ODBCINST_OPEN_FAILED;
  }
  rememberError("");
  /* The function-pointer casts go through an object pointer, as dlsym's own
   * interface does. */
  PfnSQLGetConfigMode a = (PfnSQLGetConfigMode)lookUp(pLib, "SQLGetConfigMode", (void*)&SQLGetConfigMode);
  PfnSQLGetPrivateProfileString b = (PfnSQLGetPrivateProfileString)lookUp(
      pLib, "SQLGetPrivateProfileString", (void*)&SQLGetPrivateProfileString);
  PfnSQLValidDSN c = (PfnSQLValidDSN)lookUp(pLib, "SQLValidDSN", (void*)&SQLValidDSN);
  PfnSQLWriteDSNToIni d = (PfnSQLWriteDSNToIni)lookUp(pLib, "SQLWriteDSNToIni", (void*)&SQLWriteDSNToIni);
  PfnSQLWritePrivateProfileString e = (PfnSQLWritePrivateProfileString)lookUp(
      pLib, "SQLWritePrivateProfileString", (void*)&SQLWritePrivateProfileString);
  QM_STORE(pSQLGetConfigMode, a);
  QM_STORE(pSQLGetPrivateProfileString, b);
  QM_STORE(pSQLValidDSN, c);
  QM_STORE(pSQLWriteDSNToIni, d);
  QM_STORE(pSQLWritePrivateProfileString, e);
  const int bAll = a != NULL && b != NULL && c != NULL && d != NULL && e != NULL;
  /* Optional: answers remove requests of the data-source configuration. */
  dlerror();
  QM_STORE(pSQLRemoveDSNFromIni, (PfnSQLRemoveDSNFromIni)dlsym(pLib, "SQLRemoveDSNFromIni"));
  dlerror();
  return bAll ? QM_ODBCINST_LOADED : QM_ODBCINST_MISSING_SYMBOL;
}

QM_EXPORT int SQLGetConfigMode(unsigned short* pwConfigMode) {
  PfnSQLGetConfigMode p = QM_LOAD(pSQLGetConfigMode);
  return p != NULL ? p(pwConfigMode) : 0;
}

QM_EXPORT int SQLGetPrivateProfileString(const char* lpszSection, const char* lpszEntry, const char* lpszDefault,
                                         char* lpszRetBuffer, int cbRetBuffer, const char* lpszFilename) {
  PfnSQLGetPrivateProfileString p = QM_LOAD(pSQLGetPrivateProfileString);
  if (p != NULL) return p(lpszSection, lpszEntry, lpszDefault, lpszRetBuffer, cbRetBuffer, lpszFilename);
  if (lpszRetBuffer != NULL && cbRetBuffer > 0) lpszRetBuffer[0] = '\0';
  return 0;
}

QM_EXPORT int SQLValidDSN(const char* lpszDSN) {
  PfnSQLValidDSN p = QM_LOAD(pSQLValidDSN);
  return p != NULL ? p(lpszDSN) : 0;
}

QM_EXPORT int SQLWriteDSNToIni(const char* lpszDSN, const char* lpszDriver) {
  PfnSQLWriteDSNToIni p = QM_LOAD(pSQLWriteDSNToIni);
  return p != NULL ? p(lpszDSN, lpszDriver) : 0;
}

QM_EXPORT int SQLWritePrivateProfileString(const char* lpszSection, const char* lpszEntry, const char* lpszString,
                                           const char* lpszFilename) {
  PfnSQLWritePrivateProfileString p = QM_LOAD(pSQLWritePrivateProfileString);
  return p != NULL ? p(lpszSection, lpszEntry, lpszString, lpszFilename) : 0;
}

int qmOdbcInstRemoveDSNFromIni(const char* lpszDSN) {
  PfnSQLRemoveDSNFromIni p = QM_LOAD(pSQLRemoveDSNFromIni);
  return p != NULL ? p(lpszDSN) : -1;
}

const char* qmOdbcInstLastError(void) { return g_acLastError; }
