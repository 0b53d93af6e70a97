// The chain's two real stores in a fresh folder, installed as the
// process-wide handles for one test, with the "IM" prefix; `Reopen` writes
// everything pending out, closes both and opens them again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"

namespace zelb_chain::evm::storage::testing {

class ChainStores {
 public:
  ChainStores() {
    db::Init();
    Open();
    precompiled::InitRewardContractToLight("IM");
  }
  ~ChainStores() {
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
  }
  ChainStores(const ChainStores&) = delete;
  ChainStores& operator=(const ChainStores&) = delete;

  void Reopen() {
    ASSERT_TRUE(main_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    ASSERT_TRUE(state_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
    Open();
  }

  db::leveldb::LevelDB& main() { return *main_; }
  // Both, as a host store is made over them.
  db::Stores Stores() { return {main_.get(), state_.get()}; }
  db::leveldb::LevelDB& state() { return *state_; }

  // A plain record's value (pending writes included); none when absent.
  std::optional<std::string> Main(std::string_view key) { return Read(*main_, key); }
  std::optional<std::string> State(std::string_view key) { return Read(*state_, key); }
  std::optional<std::string> MainField(std::string_view key, std::string_view field) {
    auto r = main_->HGet(key, field);
    if (!r || !*r) return std::nullopt;
    return **r;
  }

 private:
  void Open() {
    auto m = db::leveldb::LevelDB::Open(dir_.Sub("data"));
    auto s = db::leveldb::LevelDB::Open(dir_.Sub("temp"));
    ASSERT_TRUE(m && s);
    main_ = std::move(*m);
    state_ = std::move(*s);
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
  }
  static std::optional<std::string> Read(db::leveldb::LevelDB& db, std::string_view key) {
    auto r = db.Get(key);
    if (!r || !*r) return std::nullopt;
    return **r;
  }

  utils::testutil::TempDir dir_{"chain_evm"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
};

inline std::string Cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

}  // namespace zelb_chain::evm::storage::testing
