/* B4: an ODBC application on unixODBC's driver manager (libodbc), fetching
 * the bench rows through the ODBC driver of libquelmarksql.so.
 *
 *   qm_odbc_client <driver library> <host> <port> <tls_port|0> <ca_file> <user> <password> <rows> [bound|getdata]
 *     registers the library as a driver in a temporary odbcinst.ini
 *     (ODBCSYSINI), connects with SQLDriverConnect, runs
 *     "SELECT * FROM bench" against the simulated server's bench replay,
 *     binds every column of the bench schema to a C type of its kind
 *     (SQLBindCol: integers, double, date and timestamp structures, text for
 *     DECIMAL and VARCHAR) and fetches every row with SQLFetch, one row per
 *     call (the driver's rowset is one row). Each fetched value is touched
 *     (see below). The same rows give the same checksum over TCP and TLS.
 *     "getdata": nothing is bound; each value is read with one SQLGetData
 *     call into the same buffers with the same C types after each SQLFetch
 *     (the same checksum as the bound road).
 *   qm_odbc_client --conn <label> <driver library> <attributes> <rows> [bound|getdata]
 *     the same fetch through any ODBC driver: the library is registered the
 *     same way and connected with "DRIVER={...};" and the attributes (for
 *     psqlODBC against bench/pg_replay_server.cpp: Server, Port, Database,
 *     UID, PWD, SSLmode). The label names the run ("odbc-<label>-<mode>").
 *     Both drivers run the very same code, so they do identical work.
 * Every value is folded whole into the checksum (ValueSum.h: the bound bytes
 * of each column, the text's length for text, NULL as its own mark), so two
 * drivers that hand the application the same values print the same
 * checksum (a DECIMAL's text is taken without a leading "0" before its
 * point, which a PostgreSQL server writes and this driver does not).
 * Prints one JSON line: name, rows, bytes, checksum, wall_s, cpu_s, rss_kib.
 */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "ValueSum.h"

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
static double cpu(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
static long rss(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

static char g_dir[] = "/tmp/qm-odbc-bench.XXXXXX";
static int g_haveDir = 0;
static void removeDir(void) {
  if (!g_haveDir) return;
  char p[sizeof g_dir + 32];
  snprintf(p, sizeof p, "%s/odbcinst.ini", g_dir);
  unlink(p);
  snprintf(p, sizeof p, "%s/odbc.ini", g_dir);
  unlink(p);
  rmdir(g_dir);
  g_haveDir = 0;
}

static void fail(const char* what, SQLSMALLINT type, SQLHANDLE h, SQLRETURN rc) {
  SQLCHAR state[6] = {0}, msg[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (h) SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len);
  fprintf(stderr, "qm_odbc_client: %s failed (%d): [%s] %d %s\n", what, (int)rc, (char*)state, (int)native, (char*)msg);
  removeDir();
  exit(1);
}

/* Registers the library as driver "QuelmarkBench" in a fresh odbcinst.ini
 * that the manager reads through ODBCSYSINI; no user or system data source
 * file is consulted. */
static void registerDriver(const char* library) {
  if (!mkdtemp(g_dir)) {
    perror("qm_odbc_client: mkdtemp");
    exit(1);
  }
  g_haveDir = 1;
  atexit(removeDir);
  char p[sizeof g_dir + 32];
  snprintf(p, sizeof p, "%s/odbcinst.ini", g_dir);
  FILE* f = fopen(p, "w");
  if (!f) {
    perror("qm_odbc_client: odbcinst.ini");
    removeDir();
    exit(1);
  }
  fprintf(f, "[QuelmarkBench]\nDescription = ODBC driver under benchmark\nDriver = %s\n", library);
  fclose(f);
  snprintf(p, sizeof p, "%s/odbc.ini", g_dir);
  f = fopen(p, "w");
  if (f) fclose(f);
  setenv("ODBCSYSINI", g_dir, 1);
  setenv("ODBCINSTINI", "odbcinst.ini", 1);
  setenv("ODBCINI", p, 1);
}

typedef struct {
  SQLSMALLINT cType;
  SQLLEN size;
  SQLLEN ind;
  unsigned char* buf;
} Column;

/* The bench schema (bench/BenchSchema.h), each column bound to the C type an
 * application would choose for it; DECIMAL(18,4) and VARCHAR as text (the
 * digits, a sign and a point, and the terminator). */
static const struct {
  SQLSMALLINT cType;
  SQLLEN size;
} BENCH_COLUMNS[] = {
    {SQL_C_SBIGINT, 8},                                   /* big BIGINT */
    {SQL_C_SLONG, 4},                                     /* id INTEGER */
    {SQL_C_DOUBLE, 8},                                    /* ratio FLOAT */
    {SQL_C_CHAR, 21},                                     /* amount DECIMAL(18,4) */
    {SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)}, /* stamp TIMESTAMP(6) */
    {SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT)},           /* day DATE */
    {SQL_C_CHAR, 17},                                     /* code VARCHAR(16) */
    {SQL_C_CHAR, 65},                                     /* name VARCHAR(64) */
    {SQL_C_STINYINT, 1},                                  /* tiny BYTEINT */
    {SQL_C_SLONG, 4},                                     /* maybe INTEGER, NULL in every tenth row */
};
#define BENCH_COLUMN_COUNT ((SQLSMALLINT)(sizeof BENCH_COLUMNS / sizeof BENCH_COLUMNS[0]))

