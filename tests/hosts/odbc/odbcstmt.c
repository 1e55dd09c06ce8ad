/* Statements through unixODBC's driver manager against the simulated server:
 * preparation and execution, parameters of every C type in and out again,
 * fetch with bound columns and piecewise SQLGetData, conversions into C
 * structures, further results, descriptor fields and array-size
 * attributes, SQLCancel and SQLCancelHandle from another thread (which
 * leave the connection's other statements' results alone), and the
 * calls that must either act or refuse (descriptor reads, SQLSetDescRec,
 * SQLCopyDesc, SQLSetPos, SQLBulkOperations, SQLDescribeParam, data at
 * execution, cursor names, cursor attributes) with what SQLGetInfo and
 * SQLGetFunctions say of them.
 * Sequences the manager refuses by its own state rules (an unprepared
 * SQLExecute, SQLExecute after SQLExecDirect, SQLGetData after a failed
 * fetch) are checked on the driver's HwSQL entry points, loaded directly.
 *   odbcstmt <driver name> <driver library>
 * The manager loads the library registered under <driver name> in the
 * odbcinst.ini of $ODBCSYSINI; the server's address comes from
 * QM_SERVER_HOST, QM_SERVER_PORT, QM_SERVER_USER and QM_SERVER_PASSWORD.
 * Exit 0: all checks passed; 1: a check failed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "odbccheck.h"

/* Runs SQL that must succeed; the result is closed. */
static void run(SQLHSTMT h, const char *sql) {
  /* Goes straight to execution without preparing, so any result a caller left open on h has to be
     closed before it comes here. */
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  /* The diagnostics are read before SQLFreeStmt, because the next ordinary ODBC call on the handle
     discards the records of the one before it. */
  Diag d = diag(SQL_HANDLE_STMT, h);
  /* SQL_SUCCEEDED takes SQL_SUCCESS and SQL_SUCCESS_WITH_INFO. SQL_NO_DATA counts as a failure
     here, so a statement passed to run() has to report plain success even when it is DDL or an
     insert. */
  CHECK(SQL_SUCCEEDED(rc), "%s: %d [%s] %s", sql, rc, d.state, d.msg);
  /* SQL_CLOSE does nothing when no cursor is open, so the same line serves DDL, inserts and failed
     statements. Bindings and parameters are not touched by it. */
  SQLFreeStmt(h, SQL_CLOSE);
}

/* The native error of a call that must fail. */
#define EXPECT_ERROR(call, h, wantNative)                                                               \
  do {                                                                                                \
    SQLRETURN rc_ = (call);                                                                           \
    Diag d_ = diag(SQL_HANDLE_STMT, h);                                                               \
    CHECK(rc_ == SQL_ERROR && d_.native == (wantNative), #call ": %d [%s] %d %s", rc_, d_.state, (int)d_.native, \
          d_.msg);                                                                                    \
  } while (0)

/* Copies s into buf one byte per SQLWCHAR and hands buf back, so the call can stand as an
   argument. cap counts characters with the terminator and has to be at least 1; a longer text is
   cut, 7 characters for a cap of 8. Bytes are widened by value and not decoded, which is right for
   ASCII but not for multi-byte UTF-8. */
static SQLWCHAR *wide(const char *s, SQLWCHAR *buf, size_t cap) {
  size_t i = 0;
  /* The cast through unsigned char keeps a byte above 0x7F from being sign-extended where char is
     signed: 0xE9 becomes 0x00E9, not 0xFFE9. */
  for (; s[i] != 0 && i + 1 < cap; ++i) buf[i] = (SQLWCHAR)(unsigned char)s[i];
  buf[i] = 0;
  return buf;
}

/* Reads the field from the diagnostic header, which is record 0. A failed read is folded into the
   number so that a check can print it: SQL_ERROR (-1) gives -999 and SQL_NO_DATA (100) gives
   -1100. A plain -1 means the call succeeded but wrote nothing. */
static SQLINTEGER dynamicFunctionCode(SQLHSTMT h) {
  SQLINTEGER n = -1;
  SQLRETURN rc = SQLGetDiagField(SQL_HANDLE_STMT, h, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, &n, SQL_IS_INTEGER, NULL);
  return SQL_SUCCEEDED(rc) ? n : -1000 - rc;
}

/* ---- preparation and execution ---- */

static void prepareAndExecute(SQLHSTMT h) {
  /* The outputs start at -1, a value no count can have, so a call that reports success without
     writing its output is caught. */
  SQLSMALLINT n = -1;
  SQLLEN nRows = -1;
  char text[64];
  SQLLEN ind = 0;
  SQLWCHAR w[8];

  /* The manager refuses an unprepared SQLExecute itself; the driver's own
   * answer is checked by direct() below. */
  CHECK(SQLExecute(h) == SQL_ERROR && strcmp(diag(SQL_HANDLE_STMT, h).state, "HY010") == 0, "unprepared execute");
  /* An empty text is refused at the prepare already, not put off until the execution. Both entry
     points give the same native error, 269, and differ by the function named in the message. */
  EXPECT_ERROR(SQLPrepare(h, (SQLCHAR *)"", SQL_NTS), h, 269);
  /* A second read gets the same record EXPECT_ERROR looked at: the diagnostic functions do not
     clear what they read. */
  CHECK(strstr(diag(SQL_HANDLE_STMT, h).msg, "SQLPrepare statement handle") != NULL, "E_269 names SQLPrepare");
  EXPECT_ERROR(SQLExecDirect(h, (SQLCHAR *)"", SQL_NTS), h, 269);
  CHECK(strstr(diag(SQL_HANDLE_STMT, h).msg, "SQLExecDirect statement handle") != NULL, "E_269 names SQLExecDirect");
  /* The wide entry point has to reach the same refusal. The converted text is a lone terminator,
     and SQL_NTS makes its length zero. */
  EXPECT_ERROR(SQLExecDirectW(h, wide("", w, 8), SQL_NTS), h, 269);

  /* o3t is shared by much of the program: prepareOverResult, fetchAndGetData, descriptors,
     noSilentSuccess and, over its own connection, direct all read it. They expect exactly the rows
     (1, 'one') and (2, 'two') put in below, so this function has to run first and the table has to
     stay as it is. */
  run(h, "CREATE TABLE o3t (id INTEGER, name VARCHAR(20))");
  /* Described, not run: the server sees the markers and the columns. */
  CHECK(SQLPrepare(h, (SQLCHAR *)"INSERT INTO o3t VALUES (?, ?)", SQL_NTS) == SQL_SUCCESS, "prepare insert");
  /* The expected counts of the four checks, 2, 0, 1 and 3, each differ from what n held before. A
     call that leaves n alone therefore cannot pass on an old value. */
  CHECK(SQLNumParams(h, &n) == SQL_SUCCESS && n == 2, "insert parameters: %d", n);
  CHECK(SQLNumResultCols(h, &n) == SQL_SUCCESS && n == 0, "insert columns: %d", n);
  /* A new prepare replaces the insert without a close in between, which is allowed since the
     insert was never executed and no cursor is open. */
  CHECK(SQLPrepare(h, (SQLCHAR *)"SELECT id, name, id + 1 FROM o3t WHERE id > ?", SQL_NTS) == SQL_SUCCESS,
        "prepare select");
  CHECK(SQLNumParams(h, &n) == SQL_SUCCESS && n == 1, "select parameters: %d", n);
  CHECK(SQLNumResultCols(h, &n) == SQL_SUCCESS && n == 3, "select columns: %d", n);
  SQLFreeStmt(h, SQL_CLOSE);

  /* The first row goes in through run(), which closes the statement. The second is executed in the
     open, because its row count, function code and missing further result are read from the
     statement afterwards. */
  run(h, "INSERT INTO o3t VALUES (1, 'one')");
  CHECK(SQLExecDirect(h, (SQLCHAR *)"INSERT INTO o3t VALUES (2, 'two')", SQL_NTS) == SQL_SUCCESS, "insert");
  CHECK(SQLRowCount(h, &nRows) == SQL_SUCCESS && nRows == 1, "row count %ld", (long)nRows);
  CHECK(dynamicFunctionCode(h) == 50, "dynamic function code of an insert: %d", (int)dynamicFunctionCode(h));
  CHECK(SQLMoreResults(h) == SQL_NO_DATA, "more results after an insert");
  /* Executed directly after SQLMoreResults answered SQL_NO_DATA, with no SQLFreeStmt between: the
     end of the results leaves the statement free for the next text. */
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT name FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "select");
  CHECK(dynamicFunctionCode(h) == 16385, "dynamic function code of a select: %d", (int)dynamicFunctionCode(h));
  /* ODBC leaves the row count of a select to the driver. This one is expected to know it before
     the first fetch, 2 for the two rows of o3t. */
  CHECK(SQLRowCount(h, &nRows) == SQL_SUCCESS && nRows == 2, "select row count %ld", (long)nRows);
  SQLFreeStmt(h, SQL_CLOSE);

  /* Two results; the end of each answers SQL_NO_DATA, and keeps answering it. */
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT 1; SELECT 2", SQL_NTS) == SQL_SUCCESS, "two selects");
  SQLINTEGER v = 0;
  /* The parts of the condition run left to right and stop at the first failure, so SQLGetData is
     reached only with a current row. The value read is different in each result, 1 and then 2,
     which shows which result the row came from. */
  CHECK(SQLFetch(h) == SQL_SUCCESS && SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 1, "first %d",
        (int)v);
  /* The end of a result does not lead into the next one: the fetch answers SQL_NO_DATA until
     SQLMoreResults moves the statement on. */
  CHECK(SQLFetch(h) == SQL_NO_DATA, "end of the first result");
  /* The second result opens before its first row, so a fetch is needed again before SQLGetData. */
  CHECK(SQLMoreResults(h) == SQL_SUCCESS, "second result");
  CHECK(SQLFetch(h) == SQL_SUCCESS && SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 2, "second %d",
        (int)v);
  CHECK(SQLFetch(h) == SQL_NO_DATA, "end of the second result");
  CHECK(SQLFetch(h) == SQL_NO_DATA, "a fetch after the end");
  CHECK(SQLFetch(h) == SQL_NO_DATA, "and another");
  CHECK(SQLMoreResults(h) == SQL_NO_DATA, "no third result");
  SQLFreeStmt(h, SQL_CLOSE);
  /* The ids are 1 and 2, so nothing matches. The execution still answers SQL_SUCCESS; that there
     are no rows is first told by the fetch. */
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT name FROM o3t WHERE id < 0", SQL_NTS) == SQL_SUCCESS, "empty select");
  CHECK(SQLFetch(h) == SQL_NO_DATA && SQLFetch(h) == SQL_NO_DATA, "no rows, twice");
  SQLFreeStmt(h, SQL_CLOSE);
}

/* A statement prepared over a result it was reading, through the manager:
 * the manager refuses the prepare (24000: the cursor is open) and the rows
 * go on, or the prepare closes the result and the fetch is refused. Either
 * way a fetch never answers SQL_NO_DATA for rows it did not read. */
static void prepareOverResult(SQLHSTMT h) {
  SQLINTEGER v = 0;
  /* Leaves the cursor on the first of two rows. ORDER BY makes the row still to come known, id 2,
     which the refused branch below relies on. */
  CHECK(SQLPrepare(h, (SQLCHAR *)"SELECT id FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS && SQLExecute(h) == SQL_SUCCESS &&
            SQLFetch(h) == SQL_SUCCESS && SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 1,
        "the first row: %d", (int)v);
  SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)"SELECT name FROM o3t", SQL_NTS);
  /* Taken at once, for both branches: the fetch that follows would replace the record of the
     prepare. */
  Diag d = diag(SQL_HANDLE_STMT, h);
  if (rc == SQL_ERROR) {
    CHECK(strcmp(d.state, "24000") == 0, "prepare over an open cursor: [%s] %s", d.state, d.msg);
    /* The value 2 shows that the refused prepare neither closed the cursor nor moved it. Had the
       result been restarted, the fetch would bring 1 again. */
    CHECK(SQLFetch(h) == SQL_SUCCESS && SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 2,
          "the second row after a refused prepare: %d", (int)v);
  } else {
    CHECK(rc == SQL_SUCCESS, "prepare over an open cursor: %d [%s] %s", rc, d.state, d.msg);
    rc = SQLFetch(h);
    d = diag(SQL_HANDLE_STMT, h);
    /* HY010 is the state for a function sequence error: the new text is prepared but was not
       executed, so there is nothing to fetch from. */
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY010") == 0, "a fetch after the prepare: %d [%s] %s", rc, d.state,
          d.msg);
  }
  /* Either branch may leave something behind, an open cursor or a prepared text; after the close
     the handle can take the next execution. */
  SQLFreeStmt(h, SQL_CLOSE);
}

/* ---- fetch, bound columns, pieces ---- */

