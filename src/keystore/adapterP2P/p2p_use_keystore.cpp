/*
 * Bridges the version-2 keystore to the interface the overlay uses. Objects come from New, which
 * checks both inputs first; later calls go to the shared keystore, whose coded errors are turned
 * into plain ones. The held private key recovers the stored password, which in turn unlocks the
 * key-agreement pair.
 */
#include "keystore/adapterP2P/p2p_use_keystore.h"

#include <algorithm>

#include "keystore/v2/config/codes.h"

namespace keystore::adapterP2P {

utils::Result<std::shared_ptr<P2PUseKeystore>> P2PUseKeystore::New(std::shared_ptr<v2::Keystore> ks,
                                                                   std::string netPrk) {
  if (!ks) return utils::Fail(kErrKeystoreNull);
  if (netPrk.size() != 64) return utils::Fail(kErrNetPrk);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<P2PUseKeystore>(new P2PUseKeystore(std::move(ks), std::move(netPrk)));
}

utils::Result<NetKeys> P2PUseKeystore::GetNetAddr(std::string_view pwd) {
  auto kp = keys_->GetNetAddrKeyPair(pwd);
  // Must come before the general refusal below, or start-up code comparing with kErrAddressEmpty
  // would not recognise the missing key.
  if (!kp && kp.error().Code == v2::config::ERROR_code_addr_not_found) return utils::Fail(adapter::kErrAddressEmpty);
  if (!kp) return utils::Fail(kp.error().ToError());
  return NetKeys{std::move(kp->prk), std::move(kp->puk)};
}

utils::Result<std::string> P2PUseKeystore::GetNetAddrPwd(std::string_view prk) {
  auto pwd = keys_->GetPwdByPrk(prk);
  if (!pwd) return utils::Fail(pwd.error().ToError());
  return std::move(*pwd);
}

DHKeyPairResult P2PUseKeystore::GetDHKeyPair() {
  DHKeyPairResult out;
  // prk_ opens the stored password and that opens the pair; a failure at either step returns
  // before the copies, so the keys stay zero.
  auto pwd = keys_->GetPwdByPrk(prk_);
  if (!pwd) {
    out.status = utils::Fail(pwd.error().ToError());
    return out;
  }
  auto kp = keys_->GetDhAddrKeyPair(*pwd);
  if (!kp) {
    out.status = utils::Fail(kp.error().ToError());
    return out;
  }
  std::copy(kp->PublicKey.bytes.begin(), kp->PublicKey.bytes.end(), out.pair.KeyPair.PublicKey.begin());
  std::copy(kp->PrivateKey.bytes.begin(), kp->PrivateKey.bytes.end(), out.pair.KeyPair.PrivateKey.begin());
  return out;
}

}  // namespace keystore::adapterP2P
