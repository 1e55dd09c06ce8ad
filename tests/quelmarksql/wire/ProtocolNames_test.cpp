/*
 * Pins the tables that turn protocol numbers into names, and the lookup functions over them. The
 * first test fixes the length of each table and how many of its slots have a name; the second
 * fixes what a lookup returns for named slots, empty slots and numbers outside the table.
 */
#include "quelmarksql/wire/ProtocolNames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace quelmarksql {
namespace {

TEST(ProtocolNames, TablesHaveTheirSizesAndNamedSlots) {
  struct Table {
    const char* name;
    std::span<const std::string_view> slots;
    std::size_t size, named;
  };
  // The number is the index, so a lost or added entry would shift the names after it. The two
  // counts catch that: FLAVOR has 216 slots with 197 named, which leaves 19 empty.
  const Table tables[] = {
      {"MESSAGE_KIND", MESSAGE_KIND, 16, 15}, {"MESSAGE_CLASS", MESSAGE_CLASS, 3, 2},
      {"FLAVOR", FLAVOR, 216, 197},           {"ACTIVITY", ACTIVITY, 251, 238},
      {"LAYOUT_TYPE", LAYOUT_TYPE, 6, 5},     {"CONTENT_TYPE", CONTENT_TYPE, 9, 8},
  };
  for (const Table& t : tables) {
    EXPECT_EQ(t.slots.size(), t.size) << t.name;
    std::size_t named = 0;
    // Adds 1 for a name and 0 for an empty slot.
    for (std::string_view s : t.slots) named += !s.empty();
    EXPECT_EQ(named, t.named) << t.name;
    EXPECT_TRUE(t.slots[0].empty()) << t.name;
  }
}

TEST(ProtocolNames, LookupGivesUnknownForEmptyAndOutOfRangeSlots) {
  struct Case {
    std::string_view (*lookup)(std::int64_t);
    std::int64_t n;
    std::string_view want;
  };
  // 95 lies inside the flavor table but is empty, and 216 is the first number past its end; both
  // must read as unknown. The 64-bit maximum would become -1 if it were narrowed to 32 bits. Names
  // are compared exactly, odd spellings included.
  const Case cases[] = {
      {flavorName, 0, "unknown"},
      {flavorName, 95, "unknown"},
      {flavorName, 124, "unknown"},
      {flavorName, 187, "unknown"},
      {flavorName, 216, "unknown"},
      {flavorName, 228, "unknown"},
      {flavorName, -1, "unknown"},
      {flavorName, std::numeric_limits<std::int64_t>::max(), "unknown"},
      {flavorName, 1, "PCLREQUEST"},
      {flavorName, 65, "PCLHUTIDx"},
      {flavorName, 66, "PCLHUTIDxRsp"},
      {flavorName, 90, "PCLHUTCKDMPDONE"},
      {flavorName, 100, "PCLASSIGN"},
      {flavorName, 147, "PCLMUTIPARTRUNSTARTUP"},
      {flavorName, 176, "PCLELICTDATABYNAME"},
      {flavorName, 186, "PCLAUTHINFOEON"},
      {flavorName, 189, "PCLCLIENTATTRIBUTES"},
      {flavorName, 215, "PCLINLINELOBRESPONSE"},
      {activityName, 1, "Select"},
      {activityName, 4, "Update...Retrieving"},
      {activityName, 72, "unknown"},
      {activityName, 203, "unknown"},
      {activityName, 212, "unknown"},
      {activityName, 234, "Grant Map "},
      {activityName, 250, "Execute Function"},
      {activityName, 251, "unknown"},
      {activityName, 300, "unknown"},
      {messageKindName, 3, "Connect"},
      {messageKindName, 15, "MessageReceived"},
      {messageKindName, 16, "unknown"},
      {messageKindName, 0, "unknown"},
      {messageClassName, 2, "Response"},
      {messageClassName, 3, "unknown"},
      {layoutTypeName, 5, "StructContent"},
      {layoutTypeName, 6, "unknown"},
      {contentTypeName, 8, "ParamValue"},
      {contentTypeName, 9, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lookup(c.n), c.want) << c.n;
  }
  // The name ends in a blank, which makes ten characters.
  EXPECT_EQ(activityName(234).size(), 10u);
}

}  // namespace
}  // namespace quelmarksql
