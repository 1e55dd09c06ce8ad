/* A page that cannot be read until another thread has made its call (a
   cancel): a host puts the last bytes of what it hands the library there,
   so that the library's first read of them, inside the host's call, faults;
   the fault's handler wakes the thread that makes the call, waits until it
   was made and makes the page readable again, and the read goes on.

     guardInstall();                        once, before any guarded copy
     p = guardedCopy(bytes, n, &base, &nMapped);
     thread: guardWaitRead(); <the call>; guardCalled();
     <the host's call with p>; ... guardEnd(base, nMapped);

   guardFaults() counts the reads that faulted: one that did not change
   over the host's call means the library never read the page (guardEnd
   then lets the waiting thread go without anything read). */
#ifndef QM_TESTS_GUARDPAGE_H
#define QM_TESTS_GUARDPAGE_H

#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static char* g_guarded; /* the page kept unreadable */
static size_t g_nGuardPage;
static sem_t g_semGuardRead;   /* the library read the page */
static atomic_int g_bGuardCalled; /* the other thread made its call */
static atomic_int g_nGuardFaults;

static inline void guardOnFault(int sig, siginfo_t* si, void* uc) {
  (void)uc;
  char* a = si->si_addr;
  if (!g_guarded || a < g_guarded || a >= g_guarded + g_nGuardPage) {
    signal(sig, SIG_DFL); /* a real fault: the default action on return */
    return;
  }
  atomic_fetch_add(&g_nGuardFaults, 1);
  sem_post(&g_semGuardRead);
  while (!atomic_load(&g_bGuardCalled)) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
  mprotect(g_guarded, g_nGuardPage, PROT_READ | PROT_WRITE);
}

static inline void guardInstall(void) {
  g_nGuardPage = (size_t)sysconf(_SC_PAGESIZE);
  sem_init(&g_semGuardRead, 0, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = guardOnFault;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);
}

/* bytes in fresh pages whose end is the end of the last one, that page
   unreadable; *pBase and *pnMapped for guardEnd. NULL when no memory. */
static inline char* guardedCopy(const char* bytes, size_t n, void** pBase, size_t* pnMapped) {
  const size_t nPages = (n + g_nGuardPage - 1) / g_nGuardPage + 1;
  char* base = mmap(NULL, nPages * g_nGuardPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return NULL;
  char* p = base + nPages * g_nGuardPage - n;
  memcpy(p, bytes, n);
  atomic_store(&g_bGuardCalled, 0);
  g_guarded = base + (nPages - 1) * g_nGuardPage;
  mprotect(g_guarded, g_nGuardPage, PROT_NONE);
  *pBase = base;
  *pnMapped = nPages * g_nGuardPage;
  return p;
}

static inline int guardFaults(void) { return atomic_load(&g_nGuardFaults); }

/* The other thread: waits for the library's read, then (after its call)
   lets the read go on. */
static inline void guardWaitRead(void) {
  while (sem_wait(&g_semGuardRead) != 0) {
  }
}
static inline void guardCalled(void) { atomic_store(&g_bGuardCalled, 1); }

/* After the host's call: nFaultsBefore is guardFaults() before it; when
   the page was never read the waiting thread is let go. Call before
   joining that thread; then the pages are unmapped. */
static inline void guardRelease(int nFaultsBefore) {
  if (guardFaults() == nFaultsBefore) sem_post(&g_semGuardRead);
}
static inline void guardEnd(void* base, size_t nMapped) {
  g_guarded = NULL;
  munmap(base, nMapped);
}

#endif
