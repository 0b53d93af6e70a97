// The majority vote of SendAndGetByMajor through a scripted per-node send:
// node i's answer arrives i-th (each send waits for its turn, and the turn
// moves on once the previous node's result is queued).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "zelbstorage/config/codes.h"
#include "zelbstorage/p2p/msgid.h"
#include "zelbstorage/p2p/sender.h"

namespace zelbstorage::p2p {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;

// What one node gives: an answer, an error, or nothing.
using Script = std::variant<std::string, utils::Error, std::monostate>;

class Scripted {
 public:
  explicit Scripted(std::vector<Script> script) : script_(std::move(script)) {}

  Sender Make(Sender::CheckKey key = {}) {
    std::vector<Option> opts{WithNums(static_cast<int>(script_.size())),
                             WithNodeLookup([](std::string_view, int num, std::string_view) {
                               Nodes nodes;
                               for (int i = 0; i < num; ++i) nodes.push_back({std::string(1, char('a' + i)), std::string(32, char(i))});
                               return utils::Result<Nodes>(nodes);
                             }),
                             WithNodeSend([this](const Sender&, const Node& n, nanoseconds) { return Send(n); }),
                             WithAfterQueued([this](size_t) {
                               std::lock_guard lock(mu_);
                               ++turn_;
                               cv_.notify_all();
                             })};
    if (key) opts.push_back(WithGenCheckKey(key));
    return NewSender(MSGID_store_getFileInfo_for_test, std::make_shared<const std::string>("req"), opts);
  }

  // Every node's result queued (the late ones too).
  bool AllQueued() {
    std::lock_guard lock(mu_);
    return turn_ == script_.size();
  }
  size_t MaxStartedBeforeFirst() const { return startedBeforeFirst_; }

  static constexpr uint64_t MSGID_store_getFileInfo_for_test = filecenter::MSGID_store_getFileInfo;

 private:
  utils::Result<Answer> Send(const Node& n) {
    const size_t i = static_cast<size_t>(n.VId[0]);
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    // Node 0 waits until every node task has started: they run at once.
    if (i == 0) {
      cv_.wait_for(lock, 10s, [&] { return started_ == script_.size(); });
      startedBeforeFirst_ = started_;
    }
    cv_.wait_for(lock, 10s, [&] { return turn_ == i; });
    const Script& s = script_[i];
    if (auto* a = std::get_if<std::string>(&s)) return Answer{*a};
    if (auto* e = std::get_if<utils::Error>(&s)) return utils::Fail(*e);
    return Answer{};
  }

  const std::vector<Script> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t turn_ = 0;     // guarded by mu_: results queued so far
  size_t started_ = 0;  // guarded by mu_
  size_t startedBeforeFirst_ = 0;
};

// The vote key: the answer's first letter, so answers "A1", "A2" vote alike
// and the result shows which arrival completed the count.
std::string FirstLetter(std::string_view a) { return std::string(a.substr(0, 1)); }

const utils::Error& kE1 = ::utils::ErrorConstant("node 1 failed");
const utils::Error& kE2 = ::utils::ErrorConstant("node 2 failed");
const utils::Error& kE3 = ::utils::ErrorConstant("node 3 failed");

TEST(MajorVote, Thresholds) {
  const int want[] = {0, 1, 1, 2, 3, 3, 4, 4};
  for (int n = 1; n <= 7; ++n) {
    EXPECT_EQ(MajorThreshold(n), want[n]) << n;
    // All answers alike: the t-th arrival is taken.
    std::vector<Script> script;
    for (int i = 0; i < n; ++i) script.push_back("A" + std::to_string(i + 1));
    Scripted s(script);
    auto r = s.Make(FirstLetter).SendAndGetByMajor("key", 1s, "t");
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->value_or(""), "A" + std::to_string(want[n])) << n;
    EXPECT_TRUE(Eventually([&] { return s.AllQueued(); })) << n;
    EXPECT_EQ(s.MaxStartedBeforeFirst(), static_cast<size_t>(n)) << n;
  }
}

TEST(MajorVote, ArrivalOrders) {
  struct Case {
    const char* name;
    std::vector<Script> script;
    bool emptyKeys;
    std::optional<std::string> answer;
    std::optional<utils::Error> err;
  } cases[] = {
      {"A,B,A,B,A: the fifth", {"A1", "B2", "A3", "B4", "A5"}, false, "A5", {}},
      {"A,A,A,B,B: the third", {"A1", "A2", "A3", "B4", "B5"}, false, "A3", {}},
      {"two nodes: the first, whatever the second", {"B1", "A2"}, false, "B1", {}},
      {"3 errors and 2 answers: the first error", {kE1, "A2", kE2, "B4", kE3}, false, {}, kE1},
      {"2 errors and 3 different answers: nothing", {kE1, "A2", "B3", kE2, "C5"}, false, {}, {}},
      {"absent answers do not vote", {std::monostate{}, "A2", std::monostate{}, "B4", "C5"}, false, {}, {}},
      {"empty keys never vote", {"A1", "A2", "A3", "A4", "A5"}, true, {}, {}},
      {"empty keys: the errors decide", {kE2, "A2", kE1, kE3, "A5"}, true, {}, kE2},
  };
  for (const Case& c : cases) {
    Scripted s(c.script);
    Sender sender = c.emptyKeys ? s.Make([](std::string_view) { return std::string(); }) : s.Make(FirstLetter);
    auto r = sender.SendAndGetByMajor("key", 1s, "t");
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error() == *c.err) << c.name << ": " << r.error();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.answer) << c.name;
    }
    // The nodes still running when the vote ended finish on their own.
    EXPECT_TRUE(Eventually([&] { return s.AllQueued(); })) << c.name;
  }
}

