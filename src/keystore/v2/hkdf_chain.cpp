#include "keystore/v2/hkdf_chain.h"

#include "keystore/v1/crypto/hash.h"
#include "utils/codec.h"

namespace keystore::v2 {
namespace {

constexpr size_t kBlock = 64;
constexpr uint64_t kLastBlockIndex = 100;

KeyChainCode Split(std::string_view block) {
  return KeyChainCode{std::string(block.substr(0, 32)), std::string(block.substr(32, 32))};
}

}  // namespace

utils::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length) {
  auto out = v1::crypto::HkdfSha256(ikm, salt, info, length);
  if (!out && out.error() == v1::crypto::kErrHkdfLength) return utils::Fail(kErrHkdfChainRead);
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
