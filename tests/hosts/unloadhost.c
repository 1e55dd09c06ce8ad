/* A host that loads the library by its path, calls it and unloads it, round
   after round, as a driver manager or a foreign-function host (a Node.js,
   Python or R program) may:

       unloadhost LIBRARY ROUNDS

   Each round opens the library (dlopen), runs its calls on a thread that
   then ends, and closes the library (dlclose). The calls: the generic
   family's connect, a request whose rows are read, the close; the Node.js
   family's asynchronous connect, request and close, each polled to its end
   (each runs on a worker thread of the library). Every call must succeed in
   every round: a load after an unload works. The process's descriptors
   after the last round must be those after the first: an unload leaves
   nothing behind that the next load makes again.

   With QM_BROWSER_PARAMS (the parameters of a browser logon whose browser,
   lingerbrowser.py, ends the logon at once and stays until the file
   QM_BROWSER_FLAG exists), a last round makes that logon, which fails,
   closes the library, and then lets the browser end. The library's thread
   that waits for the browser program outlives the unload; it must end as
   the program does, without crashing the host: the host waits until its
   own main thread is the only one left (at most 120 s).

   The calls run against the simulated server (QM_SERVER_*, with_server.sh).
   Status 0 when every check passed. */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>
#include <quelmarksql/quelmarksql_jshw.h>

static const char* g_sLibrary;
static void* g_lib;
static char g_sParams[2048];
static char g_sFailure[2048]; /* the round's first failure, empty when none */

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail ? detail : "");
  exit(1);
}

/* The library's function `name`, of the type of the declared `fn`. */
#define FN(fn) ((__typeof__(&fn))symbol(#fn))
static void* symbol(const char* name) {
  void* p = dlsym(g_lib, name);
  if (!p) fail("the library lacks a function", name);
  return p;
}

/* A failed call of the round: the first one is kept, its text freed (the
   generic family's, or the Node.js family's with jsFailed). */
static void keepFailure(const char* what, const char* err) {
  if (!g_sFailure[0]) snprintf(g_sFailure, sizeof g_sFailure, "%s: %.1900s", what, err ? err : "(no error)");
}
static void callFailed(const char* what, char* err) {
  keepFailure(what, err);
  if (err) FN(hwFreePointer)(0, err);
}
static void jsFailed(const char* what, char* err) {
  keepFailure(what, err);
  if (err) FN(jshwFreePointer)(0, err);
}

static int countEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) fail("cannot list", folder);
  int n = 0;
  for (struct dirent* e; (e = readdir(d)) != NULL;)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

/* The process's descriptors, less the one that lists them. */
static int descriptors(void) { return countEntries("/proc/self/fd") - 1; }

static void hwCalls(void) {
  char* err = NULL;
  uint64_t c = 0, r = 0;
  FN(hwCreateConnection)(0, "", g_sParams, &err, &c);
  if (err || !c) return callFailed("hwCreateConnection", err);
  FN(hwCreateRows)(0, c, "SELECT 1", 1, "Z", &err, &r);
  if (err || !r) {
    callFailed("hwCreateRows", err);
  } else {
    int nRows = 0;
    for (;;) {
      int32_t n = 0;
      void* row = NULL;
      FN(hwFetchRow)(0, r, &err, &n, &row);
      if (err || !row) break;
      FN(hwFreePointer)(0, row);
      ++nRows;
    }
    if (err) callFailed("hwFetchRow", err);
    else if (nRows != 1) callFailed("hwFetchRow: not one row", NULL);
    FN(hwCloseRows)(0, r, &err);
    if (err) callFailed("hwCloseRows", err);
  }
  FN(hwCloseConnection)(0, c, &err);
  if (err) callFailed("hwCloseConnection", err);
}

/* Polls the Node.js family's connect or close on the handle until it is
   ready (at most 60 s): 0 when it succeeded. */
static int awaitConnection(uint64_t h, const char* what) {
  for (int i = 0; i < 30000; ++i) {
    char* err = NULL;
    int8_t ready = 0;
    FN(jshwPollConnection)(0, h, &err, &ready);
    if (err) {
      jsFailed(what, err);
      return -1;
    }
    if (ready) return 0;
    usleep(2000);
  }
  jsFailed(what, NULL);
  return -1;
}

