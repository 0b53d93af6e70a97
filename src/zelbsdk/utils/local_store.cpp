/*
 * Keeps one process-wide record of the opened stores and of the one in use. `Init` opens a store
 * or selects an earlier one, and the accessors read the record under the same mutex. The
 * connection-version functions reach the store through `LocalDb`, so they work on the directory
 * `Init` chose last.
 */
#include "zelbsdk/utils/local_store.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "rive2duraz/engine/log.h"

namespace zelbsdk::utils {
namespace {

using rive2duraz::engine::Log;

struct LocalStoreState {
  // Serialises Init and guards every field below.
  std::mutex lockLedis;
  std::shared_ptr<::utils::ledis::LedisDB> db;
  std::string dbDir;
  std::vector<Ledis> dbList;
};

LocalStoreState& State() {
  static auto* const state = new LocalStoreState;  // lives for the process
  return *state;
}

}  // namespace

void Init(const std::string& dir) {
  auto& s = State();
  std::lock_guard lock(s.lockLedis);
  std::string path = (std::filesystem::path(dir) / kLocalStoreDirName).string();
  for (const auto& l : s.dbList) {
    if (l.Path == path) {
      // Selecting an earlier entry hands back the same store object, so no directory is opened
      // twice under one path text.
      s.db = l.Store;
      s.dbDir = path;
      return;
    }
  }
  auto opened = ::utils::ledis::CreateLedisDB(path);
  if (!opened) {
    std::fprintf(stderr, "open local store %s: %s\n", path.c_str(), opened.error().message().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  std::printf("local store opened: %s\n", path.c_str());
  std::fflush(stdout);
  std::shared_ptr<::utils::ledis::LedisDB> store = std::move(*opened);
  // The list holds its own reference, so a later `Init` that replaces `db` does not close this
  // store.
  s.dbList.push_back({store, path});
  s.db = std::move(store);
  s.dbDir = path;
}

::utils::ledis::DB* LocalDb() {
  auto& s = State();
  std::lock_guard lock(s.lockLedis);
  return s.db ? s.db->GetDB() : nullptr;
}

std::string LocalDbDir() {
  auto& s = State();
  std::lock_guard lock(s.lockLedis);
  return s.dbDir;
}

std::vector<Ledis> LocalDbList() {
  auto& s = State();
  std::lock_guard lock(s.lockLedis);
  return s.dbList;
}

int64_t StoredDecimal(std::string_view t) {
  int64_t v = 0;
  // Overflow shows in `ec`, and a partial parse shows in `p`: "7a" stops before the 'a' and so
  // gives 0.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}

bool SetConnVer(std::string_view key, int64_t ver) {
  auto* db = LocalDb();
  ::utils::Status st = db ? db->Set(key, std::to_string(ver)) : ::utils::Fail(kErrNoLocalStore);
  if (!st) {
    Log().Error("SetConnVer key: {}, ver: {}, err: {}", key, ver, st.error().message());
    return false;
  }
  return true;
}

int64_t GetConnVer(std::string_view key) {
  int64_t ver = 0;
  if (auto* db = LocalDb()) {
    auto got = db->Get(key);
    // The outer test is the call's success, the inner one the key's presence. A stored "41" leads
    // to 42 being written and returned.
    if (got && *got) ver = StoredDecimal(**got);
  }
  ++ver;
  SetConnVer(key, ver);
  return ver;
}

}  // namespace zelbsdk::utils
