/* Name lookups against a resolver that never answers (silent_resolver.sh:
   a lookup of a name its hosts file does not map waits for the system
   resolver's time-out, QM_RESOLVER_TIMEOUT seconds), through the generic C
   family. The session's host is "slow.test":
     connect      logon_timeout=1, cop=false: the connect's lookup of the
                  host ends with the logon's time (317);
     connect-cop  the same with cop=true: the gateway aliases' lookups too;
     connect-krb5 logmech=KRB5, the host given as the server's address
                  (127.0.0.2, which the hosts file does not name): the
                  reverse lookup of that address ends with the logon's time;
     connect-many 200 connects at once on threads of their own, as
                  connect: each ends with its logon's time, and the lookups
                  of the one name leave no more than two threads behind
                  (they share one helper: there was one a connect);
     connect-proxy  over TLS through an https_proxy named "slowproxy.test":
                  the proxy's lookup (the road of every HTTP exchange's
                  dial) ends with the logon's time;
     reconnect-*  a session that connected while the hosts file mapped the
                  name to the server, which then drops the request's line
                  (drop-before-exec); the hosts file no longer maps it, so
                  the reconnect's lookup meets the silent resolver. Ended by
                  a cancel 0.5 s in (530), request_timeout=1 (317), a close
                  from another thread 0.5 s in (503), or logon_timeout=1 for
                  each of two attempts a second apart (the lost line, 503).
   Each must end within a second of its bound, after a connect and a
   reconnect not judged; QM_LOOKUP_TRIALS trials of each (1). Usage:
   lookuphost [CASE...] (all when none is named), under silent_resolver.sh and with_server.sh
   (QM_SERVER_ARGS "--fault drop-before-exec --host 127.0.0.2 --set
   Mechanisms=QM2,KRB5"). The last line is "N passed, N failed". */
#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail ? detail : "");
  exit(1);
}

#include "hwcheck.h"
#include "timedrequest.h"

static const double kSlack = 1.0;

/* The server's address (with_server.sh's QM_SERVER_ARGS "--host"). */
static const char* const kServerAddress = "127.0.0.2";

/* The hosts file maps slow.test to the server's address, or not. */
static void mapName(int bMapped) {
  const char* path = getenv("QM_HOSTS_FILE");
  FILE* f = path ? fopen(path, "w") : NULL;
  if (!f) fail("QM_HOSTS_FILE names no writable hosts file (run under silent_resolver.sh)", path);
  fprintf(f, "127.0.0.1 localhost\n");
  if (bMapped) fprintf(f, "%s slow.test\n", kServerAddress);
  fclose(f);
}

struct Case {
  const char* name;
  const char* extra; /* connection parameters */
  double dAt;        /* a cancel or a close that many seconds in (0: none) */
  double dBound;     /* seconds from the start */
  const char* code;  /* in the error (a request_timeout that a busy machine lets
                        pass before the line's loss is told, the Abort sent, as 531) */
};

