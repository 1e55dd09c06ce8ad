/* Bad and unusual arguments against what the application ends up with,
 * once through unixODBC's driver manager and once on the driver's own HwSQL
 * entry points (loaded directly: the manager answers some of them itself),
 * against the simulated server:
 *   - a NULL read without a length/indicator (bound column, SQLGetData)
 *     answers 22002 and leaves the buffer as it was; the fetch of that row
 *     answers SQL_ERROR (its status SQL_ROW_ERROR) with the row's other
 *     bound columns written;
 *   - a number, date or timestamp whose whole part does not fit a character
 *     or binary buffer answers 22003 with nothing written; only a fraction
 *     is cut (01004), and SQLGetData's pieces join to the value;
 *   - date, time, timestamp and interval parameters with a field out of
 *     range (22008, 22015), numbers their SQL type cannot hold (22003),
 *     length/indicators the driver does not serve (07S01, HY090) and a C
 *     type execution cannot read (HY003) are refused before anything is
 *     sent: the row is not in the table; the fraction sent is the
 *     nanoseconds' microseconds;
 *   - calls that would answer success having done nothing: SQLColAttribute
 *     of an unknown field (HY091), SQLSetDescField of the implementation row
 *     descriptor's count (HY016), SQLNativeSql with a bad length or no text
 *     (HY090, HY009), negative output capacities (HY090) and an unknown
 *     completion (HY110) of SQLDriverConnect, which then does not connect,
 *     SQLGetTypeInfo and SQLBindParameter of an unknown SQL type (HY004),
 *     SQLEndTran of an environment with an unknown completion (HY012).
 *   odbcargs <driver name> <driver library>
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD.
 * Exit 0: all checks passed; 1: a check failed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "odbccheck.h"

/* The calls, through the manager or straight into the driver. */
typedef struct {
  /* Besides labelling messages, this name is compared with "manager" where the two sides are
     expected to answer differently: the bind without buffer or indicator in parameters, and the
     dead-connection check in nothingDone. */
  const char *name; /* "manager" or "driver" */
  /* Both sides work on the same server, so the suffix keeps their CREATE TABLE statements apart:
     the manager makes qa_nm, the driver qa_nd. */
  const char *suffix; /* of the tables each side makes */
  /* Each pointer has the signature of the ODBC function it stands for, so one set of checks runs
     unchanged whichever side filled the table. */
  SQLRETURN (*allocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
  SQLRETURN (*freeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*setEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*driverConnect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *,
                             SQLUSMALLINT);
  SQLRETURN (*disconnect)(SQLHDBC);
  SQLRETURN (*getConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*endTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  SQLRETURN (*execDirect)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*freeStmt)(SQLHSTMT, SQLUSMALLINT);
  SQLRETURN (*bindCol)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
  SQLRETURN (*bindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT,
                             SQLPOINTER, SQLLEN, SQLLEN *);
  SQLRETURN (*fetch)(SQLHSTMT);
  SQLRETURN (*getData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
  SQLRETURN (*setStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*getStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*colAttribute)(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT *, SQLLEN *);
  SQLRETURN (*colAttributeW)(SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT *,
                             SQLLEN *);
  SQLRETURN (*describeCol)(SQLHSTMT, SQLUSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *, SQLSMALLINT *, SQLULEN *,
                           SQLSMALLINT *, SQLSMALLINT *);
  SQLRETURN (*setDescField)(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*getDescField)(SQLHDESC, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*nativeSql)(SQLHDBC, SQLCHAR *, SQLINTEGER, SQLCHAR *, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*nativeSqlW)(SQLHDBC, SQLWCHAR *, SQLINTEGER, SQLWCHAR *, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*getTypeInfo)(SQLHSTMT, SQLSMALLINT);
  /* Reads diagnostic records on the same side as the calls. A handle made by one side means
     nothing to the other, so the two must not be mixed. */
  DiagRecCall diagRec;
  /* Kept after open_ because nothingDone connects with it again, on fresh handles, to prove that a
     bad argument alone makes the call fail. */
  char conn[1024];
  SQLHENV env;
  SQLHDBC dbc;
} Api;

/* Fills the table with the functions this program is linked against. The connection string is
   built with the driver's name, by which the manager finds the driver. */
static void managerApi(Api *a, const char *driver) {
  memset(a, 0, sizeof *a);
  a->name = "manager", a->suffix = "m";
  a->allocHandle = SQLAllocHandle, a->freeHandle = SQLFreeHandle, a->setEnvAttr = SQLSetEnvAttr;
  a->driverConnect = SQLDriverConnect, a->disconnect = SQLDisconnect, a->getConnectAttr = SQLGetConnectAttr;
  a->endTran = SQLEndTran, a->execDirect = SQLExecDirect, a->freeStmt = SQLFreeStmt, a->bindCol = SQLBindCol;
  a->bindParameter = SQLBindParameter, a->fetch = SQLFetch, a->getData = SQLGetData;
  a->setStmtAttr = SQLSetStmtAttr, a->getStmtAttr = SQLGetStmtAttr, a->colAttribute = SQLColAttribute;
  a->colAttributeW = SQLColAttributeW, a->describeCol = SQLDescribeCol, a->setDescField = SQLSetDescField;
  a->getDescField = SQLGetDescField, a->nativeSql = SQLNativeSql, a->nativeSqlW = SQLNativeSqlW;
  a->getTypeInfo = SQLGetTypeInfo, a->diagRec = SQLGetDiagRec;
  serverConnectionString(a->conn, sizeof a->conn, driver);
}

/* Fills the table from the loaded library and returns 0 at the first entry point that is missing.
   The table is then only partly filled and must not be used; main leaves it out of its count. */
static int driverApi(Api *a, void *so) {
  memset(a, 0, sizeof *a);
  a->name = "driver", a->suffix = "d";
/* SYM(fetch, "Fetch") looks up "HwSQLFetch", the two literals being joined at compile time, so
   name must be a string literal. The store goes through a void ** because ISO C defines no
   conversion from an object pointer to a function pointer. The return leaves driverApi itself, not
   just the macro. */
#define SYM(field, name)                              \
  do {                                                \
    *(void **)(&a->field) = dlsym(so, "HwSQL" name);  \
    CHECK(a->field != NULL, "HwSQL%s is missing", name); \
    if (a->field == NULL) return 0;                   \
  } while (0)
  SYM(allocHandle, "AllocHandle"); SYM(freeHandle, "FreeHandle"); SYM(setEnvAttr, "SetEnvAttr");
  SYM(driverConnect, "DriverConnect"); SYM(disconnect, "Disconnect"); SYM(getConnectAttr, "GetConnectAttr");
  SYM(endTran, "EndTran"); SYM(execDirect, "ExecDirect"); SYM(freeStmt, "FreeStmt"); SYM(bindCol, "BindCol");
  SYM(bindParameter, "BindParameter"); SYM(fetch, "Fetch"); SYM(getData, "GetData");
  SYM(setStmtAttr, "SetStmtAttr"); SYM(getStmtAttr, "GetStmtAttr"); SYM(colAttribute, "ColAttribute");
  SYM(colAttributeW, "ColAttributeW"); SYM(describeCol, "DescribeCol"); SYM(setDescField, "SetDescField");
  SYM(getDescField, "GetDescField"); SYM(nativeSql, "NativeSql"); SYM(nativeSqlW, "NativeSqlW");
  SYM(getTypeInfo, "GetTypeInfo"); SYM(diagRec, "GetDiagRec");
#undef SYM
  /* No driver name is passed here: the library is already loaded, and no manager has to find it. */
  serverConnectionString(a->conn, sizeof a->conn, NULL);
  return 1;
}

/* The first record of a handle as this side gives it. */
static Diag apiDiag(const Api *a, SQLSMALLINT type, SQLHANDLE h) { return diagLineBy(a->diagRec, type, h); }

/* Makes the environment and the connection that the later checks share, and answers whether they
   can run. The ODBC version has to be set before a connection handle is allocated from the
   environment, so the order of these calls matters. */
static int open_(Api *a) {
  a->allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &a->env);
  a->setEnvAttr(a->env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  a->allocHandle(SQL_HANDLE_DBC, a->env, &a->dbc);
  SQLRETURN rc = a->driverConnect(a->dbc, NULL, (SQLCHAR *)a->conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  /* Read straight after the connect, since a further call on the same handle would replace its
     diagnostic records. */
  Diag d = apiDiag(a, SQL_HANDLE_DBC, a->dbc);
  CHECK(SQL_SUCCEEDED(rc), "%s: connect: %d [%s] %s", a->name, rc, d.state, d.msg);
  return SQL_SUCCEEDED(rc);
}

/* Undoes open_ from the inside out: a connection must be disconnected before its handle is freed,
   and the environment can go only once it has no connections left. */
static void close_(Api *a) {
  a->disconnect(a->dbc);
  a->freeHandle(SQL_HANDLE_DBC, a->dbc);
  a->freeHandle(SQL_HANDLE_ENV, a->env);
}

/* A new statement on the side's open connection, or the null handle if allocation fails. The
   caller frees it. */
static SQLHSTMT stmt(const Api *a) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  a->allocHandle(SQL_HANDLE_STMT, a->dbc, &h);
  return h;
}

/* Runs SQL (its table name with %s for the side's suffix) that must succeed;
 * the result is closed. */
static void run(const Api *a, SQLHSTMT h, const char *fmt) {
  char sql[1024];
  /* The suffix is the one argument given to the format, so fmt must hold exactly one %s and double
     any other percent sign. */
  snprintf(sql, sizeof sql, fmt, a->suffix);
  SQLRETURN rc = a->execDirect(h, (SQLCHAR *)sql, SQL_NTS);
  /* Taken before the SQL_CLOSE below, which would clear the records of a failed execute. */
  Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
  CHECK(SQL_SUCCEEDED(rc), "%s: %s: %d [%s] %s", a->name, sql, rc, d.state, d.msg);
  a->freeStmt(h, SQL_CLOSE);
}

/* The first column of the first row of a query as text ("<null>" for NULL,
 * "<failed>" when the query fails). */
static void queryText(const Api *a, const char *fmt, long k, char *out, size_t size) {
  char sql[512];
  /* The suffix comes first and the key second, so fmt must use %s and then %ld, in that order. */
  snprintf(sql, sizeof sql, fmt, a->suffix, k);
  /* A statement of its own leaves the caller's cursor, bindings and parameters as they were;
     parameters calls this between its own executes. */
  SQLHSTMT h = stmt(a);
  SQLLEN ind = 0;
  /* Set beforehand, so the marker is still there when the execute or the fetch fails and the chain
     below stops early. */
  snprintf(out, size, "<failed>");
  /* The order of the tests matters: ind means something only after a read that succeeded. A NULL
     writes no text into out, which would otherwise still say "<failed>", hence the separate
     marker. */
  if (SQL_SUCCEEDED(a->execDirect(h, (SQLCHAR *)sql, SQL_NTS)) && SQL_SUCCEEDED(a->fetch(h)) &&
      SQL_SUCCEEDED(a->getData(h, 1, SQL_C_CHAR, out, (SQLLEN)size, &ind)) && ind == SQL_NULL_DATA)
    snprintf(out, size, "<null>");
  a->freeHandle(SQL_HANDLE_STMT, h);
}

/* ---- a NULL without a length/indicator ---- */

static void nullWithoutIndicator(const Api *a) {
  SQLHSTMT h = stmt(a);
  run(a, h, "CREATE TABLE qa_n%s (k INTEGER, n INTEGER, v VARCHAR(10), d DECIMAL(9,2), ts TIMESTAMP(6))");
  run(a, h, "INSERT INTO qa_n%s VALUES (1, 123456, 'abc', 1.5, '2024-01-01 00:00:00')");
  run(a, h, "INSERT INTO qa_n%s VALUES (2, NULL, NULL, NULL, NULL)");
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT n, v FROM qa_n%s ORDER BY k", a->suffix);
  SQLINTEGER n = 0;
  char v[16];
  SQLLEN vInd = 0;
  /* 77 is neither a row count nor a status expected here, so a fetch that never writes these two
     variables cannot pass for one that did. */
  SQLULEN fetched = 77;
  SQLUSMALLINT status = 77;
  a->setStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  a->setStmtAttr(h, SQL_ATTR_ROW_STATUS_PTR, &status, 0);
  CHECK(a->execDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS, "%s: select", a->name);
  /* The missing indicator is the point of this bind. The second column has one, so the same row
     shows both how a NULL is refused and how it is reported. */
  a->bindCol(h, 1, SQL_C_SLONG, &n, 0, NULL);
  a->bindCol(h, 2, SQL_C_CHAR, v, sizeof v, &vInd);
  SQLRETURN rc = a->fetch(h);
  CHECK(rc == SQL_SUCCESS && n == 123456 && vInd == 3 && status == SQL_ROW_SUCCESS,
        "%s: the first row: %d %d %ld %u", a->name, rc, (int)n, (long)vInd, (unsigned)status);
  /* The second row, where both columns are NULL. */
  rc = a->fetch(h);
  Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
  /* The NULL is refused; the bound buffer still holds the first row's value
   * and the application is told so; the other column is written. */
  CHECK(rc == SQL_ERROR && strcmp(d.state, "22002") == 0, "%s: the row of NULLs, column 1 without indicator: %d [%s] %s",
        a->name, rc, d.state, d.msg);
  /* n keeping 123456 from the first row shows that the refused column was not touched, while vInd
     going from 3 to SQL_NULL_DATA shows that the column after it was still processed. */
  CHECK(n == 123456 && vInd == SQL_NULL_DATA, "%s: the buffers after the refused row: %d %ld", a->name, (int)n,
        (long)vInd);
  /* The refused row still counts as fetched: the count is 1, not 0, and the status array tells
     that it went wrong. */
  CHECK(fetched == 1 && status == SQL_ROW_ERROR, "%s: rows fetched %lu, status %u", a->name, (unsigned long)fetched,
        (unsigned)status);
  /* An error on one row must not leave the cursor stuck on it: the next fetch moves past it and
     finds the end. */
  CHECK(a->fetch(h) == SQL_NO_DATA, "%s: the end after the refused row", a->name);
  a->freeStmt(h, SQL_CLOSE);
  /* Needed for the next query: its row has a NULL in column 1 too, so with n still bound without
     an indicator the fetch itself would answer 22002 before SQLGetData was tried. */
  a->freeStmt(h, SQL_UNBIND);
  /* The statement is used again below, and these pointers would otherwise go on being written at
     each fetch. */
  a->setStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, NULL, 0);
  a->setStmtAttr(h, SQL_ATTR_ROW_STATUS_PTR, NULL, 0);

  /* SQLGetData of each NULL column into each C type, without indicator. */
  snprintf(sql, sizeof sql, "SELECT n, v, d, ts FROM qa_n%s WHERE k = 2", a->suffix);
  CHECK(a->execDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS && a->fetch(h) == SQL_SUCCESS, "%s: the NULL row",
        a->name);
  static const SQLSMALLINT types[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_SLONG, SQL_C_DOUBLE, SQL_C_BINARY,
                                      SQL_C_TYPE_TIMESTAMP, SQL_C_DEFAULT};
  int refused = 0, cases = 0;
  for (SQLUSMALLINT col = 1; col <= 4; ++col) {
    for (size_t t = 0; t < sizeof types / sizeof types[0]; ++t) {
      unsigned char buf[32];
      /* A filler that is neither zero nor text, so that a stray terminator, a zeroed number or a
         copied character all show up as a change. */
      memset(buf, 0xee, sizeof buf);
      /* The same column is asked for once per C type. That works only if a refused read does not
         use the column up: an answer of SQL_NO_DATA from the second type on would fail the check. */
      rc = a->getData(h, col, types[t], buf, sizeof buf, NULL);
      d = apiDiag(a, SQL_HANDLE_STMT, h);
      int untouched = 1;
      /* One changed byte anywhere clears the flag for good, including bytes past what the C type
         would need. */
      for (size_t i = 0; i < sizeof buf; ++i) untouched &= buf[i] == 0xee;
      ++cases;
      if (rc == SQL_ERROR && strcmp(d.state, "22002") == 0 && untouched) ++refused;
      else CHECK(0, "%s: SQLGetData column %u C type %d of NULL without indicator: %d [%s]", a->name, col, types[t], rc,
                 d.state);
    }
  }
  /* 4 columns by 7 C types make 28 reads, and all of them have to be refused. */
  CHECK(refused == cases, "%s: %d of %d NULL reads refused", a->name, refused, cases);
  /* With an indicator the same NULLs read fine. */
  SQLLEN ind = 0;
  char buf[16];
  /* This goes back to column 2 after column 4 was read, so it also relies on columns being
     readable in any order. */
  CHECK(a->getData(h, 2, SQL_C_CHAR, buf, sizeof buf, &ind) == SQL_SUCCESS && ind == SQL_NULL_DATA,
        "%s: a NULL with an indicator", a->name);
  a->freeHandle(SQL_HANDLE_STMT, h);
}

/* ---- numbers, dates and timestamps into character buffers ---- */

static void numbersIntoText(const Api *a) {
  SQLHSTMT h = stmt(a);
  run(a, h,
      "CREATE TABLE qa_t%s (i INTEGER, d DECIMAL(9,3), m DECIMAL(9,1), dt DATE, ts TIMESTAMP(6), b BIGINT, "
      "v VARCHAR(20))");
  run(a, h,
      "INSERT INTO qa_t%s VALUES (123456, 12.345, -12.5, '2024-02-29', '2024-02-29 13:05:09.123456', "
      "-9000000000, 'abcdefghij')");
  /* Buffer sizes are in bytes and include the terminator, which takes one byte for SQL_C_CHAR and
     two for SQL_C_WCHAR. "123456" thus needs 7 bytes, or 14 as wide text. The cases sit on both
     sides of such limits: -9000000000 has 11 characters, so 11 bytes are refused and 12 suffice. */
  static const struct {
    SQLUSMALLINT col;
    SQLSMALLINT ctype;
    SQLLEN buffer;
    SQLRETURN rc;
    const char *state; /* of a refusal or a warning */
    /* For example, 12.345 in 5 bytes leaves room for four characters, "12.3"; in 8 bytes of wide
       text for three, "12."; in 2 bytes for one, which would lose a whole digit, so it is refused.
       A timestamp may lose its fraction but not its seconds: 19 characters and the terminator make
       20 bytes. */
    const char *text;  /* what the buffer holds after it (NULL: untouched) */
  } cases[] = {
      {1, SQL_C_CHAR, 3, SQL_ERROR, "22003", NULL},
      {1, SQL_C_CHAR, 6, SQL_ERROR, "22003", NULL},
      {1, SQL_C_CHAR, 7, SQL_SUCCESS, "", "123456"},
      {1, SQL_C_WCHAR, 8, SQL_ERROR, "22003", NULL},
      {1, SQL_C_WCHAR, 14, SQL_SUCCESS, "", "123456"},
      {1, SQL_C_BINARY, 3, SQL_ERROR, "22003", NULL},
      {2, SQL_C_CHAR, 2, SQL_ERROR, "22003", NULL},
      {2, SQL_C_CHAR, 3, SQL_SUCCESS_WITH_INFO, "01004", "12"},
      {2, SQL_C_CHAR, 5, SQL_SUCCESS_WITH_INFO, "01004", "12.3"},
      {2, SQL_C_WCHAR, 8, SQL_SUCCESS_WITH_INFO, "01004", "12."},
      {3, SQL_C_CHAR, 3, SQL_ERROR, "22003", NULL},
      {3, SQL_C_CHAR, 4, SQL_SUCCESS_WITH_INFO, "01004", "-12"},
      {4, SQL_C_CHAR, 10, SQL_ERROR, "22003", NULL},
      {4, SQL_C_CHAR, 11, SQL_SUCCESS, "", "2024-02-29"},
      {5, SQL_C_CHAR, 19, SQL_ERROR, "22003", NULL},
      {5, SQL_C_CHAR, 20, SQL_SUCCESS_WITH_INFO, "01004", "2024-02-29 13:05:09"},
      {5, SQL_C_WCHAR, 40, SQL_SUCCESS_WITH_INFO, "01004", "2024-02-29 13:05:09"},
      {6, SQL_C_CHAR, 11, SQL_ERROR, "22003", NULL},
      {6, SQL_C_CHAR, 12, SQL_SUCCESS, "", "-9000000000"},
      /* A text is cut anywhere. */
      {7, SQL_C_CHAR, 3, SQL_SUCCESS_WITH_INFO, "01004", "ab"},
  };
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT i, d, m, dt, ts, b, v FROM qa_t%s", a->suffix);
  /* Each case runs twice, first through SQLGetData and then through a bound column, and both ways
     must give the same answer, state and text. */
  for (int bound = 0; bound <= 1; ++bound) {
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
      unsigned char buf[64];
      memset(buf, 0xee, sizeof buf);
      /* -7 is no length and no indicator value used here, so it cannot be mistaken for an answer. */
      SQLLEN ind = -7;
      SQLRETURN rc;
      /* The query is run afresh for each case, as the single row has been fetched by the case
         before. */
      CHECK(a->execDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS, "%s: select", a->name);
      if (bound) {
        /* In the bound run the conversion happens inside the fetch, so its return code is the one
           to judge. In the other run the fetch must succeed and SQLGetData gives the answer. */
        a->bindCol(h, cases[c].col, cases[c].ctype, buf, cases[c].buffer, &ind);
        rc = a->fetch(h);
      } else {
        CHECK(a->fetch(h) == SQL_SUCCESS, "%s: fetch", a->name);
        rc = a->getData(h, cases[c].col, cases[c].ctype, buf, cases[c].buffer, &ind);
      }
      Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
      /* The text as the application reads it (wide units narrowed). */
      char got[64] = "";
      int untouched = 1;
      for (size_t i = 0; i < sizeof buf; ++i) untouched &= buf[i] == 0xee;
      if (cases[c].ctype == SQL_C_WCHAR) {
        /* Walks the buffer in two-byte units up to a zero unit and keeps the first byte of each,
           which is the character for ASCII text stored low byte first. got is terminated after
           every character. */
        for (size_t i = 0; i + 1 < sizeof buf && (buf[i] || buf[i + 1]) && i / 2 + 1 < sizeof got; i += 2)
          got[i / 2] = (char)buf[i], got[i / 2 + 1] = 0;
      } else {
        snprintf(got, sizeof got, "%s", (const char *)buf);
      }
      const char *how = bound ? "bound" : "SQLGetData";
      /* The state is compared only when the call did not answer plain SQL_SUCCESS, so the empty
         states in the table are never looked at. */
      CHECK(rc == cases[c].rc && (rc == SQL_SUCCESS || strcmp(d.state, cases[c].state) == 0),
            "%s %s: case %zu (column %u, C type %d, buffer %ld): %d [%s] %s", a->name, how, c, cases[c].col,
            cases[c].ctype, (long)cases[c].buffer, rc, d.state, d.msg);
      if (cases[c].text == NULL)
        CHECK(untouched, "%s %s: case %zu: the buffer was written: %s", a->name, how, c, got);
      else
        CHECK(strcmp(got, cases[c].text) == 0, "%s %s: case %zu: \"%s\", \"%s\" wanted", a->name, how, c, got,
              cases[c].text);
      a->freeStmt(h, SQL_CLOSE);
      /* buf and ind belong to this turn of the loop. A binding left behind would have the next
         fetch write to variables that no longer exist. */
      a->freeStmt(h, SQL_UNBIND);
    }
  }
  /* In pieces: the whole part first, then the fraction. */
  CHECK(a->execDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS && a->fetch(h) == SQL_SUCCESS, "%s: select",
        a->name);
  /* Three bytes hold two characters and the terminator, so 12.345 arrives as "12", ".3" and "45". */
  char joined[32] = "", piece[3];
  SQLLEN ind = 0;
  SQLRETURN rc;
  int pieces = 0;
  /* SQL_NO_DATA ends the loop before pieces is raised, so the call that finds nothing left is not
     counted. The limit of 10 stops a driver that would hand out the same piece for ever. */
  while ((rc = a->getData(h, 2, SQL_C_CHAR, piece, sizeof piece, &ind)) != SQL_NO_DATA && pieces++ < 10) {
    if (rc == SQL_ERROR) break;
    /* The bound is the room left in joined less the terminator, which strncat adds on top of its
       count. */
    strncat(joined, piece, sizeof joined - strlen(joined) - 1);
  }
  CHECK(strcmp(joined, "12.345") == 0 && pieces == 3, "%s: the decimal in %d pieces: %s", a->name, pieces, joined);
  a->freeHandle(SQL_HANDLE_STMT, h);
}

