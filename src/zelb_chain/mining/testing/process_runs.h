// For tests whose runs are processes of their own (death-test children that
// run the test body again): the folder they share, found by the children
// through an environment variable; lists of strings in files there; and the
// stores' records, dumped and compared.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/db/leveldb/leveldb.h"

namespace zelb_chain::mining::testutil {

// The parent makes the folder and names it in `var`; a child finds it
// there and leaves it alone. The parent removes it at the end.
class ProcessFolder {
 public:
  ProcessFolder(const char* var, const std::string& prefix) : var_(var) {
    if (!getenv(var)) {
      made_ = std::make_unique<utils::testutil::TempDir>(prefix);
      setenv(var, made_->Sub("run").c_str(), 1);
      std::filesystem::create_directories(getenv(var));
    }
    path_ = getenv(var);
  }
  ~ProcessFolder() {
    if (made_) unsetenv(var_);
  }
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  const char* var_;
  std::unique_ptr<utils::testutil::TempDir> made_;
  std::filesystem::path path_;
};

inline void WriteLengthPrefixed(std::ofstream& f, const std::string& s) {
  const uint64_t n = s.size();
  f.write(reinterpret_cast<const char*>(&n), sizeof n);
  f.write(s.data(), static_cast<std::streamsize>(n));
}

inline bool ReadLengthPrefixed(std::ifstream& f, std::string& s) {
  uint64_t n = 0;
  if (!f.read(reinterpret_cast<char*>(&n), sizeof n)) return false;
  s.resize(n);
  return static_cast<bool>(f.read(s.data(), static_cast<std::streamsize>(n)));
}

inline void WriteList(const std::filesystem::path& p, const std::vector<std::string>& list) {
  std::ofstream f(p, std::ios::binary);
  for (const auto& s : list) WriteLengthPrefixed(f, s);
}

inline std::vector<std::string> ReadList(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string s; ReadLengthPrefixed(f, s);) out.push_back(s);
  return out;
}

using Records = std::map<std::string, std::string>;

// Every record of the store, its overlay written out first.
inline Records Dump(db::leveldb::LevelDB& s) {
  if (!s.StoreSnap({}, db::leveldb::Emptying::AfterSuccess)) std::abort();
  Records out;
  auto it = s.NewIterator();
  for (bool ok = it.First(); ok && it.Valid(); ok = it.Next()) out.emplace(it.Key(), it.Value());
  return out;
}

// The two stores' records, main then state, as one list: key, value, ...,
// with an empty separator between the stores.
inline void WriteDump(const std::filesystem::path& p, db::leveldb::LevelDB& main, db::leveldb::LevelDB& state) {
  std::vector<std::string> list;
  for (auto* s : {&main, &state}) {
    for (auto& [k, v] : Dump(*s)) {
      list.push_back("k" + k);
      list.push_back(v);
    }
    list.push_back("|");
  }
  WriteList(p, list);
}

inline std::pair<Records, Records> ReadDump(const std::filesystem::path& p) {
  std::pair<Records, Records> out;
  Records* cur = &out.first;
  auto list = ReadList(p);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == "|") {
      cur = &out.second;
      continue;
    }
    if (i + 1 >= list.size()) break;
    cur->emplace(list[i].substr(1), list[i + 1]);
    ++i;
  }
  return out;
}

inline void ExpectSame(const Records& want, const Records& got, const char* store) {
  EXPECT_EQ(want.size(), got.size()) << store;
  int shown = 0;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end() || it->second != v) {
      if (shown++ < 5) ADD_FAILURE() << store << (it == got.end() ? " misses " : " differs at ") << utils::HexEncode(k);
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k) && shown++ < 10) ADD_FAILURE() << store << " has more: " << utils::HexEncode(k);
  }
}

// Two runs' lists of observations, line by line.
inline void ExpectSameLines(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  EXPECT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) EXPECT_EQ(want[i], got[i]) << "line " << i;
}

}  // namespace zelb_chain::mining::testutil
