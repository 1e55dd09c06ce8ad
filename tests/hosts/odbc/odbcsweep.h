/* The sweep of odbcvalues.c (its "sweep" mode, run by hand through
 * tests/hosts/hw_value_sweep.sh): every C type against every SQL type it
 * may be bound as, by ODBC's conversion table, and every column type read
 * into every C type.
 *
 * In: each C type's boundary values (and values out of its fields' ranges)
 * are bound as each SQL type and inserted into a column of that type; an
 * oracle written from ODBC's rules (not from the driver's code) says what
 * the column must hold or which SQLSTATE refuses the value. A second
 * connection reads the row back: a value stored must be the one expected,
 * a value refused must have left no row.
 *
 * Out: boundary values of every column type are read with SQLGetData into
 * every C type; a success must give the value exactly (numbers, dates and
 * texts compared by value), a value the C type cannot hold must be refused.
 *
 * Pieces: texts of characters of 1 to 4 UTF-8 bytes in CHAR, VARCHAR and
 * CLOB columns read in pieces as SQL_C_CHAR, SQL_C_WCHAR and SQL_C_BINARY
 * at every buffer length from 1 to 12 join to the value; read first in one
 * text form and then in the other, the rest starts at the character the
 * first piece ended in; read in both text forms in turn (queries of the
 * length alone between), every buffer length from 1 to 9 for each, each
 * piece is what its form reads alone from where it starts, no piece starts
 * before where its form's last one ended, every character comes whole
 * from one form, once and in order, and SQL_NO_DATA comes within a bound
 * of calls. The same for SQL_C_BINARY pieces in turn with either text
 * form, and for all three forms in turn, on those texts and on byte
 * strings in VARBYTE and BLOB columns (whose text forms are their
 * hexadecimal digits, two a byte): SQL_C_BINARY of a text reads the bytes
 * of SQL_C_CHAR and goes on where its pieces ended, of a byte string the
 * bytes, each whole from one form, once and in order. And random
 * sequences of every C type among them (SQL_C_DEFAULT too), queries of the
 * length alone into NULL buffers and empty ones among the pieces.
 *
 * Sizes: NUMBER(p,s) and DECIMAL(p,s) at every precision, with scales up to
 * the catalogue's, read whole within the sizes they report, each described
 * as a row of the type catalogue holds it.
 *
 * Counts go to standard output; a mismatch is a failure. Included once by
 * odbcvalues.c, after its helpers. */
#ifndef QM_TESTS_ODBCSWEEP_H
#define QM_TESTS_ODBCSWEEP_H

#include <ctype.h>
#include <time.h>

/* ---- exact decimal numbers (the oracle's own) ---- */

typedef struct {
  int neg;
  char digits[400];  /* no leading zeros; "0" for zero */
  int exp;           /* value = digits x 10^exp */
} Dec;

static void decNormalize(Dec *x) {
  char *p = x->digits;
  while (*p == '0' && p[1]) ++p;
  memmove(x->digits, p, strlen(p) + 1);
  size_t n = strlen(x->digits);
  while (n > 1 && x->digits[n - 1] == '0') x->digits[--n] = 0, ++x->exp;
  if (strcmp(x->digits, "0") == 0) x->neg = 0, x->exp = 0;
}

/* A numeric literal (blanks around it allowed); 0 when it is none. */
static int decParse(const char *s, Dec *x) {
  memset(x, 0, sizeof *x);
  while (isspace((unsigned char)*s)) ++s;
  if (*s == '+' || *s == '-') x->neg = *s++ == '-';
  size_t n = 0;
  int frac = 0, point = 0;
  for (; *s; ++s) {
    if (isdigit((unsigned char)*s)) {
      if (n + 1 < sizeof x->digits) x->digits[n++] = *s;
      if (point) ++frac;
    } else if (*s == '.' && !point) {
      point = 1;
    } else {
      break;
    }
  }
  if (n == 0) return 0;
  long e = 0;
  if (*s == 'e' || *s == 'E') {
    ++s;
    int en = 0;
    if (*s == '+' || *s == '-') en = *s++ == '-';
    if (!isdigit((unsigned char)*s)) return 0;
    for (; isdigit((unsigned char)*s); ++s) e = e < 100000 ? e * 10 + (*s - '0') : e;
    if (en) e = -e;
  }
  while (isspace((unsigned char)*s)) ++s;
  if (*s) return 0;
  x->exp = (int)e - frac;
  decNormalize(x);
  return 1;
}

static Dec decOfText(const char *s) {
  Dec x;
  decParse(s, &x);
  return x;
}

static Dec decOfLong(long long n) {
  char b[32];
  snprintf(b, sizeof b, "%lld", n);
  return decOfText(b);
}

/* The shortest text that reads back as the double. */
static Dec decOfDouble(double d) {
  char b[64];
  for (int p = 1; p <= 17; ++p) {
    snprintf(b, sizeof b, "%.*e", p - 1, d);
    if (strtod(b, NULL) == d) break;
  }
  return decOfText(b);
}

static int decEqual(const Dec *a, const Dec *b) {
  return a->neg == b->neg && a->exp == b->exp && strcmp(a->digits, b->digits) == 0;
}

/* Digits before the point (0 for a value below 1) and after it. */
static int decWhole(const Dec *x) {
  if (strcmp(x->digits, "0") == 0) return 0;
  int w = (int)strlen(x->digits) + x->exp;
  return w > 0 ? w : 0;
}
static int decFraction(const Dec *x) { return x->exp < 0 ? -x->exp : 0; }

/* The value cut (toward zero) or rounded half to even to `scale` fraction
 * digits. */
static Dec decScaled(Dec x, int scale, int round) {
  if (decFraction(&x) <= scale) return x;
  const int cut = -x.exp - scale;  /* digits to drop from the right */
  const int n = (int)strlen(x.digits);
  if (cut > n) {
    Dec z = decOfText("0");
    return z;
  }
  char kept[400];
  memcpy(kept, x.digits, (size_t)(n - cut));
  kept[n - cut] = 0;
  int up = 0;
  if (round) {
    const char first = x.digits[n - cut];
    int rest = 0;
    for (int i = n - cut + 1; i < n; ++i) rest |= x.digits[i] != '0';
    const int last = n - cut > 0 ? kept[n - cut - 1] - '0' : 0;
    up = first > '5' || (first == '5' && (rest || (last & 1)));
  }
  Dec y;
  memset(&y, 0, sizeof y);
  y.neg = x.neg;
  if (kept[0] == 0) strcpy(kept, "0");
  if (up) {  /* add one at the last kept digit */
    int i = (int)strlen(kept) - 1;
    while (i >= 0 && kept[i] == '9') kept[i--] = '0';
    if (i < 0) {
      memmove(kept + 1, kept, strlen(kept) + 1);
      kept[0] = '1';
    } else {
      kept[i]++;
    }
  }
  strcpy(y.digits, kept);
  y.exp = -scale;
  decNormalize(&y);
  return y;
}

/* Whole part fits the signed range of `bits` bits (the fraction cut). */
static int decFitsInteger(const Dec *x, int bits, long long *out) {
  Dec w = decScaled(*x, 0, 0);
  if (decWhole(&w) > 19) return 0;
  char b[64];
  snprintf(b, sizeof b, "%s%s", w.neg ? "-" : "", w.digits);
  for (int i = 0; i < w.exp; ++i) strcat(b, "0");
  errno = 0;
  const long long n = strtoll(b, NULL, 10);
  if (errno) return 0;
  if (bits < 64) {
    const long long lim = 1LL << (bits - 1);
    if (n < -lim || n >= lim) return 0;
  }
  *out = n;
  return 1;
}

static void decText(const Dec *x, char *b, size_t size) {
  snprintf(b, size, "%s%se%d", x->neg ? "-" : "", x->digits, x->exp);
}

/* ---- values and what the oracle expects of them ---- */

typedef enum { V_NUM, V_DBL, V_TEXT, V_BYTES, V_DATE, V_TIME, V_TS, V_IV } VKind;

typedef struct {
  VKind k;
  SQLSMALLINT ctype;
  Buf buf;
  SQLLEN ind, buflen;
  Dec num;                  /* V_NUM */
  double d;                 /* V_DBL */
  char text[128];           /* V_TEXT, and the label of every value */
  unsigned char bytes[64];  /* V_BYTES */
  int nbytes;
  int y, mo, da, h, mi, s;  /* V_DATE, V_TIME, V_TS */
  unsigned ns;
  int ivKind, ivNeg;        /* V_IV: its C type and sign; total below */
  __int128 ivTotal;         /* months, or nanoseconds */
  const char *fault;        /* a field out of range: the SQLSTATE for every SQL type */
} Val;

typedef enum { T_CHAR, T_INT, T_DEC, T_APPROX, T_BIN, T_DATE, T_TIME, T_TS, T_IV } TClass;

typedef struct {
  SQLSMALLINT sqltype;
  const char *name;
  const char *column;  /* the column it is stored in */
  TClass cls;
  int bits;            /* T_INT: the width (1 for SQL_BIT) */
} Target;

static const Target TARGETS[] = {
    {SQL_CHAR, "CHAR", "VARCHAR(100)", T_CHAR, 0},
    {SQL_VARCHAR, "VARCHAR", "VARCHAR(100)", T_CHAR, 0},
    {SQL_LONGVARCHAR, "LONGVARCHAR", "VARCHAR(100)", T_CHAR, 0},
    {SQL_WCHAR, "WCHAR", "VARCHAR(100)", T_CHAR, 0},
    {SQL_WVARCHAR, "WVARCHAR", "VARCHAR(100)", T_CHAR, 0},
    {SQL_WLONGVARCHAR, "WLONGVARCHAR", "VARCHAR(100)", T_CHAR, 0},
    {SQL_BIT, "BIT", "BYTEINT", T_INT, 1},
    {SQL_TINYINT, "TINYINT", "BYTEINT", T_INT, 8},
    {SQL_SMALLINT, "SMALLINT", "SMALLINT", T_INT, 16},
    {SQL_INTEGER, "INTEGER", "INTEGER", T_INT, 32},
    {SQL_BIGINT, "BIGINT", "BIGINT", T_INT, 64},
    {SQL_DECIMAL, "DECIMAL", "DECIMAL(38,10)", T_DEC, 0},
    {SQL_NUMERIC, "NUMERIC", "DECIMAL(38,10)", T_DEC, 0},
    {SQL_REAL, "REAL", "FLOAT", T_APPROX, 0},
    {SQL_FLOAT, "FLOAT", "FLOAT", T_APPROX, 0},
    {SQL_DOUBLE, "DOUBLE", "FLOAT", T_APPROX, 0},
    {SQL_BINARY, "BINARY", "VARBYTE(64)", T_BIN, 0},
    {SQL_VARBINARY, "VARBINARY", "VARBYTE(64)", T_BIN, 0},
    {SQL_LONGVARBINARY, "LONGVARBINARY", "VARBYTE(64)", T_BIN, 0},
    {SQL_TYPE_DATE, "DATE", "DATE", T_DATE, 0},
    {SQL_TYPE_TIME, "TIME", "TIME(6)", T_TIME, 0},
    {SQL_TYPE_TIMESTAMP, "TIMESTAMP", "TIMESTAMP(6)", T_TS, 0},
    {SQL_INTERVAL_YEAR, "INTERVAL YEAR", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_MONTH, "INTERVAL MONTH", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_DAY, "INTERVAL DAY", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_HOUR, "INTERVAL HOUR", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_MINUTE, "INTERVAL MINUTE", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_SECOND, "INTERVAL SECOND", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_YEAR_TO_MONTH, "INTERVAL YEAR TO MONTH", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_DAY_TO_HOUR, "INTERVAL DAY TO HOUR", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_DAY_TO_MINUTE, "INTERVAL DAY TO MINUTE", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_DAY_TO_SECOND, "INTERVAL DAY TO SECOND", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_HOUR_TO_MINUTE, "INTERVAL HOUR TO MINUTE", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_HOUR_TO_SECOND, "INTERVAL HOUR TO SECOND", "VARCHAR(40)", T_IV, 0},
    {SQL_INTERVAL_MINUTE_TO_SECOND, "INTERVAL MINUTE TO SECOND", "VARCHAR(40)", T_IV, 0},
};
enum { N_TARGETS = sizeof TARGETS / sizeof TARGETS[0] };

/* Interval kinds: first and last field (0 year, 1 month; or 0 day, 1 hour,
 * 2 minute, 3 second), by C (= SQL) code 101 to 113. */
