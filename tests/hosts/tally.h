/* The counts of a sweep host of the generic family: its trials, those told
   otherwise than they did, and how often each short answer ("ok", a
   catalogue code, ...) was told, for its count line; and an error's text
   under a trial's line. */
#ifndef QM_TESTS_TALLY_H
#define QM_TESTS_TALLY_H

#include <stdio.h>
#include <string.h>

static int g_nTrials, g_nBad;
static struct {
  char what[24];
  int n;
} g_tally[64];

static inline void tally(const char* what) {
  for (int i = 0; i < 64; ++i) {
    if (!g_tally[i].what[0]) snprintf(g_tally[i].what, sizeof g_tally[i].what, "%s", what);
    if (strcmp(g_tally[i].what, what) == 0) {
      ++g_tally[i].n;
      return;
    }
  }
}

/* The count line: "<what> <mode>: N trials, N told otherwise; told: ok=N ...". */
static inline void printTallies(const char* what, const char* mode) {
  printf("%s %s: %d trials, %d told otherwise; told:", what, mode, g_nTrials, g_nBad);
  for (int i = 0; i < 64 && g_tally[i].what[0]; ++i) printf(" %s=%d", g_tally[i].what, g_tally[i].n);
  printf("\n");
}

/* An error's text without its stack lines, for the trial's line. */
static inline void printError(const char* err) {
  for (const char* p = err; *p;) {
    const char* e = strchr(p, '\n');
    const size_t n = e ? (size_t)(e - p) : strlen(p);
    if (strncmp(p, " at ", 4) != 0) printf("    %.*s\n", (int)(n < 300 ? n : 300), p);
    p += n + (e ? 1 : 0);
  }
}

#endif
