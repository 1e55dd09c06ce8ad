// The layout of a bulk load's rows: one field type per column, which the
// USING INSERT request names and every row of the load is written in. The
// first execution of a load sets it from its bound types; every later
// execution must fit it, since the rows already sent keep it.
//
// A null carries no type of its own in a load. In one execution a null
// takes the type of its column's values; across executions it takes the
// field type of its column. A column that holds nulls alone in the first
// execution gets the field type its column's values most likely come in, so
// that later executions bring them without a change of layout: the integer
// columns BIGINT, FLOAT columns FLOAT, DECIMAL and NUMBER columns NUMBER,
// byte columns VARBYTE, every other column VARCHAR. Such a field (a null
// field) takes later values of another type that it carries exactly, as the
// database would take them from their own field: integers of any width, and
// floating values and decimal numbers that are whole numbers, into an
// integer field; integers and decimal numbers into a FLOAT field (the
// nearest double); integers, decimal numbers and floating values (their
// shortest text, within NUMBER's range) into a NUMBER field; texts into a
// VARBYTE field as their bytes.
// A field set by values takes values of its own type alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/values/BindBlock.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/HostValue.h"

namespace quelmarksql {

// The converted values of one execution: its single row, or its batch.
class LoadExecutionValues {
 public:
  explicit LoadExecutionValues(std::vector<NamedValue>& aSingle) : m_pSingle(&aSingle) {}
  explicit LoadExecutionValues(NamedBatchRows& batch) : m_pBatch(&batch) {}
  std::size_t rows() const { return m_pBatch ? m_pBatch->size() : 1; }
  // Value c of row r (nullptr where a single row holds no typed value there).
  QuelmarkValue* at(std::size_t r, std::size_t c);
  // Whether column c holds a value that is not null.
  bool holdsValue(std::size_t c);

 private:
  std::vector<NamedValue>* m_pSingle = nullptr;
  NamedBatchRows* m_pBatch = nullptr;
};

// The field type of a column that holds nulls alone in a load's first
// execution, by the column's type (after the vector columns' patch).
std::uint16_t nullFieldType(const ColumnMetadata& md);

// The first execution of a load: each column that holds nulls alone gets
// its null field's type (its nulls retyped, its entry in abmd replaced);
// abNullFields says which columns those are.
void setNullFields(LoadExecutionValues& values, std::vector<bindMetadata>& abmd,
                   const std::vector<ColumnMetadata>& aColumns, std::vector<bool>& abNullFields);

// A column of a later execution whose values do not fit the load's field.
struct LayoutMismatch {
  std::size_t uColumn = 0;  // from 0
  std::uint16_t uBound = 0;
  std::uint16_t uField = 0;
};

// A later execution of a load fitted to its layout: nulls take their
// column's field type, values of another type go into a null field as it
// carries them, and abmd becomes the layout where a column was fitted. The
// first column that cannot fit is returned, and the values are left as they
// were from that column on.
std::optional<LayoutMismatch> fitLaterExecution(LoadExecutionValues& values, std::vector<bindMetadata>& abmd,
                                                const std::vector<bindMetadata>& aLayout,
                                                const std::vector<bool>& abNullFields);

// Whether a front door's planned bind block can be written in place for
// this execution of a load: every column's field as the block's own (for a
// first execution, aLayout empty: no column of nulls alone whose null field
// is not VARCHAR). Otherwise its rows are converted and fitted like any
// batch.
bool blockKeepsLayout(const BindBlockPlan& plan, const std::vector<bindMetadata>& aLayout,
                      const std::vector<ColumnMetadata>& aColumns);

}  // namespace quelmarksql
