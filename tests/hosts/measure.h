/* What the hosts that time a request and weigh its memory share: the
   monotonic clock in seconds, and the process's resident set in MiB, now
   ("VmRSS") and at its peak since the last resetPeakRss ("VmHWM"; the
   whole process's life where the kernel cannot reset it), and its CPU
   time. */
#ifndef QM_TESTS_MEASURE_H
#define QM_TESTS_MEASURE_H

#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

static inline double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The process's CPU time (user and system, every thread) in seconds. */
static inline double cpuSeconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

/* A field of /proc/self/status in MiB. */
static inline long statusMiB(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256], format[40];
  long kb = 0;
  snprintf(format, sizeof format, "%s: %%ld kB", field);
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, format, &kb) == 1) break;
  if (f) fclose(f);
  return kb / 1024;
}

static inline void resetPeakRss(void) {
  malloc_trim(0); /* what an earlier trial freed is not counted again */
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  fputs("5", f);
  fclose(f);
}

#endif