static const struct {
  int ym, first, last;
} IV[] = {{1, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {1, 0, 1},
          {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 1, 2}, {0, 1, 3}, {0, 2, 3}};
static const long long YM_UNIT[] = {12, 1};
static const long long DT_UNIT[] = {86400000000000LL, 3600000000000LL, 60000000000LL, 1000000000LL};
#define IVK(code) IV[(code) - 101]

typedef struct {
  const char *state;  /* NULL: stored */
  /* What the column holds, by the target's class: */
  Dec num;            /* T_INT, T_DEC (and T_CHAR of a number) */
  double d;           /* T_APPROX (and T_CHAR of a double) */
  int isDouble;
  char text[128];     /* T_CHAR, T_DATE, T_TIME, T_TS */
  unsigned char bytes[64];
  int nbytes;
  int ivNeg;          /* T_IV: the sign and total in the target's kind */
  __int128 ivTotal;
} Expect;

static Expect refused(const char *state) {
  Expect e;
  memset(&e, 0, sizeof e);
  e.state = state;
  return e;
}

static void ivLiteral(int code, int neg, __int128 total, char *b, size_t size) {
  const long long *unit = IVK(code).ym ? YM_UNIT : DT_UNIT;
  size_t n = (size_t)snprintf(b, size, "%s", neg && total ? "-" : "");
  __int128 rest = total;
  for (int f = IVK(code).first; f <= IVK(code).last; ++f) {
    const __int128 v = rest / unit[f];
    rest %= unit[f];
    if (f == IVK(code).first) {
      char d[48];
      int p = 47;
      d[p] = 0;
      __int128 u = v;
      do d[--p] = (char)('0' + (int)(u % 10)), u /= 10;
      while (u);
      n += (size_t)snprintf(b + n, size - n, "%s", d + p);
    } else {
      n += (size_t)snprintf(b + n, size - n, "%s%02lld", IVK(code).ym ? "-" : f == 1 ? " " : ":", (long long)v);
    }
  }
  if (!IVK(code).ym && IVK(code).last == 3 && rest) snprintf(b + n, size - n, ".%06lld", (long long)(rest / 1000));
}

static int daysIn(int y, int m) {
  static const int D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 29 : D[m - 1];
}

/* A date, time or timestamp text ("YYYY-MM-DD", "HH:MM:SS[.f]", both with a
 * blank between; blanks around): 0 none, 1 a valid one, 2 fields out of
 * range. */
static int parseDatetime(const char *s, Val *v) {
  int y = 0, mo = 0, da = 0, h = 0, mi = 0, se = 0, n = 0, date = 0, time_ = 0;
  unsigned ns = 0;
  while (isspace((unsigned char)*s)) ++s;
  char rest[64] = "";
  if (sscanf(s, "%4d-%2d-%2d%n", &y, &mo, &da, &n) == 3 && n == 10 && s[4] == '-' && s[7] == '-') {
    date = 1;
    s += n;
    if (*s == ' ' && isdigit((unsigned char)s[1])) ++s;
  }
  if (isdigit((unsigned char)*s)) {
    int a = 0;
    if (sscanf(s, "%2d:%2d:%2d%n", &h, &mi, &se, &a) != 3) return 0;
    if (s[a - 3] != ':' || s[a - 6] != ':' || !isdigit((unsigned char)s[a - 1]) || !isdigit((unsigned char)s[a - 2]))
      return 0;
    s += a;
    time_ = 1;
    if (*s == '.') {
      ++s;
      int k = 0;
      unsigned f = 0;
      while (isdigit((unsigned char)*s) && k < 9) f = f * 10 + (unsigned)(*s++ - '0'), ++k;
      if (k == 0 || isdigit((unsigned char)*s)) return 0;
      for (; k < 9; ++k) f *= 10;
      ns = f;
    }
  }
  while (isspace((unsigned char)*s)) ++s;
  if (*s || (!date && !time_) || sscanf(s, "%63s", rest) > 0) return 0;
  v->y = y, v->mo = mo, v->da = da, v->h = h, v->mi = mi, v->s = se, v->ns = ns;
  v->k = date && time_ ? V_TS : date ? V_DATE : V_TIME;
  if (date && (y < 1 || mo < 1 || mo > 12 || da < 1 || da > daysIn(y, mo))) return 2;
  if (time_ && (h > 23 || mi > 59 || se > 59)) return 2;
  return 1;
}

/* An interval literal of kind `code`: 0 none, 1 valid, 2 a field out of
 * range (the leading one past four digits included). */
static int parseInterval(const char *s, int code, int *neg, __int128 *total) {
  while (isspace((unsigned char)*s)) ++s;
  *neg = 0;
  *total = 0;
  if (*s == '+' || *s == '-') *neg = *s++ == '-';
  const long long *unit = IVK(code).ym ? YM_UNIT : DT_UNIT;
  static const long long LIM[2][4] = {{0, 11, 0, 0}, {0, 23, 59, 59}};
  int bad = 0;
  for (int f = IVK(code).first; f <= IVK(code).last; ++f) {
    if (f > IVK(code).first) {
      const char mark = IVK(code).ym ? '-' : f == 1 ? ' ' : ':';
      if (*s++ != mark) return 0;
    }
    int n = 0;
    long long v = 0;
    while (isdigit((unsigned char)*s) && n < 10) v = v * 10 + (*s++ - '0'), ++n;
    if (n == 0 || (f > IVK(code).first && n > 2) || isdigit((unsigned char)*s)) return 0;
    if (f == IVK(code).first ? v > 9999 : v > LIM[!IVK(code).ym][f]) bad = 1;
    *total += (__int128)v * unit[f];
  }
  if (!IVK(code).ym && IVK(code).last == 3 && *s == '.') {
    ++s;
    int n = 0;
    long long f = 0;
    while (isdigit((unsigned char)*s) && n < 9) f = f * 10 + (*s++ - '0'), ++n;
    if (n == 0 || isdigit((unsigned char)*s)) return 0;
    for (; n < 9; ++n) f *= 10;
    *total += f;
  }
  while (isspace((unsigned char)*s)) ++s;
  if (*s) return 0;
  return bad ? 2 : 1;
}

static void todayText(char *b, size_t size) {
  time_t t = time(NULL);
  struct tm tm;
  localtime_r(&t, &tm);
  snprintf(b, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

static Expect numberInto(const Dec *x, const Target *t, int fromText) {
  Expect e;
  memset(&e, 0, sizeof e);
  switch (t->cls) {
    case T_CHAR: e.num = *x; return e;
    case T_INT: {
      long long n;
      if (t->bits == 1) {
        Dec w = decScaled(*x, 0, 0);
        if (x->neg || decWhole(&w) > 1 || (decWhole(&w) == 1 && strcmp(w.digits, "1") != 0)) return refused("22003");
        if (!decEqual(&w, x)) return refused("22001");
        e.num = w;
        return e;
      }
      if (!decFitsInteger(x, t->bits, &n)) return refused("22003");
      Dec w = decScaled(*x, 0, 0);
      if (fromText && !decEqual(&w, x)) return refused("22001");
      e.num = w;
      return e;
    }
    case T_DEC: {
      /* Sent as NUMBER: its first 40 significant digits, at most 255 of
       * them after the point (a text that would lose one is refused); the
       * column keeps 28 whole digits (the server's 2616) and rounds to 10. */
      const int whole = decWhole(x);
      const int n = (int)strlen(x->digits);
      if (x->exp > 32768) return refused("22003");
      if (fromText && (n > 40 || decFraction(x) > 255)) return refused("22001");
      if (whole > 28) return refused("22003");
      int keep = whole > 0 ? 40 - whole : decFraction(x) - n + 40;
      if (keep > 255) keep = 255;
      Dec cut = decScaled(*x, keep, 0);
      e.num = decScaled(cut, 10, 1);
      return e;
    }
    case T_APPROX: {
      char b[512];
      snprintf(b, sizeof b, "%s%se%d", x->neg ? "-" : "", x->digits, x->exp);
      const double d = strtod(b, NULL);
      if (isinf(d) || (t->sqltype == SQL_REAL && fabs(d) > FLT_MAX)) return refused("22003");
      e.d = d;
      e.isDouble = 1;
      return e;
    }
    default: return refused("07006");
  }
}

static Expect intervalInto(int code, int neg, __int128 total, const Target *t) {
  Expect e;
  memset(&e, 0, sizeof e);
  const int k = t->sqltype;
  const long long *unit = IVK(k).ym ? YM_UNIT : DT_UNIT;
  if (IVK(k).ym != IVK(code).ym) return refused("07006");
  if (!(IVK(k).last == 3 && !IVK(k).ym) && total % unit[IVK(k).last]) return refused("22015");
  if (total / unit[IVK(k).first] > 9999) return refused("22015");
  e.ivNeg = neg && total;
  e.ivTotal = total;
  return e;
}

/* What binding v as t stores, or the SQLSTATE that refuses it. */
static Expect oracle(const Val *v, const Target *t) {
  if (v->fault) return refused(v->fault);
  Expect e;
  memset(&e, 0, sizeof e);
  switch (v->k) {
    case V_TEXT: {
      const char *s = v->text;
      switch (t->cls) {
        case T_CHAR: snprintf(e.text, sizeof e.text, "%s", s); return e;
        case T_INT: case T_DEC: case T_APPROX: {
          Dec x;
          if (!decParse(s, &x)) return refused("22018");
          return numberInto(&x, t, 1);
        }
        case T_BIN: {
          const size_t n = strlen(s);
          if (n % 2) return refused("22018");
          for (size_t i = 0; i < n; i += 2) {
            unsigned b;
            if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1]) || sscanf(s + i, "%2x", &b) != 1)
              return refused("22018");
            e.bytes[e.nbytes++] = (unsigned char)b;
          }
          return e;
        }
        case T_DATE: case T_TIME: case T_TS: {
          Val p;
          memset(&p, 0, sizeof p);
          const int r = parseDatetime(s, &p);
          if (r == 0) return refused("22018");
          if (r == 2) return refused("22008");
          if (t->cls == T_DATE && p.k == V_TIME) return refused("22018");
          if (t->cls == T_TIME && p.k == V_DATE) return refused("22018");
          p.ctype = p.k == V_DATE ? SQL_C_TYPE_DATE : p.k == V_TIME ? SQL_C_TYPE_TIME : SQL_C_TYPE_TIMESTAMP;
          return oracle(&p, t);
        }
        case T_IV: {
          int neg;
          __int128 total;
          const int r = parseInterval(s, t->sqltype, &neg, &total);
          if (r == 0) return refused("22018");
          if (r == 2) return refused("22015");
          return intervalInto(t->sqltype, neg, total, t);
        }
      }
      return refused("?");
    }
    case V_BYTES:
      if (t->cls == T_BIN) {
        memcpy(e.bytes, v->bytes, (size_t)v->nbytes);
        e.nbytes = v->nbytes;
        return e;
      }
      if (t->cls != T_CHAR) return refused("07006");
      for (int i = 0; i < v->nbytes; ++i)
        if (v->bytes[i] >= 0x80) return refused("22018");  /* the values here are ASCII or not UTF-8 */
      memcpy(e.text, v->bytes, (size_t)v->nbytes);
      e.text[v->nbytes] = 0;
      return e;
    case V_NUM:
      if (t->cls == T_IV) {
        const int k = t->sqltype;
        if (v->ctype == SQL_C_BIT || IVK(k).first != IVK(k).last) return refused("07006");
        const int sec = !IVK(k).ym && IVK(k).first == 3;
        Dec w = decScaled(v->num, 0, 0);
        if (decWhole(&w) > 4) return refused("22015");
        if (!sec && !decEqual(&w, &v->num)) return refused("22015");
        long long whole;
        decFitsInteger(&w, 64, &whole);
        __int128 total = (__int128)(whole < 0 ? -whole : whole) * (IVK(k).ym ? YM_UNIT : DT_UNIT)[IVK(k).first];
        if (sec) {
          Dec f = decScaled(v->num, 9, 0);  /* nanoseconds */
          long long all;
          Dec abs9 = f;
          abs9.neg = 0;
          abs9.exp += 9;
          decFitsInteger(&abs9, 64, &all);
          total = all;
        }
        e.ivNeg = v->num.neg;
        e.ivTotal = total;
        return e;
      }
      return numberInto(&v->num, t, 0);
    case V_DBL:
      if (t->cls == T_CHAR) {
        e.d = v->d;
        e.isDouble = 1;
        return e;
      }
      if (t->cls == T_INT) {
        if (t->bits == 1) {
          if (v->d < 0 || v->d >= 2) return refused("22003");
          if (v->d != 0 && v->d != 1) return refused("22001");
          e.num = decOfLong((long long)v->d);
          return e;
        }
        const double tr = trunc(v->d), lim = ldexp(1.0, t->bits - 1);
        if (tr < -lim || tr >= lim) return refused("22003");
        e.num = decOfLong((long long)tr);
        return e;
      }
      if (t->cls == T_DEC || t->cls == T_APPROX) {
        if (t->cls == T_APPROX) {
          if (t->sqltype == SQL_REAL && fabs(v->d) > FLT_MAX) return refused("22003");
          e.d = v->d;
          e.isDouble = 1;
          return e;
        }
        Dec x = decOfDouble(v->d);
        return numberInto(&x, t, 0);
      }
      return refused("07006");
    case V_DATE: case V_TIME: case V_TS: {
      char date[16] = "", time_[32] = "";
      snprintf(date, sizeof date, "%04d-%02d-%02d", v->y, v->mo, v->da);
      if (v->ns)
        snprintf(time_, sizeof time_, "%02d:%02d:%02d.%06u", v->h, v->mi, v->s, v->ns / 1000);
      else
        snprintf(time_, sizeof time_, "%02d:%02d:%02d", v->h, v->mi, v->s);
      char time6[32];
      snprintf(time6, sizeof time6, "%02d:%02d:%02d.%06u", v->h, v->mi, v->s, v->ns / 1000);
      switch (t->cls) {
        case T_CHAR:
          snprintf(e.text, sizeof e.text, "%s%s%s", v->k != V_TIME ? date : "", v->k == V_TS ? " " : "",
                   v->k != V_DATE ? time_ : "");
          return e;
        case T_DATE:
          if (v->k == V_TIME) return refused("07006");
          if (v->k == V_TS && (v->h || v->mi || v->s || v->ns)) return refused("22008");
          snprintf(e.text, sizeof e.text, "%s", date);
          return e;
        case T_TIME:
          if (v->k == V_DATE) return refused("07006");
          snprintf(e.text, sizeof e.text, "%s", time6);
          return e;
        case T_TS: {
          char today[16];
          todayText(today, sizeof today);
          snprintf(e.text, sizeof e.text, "%s %s", v->k == V_TIME ? today : date, time6);
          return e;
        }
        default: return refused("07006");
      }
    }
    case V_IV: {
      if (t->cls == T_CHAR) {
        ivLiteral(v->ivKind, v->ivNeg, v->ivTotal, e.text, sizeof e.text);
        return e;
      }
      if (t->cls == T_IV) return intervalInto(v->ivKind, v->ivNeg, v->ivTotal, t);
      if ((t->cls == T_INT || t->cls == T_DEC) && IVK(v->ivKind).first == IVK(v->ivKind).last) {
        const int sec = !IVK(v->ivKind).ym && IVK(v->ivKind).first == 3;
        const long long unit = (IVK(v->ivKind).ym ? YM_UNIT : DT_UNIT)[IVK(v->ivKind).first];
        char b[64];
        if (sec)
          snprintf(b, sizeof b, "%s%lld.%09lld", v->ivNeg ? "-" : "", (long long)(v->ivTotal / 1000000000LL),
                   (long long)(v->ivTotal % 1000000000LL));
        else
          snprintf(b, sizeof b, "%s%lld", v->ivNeg ? "-" : "", (long long)(v->ivTotal / unit));
        Dec x = decOfText(b);
        return numberInto(&x, t, 0);
      }
      return refused("07006");
    }
  }
  return refused("?");
}

