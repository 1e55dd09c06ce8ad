// Host values into the database-interface layer's values (bind values).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quelmarksql/request/HostRowFormat.h"
#include "platform/Format.h"

namespace quelmarksql {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string textOf(const qm::dbi::Value& v) {
  if (const auto* b = v.Get<std::shared_ptr<qm::dbi::Batch>>()) {
    std::string s = "[";
    for (const auto& row : **b) {
      s += "(";
      for (const auto& x : row) s += textOf(x) + ";";
      s += ")";
    }
    return s + "]";
  }
  return v.TypeName() + ":" + qm::Sprintf("%v", v);
}

// A value the caller gives up converts as the same value read in place;
// a batch nobody else holds is taken over, one the caller holds is copied.
TEST(DbiValueFromHost, GivenUpValuesConvertAsReadOnes) {
  const std::string longText(100, 'q');
  const HostBatchRows rows = {
      {std::int32_t{1}, std::string("a"), longText, Bytes{1, 2}, HostValue()},
      {std::int64_t{-7}, 2.5, std::string(), HostNullString{"n", true}, std::int8_t{3}}};
  const std::vector<HostValue> singles = {HostValue(longText), HostValue(std::int16_t{9}), HostValue(),
                                          HostValue(Bytes{5}), HostValue::Other("bool")};
  for (const HostValue& v : singles) {
    HostValue given = v;
    EXPECT_EQ(textOf(dbiValueFromHost(std::move(given))), textOf(dbiValueFromHost(v)));
  }

  const HostValue held = HostValue::Batch(rows);
  HostValue alias = held;  // shares the rows
  const std::string want = textOf(dbiValueFromHost(held));
  EXPECT_EQ(textOf(dbiValueFromHost(std::move(alias))), want);
  EXPECT_EQ(held.get<HostBatch>()->rows->size(), 2u) << "held rows are left alone";
  EXPECT_EQ(*held.get<HostBatch>()->rows->at(0)[2].get<std::string>(), longText);

  auto own = std::make_shared<HostBatchRows>(rows);
  std::weak_ptr<HostBatchRows> watch = own;
  HostValue given(HostBatch{std::move(own)});
  EXPECT_EQ(textOf(dbiValueFromHost(std::move(given))), want);
  EXPECT_TRUE(watch.expired()) << "rows given up are not kept";
}

}  // namespace
}  // namespace quelmarksql
