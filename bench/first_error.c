/* The cost of a process's first error text: a connect to a loopback port
   that refuses it, made twice in one fresh process:

       qm_first_error [repeats]

   Prints, in milliseconds, the wall and CPU time (user and system, every
   thread) of the first connect, then of the second. The two do the same
   work but for what the library does once per process for an error's text
   (naming the frames of its stack), so first minus second is that cost.
   Every connect must fail with a text that carries stack lines.
   bench/run_firsterror.sh alternates two libraries in fresh processes. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

#include "measure.h"

int main(int argc, char** argv) {
  const int nRepeats = argc > 1 ? atoi(argv[1]) : 2;
  /* A port bound but not listening: each connect is refused at once. */
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(s, (struct sockaddr*)&a, &len) != 0) {
    fprintf(stderr, "FAIL: no loopback port\n");
    return 1;
  }
  char params[300];
  snprintf(params, sizeof params,
           "{\"host\":\"127.0.0.1\",\"dbs_port\":\"%d\",\"user\":\"u\",\"password\":\"p\",\"sslmode\":\"DISABLE\","
           "\"cop\":\"false\",\"logon_timeout\":\"5\"}",
           ntohs(a.sin_port));
  for (int i = 0; i < nRepeats; ++i) {
    char* err = NULL;
    uint64_t u = 0;
    const double w0 = now(), c0 = cpuSeconds();
    hwCreateConnection(0, "", params, &err, &u);
    const double w = now() - w0, c = cpuSeconds() - c0;
    if (!err || !strstr(err, "\n at ")) {
      fprintf(stderr, "FAIL: connect %d: %s\n", i, err ? err : "no error");
      return 1;
    }
    hwFreePointer(0, err);
    printf("%s%.2f %.2f", i ? " " : "", w * 1e3, c * 1e3);
  }
  printf("\n");
  close(s);
  return 0;
}
