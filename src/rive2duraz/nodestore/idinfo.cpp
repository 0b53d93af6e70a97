/*
 * Makes, encodes and checks identity records. BuildIdinfo fills a record from the key store and
 * signs it; in the other direction ParseIdInfo decodes bytes through IdInfoFromWire. Decoding does
 * not verify anything, so a caller has to run CheckIdInfo on the result itself.
 */
#include "rive2duraz/nodestore/idinfo.h"

#include <algorithm>

#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "protort/message.h"
#include "utils/codec.h"

namespace rive2duraz::nodestore {

namespace crypto = keystore::v1::crypto;

AddressNet BuildAddr(std::string_view pubKey) { return crypto::Sha256d(pubKey); }

std::string IdInfo::SignedMessage() const {
  // Signing and verifying both build their message here, so a change of layout or byte order makes
  // signatures over the earlier layout fail.
  std::string msg = utils::Uint32ToBytes(V);
  msg.append(reinterpret_cast<const char*>(CPuk.data()), CPuk.size());
  return msg;
}

utils::Status IdInfo::SignDHPuk(std::string_view prk) {
  auto sig = crypto::Ed25519Sign(prk, SignedMessage());
  if (!sig) return std::unexpected(sig.error());
  Sign = *std::move(sig);
  return {};
}

bool IdInfo::CheckSignDHPuk() const {
  if (EPuk.size() != kPublicKeySize || Sign.size() != kSignatureSize) return false;
  return crypto::Ed25519Verify(EPuk, SignedMessage(), Sign);
}

go_protos::IdInfo IdInfo::ToWire() const {
  go_protos::IdInfo w;
  // Empty byte fields are left out of the encoding whether present or not.
  w.Id = Id;
  w.EPuk = EPuk;
  w.CPuk = std::string(reinterpret_cast<const char*>(CPuk.data()), CPuk.size());
  w.V = V;
  w.Sign = Sign;
  return w;
}

std::string IdInfo::Proto() const { return ToWire().Marshal(); }

// A record signed correctly with one key but carrying the Id of another passes the first test and
// fails the second.
bool CheckIdInfo(const IdInfo& idInfo) { return idInfo.CheckSignDHPuk() && BuildAddr(idInfo.EPuk) == idInfo.Id; }

IdInfo IdInfoFromWire(const go_protos::IdInfo& wire) {
  IdInfo r;
  r.Id = wire.GetId();
  r.EPuk = wire.GetEPuk();
  r.V = wire.V;
  r.Sign = wire.GetSign();
  const std::string& c = wire.GetCPuk();
  // The signature is checked over these fitted bytes, not the received ones: of 40 bytes the last
  // 8 are dropped, and 5 bytes are followed by 27 zeros.
  std::copy_n(c.begin(), std::min(c.size(), r.CPuk.size()), r.CPuk.begin());
  return r;
}

utils::Result<IdInfo> ParseIdInfo(std::string_view bytes) {
  go_protos::IdInfo wire;
  if (auto st = protort::Unmarshal(bytes, wire); !st) return std::unexpected(st.error());
  return IdInfoFromWire(wire);
}

utils::Result<IdInfo> BuildIdinfo(keystore::adapter::KeystoreInterface& key, std::string_view pwd) {
  const keystore::adapter::DHKeyPairResult dh = key.GetDHKeyPair();
  auto net = key.GetNetAddr(pwd);
  if (!net) return std::unexpected(net.error());
  IdInfo r;
  r.Id = BuildAddr(net->puk);
  r.EPuk = net->puk;
  r.CPuk = dh.pair.KeyPair.PublicKey;
  r.V = static_cast<uint32_t>(dh.pair.Index);
  // Signing comes last because the message reads CPuk and V, and prk must belong to the puk stored
  // in EPuk or the check fails.
  if (auto st = r.SignDHPuk(net->prk); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace rive2duraz::nodestore
