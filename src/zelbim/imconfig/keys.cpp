#include "zelbim/imconfig/keys.h"

#include <fmt/format.h>

#include "zelbim/bean/little_addr.h"

namespace zelbim::imconfig {
namespace {

std::string Join(std::string_view prefix, std::string_view from, std::string_view to, std::string_view tail = {}) {
  std::string key(prefix);
  key += bean::LittleAddr(from, to);
  key += tail;
  return key;
}

}  // namespace

std::string BuildToBeUploadDataKey(std::string_view addr_text, int32_t cmd) {
  return fmt::format("{}:{}:{}", ToBeUploadDataKey, addr_text, cmd);
}

std::string BuildDBKeyUserMsgIndexNew(std::string_view from, std::string_view to) {
  return Join(DBKEY_user_msg_new, from, to);
}
std::string BuildUserMsgContentKey(std::string_view from, std::string_view to) {
  return Join(DBKEY_user_msg_content, from, to);
}
std::string BuildUserMsgVerKey(std::string_view from, std::string_view to) { return Join(DBKEY_user_msg_ver, from, to); }
std::string BuildUserMsgMinVerKey(std::string_view from, std::string_view to) {
  return Join(DBKEY_user_msg_min_ver, from, to);
}
std::string BuildUserMsgPushMinVerKey(std::string_view from, std::string_view to, std::string_view machine_id) {
  return Join(DBKEY_user_msg_min_ver, from, to, machine_id);
}
std::string BuildUserApplyMsgContentKey(std::string_view from, std::string_view to) {
  return Join(DBKEY_sync_msg_apply_index, from, to);
}

}  // namespace zelbim::imconfig
