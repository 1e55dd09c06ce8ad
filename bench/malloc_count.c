/* A counting allocator preload for bench/profile.sh: counts malloc, calloc,
 * realloc and the bytes they asked for, and prints the
 * totals on standard error at exit ("malloc_count: ...").
 *
 *   cc -O2 -shared -fPIC -o malloc_count.so bench/malloc_count.c -ldl
 *   LD_PRELOAD=./malloc_count.so program ...
 *
 * The real functions are glibc's __libc_* entry points, so no dlsym call
 * allocates during start-up. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

static unsigned long long g_calls, g_bytes;

void* malloc(size_t n) {
  __atomic_add_fetch(&g_calls, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&g_bytes, n, __ATOMIC_RELAXED);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  __atomic_add_fetch(&g_calls, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&g_bytes, a * b, __ATOMIC_RELAXED);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  __atomic_add_fetch(&g_calls, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&g_bytes, n, __ATOMIC_RELAXED);
  return __libc_realloc(p, n);
}

__attribute__((destructor)) static void report(void) {
  char line[128];
  const int n = snprintf(line, sizeof line, "malloc_count: calls=%llu bytes=%llu\n", g_calls, g_bytes);
  if (n > 0) (void)!write(2, line, (size_t)n);
}