/* ---- the values of each C type ---- */

static int g_nVals;
static Val g_vals[400];

static Val *addVal(SQLSMALLINT ctype, VKind k, const char *label) {
  Val *v = &g_vals[g_nVals++];
  memset(v, 0, sizeof *v);
  v->ctype = ctype;
  v->k = k;
  snprintf(v->text, sizeof v->text, "%s", label);
  return v;
}

static void textVal(SQLSMALLINT ctype, const char *s) {
  Val *v = addVal(ctype, V_TEXT, s);
  if (ctype == SQL_C_WCHAR) {
    wide(s, v->buf.w, 128);
    v->buflen = sizeof v->buf.w;
  } else {
    snprintf(v->buf.c, sizeof v->buf.c, "%s", s);
    v->buflen = sizeof v->buf.c;
  }
  v->ind = SQL_NTS;
}

#define NUMVAL(ct, field, value, label)          \
  do {                                           \
    Val *v_ = addVal(ct, V_NUM, label);          \
    v_->buf.field = value;                       \
    v_->ind = sizeof v_->buf.field;              \
    v_->num = decOfText(label);                  \
  } while (0)

static void doubleVal(SQLSMALLINT ct, double d) {
  char label[64];
  snprintf(label, sizeof label, "%.17g", d);
  Val *v = addVal(ct, V_DBL, label);
  if (ct == SQL_C_FLOAT) {
    v->buf.f = (float)d;
    v->d = (double)(float)d;
    v->ind = sizeof(float);
  } else {
    v->buf.d = d;
    v->d = d;
    v->ind = sizeof(double);
  }
  if (!isfinite(v->d)) v->fault = "22003";
}

static void numericVal(const char *digits, int scale, int negative, const char *label) {
  Val *v = addVal(SQL_C_NUMERIC, V_NUM, label);
  unsigned __int128 u = 0;
  for (const char *p = digits; *p; ++p) u = u * 10 + (unsigned)(*p - '0');
  v->buf.num.precision = 38;
  v->buf.num.scale = (SQLSCHAR)scale;
  v->buf.num.sign = negative ? 0 : 1;
  for (int i = 0; i < 16; ++i) v->buf.num.val[i] = (SQLCHAR)(u >> (8 * i));
  v->ind = sizeof v->buf.num;
  v->num = decOfText(label);
}

static void dateVal(int y, int mo, int da, const char *fault) {
  char label[32];
  snprintf(label, sizeof label, "%04d-%02d-%02d", y, mo, da);
  Val *v = addVal(SQL_C_TYPE_DATE, V_DATE, label);
  v->buf.date.year = (SQLSMALLINT)y, v->buf.date.month = (SQLUSMALLINT)mo, v->buf.date.day = (SQLUSMALLINT)da;
  v->ind = sizeof v->buf.date;
  v->y = y, v->mo = mo, v->da = da;
  v->fault = fault;
}

static void timeVal(int h, int mi, int s, const char *fault) {
  char label[32];
  snprintf(label, sizeof label, "%02d:%02d:%02d", h, mi, s);
  Val *v = addVal(SQL_C_TYPE_TIME, V_TIME, label);
  v->buf.time.hour = (SQLUSMALLINT)h, v->buf.time.minute = (SQLUSMALLINT)mi, v->buf.time.second = (SQLUSMALLINT)s;
  v->ind = sizeof v->buf.time;
  v->h = h, v->mi = mi, v->s = s;
  v->fault = fault;
}

static void tsVal(int y, int mo, int da, int h, int mi, int s, unsigned ns, const char *fault) {
  char label[48];
  snprintf(label, sizeof label, "%04d-%02d-%02d %02d:%02d:%02d.%09u", y, mo, da, h, mi, s, ns);
  Val *v = addVal(SQL_C_TYPE_TIMESTAMP, V_TS, label);
  SQL_TIMESTAMP_STRUCT *t = &v->buf.ts;
  t->year = (SQLSMALLINT)y, t->month = (SQLUSMALLINT)mo, t->day = (SQLUSMALLINT)da;
  t->hour = (SQLUSMALLINT)h, t->minute = (SQLUSMALLINT)mi, t->second = (SQLUSMALLINT)s, t->fraction = ns;
  v->ind = sizeof v->buf.ts;
  v->y = y, v->mo = mo, v->da = da, v->h = h, v->mi = mi, v->s = s, v->ns = ns;
  v->fault = fault;
}

static void ivVal(int code, int neg, SQLUINTEGER a, SQLUINTEGER b, SQLUINTEGER c, SQLUINTEGER d, SQLUINTEGER ns) {
  char label[96];
  snprintf(label, sizeof label, "%s%u,%u,%u,%u,%u", neg ? "-" : "", a, b, c, d, ns);
  Val *v = addVal((SQLSMALLINT)code, V_IV, label);
  SQL_INTERVAL_STRUCT *iv = &v->buf.iv;
  iv->interval_type = (SQLINTERVAL)(code - 100);
  iv->interval_sign = neg ? SQL_TRUE : SQL_FALSE;
  const SQLUINTEGER f[5] = {a, b, c, d, ns};
  memcpy(&iv->intval, f, sizeof f);
  v->ind = sizeof *iv;
  v->ivKind = code;
  v->ivNeg = neg;
  static const SQLUINTEGER LIM[2][4] = {{0, 11, 0, 0}, {0, 23, 59, 59}};
  const long long *unit = IVK(code).ym ? YM_UNIT : DT_UNIT;
  for (int i = IVK(code).first; i <= IVK(code).last; ++i) {
    if (i > IVK(code).first && f[i] > LIM[!IVK(code).ym][i]) v->fault = "22015";
    v->ivTotal += (__int128)f[i] * unit[i];
  }
  if (!IVK(code).ym && IVK(code).last == 3) {
    if (ns > 999999999u) v->fault = "22015";
    v->ivTotal += ns;
  }
}

static void makeValues(void) {
  g_nVals = 0;
  /* Texts, narrow and wide: numbers, dates, times, bytes, intervals and
   * texts that are none of them. */
  static const char *TEXTS[] = {
      "42", " -7 ", "0", "1", "0.5", "1.5", "2", "-128", "127", "128", "-32768", "32767", "2147483647",
      "-2147483649", "9223372036854775807", "-9223372036854775808", "9223372036854775808", "1e3", "12.0",
      "123.4567890123", "-0.0000000001", "9999999999999999999999999999.9999999999", "1e-39", "1e38",
      "1.7976931348623157e308", "1e309", "5e-324", "3.5e38", "abc", "", "1,5", "0aFF", "0a0", "2024-02-29",
      "0001-01-01", "9999-12-31", "1900-02-29", "2023-02-29", "2024-02-29 00:00:00", "2024-02-29 13:05:09.123456789",
      "2024-02-30 00:00:00", "13:05:09", "23:59:59.999999", "24:00:00", "7", "-9999", "10000", "1-03", "9999-11",
      "1-12", "3 04", "3 04:05", "3 04:05:06", "-3 04:05:06.5", "99 23:59:59.999999", "1:02", "1:02:03", "23:59",
      "5.25",
  };
  for (size_t i = 0; i < sizeof TEXTS / sizeof TEXTS[0]; ++i) {
    textVal(SQL_C_CHAR, TEXTS[i]);
    textVal(SQL_C_WCHAR, TEXTS[i]);
  }
  /* Bytes. */
  static const struct {
    int n;
    unsigned char b[8];
    const char *label;
  } BYTES[] = {{0, {0}, "empty"}, {2, {'a', 'b'}, "ab"}, {4, {0x00, 0x01, 0xfe, 0xff}, "00 01 fe ff"}};
  for (size_t i = 0; i < sizeof BYTES / sizeof BYTES[0]; ++i) {
    Val *v = addVal(SQL_C_BINARY, V_BYTES, BYTES[i].label);
    memcpy(v->bytes, BYTES[i].b, (size_t)BYTES[i].n);
    memcpy(v->buf.b, BYTES[i].b, (size_t)BYTES[i].n);
    v->nbytes = BYTES[i].n;
    v->ind = BYTES[i].n;
    v->buflen = sizeof v->buf.b;
  }
  /* Integers at their boundaries. */
  NUMVAL(SQL_C_BIT, t, 0, "0");
  NUMVAL(SQL_C_BIT, t, 1, "1");
  NUMVAL(SQL_C_STINYINT, t, -128, "-128");
  NUMVAL(SQL_C_STINYINT, t, 127, "127");
  NUMVAL(SQL_C_TINYINT, t, -1, "-1");
  NUMVAL(SQL_C_UTINYINT, ut, 255, "255");
  NUMVAL(SQL_C_UTINYINT, ut, 0, "0");
  NUMVAL(SQL_C_SSHORT, s, -32768, "-32768");
  NUMVAL(SQL_C_SHORT, s, 32767, "32767");
  NUMVAL(SQL_C_USHORT, us, 65535, "65535");
  NUMVAL(SQL_C_SLONG, l, INT32_MIN, "-2147483648");
  NUMVAL(SQL_C_LONG, l, INT32_MAX, "2147483647");
  NUMVAL(SQL_C_LONG, l, 5, "5");
  NUMVAL(SQL_C_ULONG, ul, UINT32_MAX, "4294967295");
  NUMVAL(SQL_C_SBIGINT, sb, INT64_MIN, "-9223372036854775808");
  NUMVAL(SQL_C_SBIGINT, sb, INT64_MAX, "9223372036854775807");
  NUMVAL(SQL_C_SBIGINT, sb, -9999, "-9999");
  NUMVAL(SQL_C_UBIGINT, ub, UINT64_MAX, "18446744073709551615");
  NUMVAL(SQL_C_UBIGINT, ub, 0, "0");
  /* Exact numbers of SQL_C_NUMERIC: scales, signs, 38 digits. */
  numericVal("12345", 2, 1, "-123.45");
  numericVal("5", -2, 0, "500");
  numericVal("0", 0, 1, "0");
  numericVal("99999999999999999999999999999999999999", 38, 0, "0.99999999999999999999999999999999999999");
  numericVal("99999999999999999999999999999999999999", 0, 0, "99999999999999999999999999999999999999");
  numericVal("99999999999999999999999999999999999999", 10, 1, "-9999999999999999999999999999.9999999999");
  numericVal("1250", 3, 0, "1.25");
  /* Doubles and floats at their boundaries. */
  const double DOUBLES[] = {0.1,     -0.5,         1.0,     2.5,      1.0 / 3.0,       5e-324,     DBL_MIN,
                            DBL_MAX, -DBL_MAX,     1e22,    -1e-21,   9007199254740993.0, 127.9,  -2147483648.9,
                            2147483648.0, 9223372036854775807.0, -9223372036854775808.0, 1.5, NAN, INFINITY};
  for (size_t i = 0; i < sizeof DOUBLES / sizeof DOUBLES[0]; ++i) doubleVal(SQL_C_DOUBLE, DOUBLES[i]);
  const double FLOATS[] = {0.1, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-45, 16777217.0, 2.5};
  for (size_t i = 0; i < sizeof FLOATS / sizeof FLOATS[0]; ++i) doubleVal(SQL_C_FLOAT, FLOATS[i]);
  /* Dates, times, timestamps: boundaries, leap days, fields out of range. */
  dateVal(1, 1, 1, NULL);
  dateVal(9999, 12, 31, NULL);
  dateVal(2024, 2, 29, NULL);
  dateVal(2000, 2, 29, NULL);
  dateVal(1900, 2, 29, "22008");
  dateVal(2023, 2, 29, "22008");
  dateVal(2024, 13, 1, "22008");
  dateVal(0, 1, 1, "22008");
  timeVal(0, 0, 0, NULL);
  timeVal(23, 59, 59, NULL);
  timeVal(24, 0, 0, "22008");
  timeVal(12, 60, 0, "22008");
  tsVal(1, 1, 1, 0, 0, 0, 0, NULL);
  tsVal(9999, 12, 31, 23, 59, 59, 999999999, NULL);
  tsVal(2024, 2, 29, 0, 0, 0, 0, NULL);
  tsVal(2024, 2, 29, 13, 5, 9, 123456789, NULL);
  tsVal(2024, 2, 30, 0, 0, 0, 0, "22008");
  tsVal(2024, 1, 1, 25, 0, 0, 0, "22008");
  tsVal(2024, 1, 1, 0, 0, 0, 1000000000u, "22008");
  /* Intervals of every kind: short and long leading fields, signs, fields
   * out of range. */
  for (int code = 101; code <= 113; ++code) {
    const int f0 = IVK(code).first;
    SQLUINTEGER lead[5] = {0, 0, 0, 0, 0};
    lead[f0] = 1;
    ivVal(code, 0, lead[0], lead[1], lead[2], lead[3], 0);
    lead[f0] = 9999;
    ivVal(code, 1, lead[0], lead[1], lead[2], lead[3], 0);
    lead[f0] = 10000;
    ivVal(code, 0, lead[0], lead[1], lead[2], lead[3], 0);
    lead[f0] = 4294967295u;
    ivVal(code, 0, lead[0], lead[1], lead[2], lead[3], 0);
    ivVal(code, 0, 0, 0, 0, 0, 0);
    if (IVK(code).first != IVK(code).last) {
      SQLUINTEGER f[5] = {0, 0, 0, 0, 0};
      f[f0] = 3;
      for (int i = f0 + 1; i <= IVK(code).last; ++i) f[i] = IVK(code).ym ? 11 : i == 1 ? 23 : 59;
      ivVal(code, 0, f[0], f[1], f[2], f[3], 0);
      f[IVK(code).last] += 1;  /* a field past its range */
      ivVal(code, 0, f[0], f[1], f[2], f[3], 0);
    }
    if (!IVK(code).ym && IVK(code).last == 3) {
      SQLUINTEGER f[5] = {0, 0, 0, 0, 0};
      f[f0] = 2;
      ivVal(code, 1, f[0], f[1], f[2], f[3], 500000000);
      ivVal(code, 0, f[0], f[1], f[2], f[3], 999999000);
      ivVal(code, 0, f[0], f[1], f[2], f[3], 1000000000u);
    }
  }
}

