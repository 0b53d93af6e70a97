// Encode and decode of three chain transactions with our generated code and
// with libprotobuf's generated code for the same schemas (texts declared as
// bytes, since ours are not checked for UTF-8): a pay with two inputs and
// three outputs, a contract with a 4 KiB compressed source, and a swap.
// Both sides allocate a fresh output string or record per iteration, and
// both must give the same bytes. Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <string>

#include "chain_record_bench.h"
#include "interleaved_main.h"
#include "tx_contract.pb.h"
#include "tx_pay.pb.h"
#include "tx_swap.pb.h"
#include "zelb_chain/protos/go_protos/tx_contract.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_swap.pb.h"

namespace {

using zelb_bench::Bytes;

go_protos::Vin Input(uint32_t seed) {
  go_protos::Vin v;
  v.Puk = Bytes(32, seed);
  v.Sign = Bytes(64, seed + 1);
  v.Nonce = "\x01\x2c";
  return v;
}

go_protos::Vout Output(uint64_t value, uint32_t seed) {
  go_protos::Vout v;
  v.Value = value;
  v.Address = Bytes(25, seed);
  v.FrozenHeight = seed % 2 ? 0 : 1234567;
  return v;
}

go_protos::TxBase Base(uint64_t type, int inputs, int outputs) {
  go_protos::TxBase b;
  b.Hash = Bytes(40, 1);
  b.Type = type;
  b.VinTotal = static_cast<uint64_t>(inputs);
  for (int i = 0; i < inputs; ++i) b.Vin.push_back(Input(10 + static_cast<uint32_t>(i)));
  b.VoutTotal = static_cast<uint64_t>(outputs);
  for (int i = 0; i < outputs; ++i) b.Vout.push_back(Output(100000000ULL * static_cast<uint64_t>(i + 1), 20 + static_cast<uint32_t>(i)));
  b.Gas = 100000;
  b.LockHeight = 8123456;
  b.Comment = "payment";
  return b;
}

go_protos::TxPay Pay() {
  go_protos::TxPay p;
  p.TxBase = Base(4, 2, 3);
  return p;
}

go_protos::TxContract Contract() {
  go_protos::TxContract c;
  c.TxBase = Base(20, 1, 1);
  c.TxBase->Payload = Bytes(600, 2);
  c.Action = "create";
  c.GzipSource = Bytes(4096, 3);
  c.GasPrice = 1;
  c.GzipAbi = Bytes(300, 4);
  return c;
}

go_protos::TxSwap Swap() {
  go_protos::TxSwap s;
  s.TxBase = Base(37, 1, 0);
  s.TokenTxidOut = Bytes(40, 5);
  s.TokenTxidIn = Bytes(40, 6);
  s.AmountOut = "\x3b\x9a\xca\x00";
  s.AmountIn = "\x05\xf5\xe1\x00";
  s.LockhightPromoter = 8123756;
  s.PukPromoter = Bytes(32, 7);
  s.SignPromoter = Bytes(64, 8);
  s.AmountDeal = "\x02\xfa\xf0\x80";
  s.TokenVinRecv.push_back(Input(30));
  s.TokenVoutRecv.push_back(Output(500000000, 31));
  s.TokenVoutRecv.push_back(Output(250000000, 32));
  return s;
}

struct PayTx {
  using Ours = go_protos::TxPay;
  using Theirs = chainpb::TxPay;
  static Ours Make() { return Pay(); }
};
struct ContractTx {
  using Ours = go_protos::TxContract;
  using Theirs = chainpb::TxContract;
  static Ours Make() { return Contract(); }
};
struct SwapTx {
  using Ours = go_protos::TxSwap;
  using Theirs = chainpb::TxSwap;
  static Ours Make() { return Swap(); }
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
BENCHMARK_TEMPLATE(BM_EncodeOurs, SwapTx);
BENCHMARK_TEMPLATE(BM_EncodeLibprotobuf, SwapTx);
BENCHMARK_TEMPLATE(BM_DecodeOurs, SwapTx);
BENCHMARK_TEMPLATE(BM_DecodeLibprotobuf, SwapTx);

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
