/*
 * Turns key records into text: address and public-key strings filled on demand, and the JSON forms
 * of both record types. Members are written in a fixed order, and most byte strings go out as
 * Base64, while the two key-agreement keys go out as hex.
 */
#include "keystore/adapter/keystore_interface.h"

#include "protort/forms.h"
#include "utils/hex.h"
#include "utils/json_writer.h"

namespace keystore::adapter {

const std::string& AddressInfo::GetAddrStr() {
  // An empty cache means not filled yet, so an address whose text is empty is converted again on
  // each call.
  if (AddrStr.empty()) AddrStr = Addr.B58String();
  return AddrStr;
}

const std::string& AddressInfo::GetPukStr() {
  if (PukStr.empty()) PukStr = utils::HexEncode(Puk);
  return PukStr;
}

std::string AddressInfo::ToJson() const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("index").Uint(Index);
  w.Key("nickname").String(Nickname);
  w.Key("addr").String(protort::Base64(Addr.Bytes()));
  w.Key("puk").String(protort::Base64(Puk));
  w.Key("subKey").String(protort::Base64(SubKey));
  w.Key("checkhash").String(protort::Base64(CheckHash));
  w.Key("version").Int(Version);
  w.EndObject();
  return w.Take();
}

namespace {

std::string KeyHex(const crypto::dh::Key& k) {
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

}  // namespace

std::string DHKeyPair::ToJson() const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("index").Uint(Index);
  // The first EndObject below closes this nested object, so checkhash and subKey land beside
  // keypair and not inside it.
  w.Key("keypair").BeginObject();
  w.Key("PublicKey").String(KeyHex(KeyPair.PublicKey));
  w.Key("PrivateKey").String(KeyHex(KeyPair.PrivateKey));
  w.EndObject();
  w.Key("checkhash").String(protort::Base64(CheckHash));
  w.Key("subKey").String(protort::Base64(SubKey));
  w.EndObject();
  return w.Take();
}

}  // namespace keystore::adapter
