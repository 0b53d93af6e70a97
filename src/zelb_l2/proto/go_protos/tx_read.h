// An L2 transaction as the social-finance check hands it over: standard
// Base64 of its record. The bytes are read first as a pay, whose base gives
// the class, then as the record of that class.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "utils/error.h"
#include "zelb_l2/proto/go_protos/L2tx_contract.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_nft.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"
#include "zelb_l2/proto/go_protos/L2tx_reward.pb.h"

namespace go_protos {

struct L2TxRecord {
  // TxBase.Type of the first reading; 0 when the bytes carry no base.
  uint64_t type = 0;
  // Class 1: a reward; 17: an NFT; 20: a contract; any other class (4, 100
  // and 102 among them, 0 too) stays the pay read first, for the model to
  // take or refuse.
  std::variant<TxPayL2, TxRewardL2, TxNFTL2, TxContractL2> record;
};

// Text that is no standard Base64 (with padding).
inline const utils::Error& kErrL2TxBase64 = ::utils::ErrorConstant("illegal base64 data");

// The record of a transaction's bytes; a decoding error as the records give it.
std::expected<L2TxRecord, utils::Error> ReadL2Tx(std::string_view bytes);
// The same from its Base64 text; kErrL2TxBase64 for text that is no Base64.
std::expected<L2TxRecord, utils::Error> ReadL2TxBase64(std::string_view text);

}  // namespace go_protos
