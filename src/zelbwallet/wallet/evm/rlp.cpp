#include "zelbwallet/wallet/evm/rlp.h"

#include <iterator>

namespace zelbwallet::wallet::evm {
namespace {

std::string Prefixed(size_t n, uint8_t base, std::string_view body) {
  std::string out;
  if (n < 56) {
    out.reserve(1 + body.size());
    out.push_back(static_cast<char>(base + n));
  } else {
    std::string len;
    for (size_t m = n; m != 0; m >>= 8) len.insert(len.begin(), static_cast<char>(m & 0xff));
    out.reserve(1 + len.size() + body.size());
    out.push_back(static_cast<char>(base + 55 + len.size()));
    out.append(len);
  }
  out.append(body);
  return out;
}

}  // namespace

std::string BigEndian(const BigInt& v) {
  std::string out;
  if (v.sign() <= 0) return out;
  boost::multiprecision::export_bits(v, std::back_inserter(out), 8);
  return out;
}

std::string RlpBytes(std::string_view bytes) {
  if (bytes.size() == 1 && static_cast<uint8_t>(bytes[0]) < 0x80) return std::string(bytes);
  return Prefixed(bytes.size(), 0x80, bytes);
}

std::string RlpUint(uint64_t v) {
  std::string be;
  for (uint64_t m = v; m != 0; m >>= 8) be.insert(be.begin(), static_cast<char>(m & 0xff));
  return RlpBytes(be);
}

std::string RlpUint(const BigInt& v) { return RlpBytes(BigEndian(v)); }

std::string RlpList(std::string_view items) { return Prefixed(items.size(), 0xc0, items); }

}  // namespace zelbwallet::wallet::evm
