// Decoders of outside input (addresses typed by users, keys being imported,
// address bytes read back from files) on arbitrary input: they must return,
// never read outside their input (the sanitizer build checks) or abort.
#include <gtest/gtest.h>

#include <cstdint>

#include "keystore/v2/base58/base58.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/coin_address/segwit.h"
#include "keystore/v2/coin_address/wif.h"

namespace keystore::v2::coin_address {
namespace {

// Deterministic inputs: mostly alphabet characters so decoding gets deep.
std::string Input(uint64_t& state, bool bytes) {
  static constexpr std::string_view kChars = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0OIl:qpzry";
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  size_t len = next() % 96;
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    s.push_back(bytes ? static_cast<char>(next() & 0xFF) : kChars[next() % kChars.size()]);
  }
  return s;
}

TEST(Decoders, ArbitraryInputNeverCrashes) {
  uint64_t state = 42;
  for (int i = 0; i < 3000; ++i) {
    std::string text = Input(state, i % 2 == 0);
    AddressCoin a = AddressFromB58String(text);
    (void)a.B58String();
    (void)a.GetPre();
    (void)a.Data();
    AddressCoin raw(text);
    (void)raw.B58String();
    (void)raw.Data();
    (void)base58::Decode(text);
    (void)base58::CheckDecode(text);
    (void)decodeSegWitAddress("bc1" + text);
    (void)ParseWIF(text);
    (void)Hex2Bytes(text);
    if (i % 30 != 0) continue;  // the builders run curve operations: fewer rounds
    for (const std::string& coin : RegisteredCoinNames()) {
      auto f = GetCoinTypeFactory(coin);
      (void)f->AddressFromPrivateKey("QZB", text);
      (void)f->BuildAddress("QZB", text);
      if (auto addr = f->NewAddress(text)) (void)addr->String();
      (void)f->GetAddressStr(text);
    }
  }
}

}  // namespace
}  // namespace keystore::v2::coin_address
