#include "zelb_chain/rpc/limiter/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelb_chain::rpc::limiter {
namespace limiter_test {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  TokenBucket::Clock Fn() const {
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
};

TEST(ChainLimiter, BucketStartsFullRefillsAtLimitAndNeverOverfills) {
  ManualClock c;
  TokenBucket b(10, 100, c.Fn());
  EXPECT_EQ(b.Surplus(), 100u);
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_TRUE(b.AllowN(60));
  EXPECT_FALSE(b.AllowN(41));  // all or nothing
  EXPECT_EQ(b.Surplus(), 40u);
  EXPECT_EQ(b.Len(), 60u);
  c.Advance(1s);  // 10 a second
  EXPECT_EQ(b.Surplus(), 50u);
  c.Advance(250ms);
  c.Advance(250ms);
  c.Advance(250ms);
  c.Advance(250ms);  // fractions add up to whole tokens
  EXPECT_EQ(b.Surplus(), 60u);
  EXPECT_TRUE(b.RecoverN(30));
  EXPECT_EQ(b.Surplus(), 90u);
  EXPECT_TRUE(b.RecoverN(1000));
  EXPECT_EQ(b.Surplus(), 100u);
  c.Advance(1h);
  EXPECT_EQ(b.Surplus(), 100u);
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Recover());
  EXPECT_EQ(b.Len(), 0u);
}

TEST(ChainLimiter, MethodsWithoutTheirOwnKeyShareDefault) {
  ManualClock c;
  std::map<std::string, config::LimitConf> conf{{"default", {1, 100}}, {"sendtoaddress", {1, 50}}};
  ReqLimiter r(conf, c.Fn());
  EXPECT_TRUE(r.AllowN("handleTxLimit", 30));
  EXPECT_EQ(r.Len("default"), 30u);
  EXPECT_EQ(r.Surplus("anything"), 70u);
  EXPECT_TRUE(r.AllowN("sendtoaddress", 50));
  EXPECT_FALSE(r.AllowN("sendtoaddress", 1));
  EXPECT_EQ(r.Surplus("handleTxLimit"), 70u);
  // n = 0 touches nothing.
  EXPECT_FALSE(r.AllowN("handleTxLimit", 0));
  EXPECT_FALSE(r.RecoverN("handleTxLimit", 0));
  EXPECT_EQ(r.Surplus("handleTxLimit"), 70u);
  EXPECT_TRUE(r.RecoverN("handleTxLimit", 30));
  EXPECT_EQ(r.Surplus("handleTxLimit"), 100u);
  // An empty table refuses everything.
  ReqLimiter empty;
  EXPECT_FALSE(empty.AllowN("handleTxLimit", 1));
  EXPECT_FALSE(empty.RecoverN("handleTxLimit", 1));
  EXPECT_EQ(empty.Len("handleTxLimit"), 0u);
  EXPECT_EQ(empty.Surplus("handleTxLimit"), 0u);
}

TEST(ChainLimiter, ConcurrentTakesNeverExceedTheBucket) {
  ManualClock c;
  TokenBucket b(0, 10'000, c.Fn());
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        if (b.AllowN(3)) taken += 3;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 9999u);
  EXPECT_EQ(b.Surplus(), 1u);
}

TEST(ChainLimiter, ProcessWideLimiterIsBuiltOnceFromTheConfiguration) {
  SetRpcReqLimiter(nullptr);
  auto a = EnsureRpcReqLimiter();
  ASSERT_TRUE(a);
  EXPECT_EQ(EnsureRpcReqLimiter(), a);
  EXPECT_EQ(RpcReqLimiter(), a);
  SetRpcReqLimiter(nullptr);
}

}  // namespace limiter_test
}  // namespace zelb_chain::rpc::limiter