static void fetchAndGetData(SQLHSTMT h) {
  SQLINTEGER id = 0;
  char name[8], c3[8];
  SQLLEN indId = 0, indName = 0, ind = 0, ind3 = 0;
  char piece[4];
  SQLWCHAR wpiece[4];
  /* The indicator gives what was left before the call, not the size of the piece. A 4-byte buffer
     holds 3 characters and the terminator, so the ten characters arrive as abc, def, ghi and j,
     with 10, 7, 4 and 1 bytes left. */
  const SQLLEN wantNarrow[] = {10, 7, 4, 1};
  /* The same four pieces in bytes of two-byte characters: the 8-byte buffer again holds 3
     characters and a terminator, so each number is twice the narrow one. */
  const SQLLEN wantWide[] = {20, 14, 8, 2};

  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT id, name FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "select");
  /* The binding is made after the execution, which is in time: bound buffers are written by the
     fetch. Each fetch overwrites the same id and name, so the values are checked before the next
     one. */
  CHECK(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId) == SQL_SUCCESS, "bind 1");
  CHECK(SQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &indName) == SQL_SUCCESS, "bind 2");
  CHECK(SQLFetch(h) == SQL_SUCCESS && id == 1 && strcmp(name, "one") == 0 && indName == 3, "row 1: %d %s",
        (int)id, name);
  /* A forward-only cursor cannot go back. The refusal must not move the cursor either: the next
     fetch has to bring row 2, neither row 1 again nor the end. */
  EXPECT_ERROR(SQLFetchScroll(h, SQL_FETCH_PRIOR, 0), h, 289);
  CHECK(strcmp(diag(SQL_HANDLE_STMT, h).state, "HY106") == 0, "fetch prior: [%s]", diag(SQL_HANDLE_STMT, h).state);
  /* SQLFetchScroll with SQL_FETCH_NEXT continues where SQLFetch stopped; both work on one cursor
     and write the same bound buffers. */
  CHECK(SQLFetchScroll(h, SQL_FETCH_NEXT, 0) == SQL_SUCCESS && id == 2 && strcmp(name, "two") == 0, "row 2");
  CHECK(SQLFetch(h) == SQL_NO_DATA, "end");
  SQLFreeStmt(h, SQL_CLOSE);
  /* Bindings outlive SQL_CLOSE. They point at variables of this function, so without the unbind a
     later fetch on h would write into a stack frame that is gone. */
  SQLFreeStmt(h, SQL_UNBIND);

  /* Columns 1 and 4 bound on a result of three. */
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT id, name, id * 10 FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "select");
  SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId);
  /* The bind call cannot know how many columns a later result will have, so column 4 is accepted
     here. The mismatch comes out at the fetch, as native error 244 with state 07009, an invalid
     descriptor index. */
  SQLBindCol(h, 4, SQL_C_CHAR, c3, sizeof c3, &ind3);
  EXPECT_ERROR(SQLFetch(h), h, 244);
  CHECK(strcmp(diag(SQL_HANDLE_STMT, h).state, "07009") == 0, "E_244 state");
  SQLFreeStmt(h, SQL_CLOSE);
  /* Needed for more than the pointers: with column 4 still bound, the fetch of the two-column
     result below would fail as this one did. */
  SQLFreeStmt(h, SQL_UNBIND);

  /* A 10-character text in pieces, narrow and wide. */
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT 'abcdefghij', 'abcdefghij'", SQL_NTS) == SQL_SUCCESS, "select text");
  CHECK(SQLFetch(h) == SQL_SUCCESS, "fetch");
  char got[32] = "";
  /* The first three calls cut the text and answer SQL_SUCCESS_WITH_INFO. The fourth delivers the
     last character, which fits, and answers SQL_SUCCESS. The position in the column is kept
     between the calls. */
  for (int i = 0; i < 4; ++i) {
    SQLRETURN rc = SQLGetData(h, 1, SQL_C_CHAR, piece, sizeof piece, &ind);
    CHECK(rc == (i < 3 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS) && ind == wantNarrow[i], "narrow piece %d: %d %ld", i,
          rc, (long)ind);
    /* Each piece ends with its own terminator, cut or not, so it can be appended as a string. Ten
       characters and a terminator fit well into got. */
    strcat(got, piece);
  }
  CHECK(strcmp(got, "abcdefghij") == 0, "narrow pieces: %s", got);
  /* A column read to its end answers SQL_NO_DATA, not an empty piece. That is what ends a loop
     reading until there is no more. */
  CHECK(SQLGetData(h, 1, SQL_C_CHAR, piece, sizeof piece, &ind) == SQL_NO_DATA, "narrow: no more");
  got[0] = 0;
  for (int i = 0; i < 4; ++i) {
    /* Column 2 starts from its own beginning although column 1 has been read to the end. The
       buffer size is passed in bytes, not in characters. */
    SQLRETURN rc = SQLGetData(h, 2, SQL_C_WCHAR, wpiece, sizeof wpiece, &ind);
    CHECK(rc == (i < 3 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS) && ind == wantWide[i], "wide piece %d: %d %ld", i, rc,
          (long)ind);
    /* Stops at the terminator or after the four units of the buffer, whichever comes first, so a
       missing terminator shows as wrong text and not as a read past wpiece. */
    for (int k = 0; k < 4 && wpiece[k] != 0; ++k) {
      const size_t n = strlen(got);
      /* The text is plain ASCII, so cutting each unit down to a char loses nothing. The terminator
         is rewritten after every character because the next strlen depends on it. */
      got[n] = (char)wpiece[k];
      got[n + 1] = 0;
    }
  }
  CHECK(strcmp(got, "abcdefghij") == 0, "wide pieces: %s", got);
  CHECK(SQLGetData(h, 2, SQL_C_WCHAR, wpiece, sizeof wpiece, &ind) == SQL_NO_DATA, "wide: no more");
  SQLFreeStmt(h, SQL_CLOSE);
}

/* ---- conversions into C structures ---- */

static void conversions(SQLHSTMT h) {
  SQLSMALLINT sh = 0;
  SQL_NUMERIC_STRUCT num;
  SQL_TIMESTAMP_STRUCT ts;
  SQL_INTERVAL_STRUCT iv;
  SQLLEN ind = 0;
  char text[32];

  /* The last column is character data on purpose of the check below: the interval is built by the
     driver from its text, not from an interval type of the server. */
  run(h, "CREATE TABLE o3c (i INTEGER, d DECIMAL(4,2), b BYTE(2), ts TIMESTAMP(6), iv VARCHAR(20))");
  run(h, "INSERT INTO o3c VALUES (70000, 12.50, X'01AB', '2024-02-29 13:05:09.123456', '-12 03:04:05.5')");
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT i, d, b, ts, iv FROM o3c", SQL_NTS) == SQL_SUCCESS, "select");
  CHECK(SQLFetch(h) == SQL_SUCCESS, "fetch");
  /* 70000 is beyond the 32767 a short can hold. It has to be refused, since silently dropping the
     high bits would hand over 4464 (70000 - 65536). */
  EXPECT_ERROR(SQLGetData(h, 1, SQL_C_SHORT, &sh, 0, &ind), h, 258);
  CHECK(strcmp(diag(SQL_HANDLE_STMT, h).state, "22007") == 0, "70000 into a short: [%s]", diag(SQL_HANDLE_STMT, h).state);
  memset(&num, 0, sizeof num);
  /* 19 is the size of the structure: one byte each for precision, scale and sign, and 16 bytes of
     magnitude. */
  CHECK(SQLGetData(h, 2, SQL_C_NUMERIC, &num, sizeof num, &ind) == SQL_SUCCESS && ind == 19, "numeric");
  /* The trailing zero of 12.50 is dropped: the value arrives as 125 with scale 1, three digits in
     all. Sign 1 means positive. The magnitude is stored low byte first, and 125 fits into the
     first byte, so the second is 0. */
  CHECK(num.precision == 3 && num.scale == 1 && num.sign == 1 && num.val[0] == 125 && num.val[1] == 0,
        "12.50 as numeric: %d %d %d %d", num.precision, num.scale, num.sign, num.val[0]);
  /* Bytes read as text become two lowercase hexadecimal digits each, so the two bytes X'01AB' give
     the four characters 01ab, and the indicator counts those characters. */
  CHECK(SQLGetData(h, 3, SQL_C_CHAR, text, sizeof text, &ind) == SQL_SUCCESS && strcmp(text, "01ab") == 0 && ind == 4,
        "bytes as text: %s", text);
  EXPECT_ERROR(SQLGetData(h, 3, SQL_C_SLONG, &sh, 0, &ind), h, 267);
  /* 16 is the size of the structure: six two-byte fields from year to second, then a four-byte
     fraction. The fraction counts billionths of a second, so .123456 is 123456000. */
  CHECK(SQLGetData(h, 4, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind) == SQL_SUCCESS && ind == 16, "timestamp");
  CHECK(ts.year == 2024 && ts.month == 2 && ts.day == 29 && ts.hour == 13 && ts.minute == 5 && ts.second == 9 &&
            ts.fraction == 123456000,
        "timestamp fields: %d-%d-%d %d:%d:%d.%u", ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
        (unsigned)ts.fraction);
  memset(&iv, 0, sizeof iv);
  /* 28 is the size of the structure: four bytes of type, two of sign, two of padding, and five
     four-byte fields from day to fraction. */
  CHECK(SQLGetData(h, 5, SQL_C_INTERVAL_DAY_TO_SECOND, &iv, sizeof iv, &ind) == SQL_SUCCESS && ind == 28, "interval");
  /* The minus of '-12 03:04:05.5' goes into interval_sign alone; the fields stay positive. Unlike
     the timestamp's, the fraction is the digits after the point as they stand, so .5 comes out as
     5 and is not scaled to billionths. */
  CHECK(iv.interval_type == SQL_IS_DAY_TO_SECOND && iv.interval_sign == SQL_TRUE && iv.intval.day_second.day == 12 &&
            iv.intval.day_second.hour == 3 && iv.intval.day_second.minute == 4 && iv.intval.day_second.second == 5 &&
            iv.intval.day_second.fraction == 5,
        "interval fields: %d %d %u %u", (int)iv.interval_type, iv.interval_sign, (unsigned)iv.intval.day_second.day,
        (unsigned)iv.intval.day_second.fraction);
  SQLFreeStmt(h, SQL_CLOSE);
}

/* ---- parameters of every C type, in and out again ---- */

typedef struct {
  /* Used in both directions: as the type of the bound parameter on the way in and of the bound
     column on the way out. */
  SQLSMALLINT ctype;
  const char *column;  /* declared type of the column it goes into */
} ParamKind;

/* One index ties everything together: KINDS[i] goes through column c<i>, parameter i + 1, in[i],
   result column i + 1 and out[i]. A new kind needs an entry in KINDS, a value in the first switch
   and a comparison in the second; a type without a case of its own falls into the default and is
   treated as an interval. */
