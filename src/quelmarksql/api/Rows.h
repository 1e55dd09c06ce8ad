// The front doors' face of the driver core: the driver's rows object of a
// request, by rows handle.
//
// A front door runs a request through the database-interface layer with the
// rows handle N beside its text (RequestExtrasArgument, the query's last
// argument; the directive "{fn quelmark_rows_handle(N)}" in front of the
// text does the same); the driver files the request's rows object under N.
// RowsFromHandle fetches it back:
// the front door reads the result's summary, the closed and POSIXlt flags,
// gives up the server's spool before a close, and may fetch rows through the
// fast path below instead of the cursor's values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/dbi/Pool.h"  // ColumnType
#include "platform/dbi/Value.h"
#include "quelmarksql/values/BindBlock.h"  // BindBlockPlan

namespace qm::dbi {
class Rows;
}

namespace quelmarksql::api {

// What a front door reads of the current result's metadata.
struct ResultSummary {
  std::uint64_t M_uActivityCount = 0;  // rows affected or returned
  std::uint16_t M_uActivityType = 0;
  std::string M_sActivityName;         // "unknown" where the table has no name
  std::uint64_t M_uParamCount = 0;     // parameters the statement declares
  std::uint32_t M_uRequestNumber = 0;  // for log lines
  std::uint32_t M_uStatementNumber = 0;
};

// What a front door reads of one result column's metadata besides what the
// row cursor's column types tell: its names, where it comes from, and a few
// traits.
struct ColumnSummary {
  std::string M_sName;          // the column's name
  std::string M_sTitle;         // its title, possibly empty
  std::string M_sAsClauseName;  // the name of its AS clause, possibly empty
  std::string M_sDatabaseName;  // the database of its table
  std::string M_sObjectName;    // its table (or other object)
  std::string M_sCatalogName;
  bool M_bSigned = false;
  bool M_bIdentityColumn = false;
  bool M_bCaseSensitive = false;
  std::uint64_t M_uMaxCharacterCount = 0;
};

// The fetch road's fast path: the rows of the driver's own rows object
// written from its records straight into the binary row format of the
// generic, Node.js and R hosts, without a value object per column.
class HostRowWriter {
 public:
  // One step of the cursor's driver rows object `rows`, as
  // qm::dbi::Cursor::NextWith hands it, with the row appended to paby (its
  // values, then "Z"; little-endian for R): exactly the bytes the general
  // road writes for the values Next hands. The step's outcome goes to err:
  // nil for a row, qm::ErrEndOfData() at the end of the result, else Next's
  // error. False (nothing done) when `rows` is not this writer's own object.
  virtual bool AppendNextRow(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::uint64_t uLog,
                             bool bLittleEndian, qm::Error& err) = 0;
  // The same step with the row left where the writer made it: on a row, row
  // views its bytes (the same bytes AppendNextRow appends), either in the
  // writer's own storage, valid until its next step, or at the end of paby,
  // which the writer may have appended to. A caller copies them out before
  // the cursor's lock is let go.
  virtual bool NextRow(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::span<const std::uint8_t>& row,
                       std::uint64_t uLog, bool bLittleEndian, qm::Error& err) {
    const std::size_t nStart = paby.size();
    if (!AppendNextRow(rows, paby, uLog, bLittleEndian, err)) return false;
    row = err ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(paby).subspan(nStart);
    return true;
  }
  // Whether the row cursor hands typed values (the request did not turn
  // them off, nor exports its rows to files): each value AppendNextRow
  // writes is then the host form of the typed value Next hands. Fixed for
  // the life of the rows object.
  virtual bool WritesTypedValues() const = 0;

 protected:
  ~HostRowWriter() = default;
};

// The driver's rows object of one request. Thread-safe as far as the row
// cursor that owns it serialises its steps.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  // Whether the rows object's close has run.
  virtual bool IsClosed() const = 0;
  // Marks the server's spool as freed: a later close sends no cancel parcel.
  virtual void AvoidFreeingSpool() = 0;
  // The request's POSIXlt flag.
  virtual bool ResultPOSIXlt() const = 0;
  // A snapshot of the current result; never fails, also after the close.
  virtual ResultSummary GetResultMetadata() const = 0;
  // One entry per column of the current result, in column order (a
  // snapshot, like GetResultMetadata).
  virtual std::vector<ColumnSummary> GetColumnMetadata() const { return {}; }
  // The current result's column types as the row cursor's ColumnTypes
  // gives them, also after the close: the cursor closes itself at the end
  // of its last result, and refuses column queries from then on, while the
  // result stays the current one until its rows handle is closed. Only
  // while no step of the cursor runs (once it is closed); none where the
  // rows cannot tell.
  virtual std::optional<std::vector<qm::dbi::ColumnType>> ColumnTypesAfterClose() const { return std::nullopt; }
  // The fast path, where these rows have one (the driver's own do); it
  // lives as long as this object.
  virtual HostRowWriter* HostRows() { return nullptr; }
  // err (a failure the rows report after their request returned, say that
  // they were closed with their connection) followed by what the request
  // did that no failure takes back: the bulk loads it committed, named so
  // that nobody loads their rows again. err itself when there are none.
  virtual qm::Error WithCommittedLoads(qm::Error err) const { return err; }
  // What a request that did its work and committed its transaction tells
  // beside its result when its front door asked for that
  // (RequestExtrasArgument's bResultWithCommitNotices): the notices of the
  // bulk loads discarded before its commit, led by the note that it
  // committed (CommittedWithNotices answers true). Nil for any other.
  virtual qm::Error CommitNotices() const { return {}; }
};

using quelmarksql::BindBlockPlan;

// The last argument of a front door's query: the rows handle under which
// the driver files the request's rows object, and, where the request's
// values are a host bind-value block that PlanBindBlock took (pPlan its
// plan, else null), the block itself, read in place: the block and the plan
// must stay unchanged until the query returns. The driver takes the
// argument off before it numbers the values. bResultWithCommitNotices: a
// request that committed with notices of discarded bulk loads answers
// with its rows, the notices kept with them (DriverRows::CommitNotices),
// instead of failing with the notices.
qm::dbi::Value RequestExtrasArgument(std::uint64_t uRowsHandle, std::span<const std::uint8_t> abyBindBlock,
                                     bool bLittleEndian, const BindBlockPlan* pPlan,
                                     bool bResultWithCommitNotices = false);

// Checks and measures a host bind-value block (the generic, Node.js and R
// hosts' tagged form; little-endian for R) in one scan of its tags, for the
// road that writes its data parcels straight from the block: true for a
// plain batch of two rows or more (integers, floats, texts and byte strings
// short enough to stay inline, each column of one kind apart from its
// nulls). Such a block reads as the general road reads it. False for
// anything else, which the front door reads itself. plan keeps its room
// from one call to the next. Once `stop` has ended the scan ends early
// (false): the request it was for will not start.
bool PlanBindBlock(std::span<const std::uint8_t> aby, bool bLittleEndian, BindBlockPlan& plan,
                   const qm::ContextPtr& stop = nullptr);

// The rows object the driver filed under the rows handle; none when absent.
// With log bit 1 it writes its trace lines.
std::shared_ptr<DriverRows> RowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle);

}  // namespace quelmarksql::api
