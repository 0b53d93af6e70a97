// The message ids of the requests that travel to the messaging service in a
// GlobalBusinessReq: `msg_id` names the request, and the wrapper is sent
// under the overlay message id of the same value.
//
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

#include "zelbim/protos/data.pb.h"

namespace go_protos {

// data: UserMessage (the user's profile, from the user to itself).
inline constexpr uint64_t MSGID_imnew_upload_userinfo = 700;
// data: UserMessage (a private message).
inline constexpr uint64_t MSGID_imnew_send_msg = 706;
// data: NewUserMessageBase (address-book data).
inline constexpr uint64_t MSGID_imnew_save_addr_dataNew = 7004;
// data: BlockStrangerRequest.
inline constexpr uint64_t MSGID_imnew_set_block_stranger = 7062;
// data: UserMessageRecv.
inline constexpr uint64_t MSGID_imnew_set_msg_receipt_new = 7090;
// data: NewUserMessageBase (chamber data).
inline constexpr uint64_t MSGID_set_chamber_data = 18000;
// data: LoadDataRequest.
inline constexpr uint64_t MSGID_LoadUserData = 19005;
// The group requests carry no `from`. data: GroupTransactions.
inline constexpr uint64_t MSGID_imnew_create_group_transaction3 = 80114;
// data: GroupMemberChange.
inline constexpr uint64_t MSGID_imnew_update_group_info3 = 8113;
inline constexpr uint64_t MSGID_imnew_change_group_member_v3 = 80223;
inline constexpr uint64_t MSGID_imnew_dissolve_group_v3 = 80134;
// data: ApplyJoinGroupList.
inline constexpr uint64_t MSGID_IMNEW_apply_join_group_v3 = 8173;
// data: UserMessage (a group message); succeeds only with reply code 200.
inline constexpr uint64_t MSGID_IMNEW_send_group_msg_v3 = 8194;
// data: GroupMessageRecv.
inline constexpr uint64_t MSGID_IMNEW_send_group_msg_recv_v3 = 8195;
// data: GroupMemberModel.
inline constexpr uint64_t MSGID_imnew_kill_group_member = 23007;
inline constexpr uint64_t MSGID_imnew_check_group_member = 23009;

}  // namespace go_protos
