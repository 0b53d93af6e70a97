// Constants and start-up settings of the SDK layer: queue item kinds, result
// codes, overlay ids, the message types carried to the client, the keys of
// the local client store, and the settings the node front overwrites from
// the node configuration before any SDK entry runs.
//
// The settings are plain variables written once during start-up (before the
// HTTP interface starts) and read without locks afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelbsdk::config {

// Kinds of client-queue items.
inline constexpr int ChMsgSin = 1;   // a result or notice
inline constexpr int ChMsgPush = 3;  // a pushed message

// Codes and texts of the synchronous results.
inline constexpr int OutStatusOK = 200;
inline constexpr int OutStatusFail = 500;
inline constexpr std::string_view OutStatusOkText = "ok";
inline constexpr std::string_view OutStatusFailText = "fail";

// Overlay message ids of the SDK.
inline constexpr uint64_t Msg_Text_ID = 1000;
inline constexpr uint64_t MSGID_pull_sig = 14000;
inline constexpr uint64_t MSGID_P2P_CommonDatabase_Reply = 14002;

// Types of the messages queued for the client; the front dispatches on them.
inline constexpr int MsgTypeUpdateUserInfo = 1;
inline constexpr int MsgTypeGetUserInfo = 2;
inline constexpr int MsgTypeNormal = 5;
inline constexpr int MsgTypeGetGroupInfo = 10;
inline constexpr int MsgTypeSaveAddrDataNew = 48;
inline constexpr int MsgTypeGetAddrDataNew = 49;
inline constexpr int MsgTypeOtherClientLoginIn = 50;
inline constexpr int MsgTypeCreateGroup = 53;
inline constexpr int MsgTypeUpdateGroup = 55;
inline constexpr int MsgTypeDissolveGroup = 57;
inline constexpr int MsgTypeGroupMemberChange = 58;
inline constexpr int MsgTypeGroupApplyJoin = 61;
inline constexpr int MsgTypeGroupSendMsgV2 = 62;
inline constexpr int MsgTypeGetBindDomain = 74;
inline constexpr int MsgTypeCollect = 80;
inline constexpr int MsgTypeCollectRecv = 81;
inline constexpr int MsgTypeAreaVersion = 82;  // the area version push
inline constexpr int MsgTypeGetOnlineMachine = 90;
inline constexpr int MsgTypeCloseOnlineMachine = 91;
inline constexpr int MsgTypeOtherCmdP2pMsgData = 96;
inline constexpr int MsgTypeClientOffline = 100;
inline constexpr int MsgTypeClientOnLine = 101;
inline constexpr int MsgTypeClientForbidden = 102;
inline constexpr int MsgTypeSetChamberData = 491;
inline constexpr int MsgTypeAsyncGetCommonDatabase = 820;

// Keys of the local client store: single bytes, and text prefixes.
inline constexpr std::string_view MachineIdKey = "\x02";
inline constexpr std::string_view MsgListIndexKey = "\x03";
inline constexpr std::string_view MsgListContentKey = "\x04";
inline constexpr std::string_view MsgNextScoreKey = "\x05";
inline constexpr std::string_view MsgNeedListIndexKey = "\x06";
inline constexpr std::string_view DevNameKey = "\x08";
inline constexpr std::string_view DBGroupPubKey = "\x09";
inline constexpr std::string_view LocalVersion = "\x13";
inline constexpr std::string_view DBGroupSecrets = "db_gs";

// Built-in defaults of the settings below. The two passwords are the
// network's historical defaults; a node still running on them is told so
// at its overlay start (see UsesDefaultPasswords).
inline constexpr std::string_view kDefaultPassWord = "804917";
inline constexpr std::string_view kDefaultImPassWord = "qmvxtr";
inline constexpr std::string_view kDefaultAreaName = "zelb-im-network";
// Every node and client derives the content cipher's IV from this text, so
// it must be the same network-wide.
inline constexpr std::string_view kDefaultCryptIvText = "zelb private and group content cipher IV 001";

// Settings; the front's start-up overwrites Conf, ConfFilePath, AddrPre,
// PassWord, ImPassWord and ImNodeID from the node configuration.
inline bool IsEncrypt = true;
inline std::string P2pIp = "0.0.0.0";
inline int P2pPort = 19986;
inline std::string Conf = "./conf";
inline std::string Keyname = "wallet.bin";
inline std::string ConfFilePath = "./conf/wallet.bin";
inline std::string MachinIDfile = "machineID";
inline std::string AddrPre = "ZELB";
// Never logged.
inline std::string PassWord{kDefaultPassWord};
inline std::string ImPassWord{kDefaultImPassWord};
inline std::string AreaName{kDefaultAreaName};
inline std::string ImNodeID;
inline std::string CryptIvText{kDefaultCryptIvText};
// The country database file (layout in zelbsdk/utils/ip_country.h); empty:
// none, and country lookups give the empty text.
inline std::string IpCountryDbPath;

// SHA-256 of the area name as it stands now.
std::string AreaNameSha256();

// Whether either password still holds its built-in default.
bool UsesDefaultPasswords();

}  // namespace zelbsdk::config
