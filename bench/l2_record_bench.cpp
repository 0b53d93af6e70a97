// Encode and decode of three L2 records with our generated code and with
// libprotobuf's generated code for the same schemas (texts declared as
// bytes, since ours are not checked for UTF-8): a pay with two inputs,
// three outputs and a 100-byte payload, a contract with a 4 KiB compressed
// source, and a block head of 50 transaction ids. Both sides allocate a
// fresh output string or record per iteration, and both must give the same
// bytes. Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <string>

#include "L2blockhead.pb.h"
#include "L2tx_contract.pb.h"
#include "L2tx_pay.pb.h"
#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "zelb_l2/proto/go_protos/L2blockhead.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"

namespace {

using zelb_bench::Bytes;

go_protos::VinL2 Input(uint32_t seed) {
  go_protos::VinL2 v;
  v.Puk = Bytes(32, seed);
  v.Sign = Bytes(64, seed + 1);
  v.Nonce = "\x01\x2c";
  return v;
}

go_protos::VoutL2 Output(uint64_t value, uint32_t seed) {
  go_protos::VoutL2 v;
  v.Value = value;
  v.Address = Bytes(25, seed);
  v.FrozenHeight = seed % 2 ? 0 : 1234567;
  return v;
}

go_protos::TxBaseL2 Base(uint64_t type, int inputs, int outputs) {
  go_protos::TxBaseL2 b;
  b.Hash = Bytes(40, 1);
  b.Type = type;
  b.VinTotal = static_cast<uint64_t>(inputs);
  for (int i = 0; i < inputs; ++i) b.Vin.push_back(Input(10 + static_cast<uint32_t>(i)));
  b.VoutTotal = static_cast<uint64_t>(outputs);
  for (int i = 0; i < outputs; ++i) b.Vout.push_back(Output(100000000ULL * static_cast<uint64_t>(i + 1), 20 + static_cast<uint32_t>(i)));
  b.Gas = 100000;
  b.LockHeight = 8123456;
  return b;
}

go_protos::TxPayL2 Pay() {
  go_protos::TxPayL2 p;
  p.TxBase = Base(4, 2, 3);
  p.TxBase->Payload = Bytes(100, 2);
  return p;
}

go_protos::TxContractL2 Contract() {
  go_protos::TxContractL2 c;
  c.TxBase = Base(20, 1, 1);
  c.Action = "create";
  c.GzipSource = Bytes(4096, 3);
  c.ContractClass = 1;
  c.GasPrice = 1;
  c.GzipAbi = Bytes(300, 4);
  return c;
}

go_protos::BlockHeadL2 Head() {
  go_protos::BlockHeadL2 h;
  h.Hash = Bytes(32, 5);
  h.Height = 8123456;
  h.GroupHeight = 812345;
  h.GroupHeightGrowth = 1;
  h.Previousblockhash = Bytes(32, 6);
  h.NTx = 50;
  h.MerkleRoot = Bytes(32, 7);
  for (uint32_t i = 0; i < 50; ++i) h.Tx.push_back(Bytes(40, 100 + i));
  h.Time = 1700000000;
  h.Witness = Bytes(25, 8);
  h.Sign = Bytes(64, 9);
  return h;
}

struct PayTx {
  using Ours = go_protos::TxPayL2;
  using Theirs = l2pb::TxPayL2;
  static Ours Make() { return Pay(); }
};
struct ContractTx {
  using Ours = go_protos::TxContractL2;
  using Theirs = l2pb::TxContractL2;
  static Ours Make() { return Contract(); }
};
struct BlockHead {
  using Ours = go_protos::BlockHeadL2;
  using Theirs = l2pb::BlockHeadL2;
  static Ours Make() { return Head(); }
};

using zelb_bench::BM_DecodeLibprotobuf;
using zelb_bench::BM_DecodeOurs;
using zelb_bench::BM_EncodeLibprotobuf;
using zelb_bench::BM_EncodeOurs;

}  // namespace

BENCHMARK_TEMPLATE(BM_EncodeOurs, PayTx);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, PayTx);
BENCHMARK_TEMPLATE(BM_DecodeOurs, PayTx);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, PayTx);
BENCHMARK_TEMPLATE(BM_EncodeOurs, ContractTx);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, ContractTx);
BENCHMARK_TEMPLATE(BM_DecodeOurs, ContractTx);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, ContractTx);
BENCHMARK_TEMPLATE(BM_EncodeOurs, BlockHead);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, BlockHead);
BENCHMARK_TEMPLATE(BM_DecodeOurs, BlockHead);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, BlockHead);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
