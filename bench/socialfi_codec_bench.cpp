// Encode and decode of two social-finance records with our generated code
// and with libprotobuf's generated code for the same schema (texts declared
// as bytes, since ours are not checked for UTF-8): a batch of 50 operation
// items, each with its keys, and a user's page of 20 posts, each with
// topics, tokens, mentions and files. Both sides allocate a fresh output
// string or record per iteration, and both must give the same bytes.
// Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <string>

#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "socialfi_data.pb.h"
#include "socialfi_server/protos/go_proto_server/socialfi_data.pb.h"

namespace {

using zelb_bench::Bytes;

std::string Text(size_t n, uint32_t seed) {
  std::string s = Bytes(n, seed);
  for (char& c : s) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return s;
}

go_proto_server::SDKData Batch() {
  go_proto_server::SDKData b;
  for (uint32_t i = 0; i < 50; ++i) {
    auto& item = b.Data.emplace_back();
    item.Index = i % 10 == 0 ? "l2" : "data";
    item.Data64 = Text(160, i);
    item.SignData = Text(128, 100 + i);
    item.Ver = i;
    item.Edpuk = Text(64, 200 + i);
    item.Op = i % 4;
    item.Time = 1700000000000 + i;
    item.TxHash = i % 10 == 0 ? Text(80, 300 + i) : "";
    item.DbMethod = "ZSET";
    auto& keys = item.Keys.Mutable();
    keys.Key_ = "tweets_" + Text(12, 400 + i);
    keys.Key2 = Text(20, 500 + i);
    item.Crud = "Update";
    item.SearchType = i % 2 ? "tweet" : "";
  }
  b.Time = 1700000000999;
  b.From = Text(44, 1);
  b.To = Text(44, 2);
  b.Token = Text(32, 3);
  b.RealToken = Text(32, 4);
  return b;
}

go_proto_server::UserTweets Tweets() {
  go_proto_server::UserTweets u;
  u.UId = Text(44, 5);
  for (uint32_t i = 0; i < 20; ++i) {
    auto& t = u.Tw.emplace_back();
    t.TwId = Text(32, 600 + i);
    t.PubId = u.UId;
    t.Content = Text(280, 700 + i);
    t.Ver = 1;
    t.Time = 1700000000000 + i;
    t.STwCloudHash = Text(64, 800 + i);
    for (uint32_t k = 0; k < 2; ++k) {
      auto& topic = t.Topic.emplace_back();
      topic.TopicId = Text(16, 900 + i * 4 + k);
      topic.TopicName = Text(12, 1000 + i * 4 + k);
      topic.Heat = 100 + k;
    }
    auto& token = t.Tokens.emplace_back();
    token.TokenId = Text(16, 1100 + i);
    token.TokenName = "ZELB";
    token.Heat = 7;
    auto& at = t.AtU.emplace_back();
    at.UId = Text(44, 1200 + i);
    at.DisName = Text(10, 1300 + i);
    auto& file = t.AttachFile.emplace_back();
    file.UId = u.UId;
    file.FileHash = Text(64, 1400 + i);
    file.Time = 1700000000000 + i;
    t.Ext = "{}";
    t.IsPay = i % 3 == 0;
    t.PayAmount = i % 3 == 0 ? 1000 : 0;
    t.UpTime = 1700000000500 + i;
  }
  return u;
}

struct BatchCase {
  using Ours = go_proto_server::SDKData;
  using Theirs = sfipb::SDKData;
  static Ours Make() { return Batch(); }
};
struct TweetsCase {
  using Ours = go_proto_server::UserTweets;
  using Theirs = sfipb::UserTweets;
  static Ours Make() { return Tweets(); }
};

using zelb_bench::BM_DecodeLibprotobuf;
using zelb_bench::BM_DecodeOurs;
using zelb_bench::BM_EncodeLibprotobuf;
using zelb_bench::BM_EncodeOurs;

}  // namespace

BENCHMARK_TEMPLATE(BM_EncodeOurs, BatchCase);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, BatchCase);
BENCHMARK_TEMPLATE(BM_DecodeOurs, BatchCase);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, BatchCase);
BENCHMARK_TEMPLATE(BM_EncodeOurs, TweetsCase);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, TweetsCase);
BENCHMARK_TEMPLATE(BM_DecodeOurs, TweetsCase);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, TweetsCase);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