/* ---- running the cases ---- */

typedef struct {
  long stored, refused, mismatches, unexpected;
  long byState[10];
} Counts;
enum { N_STATES = 10 };
static const char *STATES[N_STATES] = {"22018", "22001", "22003", "22008", "22015", "07006", "22007", "01004", "HY090",
                                       "other"};

static int stateIndex(const char *s) {
  for (int i = 0; i < N_STATES - 1; ++i)
    if (strcmp(s, STATES[i]) == 0) return i;
  return N_STATES - 1;
}

/* The column of the judge's row read back and compared with e; 1 when it
 * holds what the oracle says. */
static int sameAsExpected(SQLHSTMT h, const Target *t, const Expect *e, char *got, size_t size) {
  SQLLEN n = 0;
  got[0] = 0;
  switch (t->cls) {
    case T_CHAR: {
      char b[256] = "";
      if (!SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, b, sizeof b, &n))) return 0;
      snprintf(got, size, "%s", b);
      if (e->isDouble) {
        const double d = strtod(b, NULL);
        return memcmp(&d, &e->d, sizeof d) == 0 && strlen(b) <= 24;
      }
      if (e->num.digits[0]) {
        Dec x;
        return decParse(b, &x) && decEqual(&x, &e->num);
      }
      return strcmp(b, e->text) == 0;
    }
    case T_INT: case T_DEC: {
      char b[128] = "";
      if (!SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, b, sizeof b, &n))) return 0;
      snprintf(got, size, "%s", b);
      Dec x;
      return decParse(b, &x) && decEqual(&x, &e->num);
    }
    case T_APPROX: {
      double d = 0;
      if (!SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_DOUBLE, &d, 0, &n))) return 0;
      snprintf(got, size, "%.17g", d);
      return memcmp(&d, &e->d, sizeof d) == 0;
    }
    case T_BIN: {
      unsigned char b[128];
      if (!SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_BINARY, b, sizeof b, &n))) return 0;
      for (SQLLEN i = 0; i < n && i < 40; ++i) snprintf(got + 2 * i, size - (size_t)(2 * i), "%02x", b[i]);
      return n == e->nbytes && memcmp(b, e->bytes, (size_t)n) == 0;
    }
    case T_DATE: case T_TIME: case T_TS: {
      char b[128] = "";
      if (!SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, b, sizeof b, &n))) return 0;
      snprintf(got, size, "%s", b);
      return strcmp(b, e->text) == 0;
    }
    case T_IV: {
      char b[64] = "";
      SQLGetData(h, 1, SQL_C_CHAR, b, sizeof b, &n);
      snprintf(got, size, "'%s'", b);
      SQLFreeStmt(h, SQL_CLOSE);
      return 1;  /* compared by the caller, which reads it again as the interval */
    }
  }
  return 0;
}

static int sameInterval(const char *sql, const Target *t, const Expect *e) {
  SQLHSTMT h = judgeRow(sql);
  if (!h) return 0;
  SQL_INTERVAL_STRUCT iv;
  SQLLEN n = 0;
  const int ok = SQL_SUCCEEDED(SQLGetData(h, 1, (SQLSMALLINT)t->sqltype, &iv, sizeof iv, &n));
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  if (!ok) return 0;
  const int k = t->sqltype;
  const long long *unit = IVK(k).ym ? YM_UNIT : DT_UNIT;
  const SQLUINTEGER *f = &iv.intval.day_second.day;
  __int128 total = 0;
  for (int i = IVK(k).first; i <= IVK(k).last; ++i) total += (__int128)f[i] * unit[i];
  if (!IVK(k).ym && IVK(k).last == 3) total += (__int128)f[4] * 1000;  /* read back in microseconds */
  const __int128 want = IVK(k).ym ? e->ivTotal : e->ivTotal - e->ivTotal % 1000;  /* microseconds are kept */
  const int same = (iv.interval_sign == SQL_TRUE) == (e->ivNeg != 0) && total == want &&
                   iv.interval_type == (SQLINTERVAL)(k - 100);
  if (!same)
    fprintf(stderr, "  read back as type %d sign %d fields %u %u %u %u %u\n", (int)iv.interval_type,
            (int)iv.interval_sign, f[0], f[1], f[2], f[3], f[4]);
  return same;
}

/* Whether ODBC's conversion table has the C type converting to the SQL
 * type (a pair it lacks must be refused with 07006). */
static int cases_in(Counts *c) {
  char sql[2048];
  Diag ignored;
  execSql(g_app, "DROP TABLE ovs", &ignored);
  {
    size_t n = (size_t)snprintf(sql, sizeof sql, "CREATE TABLE ovs (k INTEGER");
    for (int t = 0; t < N_TARGETS; ++t) n += (size_t)snprintf(sql + n, sizeof sql - n, ", c%d %s", t, TARGETS[t].column);
    snprintf(sql + n, sizeof sql - n, ")");
    runSql(g_app, sql);
  }
  long k = 0;
  for (int t = 0; t < N_TARGETS; ++t) {
    const Target *tg = &TARGETS[t];
    for (int i = 0; i < g_nVals; ++i) {
      Val *v = &g_vals[i];
      ++k;
      const Expect e = oracle(v, tg);
      snprintf(sql, sizeof sql, "INSERT INTO ovs (k, c%d) VALUES (%ld, ?)", t, k);
      Buf in = v->buf;
      SQLLEN ind = v->ind;
      Diag d;
      const SQLRETURN rc = execWith(g_app, sql, v->ctype, tg->sqltype, 0, 9, &in, v->buflen, &ind, &d);
      const long stored = rowsWith("ovs", k);
      if (e.state) {
        if (rc == SQL_ERROR && strcmp(d.state, e.state) == 0 && stored == 0) {
          ++c->refused;
          ++c->byState[stateIndex(d.state)];
        } else {
          ++c->unexpected;
          fprintf(stderr, "IN C %d '%s' as %s: want %s, got %d [%s] (%ld stored) %.200s\n", v->ctype, v->text,
                  tg->name, e.state, rc, d.state, stored, d.msg);
        }
        continue;
      }
      if (rc != SQL_SUCCESS || stored != 1) {
        ++c->unexpected;
        fprintf(stderr, "IN C %d '%s' as %s: want it stored, got %d [%s] (%ld stored) %.200s\n", v->ctype, v->text,
                tg->name, rc, d.state, stored, d.msg);
        continue;
      }
      snprintf(sql, sizeof sql, "SELECT c%d FROM ovs WHERE k = %ld", t, k);
      SQLHSTMT h = judgeRow(sql);
      char got[256] = "?";
      int same = h && sameAsExpected(h, tg, &e, got, sizeof got);
      if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
      if (same && tg->cls == T_IV) same = sameInterval(sql, tg, &e);
      if (same) {
        ++c->stored;
      } else {
        ++c->mismatches;
        char want[512];
        if (e.isDouble) snprintf(want, sizeof want, "%.17g", e.d);
        else if (e.num.digits[0]) decText(&e.num, want, sizeof want);
        else if (tg->cls == T_IV) ivLiteral(tg->sqltype, e.ivNeg, e.ivTotal, want, sizeof want);
        else snprintf(want, sizeof want, "%s", e.text);
        fprintf(stderr, "IN C %d '%s' as %s: stored %s, want %s\n", v->ctype, v->text, tg->name, got, want);
      }
    }
  }
  return 0;
}

/* ---- out: every column type into every C type ---- */

typedef struct {
  const char *column, *literal;
  Dec num;        /* a number's exact value ("" digits: none) */
  int isDouble;
  double d;
  const char *text;  /* a text, date, time or timestamp's text */
} Stored;

static int readOut(SQLHSTMT h, const Stored *s, SQLSMALLINT ctype, char *why, size_t size) {
  Buf out;
  memset(&out, 0, sizeof out);
  SQLLEN n = 0;
  const SQLRETURN rc = SQLGetData(h, 1, ctype, &out, sizeof out, &n);
  if (!SQL_SUCCEEDED(rc)) {
    Diag d = diag(SQL_HANDLE_STMT, h);
    snprintf(why, size, "%s", d.state);
    return -1;  /* refused */
  }
  if (rc == SQL_SUCCESS_WITH_INFO) {
    Diag d = diag(SQL_HANDLE_STMT, h);
    snprintf(why, size, "%s", d.state);
    return -2;  /* delivered with a warning (cut) */
  }
  char b[512] = "";
  Dec x;
  switch (ctype) {
    case SQL_C_CHAR: snprintf(b, sizeof b, "%s", out.c); break;
    case SQL_C_BIT: case SQL_C_UTINYINT: snprintf(b, sizeof b, "%u", out.ut); break;
    case SQL_C_TINYINT: case SQL_C_STINYINT: snprintf(b, sizeof b, "%d", out.t); break;
    case SQL_C_SHORT: case SQL_C_SSHORT: snprintf(b, sizeof b, "%d", out.s); break;
    case SQL_C_USHORT: snprintf(b, sizeof b, "%u", out.us); break;
    case SQL_C_LONG: case SQL_C_SLONG: snprintf(b, sizeof b, "%d", out.l); break;
    case SQL_C_ULONG: snprintf(b, sizeof b, "%u", out.ul); break;
    case SQL_C_SBIGINT: snprintf(b, sizeof b, "%lld", (long long)out.sb); break;
    case SQL_C_UBIGINT: snprintf(b, sizeof b, "%llu", (unsigned long long)out.ub); break;
    case SQL_C_FLOAT: snprintf(b, sizeof b, "%.9g", out.f); break;
    case SQL_C_DOUBLE: snprintf(b, sizeof b, "%.17g", out.d); break;
    case SQL_C_NUMERIC: {
      unsigned __int128 u = 0;
      for (int i = 15; i >= 0; --i) u = (u << 8) | out.num.val[i];
      char digits[64];
      int p = 63;
      digits[p] = 0;
      do digits[--p] = (char)('0' + (int)(u % 10)), u /= 10;
      while (u);
      snprintf(b, sizeof b, "%s%se%d", out.num.sign ? "" : "-", digits + p, -out.num.scale);
      break;
    }
    case SQL_C_TYPE_DATE: snprintf(b, sizeof b, "%04d-%02d-%02d", out.date.year, out.date.month, out.date.day); break;
    case SQL_C_TYPE_TIME: snprintf(b, sizeof b, "%02d:%02d:%02d", out.time.hour, out.time.minute, out.time.second); break;
    case SQL_C_TYPE_TIMESTAMP:
      snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%06u", out.ts.year, out.ts.month, out.ts.day, out.ts.hour,
               out.ts.minute, out.ts.second, out.ts.fraction / 1000);
      break;
    default: break;
  }
  snprintf(why, size, "%s", b);
  if (s->num.digits[0] && ctype != SQL_C_TYPE_DATE && ctype != SQL_C_TYPE_TIME && ctype != SQL_C_TYPE_TIMESTAMP) {
    if (!decParse(b, &x)) return 0;
    if (ctype == SQL_C_FLOAT) return out.f == (float)s->d;
    if (ctype == SQL_C_DOUBLE) return out.d == s->d;
    /* A double's exact binary value is as good as its shortest text. */
    if ((ctype == SQL_C_CHAR || ctype == SQL_C_NUMERIC) && s->isDouble) return strtod(b, NULL) == s->d;
    return decEqual(&x, &s->num);
  }
  if (ctype == SQL_C_CHAR) return strcmp(b, s->text) == 0;
  if (ctype == SQL_C_TYPE_DATE || ctype == SQL_C_TYPE_TIME) return strncmp(b, s->text + (ctype == SQL_C_TYPE_TIME && strlen(s->text) > 15 ? 11 : 0), strlen(b)) == 0;
  if (ctype == SQL_C_TYPE_TIMESTAMP) return strncmp(b, s->text, strlen(s->text)) == 0 || strstr(b, s->text) != NULL;
  return 1;
}