/* ---- parameters ---- */

typedef struct {
  const char *what;
  const char *column; /* the column the value goes into */
  SQLSMALLINT ctype, sqltype;
  /* All members start at the same address, so the loop in parameters can bind &v whatever the C
     type is. */
  union {
    SQL_TIMESTAMP_STRUCT ts;
    SQL_DATE_STRUCT d;
    SQL_TIME_STRUCT t;
    SQL_INTERVAL_STRUCT iv;
    SQL_NUMERIC_STRUCT num;
    double dbl;
    float flt;
    SQLINTEGER i;
    SQLBIGINT big;
  } v;
  /* Passed as the length/indicator of the bind. Cases that are not about it leave it at 0, which
     is no special value, and the C types used here have a fixed size. */
  SQLLEN ind;
  const char *state;  /* NULL: stored */
  const char *stored; /* the column's text once stored (NULL: not read back) */
} ParamCase;

/* The builders below share one pattern: clear the whole case, then set what differs. Fields not
   mentioned, such as ind, are therefore 0 or NULL. */
static ParamCase ts(const char *what, int y, int mo, int d, int h, int mi, int s, unsigned long f, const char *state,
                    const char *stored) {
  ParamCase c;
  memset(&c, 0, sizeof c);
  c.what = what, c.column = "ts", c.ctype = SQL_C_TYPE_TIMESTAMP, c.sqltype = SQL_TYPE_TIMESTAMP;
  /* The year is signed in the ODBC structure, unlike the other fields, so year -1 reaches the
     driver as -1. */
  c.v.ts.year = (SQLSMALLINT)y, c.v.ts.month = (SQLUSMALLINT)mo, c.v.ts.day = (SQLUSMALLINT)d;
  c.v.ts.hour = (SQLUSMALLINT)h, c.v.ts.minute = (SQLUSMALLINT)mi, c.v.ts.second = (SQLUSMALLINT)s;
  c.v.ts.fraction = (SQLUINTEGER)f;
  c.state = state, c.stored = stored;
  return c;
}