static void parameters(SQLHSTMT h) {
  /* One column per C type. */
  static const ParamKind KINDS[] = {
      {SQL_C_CHAR, "VARCHAR(40)"},        {SQL_C_WCHAR, "VARCHAR(40)"},        {SQL_C_BINARY, "VARBYTE(8)"},
      {SQL_C_NUMERIC, "DECIMAL(10,2)"},   {SQL_C_LONG, "INTEGER"},             {SQL_C_SLONG, "INTEGER"},
      {SQL_C_SHORT, "SMALLINT"},          {SQL_C_SSHORT, "SMALLINT"},          {SQL_C_FLOAT, "FLOAT"},
      {SQL_C_DOUBLE, "FLOAT"},            {SQL_C_TINYINT, "INTEGER"},          {SQL_C_STINYINT, "INTEGER"},
      {SQL_C_BIT, "INTEGER"},             {SQL_C_UTINYINT, "INTEGER"},         {SQL_C_USHORT, "INTEGER"},
      {SQL_C_ULONG, "BIGINT"},            {SQL_C_SBIGINT, "BIGINT"},           {SQL_C_UBIGINT, "VARCHAR(30)"},
      {SQL_C_TYPE_DATE, "DATE"},          {SQL_C_TYPE_TIME, "TIME(0)"},        {SQL_C_TYPE_TIMESTAMP, "TIMESTAMP(6)"},
      {SQL_C_INTERVAL_YEAR, "VARCHAR(30)"}, {SQL_C_INTERVAL_MONTH, "VARCHAR(30)"}, {SQL_C_INTERVAL_DAY, "VARCHAR(30)"},
      {SQL_C_INTERVAL_HOUR, "VARCHAR(30)"}, {SQL_C_INTERVAL_MINUTE, "VARCHAR(30)"},
      {SQL_C_INTERVAL_SECOND, "VARCHAR(30)"}, {SQL_C_INTERVAL_YEAR_TO_MONTH, "VARCHAR(30)"},
      {SQL_C_INTERVAL_DAY_TO_HOUR, "VARCHAR(30)"}, {SQL_C_INTERVAL_DAY_TO_MINUTE, "VARCHAR(30)"},
      {SQL_C_INTERVAL_DAY_TO_SECOND, "VARCHAR(30)"}, {SQL_C_INTERVAL_HOUR_TO_MINUTE, "VARCHAR(30)"},
      {SQL_C_INTERVAL_HOUR_TO_SECOND, "VARCHAR(30)"}, {SQL_C_INTERVAL_MINUTE_TO_SECOND, "VARCHAR(30)"},
  };
  /* An enumerator is a constant expression, so N can size the static arrays below. It follows the
     table, 34 at present, and no other count has to be kept in step. */
  enum { N = sizeof KINDS / sizeof KINDS[0] };
  /* Values in, one buffer per parameter (each large enough for any kind). */
  typedef union {
    /* The text members take 48 bytes either way, 48 chars or 24 two-byte characters. The buffer
       lengths given to SQLBindParameter below repeat that size and have to change with it. */
    char c[48];
    SQLWCHAR w[24];
    unsigned char b[8];
    SQL_NUMERIC_STRUCT num;
    SQLINTEGER l;
    SQLSMALLINT s;
    SQLREAL f;
    SQLDOUBLE d;
    signed char t;
    unsigned char ut;
    SQLUSMALLINT us;
    SQLUINTEGER ul;
    SQLBIGINT sb;
    SQLUBIGINT ub;
    SQL_DATE_STRUCT date;
    SQL_TIME_STRUCT time;
    SQL_TIMESTAMP_STRUCT ts;
    SQL_INTERVAL_STRUCT iv;
  } Buf;
  static Buf in[N], out[N];
  /* The driver is given the addresses of in[] and indIn[], and reads them at the execution, not at
     the bind. Both have to stay in place and unchanged until SQLExecute has returned. */
  SQLLEN indIn[N], indOut[N];
  char sql[4096];
  /* n is the length written so far, and each snprintf appends at sql + n with the room that is
     left. The columns take fewer than 20 characters each, so 34 of them stay far below the 4096 of
     the buffer. */
  size_t n = (size_t)snprintf(sql, sizeof sql, "CREATE TABLE o3p (k INTEGER");
  for (int i = 0; i < N; ++i) n += (size_t)snprintf(sql + n, sizeof sql - n, ", c%d %s", i, KINDS[i].column);
  snprintf(sql + n, sizeof sql - n, ")");
  run(h, sql);

  /* Zeroed as a whole, padding included. The structures are compared with memcmp after the fetch,
     and stray bytes between their fields would make equal values look different. */
  memset(in, 0, sizeof in);
  for (int i = 0; i < N; ++i) {
    Buf *p = &in[i];
    /* For a type of fixed size the indicator only has to be something other than SQL_NULL_DATA
       (-1); 0 marks a value that is present. The character and binary cases below replace it. */
    indIn[i] = 0;
    switch (KINDS[i].ctype) {
      /* The accented letter is written as its two UTF-8 bytes. The comparison after the fetch is
         on bytes, so the text has to return in the same encoding. */
      case SQL_C_CHAR: strcpy(p->c, "caf\xc3\xa9 au lait"); indIn[i] = SQL_NTS; break;
      /* wide() only widens ASCII, so the second character is replaced afterwards with a single
         accented letter. Nine characters and the terminator make 10 units, the 20 bytes compared
         after the fetch. */
      case SQL_C_WCHAR: wide("wide text", p->w, 24); p->w[1] = 0x00E9; indIn[i] = SQL_NTS; break;
      /* Begins with a zero byte and ends in bytes that are no text, so the length has to be given
         as a number: read up to a terminator the value would be empty. */
      case SQL_C_BINARY: memcpy(p->b, "\x00\x01\xfe\xff", 4); indIn[i] = 4; break;
      case SQL_C_NUMERIC:  /* -123.45: scale 2, sign 0, magnitude 12345 */
        /* The magnitude is stored low byte first: 12345 is 48 * 256 + 57, so val[0] is 57 and
           val[1] is 48. The other bytes are 0 from the memset. */
        p->num.precision = 5; p->num.scale = 2; p->num.sign = 0; p->num.val[0] = 12345 & 0xFF; p->num.val[1] = 12345 >> 8;
        break;
      case SQL_C_LONG: case SQL_C_SLONG: p->l = -2000000000; break;
      case SQL_C_SHORT: case SQL_C_SSHORT: p->s = -32000; break;
      /* 0.5 is exact in binary, so the plain equality after the fetch holds for a float. */
      case SQL_C_FLOAT: p->f = 0.5f; break;
      /* -1.25e-3 has no exact binary form. It compares equal afterwards only if enough digits make
         the trip for the same double to be read back. */
      case SQL_C_DOUBLE: p->d = -1.25e-3; break;
      case SQL_C_TINYINT: p->ut = 200; break;  /* the byte 200 is -56 */
      case SQL_C_STINYINT: p->t = -100; break;
      case SQL_C_BIT: p->t = 1; break;
      case SQL_C_UTINYINT: p->ut = 200; break;
      /* The unsigned values are chosen above the signed range of their size. Taken for signed,
         65000 would become -536 and the 4000000000 below -294967296, so a wrong sign shows in the
         comparison. Their columns are a size wider for the same reason. */
      case SQL_C_USHORT: p->us = 65000; break;
      case SQL_C_ULONG: p->ul = 4000000000u; break;
      case SQL_C_SBIGINT: p->sb = -9000000000000000000LL; break;
      /* The largest 64-bit unsigned value does not fit a BIGINT, which is signed; its column in
         KINDS is therefore a VARCHAR. */
      case SQL_C_UBIGINT: p->ub = 18446744073709551615ULL; break;
      case SQL_C_TYPE_DATE: p->date.year = 2024; p->date.month = 2; p->date.day = 29; break;
      case SQL_C_TYPE_TIME: p->time.hour = 13; p->time.minute = 5; p->time.second = 9; break;
      case SQL_C_TYPE_TIMESTAMP:
        p->ts.year = 2024; p->ts.month = 2; p->ts.day = 29; p->ts.hour = 13; p->ts.minute = 5; p->ts.second = 9;
        p->ts.fraction = 123456789;  /* sent as .123456 */
        break;
      default: {  /* intervals: negative, every field set */
        /* ODBC numbers the interval C types as 100 plus the code used inside the structure:
           SQL_C_INTERVAL_DAY_TO_SECOND is 110 and SQL_IS_DAY_TO_SECOND is 10. */
        p->iv.interval_type = (SQLINTERVAL)(KINDS[i].ctype - 100);
        p->iv.interval_sign = SQL_TRUE;
        /* year_month and day_second share the same storage in a union, so only the half that
           belongs to the kind may be filled. */
        if (KINDS[i].ctype == SQL_C_INTERVAL_YEAR || KINDS[i].ctype == SQL_C_INTERVAL_MONTH ||
            KINDS[i].ctype == SQL_C_INTERVAL_YEAR_TO_MONTH) {
          p->iv.intval.year_month.year = 12;
          p->iv.intval.year_month.month = 3;
        } else {
          p->iv.intval.day_second.day = 3;
          p->iv.intval.day_second.hour = 4;
          p->iv.intval.day_second.minute = 5;
          p->iv.intval.day_second.second = 6;
          /* On the way in the fraction counts billionths, so this is half a second. It returns as
             the number 500000, which the expected value below takes into account. */
          p->iv.intval.day_second.fraction = 500000000;
        }
      }
    }
  }
  /* k is the literal 1, not a parameter, so parameter i + 1 stands for column c<i> without an
     offset for k. */
  n = (size_t)snprintf(sql, sizeof sql, "INSERT INTO o3p VALUES (1");
  for (int i = 0; i < N; ++i) n += (size_t)snprintf(sql + n, sizeof sql - n, ", ?");
  snprintf(sql + n, sizeof sql - n, ")");
  CHECK(SQLPrepare(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS, "prepare insert");
  for (int i = 0; i < N; ++i) {
    const SQLSMALLINT c = KINDS[i].ctype;
    /* A buffer length is needed where the size of the data varies. The other C types have a size
       of their own, and 0 is passed for them. */
    const SQLLEN len = c == SQL_C_CHAR ? 48 : c == SQL_C_WCHAR ? 48 : c == SQL_C_BINARY ? 8 : 0;
    /* As character data, which every C type converts to, but bytes that
     * are no UTF-8 text: they go as the binary data they are. */
    const SQLSMALLINT sqltype = c == SQL_C_BINARY ? SQL_VARBINARY : SQL_VARCHAR;
    /* The driver is handed pointers into in[] and indIn[], not values. Parameters are numbered
       from 1 while the arrays start at 0. */
    SQLRETURN rc = SQLBindParameter(h, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, c, sqltype, 40, 0, &in[i], len,
                                    &indIn[i]);
    Diag d = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS, "bind parameter %d (C type %d): %d [%s] %s", i + 1, c, rc, d.state, d.msg);
  }
  /* All kinds travel in one insert, so a single value that cannot be converted fails the whole
     row. The diagnostic, taken before anything is closed, is what tells which. */
  SQLRETURN rc = SQLExecute(h);
  Diag d = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_SUCCESS, "insert every C type: %d [%s] %s", rc, d.state, d.msg);
  SQLFreeStmt(h, SQL_CLOSE);
  /* The parameter bindings survive SQL_CLOSE and point into indIn, which ends with this function.
     They also have to go before the next statement binds its own parameter 1. */
  SQLFreeStmt(h, SQL_RESET_PARAMS);

  /* Out again, each column in the C type it went in with. */
  n = (size_t)snprintf(sql, sizeof sql, "SELECT ");
  /* The columns are listed in the order of KINDS, which makes result column i + 1 the one for
     KINDS[i]. k is left out so that it shifts nothing. */
  for (int i = 0; i < N; ++i) n += (size_t)snprintf(sql + n, sizeof sql - n, "%sc%d", i ? ", " : "", i);
  snprintf(sql + n, sizeof sql - n, " FROM o3p WHERE k = 1");
  CHECK(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS, "select every C type");
  /* Cleared for the same reason as in[]: bytes the fetch does not write have to equal the zeros on
     the other side of a memcmp. */
  memset(out, 0, sizeof out);
  for (int i = 0; i < N; ++i)
    CHECK(SQLBindCol(h, (SQLUSMALLINT)(i + 1), KINDS[i].ctype, &out[i], sizeof out[i], &indOut[i]) == SQL_SUCCESS,
          "bind column %d", i + 1);
  /* One fetch fills every buffer of out[]; a column that cannot be converted to its C type shows
     here before any value is compared. */
  rc = SQLFetch(h);
  d = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_SUCCESS, "fetch every C type: %d [%s] %s", rc, d.state, d.msg);
  for (int i = 0; i < N; ++i) {
    const SQLSMALLINT c = KINDS[i].ctype;
    Buf *o = &out[i], *p = &in[i];
    int ok;
    switch (c) {
      case SQL_C_CHAR: ok = strcmp(o->c, p->c) == 0; break;
      case SQL_C_WCHAR: ok = memcmp(o->w, p->w, 20) == 0; break;
      case SQL_C_BINARY: ok = indOut[i] == 4 && memcmp(o->b, p->b, 4) == 0; break;
      case SQL_C_NUMERIC:
        /* Scale, sign and the two low bytes of the magnitude are compared. The precision is not,
           as the column is declared wider, DECIMAL(10,2), than the five digits sent. */
        ok = o->num.scale == 2 && o->num.sign == 0 && o->num.val[0] == (12345 & 0xFF) && o->num.val[1] == (12345 >> 8);
        break;
      case SQL_C_LONG: case SQL_C_SLONG: ok = o->l == p->l; break;
      case SQL_C_SHORT: case SQL_C_SSHORT: ok = o->s == p->s; break;
      case SQL_C_FLOAT: ok = o->f == p->f; break;
      case SQL_C_DOUBLE: ok = o->d == p->d; break;
      /* The value went in as the unsigned byte 200 and is read as signed: 200 - 256 is -56.
         SQL_C_UTINYINT below keeps the same byte at 200. */
      case SQL_C_TINYINT: ok = o->t == -56; break;
      case SQL_C_STINYINT: case SQL_C_BIT: ok = o->t == p->t; break;
      case SQL_C_UTINYINT: ok = o->ut == 200; break;
      case SQL_C_USHORT: ok = o->us == p->us; break;
      case SQL_C_ULONG: ok = o->ul == p->ul; break;
      case SQL_C_SBIGINT: ok = o->sb == p->sb; break;
      case SQL_C_UBIGINT: ok = o->ub == p->ub; break;
      case SQL_C_TYPE_DATE: ok = memcmp(&o->date, &p->date, sizeof o->date) == 0; break;
      case SQL_C_TYPE_TIME: ok = memcmp(&o->time, &p->time, sizeof o->time) == 0; break;
      case SQL_C_TYPE_TIMESTAMP:
        /* Not compared with the structure that was sent: the column keeps six digits, so the
           fraction 123456789 returns as 123456000. */
        ok = o->ts.year == 2024 && o->ts.second == 9 && o->ts.fraction == 123456000;
        break;
      default: {
        /* The fraction comes back as the digits sent: ".500000" is 500000. */
        SQL_INTERVAL_STRUCT want = p->iv;
        /* The expected value starts as the one sent and loses the fields this kind does not carry:
           a year interval keeps 12 years and drops the 3 months, and a month interval keeps only
           the 3. */
        if (c == SQL_C_INTERVAL_YEAR) want.intval.year_month.month = 0;
        if (c == SQL_C_INTERVAL_MONTH) want.intval.year_month.year = 0;
        if (c != SQL_C_INTERVAL_YEAR && c != SQL_C_INTERVAL_MONTH && c != SQL_C_INTERVAL_YEAR_TO_MONTH) {
          /* Treats day, hour, minute, second and fraction as an array of five, f[0] to f[4]. This
             rests on their being consecutive SQLUINTEGER members, in that order. */
          SQLUINTEGER *f = &want.intval.day_second.day;
          /* The leading field of the kind, 0 for day to 3 for second. The range test for the kinds
             that begin with a day rests on their three codes being consecutive. */
          const int first = c == SQL_C_INTERVAL_DAY || (c >= SQL_C_INTERVAL_DAY_TO_HOUR && c <= SQL_C_INTERVAL_DAY_TO_SECOND)
                                ? 0
                            : c == SQL_C_INTERVAL_HOUR || c == SQL_C_INTERVAL_HOUR_TO_MINUTE ||
                                      c == SQL_C_INTERVAL_HOUR_TO_SECOND
                                ? 1
                            : c == SQL_C_INTERVAL_MINUTE || c == SQL_C_INTERVAL_MINUTE_TO_SECOND ? 2
                                                                                                  : 3;
          /* The last field the kind carries. Kinds that end in seconds get 4 and not 3, because
             the fraction belongs to the seconds. */
          const int last = c == SQL_C_INTERVAL_DAY ? 0
                           : c == SQL_C_INTERVAL_HOUR || c == SQL_C_INTERVAL_DAY_TO_HOUR ? 1
                           : c == SQL_C_INTERVAL_MINUTE || c == SQL_C_INTERVAL_DAY_TO_MINUTE ||
                                   c == SQL_C_INTERVAL_HOUR_TO_MINUTE
                               ? 2
                               : 4;
          /* For SQL_C_INTERVAL_HOUR_TO_MINUTE first is 1 and last is 2: hour 4 and minute 5 stay,
             while day, second and fraction become 0. */
          for (int k = 0; k < 5; ++k)
            if (k < first || k > last) f[k] = 0;
          if (last == 4) f[4] = 500000;
        }
        /* Compares the whole structure, so the type and sign have to match too, and a field the
           kind does not carry has to be zero. */
        ok = memcmp(&o->iv, &want, sizeof want) == 0;
      }
    }
    /* One check per kind, so that a difference in one type does not hide the others and the
       message names the type concerned. */
    CHECK(ok, "C type %d came back different (indicator %ld)", c, (long)indOut[i]);
  }
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_UNBIND);

  /* A character parameter with SQL_NTS is read no further than its buffer. */
  struct {
    /* text is filled to its last byte, without a terminator, and after lies right behind it. A
       read that runs on would bring abcdefXYZXYZ instead of abcdef. */
    char text[6];
    char after[8];
  } unterminated;
  SQLLEN nts = SQL_NTS;
  char back[32];
  SQLLEN ind = 0;
  memcpy(unterminated.text, "abcdef", 6);
  /* after does end in a terminator, so even a read past text would stop within the structure. */
  memcpy(unterminated.after, "XYZXYZ\0", 8);
  /* The indicator asks for the text up to its terminator, while the buffer length of 6 sets the
     limit. Since no terminator is there, the length is the one thing that ends the read. */
  CHECK(SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 6, 0, unterminated.text, 6, &nts) ==
            SQL_SUCCESS,
        "bind unterminated");
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT ?", SQL_NTS) == SQL_SUCCESS && SQLFetch(h) == SQL_SUCCESS, "select ?");
  CHECK(SQLGetData(h, 1, SQL_C_CHAR, back, sizeof back, &ind) == SQL_SUCCESS && strcmp(back, "abcdef") == 0,
        "the text of a 6-byte buffer: %s", back);
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_RESET_PARAMS);
}

