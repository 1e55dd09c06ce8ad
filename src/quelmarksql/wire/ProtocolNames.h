// Names of the protocol's numbered items, for log lines, messages and result
// metadata. Constant data: slot n holds the name of number n; slot 0 and some
// slots between are empty.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quelmarksql {

extern const std::span<const std::string_view> MESSAGE_KIND;   // 16 slots, message-header kinds
extern const std::span<const std::string_view> MESSAGE_CLASS;  // 3 slots, message-header classes
extern const std::span<const std::string_view> FLAVOR;         // 216 slots, parcel flavors
extern const std::span<const std::string_view> ACTIVITY;       // 251 slots, statement activity types
extern const std::span<const std::string_view> LAYOUT_TYPE;    // 6 slots, statement-information layouts
extern const std::span<const std::string_view> CONTENT_TYPE;   // 9 slots, statement-information contents

// The name of number n in its table; "unknown" when n lies outside the
// table or its slot is empty.
std::string_view messageKindName(std::int64_t n);
std::string_view messageClassName(std::int64_t n);
std::string_view flavorName(std::int64_t n);
std::string_view activityName(std::int64_t n);
std::string_view layoutTypeName(std::int64_t n);
std::string_view contentTypeName(std::int64_t n);

}  // namespace quelmarksql
