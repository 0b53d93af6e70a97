// Country short codes of IPv4 addresses, from a data file whose path is the
// setting config::IpCountryDbPath.
//
// File layout (all numbers little-endian):
//   offset 0  4 bytes  magic "ZIPC"
//   offset 4  1 byte   version, 1
//   offset 5  4 bytes  record count n
//   offset 9  n records of 10 bytes: first address (u32), last address (u32),
//                      two-letter upper-case country code
// An address is a.b.c.d as the number a<<24 | b<<16 | c<<8 | d. Records are
// sorted by first address and do not overlap; the file is exactly 9 + 10n
// bytes. An address inside no record has the code "-".
// testdata/ip_country_fixture.py writes a small example.
//
// A `CountryDb` is immutable after opening: safe to share between threads.
// The node-wide handle is set during start-up and read without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace zelbsdk::utils {

inline const ::utils::Error kErrInvalidIpAddress{"Invalid IP address."};
inline const ::utils::Error kErrInvalidDatabaseFile{"Invalid database file."};
inline const ::utils::Error kErrNotCountryDatabase{"not a country database: bad magic or version"};

inline constexpr std::string_view kCountryUnknown = "-";

class CountryDb {
 public:
  // Reads the file. A file that cannot be read or lacks the header fails;
  // a damaged body opens, and every lookup then fails with
  // kErrInvalidDatabaseFile.
  static ::utils::Result<std::shared_ptr<const CountryDb>> Open(const std::string& path);
  static ::utils::Result<std::shared_ptr<const CountryDb>> FromBytes(std::string_view bytes);

  // The code of a dotted-quad IPv4 text; kErrInvalidIpAddress for any other
  // text, kErrInvalidDatabaseFile for a damaged body.
  ::utils::Result<std::string> CountryShort(std::string_view ip) const;

 private:
  struct Range {
    uint32_t first;
    uint32_t last;
    char code[2];
  };
  CountryDb() = default;
  bool intact_ = false;
  std::vector<Range> ranges_;
};

// Opens the file named by config::IpCountryDbPath as the node-wide database;
// an empty path leaves none. An open error is logged at error level and
// leaves none.
void OpenCountryDb();
void SetCountryDb(std::shared_ptr<const CountryDb> db);

// The country short code of ip for the proxy registration: the code, "-"
// when unlisted, the error's text when the lookup fails, and the empty text
// without a database.
std::string CountryCodeOf(std::string_view ip);

}  // namespace zelbsdk::utils
