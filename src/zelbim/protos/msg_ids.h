// The message ids of the messaging service: the requests other nodes route
// to it, their reply ids, and the business requests that travel in a
// GlobalBusinessReq (whose `msg_id` names the request and which is sent
// under the overlay message id of the same value; their `data` record is
// noted with each; the group requests carry no `from`). One definition each; the packages that name them bring
// this namespace in.
//
// Constants only; safe from any thread.
#pragma once

#include <cstdint>

namespace zelbim::msgid {

// data: UserMessage (the user's profile, from the user to itself).
inline constexpr uint64_t MSGID_imnew_upload_userinfo = 700;
inline constexpr uint64_t MSGID_imnew_get_userinfo = 701;
inline constexpr uint64_t MSGID_imnew_get_userinfo_recv = 702;
// data: UserMessage (a private message).
inline constexpr uint64_t MSGID_imnew_send_msg = 706;
inline constexpr uint64_t MSGID_imnew_get_msg_recv = 708;
inline constexpr uint64_t MSGID_imnew_get_group_info = 806;
inline constexpr uint64_t MSGID_imnew_get_group_member = 808;
inline constexpr uint64_t MSGID_imnew_get_is_members = 809;
inline constexpr uint64_t MSGID_IMNEW_group_push_run = 4023;
inline constexpr uint64_t MSGID_IMNEW_get_group_member_list = 4024;
// data: NewUserMessageBase (address-book data).
inline constexpr uint64_t MSGID_imnew_save_addr_dataNew = 7004;
inline constexpr uint64_t MSGID_imnew_get_addr_dataNew = 7005;
inline constexpr uint64_t MSGID_imnew_get_user_dev = 7013;
inline constexpr uint64_t MSGID_imnew_get_userinfo_only_recv = 7021;
inline constexpr uint64_t MSGID_imnew_user_backup_file = 7022;
// data: BlockStrangerRequest.
inline constexpr uint64_t MSGID_imnew_set_block_stranger = 7062;
// data: UserMessageRecv.
inline constexpr uint64_t MSGID_imnew_set_msg_receipt_new = 7090;
inline constexpr uint64_t MSGID_imnew_msg_p2p_notice_recv = 7094;
inline constexpr uint64_t MSGID_imnew_connect_proxy = 7201;
inline constexpr uint64_t MSGID_imnew_save_proxy = 7202;
inline constexpr uint64_t MSGID_imnew_bind_temp_dev_to_addr = 7204;
inline constexpr uint64_t MSGID_imnew_Send_P2pMsg_ToNode = 7205;
inline constexpr uint64_t MSGID_imnew_Send_MediaMsg_ToNode = 7206;
inline constexpr uint64_t MSGID_imnew_Set_Device_Notice = 7207;
inline constexpr uint64_t MSGID_imnew_Get_Device_Notice = 7208;
inline constexpr uint64_t MSGID_imnew_Report_data_center = 7209;
inline constexpr uint64_t MSGID_imnew_user_proxy = 7300;
inline constexpr uint64_t MSGID_imnew_get_group_member_recv = 8081;
inline constexpr uint64_t MSGID_imnew_get_in_members = 8092;
// data: GroupMemberChange.
inline constexpr uint64_t MSGID_imnew_update_group_info3 = 8113;
// data: ApplyJoinGroupList.
inline constexpr uint64_t MSGID_IMNEW_apply_join_group_v3 = 8173;
// data: UserMessage (a group message); succeeds only with reply code 200.
inline constexpr uint64_t MSGID_IMNEW_send_group_msg_v3 = 8194;
// data: GroupMessageRecv.
inline constexpr uint64_t MSGID_IMNEW_send_group_msg_recv_v3 = 8195;
inline constexpr uint64_t MSGID_pull_sig = 14000;
inline constexpr uint64_t MSGID_scan_login = 17000;
// data: NewUserMessageBase (chamber data).
inline constexpr uint64_t MSGID_set_chamber_data = 18000;
inline constexpr uint64_t MSGID_ImageRepir_List = 19003;
// data: LoadDataRequest.
inline constexpr uint64_t MSGID_LoadUserData = 19005;
inline constexpr uint64_t MSGID_GlobalBusiness_recv = 19998;
inline constexpr uint64_t MSGID_ClearLoginInfo = 21003;
inline constexpr uint64_t MSGID_RequestClientInfoes = 21004;
inline constexpr uint64_t MSGID_imnew_update_del_file = 22001;
inline constexpr uint64_t MSGID_imnew_remove_del_file = 22002;
inline constexpr uint64_t MSGID_imnew__online_machine_rcv = 23003;
// data: GroupMemberModel.
inline constexpr uint64_t MSGID_imnew_kill_group_member = 23007;
// data: GroupMemberModel.
inline constexpr uint64_t MSGID_imnew_check_group_member = 23009;
inline constexpr uint64_t MSGID_imnew_save_official_group_id = 23011;
inline constexpr uint64_t MSGID_imnew_get_official_group_id = 23012;
inline constexpr uint64_t MSGID_imnew_set_common_data = 23100;
inline constexpr uint64_t MSGID_imnew_get_common_data = 23101;
inline constexpr uint64_t MSGID_imnew_notify_master_ok = 23333;
inline constexpr uint64_t MSGID_imnew_get_addr_data_recv = 70021;
inline constexpr uint64_t MSGID_imnew_get_node_id_recv = 70712;
inline constexpr uint64_t MSGID_imnew_set_msg_receipt_new_recv = 70901;
inline constexpr uint64_t MSGID_imnew_group_recv = 80112;
// data: GroupTransactions.
inline constexpr uint64_t MSGID_imnew_create_group_transaction3 = 80114;
// data: GroupMemberChange.
inline constexpr uint64_t MSGID_imnew_dissolve_group_v3 = 80134;
// data: GroupMemberChange.
inline constexpr uint64_t MSGID_imnew_change_group_member_v3 = 80223;
inline constexpr uint64_t MSGID_imnew_get_group_wake = 80881;
inline constexpr uint64_t MSGID_get_bind_domain = 190012;

// Pipeline ids routed to their cluster without a request record of their own
// kind above.
inline constexpr uint64_t MSGID_imnew_set_read_msg_del_version = 7093;
inline constexpr uint64_t MSGID_imnew_set_group_read_msg_del_version = 7095;
inline constexpr uint64_t MSGID_imnew_save_dev_data = 7203;
inline constexpr uint64_t MSGID_set_chamber_ver = 18002;
inline constexpr uint64_t MSGID_bind_domain = 19001;
inline constexpr uint64_t MSGID_imnew_load_more_group_msg = 8094;

}  // namespace zelbim::msgid