static void cases_out(Counts *c, long *warned) {
  static const SQLSMALLINT CTYPES[] = {SQL_C_CHAR, SQL_C_BIT, SQL_C_TINYINT, SQL_C_STINYINT, SQL_C_UTINYINT,
                                       SQL_C_SHORT, SQL_C_SSHORT, SQL_C_USHORT, SQL_C_LONG, SQL_C_SLONG, SQL_C_ULONG,
                                       SQL_C_SBIGINT, SQL_C_UBIGINT, SQL_C_FLOAT, SQL_C_DOUBLE, SQL_C_NUMERIC,
                                       SQL_C_TYPE_DATE, SQL_C_TYPE_TIME, SQL_C_TYPE_TIMESTAMP};
  static Stored STORED[] = {
      {"BYTEINT", "-128", {0}, 0, 0, NULL},    {"BYTEINT", "127", {0}, 0, 0, NULL},
      {"SMALLINT", "-32768", {0}, 0, 0, NULL}, {"SMALLINT", "32767", {0}, 0, 0, NULL},
      {"INTEGER", "-2147483648", {0}, 0, 0, NULL}, {"INTEGER", "2147483647", {0}, 0, 0, NULL},
      {"INTEGER", "0", {0}, 0, 0, NULL},       {"INTEGER", "1", {0}, 0, 0, NULL},
      {"BIGINT", "-9223372036854775808", {0}, 0, 0, NULL}, {"BIGINT", "9223372036854775807", {0}, 0, 0, NULL},
      {"DECIMAL(38,10)", "-9999999999999999999999999999.9999999999", {0}, 0, 0, NULL},
      {"DECIMAL(38,10)", "0.0000000001", {0}, 0, 0, NULL}, {"DECIMAL(10,2)", "12.50", {0}, 0, 0, NULL},
      {"FLOAT", "5e-324", {0}, 1, 0, NULL},    {"FLOAT", "1.7976931348623157e308", {0}, 1, 0, NULL},
      {"FLOAT", "0.1", {0}, 1, 0, NULL},       {"FLOAT", "-2.5", {0}, 1, 0, NULL},
      {"FLOAT", "1e25", {0}, 1, 0, NULL},      {"FLOAT", "-1e-21", {0}, 1, 0, NULL},
      {"FLOAT", "9007199254740992", {0}, 1, 0, NULL},
      {"VARCHAR(40)", "'text'", {0}, 0, 0, "text"}, {"VARCHAR(40)", "'42'", {0}, 0, 0, NULL},
      {"DATE", "'0001-01-01'", {0}, 0, 0, "0001-01-01"}, {"DATE", "'9999-12-31'", {0}, 0, 0, "9999-12-31"},
      {"TIME(6)", "'23:59:59.999999'", {0}, 0, 0, "23:59:59.999999"},
      {"TIMESTAMP(6)", "'2024-02-29 13:05:09.123456'", {0}, 0, 0, "2024-02-29 13:05:09.123456"},
  };
  char sql[256];
  for (size_t i = 0; i < sizeof STORED / sizeof STORED[0]; ++i) {
    Stored *s = &STORED[i];
    const char *lit = s->literal[0] == '\'' ? NULL : s->literal;
    if (strcmp(s->literal, "'42'") == 0) lit = "42";
    if (lit) {
      s->num = decOfText(lit);
      s->d = strtod(lit, NULL);
    }
    Diag ignored;
    execSql(g_app, "DROP TABLE ovo", &ignored);
    snprintf(sql, sizeof sql, "CREATE TABLE ovo (v %s)", s->column);
    runSql(g_app, sql);
    snprintf(sql, sizeof sql, "INSERT INTO ovo VALUES (%s)", s->literal);
    runSql(g_app, sql);
    for (size_t j = 0; j < sizeof CTYPES / sizeof CTYPES[0]; ++j) {
      SQLHSTMT h = judgeRow("SELECT v FROM ovo");
      if (!h) {
        ++c->unexpected;
        continue;
      }
      char why[512];
      const int r = readOut(h, s, CTYPES[j], why, sizeof why);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      /* Whether the C type holds the value: the oracle's side. */
      int holds = 1;
      /* SQL_C_FLOAT holds what a float's range holds; SQL_C_NUMERIC 38
       * digits at a scale of -128 to 127. */
      if (s->num.digits[0] && CTYPES[j] == SQL_C_FLOAT) holds = fabs(s->d) <= FLT_MAX;
      if (s->num.digits[0] && CTYPES[j] == SQL_C_NUMERIC)
        holds = strlen(s->num.digits) <= 38 && -s->num.exp <= 127 && -s->num.exp >= -128;
      if (s->num.digits[0] && CTYPES[j] != SQL_C_CHAR && CTYPES[j] != SQL_C_FLOAT && CTYPES[j] != SQL_C_DOUBLE &&
          CTYPES[j] != SQL_C_NUMERIC) {
        long long n;
        const SQLSMALLINT t = CTYPES[j];
        const int bits = t == SQL_C_BIT ? 1 : t == SQL_C_TINYINT || t == SQL_C_STINYINT ? 8 : t == SQL_C_UTINYINT ? 9
                         : t == SQL_C_SHORT || t == SQL_C_SSHORT ? 16 : t == SQL_C_USHORT ? 17
                         : t == SQL_C_LONG || t == SQL_C_SLONG ? 32 : t == SQL_C_ULONG ? 33 : 64;
        const int isUnsigned = t == SQL_C_UTINYINT || t == SQL_C_USHORT || t == SQL_C_ULONG || t == SQL_C_UBIGINT;
        Dec w = decScaled(s->num, 0, 0);
        holds = decEqual(&w, &s->num) && decFitsInteger(&s->num, bits == 1 ? 2 : bits, &n) &&
                (!isUnsigned || !s->num.neg) && (bits != 1 || n == 0 || n == 1);
        if (t == SQL_C_UBIGINT && !s->num.neg && decWhole(&s->num) <= 20) holds = decEqual(&w, &s->num);
        if (t == SQL_C_TYPE_DATE || t == SQL_C_TYPE_TIME || t == SQL_C_TYPE_TIMESTAMP) holds = 0;
      }
      if (s->text && (CTYPES[j] != SQL_C_CHAR)) {
        const int dt = CTYPES[j] == SQL_C_TYPE_DATE || CTYPES[j] == SQL_C_TYPE_TIME || CTYPES[j] == SQL_C_TYPE_TIMESTAMP;
        holds = dt && !(strlen(s->text) == 10 && CTYPES[j] == SQL_C_TYPE_TIME) &&
                !(strlen(s->text) == 15 && CTYPES[j] == SQL_C_TYPE_DATE);
        if (strcmp(s->text, "text") == 0) holds = 0;
      }
      if (r == 1 && holds) {
        ++c->stored;
      } else if (r < 0 && !holds) {
        ++c->refused;
        ++c->byState[stateIndex(why)];
        if (r == -2) ++*warned;
      } else if (r == -2 && holds && (CTYPES[j] == SQL_C_FLOAT || CTYPES[j] == SQL_C_NUMERIC)) {
        ++*warned;  /* a fraction cut with 01004/01S07: the value as close as the C type goes */
        ++c->stored;
      } else {
        ++c->mismatches;
        fprintf(stderr, "OUT %s %s as C %d: %s (%s)\n", s->column, s->literal, CTYPES[j],
                r == 1 ? "read" : r == 0 ? "read differently" : "refused", why);
      }
    }
  }
}

/* ---- pieces: texts read with SQLGetData at every buffer length ---- */

typedef struct {
  long trials, joined, noRoom, faults;
} PieceCounts;

/* One value read in pieces into buffers of `size` bytes (and 8 that nobody
 * may write): each length what remains of `want` in the target's bytes;
 * each 01004 piece its buffer's whole units before the terminator (none of
 * SQL_C_BINARY), the last piece the rest, then SQL_NO_DATA. A buffer
 * without room for one unit answers 01004 with the whole length, copies
 * nothing and so makes no progress: "no room"; so does one without room
 * for an empty text's terminator (SQL_SUCCESS, the length 0, again and
 * again). Returns 1 (joined), 2 (no room) or 0 (a fault, told in why). */
static int readPieces(SQLHSTMT h, SQLSMALLINT ctype, SQLLEN size, const unsigned char *want, size_t wantLen,
                      char *why, size_t whySize) {
  const size_t unit = ctype == SQL_C_WCHAR ? 2 : 1, term = ctype == SQL_C_WCHAR ? 2 : ctype == SQL_C_CHAR ? 1 : 0;
  unsigned char buf[64];
  size_t done = 0;
  for (int call = 0; call < 64; ++call) {
    SQLLEN n = -77;
    memset(buf, 0xEE, sizeof buf);
    const SQLRETURN rc = SQLGetData(h, 1, ctype, buf, size, &n);
    for (size_t i = (size_t)size; i < (size_t)size + 8; ++i)
      if (buf[i] != 0xEE) return snprintf(why, whySize, "call %d wrote past the buffer", call + 1), 0;
    if (rc == SQL_NO_DATA) {
      if (done == wantLen && call > 0) return 1;
      return snprintf(why, whySize, "call %d: SQL_NO_DATA after %zu of %zu bytes", call + 1, done, wantLen), 0;
    }
    if (done == wantLen && call > 0 && (wantLen > 0 || (size_t)size >= term))
      return snprintf(why, whySize, "call %d: %d where SQL_NO_DATA was due", call + 1, rc), 0;
    if (n != SQL_NO_TOTAL && n != (SQLLEN)(wantLen - done))
      return snprintf(why, whySize, "call %d: length %ld, %zu remain", call + 1, (long)n, wantLen - done), 0;
    if (rc == SQL_SUCCESS && n == 0 && (size_t)size < term) {
      /* An empty text and no room for the terminator: nothing written, and
         nothing moved (the length alone): the next call answers the same. */
      for (size_t i = 0; i < (size_t)size; ++i)
        if (buf[i] != 0xEE) return snprintf(why, whySize, "call %d: written without room", call + 1), 0;
      if (call > 0) return 2;
      continue;
    }
    if (rc == SQL_SUCCESS) {
      if (n == SQL_NO_TOTAL || (SQLLEN)term + n > size || memcmp(buf, want + done, (size_t)n) != 0 ||
          (term && (buf[n] != 0 || buf[n + (SQLLEN)term - 1] != 0)))
        return snprintf(why, whySize, "call %d: the last piece differs", call + 1), 0;
      done += (size_t)n;
      continue;
    }
    if (rc != SQL_SUCCESS_WITH_INFO || strcmp(diag(SQL_HANDLE_STMT, h).state, "01004") != 0)
      return snprintf(why, whySize, "call %d: %d [%s]", call + 1, rc, diag(SQL_HANDLE_STMT, h).state), 0;
    const size_t room = (size_t)size >= term ? ((size_t)size - term) / unit * unit : 0;
    if (room == 0) {
      /* Nothing copied; a terminator where it fits, nothing else. */
      for (size_t i = 0; i < (size_t)size; ++i)
        if (buf[i] != (i < term && (size_t)size >= term ? 0 : 0xEE))
          return snprintf(why, whySize, "call %d: a buffer without room holds byte %zu", call + 1, i), 0;
      return 2;
    }
    if (memcmp(buf, want + done, room) != 0 || (term && (buf[room] != 0 || buf[room + term - 1] != 0)))
      return snprintf(why, whySize, "call %d: the piece at byte %zu differs or has no terminator", call + 1, done), 0;
    for (size_t i = room + term; i < (size_t)size; ++i)
      if (buf[i] != 0xEE) return snprintf(why, whySize, "call %d: written after the terminator", call + 1), 0;
    done += room;
  }
  return snprintf(why, whySize, "no end after 64 calls"), 0;
}

/* The table `table` (k INTEGER, v `column`) afresh, with a row (t,
 * texts[t]) for each of the n texts. */
