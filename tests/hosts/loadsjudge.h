/* What a request that ends several waiting bulk loads beside a plain row
   told, judged by the tables read from a second connection (the sweeps of
   endsweep.c, through the generic family, and odbc/odbcend.c, through
   ODBC): right after the request (a load still waiting holds its table:
   the probe of its qualified name answers 2652, HELD) and after a commit
   that follows it while the connection lives.

   A load the answer names as committed ("committed before") holds its
   rows, one it names as discarded (594, 595) none, one whose outcome it
   names unknown (593, or the note that its rollback failed) either; a
   success (also one that says first that it committed, then tells the
   loads it discarded) holds every load it does not name and the plain
   row; a failure leaves every load it does not name waiting (a close from
   another thread after it rolls them back) and the plain row out, for the
   commit that follows, which tells each load the failure discarded in the
   transaction (595) once, unless it says that the request committed its
   transaction before it failed (then the plain row is in). A COMMIT or ET
   whose answer did not come (599, 08007) may have committed the plain
   row. */
#ifndef QM_TESTS_LOADSJUDGE_H
#define QM_TESTS_LOADSJUDGE_H

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { LOAD_HELD = -2 };

/* The note with which a success that tells discarded loads begins. */
static const char g_sLoadsCommittedNote[] = "The request succeeded and committed its transaction";

/* What an answer says of the load of a table. */
enum LoadTold { NAMED_NOT, NAMED_COMMITTED, NAMED_DISCARDED, NAMED_UNKNOWN };

static inline int loadsTextHas(const char* text, const char* fmt, const char* table) {
  char s[128];
  snprintf(s, sizeof s, fmt, table);
  return text && strstr(text, s) != NULL;
}

static inline enum LoadTold loadTold(const char* text, const char* table) {
  if (loadsTextHas(text, ".\"%s\" is unknown", table) || loadsTextHas(text, ".\"%s\" waited in a transaction", table))
    return NAMED_UNKNOWN;
  if (loadsTextHas(text, ".\"%s\" committed before", table)) return NAMED_COMMITTED;
  if (loadsTextHas(text, ".\"%s\" failed and was discarded", table)) return NAMED_DISCARDED;
  return NAMED_NOT;
}

/* An answer: whether it told success (bOk: a success, also one that tells
   discarded loads) and its text (its records' texts; NULL for none);
   bTextGone: its text is lost (a disconnect on another thread cleared the
   records), so what it said of each load is not known. */
typedef struct {
  int bOk;
  const char* text;
  int bTextGone;
} LoadsAnswer;

/* Whether the request (told; aAfter, nPlainAfter: the tables right after
   it) and the commit that followed it (next, which ran when bNext; aNext,
   nPlainNext) told what they did (why: otherwise). aFull: the rows of each
   load. bUnknown: the request's COMMIT or ET went without its answer.
   bClosed: a close from another thread followed the request. */
static inline void judgeLoads(LoadsAnswer told, LoadsAnswer next, int bNext, int bUnknown, int bClosed, int nLoads,
                              char aLoad[][40], const int64_t* aFull, const int64_t* aAfter, const int64_t* aNext,
                              int64_t nPlainAfter, int64_t nPlainNext, char* why, size_t cap) {
  for (int j = 0; j < nLoads && !*why; ++j) {
    const char* t = aLoad[j];
    const enum LoadTold named = told.bTextGone ? NAMED_UNKNOWN : loadTold(told.text, t);
    const enum LoadTold namedNext = loadTold(next.text, t);
    const int64_t a = aAfter[j];
    if (named == NAMED_COMMITTED && a != aFull[j])
      snprintf(why, cap, "told %s committed, %" PRId64 " rows in", t, a);
    else if (named == NAMED_DISCARDED && a != 0 && a != LOAD_HELD)
      snprintf(why, cap, "told %s discarded, %" PRId64 " rows in", t, a);
    else if (named == NAMED_NOT && told.bOk && a != aFull[j])
      snprintf(why, cap, "told success, %s holds %" PRId64 " rows", t, a);
    else if (named == NAMED_NOT && !told.bOk && a != LOAD_HELD && !(bClosed && a == 0))
      snprintf(why, cap, "told failure without %s, which %s", t, a == 0 ? "is gone" : "holds rows");
    else if (named == NAMED_DISCARDED && told.bOk && namedNext == NAMED_DISCARDED)
      snprintf(why, cap, "the next commit told the discard of %s again", t);
    else if (named == NAMED_DISCARDED && !told.bOk && bNext && next.bOk && namedNext != NAMED_DISCARDED)
      snprintf(why, cap, "the next commit committed without telling the discard of %s", t);
    else if (named == NAMED_NOT && !told.bOk && bNext && namedNext != NAMED_UNKNOWN) {
      /* Still waiting: the commit that follows ends it. */
      const int64_t n = aNext[j];
      if ((namedNext == NAMED_COMMITTED || (namedNext == NAMED_NOT && next.bOk)) && n != aFull[j])
        snprintf(why, cap, "the next commit told %s in, %" PRId64 " rows in", t, n);
      else if (namedNext == NAMED_DISCARDED && n != 0 && n != LOAD_HELD)
        snprintf(why, cap, "the next commit told %s discarded, %" PRId64 " rows in", t, n);
      else if (namedNext == NAMED_NOT && !next.bOk)
        snprintf(why, cap, "the next commit failed");
    }
  }
  if (*why || bUnknown) return;
  const int bNote = told.text && strncmp(told.text, g_sLoadsCommittedNote, strlen(g_sLoadsCommittedNote)) == 0;
  const int bWorkIn = told.text && strstr(told.text, "The request committed its transaction before") != NULL;
  if (told.bOk && nPlainAfter != 1)
    snprintf(why, cap, "told success, the plain row is not in");
  else if (!told.bOk && bWorkIn && nPlainAfter != 1)
    snprintf(why, cap, "told that the transaction committed, the plain row is not in");
  else if (!told.bOk && !bWorkIn && nPlainAfter != 0)
    snprintf(why, cap, "told failure, the plain row is in");
  else if (!told.bOk && bNext && next.bOk && nPlainNext != 1)
    snprintf(why, cap, "the next commit told success, the plain row is not in");
  else if (bNote && !strstr(told.text, "[Error 59"))
    snprintf(why, cap, "told that it committed, with no discard");
}

