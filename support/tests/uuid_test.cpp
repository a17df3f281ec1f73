/*
 * Generates 64 version-4 UUIDs and checks each one's lowercase hyphenated 36-character layout, its
 * version and variant digits, and that no two of them are the same.
 */
#include "kavro/support/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kavro::support {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenatedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      // The hyphens split the hex digits into groups of 8-4-4-4-12.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-') << id;
      } else {
        EXPECT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                                    // version
    // The variant digit must have its top two bits equal to 10, which means 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
    seen.insert(id);
  }
  // Any duplicate would leave the set smaller than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kavro::support