static void textsTable(const char *table, const char *column, const char *const *texts, size_t n) {
  char sql[512];
  Diag ignored;
  snprintf(sql, sizeof sql, "DROP TABLE %s", table);
  execSql(g_app, sql, &ignored);
  snprintf(sql, sizeof sql, "CREATE TABLE %s (k INTEGER, v %s)", table, column);
  runSql(g_app, sql);
  for (size_t t = 0; t < n; ++t) {
    snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (%zu, '%s')", table, t, texts[t]);
    runSql(g_app, sql);
  }
}

/* What a column of the type `column` holds of `text`, into out: a CHAR(12)
 * the text padded with blanks to 12 UTF-16 units, then to its field of 36
 * bytes; the others the text itself. */
static void columnText(const char *column, const char *text, char out[64]) {
  snprintf(out, 64, "%s", text);
  if (strncmp(column, "CHAR", 4) == 0) {
    unsigned char w[128];
    size_t units = utf16Of(out, w) / 2, n = strlen(out);
    while (units < 12) out[n++] = ' ', ++units;
    while (n < 36) out[n++] = ' ';
    out[n] = 0;
  }
}

/* Texts of characters of 1 to 4 UTF-8 bytes (beyond U+FFFF too) in CHAR,
 * VARCHAR and CLOB columns, read as SQL_C_CHAR, SQL_C_WCHAR and
 * SQL_C_BINARY with every buffer length from 1 to 12. */
static void cases_pieces(PieceCounts *pc) {
  static const char *TEXTS[] = {
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",  /* 1, 2, 3 and 4 bytes */
      "\xF0\x9F\x98\x80" "a\xF0\x9F\x98\x80",    /* pairs at odd unit positions */
      "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9" "b\xF0\x9F\x98\x80",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "abcdefghijkl", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "",
  };
  static const char *COLUMNS[] = {"VARCHAR(12)", "CHAR(12)", "CLOB(12)"};
  static const SQLSMALLINT CTYPES[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY};
  const size_t nTexts = sizeof TEXTS / sizeof TEXTS[0];
  for (size_t c = 0; c < sizeof COLUMNS / sizeof COLUMNS[0]; ++c) {
    textsTable("ovp", COLUMNS[c], TEXTS, nTexts);
    for (size_t k = 0; k < sizeof CTYPES / sizeof CTYPES[0]; ++k) {
      for (SQLLEN size = 1; size <= 12; ++size) {
        SQLHSTMT h = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &h);
        SQLExecDirect(h, (SQLCHAR *)"SELECT v FROM ovp ORDER BY k", SQL_NTS);
        for (size_t t = 0; t < nTexts; ++t) {
          ++pc->trials;
          if (SQLFetch(h) != SQL_SUCCESS) {
            ++pc->faults;
            fprintf(stderr, "PIECES %s: row %zu not fetched\n", COLUMNS[c], t);
            continue;
          }
          char text[64];
          columnText(COLUMNS[c], TEXTS[t], text);
          unsigned char want[128];
          const size_t wantLen = CTYPES[k] == SQL_C_WCHAR ? utf16Of(text, want) : strlen(text);
          if (CTYPES[k] != SQL_C_WCHAR) memcpy(want, text, wantLen);
          char why[160] = "";
          const int r = readPieces(h, CTYPES[k], size, want, wantLen, why, sizeof why);
          if (r == 1) ++pc->joined;
          else if (r == 2) ++pc->noRoom;
          else {
            ++pc->faults;
            fprintf(stderr, "PIECES %s row %zu as C %d into %ld bytes: %s\n", COLUMNS[c], t, CTYPES[k], (long)size, why);
          }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, h);
      }
    }
  }
}

/* The same texts, each read first in one piece of one text form (SQL_C_CHAR
 * or SQL_C_WCHAR, every buffer length that cuts it) and then in pieces of
 * the other form at every buffer length: the rest starts at the character
 * the first piece ended in (whole, when the first piece cut it). */
static void cases_mixed_pieces(PieceCounts *pc) {
  static const char *TEXTS[] = {
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xF0\x9F\x98\x80" "a\xF0\x9F\x98\x80",
      "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9" "b\xF0\x9F\x98\x80",
      "abcdefghijkl", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
  };
  static const char *COLUMNS[] = {"VARCHAR(12)", "CHAR(12)", "CLOB(12)"};
  const size_t nTexts = sizeof TEXTS / sizeof TEXTS[0];
  char sql[512];
  for (size_t c = 0; c < sizeof COLUMNS / sizeof COLUMNS[0]; ++c) {
    textsTable("ovq", COLUMNS[c], TEXTS, nTexts);
    for (size_t t = 0; t < nTexts; ++t) {
      char text[64];
      columnText(COLUMNS[c], TEXTS[t], text);
      const size_t len = strlen(text);
      for (int wideFirst = 0; wideFirst < 2; ++wideFirst) {
        const SQLSMALLINT first = wideFirst ? SQL_C_WCHAR : SQL_C_CHAR, second = wideFirst ? SQL_C_CHAR : SQL_C_WCHAR;
        for (SQLLEN firstSize = wideFirst ? 4 : 2; firstSize <= 12; ++firstSize) {
          /* Where the rest starts: the character the first piece ended in. */
          size_t start = 0, units = 0;
          const size_t room = wideFirst ? (size_t)(firstSize - 2) / 2 : (size_t)firstSize - 1;
          for (size_t i = 0; i < len;) {
            const unsigned char b = (unsigned char)text[i];
            const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4, u = n == 4 ? 2 : 1;
            if ((wideFirst ? units + u : i + n) > room) break;
            i += n, units += u, start = i;
          }
          if (start == len) continue; /* the first piece holds it all */
          unsigned char want[128];
          const size_t wantLen = second == SQL_C_WCHAR ? utf16Of(text + start, want) : len - start;
          if (second == SQL_C_CHAR) memcpy(want, text + start, wantLen);
          for (SQLLEN size = 1; size <= 12; ++size) {
            ++pc->trials;
            snprintf(sql, sizeof sql, "SELECT v FROM ovq WHERE k = %zu", t);
            SQLHSTMT h = SQL_NULL_HSTMT;
            SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &h);
            unsigned char buf[64];
            SQLLEN n = 0;
            char why[160] = "";
            int r = 0;
            if (!SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS)) || SQLFetch(h) != SQL_SUCCESS)
              snprintf(why, sizeof why, "not fetched");
            else if (SQLGetData(h, 1, first, buf, firstSize, &n) != SQL_SUCCESS_WITH_INFO)
              snprintf(why, sizeof why, "the first piece was not cut");
            else
              r = readPieces(h, second, size, want, wantLen, why, sizeof why);
            if (r == 1) ++pc->joined;
            else if (r == 2) ++pc->noRoom;
            else {
              ++pc->faults;
              fprintf(stderr, "MIXED %s row %zu: C %d into %ld bytes, then C %d into %ld bytes: %s\n", COLUMNS[c], t,
                      first, (long)firstSize, second, (long)size, why);
            }
            SQLFreeHandle(SQL_HANDLE_STMT, h);
          }
        }
      }
    }
  }
}

/* The texts of the alternating sweeps (the empty one, then 1 to 4
 * characters, each an ASCII letter or a character of 2, 3 or 4 UTF-8 bytes
 * at every position, then texts of all three kinds) into texts; their
 * number. */
