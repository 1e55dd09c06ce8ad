/*
 * Keeps a batch's failed rows in two ordered maps, single entries and ranges of rows not run, and
 * renders them as error texts on demand. A range may cover rows that have their own entry, and
 * then the entry wins. Walk merges both maps in row order, and counting, iteration and the errors
 * list are built on it. The list tallies its rows once at construction and formats the texts at
 * each ForEach, which needs the stack errors set beforehand.
 */
#include "quelmarksql/request/BatchRowErrors.h"

#include <algorithm>
#include <iterator>

#include "quelmarksql/base/Version.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {

namespace {

batchStatementError notRunEntry(std::uint32_t uRow) { return {529, 0, Rep1(M_004, uRow).Message()}; }

}  // namespace

// Ranges never overlap, so only the last one starting at or before uRow can hold it. With 5..9 and
// 20..30, row 12 finds 5..9 and fails on 12 <= 9.
bool BatchRowErrorMap::notRun(std::uint32_t uRow) const {
  auto it = m_notRun.upper_bound(uRow);
  if (it == m_notRun.begin()) return false;
  return uRow <= std::prev(it)->second;
}

// A row inside a not-run range is left as it is, so a later, less specific error can't override
// its 529.
void BatchRowErrorMap::SetIfAbsent(std::uint32_t uRow, batchStatementError e) {
  if (!notRun(uRow)) m_entries.try_emplace(uRow, std::move(e));
}

// Keeps the ranges disjoint and non-adjacent, which notRun and Walk rely on. With 5..9 stored,
// adding 10..15 leaves 5..15.
void BatchRowErrorMap::AddNotRun(std::uint32_t uFirst, std::uint32_t uLast) {
  if (uFirst > uLast) return;
  // Ranges that overlap or touch the new one merge with it.
  std::uint64_t first = uFirst, last = uLast;
  auto it = m_notRun.upper_bound(uFirst);
  if (it != m_notRun.begin()) {
    auto before = std::prev(it);
    // Widened to 64 bits, since a range ending at 0xFFFFFFFF would wrap to 0 here.
    if (std::uint64_t{before->second} + 1 >= first) {
      first = before->first;
      last = std::max<std::uint64_t>(last, before->second);
      it = before;
    }
  }
  while (it != m_notRun.end() && it->first <= last + 1) {
    last = std::max<std::uint64_t>(last, it->second);
    it = m_notRun.erase(it);
  }
  m_notRun[static_cast<std::uint32_t>(first)] = static_cast<std::uint32_t>(last);
}

std::uint32_t BatchRowErrorMap::FirstRow() const {
  if (m_entries.empty()) return m_notRun.empty() ? 0 : m_notRun.begin()->first;
  if (m_notRun.empty()) return m_entries.begin()->first;
  return std::min(m_entries.begin()->first, m_notRun.begin()->first);
}

std::uint32_t BatchRowErrorMap::LastRow() const {
  if (m_entries.empty()) return m_notRun.empty() ? 0 : m_notRun.rbegin()->second;
  if (m_notRun.empty()) return m_entries.rbegin()->first;
  return std::max(m_entries.rbegin()->first, m_notRun.rbegin()->second);
}

// Adding up the two maps would count a row twice when its entry lies inside a range; Walk reports
// it once.
std::uint64_t BatchRowErrorMap::Size() const {
  std::uint64_t n = 0;
  if (Empty()) return 0;
  Walk(
      FirstRow(), LastRow(), [&n](std::uint32_t, const batchStatementError&) { ++n; },
      [&n](std::uint32_t a, std::uint32_t b) { n += std::uint64_t{b} - a + 1; });
  return n;
}

std::optional<batchStatementError> BatchRowErrorMap::Find(std::uint32_t uRow) const {
  if (auto it = m_entries.find(uRow); it != m_entries.end()) return it->second;
  if (notRun(uRow)) return notRunEntry(uRow);
  return std::nullopt;
}

