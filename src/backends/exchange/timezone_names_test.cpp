/*
 * Tests the lookups between Windows and IANA zone names, then the tables behind them. The lookup
 * tests use fixed examples; the table tests need the zone database of the date library, because
 * they compare zones by their UTC offsets and not by name. The last test holds the table against
 * CLDR's published mapping and is skipped where that file is not installed.
 */
#include "backends/exchange/timezone_names.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace corvane::exchange {
namespace {

TEST(WindowsZones, IanaNames) {
  // An empty want means that the name is refused. "GMT" and "EST" are zones in the IANA data but
  // have no "/", while "Nowhere/Atlantis" has one but is not in the database.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {" W. Europe Standard Time ", "Europe/Berlin"},
      {"Europe/Paris", "Europe/Paris"},
      {"Romance Standard Time", "Europe/Paris"},
      {"UTC", "Etc/UTC"},
      {"GMT", ""},
      {"EST", ""},
      {"Local", ""},
      {"", ""},
      {"Nowhere/Atlantis", ""},
      {"UTC-11", "Etc/GMT+11"},
      {"UTC+12", "Etc/GMT-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(iana_zone(c.name), c.want) << c.name;
}

TEST(WindowsZones, LoadZone) {
  auto tokyo = load_zone("Tokyo Standard Time");
  ASSERT_NE(tokyo.first, nullptr);
  EXPECT_EQ(tokyo.first.name(), "Asia/Tokyo");
  EXPECT_EQ(tokyo.second, "Asia/Tokyo");
  // The names fail in different ways, being empty, unknown, without a "/" or not in the database,
  // and yet must end in the same fallback.
  for (const char* n : {"", "Nowhere Standard Time", "GMT", "Nowhere/Atlantis"}) {
    auto z = load_zone(n);
    EXPECT_EQ(z.first, nullptr) << n;
    EXPECT_EQ(z.second, "Etc/UTC") << n;
  }
}

TEST(WindowsZones, NamesForWriting) {
  EXPECT_EQ(windows_name("Europe/Berlin"), "W. Europe Standard Time");
  EXPECT_EQ(windows_name("Etc/UTC"), "UTC");
  // An alias is not followed when writing: Vienna has no Windows name of its own and only leads to
  // Berlin through zone_alias.
  EXPECT_EQ(windows_name("Europe/Vienna"), "");
  EXPECT_EQ(zone_alias("Europe/Vienna"), "Europe/Berlin");
  EXPECT_EQ(zone_alias("Europe/Kyiv"), "Europe/Kiev");
  // Two rows share this zone, so either name is accepted and the test does not depend on their
  // order.
  std::string gmt2 = windows_name("Etc/GMT+2");
  EXPECT_TRUE(gmt2 == "UTC-02" || gmt2 == "Mid-Atlantic Standard Time") << gmt2;
}

TEST(WindowsZones, TableShape) {
  const auto& rows = windows_zone_rows();
  // The count has to be changed together with the table, as has the count of distinct zones at the
  // end, which is one lower for the shared Etc/GMT+2.
  EXPECT_EQ(rows.size(), 140u);
  std::set<std::string> windows, iana;
  for (const auto& [w, i] : rows) {
    EXPECT_TRUE(windows.insert(w).second) << "twice: " << w;
    iana.insert(i);
    // locate_zone throws for a name the database lacks, which also fails the test and ends the
    // loop at that row.
    EXPECT_NE(date::locate_zone(i), nullptr) << i;
    // Every IANA name of the table reads back to its Windows name, but for
    // the one shared by two rows.
    if (i != "Etc/GMT+2") {
      EXPECT_EQ(windows_name(i), w);
    }
  }
  EXPECT_EQ(iana.size(), 139u);
}

// UTC offsets of a zone on a few days through two years, to compare zones.
std::vector<long> offsets(const date::time_zone* z, int year = 2024) {
  // Samples lie fifteen days apart, from day 0 to day 720, which makes 49 values. Two zones whose
  // clocks change on different days between the same two samples therefore compare as equal.
  std::vector<long> out;
  for (int day = 0; day < 730; day += 15) {
    // Noon UTC keeps the sample away from the hours of the night in which many zones change their
    // clocks.
    auto t = date::sys_days{date::year{year} / 1 / 1} + date::days{day} + std::chrono::hours(12);
    // The offset is counted in seconds, so Berlin gives 3600 in winter and 7200 in summer.
    out.push_back(z->get_info(t).offset.count());
  }
  return out;
}

// The alias map is local to its source file and cannot be walked from here, so a new alias must be
// added to this list by hand to be tested.
TEST(WindowsZones, AliasesKeepTheOffsetsOfTheirTarget) {
  for (const char* alias : {"Asia/Kolkata",
                            "Asia/Kathmandu",
                            "Asia/Yangon",
                            "Europe/Kyiv",
                            "Europe/Helsinki",
                            "Europe/Riga",
                            "Europe/Tallinn",
                            "Europe/Vilnius",
                            "Europe/Sofia",
                            "America/Nuuk",
                            "America/Indiana/Indianapolis",
                            "America/Argentina/Buenos_Aires",
                            "UTC",
                            "Etc/GMT",
                            "GMT",
                            "Europe/Vienna",
                            "Europe/Zurich",
                            "Europe/Rome",
                            "Europe/Amsterdam",
                            "Europe/Stockholm",
                            "Europe/Oslo",
                            "Europe/Luxembourg",
                            "Europe/Brussels",
                            "Europe/Copenhagen",
                            "Europe/Madrid",
                            "Europe/Prague",
                            "Europe/Bratislava",
                            "Europe/Ljubljana",
                            "Europe/Belgrade",
                            "Europe/Zagreb",
                            "Europe/Sarajevo",
                            "Europe/Skopje",
                            "Europe/Dublin",
                            "Europe/Lisbon",
                            "Europe/Athens",
                            "America/Toronto",
                            "America/Detroit",
                            "America/Vancouver",
                            "America/Edmonton",
                            "America/Winnipeg",
                            "Asia/Hong_Kong",
                            "Asia/Kuala_Lumpur",
                            "Asia/Manila",
                            "Asia/Ho_Chi_Minh",
                            "Asia/Jakarta",
                            "Australia/Melbourne",
                            "Australia/Canberra"}) {
    std::string target = zone_alias(alias);
    // Stops the test here, since the checks below make no sense with an empty target.
    ASSERT_FALSE(target.empty()) << alias;
    EXPECT_FALSE(windows_name(target).empty()) << alias;
    // A name with a row of its own would be found directly, and its alias would never be needed.
    EXPECT_TRUE(windows_name(alias).empty()) << alias;
    EXPECT_EQ(offsets(date::locate_zone(alias)), offsets(date::locate_zone(target))) << alias << " -> " << target;
  }
}

// CLDR's windowsZones.xml (Debian unicode-cldr-core) is the published
// mapping: every Windows name of the table must name there the same zone
// (the same name, or a zone with the same offsets). Debian 12 ships CLDR 41
// (2022); Mexico and Kazakhstan changed their clocks after it, and the
// table follows Microsoft's later choice of zone, so offsets are compared
// over 2020 and 2021, when CLDR 41's zones still stood for the same clocks.
TEST(WindowsZones, AgreesWithCldr) {
  const std::filesystem::path file = "/usr/share/unicode/cldr/common/supplemental/windowsZones.xml";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "unicode-cldr-core is not installed";
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string xml = ss.str();
  std::map<std::string, std::string> cldr;
  // Each round takes one mapZone element up to its closing "/>" and goes on searching from there,
  // so no XML parser is needed; this relies on the elements having no content.
  for (size_t pos = 0; (pos = xml.find("<mapZone ", pos)) != std::string::npos;) {
    size_t end = xml.find("/>", pos);
    std::string tag = xml.substr(pos, end - pos);
    auto attr = [&](const std::string& a) {
      size_t i = tag.find(a + "=\"");
      if (i == std::string::npos) return std::string();
      // Skips the name, the equals sign and the opening quote: for "other" that is 5 + 2
      // characters, which leads to the first one of the value.
      i += a.size() + 2;
      return tag.substr(i, tag.find('"', i) - i);
    };
    // Territory 001 is the world, and its entry names the one default zone of a Windows name. The
    // entries of single countries may list several zones and are left out.
    if (attr("territory") == "001") cldr[attr("other")] = attr("type");
    pos = end;
  }
  // A file in another layout would leave the map nearly empty; this stops the test before it
  // reports every row as missing.
  ASSERT_GT(cldr.size(), 100u);
  // Windows names Microsoft retired from CLDR's list but still accepts.
  const std::set<std::string> retired = {"Mid-Atlantic Standard Time"};
  int compared = 0;
  for (const auto& [w, iana] : windows_zone_rows()) {
    auto it = cldr.find(w);
    if (it == cldr.end()) {
      EXPECT_TRUE(retired.count(w)) << w << " is not in CLDR";
      continue;
    }
    ++compared;
    // Equal names need no comparison of offsets.
    if (it->second == iana) continue;
    EXPECT_EQ(offsets(date::locate_zone(iana), 2020), offsets(date::locate_zone(it->second), 2020))
        << w << ": table " << iana << ", CLDR " << it->second;
  }
  EXPECT_GE(compared, 135);
}

}  // namespace
}  // namespace corvane::exchange
