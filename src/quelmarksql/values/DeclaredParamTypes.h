// Bind values of the parameter types declared in the request text: whether a
// host value fits the declared type, its conversion, and the checks of a
// typed value bound directly.
#pragma once

#include <cstdint>

#include "platform/Error.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/values/QuelmarkValue.h"

namespace quelmarksql {

// Whether the host value is of a kind the declared type accepts (errors 339,
// 340, 341, 573; 573 also for an integer outside the declared type's range).
qm::Error validateMappedValue(const BindContext& ctx, std::int64_t nParam, std::uint16_t uCookedDataType,
                              const HostValue& value);
// The QuelmarkValue of the declared type; parse failures stay in its m_err.
QuelmarkValue convertMappedValue(const BindContext& ctx, std::uint16_t uCookedDataType, std::uint16_t uIntervalDigits,
                                 std::uint64_t uByteCount, std::uint8_t uPrecision, std::uint8_t uScale,
                                 bindMetadata& bmd, const HostValue& value);
// Checks of a QuelmarkValue bound directly (errors 334 to 338); iParam from 0.
qm::Error validateQuelmarkValue(const BindContext& ctx, std::uint64_t iParam, const QuelmarkValue& value);

}  // namespace quelmarksql
