#include "zelbsdk/utils/ip_country.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/log_capture.h"
#include "zelbsdk/config/config.h"

namespace zelbsdk::utils {
namespace {

// testdata/ip_country_fixture.py
std::string Fixture(const char* name) { return std::string(ZELB_SOURCE_DIR) + "/src/zelbsdk/utils/testdata/" + name; }

TEST(CountryLookup, RowsOnTheFixture) {
  auto db = CountryDb::Open(Fixture("ip_country.bin"));
  ASSERT_TRUE(db) << db.error();
  struct Case {
    const char* ip;
    std::string want;  // code, or the error's text
  } cases[] = {
      {"1.0.0.0", "AU"},
      {"1.0.0.255", "AU"},
      {"8.8.8.8", "US"},
      {"223.255.255.255", "CN"},
      {"1.0.1.0", "-"},
      {"0.255.255.255", "-"},
      {"9.9.9.9", "-"},
      {"", "Invalid IP address."},
      {"1.2.3", "Invalid IP address."},
      {"256.1.1.1", "Invalid IP address."},
      {"01.0.0.1", "Invalid IP address."},
      {" 8.8.8.8", "Invalid IP address."},
      {"::1", "Invalid IP address."},
      {"example.com", "Invalid IP address."},
  };
  for (const auto& c : cases) {
    auto got = (*db)->CountryShort(c.ip);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.ip;
  }
  EXPECT_EQ((*db)->CountryShort("").error(), kErrInvalidIpAddress);
}

TEST(CountryLookup, DamagedBodyFailsEveryLookup) {
  auto db = CountryDb::Open(Fixture("ip_country_damaged.bin"));
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->CountryShort("8.8.8.8").error(), kErrInvalidDatabaseFile);
  EXPECT_EQ((*db)->CountryShort("x").error(), kErrInvalidIpAddress);
  // Overlapping ranges and codes that are not two capitals are damage too.
  const std::string header("ZIPC\x01\x02\x00\x00\x00", 9);
  const std::string overlap = header + std::string("\x00\x00\x00\x01\x10\x00\x00\x01" "AU", 10) +
                              std::string("\x05\x00\x00\x01\x20\x00\x00\x01" "US", 10);
  EXPECT_EQ((*CountryDb::FromBytes(overlap))->CountryShort("1.0.0.7").error(), kErrInvalidDatabaseFile);
  const std::string lower = std::string("ZIPC\x01\x01\x00\x00\x00", 9) + std::string("\x00\x00\x00\x01\x10\x00\x00\x01" "au", 10);
  EXPECT_EQ((*CountryDb::FromBytes(lower))->CountryShort("1.0.0.7").error(), kErrInvalidDatabaseFile);
  EXPECT_EQ(CountryDb::FromBytes("ZIPD\x01\x00\x00\x00\x00").error(), kErrNotCountryDatabase);
  EXPECT_FALSE(CountryDb::FromBytes("ZIPC"));
}

TEST(CountryLookup, NodeWideHandleFollowsTheSetting) {
  rive2duraz::engine::testing::LogCapture log;
  struct Case {
    std::string path;
    std::string want_for_8888;
    std::string want_for_empty;
  } cases[] = {
      {Fixture("ip_country.bin"), "US", "Invalid IP address."},
      {Fixture("ip_country_damaged.bin"), "Invalid database file.", "Invalid IP address."},
      {"", "", ""},
      {Fixture("no_such_file.bin"), "", ""},
  };
  for (const auto& c : cases) {
    config::IpCountryDbPath = c.path;
    OpenCountryDb();
    EXPECT_EQ(CountryCodeOf("8.8.8.8"), c.want_for_8888) << c.path;
    EXPECT_EQ(CountryCodeOf(""), c.want_for_empty) << c.path;
  }
  EXPECT_EQ(log.Count("no_such_file.bin"), 1);
  config::IpCountryDbPath.clear();
  SetCountryDb(nullptr);
}

}  // namespace
}  // namespace zelbsdk::utils
