// What the chamber route and its websocket twin build alike: record ids, the
// short keys cut from a hash, and the notices and configuration of a chamber
// item as stored (the passwords differ between the two and stay with them).
#pragma once

#include <algorithm>
#include <string>

#include "zelbim/protos/checksums.h"
#include "zelbsdk/exp/funcs/handler/route_queries.h"
#include "zelbsdk/protos/go_proto/address_data.pb.h"

namespace zelbsdk::exp::funcs::handler::internal {

// A new record id: a version-4 UUID without its dashes.
inline std::string NewRecordId() {
  std::string id = go_protos::NewUuidText();
  std::erase(id, '-');
  return id;
}

// The first and last eight characters of a hash text.
inline std::string FirstLast8(const std::string& hash) { return hash.substr(0, 8) + hash.substr(hash.size() - 8); }

// The item's notices under one id: a given id holds for it and the
// notices after it (also across items, through noticeId), a new one is
// made only when none was given yet.
inline void BuildChamberNotices(const ChamberBodyQuery& body, const std::string& bid, const std::string& now,
                                std::string& noticeId, go_proto::P2PBlockItemInfo& built) {
  for (const auto& n : body.Notices) {
    if (!n.Id.empty()) {
      noticeId = n.Id;
    } else if (noticeId.empty()) {
      noticeId = NewRecordId();
    }
    auto& notice = built.Notices.emplace_back();
    notice.Id = noticeId;
    notice.BId = bid;
    notice.BmnCry = n.BmnCry;
    notice.BmnOrder = n.BmnOrder;
    notice.BmnType = n.BmnType;
    notice.CreatedTime = notice.UpdatedTime = now;
  }
}

inline void BuildChamberConfig(const go_proto::P2PBlockConfigInfo& config, const std::string& bid,
                               const std::string& now, go_proto::P2PBlockItemInfo& built) {
  auto& cfg = built.Config.Emplace();
  cfg.Id = config.Id.empty() ? NewRecordId() : config.Id;
  cfg.BId = bid;
  cfg.BNum = config.BNum;
  cfg.BDefault = config.BDefault;
  cfg.BEnableMsg = config.BEnableMsg;
  cfg.BExp = config.BExp;
  cfg.BEmpty = config.BEmpty;
  cfg.BHide = config.BHide;
  cfg.CreatedTime = cfg.UpdatedTime = now;
}

}  // namespace zelbsdk::exp::funcs::handler::internal