/* ---- SQLCancel from another thread ---- */

/* Set: the other thread cancels through SQLCancelHandle, which on a
 * statement is SQLCancel. */
static int g_cancelHandle = 0;

/* Body of the second thread. arg is the statement handle itself, not a pointer to one. The result
   of the cancel is not looked at here; it shows in how the main thread's request ends. */
static void *cancelLater(void *arg) {
  /* Half a second gives the main thread time to have its 60-second request under way. Cancelled
     before the request had started, an idle statement would be left as it is and the request would
     run on. */
  usleep(500 * 1000);
  if (g_cancelHandle)
    SQLCancelHandle(SQL_HANDLE_STMT, (SQLHSTMT)arg);
  else
    SQLCancel((SQLHSTMT)arg);
  return NULL;
}

/* Starts the canceller first and then blocks in the request, since the thread that executes cannot
   cancel. Which call does the cancelling is read from g_cancelHandle, so that has to be set before
   this function is entered. */
static void cancel(SQLHSTMT h) {
  pthread_t t;
  time_t t0 = time(NULL);
  pthread_create(&t, NULL, cancelLater, h);
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)"SLEEP 60", SQL_NTS);
  /* time() counts whole seconds, so the limit is generous. A cancel that works ends the request
     after about half a second, one that does not after 60; 50 tells the two apart even on a slow
     machine. */
  const time_t waited = time(NULL) - t0;
  /* Joined before the diagnostics are read and the handle is used again, so the other thread's
     call on the same statement has returned by then. */
  pthread_join(t, NULL);
  Diag d = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && waited < 50, "a cancelled request ends early: %d after %ld s", rc, (long)waited);
  /* The interrupt error comes first when the request was running (the driver
     manager cuts a message at 511 characters, so the statement's own error
     that follows it may not show); a cancel that closed the cursor just after
     the request gives the cursor's "context canceled" under the statement's
     error. */
  CHECK(strstr(d.msg, "canceled by another thread") != NULL ||
            (strstr(d.msg, "failure to execute SQL request") != NULL && strstr(d.msg, "context canceled") != NULL),
        "the cancel's diagnostic: [%s] %d %s", d.state, (int)d.native, d.msg);
  /* The connection goes on serving requests. */
  SQLINTEGER v = 0;
  /* Uses the statement that was cancelled, which shows that the handle recovers as well as the
     connection. The cancel must not linger and hit this request. */
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT 7", SQL_NTS) == SQL_SUCCESS && SQLFetch(h) == SQL_SUCCESS &&
            SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 7,
        "a request after the cancel: %d", (int)v);
  SQLFreeStmt(h, SQL_CLOSE);
  /* With nothing running, SQLCancel changes nothing. */
  CHECK(SQLCancel(h) == SQL_SUCCESS, "cancel while idle");
}

/* SQLCancel of one statement leaves the results of the connection's other
 * statements alone: a result of 1024 rows of 200 characters, more than one
 * answer of the server, is open on a second statement (its first row read)
 * when the first one's request is cancelled; the rest of its rows still
 * come, in order. (The cancel ended every request and result of the
 * connection.) */
static void cancelLeavesOtherStatements(SQLHDBC hdbc, SQLHSTMT h) {
  SQLHSTMT h2 = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h2);
  run(h2, "CREATE TABLE cancel_apart (a INTEGER, b VARCHAR(200))");
  char sql[512];
  /* The format pads 0 to 200 digits, which fills column b exactly. This row, with a = 0, is the
     seed for the copies below. */
  snprintf(sql, sizeof sql, "INSERT INTO cancel_apart VALUES (0, '%0200d')", 0);
  run(h2, sql);
  /* Each pass copies the table onto itself with a shifted by the number of rows it has: 1 row
     becomes 2, then 4, and after ten passes 1024. The shift of 1, 2, 4 and so on keeps the values
     0 to 1023 free of gaps and duplicates. */
  for (int i = 0; i < 10; ++i) {
    snprintf(sql, sizeof sql, "INSERT INTO cancel_apart SELECT a + %d, b FROM cancel_apart", 1 << i);
    run(h2, sql);
  }
  SQLRETURN rc = SQLExecDirect(h2, (SQLCHAR *)"SELECT a, b FROM cancel_apart ORDER BY a", SQL_NTS);
  /* One row is read, the one with a = 0, so the result is open and partly read when the cancel
     comes. The count below starts from there. */
  CHECK(rc == SQL_SUCCESS && SQLFetch(h2) == SQL_SUCCESS, "the other statement's result opens: %d", rc);
  /* main left the flag at 1 after its second cancel(); this check is about SQLCancel itself. It is
     set before the thread exists, so the two never access it at the same time. */
  g_cancelHandle = 0;
  pthread_t t;
  pthread_create(&t, NULL, cancelLater, h);
  rc = SQLExecDirect(h, (SQLCHAR *)"SLEEP 60", SQL_NTS);
  pthread_join(t, NULL);
  CHECK(rc == SQL_ERROR, "the cancelled request fails: %d", rc);
  SQLFreeStmt(h, SQL_CLOSE);
  /* One row has been read already, so nRows is both the count so far and the value of a expected
     next: 1, then 2, up to 1023. */
  int nRows = 1, bInOrder = 1;
  SQLINTEGER a = 0;
  while ((rc = SQLFetch(h2)) == SQL_SUCCESS) {
    SQLGetData(h2, 1, SQL_C_SLONG, &a, 0, NULL);
    /* Once a row is out of place the flag stays 0, even if later rows match again. */
    bInOrder &= a == nRows;
    ++nRows;
  }
  /* The loop also ends on an error, so the last result code and its diagnostic are kept: only
     SQL_NO_DATA after 1024 rows means the result was read whole. */
  Diag d = diag(SQL_HANDLE_STMT, h2);
  CHECK(rc == SQL_NO_DATA && nRows == 1024 && bInOrder,
        "the other statement's rows after the cancel: %d rows, in order %d, ended by %d [%s] %s", nRows, bInOrder, rc,
        d.state, d.msg);
  /* The result is closed before its table is dropped on the same statement. */
  SQLFreeStmt(h2, SQL_CLOSE);
  run(h2, "DROP TABLE cancel_apart");
  SQLFreeHandle(SQL_HANDLE_STMT, h2);
}

/* ---- the driver's own answers where the manager stops a call first ---- */

typedef SQLRETURN (*FnAlloc)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
/* The types from here on give a shape to the pointers dlsym returns, which carry none. Each has to
   match the exported function exactly, as the compiler cannot check a call made through it. */
typedef SQLRETURN (*FnSetEnv)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
typedef SQLRETURN (*FnConnect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *,
                               SQLUSMALLINT);
/* Shared by the prepare and the direct execution, which take the same arguments. */
typedef SQLRETURN (*FnText)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
/* For functions that take a single handle. It also serves the disconnect, whose argument is a
   connection: the handle types are all pointers. */
typedef SQLRETURN (*FnStmt)(SQLHSTMT);
/* SQLBindCol and SQLGetData have the same parameters, so one type serves both. */
typedef SQLRETURN (*FnBind)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
typedef SQLRETURN (*FnDiag)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR *, SQLINTEGER *, SQLCHAR *, SQLSMALLINT,
                            SQLSMALLINT *);
typedef SQLRETURN (*FnFree)(SQLSMALLINT, SQLHANDLE);
typedef SQLRETURN (*FnFreeStmt)(SQLHSTMT, SQLUSMALLINT);

/* The driver's own answer to a fetch on a statement prepared and not
 * executed (the manager answers HY010 first by its state rules): HY010 from
 * each fetch call and SQLGetData, right after a prepare and after a prepare
 * that closed an executed result it was reading; the prepared text still
 * runs afterwards. */