/* With stored left NULL, an accepted date is checked only by its row being there, not by its text. */
static ParamCase date(const char *what, int y, int mo, int d, const char *state) {
  ParamCase c;
  memset(&c, 0, sizeof c);
  c.what = what, c.column = "dt", c.ctype = SQL_C_TYPE_DATE, c.sqltype = SQL_TYPE_DATE;
  c.v.d.year = (SQLSMALLINT)y, c.v.d.month = (SQLUSMALLINT)mo, c.v.d.day = (SQLUSMALLINT)d;
  c.state = state;
  return c;
}

static ParamCase time_(const char *what, int h, int mi, int s, const char *state) {
  ParamCase c;
  memset(&c, 0, sizeof c);
  c.what = what, c.column = "tm", c.ctype = SQL_C_TYPE_TIME, c.sqltype = SQL_TYPE_TIME;
  c.v.t.hour = (SQLUSMALLINT)h, c.v.t.minute = (SQLUSMALLINT)mi, c.v.t.second = (SQLUSMALLINT)s;
  c.state = state;
  return c;
}

static ParamCase dbl(const char *what, double x, SQLSMALLINT sqltype, const char *state) {
  ParamCase c;
  memset(&c, 0, sizeof c);
  /* SQL_INTEGER goes into column i and the other numeric types into f. The refusal thus comes from
     the SQL type named at the bind, for example 1e39 as SQL_REAL, though f is a FLOAT column. */
  c.what = what, c.column = sqltype == SQL_INTEGER ? "i" : "f", c.ctype = SQL_C_DOUBLE, c.sqltype = sqltype;
  c.v.dbl = x;
  c.state = state;
  return c;
}

