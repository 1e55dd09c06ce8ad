// The front doors' face of the driver core, values and the hosts' row format
// (quelmarksql/api/Values.h).
#include "quelmarksql/api/Values.h"

#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "quelmarksql/values/ValueParsers.h"

namespace quelmarksql::api {

// The qualified name is needed: unqualified, the call would find this function itself and recurse
// without end.
QuelmarkValue ParseQuelmarkValueNumber(std::string_view s) { return quelmarksql::ParseQuelmarkValueNumber(s); }

qm::dbi::Value ToDbiValue(const HostValue& v) { return dbiValueFromHost(v); }

// `v` is an lvalue inside the body, so it needs std::move again to reach the conversion as an
// rvalue.
qm::dbi::Value ToDbiValue(HostValue&& v) { return dbiValueFromHost(std::move(v)); }

// Moves the whole batch into one shared HostRowsObject, so a single argument value carries all its
// rows by reference; the caller's `rows` is left moved from.
qm::dbi::Value BatchArgument(HostBatchRows&& rows) {
  return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<HostRowsObject>(std::move(rows))));
}

HostValue FromDbiValue(const qm::dbi::Value& v) { return hostValueFromColumn(v); }

void SerializeRow(std::uint64_t uLog, std::vector<std::uint8_t>& paby, std::span<const HostValue> aoColumnValues,
                  bool bLittleEndian) {
  serializeRow(uLog, paby, aoColumnValues, bLittleEndian);
}

void SerializeLong(std::vector<std::uint8_t>& paby, std::int64_t n, bool bLittleEndian) {
  serializeLong(paby, n, bLittleEndian);
}

}  // namespace quelmarksql::api