static void preparedNotExecuted(void *so, SQLHANDLE h) {
  /* h was allocated by the driver itself, not by the manager, so the calls and the reading of
     diagnostics here go through pointers from dlsym. The manager's functions and diag() do not
     know this handle. */
  typedef SQLRETURN (*FnFetchScroll)(SQLHSTMT, SQLSMALLINT, SQLLEN);
  typedef SQLRETURN (*FnExtendedFetch)(SQLHSTMT, SQLUSMALLINT, SQLLEN, SQLULEN *, SQLUSMALLINT *);
  FnText prepare = (FnText)dlsym(so, "HwSQLPrepare");
  FnStmt execute = (FnStmt)dlsym(so, "HwSQLExecute"), fetch = (FnStmt)dlsym(so, "HwSQLFetch");
  FnFetchScroll fetchScroll = (FnFetchScroll)dlsym(so, "HwSQLFetchScroll");
  FnExtendedFetch extendedFetch = (FnExtendedFetch)dlsym(so, "HwSQLExtendedFetch");
  FnBind getData = (FnBind)dlsym(so, "HwSQLGetData");
  FnDiag diagRec = (FnDiag)dlsym(so, "HwSQLGetDiagRec");
  FnFreeStmt freeStmt = (FnFreeStmt)dlsym(so, "HwSQLFreeStmt");
  static const char *const calls[] = {"SQLFetch", "SQLFetchScroll", "SQLExtendedFetch", "SQLGetData"};
  /* Two passes of four calls. Each combination starts from a new prepare, so one refusal cannot
     influence the next. */
  for (int bExecutedBefore = 0; bExecutedBefore < 2; ++bExecutedBefore) {
    for (int i = 0; i < 4; ++i) {
      SQLINTEGER v = 0;
      SQLLEN ind = 0;
      if (bExecutedBefore) {
        /* A result read up to its first row of two. */
        CHECK(prepare(h, (SQLCHAR *)"SELECT id FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS &&
                  execute(h) == SQL_SUCCESS && fetch(h) == SQL_SUCCESS &&
                  getData(h, 1, SQL_C_SLONG, &v, 0, &ind) == SQL_SUCCESS && v == 1,
              "the first row before the second prepare: %d", (int)v);
      }
      /* The two texts give different first values, 1 and id + 10 = 11, so the value read later
         shows which one ran. On the second pass this prepare meets a result still open and has to
         close it itself. */
      CHECK(prepare(h, (SQLCHAR *)"SELECT id + 10 FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "prepare");
      /* 77 marks the outputs; a refused call must leave them alone. None of these calls could
         properly write 77, as the first row would give 11 and the count would be 1. */
      SQLULEN nRows = 77;
      SQLUSMALLINT status = 77;
      v = 77;
      SQLRETURN rc = SQL_SUCCESS;
      /* The order of the cases is that of the names in calls[], which the message prints. */
      switch (i) {
        case 0: rc = fetch(h); break;
        case 1: rc = fetchScroll(h, SQL_FETCH_NEXT, 0); break;
        case 2: rc = extendedFetch(h, SQL_FETCH_NEXT, 0, &nRows, &status); break;
        default: rc = getData(h, 1, SQL_C_SLONG, &v, 0, &ind); break;
      }
      char state[6] = "";
      char msg[1024] = "";
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      /* Read directly after the call, before the next one on h replaces the record. */
      diagRec(SQL_HANDLE_STMT, h, 1, (SQLCHAR *)state, &native, (SQLCHAR *)msg, sizeof msg, &len);
      CHECK(rc == SQL_ERROR && strcmp(state, "HY010") == 0 && v == 77 && nRows == 77 && status == 77,
            "the driver's %s on a statement prepared%s and not executed: %d [%s] %s", calls[i],
            bExecutedBefore ? " over an executed result" : "", rc, state, msg);
      /* The refusal must not use up the prepared text: it runs without another prepare and gives
         11 for the row with id 1. */
      CHECK(execute(h) == SQL_SUCCESS && fetch(h) == SQL_SUCCESS &&
                getData(h, 1, SQL_C_SLONG, &v, 0, &ind) == SQL_SUCCESS && v == 11,
            "the prepared text runs after the refusal: %d", (int)v);
      /* Closes the result but keeps the statement, so the next round begins without a cursor. */
      freeStmt(h, SQL_CLOSE);
    }
  }

  /* Prepared and not executed: no row count and no cursor to close; a close
   * of the statement's results leaves it prepared and described. */
  typedef SQLRETURN (*FnRowCount)(SQLHSTMT, SQLLEN *);
  typedef SQLRETURN (*FnNumCols)(SQLHSTMT, SQLSMALLINT *);
  FnRowCount rowCount = (FnRowCount)dlsym(so, "HwSQLRowCount");
  FnNumCols numCols = (FnNumCols)dlsym(so, "HwSQLNumResultCols");
  FnStmt closeCursor = (FnStmt)dlsym(so, "HwSQLCloseCursor");
  /* Prepared anew, with no execution since, so that the four answers below come from a statement
     in just this state. */
  CHECK(prepare(h, (SQLCHAR *)"SELECT id + 10 FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "prepare");
  SQLLEN count = 77;
  char state[6] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLRETURN rc = rowCount(h, &count);
  /* Only the state is wanted, so no message buffer is given. */
  diagRec(SQL_HANDLE_STMT, h, 1, (SQLCHAR *)state, &native, NULL, 0, &len);
  CHECK(rc == SQL_ERROR && strcmp(state, "HY010") == 0 && count == 77,
        "the driver's SQLRowCount on a statement prepared and not executed: %d [%s] %ld", rc, state, (long)count);
  rc = closeCursor(h);
  diagRec(SQL_HANDLE_STMT, h, 1, (SQLCHAR *)state, &native, NULL, 0, &len);
  /* state still holds HY010 from the check before. The state expected here is another, so a
     diagnostic that was not written cannot pass. */
  CHECK(rc == SQL_ERROR && strcmp(state, "24000") == 0,
        "the driver's SQLCloseCursor on a statement prepared and not executed: %d [%s]", rc, state);
  SQLSMALLINT nCols = 0;
  /* SQL_CLOSE with no cursor open succeeds and keeps the prepared text, and the column count,
     which needs its description, is still available. */
  CHECK(freeStmt(h, SQL_CLOSE) == SQL_SUCCESS && numCols(h, &nCols) == SQL_SUCCESS && nCols == 1,
        "described after SQLFreeStmt(SQL_CLOSE) of a statement prepared and not executed: %d", (int)nCols);
  SQLINTEGER v = 0;
  SQLLEN ind = 0;
  /* The same row count that was refused above succeeds once the text has been executed. */
  CHECK(execute(h) == SQL_SUCCESS && fetch(h) == SQL_SUCCESS &&
            getData(h, 1, SQL_C_SLONG, &v, 0, &ind) == SQL_SUCCESS && v == 11 && rowCount(h, &count) == SQL_SUCCESS,
        "the prepared text runs after the refusals: %d", (int)v);
  freeStmt(h, SQL_CLOSE);
}

/* Loads the driver and makes its own environment, connection and statement beside the ones the
   manager holds. conn comes without a driver name, as nothing has to look one up. o3t is expected
   to exist already and to be visible from this second connection. */
static void direct(const char *lib, const char *conn) {
  /* RTLD_LOCAL keeps the library's SQL names out of the program's global scope, where the manager
     has functions of the same names. RTLD_NOW makes a missing symbol fail here and not in the
     middle of a check. */
  void *so = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  CHECK(so != NULL, "dlopen %s: %s", lib, dlerror());
  /* Everything below calls through pointers taken from the library, so there is nothing to go on
     with. */
  if (so == NULL) return;
  FnAlloc alloc = (FnAlloc)dlsym(so, "HwSQLAllocHandle");
  FnSetEnv setEnv = (FnSetEnv)dlsym(so, "HwSQLSetEnvAttr");
  FnConnect connect = (FnConnect)dlsym(so, "HwSQLDriverConnect");
  FnText prepare = (FnText)dlsym(so, "HwSQLPrepare"), execDirect = (FnText)dlsym(so, "HwSQLExecDirect");
  FnStmt execute = (FnStmt)dlsym(so, "HwSQLExecute"), fetch = (FnStmt)dlsym(so, "HwSQLFetch");
  FnBind bindCol = (FnBind)dlsym(so, "HwSQLBindCol"), getData = (FnBind)dlsym(so, "HwSQLGetData");
  FnDiag diagRec = (FnDiag)dlsym(so, "HwSQLGetDiagRec");
  FnFree freeHandle = (FnFree)dlsym(so, "HwSQLFreeHandle");
  FnFreeStmt freeStmt = (FnFreeStmt)dlsym(so, "HwSQLFreeStmt");
  FnStmt disconnect = (FnStmt)dlsym(so, "HwSQLDisconnect");
  SQLHANDLE env = NULL, dbc = NULL, h = NULL;
  alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  /* The version is set before the connection handle is allocated; ODBC requires that order. The
     value travels in the pointer argument itself. */
  setEnv(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  alloc(SQL_HANDLE_DBC, env, &dbc);
  SQLRETURN rc = connect(dbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  CHECK(SQL_SUCCEEDED(rc), "direct connect: %d", rc);
  alloc(SQL_HANDLE_STMT, dbc, &h);
  char state[6] = "", msg[1024] = "", text[32] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLLEN ind = 0, ind3 = 0;
  SQLINTEGER id = 0;

  /* The statement is new and nothing was prepared on it. The manager would answer this with HY010;
     here the driver's own native error 236 and its message are seen. */
  rc = execute(h);
  diagRec(SQL_HANDLE_STMT, h, 1, (SQLCHAR *)state, &native, (SQLCHAR *)msg, sizeof msg, &len);
  CHECK(rc == SQL_ERROR && native == 236 && strstr(msg, "was not prepared") != NULL, "unprepared: %d %d %s", rc,
        (int)native, msg);

  /* Prepare(A), ExecDirect(B), Execute: A runs. */
  CHECK(prepare(h, (SQLCHAR *)"SELECT 'A'", SQL_NTS) == SQL_SUCCESS, "prepare A");
  /* The direct execution must not replace the prepared text: the two are kept apart, and B is read
     while A waits. */
  CHECK(execDirect(h, (SQLCHAR *)"SELECT 'B'", SQL_NTS) == SQL_SUCCESS && fetch(h) == SQL_SUCCESS &&
            getData(h, 1, SQL_C_CHAR, text, sizeof text, &ind) == SQL_SUCCESS && strcmp(text, "B") == 0,
        "B: %s", text);
  /* No close in between: the execution itself has to put away B's open result before A runs. */
  CHECK(execute(h) == SQL_SUCCESS && fetch(h) == SQL_SUCCESS &&
            getData(h, 1, SQL_C_CHAR, text, sizeof text, &ind) == SQL_SUCCESS && strcmp(text, "A") == 0,
        "A: %s", text);
  freeStmt(h, SQL_CLOSE);
  /* Passes h on with its result closed and gets it back the same way. */
  preparedNotExecuted(so, h);

  /* Columns 1 and 4 bound on a result of three: the row stays readable. */
  CHECK(execDirect(h, (SQLCHAR *)"SELECT id, name, id * 10 FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "select");
  bindCol(h, 1, SQL_C_SLONG, &id, 0, &ind);
  bindCol(h, 4, SQL_C_CHAR, text, sizeof text, &ind3);
  rc = fetch(h);
  diagRec(SQL_HANDLE_STMT, h, 1, (SQLCHAR *)state, &native, (SQLCHAR *)msg, sizeof msg, &len);
  CHECK(rc == SQL_ERROR && native == 244 && strcmp(state, "07009") == 0, "bound past the end: %d %d [%s]", rc,
        (int)native, state);
  /* Row 1 is still current although the fetch failed on the binding: id * 10 gives 10. Column 2 is
     read after column 3, so the order is free here too. */
  CHECK(getData(h, 3, SQL_C_CHAR, text, sizeof text, &ind3) == SQL_SUCCESS && strcmp(text, "10") == 0,
        "column 3 after E_244: %s", text);
  CHECK(getData(h, 2, SQL_C_CHAR, text, sizeof text, &ind3) == SQL_SUCCESS && strcmp(text, "one") == 0,
        "column 2 after E_244: %s", text);
  freeStmt(h, SQL_CLOSE);
  /* The binding of column 4 would otherwise fail the fetch of the one-column results below with
     the same error 244. */
  freeStmt(h, SQL_UNBIND);

  /* After SQLMoreResults the previous result's row is no current row (the
   * manager answers this by its own state rules; the driver too). */
  {
    FnStmt moreResults = (FnStmt)dlsym(so, "HwSQLMoreResults");
    CHECK(execDirect(h, (SQLCHAR *)"SELECT 1; SELECT 2", SQL_NTS) == SQL_SUCCESS && fetch(h) == SQL_SUCCESS &&
              moreResults(h) == SQL_SUCCESS,
          "the second result");
    /* A marker: a refused SQLGetData must write neither the 1 of the result left behind nor the 2
       of the one just opened. */
    id = 77;
    rc = getData(h, 1, SQL_C_SLONG, &id, 0, &ind);
    diagRec(SQL_HANDLE_STMT, h, 1, (SQLCHAR *)state, &native, (SQLCHAR *)msg, sizeof msg, &len);
    CHECK(rc == SQL_ERROR && strcmp(state, "24000") == 0 && id == 77, "the driver's SQLGetData after SQLMoreResults: %d [%s] %d",
          rc, state, (int)id);
    freeStmt(h, SQL_CLOSE);
  }

  /* The driver's own answers to the calls the manager may stop first. */
  {
    typedef SQLRETURN (*FnDescribeParam)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT *, SQLULEN *, SQLSMALLINT *,
                                         SQLSMALLINT *);
    typedef SQLRETURN (*FnBulk)(SQLHSTMT, SQLSMALLINT);
    typedef SQLRETURN (*FnParamData)(SQLHSTMT, SQLPOINTER *);
    typedef SQLRETURN (*FnTyped)(SQLSMALLINT, SQLHANDLE);
    typedef SQLRETURN (*FnCompleteAsync)(SQLSMALLINT, SQLHANDLE, SQLRETURN *);
    FnDescribeParam describeParam = (FnDescribeParam)dlsym(so, "HwSQLDescribeParam");
    FnBulk bulk = (FnBulk)dlsym(so, "HwSQLBulkOperations");
    FnParamData paramData = (FnParamData)dlsym(so, "HwSQLParamData");
    FnTyped cancelHandle = (FnTyped)dlsym(so, "HwSQLCancelHandle");
    FnCompleteAsync completeAsync = (FnCompleteAsync)dlsym(so, "SQLCompleteAsync");
    /* This and the two outputs below start with marker values, and the check after the loop
       expects them unchanged. The pointer 0x42 is only compared, never followed. */
    SQLSMALLINT nType = -7;
    SQLPOINTER pv = (SQLPOINTER)0x42;
    SQLRETURN nAsync = 77;
    /* The entries are in the order of the switch below. onConnection says which handle the call is
       made on and so where its diagnostic is found; text has to appear in the message, which shows
       that the error names the right function. */
    static const struct {
      const char *what;
      int onConnection;
      const char *state;
      const char *text;
    } cases[] = {
        {"SQLDescribeParam", 0, "HYC00", "SQLDescribeParam statement handle"},
        {"SQLBulkOperations", 0, "HYC00", "Operation=4 (SQL_ADD)"},
        {"SQLParamData", 0, "HY010", "no data-at-execution parameter is pending"},
        {"SQLCompleteAsync", 0, "HYC00", "SQLCompleteAsync statement handle"},
        {"SQLCancelHandle", 1, "HYC00", "SQLCancelHandle connection handle"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      SQLRETURN rc2 = SQL_SUCCESS;
      switch (i) {
        /* The other outputs are passed as NULL; the one given is enough to see whether anything is
           written. */
        case 0: rc2 = describeParam(h, 1, &nType, NULL, NULL, NULL); break;
        case 1: rc2 = bulk(h, SQL_ADD); break;
        case 2: rc2 = paramData(h, &pv); break;
        case 3: rc2 = completeAsync(SQL_HANDLE_STMT, h, &nAsync); break;
        default: rc2 = cancelHandle(SQL_HANDLE_DBC, dbc); break;
      }
      /* Diagnostics belong to the handle a call was made with, so the cancel on the connection is
         looked up there and the others on the statement. */
      diagRec(cases[i].onConnection ? SQL_HANDLE_DBC : SQL_HANDLE_STMT, cases[i].onConnection ? dbc : h, 1,
              (SQLCHAR *)state, &native, (SQLCHAR *)msg, sizeof msg, &len);
      CHECK(rc2 == SQL_ERROR && strcmp(state, cases[i].state) == 0 && strstr(msg, cases[i].text) != NULL,
            "the driver's %s: %d [%s] %s", cases[i].what, rc2, state, msg);
    }
    CHECK(nType == -7 && pv == (SQLPOINTER)0x42 && nAsync == 77, "outputs of refused calls left alone");
  }

  /* From the inside out: the statement, then the connection, which has to be disconnected before
     it is freed, then the environment. The library goes last, since the pointers used here lead
     into it. */
  freeHandle(SQL_HANDLE_STMT, h);
  disconnect(dbc);
  freeHandle(SQL_HANDLE_DBC, dbc);
  freeHandle(SQL_HANDLE_ENV, env);
  dlclose(so);
}

/* ---- descriptors and statement attributes ---- */

static void descriptors(SQLHSTMT h) {
  SQLHDESC ard = SQL_NULL_HDESC, ird = SQL_NULL_HDESC;
  SQLINTEGER id = 0;
  char name[8] = "-";
  SQLLEN indId = 0, indName = 0;
  SQLULEN size = 99;
  /* These descriptors come with the statement and are not allocated here, so they are not freed
     here either. */
  CHECK(SQLGetStmtAttr(h, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, NULL) == SQL_SUCCESS && ard != NULL, "ard");
  CHECK(SQLGetStmtAttr(h, SQL_ATTR_IMP_ROW_DESC, &ird, SQL_IS_POINTER, NULL) == SQL_SUCCESS && ird != NULL, "ird");

  /* SQL_DESC_COUNT 1 on the row descriptor unbinds column 2 for the fetch. */
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT id, name FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "select");
  CHECK(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId) == SQL_SUCCESS, "bind 1");
  CHECK(SQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &indName) == SQL_SUCCESS, "bind 2");
  /* Lowering the count drops the records above it. Column 2 was bound just before, yet the fetch
     must leave name at its "-". */
  CHECK(SQLSetDescField(ard, 0, SQL_DESC_COUNT, (SQLPOINTER)1, 0) == SQL_SUCCESS, "count 1");
  CHECK(SQLFetch(h) == SQL_SUCCESS && id == 1 && strcmp(name, "-") == 0, "row 1 with column 2 unbound: %d %s",
        (int)id, name);
  SQLRETURN rc = SQLSetDescField(ard, 0, SQL_DESC_COUNT, (SQLPOINTER)-1, 0);
  /* The call was made on the descriptor, so the error is read from the descriptor and not from the
     statement. */
  Diag d = diag(SQL_HANDLE_DESC, ard);
  /* The manager refuses a negative count itself (07009, before the driver's 226). */
  CHECK(rc == SQL_ERROR && strcmp(d.state, "07009") == 0, "negative count: %d [%s] %d %s", rc, d.state,
        (int)d.native, d.msg);
  /* The implementation row descriptor is filled by the driver from the result. An application may
     read such a field but not set it, hence the refusal with native error 228. */
  rc = SQLSetDescField(ird, 1, SQL_DESC_CONCISE_TYPE, (SQLPOINTER)SQL_INTEGER, 0);
  d = diag(SQL_HANDLE_DESC, ird);
  CHECK(rc == SQL_ERROR && d.native == 228, "implementation row descriptor: %d [%s] %d %s", rc, d.state,
        (int)d.native, d.msg);
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_UNBIND);

  /* A row array of 10 is not taken: 01S02, and 1 stays in effect. */
  rc = SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)10, 0);
  d = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(d.state, "01S02") == 0, "row array 10: %d [%s] %s",
        rc, d.state, d.msg);
  /* size started at 99, so the 1 has to have been written by this call. */
  CHECK(SQLGetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, &size, SQL_IS_UINTEGER, NULL) == SQL_SUCCESS && size == 1,
        "row array in effect: %lu", (unsigned long)size);
  /* The same setting reached by its other way, the descriptor field behind the statement
     attribute; it has to get the same answer. */
  rc = SQLSetDescField(ard, 0, SQL_DESC_ARRAY_SIZE, (SQLPOINTER)10, 0);
  d = diag(SQL_HANDLE_DESC, ard);
  CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(d.state, "01S02") == 0, "descriptor array 10: %d [%s]", rc, d.state);
  /* A time-out is not kept either: 01S02, and none stays in effect. */
  rc = SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)5, 0);
  d = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(d.state, "01S02") == 0, "query timeout: %d [%s]", rc, d.state);
  /* Set to a marker again, because 0 is the value expected and the last read left 1. */
  size = 99;
  CHECK(SQLGetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, &size, SQL_IS_UINTEGER, NULL) == SQL_SUCCESS && size == 0,
        "query timeout in effect: %lu", (unsigned long)size);
  /* Nothing bound: the row descriptor has no record 1. */
  CHECK(SQLGetDescField(ard, 1, SQL_DESC_TYPE, &id, SQL_IS_INTEGER, NULL) == SQL_NO_DATA, "get desc field");
  CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT id FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS, "select after attrs");
  CHECK(SQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId) == SQL_SUCCESS, "bind");
  /* Two fetches bring ids 1 and 2. Had an array size of 10 been taken after all, the first fetch
     would have used up both rows and written past the single id. */
  CHECK(SQLFetch(h) == SQL_SUCCESS && id == 1 && SQLFetch(h) == SQL_SUCCESS && id == 2, "one row per fetch");
  SQLFreeStmt(h, SQL_CLOSE);
  SQLFreeStmt(h, SQL_UNBIND);
}

