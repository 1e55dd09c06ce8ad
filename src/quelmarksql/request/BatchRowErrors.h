// The rows of a batch that are not known to be in, and the errors list the
// get-errors directive reads back for them.
//
// A batch ended early (a cancel, request_timeout, a lost line) names every
// row after the point where it ended as not run (529). Those rows are kept
// as ranges, not one entry each, and their texts are made only when the
// list is read: a batch of a million rows cancelled at its start returns at
// once and keeps a few entries, instead of building a million error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/errors/RowErrorList.h"

namespace quelmarksql {

// One failed row of a batch.
struct batchStatementError {
  std::uint16_t m_uErrorCode = 0;  // the server's code, or 529 for a row never executed
  std::uint16_t m_uErrorInfo = 0;
  std::string m_sErrorMsg;
};

// The failed rows of a batch by one-based row number: the database's errors
// and the rows of unknown outcome (598) one by one, and the rows not run
// (529) as ranges that stand for each of their rows without an entry of its
// own.
class BatchRowErrorMap {
 public:
  // The row's own entry, replacing what it had.
  void Set(std::uint32_t uRow, batchStatementError e) { m_entries[uRow] = std::move(e); }
  // The row's own entry unless the row has one or is named not run.
  void SetIfAbsent(std::uint32_t uRow, batchStatementError e);
  // Rows uFirst..uLast that have no entry are not run.
  void AddNotRun(std::uint32_t uFirst, std::uint32_t uLast);

  bool Empty() const { return m_entries.empty() && m_notRun.empty(); }
  // The first and the last row named (0 when none).
  std::uint32_t FirstRow() const;
  std::uint32_t LastRow() const;
  // The rows named.
  std::uint64_t Size() const;
  // The row's entry: its own, or for a row not run code 529 with the text
  // of M_004 ("... The statement <row> was not executed.").
  std::optional<batchStatementError> Find(std::uint32_t uRow) const;
  // Each row named in uFirst..uLast, in order, with its entry as Find gives it.
  void ForEach(std::uint32_t uFirst, std::uint32_t uLast,
               const std::function<void(std::uint32_t, const batchStatementError&)>& each) const;
  // The same walk without making the entries of rows not run: `entry` for
  // each row with its own entry, `notRun` for each span of rows not run
  // between them (first and last row), in row order.
  void Walk(std::uint32_t uFirst, std::uint32_t uLast,
            const std::function<void(std::uint32_t, const batchStatementError&)>& entry,
            const std::function<void(std::uint32_t, std::uint32_t)>& notRun) const;

 private:
  bool notRun(std::uint32_t uRow) const;

  std::map<std::uint32_t, batchStatementError> m_entries;
  std::map<std::uint32_t, std::uint32_t> m_notRun;  // first row -> last row; apart, in order
};

// The errors list of a batch of n rows: for each row of 1..n named in its
// map, in order, the text of its error: 598 for a row whose outcome nobody
// told, 529 for a row that did not run, else the database's error that
// refused it (M_002), each counting the failed rows (all but 598) of the
// whole map. The texts name the driver version and the session number of
// the batch's end and carry the stack lines of the error of their kind that
// the batch made where it ended (SetStackFrom): every row's error of a kind
// was made at that one place, so its stack lines are the same for each.
class BatchErrorsList final : public RowErrorList::Source {
 public:
  enum Kind { Unknown, NotRun, Refused, kKinds };

  BatchErrorsList(SessionTag tag, std::uint64_t n, BatchRowErrorMap rows);
  // The first row of the list of a kind and its entry (none when no row is of it).
  std::optional<std::pair<std::uint32_t, batchStatementError>> First(Kind k) const;
  std::uint64_t Failed() const { return m_nFailed; }
  void SetStackFrom(Kind k, qm::Error err) { m_aerrStack[k] = std::move(err); }

  std::size_t Size() const override { return m_nListed; }
  void ForEach(const std::function<void(std::string_view)>& each) const override;

  static Kind KindOf(const batchStatementError& be) {
    return be.m_uErrorCode == 598 ? Unknown : be.m_uErrorCode == 529 ? NotRun : Refused;
  }

 private:
  const std::string m_sVersion;
  const std::uint32_t m_uSession;
  const std::uint32_t m_uLast;  // the batch's last row (n)
  const BatchRowErrorMap m_rows;
  std::uint64_t m_nFailed = 0;
  std::size_t m_nListed = 0;
  std::optional<std::pair<std::uint32_t, batchStatementError>> m_first[kKinds];
  qm::Error m_aerrStack[kKinds];
};

}  // namespace quelmarksql
