// The environment of one call frame: block, contract, transaction, message
// and settings, and the jump-destination check with its PUSH-data set.
//
// A frame's records belong to the one task that runs it: no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "utils/error.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"

namespace zelb_chain::evm::vm::environment {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using Int = common::evmutils::Int;

// Shared with the interpreter's table of fixed errors.
inline const utils::Error& ErrJumpOutOfBounds = ::utils::ErrorConstant("jump out of range");
inline const utils::Error& ErrInvalidJumpDest = ::utils::ErrorConstant("invalid jump dest");
inline const utils::Error& ErrJumpToNoneOpCode = ::utils::ErrorConstant("jump to non-OpCode");

struct Block {
  AddressCoin Coinbase;
  Int Timestamp;
  Int Number;
  Int Difficulty;
  Int GasLimit;
  Int Hash;
};

class Contract {
 public:
  AddressCoin Address;
  std::string Code;
  Int Hash;

  // Valid, or one of the three jump errors: out of range, not a JUMPDEST,
  // inside PUSH data, tested in that order.
  utils::Status IsValidJump(uint64_t dest) {
    // A JUMPDEST byte outside PUSH data, once the positions are known: the
    // loop's common case, without a call.
    if (codeDataFlag && dest < Code.size() && static_cast<uint8_t>(Code[dest]) == 0x5B && !(*codeDataFlag)[dest]) {
      return {};
    }
    return CheckJump(dest);
  }

 private:
  utils::Status CheckJump(uint64_t dest);

  // Positions that are PUSH data; built at the first jump, so straight-line
  // code never pays for it. The code does not change while the record lives.
  std::optional<std::vector<bool>> codeDataFlag;
  void markCodeData();
};

struct Transaction {
  std::string TxHash;
  AddressCoin Origin;
  Int GasPrice;
  Int GasLimit;
};

struct Message {
  AddressCoin Caller;
  Int Value;
  std::string Data;

  uint64_t DataSize() const { return Data.size(); }
};

struct Config {
  int32_t AddrType = 0;
};

struct Context {
  environment::Block Block;
  environment::Contract Contract;
  environment::Transaction Transaction;
  environment::Message Message;
  std::map<std::string, std::string> Parameters;
  Config Cfg;
};

}  // namespace zelb_chain::evm::vm::environment