static ParamCase indicator(const char *what, SQLLEN ind, const char *state) {
  ParamCase c;
  memset(&c, 0, sizeof c);
  c.what = what, c.column = "i", c.ctype = SQL_C_SLONG, c.sqltype = SQL_INTEGER;
  /* A value that fits the column, so the indicator is the only thing that can get the parameter
     refused. */
  c.v.i = 7;
  c.ind = ind;
  c.state = state;
  return c;
}

static void parameters(const Api *a) {
  SQLHSTMT h = stmt(a);
  run(a, h, "CREATE TABLE qa_p%s (k INTEGER, ts TIMESTAMP(6), dt DATE, tm TIME(0), i INTEGER, f FLOAT)");
  /* The list below fills 40 of the 64 places. n is not checked against the size, so raise it when
     adding many cases. */
  ParamCase cases[64];
  size_t n = 0;
  /* The last three digits are dropped: 123456789 nanoseconds become .123456. */
  cases[n++] = ts("nanoseconds", 2024, 2, 29, 13, 5, 9, 123456789, NULL, "2024-02-29 13:05:09.123456");
  /* Rounding would carry this one into the next second, 13:05:10; the expected .999999 shows that
     the fraction is cut instead. */
  cases[n++] = ts("largest fraction", 2024, 2, 29, 13, 5, 9, 999999999, NULL, "2024-02-29 13:05:09.999999");
  /* The first value that is no longer a fraction of a second. The two after it go on up to the
     largest number the unsigned 32-bit field can hold. */
  cases[n++] = ts("fraction 10^9", 2024, 2, 29, 13, 5, 9, 1000000000, "22008", NULL);
  cases[n++] = ts("fraction 2*10^9", 2024, 2, 29, 13, 5, 9, 2000000000, "22008", NULL);
  cases[n++] = ts("fraction 2^32-1", 2024, 2, 29, 13, 5, 9, 4294967295ul, "22008", NULL);
  cases[n++] = ts("every field out of range", 2024, 13, 40, 25, 61, 61, 0, "22008", NULL);
  cases[n++] = ts("February 29 of 2023", 2023, 2, 29, 0, 0, 0, 0, "22008", NULL);
  /* A century is a leap year only when 400 divides it: 1900 and 2100 have no February 29, while
     2000 below has one and is stored. */
  cases[n++] = ts("February 29 of 1900", 1900, 2, 29, 0, 0, 0, 0, "22008", NULL);
  cases[n++] = ts("April 31", 2024, 4, 31, 0, 0, 0, 0, "22008", NULL);
  cases[n++] = ts("day 0", 2024, 4, 0, 0, 0, 0, 0, "22008", NULL);
  cases[n++] = ts("year 0", 0, 1, 1, 0, 0, 0, 0, "22008", NULL);
  cases[n++] = ts("year -1", -1, 1, 1, 0, 0, 0, 0, "22008", NULL);
  cases[n++] = ts("hour 24", 2024, 1, 1, 24, 0, 0, 0, "22008", NULL);
  cases[n++] = ts("minute 60", 2024, 1, 1, 0, 60, 0, 0, "22008", NULL);
  cases[n++] = ts("second 60", 2024, 1, 1, 0, 0, 60, 0, "22008", NULL);
  cases[n++] = ts("February 29 of 2000", 2000, 2, 29, 23, 59, 59, 0, NULL, "2000-02-29 23:59:59.000000");
  cases[n++] = date("DATE 0-0-0", 0, 0, 0, "22008");
  cases[n++] = date("DATE 2100-02-29", 2100, 2, 29, "22008");
  cases[n++] = date("DATE month 0", 2024, 0, 1, "22008");
  cases[n++] = date("DATE 9999-12-31", 9999, 12, 31, NULL);
  cases[n++] = time_("TIME 24:00:00", 24, 0, 0, "22008");
  cases[n++] = time_("TIME 12:60:00", 12, 60, 0, "22008");
  cases[n++] = time_("TIME 23:59:59", 23, 59, 59, NULL);
  cases[n++] = dbl("+Inf as SQL_INTEGER", INFINITY, SQL_INTEGER, "22003");
  cases[n++] = dbl("-Inf as SQL_DOUBLE", -INFINITY, SQL_DOUBLE, "22003");
  cases[n++] = dbl("NaN as SQL_FLOAT", NAN, SQL_FLOAT, "22003");
  cases[n++] = dbl("1e30 as SQL_INTEGER", 1e30, SQL_INTEGER, "22003");
  /* The first whole number past the range of a 32-bit integer; the case after it is the largest
     that still fits. */
  cases[n++] = dbl("2^31 as SQL_INTEGER", 2147483648.0, SQL_INTEGER, "22003");
  cases[n++] = dbl("2^31-1 as SQL_INTEGER", 2147483647.0, SQL_INTEGER, NULL);
  /* Only the whole part has to fit. With its fraction dropped the value is -2147483648, the
     smallest 32-bit integer, so it is accepted. */
  cases[n++] = dbl("-2^31 and a fraction as SQL_INTEGER", -2147483648.5, SQL_INTEGER, NULL);
  /* Larger than the largest single-precision value, about 3.4e38, though an ordinary double. */
  cases[n++] = dbl("1e39 as SQL_REAL", 1e39, SQL_REAL, "22003");
  cases[n++] = dbl("1e300 as SQL_DOUBLE", 1e300, SQL_DOUBLE, NULL);
  {
    /* The indicator is a plain 0 here. The builder is reused for its column and SQL type, and its
       value 7 is replaced by one too large for a 32-bit integer. */
    ParamCase c = indicator("SQLBIGINT 2^40 as SQL_INTEGER", 0, "22003");
    c.ctype = SQL_C_SBIGINT, c.v.big = (SQLBIGINT)1 << 40;
    cases[n++] = c;
    ParamCase c2 = indicator("NUMERIC 12345678901 as SQL_INTEGER", 0, "22003");
    /* In SQL_NUMERIC_STRUCT a sign of 1 means positive. The scale stays 0, so the digits are a
       whole number. */
    c2.ctype = SQL_C_NUMERIC, c2.v.num.sign = 1, c2.v.num.precision = 11;
    unsigned long long u = 12345678901ull;
    /* val holds the number as an integer with its lowest byte first: 12345678901 is 0x2DFDC1C35,
       stored as 35 1C DC DF 02 and then zeros. Shifting the number gives this order on any
       machine. */
    for (int i = 0; i < 8; ++i) c2.v.num.val[i] = (SQLCHAR)(u >> (8 * i));
    cases[n++] = c2;
  }
  cases[n++] = indicator("SQL_DEFAULT_PARAM", SQL_DEFAULT_PARAM, "07S01");
  cases[n++] = indicator("SQL_COLUMN_IGNORE", SQL_COLUMN_IGNORE, "HY090");
  cases[n++] = indicator("SQL_NO_TOTAL", SQL_NO_TOTAL, "HY090");
  cases[n++] = indicator("indicator -7", -7, "HY090");
  /* Indicators of -100 and below announce data at execution with a length, so -99 is the nearest
     value that must not be taken for one of those. */
  cases[n++] = indicator("indicator -99", -99, "HY090");
  /* An integer has a fixed size, so a string length marker says nothing about it and the value is
     stored as usual. */
  cases[n++] = indicator("SQL_NTS for an integer", SQL_NTS, NULL);
  for (size_t c = 0; c < n; ++c) {
    /* Every case has a key of its own, so the count read back afterwards can only be about this
       one. Keys run from 1 to 40, clear of 900 and 901 used further down. */
    const long k = (long)c + 1;
    char sql[128], got[64];
    snprintf(sql, sizeof sql, "INSERT INTO qa_p%s (k, %s) VALUES (?, ?)", a->suffix, cases[c].column);
    SQLINTEGER key = (SQLINTEGER)k;
    SQLLEN keyInd = 0, ind = cases[c].ind;
    /* Drops the previous turn's bindings, whose key and indicator variables have gone out of
       scope. */
    a->freeStmt(h, SQL_RESET_PARAMS);
    a->bindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, &keyInd);
    /* The same size and scale serve all the types: 26 is the length of "2024-02-29
       13:05:09.123456" and 6 its fraction digits. */
    SQLRETURN rc = a->bindParameter(h, 2, SQL_PARAM_INPUT, cases[c].ctype, cases[c].sqltype, 26, 6, &cases[c].v,
                                    sizeof cases[c].v, &ind);
    /* The bind has to succeed even for the bad cases, since their values are read only at the
       execute, where the refusal is expected. */
    CHECK(rc == SQL_SUCCESS, "%s: bind %s: %d", a->name, cases[c].what, rc);
    rc = a->execDirect(h, (SQLCHAR *)sql, SQL_NTS);
    Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
    a->freeStmt(h, SQL_CLOSE);
    /* Asks the server itself whether the row exists, rather than trusting the return code of the
       insert. */
    queryText(a, "SELECT COUNT(*) FROM qa_p%s WHERE k = %ld", k, got, sizeof got);
    if (cases[c].state != NULL) {
      CHECK(rc == SQL_ERROR && strcmp(d.state, cases[c].state) == 0, "%s: %s: %d [%s] %s, %s wanted", a->name,
            cases[c].what, rc, d.state, d.msg, cases[c].state);
      CHECK(strcmp(got, "0") == 0, "%s: %s: refused, yet %s row(s) stored", a->name, cases[c].what, got);
    } else {
      CHECK(rc == SQL_SUCCESS, "%s: %s: %d [%s] %s", a->name, cases[c].what, rc, d.state, d.msg);
      CHECK(strcmp(got, "1") == 0, "%s: %s: %s row(s) stored", a->name, cases[c].what, got);
      if (cases[c].stored != NULL) {
        char q[96];
        /* The doubled percent signs survive this formatting, so q becomes a format in its turn:
           for column ts it is "SELECT ts FROM qa_p%s WHERE k = %ld", which queryText fills in. */
        snprintf(q, sizeof q, "SELECT %s FROM qa_p%%s WHERE k = %%ld", cases[c].column);
        queryText(a, q, k, got, sizeof got);
        CHECK(strcmp(got, cases[c].stored) == 0, "%s: %s: stored %s, %s wanted", a->name, cases[c].what, got,
              cases[c].stored);
      }
    }
  }

  /* Intervals (sent to no column: refused before anything is sent). */
  static const struct {
    const char *what;
    SQLSMALLINT ctype;
    /* In the order of the day-to-second structure: day, hour, minute, second, fraction. For MINUTE
       TO SECOND the values 5, 1 and 1000000000 are thus the minute, the second and the fraction. */
    SQLUINTEGER field[5];
    const char *state;
  } intervals[] = {
      {"DAY TO HOUR, hour 24", SQL_C_INTERVAL_DAY_TO_HOUR, {1, 24, 0, 0, 0}, "22015"},
      {"YEAR TO MONTH, month 12", SQL_C_INTERVAL_YEAR_TO_MONTH, {1, 12, 0, 0, 0}, "22015"},
      {"MINUTE TO SECOND, fraction 10^9", SQL_C_INTERVAL_MINUTE_TO_SECOND, {0, 0, 5, 1, 1000000000}, "22015"},
      {"HOUR TO SECOND, second 60", SQL_C_INTERVAL_HOUR_TO_SECOND, {0, 1, 2, 60, 0}, "22015"},
  };
  for (size_t c = 0; c < sizeof intervals / sizeof intervals[0]; ++c) {
    SQL_INTERVAL_STRUCT iv;
    memset(&iv, 0, sizeof iv);
    /* ODBC's concise interval types are the interval codes plus 100, so taking 100 off gives the
       code the structure wants, such as 8 for DAY TO HOUR. */
    iv.interval_type = (SQLINTERVAL)(intervals[c].ctype - 100);
    /* intval is a union, so this also serves YEAR TO MONTH: the first two numbers land on the year
       and the month, here 1 and 12. */
    memcpy(&iv.intval.day_second, intervals[c].field, sizeof intervals[c].field);
    SQLLEN ind = sizeof iv;
    a->freeStmt(h, SQL_RESET_PARAMS);
    /* The C and SQL codes of an interval are the same number, so one value serves for both. */
    a->bindParameter(h, 1, SQL_PARAM_INPUT, intervals[c].ctype, intervals[c].ctype, 0, 0, &iv, sizeof iv, &ind);
    SQLRETURN rc = a->execDirect(h, (SQLCHAR *)"SELECT ?", SQL_NTS);
    Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_ERROR && strcmp(d.state, intervals[c].state) == 0, "%s: %s: %d [%s] %s", a->name,
          intervals[c].what, rc, d.state, d.msg);
    a->freeStmt(h, SQL_CLOSE);
  }

  /* An unknown SQL type is refused at the bind; a parameter bound with
   * neither a buffer nor a length/indicator is sent as NULL (the manager
   * refuses that bind itself, HY009). */
  SQLINTEGER key = 900, x = 5;
  SQLLEN ind = 0;
  a->freeStmt(h, SQL_RESET_PARAMS);
  SQLRETURN rc = a->bindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, 999, 0, 0, &x, 0, &ind);
  Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && strcmp(d.state, "HY004") == 0, "%s: SQL type 999: %d [%s] %s", a->name, rc, d.state, d.msg);
  /* The failed bind left parameter 1 unusable for the insert, so it is bound again, now to the
     key. */
  a->bindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, &ind);
  char sql[128], got[64];
  snprintf(sql, sizeof sql, "INSERT INTO qa_p%s (k, i) VALUES (?, ?)", a->suffix);
  rc = a->bindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, NULL, 0, NULL);
  d = apiDiag(a, SQL_HANDLE_STMT, h);
  /* The manager stops the bind, so there is nothing to execute on its side; the insert and the
     read back are done on the driver's side only. */
  if (strcmp(a->name, "manager") == 0) {
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY009") == 0, "%s: a null buffer without length/indicator: %d [%s]",
          a->name, rc, d.state);
  } else {
    CHECK(rc == SQL_SUCCESS, "%s: a null buffer without length/indicator: %d [%s]", a->name, rc, d.state);
    rc = a->execDirect(h, (SQLCHAR *)sql, SQL_NTS);
    d = apiDiag(a, SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS, "%s: insert with the unbound parameter: %d [%s] %s", a->name, rc, d.state, d.msg);
    queryText(a, "SELECT i FROM qa_p%s WHERE k = %ld", 900, got, sizeof got);
    CHECK(strcmp(got, "<null>") == 0, "%s: the unbound parameter stored %s", a->name, got);
  }

  /* A C type stored through the descriptor that execution cannot read. */
  key = 901;
  /* Parameter 2 is made valid again on both sides, so that the C type set below is the only reason
     left for the execute to fail. */
  a->bindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &x, 0, &ind);
  SQLHDESC apd = SQL_NULL_HDESC;
  /* This is the descriptor the statement made for itself; it lives and dies with the statement and
     is not freed here. */
  a->getStmtAttr(h, SQL_ATTR_APP_PARAM_DESC, &apd, SQL_IS_POINTER, NULL);
  /* Record 2 is the second parameter. The number travels in the pointer argument itself, widened
     to SQLLEN first so that it has the pointer's size. The descriptor accepts it, and the refusal
     is due only at the execute. */
  CHECK(a->setDescField(apd, 2, SQL_DESC_CONCISE_TYPE, (SQLPOINTER)(SQLLEN)12345, 0) == SQL_SUCCESS,
        "%s: C type 12345 through the descriptor", a->name);
  rc = a->execDirect(h, (SQLCHAR *)sql, SQL_NTS);
  d = apiDiag(a, SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && strcmp(d.state, "HY003") == 0, "%s: execute with C type 12345: %d [%s] %s", a->name, rc,
        d.state, d.msg);
  queryText(a, "SELECT COUNT(*) FROM qa_p%s WHERE k = %ld", 901, got, sizeof got);
  CHECK(strcmp(got, "0") == 0, "%s: C type 12345: %s row(s) stored", a->name, got);
  a->freeHandle(SQL_HANDLE_STMT, h);
}

