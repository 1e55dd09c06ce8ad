// What the binding layer uses of the driver's request layer: the rows object
// the driver files under a rows handle (activity summary, closed flag,
// spool release, POSIXlt flag), and the conversion between the bindings'
// host values and the values of the database-interface layer (typed values
// travel as driver objects).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbi/Driver.h"
#include "platform/dbi/Value.h"
#include "quelmarksql/api/Rows.h"  // ColumnSummary
#include "quelmarksql/values/HostValue.h"

namespace hubwire {

// The activity part of a result's metadata.
struct ResultSummary {
  std::uint64_t uActivityCount = 0;
  std::uint16_t uActivityType = 0;
  std::string sActivityName;
};

class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual bool IsClosed() const = 0;
  virtual void AvoidFreeingSpool() = 0;
  virtual bool ResultPOSIXlt() const = 0;
  virtual ResultSummary GetResultMetadata() const = 0;
  // One entry per column of the current result, in column order.
  virtual std::vector<quelmarksql::api::ColumnSummary> GetColumnMetadata() const { return {}; }

  // ---- the fused fetch (rows from the driver's records into the hw row format) ----
  // True when appendNextHwRow may handle the cursor's rows.
  virtual bool HasFusedFetch() const { return false; }
  // One step of the cursor's driver rows object `rows` (as
  // qm::dbi::Cursor::NextWith hands it) with its row appended to paby in the
  // hw row format: the bytes serializeRow writes for the values Next hands,
  // the step's outcome in err (ErrEndOfData() at the end, or Next's error).
  // False (nothing done) when `rows` is not this face's own object.
  virtual bool appendNextHwRow(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::uint64_t uLog,
                               bool bLittleEndian, qm::Error& err) {
    (void)rows, (void)paby, (void)uLog, (void)bLittleEndian, (void)err;
    return false;
  }
};

// The driver's rows object filed under the rows handle; none when absent.
std::shared_ptr<DriverRows> driverRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle);

// The driver's own rows table is the default; a finder set here replaces it
// (tests with a driver of their own). Returns the old one.
using DriverRowsFinder = std::function<std::shared_ptr<DriverRows>(std::uint64_t, std::uint64_t)>;
DriverRowsFinder setDriverRowsFinder(DriverRowsFinder finder);

// Bind values into the layer: null, integers, double, text, bytes, typed
// values (as the driver's QuelmarkValueObject) and batches of rows.
qm::dbi::Value toDbiValue(const quelmarksql::HostValue& v);
// The same from a value the caller gives up: texts are moved and a batch
// nobody else holds is taken row by row, each row released once converted.
qm::dbi::Value toDbiValue(quelmarksql::HostValue&& v);
// Column values out of the layer: typed values and the native kinds the
// row writers take; other kinds become refused host kinds by name.
quelmarksql::HostValue fromDbiValue(const qm::dbi::Value& v);

}  // namespace hubwire