int main(int argc, char** argv) {
  const int byConn = argc > 1 && strcmp(argv[1], "--conn") == 0;
  if (argc < (byConn ? 6 : 9)) {
    fprintf(stderr,
            "usage: qm_odbc_client <driver library> <host> <port> <tls_port|0> <ca_file> <user> <password> <rows> "
            "[bound|getdata]\n"
            "       qm_odbc_client --conn <label> <driver library> <attributes> <rows> [bound|getdata]\n");
    return 2;
  }
  const int modeAt = byConn ? 6 : 9;
  const int tls = !byConn && strcmp(argv[4], "0") != 0;
  const int getData = argc > modeAt && strcmp(argv[modeAt], "getdata") == 0;
  const unsigned long long rows = strtoull(argv[byConn ? 5 : 8], NULL, 10);
  char conn[4096], label[64];
  if (byConn) {
    snprintf(conn, sizeof conn, "DRIVER={QuelmarkBench};%s", argv[4]);
    snprintf(label, sizeof label, "%s-", argv[2]);
  } else if (tls) {
    snprintf(conn, sizeof conn,
             "DRIVER={QuelmarkBench};host=%s;dbs_port=%s;https_port=%s;sslmode=REQUIRE;sslca={%s};uid=%s;pwd={%s};"
             "cop=false",
             argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
  } else {
    snprintf(conn, sizeof conn, "DRIVER={QuelmarkBench};host=%s;dbs_port=%s;sslmode=DISABLE;uid=%s;pwd={%s};cop=false",
             argv[2], argv[3], argv[6], argv[7]);
  }
  if (!byConn) label[0] = 0;
  registerDriver(argv[byConn ? 3 : 1]);

  SQLHENV henv = SQL_NULL_HENV;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  if (!SQL_SUCCEEDED(rc)) fail("SQLAllocHandle(ENV)", 0, NULL, rc);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc);
  rc = SQLDriverConnect(hdbc, NULL, (SQLCHAR*)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) fail("SQLDriverConnect", SQL_HANDLE_DBC, hdbc, rc);
  rc = SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  if (!SQL_SUCCEEDED(rc)) fail("SQLAllocHandle(STMT)", SQL_HANDLE_DBC, hdbc, rc);

  unsigned long long got = 0;
  QmValueSum sum = {0, 0, 0, 0};
  const double t0 = now(), c0 = cpu();
  char text[128];
  snprintf(text, sizeof text, "SELECT * FROM bench /* REPLAY_ROWS=%llu */", rows);
  rc = SQLExecDirect(h, (SQLCHAR*)text, SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) fail("SQLExecDirect", SQL_HANDLE_STMT, h, rc);
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(h, &ncols);
  if (ncols != BENCH_COLUMN_COUNT) {
    fprintf(stderr, "qm_odbc_client: %d result columns, %d expected\n", (int)ncols, (int)BENCH_COLUMN_COUNT);
    return 1;
  }
  Column cols[BENCH_COLUMN_COUNT];
  for (SQLSMALLINT i = 0; i < ncols; ++i) {
    cols[i].cType = BENCH_COLUMNS[i].cType;
    cols[i].size = BENCH_COLUMNS[i].size;
    cols[i].ind = 0;
    cols[i].buf = calloc(1, (size_t)cols[i].size);
    if (!cols[i].buf) return 1;
    if (getData) continue;
    rc = SQLBindCol(h, (SQLUSMALLINT)(i + 1), cols[i].cType, cols[i].buf, cols[i].size, &cols[i].ind);
    if (!SQL_SUCCEEDED(rc)) fail("SQLBindCol", SQL_HANDLE_STMT, h, rc);
  }
  for (;;) {
    rc = SQLFetch(h);
    if (rc == SQL_NO_DATA) break;
    if (rc != SQL_SUCCESS) fail("SQLFetch", SQL_HANDLE_STMT, h, rc); /* truncation counts as a fault here */
    for (SQLSMALLINT i = 0; getData && i < ncols; ++i) {
      Column* c = &cols[i];
      rc = SQLGetData(h, (SQLUSMALLINT)(i + 1), c->cType, c->buf, c->size, &c->ind);
      if (rc != SQL_SUCCESS) fail("SQLGetData", SQL_HANDLE_STMT, h, rc);
    }
    for (SQLSMALLINT i = 0; i < ncols; ++i) {
      const Column* c = &cols[i];
      if (c->ind == SQL_NULL_DATA) {
        qmSumNull(&sum);
        continue;
      }
      if (i == 3 && c->ind > 1 && c->buf[0] == '0' && c->buf[1] == '.') {
        /* a DECIMAL below one: "0.0000" from a PostgreSQL server, ".0000"
         * from this driver; the leading zero is left out on both sides */
        qmSumValue(&sum, c->buf + 1, (size_t)c->ind - 1);
        continue;
      }
      qmSumValue(&sum, c->buf, (size_t)(c->cType == SQL_C_CHAR ? c->ind : c->size));
    }
    ++got;
  }
  const double wall = now() - t0, used = cpu() - c0;
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  for (SQLSMALLINT i = 0; i < ncols; ++i) free(cols[i].buf);
  printf(
      "{\"name\":\"odbc-%s%s-%s\",\"rows\":%llu,\"bytes\":%llu,\"checksum\":%llu,\"wall_s\":%.6f,\"cpu_s\":%.6f,"
      "\"rss_kib\":%ld}\n",
      label, getData ? "getdata" : "fetch", tls ? "tls" : "tcp", got, (unsigned long long)sum.bytes,
      (unsigned long long)sum.sum, wall, used, rss());
  if (got != rows) {
    fprintf(stderr, "qm_odbc_client: %llu rows fetched, %llu expected\n", got, rows);
    return 1;
  }
  return 0;
}
