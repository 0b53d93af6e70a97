// /CreateKeyStore: new network identities for the local client. Each is a
// keystore of its own in a scratch key store that lives only for the
// request (kept in memory: nothing on disk is read or replaced); the route
// answers every key of every identity and records their public halves in
// "keys.json" in the working directory.
//
// The answer carries private keys and mnemonics: they are never logged or
// printed, and the interface listens on the loopback address unless its
// listen-address setting widens it. One request creates at most the
// configured number of identities, since each one runs the key store's
// password hashing.
//
// Safe from any thread: requests share only the settings (read once per
// request) and the write of "keys.json", which one lock serialises.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keystore/v2/key_stretch.h"
#include "keystore/v2/store.h"
#include "utils/error.h"
#include "utils/file_system.h"
#include "utils/json_writer.h"
#include "zelbsdk/exp/funcs/handler/query.h"
#include "zelbsdk/exp/funcs/response/response.h"

namespace zelbsdk::exp::funcs::handler {

inline constexpr std::string_view kMsgCountTooLarge = "count is above the limit";

struct KeyStoreRouteSettings {
  // Identities one request may create.
  int64_t maxCount = 20;
  std::string keysFile = "keys.json";
  // Null: the real file system.
  ::utils::FileSystem* fs = nullptr;
  // Where the scratch key store is saved; null: memory only.
  std::function<std::shared_ptr<::keystore::v2::Store>()> scratchStore;
  // Null: the key store's real password hashing.
  std::shared_ptr<const ::keystore::v2::KeyStretch> stretch;
};

void SetKeyStoreRouteSettings(KeyStoreRouteSettings s);
KeyStoreRouteSettings GetKeyStoreRouteSettings();

// One created identity.
struct KeyStoreInfo {
  int64_t Index = 0;
  std::string NodeID;     // Base58 address
  std::string PubKey;     // Ed25519 public key, hex
  std::string CurKey;     // X25519 public key, hex
  std::string PriKey;     // Ed25519 private key, hex: seed then public key
  std::string Mnemonic;   // 12 English words
  std::string ChangePri;  // X25519 private key, hex

  // All seven keys, always.
  void WriteJson(::utils::JsonWriter& w) const;
};

struct CreateKeyStoreQuery {
  int64_t Count = 0;
  ::utils::Status ReadJson(const protort::Json& j, int depth);
};

// `count` identities in a new scratch key store with the node's address
// prefix and passwords; the first failure ends it with its text.
::utils::Result<std::vector<KeyStoreInfo>> CreateKeyStores(int64_t count, const KeyStoreRouteSettings& settings);

// The text of "keys.json": index, nodeID, pubKey and curKey of each, tab
// indented, no final line end; "[]" when empty.
std::string KeysFileText(const std::vector<KeyStoreInfo>& list);

// Creates or empties the file (0644) and writes the text once, under the
// lock that keeps concurrent requests from interleaving.
::utils::Status WriteKeysFile(::utils::FileSystem& fs, const std::string& path, const std::vector<KeyStoreInfo>& list);

void CreateKeyStore(const Request& req, response::Reply& w);

}  // namespace zelbsdk::exp::funcs::handler
