#include "zelbwallet/wallet/sol/sign.h"

#include <sodium.h>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "utils/wipe.h"

namespace zelbwallet::wallet::sol {
namespace {

namespace b58 = keystore::adapter::base58;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void AppendLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

bool SodiumReady() {
  // sodium_init is safe to call again and from several threads; the static
  // only saves the repeat.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

void AppendCompactU16(std::string& out, uint16_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

std::string TransferMessage(std::string_view from, std::string_view to, std::string_view blockhash,
                            uint64_t lamports) {
  const bool self = from == to;
  std::string m;
  // One signer (the payer), no read-only signer, the program read-only.
  m.append({1, 0, 1});
  AppendCompactU16(m, self ? 2 : 3);
  m.append(from);
  if (!self) m.append(to);
  m.append(kSystemProgram);
  m.append(blockhash);
  AppendCompactU16(m, 1);
  m.push_back(static_cast<char>(self ? 1 : 2));
  AppendCompactU16(m, 2);
  m.push_back(0);
  m.push_back(static_cast<char>(self ? 0 : 1));
  std::string data;
  AppendLe(data, 2, 4);  // SystemInstruction::Transfer
  AppendLe(data, lamports, 8);
  AppendCompactU16(m, static_cast<uint16_t>(data.size()));
  m.append(data);
  return m;
}

utils::Result<common::SignedTx> SolSign(std::string_view blockhash, std::string_view to, std::string_view key,
                                        uint64_t lamports, uint64_t /*fee*/) {
  std::string prk = b58::Decode(key);
  utils::ScopedWipe wipePrk{prk};
  if (prk.size() != 64) return utils::Fail(kErrBadKey);
  if (!SodiumReady()) return utils::Fail(kErrSignFailed);
  // libsodium's signature takes the public key from the secret key's second
  // half unchecked; remade from the seed and compared first, since a key
  // whose halves disagree would sign for an account it does not name.
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  utils::ScopedWipe wipeSk{sk, sizeof sk};
  if (crypto_sign_seed_keypair(pub, sk, U(prk)) != 0 || sodium_memcmp(pub, prk.data() + 32, 32) != 0) {
    return utils::Fail(kErrBadKey);
  }
  const std::string hash = b58::Decode(blockhash);
  if (hash.size() != 32) return utils::Fail(kErrBadBlockhash);
  const std::string dest = b58::Decode(to);
  if (dest.size() != 32) return utils::Fail(kErrBadRecipient);

  const std::string message = TransferMessage(prk.substr(32), dest, hash, lamports);
  std::string sig(crypto_sign_BYTES, '\0');
  if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, U(message), message.size(), sk) !=
      0) {
    return utils::Fail(kErrSignFailed);
  }
  std::string tx;
  tx.reserve(1 + 64 + message.size());
  AppendCompactU16(tx, 1);
  tx += sig;
  tx += message;
  return common::SignedTx{protort::Base64(tx), b58::Encode(sig)};
}

}  // namespace zelbwallet::wallet::sol
