/*
 * Runs the same checks on the plain and the synchronised list set through their common Set
 * interface, so both must behave alike. Covered are insertion order, exact byte comparison and the
 * independence of returned copies.
 */
#include "quelmarksql/base/Set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quelmarksql {
namespace {

std::vector<std::unique_ptr<Set>> BothKinds() {
  std::vector<std::unique_ptr<Set>> sets;
  sets.push_back(std::make_unique<ListSet>());
  sets.push_back(newSynchronizedListSet());
  return sets;
}

TEST(SetTest, InsertionOrderWithoutDuplicates) {
  for (auto& set : BothKinds()) {
    EXPECT_EQ(set->Len(), 0u);
    EXPECT_TRUE(set->ToSlice().empty());
    set->Add("a");
    set->Add("b");
    set->Add("a");
    set->Add("A");  // case matters
    set->Add("");
    set->Add("");
    // Seven lines up to here make six Add calls but four entries: a repeated "a" keeps its first
    // place, and the empty string is an ordinary member.
    EXPECT_EQ(set->ToSlice(), (std::vector<std::string>{"a", "b", "A", ""}));
    EXPECT_EQ(set->Len(), 4u);
    EXPECT_TRUE(set->Contains("A"));
    EXPECT_TRUE(set->Contains(""));
    EXPECT_FALSE(set->Contains("B"));
    EXPECT_FALSE(set->Contains("a "));
    // Byte-exact, embedded zero bytes included.
    set->Add(std::string("k\0x", 3));
    EXPECT_TRUE(set->Contains(std::string("k\0x", 3)));
    EXPECT_FALSE(set->Contains("k"));
  }
}

TEST(SetTest, ToSliceIsIndependentOfTheSet) {
  for (auto& set : BothKinds()) {
    set->Add("one");
    // Changes must not pass in either direction, neither from the copy to the set nor back.
    std::vector<std::string> copy = set->ToSlice();
    copy.push_back("two");
    copy[0] = "changed";
    EXPECT_EQ(set->ToSlice(), std::vector<std::string>{"one"});
    set->Add("three");
    EXPECT_EQ(copy.size(), 2u);
  }
}

}  // namespace
}  // namespace quelmarksql
