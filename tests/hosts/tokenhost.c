/* A C host of the generic family that runs the steps given as arguments,
   for tokenhost.py, which starts the peers and checks what it prints:

       tokenhost_check STEP...

   "C:<parameters JSON>" opens a connection (closing the one before) and
   prints "CONNECTED" or "ERR <text>"; "Z:<request>" and "N:<request>" run a
   request without bind values, which this family gives as the block "Z"
   (the Rust host gives them two ways), "B:<request>" with one integer bind
   value; each prints "OK <hex of the first row's first value>" or
   "ERR <text>". "K:<request>" runs a request without bind values while
   another thread cancels it (hwCancelRequest, repeated until the request
   has ended: a cancel before the request took its context cancels
   nothing) and prints what the request gave. "P:" pings and prints
   "PING <status>". Texts are printed on one line. Exit status 0 unless a
   step could not be run. */
#include <inttypes.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <quelmarksql/quelmarksql_hw.h>

static void printError(char* err) {
  printf("ERR ");
  for (const char* p = err; *p; ++p) putchar(*p == '\n' || *p == '\r' ? ' ' : *p);
  putchar('\n');
  hwFreePointer(0, err);
}

/* The first value of the request's first row, when it is text. */
static void runRequest(uint64_t uConn, const char* text, int bOneInteger) {
  /* One row of one big-endian INTEGER 42, then the block's end. */
  static const char oneInteger[] = {'I', 0, 0, 0, 42, 'Z', 'Z'};
  char* err = NULL;
  uint64_t r = 0;
  if (bOneInteger)
    hwCreateRows(0, uConn, text, sizeof oneInteger, oneInteger, &err, &r);
  else
    hwCreateRows(0, uConn, text, 1, "Z", &err, &r);
  if (err) {
    printError(err);
    return;
  }
  int32_t n = 0;
  void* row = NULL;
  hwFetchRow(0, r, &err, &n, &row);
  if (err) {
    printError(err);
  } else if (!row) {
    printf("ERR no row\n");
  } else {
    const unsigned char* v = row;
    if (v[0] != 'S' && v[0] != 'M') {
      printf("ERR a value of type %c\n", v[0]);
    } else {
      uint64_t len = 0;
      for (int i = 1; i <= 8; ++i) len = (len << 8) | v[i];
      printf("OK ");
      for (uint64_t i = 0; i < len; ++i) printf("%02x", v[9 + i]);
      printf("\n");
    }
    hwFreePointer(0, row);
  }
  err = NULL;
  hwCloseRows(0, r, &err);
  if (err) printError(err);
}

struct Canceller {
  uint64_t uConn;
  atomic_int bDone;
};

static void* cancelUntilDone(void* arg) {
  struct Canceller* c = arg;
  const struct timespec pause = {0, 50 * 1000 * 1000};
  while (!atomic_load(&c->bDone)) {
    char* err = NULL;
    hwCancelRequest(0, c->uConn, &err);
    if (err) hwFreePointer(0, err);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static void runCancelledRequest(uint64_t uConn, const char* text) {
  struct Canceller c = {uConn, 0};
  pthread_t t;
  if (pthread_create(&t, NULL, cancelUntilDone, &c) != 0) {
    printf("ERR cannot start the cancelling thread\n");
    return;
  }
  runRequest(uConn, text, 0);
  atomic_store(&c.bDone, 1);
  pthread_join(t, NULL);
}

int main(int argc, char** argv) {
  uint64_t uConn = 0;
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    if (strlen(step) < 2 || step[1] != ':') {
      fprintf(stderr, "unknown step %s\n", step);
      return 2;
    }
    char* err = NULL;
    switch (step[0]) {
      case 'C':
        if (uConn) hwCloseConnection(0, uConn, &err);
        if (err) printError(err);
        err = NULL;
        uConn = 0;
        hwCreateConnection(0, "", step + 2, &err, &uConn);
        if (err) {
          printError(err);
        } else {
          printf("CONNECTED\n");
        }
        break;
      case 'Z':
      case 'N':
      case 'B':
        runRequest(uConn, step + 2, step[0] == 'B');
        break;
      case 'K':
        runCancelledRequest(uConn, step + 2);
        break;
      case 'P': {
        int32_t nStatus = -1;
        hwPingConnection(0, uConn, &nStatus);
        printf("PING %d\n", (int)nStatus);
        break;
      }
      default:
        fprintf(stderr, "unknown step %s\n", step);
        return 2;
    }
    fflush(stdout);
  }
  if (uConn) {
    char* err = NULL;
    hwCloseConnection(0, uConn, &err);
    if (err) printError(err);
  }
  return 0;
}
