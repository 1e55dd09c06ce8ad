/* What an R host's compiled code (a package's C code) does to end a call
   that runs on its connection: R runs its own code on one thread, and .C
   hands every argument over by pointer, while hwCancelRequest and
   hwCloseConnection (quelmarksql_hw.h) take theirs by value. Loaded with
   dyn.load after the library and called with .C (rfetchcancel.R):
     rsecondStart(handle, what, ms)  a thread of its own calls, ms
                                     milliseconds later, hwCancelRequest
                                     (what 1) or hwCloseConnection (what 2)
                                     on the connection handle (raw(8), as
                                     rhwCreateConnection gave it)
     rsecondJoin(status)             waits for that thread; status 0 when
                                     its call answered no error, else 1 */
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <quelmarksql/quelmarksql_hw.h>

static pthread_t g_thread;
static int g_bRunning;
static uint64_t g_uConnHandle;
static int32_t g_nWhat, g_nMillis;
static int32_t g_nStatus;

static void* endLater(void* unused) {
  (void)unused;
  struct timespec ts = {g_nMillis / 1000, (long)(g_nMillis % 1000) * 1000000L};
  nanosleep(&ts, NULL);
  char* err = NULL;
  if (g_nWhat == 1) hwCancelRequest(0, g_uConnHandle, &err);
  else hwCloseConnection(0, g_uConnHandle, &err);
  g_nStatus = err != NULL;
  if (err != NULL) hwFreePointer(0, err);
  return NULL;
}

__attribute__((visibility("default"))) void rsecondStart(const uint64_t* puConnHandle, const int32_t* pnWhat, const int32_t* pnMillis) {
  if (g_bRunning) return;
  g_uConnHandle = *puConnHandle;
  g_nWhat = *pnWhat;
  g_nMillis = *pnMillis;
  g_bRunning = pthread_create(&g_thread, NULL, endLater, NULL) == 0;
}

__attribute__((visibility("default"))) void rsecondJoin(int32_t* pnStatus) {
  *pnStatus = 1;
  if (!g_bRunning) return;
  pthread_join(g_thread, NULL);
  g_bRunning = 0;
  *pnStatus = g_nStatus;
}
