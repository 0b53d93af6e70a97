// Encode and decode of the chain's blocks with our generated code and with
// libprotobuf's generated code for the same schemas: a block of 50
// transactions (50 ids of 40 bytes, 50 transaction encodings of 300 bytes,
// three extra signatures) and a run of 100 such blocks, as a neighbour
// answers a request for more blocks. Both sides allocate a fresh output
// string or record per iteration, and both must give the same bytes.
// Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <string>

#include "blockheadandtxs.pb.h"
#include "blockheadandtxs_repeated.pb.h"
#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"

namespace {

using zelb_bench::Bytes;

go_protos::BlockHeadAndTxs Block(uint64_t height) {
  const auto seed = static_cast<uint32_t>(height * 1000);
  go_protos::BlockHeadAndTxs b;
  b.StaretBlockHash = Bytes(32, 1);
  auto& h = b.Bh.Emplace();
  h.Hash = Bytes(32, seed + 1);
  h.Height = height;
  h.GroupHeight = height / 7;
  h.Previousblockhash = Bytes(32, seed + 2);
  h.Nextblockhash = Bytes(32, seed + 3);
  h.NTx = 50;
  h.MerkleRoot = Bytes(32, seed + 4);
  h.Time = 1700000000 + static_cast<int64_t>(height);
  h.Witness = Bytes(25, seed + 5);
  h.Sign = Bytes(64, seed + 6);
  for (uint32_t i = 0; i < 3; ++i) h.ExtSign.push_back(Bytes(64, seed + 10 + i));
  for (uint32_t i = 0; i < 50; ++i) {
    h.Tx.push_back(Bytes(40, seed + 100 + i));
    b.TxBs.push_back(Bytes(300, seed + 200 + i));
  }
  return b;
}

go_protos::RepeatedBlockHeadAndTxs Run() {
  go_protos::RepeatedBlockHeadAndTxs r;
  for (uint64_t i = 0; i < 100; ++i) r.Bhat.push_back(Block(8123456 + i));
  return r;
}

struct OneBlock {
  using Ours = go_protos::BlockHeadAndTxs;
  using Theirs = chainpb::BlockHeadAndTxs;
  static Ours Make() { return Block(8123456); }
};
struct HundredBlocks {
  using Ours = go_protos::RepeatedBlockHeadAndTxs;
  using Theirs = chainpb::RepeatedBlockHeadAndTxs;
  static Ours Make() { return Run(); }
};

using zelb_bench::BM_DecodeLibprotobuf;
using zelb_bench::BM_DecodeOurs;
using zelb_bench::BM_EncodeLibprotobuf;
using zelb_bench::BM_EncodeOurs;

}  // namespace

BENCHMARK_TEMPLATE(BM_EncodeOurs, OneBlock);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, OneBlock);
BENCHMARK_TEMPLATE(BM_DecodeOurs, OneBlock);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, OneBlock);
BENCHMARK_TEMPLATE(BM_EncodeOurs, HundredBlocks);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, HundredBlocks);
BENCHMARK_TEMPLATE(BM_DecodeOurs, HundredBlocks);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, HundredBlocks);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
