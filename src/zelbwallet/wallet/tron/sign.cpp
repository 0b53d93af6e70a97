/*
 * Signs TRON transactions and converts addresses between text and bytes. Signatures cover TxId,
 * the hash of the raw part alone, so appending one leaves the id as it was, while changing the raw
 * part afterwards makes them void. The hexadecimal entry point turns its text into key bytes and
 * hands them to TrxSignWithKey.
 */
#include "zelbwallet/wallet/tron/sign.h"


#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/base58/base58.h"
#include "utils/hex.h"
#include "utils/wipe.h"
#include "zelbwallet/wallet/evm/signer.h"

namespace zelbwallet::wallet::tron {

std::string TxId(const protocol::Transaction& tx) {
  return keystore::v1::crypto::Sha256(tx.GetRawData().Marshal());
}

utils::Status TrxSignTransaction(protocol::Transaction* tx, std::string_view prkHex) {
  if (tx == nullptr) return utils::Fail(kErrNoTransaction);
  std::string text(prkHex);
  if (text.starts_with("0x") || text.starts_with("0X")) text.erase(0, 2);
  std::string key = utils::HexDecode(text).value_or(std::string());
  // A failed decode yields an empty key, so the sizes disagree; 64 digits must give 32 bytes.
  // Worked out before the wipe, since it reads text.
  const bool hex = !text.empty() && (key.size() * 2 == text.size());
  utils::Wipe(text);
  utils::ScopedWipe wipe{key};
  if (!hex) return utils::Fail(kErrKeyHex);
  return TrxSignWithKey(tx, key);
}

utils::Status TrxSignWithKey(protocol::Transaction* tx, std::string_view key) {
  if (tx == nullptr) return utils::Fail(kErrNoTransaction);
  if (auto st = evm::CheckPrivateKey(key); !st) return utils::Fail(st.error());
  auto sig = evm::Sign(TxId(*tx), key);
  if (!sig) return utils::Fail("sign error: " + std::string(sig.error().message()));
  // 32 + 32 + 1 = 65 bytes, added after any signatures already there.
  tx->Signature.push_back(sig->r + sig->s + static_cast<char>(sig->recid));
  return {};
}

utils::Result<std::string> DecodeAddress(std::string_view text) {
  auto d = keystore::v2::base58::CheckDecode(text);
  if (!d) return utils::Fail(d.error());
  if (d->version != kAddressVersion || d->payload.size() != 20) return utils::Fail(kErrBadAddress);
  return static_cast<char>(kAddressVersion) + d->payload;
}

std::string EncodeAddress(std::string_view bytes21) {
  // A wrong length gives an empty text, not an error.
  if (bytes21.size() != 21) return {};
  return keystore::v2::base58::CheckEncode(static_cast<uint8_t>(bytes21[0]), bytes21.substr(1));
}

}  // namespace zelbwallet::wallet::tron