/* ---- calls that would answer success having done nothing ---- */

static void nothingDone(Api *a) {
  SQLHSTMT h = stmt(a);
  CHECK(a->execDirect(h, (SQLCHAR *)"SELECT 1 AS one, 'x' AS two", SQL_NTS) == SQL_SUCCESS, "%s: select", a->name);

  /* SQLColAttribute of identifiers that name no attribute. */
  static const SQLUSMALLINT fields[] = {0, 9999, 40000, 65535};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    for (int w = 0; w <= 1; ++w) {
      /* The text and the two -7 values stand for what the application had before the call; a
         refused call must leave all three as they are. */
      char buf[16] = "keep";
      SQLSMALLINT len = -7;
      SQLLEN num = -7;
      /* The narrow and wide entry points have the same signature, so one call expression serves
         for both. */
      SQLRETURN rc = (w ? a->colAttributeW : a->colAttribute)(h, 1, fields[i], buf, sizeof buf, &len, &num);
      Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
      CHECK(rc == SQL_ERROR && strcmp(d.state, "HY091") == 0 && len == -7 && num == -7 && strcmp(buf, "keep") == 0,
            "%s: SQLColAttribute%s field %u: %d [%s] %s, outputs %d %ld %s", a->name, w ? "W" : "", fields[i], rc,
            d.state, d.msg, len, (long)num, buf);
    }
  }

  /* SQLDescribeCol with a negative capacity. */
  {
    char name[16] = "keep";
    SQLSMALLINT len = -7, type = -7, digits = -7, nullable = -7;
    SQLULEN size = 7;
    SQLRETURN rc = a->describeCol(h, 1, (SQLCHAR *)name, -1, &len, &type, &size, &digits, &nullable);
    Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY090") == 0 && strcmp(name, "keep") == 0 && len == -7 && type == -7,
          "%s: SQLDescribeCol with BufferLength -1: %d [%s] %s", a->name, rc, d.state, d.msg);
  }

  /* The implementation row descriptor's count is the result's. */
  {
    SQLHDESC ird = SQL_NULL_HDESC;
    a->getStmtAttr(h, SQL_ATTR_IMP_ROW_DESC, &ird, SQL_IS_POINTER, NULL);
    SQLRETURN rc = a->setDescField(ird, 0, SQL_DESC_COUNT, (SQLPOINTER)(SQLLEN)0, 0);
    /* The error belongs to the descriptor handle the call was made on, not to the statement it
       came from. */
    Diag d = apiDiag(a, SQL_HANDLE_DESC, ird);
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY016") == 0, "%s: SQL_DESC_COUNT of the IRD: %d [%s] %s", a->name, rc,
          d.state, d.msg);
    SQLSMALLINT count = -1;
    a->getDescField(ird, 0, SQL_DESC_COUNT, &count, SQL_IS_SMALLINT, NULL);
    /* The SELECT above has two columns, so 2 shows that the refused call changed nothing. */
    CHECK(count == 2, "%s: the IRD's count after the refused set: %d", a->name, count);
  }
  a->freeHandle(SQL_HANDLE_STMT, h);

  /* SQLNativeSql with lengths that say nothing, or no text. */
  static const SQLINTEGER lengths[] = {-2, -4, -100, -32768};
  /* One turn more than there are lengths: the last one is for the null text, where lengths[i] is
     not read. */
  for (size_t i = 0; i <= sizeof lengths / sizeof lengths[0]; ++i) {
    const int nullText = i == sizeof lengths / sizeof lengths[0];
    for (int w = 0; w <= 1; ++w) {
      char out[32] = "keep";
      SQLWCHAR in[16] = {'S', 'E', 'L', 'E', 'C', 'T', ' ', '1', 0};
      SQLINTEGER len = -7;
      /* The wide call counts its output capacity in characters, hence half the bytes of out. */
      SQLRETURN rc = w ? a->nativeSqlW(a->dbc, nullText ? NULL : in, nullText ? SQL_NTS : lengths[i],
                                       (SQLWCHAR *)out, sizeof out / 2, &len)
                       : a->nativeSql(a->dbc, nullText ? NULL : (SQLCHAR *)"SELECT 1", nullText ? SQL_NTS : lengths[i],
                                      (SQLCHAR *)out, sizeof out, &len);
      Diag d = apiDiag(a, SQL_HANDLE_DBC, a->dbc);
      const char *want = nullText ? "HY009" : "HY090";
      CHECK(rc == SQL_ERROR && strcmp(d.state, want) == 0 && strcmp(out, "keep") == 0 && len == -7,
            "%s: SQLNativeSql%s %s: %d [%s] %s, out %s %d", a->name, w ? "W" : "", nullText ? "null text" : "length",
            rc, d.state, d.msg, out, (int)len);
    }
  }
  {
    char out[32] = "keep";
    SQLINTEGER len = -7;
    SQLRETURN rc = a->nativeSql(a->dbc, (SQLCHAR *)"SELECT 1", SQL_NTS, (SQLCHAR *)out, -1, &len);
    Diag d = apiDiag(a, SQL_HANDLE_DBC, a->dbc);
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY090") == 0 && strcmp(out, "keep") == 0 && len == -7,
          "%s: SQLNativeSql with BufferLength -1: %d [%s] %s", a->name, rc, d.state, d.msg);
  }

  /* SQLDriverConnect that is refused does not connect. */
  static const struct {
    const char *what;
    SQLSMALLINT bufferLength;
    SQLUSMALLINT completion;
    const char *state;
  } connects[] = {{"BufferLength -1", -1, SQL_DRIVER_NOPROMPT, "HY090"},
                  {"DriverCompletion 99", 64, 99, "HY110"}};
  for (size_t i = 0; i < sizeof connects / sizeof connects[0]; ++i) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    /* A handle of its own under the same environment, so the connection the other checks use stays
       open and untouched. */
    a->allocHandle(SQL_HANDLE_DBC, a->env, &dbc);
    char out[64] = "keep";
    SQLSMALLINT len = -7;
    /* The string is the one open_ connected with, so only the length or the completion can be the
       reason for a refusal. */
    SQLRETURN rc = a->driverConnect(dbc, NULL, (SQLCHAR *)a->conn, SQL_NTS, (SQLCHAR *)out, connects[i].bufferLength,
                                    &len, connects[i].completion);
    Diag d = apiDiag(a, SQL_HANDLE_DBC, dbc);
    CHECK(rc == SQL_ERROR && strcmp(d.state, connects[i].state) == 0 && strcmp(out, "keep") == 0,
          "%s: SQLDriverConnect %s: %d [%s] %s", a->name, connects[i].what, rc, d.state, d.msg);
    /* Stays 77 if nothing is written. The driver has to report the connection as dead; from the
       manager an untouched 77 is accepted too. Either way, a statement must not be allocated on
       the handle. */
    SQLUINTEGER dead = 77;
    a->getConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, NULL);
    SQLHSTMT s = SQL_NULL_HSTMT;
    /* (The manager answers for a handle it knows is not connected.) */
    CHECK((dead == SQL_CD_TRUE || (dead == 77 && strcmp(a->name, "manager") == 0)) &&
              !SQL_SUCCEEDED(a->allocHandle(SQL_HANDLE_STMT, dbc, &s)),
          "%s: SQLDriverConnect %s connected (dead %u)", a->name, connects[i].what, (unsigned)dead);
    /* Matters only if the connect went through after all: the handle could not be freed while
       connected. Otherwise the call fails, and its result is ignored. */
    a->disconnect(dbc);
    a->freeHandle(SQL_HANDLE_DBC, dbc);
  }

  /* SQLGetTypeInfo of a code that is no SQL type; of one without a row. */
  h = stmt(a);
  static const SQLSMALLINT types[] = {999, -999, 14};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
    SQLRETURN rc = a->getTypeInfo(h, types[i]);
    Diag d = apiDiag(a, SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY004") == 0, "%s: SQLGetTypeInfo(%d): %d [%s] %s", a->name, types[i],
          rc, d.state, d.msg);
    a->freeStmt(h, SQL_CLOSE);
  }
  /* A valid SQL type the server has no type for is no error: the call succeeds with an empty
     result. */
  CHECK(a->getTypeInfo(h, SQL_REAL) == SQL_SUCCESS && a->fetch(h) == SQL_NO_DATA, "%s: SQLGetTypeInfo(SQL_REAL)",
        a->name);
  a->freeHandle(SQL_HANDLE_STMT, h);

  /* SQLEndTran of an environment with a completion that is none. */
  {
    /* 7 is neither SQL_COMMIT nor SQL_ROLLBACK. */
    SQLRETURN rc = a->endTran(SQL_HANDLE_ENV, a->env, 7);
    Diag d = apiDiag(a, SQL_HANDLE_ENV, a->env);
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY012") == 0, "%s: SQLEndTran(environment, 7): %d [%s] %s", a->name,
          rc, d.state, d.msg);
  }
}

/* Runs the same four groups of checks on each side in turn. A wrong command line answers 2, apart
   from the 1 of a failed check. */
int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: odbcargs <driver> <driver library>\n");
    return 2;
  }
  void *so = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  CHECK(so != NULL, "dlopen %s: %s", argv[2], dlerror());
  Api apis[2];
  int nApis = 0;
  managerApi(&apis[nApis++], argv[1]);
  /* The entry is counted only when every function was found, as the checks would otherwise call
     through a null pointer. Without the library the manager's side is the only one left. */
  if (so != NULL && driverApi(&apis[nApis], so)) ++nApis;
  for (int i = 0; i < nApis; ++i) {
    Api *a = &apis[i];
    /* Without a connection none of the checks can run; the failure was already recorded in open_,
       and the other side still gets its turn. */
    if (!open_(a)) continue;
    nullWithoutIndicator(a);
    numbersIntoText(a);
    parameters(a);
    nothingDone(a);
    close_(a);
  }
  /* Comes after the loop because the driver's table points into this library. */
  if (so != NULL) dlclose(so);
  return failures ? 1 : 0;
}
