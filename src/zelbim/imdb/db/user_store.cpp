/*
 * Reads profiles, address books and pending uploads from the key-value store, with nothing cached
 * here. The address takes two forms in the keys: GetAddrData1 looks up its records by the raw
 * sender address, while local versions and upload records go by address text. GetAddrData1
 * therefore encodes the sender before it asks getLocalVersion, which opens its own database from
 * that text.
 */
#include "zelbim/imdb/db/user_store.h"

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "utils/decimal.h"
#include "zelbim/bean/envelopes.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::imdb::db {

namespace b58 = keystore::adapter::base58;
namespace log = rive2duraz::engine;

utils::Result<std::optional<std::string>> GetUserInfo(IDB& db, std::string_view addr) {
  if (addr.size() < 32) return std::optional<std::string>();
  std::string key(imconfig::DBKEYPRE_userinfo);
  key += addr;
  auto v = db.Get(key);
  if (!v) {
    tools::Info(" ###### GetUserInfo {} ", v.error().message());
    return utils::Fail(v.error());
  }
  return v;
}

utils::Result<std::string> GetAddrData1(IDB& db, const go_protos::NewUserMessageBase& req) {
  auto list_req = bean::ParseNewUserMessageListBase(req.GetBody());
  if (!list_req) return utils::Fail(list_req.error());
  const std::string& type = list_req->Type;
  const int64_t device_version = list_req->LocalVersion;

  std::string key(imconfig::DBKEYPRE_addr_data_new);
  key += req.GetFrom();
  key += type;
  auto pairs = db.HGetAll(key);
  if (!pairs) {
    tools::Info(" ###### GetAddrData {} ", pairs.error().message());
    return utils::Fail(pairs.error());
  }

  go_protos::NewUserMessageListBase reply;
  std::optional<utils::Error> last_failure;
  for (const FVPair& p : *pairs) {
    if (p.Field.empty() || p.Value.empty()) continue;
    auto parsed = bean::ParseNewUserMessageBase(p.Value);
    // A failed parse does not drop the record: whatever was decoded goes on through the steps
    // below, and the last such error is kept for the log.
    if (!parsed.err) last_failure = parsed.err.error();
    go_protos::NewUserMessageBase& rec = parsed.base;
    // A record without a body still has to tell the device which entry it is, so a minimal body is
    // built from the hash field and the type.
    if (rec.GetBody().empty()) {
      go_protos::NewAddressData body;
      body.InnerKey = b58::Encode(p.Field);
      body.Type = type;
      rec.Body = body.Marshal();
    }
    // Equal versions are sent too: for a device at 3, records at 3 and 7 go out and one at 1 stays
    // behind.
    if (rec.Version >= device_version) reply.List.push_back(std::move(rec));
  }

  const std::string from_text = b58::Encode(req.GetFrom());
  // Comes from its own key, not from the highest version in the list, so an empty list still
  // carries it.
  reply.LocalVersion = getLocalVersion(from_text, type);
  if (last_failure) {
    log::Log().Error("localVersion save。用户:{}, err:{}", from_text, last_failure->message());
  } else {
    tools::Info("localVersion save。用户:{}, LocalVersion:{}", from_text, reply.LocalVersion);
  }
  return reply.Marshal();
}

utils::Result<go_protos::NewAddressData> GetOneAddrData(IDB& db, std::string_view owner, std::string_view type,
                                                        std::string_view innerKey) {
  std::string key(imconfig::DBKEYPRE_addr_data_new);
  key += owner;
  key += type;
  auto v = db.HGet(key, innerKey);
  // A store failure also ends up as kErrNoData here, while a record that fails to decode returns
  // the decoder's own error.
  if (!v || !*v) return utils::Fail(kErrNoData);
  go_protos::NewUserMessageBase base;
  if (auto st = base.Unmarshal(**v); !st) return utils::Fail(st.error());
  go_protos::NewAddressData data;
  if (base.GetBody().empty()) return data;
  if (auto st = data.Unmarshal(base.GetBody()); !st) return utils::Fail(st.error());
  return data;
}

int64_t getLocalVersion(std::string_view addrText, std::string_view type) {
  auto db = GetDB(addrText);
  if (!db) return 0;
  std::string key(imconfig::DBKEYPRE_addr_data_new_version);
  key += addrText;
  key += type;
  auto v = db->Get(key);
  if (!v || !*v) return 0;
  // Text that does not fit an int64 gives 0 and is not clamped.
  return utils::ParseDecimalInt64(**v).value_or(0);
}

std::vector<go_protos::ToBeUploadData> GetToBeUploadData(std::string_view addrText, int32_t cmd) {
  std::vector<go_protos::ToBeUploadData> out;
  auto db = GetDB(addrText);
  if (!db) return out;
  auto pairs = db->HGetAll(imconfig::BuildToBeUploadDataKey(addrText, cmd));
  if (!pairs) return out;
  for (const FVPair& p : *pairs) {
    go_protos::ToBeUploadData rec;
    if (rec.Unmarshal(p.Value)) out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace zelbim::imdb::db