/* The same for a request that rolls the transaction back (ROLLBACK,
   ABORT): it never commits. A success leaves every load released (no row,
   the table free) and the plain row out, also after the commit that
   follows; a failure leaves every load it does not name waiting (a close
   from another thread after it rolls them back) for the commit that
   follows, which commits the plain row and every load still waiting, or
   tells why not; a load named discarded (594, 595) holds none. A failure
   whose outcome is unknown (bUnknown: 593, 599, 08007) may have rolled
   the plain row back; bRan: the failure says that the rollback ran (a
   load whose release failed, named), or came after the text's answer
   began (at a fetch or the close of its rows, judged by that answer's
   reader, not here): every load it does not name is released. */
static inline void judgeRolledBackLoads(LoadsAnswer told, LoadsAnswer next, int bNext, int bUnknown, int bRan, int bClosed,
                                        int nLoads, char aLoad[][40], const int64_t* aFull, const int64_t* aAfter,
                                        const int64_t* aNext, int64_t nPlainAfter, int64_t nPlainNext, char* why,
                                        size_t cap) {
  for (int j = 0; j < nLoads && !*why; ++j) {
    const char* t = aLoad[j];
    const enum LoadTold named = told.bTextGone ? NAMED_UNKNOWN : loadTold(told.text, t);
    const enum LoadTold namedNext = loadTold(next.text, t);
    const int64_t a = aAfter[j], n = aNext[j];
    if (named == NAMED_UNKNOWN || namedNext == NAMED_UNKNOWN || (bRan && a == 0)) continue;
    if (told.bOk && a != 0)
      snprintf(why, cap, "told rolled back, %s %s", t, a == LOAD_HELD ? "is still held" : "holds rows");
    else if (named == NAMED_COMMITTED)
      snprintf(why, cap, "a rollback told %s committed", t);
    else if (named == NAMED_DISCARDED && a != 0 && a != LOAD_HELD)
      snprintf(why, cap, "told %s discarded, %" PRId64 " rows in", t, a);
    else if (named == NAMED_NOT && !told.bOk && a != LOAD_HELD && !(bClosed && a == 0))
      snprintf(why, cap, "told failure without %s, which %s", t, a == 0 ? "is gone" : "holds rows");
    else if (told.bOk && bNext && n != 0)
      snprintf(why, cap, "the commit after the rollback put %s in", t);
    else if (named == NAMED_NOT && !told.bOk && bNext && namedNext != NAMED_DISCARDED && next.bOk && n != aFull[j])
      snprintf(why, cap, "the next commit told success, %s holds %" PRId64 " rows", t, n);
    else if (named == NAMED_NOT && !told.bOk && bNext && namedNext == NAMED_DISCARDED && n != 0 && n != LOAD_HELD)
      snprintf(why, cap, "the next commit told %s discarded, %" PRId64 " rows in", t, n);
  }
  if (*why) return;
  if (told.bOk && nPlainAfter != 0)
    snprintf(why, cap, "told rolled back, the plain row is in");
  else if (told.bOk && bNext && nPlainNext != 0)
    snprintf(why, cap, "the commit after the rollback put the plain row in");
  else if (!told.bOk && nPlainAfter != 0)
    snprintf(why, cap, "a failed rollback committed the plain row");
  else if (!told.bOk && !bUnknown && !bRan && !bClosed && bNext && next.bOk && nPlainNext != 1)
    snprintf(why, cap, "told failure, yet the next commit found the plain row rolled back");
}

#endif
