// Values at the database-interface boundary: host values from the layer's
// values (bind values) and the layer's values from typed values (rows).
#pragma once

#include <string>

#include "platform/dbi/Value.h"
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

}  // namespace quelmarksql
