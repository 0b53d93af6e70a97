#include "zelbim/protos/group_envelope.h"

#include "protort/forms.h"
#include "protort/json_read.h"

namespace go_protos {

std::string GroupBufMsgText(const GroupBufMsg& msg) { return protort::Base64(msg.Marshal()); }

utils::Result<GroupBufMsg> ParseGroupBufMsgText(std::string_view text) {
  auto raw = protort::FromBase64(text);
  // A re-encoding that differs means non-zero padding bits: refused as well.
  if (!raw || protort::Base64(*raw) != text) return std::unexpected(kErrGroupBufMsgBase64);
  GroupBufMsg msg;
  if (auto st = msg.Unmarshal(*raw); !st) return std::unexpected(st.error());
  return msg;
}

utils::Status CheckGroupBufMsgSendSize(std::string_view text) {
  if (text.size() >= kMaxGroupBufMsgText) return std::unexpected(kErrGroupBufMsgTooLarge);
  return {};
}

}  // namespace go_protos