/* ---- calls that used to answer success and do nothing ---- */

/* The SQLSTATE of a refused call: the driver's own, or the manager's where
 * it stops the call first (IM001 for a function SQLGetFunctions left out,
 * HY010 for a call out of sequence). */
static int refusedWith(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const char *want, int managerMayStop) {
  /* The diagnostic is read first, before any other call on h. IM001 stands in for the wanted state
     only when managerMayStop is set; HY010 passes only where it is itself the wanted state. */
  Diag d = diag(type, h);
  if (rc != SQL_ERROR) return 0;
  if (strcmp(d.state, want) == 0) return 1;
  return managerMayStop && strcmp(d.state, "IM001") == 0;
}

/* Counts the rows on the statement it is given, which must have no open cursor, and closes it
   again. If the query or the fetch fails, the -1 remains and matches no real count. */
static SQLINTEGER countO3t(SQLHSTMT h) {
  SQLINTEGER n = -1;
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)"SELECT COUNT(*) FROM o3t", SQL_NTS);
  if (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(h))) SQLGetData(h, 1, SQL_C_SLONG, &n, 0, NULL);
  SQLFreeStmt(h, SQL_CLOSE);
  return n;
}

static void noSilentSuccess(SQLHDBC hdbc, SQLHSTMT h) {
  /* Three statements on one connection: h does most of the work, h2 takes the copied bindings and
     the status pointers, and h3 stays free for counting rows and for cursor attributes. */
  SQLHSTMT h2 = SQL_NULL_HSTMT, h3 = SQL_NULL_HSTMT;
  SQLHDESC ard = SQL_NULL_HDESC, ird = SQL_NULL_HDESC, ard2 = SQL_NULL_HDESC;
  SQLRETURN rc;
  Diag d;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h2);
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h3);
  SQLGetStmtAttr(h, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, NULL);
  SQLGetStmtAttr(h, SQL_ATTR_IMP_ROW_DESC, &ird, SQL_IS_POINTER, NULL);
  SQLGetStmtAttr(h2, SQL_ATTR_APP_ROW_DESC, &ard2, SQL_IS_POINTER, NULL);
  /* The number of rows before anything is tried. The refused deletes and inserts below are
     measured against it. */
  const SQLINTEGER nRows = countO3t(h);

  /* What SQLGetInfo and SQLGetFunctions say agrees with the calls below. */
  {
    char yn[4] = "?";
    SQLUINTEGER u = 0;
    SQLUSMALLINT f = 7;
    SQLSMALLINT n = 0;
    CHECK(SQLGetInfo(hdbc, SQL_DESCRIBE_PARAMETER, yn, sizeof yn, &n) == SQL_SUCCESS && strcmp(yn, "N") == 0,
          "SQL_DESCRIBE_PARAMETER %s", yn);
    /* The bit masks are compared for equality, so a capability claimed too much fails as well as
       one left out. */
    static const struct {
      SQLUSMALLINT type;
      SQLUINTEGER want;
    } INFO[] = {
        {SQL_SCROLL_OPTIONS, SQL_SO_FORWARD_ONLY},
        {SQL_FETCH_DIRECTION, SQL_FD_FETCH_NEXT},
        {SQL_STATIC_CURSOR_ATTRIBUTES1, 0},
        {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, SQL_CA1_NEXT | SQL_CA1_LOCK_NO_CHANGE | SQL_CA1_POS_POSITION},
        {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2, SQL_CA2_READ_ONLY_CONCURRENCY},
        {SQL_POS_OPERATIONS, SQL_POS_POSITION},
        {SQL_GETDATA_EXTENSIONS, SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND},
        {SQL_PARAM_ARRAY_SELECTS, SQL_PAS_NO_SELECT},
        {SQL_BATCH_SUPPORT, SQL_BS_SELECT_EXPLICIT | SQL_BS_ROW_COUNT_EXPLICIT | SQL_BS_SELECT_PROC |
                                SQL_BS_ROW_COUNT_PROC},
        {SQL_BATCH_ROW_COUNT, SQL_BRC_EXPLICIT},
        {SQL_ASYNC_MODE, SQL_AM_NONE},
    };
    for (size_t i = 0; i < sizeof INFO / sizeof INFO[0]; ++i) {
      /* Some of the wanted values are 0, so u starts with something else to show that it was
         written. */
      u = 0xDEAD;
      CHECK(SQLGetInfo(hdbc, INFO[i].type, &u, sizeof u, NULL) == SQL_SUCCESS && u == INFO[i].want,
            "SQLGetInfo %u: %#x, not %#x", (unsigned)INFO[i].type, (unsigned)u, (unsigned)INFO[i].want);
    }
    /* Functions marked SQL_FALSE are those the manager may then stop itself with IM001. The calls
       further down allow for it through the last argument of refusedWith. */
    static const struct {
      SQLUSMALLINT id;
      SQLUSMALLINT served;
    } FUNCTIONS[] = {
        {SQL_API_SQLDESCRIBEPARAM, SQL_FALSE}, {SQL_API_SQLBULKOPERATIONS, SQL_FALSE},
        {SQL_API_SQLPARAMDATA, SQL_FALSE},     {SQL_API_SQLPUTDATA, SQL_FALSE},
        {SQL_API_SQLSETPOS, SQL_TRUE},         {SQL_API_SQLGETCURSORNAME, SQL_TRUE},
        {SQL_API_SQLGETDESCFIELD, SQL_TRUE},   {SQL_API_SQLSETDESCREC, SQL_TRUE},
        {SQL_API_SQLCOPYDESC, SQL_TRUE},       {SQL_API_SQLBROWSECONNECT, SQL_FALSE},
        {SQL_API_SQLEXTENDEDFETCH, SQL_TRUE},
    };
    for (size_t i = 0; i < sizeof FUNCTIONS / sizeof FUNCTIONS[0]; ++i) {
      /* 7 is neither SQL_TRUE nor SQL_FALSE, so an output that was not written fails either way. */
      f = 7;
      CHECK(SQLGetFunctions(hdbc, FUNCTIONS[i].id, &f) == SQL_SUCCESS && f == FUNCTIONS[i].served,
            "SQLGetFunctions %u: %u", (unsigned)FUNCTIONS[i].id, (unsigned)f);
    }
  }

  /* The implementation row descriptor describes the result as SQLDescribeCol
   * does; a record of the row descriptor bound through SQLSetDescRec is
   * filled by the fetch. */
  {
    SQLSMALLINT nCount = -7, c;
    SQLINTEGER id = 0;
    char name[16] = "-";
    SQLLEN indId = 0, indName = 0;
    SQLPOINTER p = NULL;
    CHECK(SQLExecDirect(h, (SQLCHAR *)"SELECT id, name, id + 1 FROM o3t ORDER BY id", SQL_NTS) == SQL_SUCCESS,
          "select");
    /* The count comes from the execution just made; the descriptor handle was fetched before it
       and follows the statement's current result. */
    CHECK(SQLGetDescField(ird, 0, SQL_DESC_COUNT, &nCount, SQL_IS_SMALLINT, NULL) == SQL_SUCCESS && nCount == 3,
          "SQL_DESC_COUNT of the row: %d", nCount);
    /* Every column is described twice, through the statement and through the descriptor record,
       and the two have to agree. */
    for (c = 1; c <= 3; ++c) {
      SQLCHAR dn[32] = "", rn[32] = "";
      SQLSMALLINT dnLen = 0, dType = -1, dDigits = -1, dNull = -1;
      SQLULEN dSize = 0;
      SQLSMALLINT rnLen = 0, rType = -1, rSub = -1, rPrec = -1, rScale = -1, rNull = -1;
      SQLLEN rLength = -1;
      CHECK(SQLDescribeCol(h, c, dn, sizeof dn, &dnLen, &dType, &dSize, &dDigits, &dNull) == SQL_SUCCESS,
            "describe %d", c);
      /* The record's length is the octet length (SQLDescribeCol gives the
       * column size). */
      SQLLEN octets = -1;
      /* The length in bytes is asked for separately. If this call failed, octets would stay -1, as
         would a length that was not written, so the result code of SQLGetDescRec is part of the
         check as well. */
      SQLColAttribute(h, c, SQL_DESC_OCTET_LENGTH, NULL, 0, NULL, &octets);
      rc = SQLGetDescRec(ird, c, rn, sizeof rn, &rnLen, &rType, &rSub, &rLength, &rPrec, &rScale, &rNull);
      CHECK(rc == SQL_SUCCESS && strcmp((char *)dn, (char *)rn) == 0 && dType == rType && dDigits == rScale &&
                dNull == rNull && rLength == octets,
            "record %d: %d %s/%s type %d/%d scale %d/%d nullable %d/%d octet length %ld/%ld (column size %lu)", c, rc,
            dn, rn, dType, rType, dDigits, rScale, dNull, rNull, (long)octets, (long)rLength, (unsigned long)dSize);
    }
    /* Does by hand what SQLBindCol would do. The length and indicator pointers are the same
       variable, which is how SQLBindCol sets them too. */
    CHECK(SQLSetDescRec(ard, 1, SQL_C_SLONG, 0, sizeof id, 0, 0, &id, &indId, &indId) == SQL_SUCCESS, "rec 1");
    CHECK(SQLSetDescRec(ard, 2, SQL_C_CHAR, 0, sizeof name, 0, 0, name, &indName, &indName) == SQL_SUCCESS,
          "rec 2");
    CHECK(SQLGetDescField(ard, 1, SQL_DESC_DATA_PTR, &p, SQL_IS_POINTER, NULL) == SQL_SUCCESS && p == &id,
          "the data pointer read back");
    nCount = -7;
    /* Setting record 2 raises the count to 2 by itself; nobody set the field. */
    CHECK(SQLGetDescField(ard, 0, SQL_DESC_COUNT, &nCount, SQL_IS_SMALLINT, NULL) == SQL_SUCCESS && nCount == 2,
          "SQL_DESC_COUNT of the bindings: %d", nCount);
    CHECK(SQLFetch(h) == SQL_SUCCESS && id == 1 && strcmp(name, "one") == 0 && indName == 3,
          "fetch into records set by SQLSetDescRec: %d %s", (int)id, name);

    /* SQLSetPos: positioning on the current row, nothing else. The bound
     * column read again (bound) and the others in any order. */
    SQLINTEGER v = 0;
    CHECK(SQLSetPos(h, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE) == SQL_SUCCESS, "position on the current row");
    /* Column 3 is id + 1, so 2 in the first row. Positioning on the current row must neither move
       the cursor nor spoil the reading. */
    CHECK(SQLGetData(h, 3, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 2, "column 3 after positioning: %d",
          (int)v);
    /* Column 1 is bound, already delivered by the fetch, and comes before the column just read.
       This is what the SQL_GD_BOUND and SQL_GD_ANY_ORDER checked above promise. */
    CHECK(SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 1, "a bound column: %d", (int)v);
    /* The manager passes SQLSetPos on, as it is reported as served, so the refusal has to be the
       driver's own HYC00. */
    rc = SQLSetPos(h, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h, "HYC00", 0), "SQLSetPos SQL_DELETE: %d [%s] %s", rc,
          diag(SQL_HANDLE_STMT, h).state, diag(SQL_HANDLE_STMT, h).msg);
    rc = SQLSetPos(h, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h, "HYC00", 0), "SQLSetPos SQL_UPDATE: %d", rc);
    rc = SQLBulkOperations(h, SQL_ADD);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h, "HYC00", 1), "SQLBulkOperations SQL_ADD: %d [%s]", rc,
          diag(SQL_HANDLE_STMT, h).state);
    /* The refused calls left the cursor where it was and the bindings in force: the second row
       comes next, into the same buffers. */
    CHECK(SQLFetch(h) == SQL_SUCCESS && id == 2 && strcmp(name, "two") == 0, "the next row: %d %s", (int)id, name);
    SQLFreeStmt(h, SQL_CLOSE);
    CHECK(countO3t(h3) == nRows, "no row deleted or added: %d of %d", (int)countO3t(h3), (int)nRows);

    /* SQLCopyDesc hands the bindings to another statement. */
    CHECK(SQLCopyDesc(ard, ard2) == SQL_SUCCESS, "copy the row descriptor");
    /* Nothing was bound on h2 itself. The copied records still hold the addresses given for h, so
       this fetch writes into the same id and name. */
    CHECK(SQLExecDirect(h2, (SQLCHAR *)"SELECT id, name FROM o3t WHERE id = 2", SQL_NTS) == SQL_SUCCESS,
          "select on the second statement");
    /* Cleared because the fetch on h left 2 there, the very value expected now. */
    id = 0;
    CHECK(SQLFetch(h2) == SQL_SUCCESS && id == 2 && strcmp(name, "two") == 0, "fetch through the copy: %d %s",
          (int)id, name);
    SQLFreeStmt(h2, SQL_CLOSE);
    /* Both statements point at variables of this block, so both are unbound before it ends. */
    SQLFreeStmt(h2, SQL_UNBIND);
    SQLFreeStmt(h, SQL_UNBIND);
  }

  /* The rows fetched and the row status of each fetch, the parameter sets
   * processed and their status of each execution; SQLExtendedFetch writes
   * its own arguments. After SQLMoreResults there is no current row. */
  {
    /* What the three fetches in turn have to report, the result code together with both outputs: a
       row, a row with its text cut, and the end. */
    static const struct {
      const char *what;
      SQLRETURN rc;
      SQLULEN fetched;
      SQLUSMALLINT status;
    } FETCHES[] = {
        {"SQLFetch", SQL_SUCCESS, 1, SQL_ROW_SUCCESS},
        {"SQLFetchScroll, cut", SQL_SUCCESS_WITH_INFO, 1, SQL_ROW_SUCCESS_WITH_INFO},
        {"SQLFetch at the end", SQL_NO_DATA, 0, SQL_ROW_NOROW},
    };
    SQLULEN uFetched = 77, uProcessed = 77, uCount = 77;
    SQLUSMALLINT nStatus = 77, nParamStatus = 77, nRowStatus = 77;
    SQLPOINTER p = NULL;
    char name[8];
    SQLLEN ind = 0;
    SQLINTEGER v = 0;
    /* The driver keeps the address and writes to it at every fetch. It has to be taken back before
       the variable goes out of scope, which is done below. */
    CHECK(SQLSetStmtAttr(h2, SQL_ATTR_ROWS_FETCHED_PTR, &uFetched, 0) == SQL_SUCCESS, "rows fetched pointer");
    CHECK(SQLSetStmtAttr(h2, SQL_ATTR_ROW_STATUS_PTR, &nStatus, 0) == SQL_SUCCESS, "row status pointer");
    CHECK(SQLGetStmtAttr(h2, SQL_ATTR_ROWS_FETCHED_PTR, &p, 0, NULL) == SQL_SUCCESS && p == &uFetched,
          "rows fetched pointer given back");
    CHECK(SQLExecDirect(h2, (SQLCHAR *)"SELECT name FROM o3t WHERE id IN (1, 2) ORDER BY id", SQL_NTS) == SQL_SUCCESS,
          "select for the row status");
    for (size_t i = 0; i < sizeof FETCHES / sizeof FETCHES[0]; ++i) {
      /* Bound again before each fetch, as a new binding takes effect with the next one. For the
         second row the size of 2 leaves room for "t" and the terminator, which gives
         SQL_SUCCESS_WITH_INFO. */
      SQLBindCol(h2, 1, SQL_C_CHAR, name, i == 1 ? 2 : sizeof name, &ind); /* "two" cut */
      /* Reset on every round, so each fetch has to write both; the 0 at the end has to be stored
         as well. */
      uFetched = nStatus = 77;
      rc = i == 1 ? SQLFetchScroll(h2, SQL_FETCH_NEXT, 0) : SQLFetch(h2);
      CHECK(rc == FETCHES[i].rc && uFetched == FETCHES[i].fetched && nStatus == FETCHES[i].status,
            "%s: %d, %lu fetched, status %u", FETCHES[i].what, rc, (unsigned long)uFetched, (unsigned)nStatus);
    }
    SQLFreeStmt(h2, SQL_CLOSE);
    SQLFreeStmt(h2, SQL_UNBIND);
    CHECK(SQLExecDirect(h2, (SQLCHAR *)"SELECT id FROM o3t WHERE id = 1", SQL_NTS) == SQL_SUCCESS, "select");
    uFetched = nStatus = 77;
    /* The count and status go to the arguments of the call, uCount and nRowStatus, and not to the
       variables behind the attributes. */
    rc = SQLExtendedFetch(h2, SQL_FETCH_NEXT, 0, &uCount, &nRowStatus);
    CHECK(rc == SQL_SUCCESS && uCount == 1 && nRowStatus == SQL_ROW_SUCCESS, "SQLExtendedFetch: %d %lu %u", rc,
          (unsigned long)uCount, (unsigned)nRowStatus);
    SQLFreeStmt(h2, SQL_CLOSE);
    /* A null pointer takes the address back. Without this, later fetches on h2 would write into
       variables of a block that has ended. */
    SQLSetStmtAttr(h2, SQL_ATTR_ROWS_FETCHED_PTR, NULL, 0);
    SQLSetStmtAttr(h2, SQL_ATTR_ROW_STATUS_PTR, NULL, 0);

    CHECK(SQLSetStmtAttr(h2, SQL_ATTR_PARAMS_PROCESSED_PTR, &uProcessed, 0) == SQL_SUCCESS, "processed pointer");
    CHECK(SQLSetStmtAttr(h2, SQL_ATTR_PARAM_STATUS_PTR, &nParamStatus, 0) == SQL_SUCCESS, "param status pointer");
    v = 1;
    /* No indicator is given, which for an integer means the value is present. The driver reads v
       at the execution, so it has to hold its value until then. */
    SQLBindParameter(h2, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, NULL);
    CHECK(SQLExecDirect(h2, (SQLCHAR *)"SELECT name FROM o3t WHERE id = ?", SQL_NTS) == SQL_SUCCESS &&
              uProcessed == 1 && nParamStatus == SQL_PARAM_SUCCESS,
          "parameter set processed: %lu status %u", (unsigned long)uProcessed, (unsigned)nParamStatus);
    SQLFreeStmt(h2, SQL_CLOSE);
    uProcessed = nParamStatus = 77;
    /* The parameter bound above is still in force, since SQL_CLOSE does not release it. The failed
       set counts as processed, 1, and its status says that it failed. */
    rc = SQLExecDirect(h2, (SQLCHAR *)"SELECT name FROM no_such_table WHERE id = ?", SQL_NTS);
    CHECK(rc == SQL_ERROR && uProcessed == 1 && nParamStatus == SQL_PARAM_ERROR,
          "parameter set in error: %d %lu status %u", rc, (unsigned long)uProcessed, (unsigned)nParamStatus);
    SQLFreeStmt(h2, SQL_RESET_PARAMS);
    /* As for the row pointers: the addresses are withdrawn while their variables still exist. */
    SQLSetStmtAttr(h2, SQL_ATTR_PARAMS_PROCESSED_PTR, NULL, 0);
    SQLSetStmtAttr(h2, SQL_ATTR_PARAM_STATUS_PTR, NULL, 0);

    CHECK(SQLExecDirect(h2, (SQLCHAR *)"SELECT 1; SELECT 2", SQL_NTS) == SQL_SUCCESS && SQLFetch(h2) == SQL_SUCCESS,
          "two results");
    CHECK(SQLMoreResults(h2) == SQL_SUCCESS, "the second result");
    v = 77;
    /* The manager may answer this before the driver does; both give 24000, an invalid cursor
       state. direct() checks the driver alone. */
    rc = SQLGetData(h2, 1, SQL_C_SLONG, &v, 0, NULL);
    CHECK(rc == SQL_ERROR && strcmp(diag(SQL_HANDLE_STMT, h2).state, "24000") == 0 && v == 77,
          "no current row after SQLMoreResults: %d [%s] %d", rc, diag(SQL_HANDLE_STMT, h2).state, (int)v);
    /* The refused read did no harm to the second result: its row is fetched and read normally. */
    CHECK(SQLFetch(h2) == SQL_SUCCESS && SQLGetData(h2, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS && v == 2,
          "the second result's row: %d", (int)v);
    SQLFreeStmt(h2, SQL_CLOSE);
  }

  /* SQLDescribeParam has no description to give: refused, outputs left
   * alone. */
  {
    SQLSMALLINT nType = -7, nDigits = -7, nNullable = -7;
    SQLULEN uSize = 77;
    /* Two markers make parameter 1 a valid one, so the refusal is not about its number. The insert
       is not executed, and o3t keeps its rows. */
    CHECK(SQLPrepare(h, (SQLCHAR *)"INSERT INTO o3t VALUES (?, ?)", SQL_NTS) == SQL_SUCCESS, "prepare insert");
    rc = SQLDescribeParam(h, 1, &nType, &uSize, &nDigits, &nNullable);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h, "HYC00", 1) && nType == -7 && uSize == 77 && nDigits == -7 &&
              nNullable == -7,
          "SQLDescribeParam: %d [%s] %d %lu %d", rc, diag(SQL_HANDLE_STMT, h).state, nType, (unsigned long)uSize,
          nDigits);
    /* No data-at-execution parameter is ever pending. */
    SQLPOINTER pv = (SQLPOINTER)0x42;
    /* The same marker idea for a pointer: the call must not put one there, and the value is only
       compared. */
    rc = SQLParamData(h, &pv);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h, "HY010", 1) && pv == (SQLPOINTER)0x42, "SQLParamData: %d [%s]", rc,
          diag(SQL_HANDLE_STMT, h).state);
    rc = SQLPutData(h, "abc", 3);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h, "HY010", 1), "SQLPutData: %d [%s]", rc, diag(SQL_HANDLE_STMT, h).state);
    SQLFreeStmt(h, SQL_CLOSE);
  }

  /* Cursor names: kept, checked, given back. */
  {
    char name[300] = "unchanged";
    SQLSMALLINT n = 0, nMax = 0;
    /* The name stays with h for the rest of this block, which the check for a name in use relies
       on. */
    CHECK(SQLSetCursorName(h, (SQLCHAR *)"o5cur", SQL_NTS) == SQL_SUCCESS, "set cursor name");
    CHECK(SQLGetCursorName(h, (SQLCHAR *)name, sizeof name, &n) == SQL_SUCCESS && strcmp(name, "o5cur") == 0 && n == 5,
          "the name given back: %s", name);
    /* Three bytes hold two characters and the terminator. The length still reports the whole name,
       5, so a caller can tell how much room it needs. */
    rc = SQLGetCursorName(h, (SQLCHAR *)name, 3, &n);
    CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(diag(SQL_HANDLE_STMT, h).state, "01004") == 0 &&
              strcmp(name, "o5") == 0 && n == 5,
          "cut to 3: %d %s %d", rc, name, n);
    /* h3 was given no name, so the driver makes one up; such names begin with SQL_CUR. */
    CHECK(SQLGetCursorName(h3, (SQLCHAR *)name, sizeof name, &n) == SQL_SUCCESS && strncmp(name, "SQL_CUR", 7) == 0,
          "a generated name: %s", name);
    /* Differs from the name of h only in its case, and still counts as taken: the comparison
       ignores case. 3C000 is the state for a duplicate cursor name. */
    rc = SQLSetCursorName(h2, (SQLCHAR *)"O5CUR", SQL_NTS);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h2, "3C000", 0), "a name in use: %d [%s]", rc,
          diag(SQL_HANDLE_STMT, h2).state);
    /* The prefix of the generated names is closed to applications, whether or not this very name
       exists; otherwise a name given here could collide with one made up later. */
    rc = SQLSetCursorName(h2, (SQLCHAR *)"SQL_CUR9", SQL_NTS);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h2, "34000", 0), "a driver's name: %d [%s]", rc,
          diag(SQL_HANDLE_STMT, h2).state);
    /* The bound on nMax protects the two writes below: name[nMax + 1] has to lie within the 300
       bytes. */
    CHECK(SQLGetInfo(hdbc, SQL_MAX_CURSOR_NAME_LEN, &nMax, sizeof nMax, NULL) == SQL_SUCCESS && nMax > 0 && nMax < (SQLSMALLINT)sizeof name - 2,
          "SQL_MAX_CURSOR_NAME_LEN %d", nMax);
    memset(name, 'c', sizeof name);
    /* With the terminator at nMax + 1 the name is one character too long. Moving it down by one
       afterwards gives the longest name allowed, so both sides of the limit are tried. */
    name[nMax + 1] = 0;
    rc = SQLSetCursorName(h2, (SQLCHAR *)name, SQL_NTS);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h2, "34000", 0), "a name of %d characters: %d [%s]", nMax + 1, rc,
          diag(SQL_HANDLE_STMT, h2).state);
    name[nMax] = 0;
    CHECK(SQLSetCursorName(h2, (SQLCHAR *)name, SQL_NTS) == SQL_SUCCESS, "a name of %d characters", nMax);
  }

  /* A cursor other than forward-only and read-only is not had. */
  {
    SQLULEN u = 99;
    /* The two requests are treated differently: an unsupported cursor type is replaced by
       forward-only with a warning, while asking for a scrollable cursor outright is an error. */
    rc = SQLSetStmtAttr(h3, SQL_ATTR_CURSOR_TYPE, (SQLPOINTER)SQL_CURSOR_STATIC, 0);
    CHECK(rc == SQL_SUCCESS_WITH_INFO && strcmp(diag(SQL_HANDLE_STMT, h3).state, "01S02") == 0,
          "static cursor: %d [%s] %s", rc, diag(SQL_HANDLE_STMT, h3).state, diag(SQL_HANDLE_STMT, h3).msg);
    CHECK(SQLGetStmtAttr(h3, SQL_ATTR_CURSOR_TYPE, &u, 0, NULL) == SQL_SUCCESS && u == SQL_CURSOR_FORWARD_ONLY,
          "cursor type in effect %lu", (unsigned long)u);
    rc = SQLSetStmtAttr(h3, SQL_ATTR_CURSOR_SCROLLABLE, (SQLPOINTER)SQL_SCROLLABLE, 0);
    CHECK(refusedWith(rc, SQL_HANDLE_STMT, h3, "HYC00", 0), "scrollable: %d [%s]", rc, diag(SQL_HANDLE_STMT, h3).state);
    /* Read without having been set, so this is the default in effect. */
    u = 99;
    CHECK(SQLGetStmtAttr(h3, SQL_ATTR_CONCURRENCY, &u, 0, NULL) == SQL_SUCCESS && u == SQL_CONCUR_READ_ONLY,
          "concurrency %lu", (unsigned long)u);
  }

  /* SQLCancelHandle: on an idle statement as SQLCancel; on a connection
   * refused (nothing of a connection runs asynchronously). */
  CHECK(SQLCancelHandle(SQL_HANDLE_STMT, h) == SQL_SUCCESS, "cancel handle of an idle statement");
  /* Nothing was started on the connection that could be cancelled; the answer is an error and not
     a success that did nothing. It is recorded on the connection handle. */
  rc = SQLCancelHandle(SQL_HANDLE_DBC, hdbc);
  d = diag(SQL_HANDLE_DBC, hdbc);
  CHECK(rc == SQL_ERROR && strcmp(d.state, "HYC00") == 0 && strstr(d.msg, "SQLCancelHandle connection handle") != NULL,
        "cancel handle of a connection: %d [%s] %s", rc, d.state, d.msg);

  /* Freeing the two statements also releases their cursor names and whatever attributes were set
     on them; h belongs to main. */
  SQLFreeHandle(SQL_HANDLE_STMT, h2);
  SQLFreeHandle(SQL_HANDLE_STMT, h3);
}

