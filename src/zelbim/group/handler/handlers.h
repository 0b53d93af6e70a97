// The group queries other nodes route to this node, answered from the
// messaging database and the group managers: a profile with the asker's
// membership, the member summary of a group picture, membership tests,
// pages of the member list, the official-group registry, and the wake-ups
// that make sure a group's manager exists; and the receivers of the two
// reply ids this node's own group requests wait on.
//
// Each handler has the message centre's handler signature and runs in the
// task of its message, so they run concurrently; they keep no state beyond
// the per-group lock of the profile query. Replies go out through the
// reply sender of links.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rive2duraz/message_center/router.h"
#include "zelbim/group/handler/links.h"
#include "zelbim/group/handler/manager.h"
#include "zelbim/imdb/group_records.h"
#include "zelbim/protos/msg_ids.h"

namespace zelbim::group::handler {

using rive2duraz::message_center::MsgHandler;
namespace engine = rive2duraz::engine;

using namespace zelbim::msgid;  // the service's message ids

inline constexpr std::string_view kNoOfficialGroup = "官方群不存在";
inline constexpr std::string_view kBadParams = "参数错误";

void GetGroupInfoMsg_H(engine::Controller* c, const engine::Packet& p, Message& m);     // 806
void GetGroupInfoPic(engine::Controller* c, const engine::Packet& p, Message& m);       // 808
void GetIsGroupMembers(engine::Controller* c, const engine::Packet& p, Message& m);     // 809
void GroupPushRun(engine::Controller* c, const engine::Packet& p, Message& m);          // 4023
void GetGroupMemberList(engine::Controller* c, const engine::Packet& p, Message& m);    // 4024
void GetInGroupMembers(engine::Controller* c, const engine::Packet& p, Message& m);     // 8092
void WakeGroupManage(engine::Controller* c, const engine::Packet& p, Message& m);       // 80881
void SaveOfficialGroupId(engine::Controller* c, const engine::Packet& p, Message& m);   // 23011
void GetOfficialGroupId(engine::Controller* c, const engine::Packet& p, Message& m);    // 23012
void GenericGroupRecv(engine::Controller* c, const engine::Packet& p, Message& m);      // 80112, 8081

// Wakes the managers of the groups of a user (raw address bytes) that this
// node pushes; always succeeds.
utils::Status Rework(std::string_view data);
// The user's group states from the user's own database.
utils::Result<std::vector<imdb::GroupStateRes>> getMemGroupIdList(const AddressNet& memberId);

// The rows the service registers: every id above with its handler.
struct GroupHandlerRow {
  uint64_t id;
  std::string_view name;
  MsgHandler handler;
};
std::vector<GroupHandlerRow> GroupHandlerRows();

}  // namespace zelbim::group::handler
