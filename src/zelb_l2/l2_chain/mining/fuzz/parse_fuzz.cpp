// Fuzz target: bytes of a client's L2 item through the parser (under the
// class the record names, and under the class of the first byte), then the
// check and every operation that walks the inputs and outputs. Nothing may
// crash or read past the input or a list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rive2duraz/engine/log.h"
#include "zelb_l2/l2_chain/mining/tx_classes.h"
#include "zelb_l2/l2_chain/mining/tx_parse.h"

namespace {

using namespace zelb_l2::l2_chain::mining;

void Exercise(TxItr& tx) {
  (void)tx.CheckSign();
  (void)tx.Serialize();
  (void)tx.Proto();
  (void)tx.ToBase64();
  (void)tx.GetVOJSON();
  (void)tx.CountTxItemsNew(0);
  (void)tx.GetSpend();
  (void)SpendOverflows(tx);
  (void)tx.CheckRepeatedTx({});
  const uint64_t n = tx.GetVin().size();
  if (auto* base = dynamic_cast<TxBase*>(&tx)) {
    for (uint64_t i = 0; i <= n + 1; ++i) (void)base->GetSignSerialize(std::nullopt, i);
    (void)base->ToJSON();
    base->MergeVout();
    base->CleanZeroVout();
  }
  for (uint64_t j = 0; j <= tx.GetVout().size(); ++j) (void)tx.GetVoutSignSerialize(j);
  tx.BuildHash();
  (void)tx.HexHash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelError);
    return true;
  }();
  (void)quiet;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto tx = ParseTxBaseProto(0, in); tx && *tx) Exercise(**tx);
  if (!in.empty()) {
    if (auto tx = ParseTxBaseProto(static_cast<uint8_t>(in[0]), in.substr(1)); tx && *tx) Exercise(**tx);
  }
  return 0;
}
