#include "rive2duraz/nodestore/address/address.h"

#include <algorithm>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/nodestore/address/text_cache.h"

namespace rive2duraz::nodestore::address {

std::string B58String(const AddressNet& address) {
  TextCache& cache = Expire_30_Min_StrK_Lru();
  if (auto text = cache.Get(address)) return *std::move(text);
  // Two tasks that miss together both encode; the texts are equal.
  std::string text = keystore::adapter::base58::Encode(address);
  cache.Add(address, text);
  return text;
}

AddressNet AddressFromB58String(std::string_view text) { return keystore::adapter::base58::Decode(text); }

bool AddressBytesLess(const AddressNet& i, const AddressNet& j) {
  // Unsigned byte order: std::string compares char, which is signed here.
  return std::lexicographical_compare(j.begin(), j.end(), i.begin(), i.end(), [](char a, char b) {
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
}

void SortAddressBytes(std::vector<AddressNet>& list) { std::sort(list.begin(), list.end(), AddressBytesLess); }

}  // namespace rive2duraz::nodestore::address
