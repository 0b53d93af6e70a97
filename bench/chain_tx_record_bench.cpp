// Encode and decode of three chain transactions with our generated code and
// with libprotobuf's generated code for the same schemas (texts declared as
// bytes, since ours are not checked for UTF-8): a pay with two inputs and
// three outputs, a contract with a 4 KiB compressed source, and a swap.
// Both sides allocate a fresh output string or record per iteration, and
// both must give the same bytes. Repetitions run in random order.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "interleaved_main.h"
#include "tx_contract.pb.h"
#include "tx_pay.pb.h"
#include "tx_swap.pb.h"
#include "zelb_chain/protos/go_protos/tx_contract.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_swap.pb.h"

namespace {

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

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

// libprotobuf's record of the same content: read from our bytes, and
// written back to the same bytes, or the comparison means nothing.
template <typename Theirs>
Theirs Same(const std::string& ours) {
  Theirs t;
  std::string back;
  if (!t.ParseFromString(ours) || !t.SerializeToString(&back) || back != ours) std::abort();
  return t;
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

template <typename C>
void BM_EncodeOurs(benchmark::State& state) {
  const typename C::Ours m = C::Make();
  for (auto _ : state) {
    std::string out = m.Marshal();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.Size()));
}

template <typename C>
void BM_EncodeLibprotobuf(benchmark::State& state) {
  const typename C::Theirs m = Same<typename C::Theirs>(C::Make().Marshal());
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.ByteSizeLong()));
}

template <typename C>
void BM_DecodeOurs(benchmark::State& state) {
  const std::string bytes = C::Make().Marshal();
  for (auto _ : state) {
    typename C::Ours m;
    bool ok = static_cast<bool>(m.Unmarshal(bytes));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <typename C>
void BM_DecodeLibprotobuf(benchmark::State& state) {
  const std::string bytes = C::Make().Marshal();
  (void)Same<typename C::Theirs>(bytes);
  for (auto _ : state) {
    typename C::Theirs m;
    bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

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