int main(int argc, char **argv) {
  /* A wrong call gives 2, apart from the 1 of a failed check. */
  if (argc < 3) {
    fprintf(stderr, "usage: odbcstmt <driver> <driver library>\n");
    return 2;
  }
  char conn[1024];
  serverConnectionString(conn, sizeof conn, argv[1]);
  SQLHENV henv = SQL_NULL_HENV;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  /* Has to come before the connection handle is allocated: the manager needs to know the ODBC
     version the program works to. */
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc);
  SQLRETURN rc = SQLDriverConnect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  /* Without a connection no check can run, so this ends at once and is not counted like a failed
     check. */
  if (!SQL_SUCCEEDED(rc)) {
    Diag d = diag(SQL_HANDLE_DBC, hdbc);
    fprintf(stderr, "connect failed (%d): [%s] %s\n", rc, d.state, d.msg);
    return 1;
  }
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  /* All these functions share the one statement h. Each has to hand it back with its result
     closed, its columns unbound and its parameters released, or the next would start in the wrong
     state. The order matters too, since the first creates the table several others read. */
  prepareAndExecute(h);
  prepareOverResult(h);
  fetchAndGetData(h);
  descriptors(h);
  conversions(h);
  parameters(h);
  cancel(h);
  /* The cancel is run a second time by the other function. The thread of the first run has been
     joined, so nobody else reads the flag while it changes. */
  g_cancelHandle = 1;
  cancel(h);
  cancelLeavesOtherStatements(hdbc, h);
  noSilentSuccess(hdbc, h);
  {
    char conn2[1024];
    /* No driver name here, unlike the first connection string: this one goes straight to the
       library, past the manager. The first connection stays open meanwhile. */
    serverConnectionString(conn2, sizeof conn2, NULL);
    direct(argv[2], conn2);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  /* The statement is freed first, and a connection has to be disconnected before its handle can be
     freed. */
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  /* A failed check does not stop the run, so one pass reports everything it finds and the exit
     code sums it up. */
  return failures ? 1 : 0;
}
