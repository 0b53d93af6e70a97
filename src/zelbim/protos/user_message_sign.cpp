#include "zelbim/protos/user_message_sign.h"

#include "keystore/v1/crypto/curve25519.h"
#include "zelbim/protos/envelope_sign.h"

namespace go_protos {

std::string UserMessageSigningForm(const UserMessage& m) {
  UserMessage c;
  c.From = m.From;
  c.To = m.To;
  c.EDPuk = m.EDPuk;
  c.CurPuk = m.CurPuk;
  c.Version = m.Version;
  c.Content = m.Content;
  c.Time = m.Time;
  c.EncryptToken = m.EncryptToken;
  c.AdminCruPuk = m.AdminCruPuk;
  c.MsgType = m.MsgType;
  c.MemberVersion = m.MemberVersion;
  c.ProxyId = m.ProxyId;
  c.Hash = m.Hash;
  c.IsNotSign = m.IsNotSign;
  c.GsVer = m.GsVer;
  return c.Marshal();
}

utils::Status SignUserMessage(UserMessage& m, std::string_view private_key64) {
  namespace crypto = keystore::v1::crypto;
  if (private_key64.size() != crypto::kEd25519PrivateKeySize) return std::unexpected(kErrPrivateKeySize);
  auto sig = crypto::Ed25519Sign(private_key64, UserMessageSigningForm(m));
  if (!sig) return std::unexpected(sig.error());
  m.Sign = std::move(*sig);
  return {};
}

bool VerifyUserMessage(const UserMessage& m) {
  namespace crypto = keystore::v1::crypto;
  if (m.GetEDPuk().size() != 32 || m.GetSign().size() != crypto::kEd25519SignatureSize) return false;
  return crypto::Ed25519Verify(m.GetEDPuk(), UserMessageSigningForm(m), m.GetSign());
}

}  // namespace go_protos