// For entries 5 and 10 and the range 3..8, a walk of 1..12 gives the span 3..4, entry 5, the span
// 6..8, then entry 10.
void BatchRowErrorMap::Walk(std::uint32_t uFirst, std::uint32_t uLast,
                            const std::function<void(std::uint32_t, const batchStatementError&)>& entry,
                            const std::function<void(std::uint32_t, std::uint32_t)>& notRunSpan) const {
  if (uFirst > uLast) return;
  auto e = m_entries.lower_bound(uFirst);
  const auto eEnd = m_entries.upper_bound(uLast);
  // The ranges that reach into uFirst..uLast.
  auto r = m_notRun.upper_bound(uFirst);
  // A range that starts before uFirst still counts when its end reaches into the walk; it is
  // clipped below.
  if (r != m_notRun.begin() && std::prev(r)->second >= uFirst) --r;
  for (; r != m_notRun.end() && r->first <= uLast; ++r) {
    const std::uint32_t a = std::max(r->first, uFirst), b = std::min(r->second, uLast);
    for (; e != eEnd && e->first < a; ++e) entry(e->first, e->second);
    // The range's rows: its entries, and the spans between them.
    std::uint64_t next = a;
    for (; e != eEnd && e->first <= b; ++e) {
      if (e->first > next) notRunSpan(static_cast<std::uint32_t>(next), e->first - 1);
      entry(e->first, e->second);
      // In 64 bits, an entry at row 0xFFFFFFFF moves `next` past b instead of back to 0.
      next = std::uint64_t{e->first} + 1;
    }
    if (next <= b) notRunSpan(static_cast<std::uint32_t>(next), b);
  }
  for (; e != eEnd; ++e) entry(e->first, e->second);
}

void BatchRowErrorMap::ForEach(std::uint32_t uFirst, std::uint32_t uLast,
                               const std::function<void(std::uint32_t, const batchStatementError&)>& each) const {
  Walk(uFirst, uLast, each, [&each](std::uint32_t a, std::uint32_t b) {
    // A 32-bit counter could never exceed b = 0xFFFFFFFF, and the loop would not end.
    for (std::uint64_t r = a; r <= b; ++r) each(static_cast<std::uint32_t>(r), notRunEntry(static_cast<std::uint32_t>(r)));
  });
}

BatchErrorsList::BatchErrorsList(SessionTag tag, std::uint64_t n, BatchRowErrorMap rows)
    : m_sVersion(GetVersionNumber()),
      m_uSession(tag.uSessionNumber),
      m_uLast(static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu))),
      m_rows(std::move(rows)) {
  // Every row of the map counts among the failed ones (all but 598); only
  // the batch's own rows are listed.
  if (m_rows.Empty()) return;
  m_rows.Walk(
      m_rows.FirstRow(), m_rows.LastRow(),
      [this](std::uint32_t uRow, const batchStatementError& be) {
        const Kind k = KindOf(be);
        m_nFailed += k != Unknown;
        // Rows outside 1..m_uLast have been counted as failed already but are not listed.
        if (uRow < 1 || uRow > m_uLast) return;
        ++m_nListed;
        // Walk goes upward, so the first row met of a kind is its lowest.
        if (!m_first[k]) m_first[k].emplace(uRow, be);
      },
      [this](std::uint32_t a, std::uint32_t b) {
        m_nFailed += std::uint64_t{b} - a + 1;
        // With m_uLast 6, a span 0..10 adds 11 failed rows but lists the six rows 1..6.
        const std::uint32_t a1 = std::max<std::uint32_t>(a, 1), b1 = std::min(b, m_uLast);
        if (a1 > b1) return;
        m_nListed += std::uint64_t{b1} - a1 + 1;
        if (!m_first[NotRun]) m_first[NotRun].emplace(a1, notRunEntry(a1));
      });
}

std::optional<std::pair<std::uint32_t, batchStatementError>> BatchErrorsList::First(Kind k) const {
  return m_first[k];
}

void BatchErrorsList::ForEach(const std::function<void(std::string_view)>& each) const {
  std::string_view asStack[kKinds];
  // Fetched once per kind, as its rows share the same stack lines.
  for (int k = 0; k < kKinds; ++k)
    if (m_aerrStack[k]) asStack[k] = stackLinesOf(m_aerrStack[k]);
  const SessionTag tag(0, m_uSession, nullptr, {});
  std::string text;
  m_rows.ForEach(1, m_uLast, [&](std::uint32_t uRow, const batchStatementError& be) {
    const Kind k = KindOf(be);
    if (k == Unknown) {
      text = driverErrorHead(m_sVersion, tag, Rep2(E_598, uRow, uRow));
    } else if (k == NotRun) {
      text = driverErrorHead(m_sVersion, tag, Rep5(E_529, m_nFailed, m_uLast, uRow, 529, be.m_sErrorMsg));
    } else {
      const std::string sMsg = Rep5(M_002, m_nFailed, m_uLast, uRow, be.m_uErrorCode, be.m_sErrorMsg).Message();
      text = databaseErrorHead(m_sVersion, tag, be.m_uErrorCode, be.m_uErrorInfo, sMsg);
    }
    text += asStack[k];
    // `text` is reused for the next row, so the callback must copy what it wants to keep.
    each(text);
  });
}

}  // namespace quelmarksql