TEST(MajorVote, DefaultKeyIsTheAnswersSha3) {
  Scripted s({"same", "other", "same"});
  auto r = s.Make().SendAndGetByMajor("key", 1s, "t");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "same");
  EXPECT_EQ(DefaultCheckKey("abc").size(), 32u);
  EXPECT_TRUE(Eventually([&] { return s.AllQueued(); }));
}

TEST(MajorVote, EmptyKeyAndLookupErrors) {
  // The real lookup: an empty key finds no node and nothing is sent.
  int sends = 0;
  Sender s = NewSender(filecenter::MSGID_store_getFileInfo, nullptr,
                       {WithNums(KvNodeCount), WithNodeSend([&](const Sender&, const Node&, nanoseconds) {
                          ++sends;
                          return utils::Result<Answer>(Answer{"x"});
                        })});
  EXPECT_EQ(s.nums, 5);
  EXPECT_EQ(s.vid, "");  // no overlay
  auto r = s.SendAndGetByMajor("", 1s, "empty");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(sends, 0);
  EXPECT_TRUE(GetNodes("", 5, "t").value().empty());
  // A lookup error is returned as it is.
  Sender failing = NewSender(1, nullptr, {WithNodeLookup([](std::string_view, int, std::string_view) {
                                 return utils::Result<Nodes>(utils::Fail(config::ErrNetWorkAnomaly));
                               })});
  auto f = failing.SendAndGetByMajor("key", 1s, "t");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error() == config::ErrNetWorkAnomaly);
  // Without a connected client the real lookup and send refuse.
  EXPECT_TRUE(GetNodes("key", 5, "t").error() == config::ConnectErr);
  EXPECT_TRUE(s.SendWaitRequest({"a", "v"}, 1s).error() == config::ConnectErr);
}

TEST(MessageIds, TheTableAndItsSentRows) {
  EXPECT_EQ(filecenter::MSGID_store_getFileInfo, 21202u);
  EXPECT_EQ(filecenter::MSGID_store_saveBackupFileInfo, 22208u);
  EXPECT_EQ(filecenter::MSGID_store_addBackupFileOwner, 22209u);
  EXPECT_EQ(kvcenter::MSGID_store_getKvRecord, 21302u);
  EXPECT_EQ(kvcenter::MSGID_store_allFileDir, 21354u);
  EXPECT_EQ(kvcenter::MSGID_store_delFileDir, 21355u);
  EXPECT_EQ(kvcenter::MSGID_store_batchAddBackupFileInfo, 21359u);
  EXPECT_EQ(kvcenter::MSGID_store_getKvRecordWithAuth, 21360u);
  EXPECT_EQ(p2p::MSGID_getNodesByProxy, 66666u);
  EXPECT_EQ(p2p::MSGID_getNodesInfo, 66667u);
  // The one name in two groups.
  EXPECT_EQ(filecenter::MSGID_store_UploadFileSizeStatistics, 22206u);
  EXPECT_EQ(kvcenter::MSGID_store_UploadFileSizeStatistics, 21358u);
  EXPECT_EQ(filecenter::MSGID_pingv1, 211151u);
  EXPECT_EQ(kvcenter::MSGID_store_getKvRecordSum, 213041u);
}

TEST(ProxyLookup, QuestionAndAnswerJson) {
  EXPECT_EQ(RequestGetNodeJson(std::string(2, '\x01'), 5, "tag", "\xff"),
            R"({"Hash":"AQE=","Num":5,"RequestTime":0,"NetID":"/w==","Tag":"tag"})");
  const Nodes got = ParseResponseNodes(R"({"Nodes":[{"RealId":"AQE=","VId":"Ag=="},{"RealId":"Aw=="}],"Err":null})");
  EXPECT_EQ(got, (Nodes{{"\x01\x01", "\x02"}, {"\x03", ""}}));
  EXPECT_TRUE(ParseResponseNodes("not json").empty());
  EXPECT_TRUE(ParseResponseNodes(R"({"Nodes":[{"RealId":"%%%"}]})").empty());
  EXPECT_TRUE(ParseResponseNodes(R"({"Nodes":null})").empty());
}

}  // namespace
}  // namespace zelbstorage::p2p