static void jshwCalls(void) {
  char* err = NULL;
  uint64_t h = 0, r = 0;
  FN(jshwAsyncCreateConnection)(0, "", g_sParams, &err, &h);
  if (err || !h) return jsFailed("jshwAsyncCreateConnection", err);
  if (awaitConnection(h, "jshwAsyncCreateConnection's poll") != 0) return;
  FN(jshwAsyncCreateRows)(0, h, "SELECT 1", 1, "Z", &err, &r);
  if (err) return jsFailed("jshwAsyncCreateRows", err);
  for (int i = 0; i < 30000 && !r; ++i) {
    FN(jshwPollRows)(0, h, &err, &r);
    if (err) return jsFailed("jshwPollRows", err);
    if (!r) usleep(2000);
  }
  if (!r) return jsFailed("jshwPollRows: no rows within 60 s", NULL);
  int64_t n = 0;
  void* block = NULL;
  FN(jshwFetchRow)(0, r, &err, &n, &block, -1);
  if (err || !block) jsFailed("jshwFetchRow", err);
  if (block) FN(jshwFreePointer)(0, block);
  FN(jshwCloseRows)(0, r, &err);
  if (err) jsFailed("jshwCloseRows", err);
  FN(jshwAsyncCloseConnection)(0, h, &err);
  if (err) return jsFailed("jshwAsyncCloseConnection", err);
  awaitConnection(h, "jshwAsyncCloseConnection's poll");
}

static void* roundCalls(void* p) {
  (void)p;
  hwCalls();
  jshwCalls();
  return NULL;
}

/* The browser logon fails with the refusal its browser brings at once
   (306); what matters is that it started the browser, whose end the
   library waits for. */
static void* browserLogon(void* p) {
  char* err = NULL;
  uint64_t c = 0;
  FN(hwCreateConnection)(0, "", (const char*)p, &err, &c);
  if (!err) callFailed("the browser logon succeeded", NULL);
  else if (!strstr(err, "[Error 306]")) callFailed("the browser logon", err);
  else FN(hwFreePointer)(0, err);
  return NULL;
}

/* One round: load, the calls on a thread that ends, unload. */
static void runRound(void* (*calls)(void*), void* arg, const char* what) {
  g_lib = dlopen(g_sLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!g_lib) fail("dlopen", dlerror());
  pthread_t t;
  if (pthread_create(&t, NULL, calls, arg) != 0) fail("pthread_create", what);
  pthread_join(t, NULL);
  if (g_sFailure[0]) fail(what, g_sFailure);
  if (dlclose(g_lib) != 0) fail("dlclose", dlerror());
  g_lib = NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) fail("usage", "unloadhost LIBRARY ROUNDS");
  g_sLibrary = argv[1];
  const int nRounds = atoi(argv[2]);
  const char* host = getenv("QM_SERVER_HOST");
  const char* port = getenv("QM_SERVER_PORT");
  const char* user = getenv("QM_SERVER_USER");
  const char* password = getenv("QM_SERVER_PASSWORD");
  if (!host || !port || !user || !password) fail("QM_SERVER_* are not set (run under with_server.sh)", NULL);
  snprintf(g_sParams, sizeof g_sParams,
           "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"sslmode\":\"DISABLE\","
           "\"cop\":\"false\"}",
           host, port, user, password);
  int nFirst = 0;
  for (int i = 1; i <= nRounds; ++i) {
    char what[32];
    snprintf(what, sizeof what, "round %d", i);
    runRound(roundCalls, NULL, what);
    if (i == 1) nFirst = descriptors();
  }
  const int nLast = descriptors();
  printf("%d rounds of load, calls and unload: %d descriptors after the first, %d after the last\n", nRounds, nFirst,
         nLast);
  if (nLast != nFirst) fail("each load left descriptors behind", "the unloaded library's are still open");

  const char* browser = getenv("QM_BROWSER_PARAMS");
  const char* flag = getenv("QM_BROWSER_FLAG");
  if (browser && flag) {
    runRound(browserLogon, (void*)browser, "the browser logon's round");
    /* The browser goes; the library's thread that waits for it ends. */
    FILE* f = fopen(flag, "w");
    if (!f) fail("cannot write", flag);
    fclose(f);
    int nThreads = countEntries("/proc/self/task");
    for (int i = 0; i < 1200 && nThreads > 1; ++i) {
      usleep(100000);
      nThreads = countEntries("/proc/self/task");
    }
    if (nThreads > 1) fail("a thread of the library did not end within 120 s of its browser", NULL);
    printf("the browser ended after the unload, and the library's thread that waited for it\n");
  }
  return 0;
}
