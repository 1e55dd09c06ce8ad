/* The verdict of a trial of the hosts that sweep cases by hand and count
   the faulty trials of each: the trial's number and its first fault. */
#ifndef QM_TESTS_VERDICT_H
#define QM_TESTS_VERDICT_H

#include <stdio.h>
#include <stdlib.h>

static int g_nTrial;
static char g_why[2000]; /* the first fault of the trial that runs ("": none) */

/* A fault of the trial: the first is its verdict, the later ones are told
   on standard error as they come. */
#define FAULT(...)                                                 \
  do {                                                             \
    if (!g_why[0]) {                                               \
      snprintf(g_why, sizeof g_why, __VA_ARGS__);                  \
    } else {                                                       \
      char more_[2000];                                            \
      snprintf(more_, sizeof more_, __VA_ARGS__);                  \
      fprintf(stderr, "  also (trial %d): %s\n", g_nTrial, more_); \
    }                                                              \
  } while (0)

/* Runs the cases argv[first] .. argv[argc - 1], each `rounds` times (once
   for 0) through run(case), and tells every faulty trial on standard error;
   with rounds, prints a table of the faulty trials per case. Answers how
   many trials were faulty; *pnRun: how many ran. */
static inline int runCases(int argc, char** argv, int first, int rounds, void (*run)(const char*), int* pnRun) {
  const int nCases = argc > first ? argc - first : 0;
  int* faults = (int*)calloc((size_t)(nCases > 0 ? nCases : 1), sizeof *faults);
  int nFaults = 0;
  *pnRun = 0;
  for (int round = 0; round < (rounds ? rounds : 1); ++round) {
    for (int i = 0; i < nCases; ++i) {
      ++g_nTrial;
      g_why[0] = 0;
      run(argv[first + i]);
      ++*pnRun;
      if (g_why[0]) {
        ++faults[i];
        ++nFaults;
        fprintf(stderr, "FAIL %s (trial %d): %s\n", argv[first + i], g_nTrial, g_why);
      }
    }
  }
  if (rounds) {
    printf("| case | trials | faults |\n| --- | --- | --- |\n");
    for (int i = 0; i < nCases; ++i) printf("| %s | %d | %d |\n", argv[first + i], rounds, faults[i]);
  }
  free(faults);
  return nFaults;
}

#endif
