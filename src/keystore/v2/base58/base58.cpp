/*
 * Adds a checked, versioned format on top of the shared Base58 codec. Encoding builds the raw
 * bytes first and turns them into text last; decoding reverses this and tells input that is too
 * short apart from a wrong check.
 */
#include "keystore/v2/base58/base58.h"

#include "keystore/adapter/base58/base58.h"
#include "keystore/v1/crypto/hash.h"

namespace keystore::v2::base58 {

std::string Encode(std::string_view bytes) { return adapter::base58::Encode(bytes); }
std::string Decode(std::string_view text) { return adapter::base58::Decode(text); }

std::string CheckBytes(uint8_t version, std::string_view payload) {
  std::string out(1, static_cast<char>(version));
  out.append(payload);
  out.append(v1::crypto::Sha256d(out).substr(0, 4));
  return out;
}

std::string CheckEncode(uint8_t version, std::string_view payload) { return Encode(CheckBytes(version, payload)); }

utils::Result<CheckDecoded> CheckDecode(std::string_view text) {
  std::string raw = Decode(text);
  // One version byte plus four check bytes is the minimum, so an empty payload passes. Text the
  // codec refuses decodes to nothing and also ends here, before the size subtraction could wrap.
  if (raw.size() < 5) return utils::Fail(kErrInvalidFormat);
  std::string_view body(raw.data(), raw.size() - 4);
  if (v1::crypto::Sha256d(body).compare(0, 4, raw, raw.size() - 4, 4) != 0) return utils::Fail(kErrChecksum);
  return CheckDecoded{static_cast<uint8_t>(raw[0]), std::string(body.substr(1))};
}

}  // namespace keystore::v2::base58
