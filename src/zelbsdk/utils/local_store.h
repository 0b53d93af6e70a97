// The SDK's own local store: machine id, device name, connection versions,
// group key material and the client-message log, in the directory
// "ledissdk" inside the configuration directory. Keys are used as they
// stand in database 0; a string and a sorted set may share one key.
//
// `Init` is safe to call from any thread; the store it opens stays open for
// the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ledis/ledis.h"

namespace zelbsdk::utils {

inline constexpr std::string_view kLocalStoreDirName = "ledissdk";
inline const ::utils::Error kErrNoLocalStore{"local store not open"};

// A store opened in this process, with its directory.
struct Ledis {
  std::shared_ptr<::utils::ledis::LedisDB> Store;
  std::string Path;
};

// Opens the store in dir/"ledissdk", or reuses the one this process already
// opened there, and makes it the SDK's store. An opening failure stops the
// process.
void Init(const std::string& dir);

// The SDK's store (database 0); null before Init.
::utils::ledis::DB* LocalDb();
// Its directory; empty before Init.
std::string LocalDbDir();
// Every store opened in this process.
std::vector<Ledis> LocalDbList();

// A stored decimal number; anything else (empty, trailing text) is 0.
int64_t StoredDecimal(std::string_view text);

// Stores the decimal text of ver under key; false (logged) when the store
// refuses or none is open.
bool SetConnVer(std::string_view key, int64_t ver);
// Hands out the next connection version under key: the stored number (absent
// or unreadable counts as 0) plus 1, stored back and returned even when
// storing it failed.
int64_t GetConnVer(std::string_view key);

}  // namespace zelbsdk::utils
