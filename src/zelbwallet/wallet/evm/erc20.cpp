/*
 * Builds ERC-20 call data as a 4-byte selector followed by 32-byte words, and reads the first word
 * of an answer.
 */
#include "zelbwallet/wallet/evm/erc20.h"

#include <algorithm>

#include "zelbwallet/wallet/evm/rlp.h"

namespace zelbwallet::wallet::evm {
namespace {

// Zero-pads on the left to 32 bytes. The min stops the subtraction from wrapping; longer input
// comes out uncut.
std::string Word(std::string_view be) { return std::string(32 - std::min<size_t>(32, be.size()), '\0').append(be); }

}  // namespace

utils::Result<std::string> Erc20Transfer(std::string_view to20, const common::BigInt& amount) {
  if (amount.sign() < 0 || amount > common::MaxUint256()) return utils::Fail(common::kErrAmountRange);
  return std::string("\xa9\x05\x9c\xbb", 4) + Word(to20) + Word(BigEndian(amount));
}

std::string Erc20BalanceOf(std::string_view owner20) { return std::string("\x70\xa0\x82\x31", 4) + Word(owner20); }

std::string Erc20Decimals() { return std::string("\x31\x3c\xe5\x67", 4); }

utils::Result<common::BigInt> AbiUint(std::string_view answer) {
  if (answer.size() < 32) return utils::Fail(kErrEmptyAnswer);
  common::BigInt v;
  boost::multiprecision::import_bits(v, answer.begin(), answer.begin() + 32, 8);
  return v;
}

}  // namespace zelbwallet::wallet::evm
