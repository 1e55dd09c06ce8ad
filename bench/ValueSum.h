/* The work every client does per value where the driver is set beside
   another client (libpq): each value's length is added up and every byte of
   it is folded into one checksum, in row order. Both sides call the same
   functions, so that both touch every value of every row alike; the sum is
   cheap (eight bytes at a time) so that it weighs little beside a client's
   own cost. Printed on standard error by each client: for all-text rows
   (the wide schema) the driver's and libpq's checksums are equal; for the
   bench schema the forms differ (numbers as text, timestamps as integers)
   and only the value and null counts agree.

   Written in C, so that the C hosts and the C++ clients share it. */
#ifndef QM_BENCH_VALUE_SUM_H
#define QM_BENCH_VALUE_SUM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  uint64_t sum;    /* the checksum */
  uint64_t bytes;  /* the values' lengths, added up */
  uint64_t values; /* values seen, nulls included */
  uint64_t nulls;
} QmValueSum;

static inline uint64_t qmRotate5(uint64_t x) { return (x << 5) | (x >> 59); }

static inline void qmSumValue(QmValueSum* s, const void* pv, size_t n) {
  const unsigned char* p = (const unsigned char*)pv;
  uint64_t w = (uint64_t)n, t = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, p + i, 8);
    w += x;
  }
  for (; i < n; ++i) t = (t << 8) | p[i];
  s->sum = qmRotate5(s->sum) ^ (w + t);
  s->bytes += n;
  ++s->values;
}

static inline void qmSumNull(QmValueSum* s) {
  s->sum = qmRotate5(s->sum) ^ 0x9E3779B97F4A7C15ull;
  ++s->values;
  ++s->nulls;
}

/* Walks one row of the hw row format (big-endian: each value a tag and its
   payload, the row ended by 'Z'): I four bytes, D and L eight, N nothing, the
   text and byte tags (S, M, U..Y, B) an eight-byte length and the bytes.
   Folds every value into s; returns 0 when the row is malformed or does not
   end exactly at its 'Z'. */
static inline int qmSumHwRow(QmValueSum* s, const void* pv, size_t n) {
  const unsigned char* p = (const unsigned char*)pv;
  const unsigned char* e = p + n;
  while (p < e) {
    switch (*p++) {
      case 'Z':
        return p == e;
      case 'N':
        qmSumNull(s);
        break;
      case 'I':
        if (e - p < 4) return 0;
        qmSumValue(s, p, 4);
        p += 4;
        break;
      case 'D':
      case 'L':
        if (e - p < 8) return 0;
        qmSumValue(s, p, 8);
        p += 8;
        break;
      case 'S':
      case 'M':
      case 'U':
      case 'V':
      case 'W':
      case 'X':
      case 'Y':
      case 'B': {
        if (e - p < 8) return 0;
        uint64_t len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | p[k];
        p += 8;
        if (len > (uint64_t)(e - p)) return 0;
        qmSumValue(s, p, (size_t)len);
        p += len;
        break;
      }
      default:
        return 0;
    }
  }
  return 0;
}

static inline void qmPrintSum(const char* who, const QmValueSum* s) {
  fprintf(stderr, "%s: checksum %016llx bytes %llu values %llu nulls %llu\n", who, (unsigned long long)s->sum,
          (unsigned long long)s->bytes, (unsigned long long)s->values, (unsigned long long)s->nulls);
}

#endif
