#include "zelbsdk/utils/ip_country.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include "rive2duraz/engine/log.h"
#include "zelbsdk/config/config.h"

namespace zelbsdk::utils {

namespace {

constexpr std::string_view kMagic = "ZIPC";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 9;
constexpr size_t kRecordSize = 10;

uint32_t ReadU32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

bool IsCodeLetter(char c) { return c >= 'A' && c <= 'Z'; }

// Lives for the process: lookups may still run while it exits.
std::atomic<std::shared_ptr<const CountryDb>>& NodeDb() {
  static auto* const db = new std::atomic<std::shared_ptr<const CountryDb>>();
  return *db;
}

}  // namespace

::utils::Result<std::shared_ptr<const CountryDb>> CountryDb::Open(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return ::utils::Fail("open " + path + ": cannot read the file");
  std::string bytes{std::istreambuf_iterator<char>(f), {}};
  if (f.bad()) return ::utils::Fail("read " + path + ": cannot read the file");
  return FromBytes(bytes);
}

::utils::Result<std::shared_ptr<const CountryDb>> CountryDb::FromBytes(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, 4) != kMagic || static_cast<uint8_t>(bytes[4]) != kVersion) {
    return ::utils::Fail(kErrNotCountryDatabase);
  }
  std::shared_ptr<CountryDb> db(new CountryDb());
  const uint64_t count = ReadU32(bytes, 5);
  if (bytes.size() != kHeaderSize + count * kRecordSize) return std::shared_ptr<const CountryDb>(db);
  db->ranges_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = kHeaderSize + i * kRecordSize;
    Range r{ReadU32(bytes, at), ReadU32(bytes, at + 4), {bytes[at + 8], bytes[at + 9]}};
    const bool ordered = r.first <= r.last && (db->ranges_.empty() || db->ranges_.back().last < r.first);
    if (!ordered || !IsCodeLetter(r.code[0]) || !IsCodeLetter(r.code[1])) {
      db->ranges_.clear();
      return std::shared_ptr<const CountryDb>(db);
    }
    db->ranges_.push_back(r);
  }
  db->intact_ = true;
  return std::shared_ptr<const CountryDb>(db);
}

::utils::Result<std::string> CountryDb::CountryShort(std::string_view ip) const {
  const std::string text(ip);
  in_addr addr{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &addr) != 1) return ::utils::Fail(kErrInvalidIpAddress);
  if (!intact_) return ::utils::Fail(kErrInvalidDatabaseFile);
  const uint32_t n = ntohl(addr.s_addr);
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), n,
                             [](uint32_t v, const Range& r) { return v < r.first; });
  if (it == ranges_.begin()) return std::string(kCountryUnknown);
  --it;
  if (n > it->last) return std::string(kCountryUnknown);
  return std::string(it->code, 2);
}

void OpenCountryDb() {
  if (config::IpCountryDbPath.empty()) {
    NodeDb().store(nullptr);
    return;
  }
  auto db = CountryDb::Open(config::IpCountryDbPath);
  if (!db) {
    rive2duraz::engine::Log().Error("{}", db.error().message());
    NodeDb().store(nullptr);
    return;
  }
  NodeDb().store(*db);
}

void SetCountryDb(std::shared_ptr<const CountryDb> db) { NodeDb().store(std::move(db)); }

std::string CountryCodeOf(std::string_view ip) {
  auto db = NodeDb().load();
  if (!db) return {};
  auto code = db->CountryShort(ip);
  return code ? *code : code.error().message();
}

}  // namespace zelbsdk::utils
