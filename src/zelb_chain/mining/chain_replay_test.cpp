// A chain from its genesis through 200 imported and counted blocks, against
// a fresh chain that replays the same blocks from their wire form: every
// record of both stores must be equal.
#include <gtest/gtest.h>

#include <map>

#include "utils/hex.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/testing/chain_harness.h"

namespace zelb_chain::mining {
namespace chain_replay_test {
namespace {

using testutil::ChainHarness;
using testutil::HarnessOptions;

// Every record of the store, its overlay written out first.
std::map<std::string, std::string> Dump(db::leveldb::LevelDB& s) {
  EXPECT_TRUE(s.StoreSnap({}, db::leveldb::Emptying::AfterSuccess).has_value());
  std::map<std::string, std::string> out;
  auto it = s.NewIterator();
  for (bool ok = it.First(); ok && it.Valid(); ok = it.Next()) out.emplace(it.Key(), it.Value());
  return out;
}

void ExpectSame(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  EXPECT_EQ(a.size(), b.size());
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      ADD_FAILURE() << "missing in the replay: " << utils::HexEncode(k);
      return;
    }
    if (it->second != v) {
      ADD_FAILURE() << "differs in the replay: " << utils::HexEncode(k);
      return;
    }
  }
}

struct ReplayRun {
  std::map<std::string, std::string> main, state;
  std::vector<std::string> wire;
  uint64_t current = 0;
};

TEST(ChainReplay, TwoHundredBlocksEqualAReplayFromTheWire) {
  for (int witnesses : {3, 21}) {
    SCOPED_TRACE(witnesses);
    const char fill = witnesses == 3 ? '\x51' : '\x52';
    HarnessOptions o{.witnesses = witnesses, .users = 5, .fill = fill};
    ReplayRun a;
    std::map<size_t, uint64_t> paidOut;
    {
      ChainHarness h(o);
      h.Start();
      for (int i = 0; i < 200; ++i) {
        std::vector<TxItrPtr> txs;
        for (size_t u = 0; u < 3; ++u) {
          const size_t from = (static_cast<size_t>(i) + u) % h.users.size();
          const size_t to = (from + 1) % h.users.size();
          txs.push_back(h.Pay(from, 1000 + i, h.users[to].addr));
        }
        auto st = h.ImportNext(txs);
        ASSERT_TRUE(st.has_value()) << "block " << i + 2 << ": " << st.error().message();
      }
      // All but the newest blocks are counted, in order.
      a.current = h.chain->GetCurrentBlock();
      EXPECT_GE(a.current, 198u);
      EXPECT_EQ(h.chain->GetHighestBlock(), 201u);
      for (const auto& b : h.imported) a.wire.push_back(*b.Proto());
      a.main = Dump(*h.main_);
      a.state = Dump(*h.state_);
      // Some balances moved: the counted pays reached the state store.
      uint64_t total = 0;
      for (const auto& u : h.users) total += db::GetNotSpendBalance(db::ProcessStores(), u.addr.Bytes()).second;
      EXPECT_LT(total, o.userBalance * h.users.size());
    }
    ChainHarness r(o);
    r.Start();
    for (const auto& bs : a.wire) {
      auto parsed = ParseBlockHeadVOProto(&bs, true);
      ASSERT_TRUE(parsed && *parsed);
      auto st = r.ImportBuilt(**parsed, nullptr);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    EXPECT_EQ(r.chain->GetCurrentBlock(), a.current);
    ExpectSame(a.main, Dump(*r.main_));
    ExpectSame(a.state, Dump(*r.state_));
  }
}

}  // namespace
}  // namespace chain_replay_test
}  // namespace zelb_chain::mining
