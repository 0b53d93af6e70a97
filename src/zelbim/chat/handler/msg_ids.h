// The message ids the messaging handlers answer and reply under, in one
// place so every handler file names the same constant.
#pragma once

#include <cstdint>

namespace zelbim::chat::handler {

inline constexpr uint64_t MSGID_imnew_get_userinfo_recv = 702;
inline constexpr uint64_t MSGID_imnew_get_msg_recv = 708;
inline constexpr uint64_t MSGID_imnew_get_userinfo_only_recv = 7021;
inline constexpr uint64_t MSGID_imnew_user_backup_file = 7022;
inline constexpr uint64_t MSGID_imnew_connect_proxy = 7201;
inline constexpr uint64_t MSGID_imnew_save_proxy = 7202;
inline constexpr uint64_t MSGID_imnew_bind_temp_dev_to_addr = 7204;
inline constexpr uint64_t MSGID_imnew_Send_P2pMsg_ToNode = 7205;
inline constexpr uint64_t MSGID_imnew_Send_MediaMsg_ToNode = 7206;
inline constexpr uint64_t MSGID_imnew_Set_Device_Notice = 7207;
inline constexpr uint64_t MSGID_imnew_Get_Device_Notice = 7208;
inline constexpr uint64_t MSGID_imnew_Report_data_center = 7209;
inline constexpr uint64_t MSGID_imnew_user_proxy = 7300;
inline constexpr uint64_t MSGID_pull_sig = 14000;
inline constexpr uint64_t MSGID_scan_login = 17000;
inline constexpr uint64_t MSGID_GlobalBusiness_recv = 19998;
inline constexpr uint64_t MSGID_ClearLoginInfo = 21003;
inline constexpr uint64_t MSGID_RequestClientInfoes = 21004;
inline constexpr uint64_t MSGID_imnew_update_del_file = 22001;
inline constexpr uint64_t MSGID_imnew_remove_del_file = 22002;
inline constexpr uint64_t MSGID_imnew_get_common_data = 23101;
inline constexpr uint64_t MSGID_imnew_notify_master_ok = 23333;
inline constexpr uint64_t MSGID_imnew_get_addr_data_recv = 70021;
inline constexpr uint64_t MSGID_imnew_get_node_id_recv = 70712;
inline constexpr uint64_t MSGID_imnew_set_msg_receipt_new_recv = 70901;

}  // namespace zelbim::chat::handler