static size_t alternatingTexts(char texts[][24]) {
  static const char *KINDS[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  size_t nTexts = 0;
  texts[nTexts++][0] = 0;
  for (size_t k = 0; k < 3; ++k)
    for (unsigned len = 1; len <= 4; ++len)
      for (unsigned mask = k == 0 ? 0 : 1; mask < 1u << len; ++mask) {
        char *s = texts[nTexts++];
        s[0] = 0;
        for (unsigned j = 0; j < len; ++j) {
          const char letter[2] = {(char)('a' + j), 0};
          strcat(s, mask >> j & 1 ? KINDS[k] : letter);
        }
      }
  for (size_t a = 0; a < 3; ++a)
    for (size_t b = 0; b < 3; ++b)
      if (b != a) snprintf(texts[nTexts++], 24, "a%s%s%s", KINDS[a], KINDS[b], KINDS[3 - a - b]);
  return nTexts;
}

/* Texts of 1 to 4 characters, each an ASCII letter or one character of 2,
 * 3 or 4 UTF-8 bytes (every position of it, one kind a text), texts of all
 * three kinds and the empty text, in VARCHAR and CLOB columns, read with
 * SQLGetData alternately as SQL_C_CHAR and SQL_C_WCHAR, each into every
 * buffer length from 1 to 9, either first, in each of the MODES (queries of
 * the length alone between, two pieces of a form in a row) (readMixed).
 * A read that fails is then called on to tell whether it would ever end. */
typedef struct {
  long trials, joined, noRoom, faults, back, endless;
} AlternatingCounts;

/* Whether the calls, in turn and again, get SQL_NO_DATA within `most`. */
static int endsWithin(SQLHSTMT h, const PieceCall *calls, size_t n, size_t most) {
  for (size_t call = 0; call < most; ++call) {
    unsigned char buf[80];
    SQLLEN got = 0;
    const SQLLEN size = calls[call % n].size;
    const SQLRETURN rc =
        g_reader.getData(h, 1, calls[call % n].ctype, size < 0 ? NULL : buf, size < 0 ? 0 : size, &got);
    if (rc == SQL_NO_DATA) return 1;
    if (!SQL_SUCCEEDED(rc)) return 0;
  }
  return 0;
}

/* Each row of table's rows (k ordered; the values forms[0..nValues)) read
 * with the n calls in turn (readMixed), tallied in ac; the first 40 faults
 * told, with the column and the calls. */
static void readRowsMixed(AlternatingCounts *ac, const char *table, const char *column, const TextForms *forms,
                          size_t nValues, const PieceCall *calls, size_t n, long *shown) {
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT v FROM %s ORDER BY k", table);
  SQLHSTMT h = SQL_NULL_HSTMT;
  g_reader.alloc(SQL_HANDLE_STMT, g_reader.dbc != SQL_NULL_HDBC ? g_reader.dbc : g_judge, &h);
  g_reader.execDirect(h, (SQLCHAR *)sql, SQL_NTS);
  for (size_t t = 0; t < nValues; ++t) {
    ++ac->trials;
    char why[200] = "not fetched";
    int back = 0;
    const int r = g_reader.fetch(h) == SQL_SUCCESS ? readMixed(h, &forms[t], calls, n, &back, why, sizeof why) : 0;
    if (r == 1) ++ac->joined;
    else if (r == 2) ++ac->noRoom;
    else {
      ++ac->faults;
      ac->back += back;
      ac->endless += !endsWithin(h, calls, n, 200);
      if (++*shown <= 40) {
        char described[128] = "";
        for (size_t k = 0, at = 0; k < n && at < sizeof described; ++k)
          at += (size_t)snprintf(described + at, sizeof described - at, "%sC %d into %ld", k ? ", " : "",
                                 calls[k].ctype, (long)calls[k].size);
        fprintf(stderr, "%s %s row %zu: %s: %s\n", table, column, t, described, why);
      }
    }
  }
  g_reader.freeHandle(SQL_HANDLE_STMT, h);
}

static void cases_alternating(AlternatingCounts *ac) {
  static char texts[100][24];
  const char *ptrs[100];
  const size_t nTexts = alternatingTexts(texts);
  static TextForms forms[100];
  for (size_t t = 0; t < nTexts; ++t) ptrs[t] = texts[t], textForms(texts[t], &forms[t]);
  static const char *COLUMNS[] = {"VARCHAR(16)", "CLOB(16)"};
  long shown = 0;
  for (size_t c = 0; c < sizeof COLUMNS / sizeof COLUMNS[0]; ++c) {
    textsTable("ova", COLUMNS[c], ptrs, nTexts);
    for (int wideFirst = 0; wideFirst < 2; ++wideFirst)
      for (int mode = 0; mode < 4; ++mode)
        for (SQLLEN charSize = 1; charSize <= 9; ++charSize)
          for (SQLLEN wcharSize = 1; wcharSize <= 9; ++wcharSize) {
            PieceCall calls[4];
            const size_t n = alternating(charSize, wcharSize, wideFirst, mode, calls);
            readRowsMixed(ac, "ova", COLUMNS[c], forms, nTexts, calls, n, &shown);
          }
  }
  if (shown > 40) fprintf(stderr, "ova: %ld more faults not shown\n", shown - 40);
}

/* The table `table` (k, v of `column`) of nValues rows k = 0, 1...: the
 * texts, or the byte strings of the first k bytes of bytes (isBytes). */
static void piecesTable(const char *table, const char *column, int isBytes, char texts[][24],
                        const unsigned char *bytes, size_t nValues) {
  char sql[256];
  Diag ignored;
  snprintf(sql, sizeof sql, "DROP TABLE %s", table);
  execSql(g_app, sql, &ignored);
  snprintf(sql, sizeof sql, "CREATE TABLE %s (k INTEGER, v %s)", table, column);
  runSql(g_app, sql);
  for (size_t t = 0; t < nValues; ++t) {
    if (isBytes) {
      size_t at = (size_t)snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (%zu, X'", table, t);
      for (size_t i = 0; i < t; ++i) at += (size_t)snprintf(sql + at, sizeof sql - at, "%02x", bytes[i]);
      snprintf(sql + at, sizeof sql - at, "')");
    } else {
      snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (%zu, '%s')", table, t, texts[t]);
    }
    runSql(g_app, sql);
  }
}

/* The values the mixed-form sweeps read: the texts of cases_alternating
 * (forms[0]) and byte strings of 0 to 7 bytes of MIXED_BYTES (forms[1]). */
static const unsigned char MIXED_BYTES[] = {0x00, 0xff, 0x10, 0xab, 0x01, 0xcd, 0x7f};
static void mixedValues(char texts[100][24], TextForms forms[2][100], size_t *nTexts, size_t *nBytes) {
  *nTexts = alternatingTexts(texts);
  *nBytes = sizeof MIXED_BYTES + 1;
  for (size_t t = 0; t < *nTexts; ++t) textForms(texts[t], &forms[0][t]);
  for (size_t t = 0; t < *nBytes; ++t) bytesForms(MIXED_BYTES, t, &forms[1][t]);
}

/* Texts (those of cases_alternating) in VARCHAR and CLOB columns and byte
 * strings of 0 to 7 bytes in VARBYTE and BLOB columns, read with SQLGetData
 * in pieces of SQL_C_BINARY (every buffer length from 1 to 6) in turn with
 * pieces of SQL_C_CHAR or SQL_C_WCHAR (1 to 9), either first, in each of
 * the MODES; and in pieces of all three in turn (CHAR, WCHAR, BINARY and
 * the reverse, each into 1 to 6 bytes) (readMixed). */
static void cases_binary_alternating(AlternatingCounts *ac) {
  static char texts[100][24];
  static TextForms forms[2][100];
  size_t nTexts, nBytes;
  mixedValues(texts, forms, &nTexts, &nBytes);
  /* The sequences: SQL_C_BINARY and one text form in turn, then all three. */
  static PieceCall seqs[2 * 2 * 4 * 9 * 6 + 2 * 6 * 6 * 6][4];
  static size_t lens[sizeof seqs / sizeof seqs[0]];
  size_t nSeqs = 0;
  for (int wide = 0; wide < 2; ++wide)
    for (int binaryFirst = 0; binaryFirst < 2; ++binaryFirst)
      for (int mode = 0; mode < 4; ++mode)
        for (SQLLEN textSize = 1; textSize <= 9; ++textSize)
          for (SQLLEN binarySize = 1; binarySize <= 6; ++binarySize) {
            const PieceCall text = {wide ? SQL_C_WCHAR : SQL_C_CHAR, textSize}, binary = {SQL_C_BINARY, binarySize};
            const PieceCall pieces[2] = {binaryFirst ? binary : text, binaryFirst ? text : binary};
            lens[nSeqs] = inTurn(pieces, mode, seqs[nSeqs]);
            ++nSeqs;
          }
  for (int reverse = 0; reverse < 2; ++reverse)
    for (SQLLEN a = 1; a <= 6; ++a)
      for (SQLLEN b = 1; b <= 6; ++b)
        for (SQLLEN d = 1; d <= 6; ++d) {
          const PieceCall three[3] = {{SQL_C_CHAR, a}, {SQL_C_WCHAR, b}, {SQL_C_BINARY, d}};
          for (int k = 0; k < 3; ++k) seqs[nSeqs][k] = three[reverse ? 2 - k : k];
          lens[nSeqs++] = 3;
        }
  static const char *COLUMNS[] = {"VARCHAR(16)", "CLOB(16)", "VARBYTE(16)", "BLOB(16)"};
  long shown = 0;
  for (size_t c = 0; c < sizeof COLUMNS / sizeof COLUMNS[0]; ++c) {
    const int isBytes = c >= 2;
    const size_t nValues = isBytes ? nBytes : nTexts;
    piecesTable("ovx", COLUMNS[c], isBytes, texts, MIXED_BYTES, nValues);
    for (size_t q = 0; q < nSeqs; ++q)
      readRowsMixed(ac, "ovx", COLUMNS[c], forms[isBytes], nValues, seqs[q], lens[q], &shown);
  }
  if (shown > 40) fprintf(stderr, "ovx: %ld more faults not shown\n", shown - 40);
}

/* The values of cases_binary_alternating (texts in VARCHAR and CLOB
 * columns, byte strings in VARBYTE and BLOB columns) read with random
 * sequences of 2 to 8 SQLGetData calls, in turn and again: each of
 * SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY and SQL_C_DEFAULT, into a NULL
 * buffer or one of 0 to 12 bytes (queries of the length alone one call in
 * three) (readMixed: every piece from where it must start, every character
 * or byte whole from one form, once and in order). The seed is fixed:
 * QM_PIECES_SEED changes it, QM_PIECES_SEQUENCES the count (3000). */
static void cases_random_pieces(AlternatingCounts *ac) {
  static char texts[100][24];
  static TextForms forms[2][100];
  size_t nTexts, nBytes;
  mixedValues(texts, forms, &nTexts, &nBytes);
  const char *seed = getenv("QM_PIECES_SEED"), *count = getenv("QM_PIECES_SEQUENCES");
  unsigned int state = seed ? (unsigned int)strtoul(seed, NULL, 10) : 20261217u;
  const long nSequences = count ? strtol(count, NULL, 10) : 3000;
  static const SQLSMALLINT TYPES[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY, SQL_C_DEFAULT};
  static const char *COLUMNS[] = {"VARCHAR(16)", "CLOB(16)", "VARBYTE(16)", "BLOB(16)"};
  long shown = 0;
  for (size_t c = 0; c < sizeof COLUMNS / sizeof COLUMNS[0]; ++c) {
    const int isBytes = c >= 2;
    const size_t nValues = isBytes ? nBytes : nTexts;
    piecesTable("ovr", COLUMNS[c], isBytes, texts, MIXED_BYTES, nValues);
    for (long q = 0; q < nSequences / 4; ++q) {
      PieceCall calls[8];
      const size_t n = 2 + (size_t)(rand_r(&state) % 7);
      for (size_t k = 0; k < n; ++k) {
        calls[k].ctype = TYPES[rand_r(&state) % 4];
        const int r = rand_r(&state) % 39;
        calls[k].size = r < 6 ? -1 : r < 13 ? 0 : (SQLLEN)(1 + r % 12);
      }
      readRowsMixed(ac, "ovr", COLUMNS[c], forms[isBytes], nValues, calls, n, &shown);
    }
  }
  if (shown > 40) fprintf(stderr, "ovr: %ld more faults not shown\n", shown - 40);
}

/* The random sequences (also odbcvalues' "pieces" mode, alone): their
 * faults. Through the driver's own calls: the manager answers a NULL
 * buffer itself (HY009). */
static int sweepRandomPieces(void) {
  AlternatingCounts rc;
  memset(&rc, 0, sizeof rc);
  if (!useDriverCalls()) return 1;
  cases_random_pieces(&rc);
  useManagerCalls();
  printf("sweep random pieces: %ld trials: %ld read to SQL_NO_DATA, every character or byte once, %ld without room "
         "for a unit in any call (the length, no piece), %ld faults (%ld of them a piece before where its form's last "
         "one ended; %ld without SQL_NO_DATA within 200 more calls)\n", rc.trials, rc.joined, rc.noRoom, rc.faults,
         rc.back, rc.endless);
  return (int)rc.faults;
}

/* ---- pieces alone: what other calls between a column's pieces leave ---- */

/* One SQLGetData call of a sequence over a row's columns, and what it gave
 * (the buffer with 8 bytes past it, the length, the record's SQLSTATE). */
typedef struct {
  int col;
  SQLSMALLINT ctype;
  SQLLEN size; /* -1: a NULL buffer */
} ColumnCall;
typedef struct {
  SQLRETURN rc;
  SQLLEN len;
  unsigned char buf[80];
  char state[6];
} CallAnswer;

enum { ALONE_COLUMNS = 8 };
static const char *const ALONE_TYPES[ALONE_COLUMNS] = {"VARCHAR(40)", "VARBYTE(20)", "CHAR(6)",       "BLOB",
                                                       "CLOB",        "DECIMAL(12,3)", "DATE", "INTEGER"};

/* Row nRow (0 or 1) of the table ovy through g_reader. */
static SQLHSTMT aloneRow(int nRow) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  g_reader.alloc(SQL_HANDLE_STMT, g_reader.dbc != SQL_NULL_HDBC ? g_reader.dbc : g_judge, &h);
  g_reader.execDirect(h, (SQLCHAR *)"SELECT c0, c1, c2, c3, c4, c5, c6, c7 FROM ovy ORDER BY k", SQL_NTS);
  for (int i = 0; i <= nRow; ++i) g_reader.fetch(h);
  return h;
}

static void aloneCall(SQLHSTMT h, const ColumnCall *c, CallAnswer *a) {
  memset(a, 0, sizeof *a);
  memset(a->buf, 0xEE, sizeof a->buf);
  a->len = -77;
  a->rc = g_reader.getData(h, (SQLUSMALLINT)(c->col + 1), c->ctype, c->size < 0 ? NULL : a->buf,
                           c->size < 0 ? 0 : c->size, &a->len);
  if (a->rc == SQL_SUCCESS_WITH_INFO || a->rc == SQL_ERROR)
    memcpy(a->state, diagBy(g_reader.diagRec, SQL_HANDLE_STMT, h).state, sizeof a->state);
}

static int sameAnswer(const CallAnswer *x, const CallAnswer *y) {
  return x->rc == y->rc && x->len == y->len && memcmp(x->buf, y->buf, sizeof x->buf) == 0 &&
         strcmp(x->state, y->state) == 0;
}

/* Random sequences of SQLGetData calls (SQL_C_CHAR, SQL_C_WCHAR,
 * SQL_C_BINARY and SQL_C_DEFAULT into a NULL buffer or 0 to 64 bytes) over
 * texts, byte strings, a decimal, a date and an integer, each call's answer
 * compared with that of the same call in a sequence without the calls that
 * must leave it alone: those of another column of the row (pieces in turn
 * over two columns, each column's calls then alone); those on the row
 * before the fetch of the next (the calls after the fetch alone on that
 * row); calls of fixed-size C types and of no C type at all (failures
 * among them) between a column's pieces; queries of the length alone (a
 * NULL buffer, BufferLength 0, a wide buffer of 1 byte) between them. The
 * seed is fixed: QM_PIECES_SEED changes it, QM_PIECES_SEQUENCES the count
 * (2000). Through the driver's own calls. */
static int sweepPiecesAlone(void) {
  static const char *const ROWS[2][ALONE_COLUMNS] = {
      {"'\xf0\x9f\x98\x80" "a\xc3\xa9\xe2\x82\xac" "bc'", "X'01ff0010ab'", "'x\xc3\xa9'", "X'0123456789'",
       "'\xe2\x82\xac" "xyz\xf0\x9f\x98\x80'", "123.456", "'2020-01-02'", "-12345"},
      {"'hello world'", "X'cafe'", "'q'", "X''", "''", "-9.5", "'1999-12-31'", "7"}};
  static const SQLSMALLINT PIECE_TYPES[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY, SQL_C_DEFAULT};
  static const SQLSMALLINT FIXED[] = {SQL_C_SLONG,   SQL_C_DOUBLE, SQL_C_TYPE_DATE, SQL_C_NUMERIC,
                                      SQL_C_BIT,     SQL_C_TYPE_TIMESTAMP, SQL_C_SBIGINT, 77};
  static const SQLLEN SIZES[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 64};
  char sql[1000];
  Diag ignored;
  execSql(g_app, "DROP TABLE ovy", &ignored);
  int n = snprintf(sql, sizeof sql, "CREATE TABLE ovy (k INTEGER");
  for (int c = 0; c < ALONE_COLUMNS; ++c) n += snprintf(sql + n, sizeof sql - (size_t)n, ", c%d %s", c, ALONE_TYPES[c]);
  snprintf(sql + n, sizeof sql - (size_t)n, ")");
  runSql(g_app, sql);
  for (int r = 0; r < 2; ++r) {
    n = snprintf(sql, sizeof sql, "INSERT INTO ovy VALUES (%d", r);
    for (int c = 0; c < ALONE_COLUMNS; ++c) n += snprintf(sql + n, sizeof sql - (size_t)n, ", %s", ROWS[r][c]);
    snprintf(sql + n, sizeof sql - (size_t)n, ")");
    runSql(g_app, sql);
  }
  if (!useDriverCalls()) return 1;
  const char *seed = getenv("QM_PIECES_SEED"), *count = getenv("QM_PIECES_SEQUENCES");
  unsigned int state = seed ? (unsigned int)strtoul(seed, NULL, 10) : 20261218u;
  const long nSequences = count ? strtol(count, NULL, 10) : 2000;
  static const char *const KINDS[] = {"two columns", "the next row", "fixed-size calls", "length queries"};
  long trials[4] = {0}, faults[4] = {0}, nCompared = 0, shown = 0;
  for (long q = 0; q < nSequences; ++q) {
    const int kind = (int)(rand_r(&state) % 4);
    const int a = (int)(rand_r(&state) % ALONE_COLUMNS);
    const int b = (a + 1 + (int)(rand_r(&state) % (ALONE_COLUMNS - 1))) % ALONE_COLUMNS;
    const int nCalls = 4 + (int)(rand_r(&state) % 30);
    const int nFetchAt = kind == 1 ? (int)(rand_r(&state) % (unsigned)nCalls) : -1;
    const int nRow = kind >= 2 ? (int)(rand_r(&state) % 2) : 0;
    ColumnCall calls[40];
    int extra[40] = {0};
    for (int i = 0; i < nCalls; ++i) {
      calls[i].col = kind == 0 && rand_r(&state) % 2 ? b : a;
      calls[i].ctype = PIECE_TYPES[rand_r(&state) % 4];
      const int r = (int)(rand_r(&state) % 13);
      calls[i].size = kind <= 1 && r < 3 ? r - 1 : SIZES[(unsigned)r % (sizeof SIZES / sizeof SIZES[0])];
      if (kind == 2 && rand_r(&state) % 3 == 0) {
        calls[i].ctype = FIXED[rand_r(&state) % (sizeof FIXED / sizeof FIXED[0])];
        calls[i].size = 64;
        extra[i] = 1;
      } else if (kind == 3 && rand_r(&state) % 3 == 0) {
        calls[i].size = calls[i].ctype == SQL_C_WCHAR && rand_r(&state) % 3 == 0 ? 1 : rand_r(&state) % 2 ? -1 : 0;
        extra[i] = 1;
      }
    }
    CallAnswer all[40], alone[40];
    SQLHSTMT h = aloneRow(nRow);
    for (int i = 0; i < nCalls; ++i) {
      if (i == nFetchAt) g_reader.fetch(h);
      aloneCall(h, &calls[i], &all[i]);
    }
    g_reader.freeHandle(SQL_HANDLE_STMT, h);
    int bad = 0;
    for (int col = 0; col < ALONE_COLUMNS; ++col) {
      SQLHSTMT h2 = SQL_NULL_HSTMT;
      for (int i = 0; i < nCalls; ++i) {
        if (extra[i] || calls[i].col != col || (kind == 1 && i < nFetchAt)) continue;
        if (!h2) h2 = aloneRow(kind == 1 ? 1 : nRow);
        aloneCall(h2, &calls[i], &alone[i]);
        ++nCompared;
        if (!sameAnswer(&all[i], &alone[i])) bad = 1;
      }
      if (h2) g_reader.freeHandle(SQL_HANDLE_STMT, h2);
    }
    ++trials[kind];
    if (!bad) continue;
    ++faults[kind];
    if (++shown > 20) continue;
    fprintf(stderr, "ALONE %s (row %d, columns %s and %s, the fetch before call %d):\n", KINDS[kind], nRow,
            ALONE_TYPES[a], ALONE_TYPES[b], nFetchAt + 1);
    for (int i = 0; i < nCalls; ++i) {
      const int bCompared = !extra[i] && !(kind == 1 && i < nFetchAt);
      fprintf(stderr, "  %scolumn %d C %d into %ld: %d, length %ld [%s]", bCompared ? "" : "(extra) ", calls[i].col,
              calls[i].ctype, (long)calls[i].size, all[i].rc, (long)all[i].len, all[i].state);
      if (bCompared && !sameAnswer(&all[i], &alone[i]))
        fprintf(stderr, "; alone %d, length %ld [%s]", alone[i].rc, (long)alone[i].len, alone[i].state);
      fputc('\n', stderr);
    }
  }
  useManagerCalls();
  if (shown > 20) fprintf(stderr, "ALONE: %ld more faults not shown\n", shown - 20);
  long nFaults = 0;
  printf("sweep pieces alone: %ld calls compared;", nCompared);
  for (int k = 0; k < 4; ++k) {
    printf(" %s %ld trials, %ld faults%s", KINDS[k], trials[k], faults[k], k < 3 ? ";" : "\n");
    nFaults += faults[k];
  }
  return (int)nFaults;
}

/* ---- NUMBER(p,s) and DECIMAL(p,s): texts within their sizes ---- */

typedef struct {
  long trials, fits, faults;
} SizeCounts;

/* The catalogue's row for an SQL type named `name`: its COLUMN_SIZE and
 * scales (-1000 for NULL); 0 when there is none. */
static int catalogueRow(SQLSMALLINT type, const char *name, SQLLEN *size, SQLLEN *minScale, SQLLEN *maxScale) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  int found = 0;
  SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &h);
  if (SQLGetTypeInfo(h, type) == SQL_SUCCESS) {
    while (!found && SQLFetch(h) == SQL_SUCCESS) {
      char n[129] = "";
      SQLLEN ind;
      SQLGetData(h, 1, SQL_C_CHAR, n, sizeof n, &ind);
      if (strcmp(n, name) != 0) continue;
      SQLLEN *out[] = {size, minScale, maxScale};
      const SQLUSMALLINT cols[] = {3, 14, 15};
      for (int i = 0; i < 3; ++i) {
        SQLINTEGER v = 0;
        SQLGetData(h, cols[i], SQL_C_SLONG, &v, 0, &ind);
        *out[i] = ind == SQL_NULL_DATA ? -1000 : v;
      }
      found = 1;
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  return found;
}

/* NUMBER(p,s) for every p from 1 to 40 with s at 0, p, p + 1, p + 5 and
 * the catalogue's largest scale, and DECIMAL(p,0) and DECIMAL(p,p), each
 * holding the value of its longest text (p nines after a minus, scaled;
 * 0 where no such value is within NUMBER's range): read as SQL_C_CHAR into
 * the display size and its terminator, whole, its value exact, within the
 * octet length; as SQL_C_WCHAR into twice that; the SQL type SQLDescribeCol
 * reports has a catalogue row named as the column's type that holds its
 * column size and decimal digits. */
static void cases_number_sizes(SizeCounts *sc) {
  char sql[512], decl[32], value[256];
  for (int number = 1; number >= 0; --number) {
    for (int p = 1; p <= (number ? 40 : 38); ++p) {
      const int scales[] = {0, p, p + 1, p + 5, 168};
      for (size_t si = 0; si < (number ? 5u : 2u); ++si) {
        const int sc_ = scales[si];
        snprintf(decl, sizeof decl, "%s(%d,%d)", number ? "NUMBER" : "DECIMAL", p, sc_);
        /* The longest text: p nines, negative, at the scale; 0 past
         * NUMBER's smallest magnitude, 1E-130. */
        if (p - sc_ >= -129) {
          size_t n = (size_t)snprintf(value, sizeof value, "-");
          for (int i = 0; i < p; ++i) value[n++] = '9';
          snprintf(value + n, sizeof value - n, "e-%d", sc_);
        } else {
          snprintf(value, sizeof value, "0");
        }
        ++sc->trials;
        Diag ignored;
        execSql(g_app, "DROP TABLE ovn", &ignored);
        snprintf(sql, sizeof sql, "CREATE TABLE ovn (v %s)", decl);
        runSql(g_app, sql);
        snprintf(sql, sizeof sql, "INSERT INTO ovn VALUES ('%s')", value);
        Diag d;
        if (!SQL_SUCCEEDED(execSql(g_app, sql, &d))) {
          ++sc->faults;
          fprintf(stderr, "SIZES %s: %s not stored: [%s] %s\n", decl, value, d.state, d.msg);
          continue;
        }
        const Dec want = decOfText(value);
        char fault[256] = "";
        for (int wide = 0; wide <= 1 && !fault[0]; ++wide) {
          SQLHSTMT h = judgeRow("SELECT v FROM ovn");
          if (!h) {
            snprintf(fault, sizeof fault, "not read back");
            break;
          }
          SQLSMALLINT type = 0, digits = 0;
          SQLULEN size = 0;
          SQLLEN display = 0, octets = 0, n = 0;
          char name[129] = "";
          SQLDescribeCol(h, 1, NULL, 0, NULL, &type, &size, &digits, NULL);
          SQLColAttribute(h, 1, SQL_DESC_DISPLAY_SIZE, NULL, 0, NULL, &display);
          SQLColAttribute(h, 1, SQL_DESC_OCTET_LENGTH, NULL, 0, NULL, &octets);
          SQLColAttribute(h, 1, SQL_DESC_TYPE_NAME, name, sizeof name, NULL, NULL);
          union {
            char c[1024];
            SQLWCHAR w[512];
          } buf;
          memset(&buf, 0, sizeof buf);
          const SQLLEN room = wide ? (display + 1) * 2 : display + 1;
          const SQLRETURN rc = room <= (SQLLEN)sizeof buf ? SQLGetData(h, 1, wide ? SQL_C_WCHAR : SQL_C_CHAR, &buf, room, &n)
                                                           : SQL_ERROR;
          char text[600] = "";
          if (wide)
            for (SQLLEN i = 0; i < n / 2 && i < (SQLLEN)sizeof text - 1; ++i) text[i] = (char)buf.w[i];
          else
            snprintf(text, sizeof text, "%s", buf.c);
          Dec got;
          SQLLEN cSize = 0, cMin = 0, cMax = 0;
          if (rc != SQL_SUCCESS)
            snprintf(fault, sizeof fault, "%s into %ld bytes (display size %ld): %d [%s]", wide ? "wide" : "narrow",
                     (long)room, (long)display, rc, diag(SQL_HANDLE_STMT, h).state);
          else if ((SQLLEN)strlen(text) > display || (!wide && n > octets))
            snprintf(fault, sizeof fault, "'%s' longer than display size %ld or octet length %ld", text, (long)display,
                     (long)octets);
          else if (!decParse(text, &got) || !decEqual(&got, &want))
            snprintf(fault, sizeof fault, "read as '%s'", text);
          else if (!catalogueRow(type, name, &cSize, &cMin, &cMax))
            snprintf(fault, sizeof fault, "SQL type %d named %s: no catalogue row", type, name);
          else if ((SQLLEN)size > cSize || (cMin != -1000 && digits < cMin) || (cMax != -1000 && digits > cMax))
            snprintf(fault, sizeof fault, "column size %lu, digits %d; the catalogue's %ld, %ld to %ld",
                     (unsigned long)size, digits, (long)cSize, (long)cMin, (long)cMax);
          SQLFreeHandle(SQL_HANDLE_STMT, h);
        }
        if (fault[0]) {
          ++sc->faults;
          fprintf(stderr, "SIZES %s holding %s: %s\n", decl, value, fault);
        } else {
          ++sc->fits;
        }
      }
    }
  }
}

int sweep(void) {
  makeValues();
  Counts in, out;
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  cases_in(&in);
  long warned = 0;
  cases_out(&out, &warned);
  printf("sweep in:  %d values x %d SQL types = %ld cases: %ld stored and read back as expected, %ld refused as "
         "expected with nothing stored (",
         g_nVals, N_TARGETS, in.stored + in.refused + in.mismatches + in.unexpected, in.stored, in.refused);
  for (int i = 0; i < N_STATES; ++i) printf("%s%s %ld", i ? ", " : "", STATES[i], in.byState[i]);
  printf("), %ld stored differently, %ld answered otherwise\n", in.mismatches, in.unexpected);
  printf("sweep out: %ld cases: %ld read exactly, %ld refused (", out.stored + out.refused + out.mismatches + out.unexpected,
         out.stored, out.refused);
  for (int i = 0; i < N_STATES; ++i) printf("%s%s %ld", i ? ", " : "", STATES[i], out.byState[i]);
  printf("; %ld of them or of the exact reads with a warning), %ld otherwise\n", warned, out.mismatches + out.unexpected);
  PieceCounts pc;
  memset(&pc, 0, sizeof pc);
  cases_pieces(&pc);
  printf("sweep pieces: %ld trials: %ld joined to the value, %ld without room for a unit (the length, no piece), "
         "%ld faults\n", pc.trials, pc.joined, pc.noRoom, pc.faults);
  PieceCounts mc;
  memset(&mc, 0, sizeof mc);
  cases_mixed_pieces(&mc);
  printf("sweep mixed pieces: %ld trials: %ld joined to the value from the character the first piece ended in, "
         "%ld without room for a unit, %ld faults\n", mc.trials, mc.joined, mc.noRoom, mc.faults);
  AlternatingCounts ac;
  memset(&ac, 0, sizeof ac);
  cases_alternating(&ac);
  printf("sweep alternating pieces: %ld trials: %ld read to SQL_NO_DATA, every character once, %ld without room for "
         "a unit in either form (the length, no piece), %ld faults (%ld of them a piece before where its form's last "
         "one ended; %ld without SQL_NO_DATA within 200 more calls)\n", ac.trials, ac.joined, ac.noRoom, ac.faults,
         ac.back, ac.endless);
  AlternatingCounts bc;
  memset(&bc, 0, sizeof bc);
  cases_binary_alternating(&bc);
  printf("sweep binary pieces in turn: %ld trials: %ld read to SQL_NO_DATA, every character or byte once, %ld "
         "without room for a unit in any form (the length, no piece), %ld faults (%ld of them a piece before where "
         "its form's last one ended; %ld without SQL_NO_DATA within 200 more calls)\n", bc.trials, bc.joined,
         bc.noRoom, bc.faults, bc.back, bc.endless);
  const int nRandomFaults = sweepRandomPieces();
  const int nAloneFaults = sweepPiecesAlone();
  SizeCounts sc;
  memset(&sc, 0, sizeof sc);
  cases_number_sizes(&sc);
  printf("sweep sizes: %ld NUMBER(p,s) and DECIMAL(p,s) columns: %ld texts within their sizes and catalogue rows, "
         "%ld faults\n", sc.trials, sc.fits, sc.faults);
  return (int)(in.mismatches + in.unexpected + out.mismatches + out.unexpected + pc.faults + mc.faults + ac.faults +
               bc.faults + nRandomFaults + nAloneFaults + sc.faults);
}

#endif