static const struct Case g_cases[] = {
    {"connect", "\"logon_timeout\":\"1\"", 0, 1, "[Error 317]"},
    {"connect-cop", "\"logon_timeout\":\"1\",\"cop\":\"true\"", 0, 1, "[Error 317]"},
    {"connect-many", "\"logon_timeout\":\"1\"", 0, 1.5, "[Error 317]"},
    {"connect-proxy", "\"logon_timeout\":\"1\",\"https_proxy\":\"http://slowproxy.test:3128\"", 0, 1,
     "[Error 317]"},
    {"connect-krb5", "\"logon_timeout\":\"1\",\"logmech\":\"KRB5\",\"host\":\"127.0.0.2\"", 0, 1, "[Error 317]"},
    {"reconnect-cancel", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", 0.5, 0.5, "[Error 530]"},
    {"reconnect-timeout", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\",\"request_timeout\":\"1\"", 0, 1,
     "The context timeout expired"},
    {"reconnect-close", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", 0.5, 0.5, "[Error 503]"},
    {"reconnect-logon", "\"reconnect_count\":\"2\",\"reconnect_interval\":\"1\",\"logon_timeout\":\"1\"", 0, 3,
     "[Error 503]"},
};

static void connectCase(const struct Case* c) {
  /* The reverse lookup's case reaches the server by its address; the
     proxy's finds the server's name and waits for the proxy's. */
  const int bReverse = strstr(c->name, "krb5") != NULL;
  mapName(strstr(c->name, "proxy") != NULL);
  char params[2048], tls[900];
  snprintf(params, sizeof params, "%.*s,%s%s%s}", (int)strlen(g_params) - 1, g_params, c->extra,
           strstr(c->name, "proxy") ? "," : "", strstr(c->name, "proxy") ? tlsParams(tls, sizeof tls) : "");
  char* err = NULL;
  uint64_t u = 0;
  const double t0 = now();
  hwCreateConnection(0, "", params, &err, &u);
  const double d = now() - t0;
  char codes[128];
  printf("%s%s: the connect ended after %.2f s (bound %.2f s), told %s\n", g_bJudging ? "" : "warm-up ", c->name, d,
         c->dBound, errorCodes(err, codes, sizeof codes));
  check(d <= c->dBound + kSlack, "the connect ended later than a second past its bound", NULL);
  check(err != NULL, "the connect answered success", NULL);
  if (err)
    check(contains(err, c->code) && (bReverse || contains(err, "slow")), "the error does not name its end and the host",
          err);
  if (err) hwFreePointer(0, err);
  if (u) closeConnection(u);
}

/* The threads of this process. */
static int threadCount(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) fail("cannot read /proc/self/task", NULL);
  for (struct dirent* e; (e = readdir(d)) != NULL;) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

enum { kManyConnects = 200 };

struct Connect {
  const char* params;
  char* err;
  double d;
};

static void* connectOne(void* p) {
  struct Connect* c = p;
  uint64_t u = 0;
  const double t0 = now();
  hwCreateConnection(0, "", c->params, &c->err, &u);
  c->d = now() - t0;
  if (u) closeConnection(u);
  return NULL;
}

static void manyCase(const struct Case* c) {
  mapName(0);
  char params[2048];
  snprintf(params, sizeof params, "%.*s,%s}", (int)strlen(g_params) - 1, g_params, c->extra);
  static struct Connect connects[kManyConnects];
  static pthread_t threads[kManyConnects];
  const int nBefore = threadCount();
  for (int i = 0; i < kManyConnects; ++i) {
    connects[i].params = params;
    connects[i].err = NULL;
    if (pthread_create(&threads[i], NULL, connectOne, &connects[i]) != 0) fail("no thread for a connect", NULL);
  }
  for (int i = 0; i < kManyConnects; ++i) pthread_join(threads[i], NULL);
  const int nAfter = threadCount();
  double dMax = 0;
  int nTold = 0;
  const char* sOther = NULL;
  for (int i = 0; i < kManyConnects; ++i) {
    if (connects[i].d > dMax) dMax = connects[i].d;
    if (connects[i].err && contains(connects[i].err, c->code) && contains(connects[i].err, "slow")) ++nTold;
    else if (!sOther) sOther = connects[i].err ? connects[i].err : "success";
  }
  printf("%s%s: %d connects ended after at most %.2f s (bound %.2f s), %d told its end; threads %d before, %d after\n",
         g_bJudging ? "" : "warm-up ", c->name, kManyConnects, dMax, c->dBound, nTold, nBefore, nAfter);
  check(dMax <= c->dBound + kSlack, "a connect ended later than a second past its bound", NULL);
  check(nTold == kManyConnects, "a connect did not tell its end and the host", sOther);
  check(nAfter <= nBefore + 2, "the lookups left more than two threads behind", NULL);
  for (int i = 0; i < kManyConnects; ++i)
    if (connects[i].err) hwFreePointer(0, connects[i].err);
}

static void reconnectCase(const struct Case* c, int k) {
  mapName(1);
  const uint64_t u = connectWith(c->extra);
  mapName(0);
  struct Request r;
  memset(&r, 0, sizeof r);
  r.uConn = u;
  snprintf(r.sText, sizeof r.sText, "SELECT 1 /* QM_DROP#lookup%d */", k);
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runRequest, &r);
  int bClosed = 0;
  if (c->dAt > 0) {
    usleep((useconds_t)(c->dAt * 1e6));
    char* err = NULL;
    if (strstr(c->name, "close")) {
      hwCloseConnection(0, u, &err);
      bClosed = 1;
      check(now() - t0 <= c->dBound + kSlack, "the close returned later than a second past its bound", NULL);
    } else {
      hwCancelRequest(0, u, &err);
    }
    if (err) hwFreePointer(0, err);
  }
  check(awaitRequest(&r, t0 + c->dBound + kSlack), "the request was still waiting a second past its bound", NULL);
  pthread_join(t, NULL);
  char codes[128];
  printf("%s%s: the request ended after %.2f s (bound %.2f s), told %s\n", g_bJudging ? "" : "warm-up ", c->name,
         r.tEnd - t0, c->dBound, errorCodes(r.err, codes, sizeof codes));
  check(r.err != NULL, "the request answered success", NULL);
  if (r.err) check(contains(r.err, c->code), "the request's error does not name its end", r.err);
  if (r.err) hwFreePointer(0, r.err);
  if (!bClosed) closeConnection(u);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* The session's host is the name; the server's address goes to the hosts file. */
  setenv("QM_SERVER_HOST", "slow.test", 1);
  setServerParams("");
  /* The first error text of each road reads the library's debug information
     for its stack (a second or more on a busy machine): a connect and a
     reconnect first, not judged, so that the cases time their waits alone. */
  g_bJudging = 0;
  snprintf(g_sWhat, sizeof g_sWhat, "warm-up");
  connectCase(&g_cases[0]);
  reconnectCase(&g_cases[5], 1000); /* reconnect-cancel */
  g_bJudging = 1;
  const int nTrials = getenv("QM_LOOKUP_TRIALS") ? atoi(getenv("QM_LOOKUP_TRIALS")) : 1;
  int nRun = 0, nFailedCases = 0;
  for (int k = 0; k < nTrials; ++k) {
    for (size_t i = 0; i < sizeof g_cases / sizeof g_cases[0]; ++i) {
      int bWanted = argc <= 1;
      for (int a = 1; a < argc; ++a) bWanted |= strcmp(argv[a], g_cases[i].name) == 0;
      if (!bWanted) continue;
      snprintf(g_sWhat, sizeof g_sWhat, "%s", g_cases[i].name);
      const int nBefore = g_nFailed;
      if (strcmp(g_cases[i].name, "connect-many") == 0) manyCase(&g_cases[i]);
      else if (strncmp(g_cases[i].name, "connect", 7) == 0) connectCase(&g_cases[i]);
      else reconnectCase(&g_cases[i], 10 * k + (int)i);
      ++nRun;
      nFailedCases += g_nFailed > nBefore;
    }
  }
  printf("%d passed, %d failed\n", nRun - nFailedCases, nFailedCases);
  return g_nFailed == 0 ? 0 : 1;
}
