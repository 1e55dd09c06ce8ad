/* A request of the generic C family run on a thread of its own, timed: the
   hosts that end it from outside (a cancel, a close from another thread)
   and judge when it ended, and their judging: a check that counts a fault
   under the trial's name (g_sWhat), except in a warm-up (g_bJudging off).
   Needs hwcheck.h (runClosing) included first. */
#ifndef QM_TESTS_TIMEDREQUEST_H
#define QM_TESTS_TIMEDREQUEST_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int g_nFailed;
static char g_sWhat[256];
/* Off for a warm-up trial, whose times are not judged. */
static int g_bJudging = 1;

static inline int check(int bOk, const char* what, const char* detail) {
  if (bOk || !g_bJudging) return 1;
  ++g_nFailed;
  fprintf(stderr, "FAIL %s: %s: %s\n", g_sWhat, what, detail ? detail : "");
  return 0;
}

static inline double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct Request {
  uint64_t uConn;
  char sText[128];
  char* err; /* the request's error, or NULL */
  volatile int bDone;
  double tEnd;
};

/* A thread's function, given a struct Request. */
static inline void* runRequest(void* p) {
  struct Request* r = p;
  r->err = runClosing(r->uConn, r->sText, NULL, 0, NULL);
  r->tEnd = now();
  __atomic_store_n(&r->bDone, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

/* Waits (polling) until the request has ended or `until` has passed; 1 when it ended. */
static inline int awaitRequest(struct Request* r, double until) {
  while (!__atomic_load_n(&r->bDone, __ATOMIC_SEQ_CST) && now() < until) usleep(10000);
  return __atomic_load_n(&r->bDone, __ATOMIC_SEQ_CST);
}

/* The end of a run of trials, once the hosts' own connections are closed:
   every session the server began is ended or its line closed (half a
   second on, for the last closes to reach it), or that is a fault too.
   Prints "N passed, N failed, N session(s) left"; the exit status. Needs
   events.h (sessionsLeft). */
static inline int finishTrials(int nPassed) {
  usleep(500000);
  const int nLeft = sessionsLeft();
  if (nLeft != 0) {
    fprintf(stderr, "FAIL: %d session(s) left on the server\n", nLeft);
    ++g_nFailed;
  }
  printf("%d passed, %d failed, %d session(s) left\n", nPassed, g_nFailed, nLeft);
  return g_nFailed == 0 ? 0 : 1;
}

/* The driver's error codes in `err`, in order ("598 530 301 397"), into s. */
static inline const char* errorCodes(const char* err, char* s, size_t n) {
  size_t k = 0;
  s[0] = 0;
  for (const char* p = err; p && (p = strstr(p, "[Error ")) != NULL; p += 7) {
    const int w = snprintf(s + k, n - k, "%s%.*s", k ? " " : "", (int)strcspn(p + 7, "]"), p + 7);
    if (w < 0 || (size_t)w >= n - k) break;
    k += (size_t)w;
  }
  return s;
}

#endif
