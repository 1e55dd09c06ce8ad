/* A data file whose every record fails, imported through the generic C
   family ({fn quelmark_read_csv(path)} or {fn quelmark_read_jsonl(path)} in
   front of INSERT INTO t (a, b) VALUES (?, ?)) and ended while it is read:

       importcancelhost <records> <format>:<ender>:<moment> [...]

   format: csv (records "k,vk,extra": a field too many) or jsonl (records
   {"a":"k"}: no b, after a first one with both, which the reader takes its
   columns from); ender: cancel (hwCancelRequest from another thread
   `moment` seconds into the request) or timeout (request_timeout=`moment`,
   whole seconds), at a moment well before the file is read. Each is
   judged: the request returns within the moment plus QM_IMPORTCANCEL_SLACK
   seconds (3); it tells 310 naming the records from 1 to where the reading
   stopped, before the file's end, with the interruption (530 a cancel, 317
   or 531 request_timeout), or 530 alone for a cancel that came before the
   request started; and the table holds no row. The failing records
   are read in one segment (none of them fills it): a request that read
   them all before it looked at its context named every record, and told
   no interruption where no record was left to send. A line per trial:
   the case, its time and how far past the moment, the last record named
   and the verdict. Exit status 0 when every trial was right. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "hwcheck.h"
#include "measure.h"

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%.3000s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

struct Ender {
  uint64_t uConn;
  double tAt;
};
static void* cancelAt(void* arg) {
  const struct Ender* e = arg;
  const double d = e->tAt - now();
  if (d > 0) usleep((useconds_t)(d * 1e6));
  char* err = NULL;
  hwCancelRequest(0, e->uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

static int trial(int nTrial, int nRecords, const char* format, const char* ender, double moment, uint64_t uJudge) {
  const double slack = getenv("QM_IMPORTCANCEL_SLACK") ? atof(getenv("QM_IMPORTCANCEL_SLACK")) : 3.0;
  const int bJsonl = strcmp(format, "jsonl") == 0, bCancel = strcmp(ender, "cancel") == 0;
  if (!bJsonl && strcmp(format, "csv") != 0) fail("an unknown format", format);
  if (!bCancel && strcmp(ender, "timeout") != 0) fail("an unknown ender", ender);
  char path[200], table[32], text[600], extra[64] = "", why[400] = "ok";
  snprintf(path, sizeof path, "%s/qm-importcancel-%d-%d.%s", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp",
           (int)getpid(), nTrial, format);
  FILE* f = fopen(path, "w");
  if (!f) fail("the file", path);
  if (!bJsonl) fputs("a,b\n", f);
  else fputs("{\"a\":\"0\",\"b\":\"v0\"}\n", f);
  for (int k = 1; k <= nRecords; ++k) {
    if (bJsonl) fprintf(f, "{\"a\":\"%d\"}\n", k);
    else fprintf(f, "%d,v%d,extra\n", k, k);
  }
  fclose(f);
  snprintf(table, sizeof table, "ic%d", nTrial);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(uJudge, text);
  if (!bCancel) snprintf(extra, sizeof extra, "\"request_timeout\":\"%d\"", (int)moment);
  const uint64_t u = connectWith(extra);
  snprintf(text, sizeof text, "{fn quelmark_read_%s(%s)}INSERT INTO %s (a, b) VALUES (?, ?)", format, path, table);
  const double t0 = now();
  struct Ender e = {u, t0 + moment};
  pthread_t th;
  if (bCancel && pthread_create(&th, NULL, cancelAt, &e) != 0) fail("a thread", NULL);
  char* err = runText(u, text, NULL, 0);
  const double took = now() - t0;
  if (bCancel) pthread_join(th, NULL);
  int ok = 1;
  int64_t x = 0, y = 0;
  const char* p = err ? strstr(err, "[Error 310]") : NULL;
  const char* q = p ? strstr(p, " rows ") : NULL;
  /* An ender that came before the request started (a thread held back
     that long) ends it with the interruption alone. */
  const int bNotStarted = err && !p && bCancel && contains(err, "[Error 530]");
  if (took > moment + slack) {
    snprintf(why, sizeof why, "the request returned after its bound");
    ok = 0;
  } else if (bNotStarted) {
    /* nothing was read */
  } else if (!q || sscanf(q, " rows %" SCNd64 " through %" SCNd64, &x, &y) != 2 || x != 1 || y < 1) {
    snprintf(why, sizeof why, "told %.300s", err ? err : "success");
    ok = 0;
  } else if (y >= nRecords + bJsonl) {
    snprintf(why, sizeof why, "the reading went on to the end of the file");
    ok = 0;
  } else if (bCancel ? !contains(err, "[Error 530]") : !contains(err, "[Error 317]") && !contains(err, "[Error 531]")) {
    snprintf(why, sizeof why, "the interruption is not told");
    ok = 0;
  }
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", table);
  const int64_t nIn = queryNumber(uJudge, text);
  if (ok && nIn != 0) {
    snprintf(why, sizeof why, "%" PRId64 " rows are in the table", nIn);
    ok = 0;
  }
  for (char* c = why; *c; ++c) /* one line per trial */
    if (*c == '\n') *c = ' ';
  printf("%d records, %s:%s:%g: %.2fs, past %.2fs, records 1-%" PRId64 " named: %s\n", nRecords, format, ender, moment,
         took, took - moment, y, why);
  if (!ok && err) fprintf(stderr, "told: %.1500s\n", err);
  if (err) hwFreePointer(0, err);
  closeConnection(u);
  snprintf(text, sizeof text, "DROP TABLE %s", table);
  runOk(uJudge, text);
  unlink(path);
  fflush(stdout);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: importcancelhost <records> <csv|jsonl>:<cancel|timeout>:<moment> ...", NULL);
  const int nRecords = atoi(argv[1]);
  setServerParams("");
  const uint64_t uJudge = connectWith("");
  int nBad = 0;
  for (int a = 2; a < argc; ++a) {
    char format[16] = "", ender[16] = "";
    double moment = 0;
    if (sscanf(argv[a], "%15[a-z]:%15[a-z]:%lf", format, ender, &moment) != 3) fail("a case", argv[a]);
    nBad += !trial(a - 1, nRecords, format, ender, moment, uJudge);
  }
  closeConnection(uJudge);
  return nBad == 0 ? 0 : 1;
}
