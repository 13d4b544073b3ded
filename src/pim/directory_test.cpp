/*
 * Runs directory_match_rank over a table of queries and entries, covering prefixes, separators,
 * accented letters and letter case.
 */
#include <gtest/gtest.h>

#include "pim/records.h"

namespace corvane::pim {
namespace {

TEST(PimDirectoryMatchRank, Table) {
  // An e-mail match ranks with a word match, not with the start of the name: "a.sm" gives 1
  // through the address, while "mith" gives 2 because it lies inside a word.
  struct Case {
    std::string query;
    DirectoryEntry entry;
    int want;
  } cases[] = {
      {"ann", {"Ann Smith", "a.smith@example.org"}, 0},
      {"smi", {"Ann Smith", "a.smith@example.org"}, 1},
      {"a.sm", {"Ann Smith", "a.smith@example.org"}, 1},
      {"mith", {"Ann Smith", "a.smith@example.org"}, 2},
      {"", {"Ann Smith", "a.smith@example.org"}, 0},
      {"müll", {"Dr. Hans Müller", "hm@example.org"}, 1},
      {"éli", {"Élise Durand", "ed@example.org"}, 0},
      {"durand", {"Élise-Durand", "ed@example.org"}, 1},
      {"2", {"Team 2nd floor", "t@example.org"}, 1},
      {"ann s", {"Dr. Ann Smith", "as@example.org"}, 2},  // words never hold the separator
      {"ann s", {"Ann Smith", "as@example.org"}, 0},
      {"Ann", {"Ann Smith", "as@example.org"}, 2},  // the query is compared as given
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory_match_rank(c.query, c.entry), c.want) << c.query << " / " << c.entry.name;
  }
}

}  // namespace
}  // namespace corvane::pim
