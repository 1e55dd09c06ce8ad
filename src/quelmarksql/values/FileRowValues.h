// The values of one segment of a data file, made ready to be sent as one
// batch: one bindMetadata per column, unified over the segment's rows, with
// large values replaced by deferred large objects and the columns that hold
// one switched to the deferred type throughout.
//
// Text files (CSV, JSON, JSON lines) hold VARCHAR texts and nulls: a text of
// more than 32000 bytes is deferred (420). Parquet files hold typed values:
// a VARCHAR of more than 32000 bytes is deferred to 420, a VARBYTE of more
// than 64000 bytes to 404, and the request's declared parameter types are
// applied to the values first.
#pragma once

#include <vector>

#include "platform/Error.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/HostValue.h"

namespace quelmarksql {

// The rows are changed in place; abmd gets one entry per column (also when
// an error is returned: the entries as far as they got). Errors: 344 (text)
// or 342 (Parquet) for more than 65535 values per row, the errors of the
// declared types' checks, and E_347 when a value cannot be deferred.
qm::Error validateTextFileValues(const BindContext& ctx, NamedBatchRows& rows, std::vector<bindMetadata>& abmd);
qm::Error validateParquetFileValues(const BindContext& ctx, NamedBatchRows& rows, std::vector<bindMetadata>& abmd);

}  // namespace quelmarksql
