#include "keystore/v2/hkdf_chain.h"

#include "keystore/v1/crypto/hash.h"
#include "utils/codec.h"

namespace keystore::v2 {
namespace {

constexpr size_t kSha256Size = 32;
constexpr size_t kBlock = 64;
constexpr uint64_t kLastBlockIndex = 100;

KeyChainCode Split(std::string_view block) {
  return KeyChainCode{std::string(block.substr(0, 32)), std::string(block.substr(32, 32))};
}

}  // namespace

utils::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length) {
  if (length > 255 * kSha256Size) return utils::Fail(kErrHkdfChainRead);
  // An absent salt is a block of zero bytes (RFC 5869 2.2).
  std::string zero_salt(kSha256Size, '\0');
  std::string prk = v1::crypto::HmacSha256(salt.empty() ? std::string_view(zero_salt) : salt, ikm);
  std::string out;
  out.reserve(length + kSha256Size);
  std::string t;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    std::string in = t;
    in.append(info);
    in.push_back(static_cast<char>(counter));
    t = v1::crypto::HmacSha256(prk, in);
    out += t;
  }
  out.resize(length);
  return out;
}

utils::Result<KeyChainCode> BuildKeyBySeed(std::string_view seed, std::string_view salt) {
  auto out = HkdfSha256(seed, salt, {}, kBlock);
  if (!out) return utils::Fail(out.error());
  return Split(*out);
}

utils::Result<KeyChainCode> HkdfChainCodeNew(std::string_view master, std::string_view salt, uint64_t index) {
  if (index > kLastBlockIndex) return HkdfChainCodeNewV3(master, salt, index);
  if (index == 0) return KeyChainCode{std::string(32, '\0'), std::string(32, '\0')};
  auto out = HkdfSha256(master, salt, {}, kBlock * index);
  if (!out) return utils::Fail(out.error());
  return Split(std::string_view(*out).substr(kBlock * (index - 1)));
}

utils::Result<KeyChainCode> HkdfChainCodeNewV3(std::string_view master, std::string_view salt, uint64_t index) {
  auto out = HkdfSha256(master, salt, utils::Uint64ToBytes(index), kBlock);
  if (!out) return utils::Fail(out.error());
  return Split(*out);
}

}  // namespace keystore::v2
