// Tests' fixture: the L2 main and state stores opened in a temporary folder
// and set as the process's handles, and a committing deploy.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/vm/evm_test_util.h"
#include "zelb_l2/l2_chain/evm/vm_run.h"

namespace zelb_l2::l2_chain::evm::testutil {

class L2Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Init();
    Open();
  }
  void TearDown() override {
    db::Database = db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
  }
  void Open() {
    db::Database = db::LevelTempDB = nullptr;
    main_.reset();
    state_.reset();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::Database = main_.get();
    db::LevelTempDB = state_.get();
  }
  static std::map<std::string, std::string> Records(db::leveldb::LevelDB& s) {
    std::map<std::string, std::string> out;
    auto it = s.NewIterator2();
    for (bool ok = it.First(); ok; ok = it.Next()) out[utils::HexEncode(it.Key())] = utils::HexEncode(it.Value());
    return out;
  }
  // A runner with block 5 (hash abcd), from Addr(0xCC), on a fresh store.
  static VmRun Runner(const AddressCoin& to, bool withBlock = true, std::string tx = std::string(32, '\x5a')) {
    VmRun r;
    r.from = vm::testutil::Addr(0xCC);
    r.to = to;
    r.txHash = std::move(tx);
    if (withBlock) {
      Block b;
      b.Number = Int::FromUint64(5);
      b.Hash = Int::FromUint64(0xabcd);
      r.block = b;
    }
    r.SetStorage(std::nullopt);
    return r;
  }
  // Deploys runtime at `to` by a committing creation.
  static void Deploy(const AddressCoin& to, std::string_view runtime) {
    VmRun r = Runner(to, true, "deploy");
    auto got = r.Run(vm::testutil::Emit(runtime, 0xf3) + std::string(2, '\0'), 10'000'000, 1, 0, true);
    ASSERT_TRUE(got) << got.error().message();
  }

  utils::testutil::TempDir dir_{"l2stores"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
};

}  // namespace zelb_l2::l2_chain::evm::testutil
