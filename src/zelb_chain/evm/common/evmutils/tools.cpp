/*
 * Converts between words, padded byte strings and addresses, and computes Keccak-256 digests and
 * name hashes. The digests built here share one hasher per thread, so a run of Update calls must
 * reach its Final before anything else on that thread hashes. Chain addresses wrap the 20 bytes in
 * a prefix, a checksum and a length byte; the way back relies on the prefix length alone.
 */
#include "zelb_chain/evm/common/evmutils/tools.h"

#include <algorithm>
#include <vector>

#include <crypto++/keccak.h>

#include "keystore/v1/crypto/hash.h"
#include "zelb_chain/config/reward.h"

namespace zelb_chain::evm::common::evmutils {

const std::string BlankHash(32, '\0');
// Computed during static initialisation; this works because Hasher builds its object on first
// call.
const Hash ZeroHash = Keccak256Hash({});
const Address ZeroAddress{};

std::string EVMIntToHashBytes(const Int& v) {
  auto b = v.Bytes32();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Int BytesDataToEVMIntHash(std::string_view d) {
  // FromBytes would keep the last 32 bytes of a longer input, so the first 32 are cut out before
  // the call.
  if (d.size() >= 32) return Int::FromBytes(d.substr(0, 32));
  return Int::FromBytes(d);  // leading zero bytes change no value
}

std::string LeftPaddingSlice(std::string_view b, size_t size) {
  if (b.size() >= size) return std::string(b.substr(b.size() - size));
  std::string out(size - b.size(), '\0');
  out.append(b);
  return out;
}

std::string GetDataFrom(std::string_view src, uint64_t offset, uint64_t size) {
  std::string out(size, '\0');
  if (offset >= src.size()) return out;
  // Compared without offset + size, which may wrap.
  const uint64_t n = std::min<uint64_t>(size, src.size() - offset);
  // With 10 source bytes, offset 8 and size 4, n is 2 and the last two bytes stay zero.
  std::copy_n(src.data() + offset, n, out.data());
  return out;
}

Address BigToAddress(const Int& v) {
  auto b = v.Bytes32();
  return BytesToAddress(std::string_view(reinterpret_cast<const char*>(b.data()) + 12, 20));
}

std::string Keccak256(std::string_view data) { return keystore::v1::crypto::Keccak256(data); }

// One hasher per thread, restarted by each Final.
CryptoPP::Keccak_256& Hasher() {
  thread_local CryptoPP::Keccak_256 k;
  return k;
}

Hash Keccak256Hash(std::string_view data) {
  Hash h;
  auto& k = Hasher();
  k.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  k.Final(h.raw().data());
  return h;
}

std::string Keccak256ByDatas(std::span<const std::string_view> parts) {
  auto& k = Hasher();
  for (auto p : parts) k.Update(reinterpret_cast<const CryptoPP::byte*>(p.data()), p.size());
  std::string out(32, '\0');
  k.Final(reinterpret_cast<CryptoPP::byte*>(out.data()));
  return out;
}

std::string Keccak256ByDatas(std::initializer_list<std::string_view> parts) {
  return Keccak256ByDatas(std::span<const std::string_view>(parts.begin(), parts.size()));
}

Hash NameHash(std::string_view name) {
  Hash node;
  if (name.empty()) return node;
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    // The labels are views into name. "eth." yields "eth" and an empty label, which is hashed like
    // the others.
    labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    // The label is hashed to the end before node is fed: both use the same hasher, and mixing them
    // would corrupt the digest.
    const Hash lh = Keccak256Hash(*it);
    auto& k = Hasher();
    k.Update(node.raw().data(), node.raw().size());
    k.Update(lh.raw().data(), lh.raw().size());
    // node may be overwritten here because its old bytes were already taken in by Update.
    k.Final(node.raw().data());
  }
  return node;
}

AddressCoin AddressToAddressCoinWithPrefix(std::string_view pre, std::string_view h) {
  std::string out;
  // Five more bytes: four of checksum and one for the prefix length.
  out.reserve(pre.size() + h.size() + 5);
  out.append(pre).append(h);
  // Taken before anything is appended, so it covers just the prefix and h.
  const std::string check = keystore::v1::crypto::Sha256d(out);
  out.append(check, 0, 4);
  out.push_back(static_cast<char>(pre.size() & 0xff));
  return AddressCoin(std::move(out));
}

Address AddressCoinToAddressWithPrefix(std::string_view pre, std::string_view a) {
  if (a.size() < pre.size() + AddressLength) return Address{};
  return BytesToAddress(a.substr(pre.size(), AddressLength));
}

AddressCoin AddressToAddressCoin(std::string_view h) {
  return AddressToAddressCoinWithPrefix(config::ChainAddrPreOrDefault(), h);
}

Address AddressCoinToAddress(std::string_view a) {
  return AddressCoinToAddressWithPrefix(config::ChainAddrPreOrDefault(), a);
}

}  // namespace zelb_chain::evm::common::evmutils
