// Values at the database-interface boundary: host values from the layer's
// values (bind values) and the layer's values from typed values (rows).
#pragma once

#include <string>

#include "platform/dbi/Value.h"
#include "quelmarksql/values/BindBlock.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/values/QuelmarkValue.h"

namespace quelmarksql {

HostValue hostValueFromDbi(const qm::dbi::Value& v);
qm::dbi::Value dbiValueFromQuelmark(const QuelmarkValue& v, bool bAsObject);
// The typed value wrapped as a driver object: what Next hands out when
// quelmark values are on, and what bind values may carry (the binding layer
// uses the same class).
class QuelmarkValueObject : public qm::dbi::ValueObject {
 public:
  explicit QuelmarkValueObject(QuelmarkValue v) : m_value(std::move(v)) {}
  std::string TypeName() const override { return "QuelmarkValue"; }
  std::string String() const override { return m_value.String(); }
  const QuelmarkValue& value() const { return m_value; }

 private:
  QuelmarkValue m_value;
};

// A batch of host rows handed to the driver whole (BatchArgument): the
// statement takes the rows as they are when it alone holds them, else it
// copies them. Its type name is the layer's batch's.
class HostRowsObject : public qm::dbi::ValueObject {
 public:
  explicit HostRowsObject(HostBatchRows rows) : m_rows(std::move(rows)) {}
  std::string TypeName() const override { return "batch"; }
  std::string String() const override;
  const HostBatchRows& rows() const { return m_rows; }
  HostBatchRows take() { return std::move(m_rows); }

 private:
  HostBatchRows m_rows;
};

// What a front door hands the driver beside a request's text, as the last
// argument of its query: the rows handle under which the request's rows
// object is filed (what the directive "{fn quelmark_rows_handle(N)}" in
// front of the text did, which still works and comes after it), and the
// request's bind values as a host bind-value block that planBindBlock took
// (read in place: the block and the plan are the caller's, valid during the
// call only); and whether a request that committed with notices of
// discarded bulk loads answers with its rows and keeps the notices with
// them. The statement takes it off the arguments.
class RequestExtrasObject : public qm::dbi::ValueObject {
 public:
  RequestExtrasObject(std::uint64_t uRowsHandle, BindBlockView block, const BindBlockPlan* pPlan,
                      bool bResultWithCommitNotices = false)
      : m_uRowsHandle(uRowsHandle),
        m_block(block),
        m_pPlan(pPlan),
        m_bResultWithCommitNotices(bResultWithCommitNotices) {}
  std::string TypeName() const override { return "request extras"; }
  std::string String() const override;
  std::uint64_t rowsHandle() const { return m_uRowsHandle; }
  // The bind block and its plan; no plan when the values came as arguments.
  const BindBlockView& block() const { return m_block; }
  const BindBlockPlan* plan() const { return m_pPlan; }
  bool resultWithCommitNotices() const { return m_bResultWithCommitNotices; }

 private:
  std::uint64_t m_uRowsHandle = 0;
  BindBlockView m_block;
  const BindBlockPlan* m_pPlan = nullptr;
  bool m_bResultWithCommitNotices = false;
};

// The extras of a query's arguments (its last argument), or none.
std::shared_ptr<const RequestExtrasObject> requestExtrasOf(const std::vector<qm::dbi::NamedValue>& args);

}  // namespace quelmarksql
