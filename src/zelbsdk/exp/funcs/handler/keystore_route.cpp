#include "zelbsdk/exp/funcs/handler/keystore_route.h"

#include <mutex>

#include "keystore/adapterP2P/p2p_use_keystore.h"
#include "keystore/v2/wallet.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "utils/hex.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/exp/funcs/handler/routes.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

using rive2duraz::engine::Log;
namespace ks2 = ::keystore::v2;

// The scratch key store is saved here: nothing reads it back, and a file
// would only leave keys behind.
class MemoryStore final : public ks2::Store {
 public:
  ks2::CodeResult<std::string> Load() override {
    std::lock_guard lock(mu_);
    if (!saved_) return ks2::config::FailCode(40009);
    return *saved_;
  }
  ks2::CodeStatus Save(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    saved_ = std::string(bytes);
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<std::string> saved_;  // guarded by mu_
};

std::mutex settingsMu;
KeyStoreRouteSettings settings;  // guarded by settingsMu

// One writer of "keys.json" at a time, whatever its path.
std::mutex keysFileMu;

}  // namespace

void SetKeyStoreRouteSettings(KeyStoreRouteSettings s) {
  std::lock_guard lock(settingsMu);
  settings = std::move(s);
}

KeyStoreRouteSettings GetKeyStoreRouteSettings() {
  std::lock_guard lock(settingsMu);
  return settings;
}

void KeyStoreInfo::WriteJson(::utils::JsonWriter& w) const {
  w.BeginObject();
  w.Key("index").Int(Index);
  w.Key("nodeID").String(NodeID);
  w.Key("pubKey").String(PubKey);
  w.Key("curKey").String(CurKey);
  w.Key("priKey").String(PriKey);
  w.Key("mnemonic").String(Mnemonic);
  w.Key("changePri").String(ChangePri);
  w.EndObject();
}

::utils::Status CreateKeyStoreQuery::ReadJson(const protort::Json& j, int) {
  if (!j.is_object()) return ::utils::Fail(protort::JsonTypeError(j, "Query"));
  for (const auto& item : j.items()) {
    if (item.value().is_null() || !protort::JsonKeyIs(item.key(), "count")) continue;
    if (auto st = protort::JsonRead(item.value(), Count, "Query.count"); !st) return st;
  }
  return {};
}

::utils::Result<std::vector<KeyStoreInfo>> CreateKeyStores(int64_t count, const KeyStoreRouteSettings& s) {
  const std::string pwd = config::PassWord;
  const std::string imPwd = config::ImPassWord;
  std::shared_ptr<ks2::Store> store = s.scratchStore ? s.scratchStore() : nullptr;
  if (!store) store = std::make_shared<MemoryStore>();
  auto wallet = ks2::Wallet::New("", config::AddrPre, std::move(store),
                                 s.stretch ? s.stretch : ks2::DefaultKeyStretch());

  std::vector<KeyStoreInfo> list;
  for (int64_t i = 0; i < count; ++i) {
    auto index = wallet->NewAddKeystore("", pwd, pwd, imPwd, imPwd, 1);
    if (!index) {
      Log().Info("新建Keystore NewAddKeystore报错{}", index.error().String());
      return ::utils::Fail(index.error().String());
    }
    auto keystore = wallet->GetKeystore(*index);
    if (!keystore) {
      Log().Info("新建Keystore GetKeystore报错{}", keystore.error().String());
      return ::utils::Fail(keystore.error().String());
    }
    auto net = (*keystore)->GetNetAddrKeyPair(imPwd);
    if (!net) {
      Log().Info("新建Keystore GetNetAddrKeyPair{}", net.error().String());
      return ::utils::Fail(net.error().String());
    }
    auto words = (*keystore)->ExportMnemonic(pwd);
    if (!words) {
      Log().Info("新建Keystore ExportMnemonic{}", words.error().String());
      return ::utils::Fail(words.error().String());
    }
    auto source = ::keystore::adapterP2P::P2PUseKeystore::New(*keystore, net->prk);
    if (!source) {
      Log().Info("新建Keystore NewP2PUseKeystore{}", source.error().message());
      return ::utils::Fail(source.error());
    }
    auto id = rive2duraz::nodestore::BuildIdinfo(**source, imPwd);
    if (!id) {
      Log().Info("新建Keystore BuildIdinfo{}", id.error().message());
      return ::utils::Fail(id.error());
    }
    auto dh = (*keystore)->GetDhAddrKeyPair(imPwd);
    if (!dh) return ::utils::Fail(dh.error().String());

    KeyStoreInfo info;
    info.Index = *index;
    info.NodeID = rive2duraz::nodestore::B58String(id->Id);
    info.PubKey = ::utils::HexEncode(id->EPuk);
    info.CurKey = ::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(id->CPuk.data()), id->CPuk.size()));
    info.PriKey = ::utils::HexEncode(net->prk);
    info.Mnemonic = std::move(*words);
    info.ChangePri = dh->PrivateKey.String();
    list.push_back(std::move(info));
  }
  return list;
}

std::string KeysFileText(const std::vector<KeyStoreInfo>& list) {
  if (list.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& k = list[i];
    out += "\t{\n";
    out += "\t\t\"index\": " + std::to_string(k.Index) + ",\n";
    out += "\t\t\"nodeID\": " + ::utils::JsonString(k.NodeID) + ",\n";
    out += "\t\t\"pubKey\": " + ::utils::JsonString(k.PubKey) + ",\n";
    out += "\t\t\"curKey\": " + ::utils::JsonString(k.CurKey) + "\n";
    out += i + 1 < list.size() ? "\t},\n" : "\t}\n";
  }
  out += "]";
  return out;
}

::utils::Status WriteKeysFile(::utils::FileSystem& fs, const std::string& path, const std::vector<KeyStoreInfo>& list) {
  const std::string text = KeysFileText(list);
  std::lock_guard lock(keysFileMu);
  auto file = fs.NewWritableFile(path, 0644);
  if (!file) {
    Log().Info("创建keystore写入文件keys.json失败: {}", file.error().message());
    return ::utils::Fail(file.error());
  }
  ::utils::Status st = (*file)->Append(text);
  if (::utils::Status closed = (*file)->Close(); st && !closed) st = closed;
  if (!st) {
    Log().Info("创建keystore 写入文件失败: {}", st.error().message());
    return st;
  }
  return {};
}

void CreateKeyStore(const Request& req, response::Reply& w) {
  CreateKeyStoreQuery q;
  if (!queryParamBind(&req, q)) {
    response::Fail(w, kMsgInvalidQuery);
    return;
  }
  const KeyStoreRouteSettings s = GetKeyStoreRouteSettings();
  if (q.Count > s.maxCount) {
    Log().Info("新建Keystore count {} above the limit {}", q.Count, s.maxCount);
    response::Fail(w, kMsgCountTooLarge);
    return;
  }
  auto list = CreateKeyStores(q.Count, s);
  if (!list) {
    response::Fail(w, list.error().message());
    return;
  }
  if (auto st = WriteKeysFile(s.fs ? *s.fs : ::utils::PosixFileSystem(), s.keysFile, *list); !st) {
    response::Fail(w, st.error().message());
    return;
  }
  ::utils::JsonWriter out;
  out.BeginArray();
  for (const auto& k : *list) k.WriteJson(out);
  out.EndArray();
  response::Ok(w, out.str());
}

}  // namespace zelbsdk::exp::funcs::handler
