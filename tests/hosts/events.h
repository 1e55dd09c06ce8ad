/* The simulated server's events file (QM_EVENTS), as the C host programs of
   every family read it: one line an event, its kind first ("hold",
   "step-fault <action> <session> <text>", "line-fault ...",
   "session-begin", "recv Start", ...). */
#ifndef QM_TESTS_EVENTS_H
#define QM_TESTS_EVENTS_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Empties the events file: a run counts the events of its own server only
   (the server writes none before a client logs on). */
static inline void clearEvents(void) {
  if (getenv("QM_EVENTS")) {
    FILE* f = fopen(getenv("QM_EVENTS"), "w");
    if (f) fclose(f);
  }
}

/* The events file, open for reading; a host without a readable events
   file ends at once. */
static inline FILE* openEvents(void) {
  const char* path = getenv("QM_EVENTS");
  FILE* f = path ? fopen(path, "r") : NULL;
  if (!f) {
    fprintf(stderr, "FAIL: QM_EVENTS names no readable events file\n");
    exit(1);
  }
  return f;
}

/* Lines of the events file that begin with `prefix`. */
static inline int countEvents(const char* prefix) {
  FILE* f = openEvents();
  char line[512];
  int n = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, prefix, strlen(prefix)) == 0) ++n;
  fclose(f);
  return n;
}

/* Sessions the server began that are neither ended nor given up by their
   line: their last event is session-begin or session-resumed. */
static inline int sessionsLeft(void) {
  enum { kMax = 100000 };
  static char state[kMax];
  memset(state, 0, sizeof state);
  FILE* f = openEvents();
  char line[512];
  long id;
  while (fgets(line, sizeof line, f)) {
    if ((sscanf(line, "session-begin %ld", &id) == 1 || sscanf(line, "session-resumed %ld", &id) == 1) && id >= 0 &&
        id < kMax)
      state[id] = 1;
    else if ((sscanf(line, "session-end %ld", &id) == 1 || sscanf(line, "session-kept %ld", &id) == 1) && id >= 0 &&
             id < kMax)
      state[id] = 0;
  }
  fclose(f);
  int n = 0;
  for (long i = 0; i < kMax; ++i) n += state[i];
  return n;
}

/* A hand thread's wait for the server's next held answer: 1 once it tells
   of more holds than nBefore, 0 once *pbDone is set (under mu) first. */
static inline int awaitHold(pthread_mutex_t* mu, const int* pbDone, int nBefore) {
  for (;;) {
    pthread_mutex_lock(mu);
    const int bDone = *pbDone;
    pthread_mutex_unlock(mu);
    if (bDone) return 0;
    if (countEvents("hold ") > nBefore) return 1;
    usleep(2000);
  }
}

/* The text of the last step fault that struck (its request's first
   characters), "-" before any. */
static inline void lastStep(char* out, size_t cap) {
  const char* path = getenv("QM_EVENTS");
  FILE* f = path ? fopen(path, "r") : NULL;
  char line[512];
  snprintf(out, cap, "-");
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, "step-fault ", 11) != 0) continue;
    line[strcspn(line, "\n")] = 0;
    /* "step-fault <action> <session> <text>": the text */
    char* p = strchr(line + 11, ' ');
    p = p ? strchr(p + 1, ' ') : NULL;
    snprintf(out, cap, "%s", p ? p + 1 : line);
  }
  if (f) fclose(f);
}

/* A file's whole content (malloc'ed, its length in *pn); NULL when it
   cannot be opened. */
static inline char* readFile(const char* path, size_t* pn) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 1 << 16, n = 0;
  char* b = malloc(cap);
  for (size_t got; (got = fread(b + n, 1, cap - n, f)) > 0;) {
    n += got;
    if (n == cap) b = realloc(b, cap *= 2);
  }
  fclose(f);
  *pn = n;
  return b;
}

/* The number of the newest session the server began (-1: none). */
static inline long newestSession(void) {
  FILE* f = openEvents();
  char line[512];
  long id, newest = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "session-begin %ld", &id) == 1 && id > newest) newest = id;
  fclose(f);
  return newest;
}

/* How the server ended session n: "logoff", "kept" (kept for a
   reconnection: its last word), another session-end reason, or "" while it
   is served. */
static inline void sessionFate(long n, char* out, size_t cap) {
  FILE* f = openEvents();
  char line[512], why[64];
  long id;
  snprintf(out, cap, "%s", "");
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "session-end %ld %63s", &id, why) == 2 && id == n) snprintf(out, cap, "%s", why);
    else if (sscanf(line, "session-kept %ld", &id) == 1 && id == n) snprintf(out, cap, "kept");
    else if (sscanf(line, "session-resumed %ld", &id) == 1 && id == n) snprintf(out, cap, "%s", "");
  }
  fclose(f);
}

/* The same, waited for while it is served, up to 3 s. */
static inline void awaitSessionFate(long n, char* out, size_t cap) {
  for (int i = 0; i < 300; ++i) {
    sessionFate(n, out, cap);
    if (out[0]) return;
    usleep(10000);
  }
}

#endif
