#include "zelb_l2/proto/go_protos/tx_read.h"

#include <utility>

#include "protort/json_read.h"
#include "protort/message.h"

namespace go_protos {

namespace {

// A fresh record of the class, decoded as the runtime's generic decode does.
template <typename T>
std::expected<L2TxRecord, utils::Error> As(uint64_t type, std::string_view bytes) {
  T record;
  if (auto st = protort::Unmarshal(bytes, record); !st) return std::unexpected(st.error());
  return L2TxRecord{type, std::move(record)};
}

}  // namespace

std::expected<L2TxRecord, utils::Error> ReadL2Tx(std::string_view bytes) {
  TxPayL2 pay;
  if (auto st = protort::Unmarshal(bytes, pay); !st) return std::unexpected(st.error());
  const uint64_t type = pay.GetTxBase().GetType();
  switch (type) {
    case 1:
      return As<TxRewardL2>(type, bytes);
    case 17:
      return As<TxNFTL2>(type, bytes);
    case 20:
      return As<TxContractL2>(type, bytes);
    default:
      // Pay, deposit and delayed transactions are pays; so is any other
      // class, which the model refuses.
      return L2TxRecord{type, std::move(pay)};
  }
}

std::expected<L2TxRecord, utils::Error> ReadL2TxBase64(std::string_view text) {
  auto bytes = protort::FromBase64(text);
  if (!bytes) return std::unexpected(kErrL2TxBase64);
  return ReadL2Tx(*bytes);
}

}  // namespace go_protos
