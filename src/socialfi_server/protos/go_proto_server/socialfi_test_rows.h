// The social-finance records' worked encodings and decodings, shared by the
// codec tests and the check against python3-protobuf. JSON forms use the
// schema names and standard Base64 for byte strings; hex may hold spaces.
#pragma once

#include "protort/testing/record_tables.h"

namespace go_proto_server::socialfi_test {

// Minus one as a varint: all 64 bits are set, so nine bytes of ff carry seven ones each (63 bits)
// and the closing 01 carries the last. It takes ten bytes for a 32-bit field too, because the sign
// is extended to 64 bits first. Lengths around it must count all ten: recvIds [-1] has length 0a,
// msg_recv [2,-1] has 0b, one byte for the 2 and ten for the -1. A macro rather than a constant,
// since only string literals join with their neighbours at compile time; the spaces beside it
// belong to those neighbours.
#define SFI_MINUS_ONE "ff ff ff ff ff ff ff ff ff 01"

// Built from JSON the record encodes to the bytes, Size is their length, and
// decoding them gives the same record and bytes back.
inline constexpr protort::testing::AllFieldsCase kWorked[] = {
    // Transport records.
    {"RespBase", R"({"code":200,"msg":"ok"})", "08 c8 01 1a 02 6f 6b"},
    {"RespBase", R"({"code":4294967295,"body":"AQ=="})", "08 ff ff ff ff 0f 12 01 01"},
    {"GlobalBusinessReq", R"({"msg_id":706,"data":"AQI=","op":5})", "08 c2 05 12 02 01 02 28 05"},
    {"GlobalBusinessReq", R"({"msg_id":706,"data":"AQI="})", "08 c2 05 12 02 01 02"},
    {"GlobalBusinessReq", R"({"msg_id":18446744073709551615,"to":"Aw==","from":"BA==","token":"t"})",
     "08 ff ff ff ff ff ff ff ff ff 01 1a 01 03 22 01 04 32 01 74"},
    {"ForwardMsgData", R"({"head":{}})", "0a 00"},
    {"ForwardMsgData", R"({"head":{"Sender":"AQ==","SenderProxyId":"Ag==","SenderMachineID":"m","BusAddr":"Aw=="},"body":{"MessageId":9,"Hash":"BA==","Content":"BQ=="}})",
     "0a 0c 0a 01 01 12 01 02 1a 01 6d 22 01 03 12 08 08 09 12 01 04 1a 01 05"},
    {"NoticeMsg", R"({"msgId":-1,"result":true})", "08 " SFI_MINUS_ONE " 10 01"},
    {"NoticeMsg", R"({"msgId":7,"error":"e"})", "08 07 1a 01 65"},
    {"ToSdkOnlineMsg", R"({"cmd":3,"body":"AQI="})", "08 03 12 02 01 02"},
    {"EventModel", R"({"topic":"t","eventData":"d"})", "0a 01 74 12 01 64"},
    // Device and connection records.
    {"deviceProxy", R"({"addr":"a","machine_id":"m","version":3})", "0a 01 61 12 01 6d 28 03"},
    {"deviceProxy", R"({"proxy_id":"p","is_online":true,"version":-1,"sign":"s","edPuk":"AQI="})",
     "1a 01 70 20 01 28 " SFI_MINUS_ONE " 32 01 73 3a 02 01 02"},
    {"DisConnectProxyMsg", R"({"dev_type":-1})", "40 " SFI_MINUS_ONE},
    {"DisConnectProxyMsg",
     R"({"addr":"a","ProxyId":"p","version":-2,"machine_id":"m","is_not_online":true,"dev_name":"n","dev_note":"o","dev_type":1,"is_in_use":true,"last_out_time":5,"clientVersion":"v","msgCount":-1,"onlineTime":6})",
     "0a 01 61 12 01 70 18 fe ff ff ff ff ff ff ff ff 01 22 01 6d 28 01 32 01 6e 3a 01 6f 40 01 48 01 50 05 5a 01 76 60 " SFI_MINUS_ONE " 68 06"},
    {"bindDeviceProxy", R"({"addr":"a","proxy":{}})", "0a 01 61 12 00"},
    {"bindDeviceProxy", R"({"proxy":{"addr":"b"}})", "12 03 0a 01 62"},
    {"deviceProxyList", R"({"addr":"a","machine_id":"m","list":[{"addr":"b"},{}]})", "0a 01 61 12 01 6d 1a 03 0a 01 62 1a 00"},
    {"deviceData", R"({"addr":"a","machine_id":"m","data":"AQ==","sign":"s","version":2,"edPuk":"Ag==","op":-1})",
     "0a 01 61 12 01 6d 1a 01 01 22 01 73 28 02 32 01 02 38 " SFI_MINUS_ONE},
    {"deviceDataList", R"({"list":[{"addr":"a"},{}]})", "12 03 0a 01 61 12 00"},
    {"deviceDataList", R"({"addr":"a","version":4})", "0a 01 61 18 04"},
    // Data-operation records.
    {"SDKData", R"({"data":[{}]})", "0a 00"},
    {"SDKData", R"({"data":[{"index":"data"},{"index":"l2"}],"time":5,"from":"f","to":"t","token":"k","real_token":"r"})",
     "0a 06 0a 04 64 61 74 61 0a 04 0a 02 6c 32 10 05 1a 01 66 22 01 74 2a 01 6b 32 01 72"},
    {"OriginalData", R"({"keys":{}})", "52 00"},
    {"OriginalData",
     R"({"index":"data","data64":"d","sign_data":"s","ver":-1,"edpuk":"e","op":4294967295,"time":7,"tx_hash":"h","db_method":"KV","keys":{"key":"k","key2":"l"},"crud":"Update","search_type":"x"})",
     "0a 04 64 61 74 61 12 01 64 1a 01 73 20 " SFI_MINUS_ONE " 2a 01 65 30 ff ff ff ff 0f 38 07 42 01 68 4a 02 4b 56 52 06 0a 01 6b 12 01 6c 5a 06 55 70 64 61 74 65 62 01 78"},
    {"Key", R"({"key":"k","key2":"l"})", "0a 01 6b 12 01 6c"},
    {"GetData", R"({"Data":"AQI="})", "1a 02 01 02"},
    {"GetData", R"({"op":1,"count":-1})", "08 01 10 " SFI_MINUS_ONE},
    {"GetPage", R"({"page_size":-1})", "18 " SFI_MINUS_ONE},
    {"GetPage", R"({"u_id":"u","page_num":2,"db_pre":"p","db_method":"ZSET","keys":[{},{"key":"k"}],"op":"o"})",
     "0a 01 75 10 02 22 01 70 2a 04 5a 53 45 54 32 00 32 03 0a 01 6b 3a 01 6f"},
    // Subscription and message records.
    {"ReportSub", R"({"sub_table":[{}]})", "12 00"},
    {"ReportSub", R"({"u_id":"u","sub_table":[{"tables":{}}],"mid":"m","token":"t","from":"f"})",
     "0a 01 75 12 02 12 00 1a 01 6d 22 01 74 2a 01 66"},
    {"subTables", R"({"is_count":true,"is_content":true})", "30 01 38 01"},
    {"subTables", R"({"db_method":"ZSET","tables":{"key":"k"},"page_size":10,"start_index":-1,"asc":-1})",
     "0a 04 5a 53 45 54 12 03 0a 01 6b 18 0a 20 " SFI_MINUS_ONE " 28 " SFI_MINUS_ONE},
    {"MessageRecv", R"({"recvIds":[1,300]})", "12 03 01 ac 02"},
    {"MessageRecv", R"({"recvIds":[-1]})", "12 0a " SFI_MINUS_ONE},
    {"MessageRecv", R"({"addr":"a","recvIds":[0],"token":"t","mid":"m"})", "0a 01 61 12 01 00 1a 01 74 22 01 6d"},
    {"MessageData", R"({"u_id":"u","msg_list":[{}],"msg_recv":[2,-1],"data":"d","notice_list":[{"result":true},{}]})",
     "0a 01 75 12 00 1a 0b 02 " SFI_MINUS_ONE " 22 01 64 2a 02 10 01 2a 00"},
    {"TokenData", R"({"token_name":"n","token_id":"i","event_list":[{"event_name":"e","topic_id":"t"},{}]})",
     "0a 01 6e 12 01 69 1a 06 0a 01 65 12 01 74 1a 00"},
    // Users and the social graph.
    {"SignTx", R"({"edpuk":"e","sign_msg":"s"})", "0a 01 65 12 01 73"},
    {"SFiUser", R"({"ver":1})", "80 01 01"},
    {"SFiUser", R"({"u_id":"a","is_v":true,"ver":300})", "0a 01 61 58 01 80 01 ac 02"},
    {"SFiUser",
     R"({"u_id":"a","u_name":"b","dis_name":"c","bio":"d","location":"e","website":"f","profile_img":"g","is_v":true,"ext":"h","banner_url":"i","ver":-1})",
     "0a 01 61 12 01 62 1a 01 63 22 01 64 2a 01 65 32 01 66 3a 01 67 58 01 72 01 68 7a 01 69 80 01 " SFI_MINUS_ONE},
    {"ToteNum", R"({"relay_num":-1})", "08 " SFI_MINUS_ONE},
    {"ToteNum", R"({"relay_num":1,"com_num":2,"like_num":3,"collect_num":4})", "08 01 10 02 18 03 20 04"},
    {"Domain", R"({"dom_id":"i","dom_url":"u","dom_level":3})", "0a 01 69 12 01 75 18 03"},
    {"VerifiedUser", R"({"u_id":"u","v_reason":"r","v_time":9})", "0a 01 75 12 01 72 18 09"},
    {"S_User", R"({"u_id":"u","time":2,"notes":"n"})", "0a 01 75 10 02 1a 01 6e"},
    {"BeFollows", R"({"u_id":"a","be_fo_ids":[{"u_id":"b","time":7},{}]})", "0a 01 61 12 05 0a 01 62 10 07 12 00"},
    {"Followings", R"({"u_id":"a","fo_ids":[{},{"notes":"n"}]})", "0a 01 61 12 00 12 03 1a 01 6e"},
    {"FollowUser", R"({"isFollow":false})", ""},
    {"FollowUser", R"({"u_id":"a","u_id_follow":"b","time":1,"isFollow":true,"notes":"n"})",
     "0a 01 61 12 01 62 18 01 20 01 2a 01 6e"},
    // Wallets.
    {"Wallet", R"({"u_id":"a","balance_ozmarf":100,"change_ozmarf":-5,"balance_zelb":1})",
     "0a 01 61 10 64 18 fb ff ff ff ff ff ff ff ff 01 20 01"},
    {"WalletDetail", R"({"pay":true,"coin_type":true,"form":"x","to":"y","amount":10,"op_name":"op"})",
     "10 01 18 01 22 01 78 2a 01 79 30 0a 3a 02 6f 70"},
    {"WalletDetail", R"({"pay":false,"coin_type":false})", ""},
    {"WalletDetail", R"({"u_id":"u","amount":-1})", "0a 01 75 30 " SFI_MINUS_ONE},
    {"Tx", R"({})", ""},
    {"Tx", R"({"tx":"t","tx_hash":"h","cloud_data":"c","u_cloud_data":"d"})", "0a 01 74 12 01 68 1a 01 63 22 01 64"},
    {"AuthWallet", R"({"wallet_addr":"w","my_invite_code":"c"})", "12 01 77 2a 01 63"},
    {"AuthWallet", R"({"u_id":"u","invite_code":"i","invite_u_id":"v"})", "0a 01 75 1a 01 69 22 01 76"},
    // Posts.
    {"Tweet", R"({})", ""},
    {"Tweet", R"({"is_pay":true})", "80 01 01"},
    {"Tweet", R"({"topic":[{}]})", "52 00"},
    {"Tweet",
     R"({"tw_id":"a","pub_id":"b","content":"c","ver":1,"time":2,"s_tw_cloud_hash":"h","topic":[{"topic_id":"t","heat":-1}],"tokens":[{"token_name":"n"}],"at_u":[{"u_id":"u"},{}],"attach_file":[{"file_hash":"f","time":3}],"ext":"e","is_pay":true,"pay_amount":5,"relay_tw_Id":"r","up_time":6,"relay_pub_id":"p"})",
     "0a 01 61 12 01 62 1a 01 63 20 01 28 02 42 01 68 52 0e 0a 01 74 18 " SFI_MINUS_ONE " 5a 03 12 01 6e 62 03 0a 01 75 62 00 6a 05 12 01 66 18 03 72 01 65 80 01 01 88 01 05 92 01 01 72 98 01 06 a2 01 01 70"},
    {"Drafts", R"({"is_pay":-1})", "80 01 " SFI_MINUS_ONE},
    {"Drafts",
     R"({"drafts_id":"d","pub_id":"b","content":"c","ver":1,"time":2,"topic":[{}],"tokens":[{}],"at_u":[{}],"attach_file":[{}],"ext":"e","m_id":"m","is_pay":5,"pay_amount":6,"up_time":7})",
     "0a 01 64 12 01 62 1a 01 63 20 01 28 02 52 00 5a 00 62 00 6a 00 72 01 65 7a 01 6d 80 01 05 88 01 06 90 01 07"},
    {"Topic", R"({"topic_id":"i","topic_name":"n","heat":300})", "0a 01 69 12 01 6e 18 ac 02"},
    {"Token", R"({"token_id":"i","token_name":"n","heat":1})", "0a 01 69 12 01 6e 18 01"},
    {"AtUser", R"({"u_id":"u","dis_name":"d"})", "0a 01 75 12 01 64"},
    {"File", R"({"u_id":"u","file_hash":"h","time":-1})", "0a 01 75 12 01 68 18 " SFI_MINUS_ONE},
    {"UserTweets", R"({"u_id":"u","tw":[{"tw_id":"a","topic":[{"topic_id":"t"}],"attach_file":[{"u_id":"v"}]},{}]})",
     "0a 01 75 12 0d 0a 01 61 52 03 0a 01 74 6a 03 0a 01 76 12 00"},
    // Reactions.
    {"Like", R"({"tw_id":"a","com_id":"c","isLike":true,"u_id":"u"})", "0a 01 61 1a 01 63 20 01 2a 01 75"},
    {"Like", R"({"isLike":true})", "20 01"},
    {"Like", R"({"isLike":false})", ""},
    {"Like", R"({"tw_id":"a","tw_pub_id":"p","isLike":true,"u_id":"u","com_id":"c"})", "0a 01 61 12 01 70 1a 01 63 20 01 2a 01 75"},
    {"Relay", R"({"tw_id":"a","tw_pub":"b","r_pub_id":"c","r_tw_id":"d"})", "0a 01 61 12 01 62 1a 01 63 22 01 64"},
    {"CollectTweet", R"({"u_id":"u","tw_pub_id":"p","tw_id":"t","isCollect":true})", "0a 01 75 12 01 70 1a 01 74 20 01"},
    {"TweetRead", R"({"u_id":"u","tw_pub_id":"p","tw_id":"t"})", "0a 01 75 12 01 70 1a 01 74"},
    // Comments, reports and searches.
    {"Comment", R"({})", ""},
    {"Comment", R"({"second_coms_cnt":1})", "68 01"},
    {"Comment", R"({"attach_file":[{}]})", "52 00"},
    {"Comment", R"({"like_cnt":-1})", "60 " SFI_MINUS_ONE},
    {"Comment",
     R"({"com_id":"a","pub_id":"b","content":"c","time":1,"parent_com_id":"d","tw_id":"e","tw_pub_id":"f","ver":2,"s_com_cloud_hash":"g","attach_file":[{"u_id":"u"}],"up_time":3,"like_cnt":4,"second_coms_cnt":5})",
     "0a 01 61 12 01 62 1a 01 63 20 01 2a 01 64 32 01 65 3a 01 66 40 02 4a 01 67 52 03 0a 01 75 58 03 60 04 68 05"},
    {"CommentList", R"({"parent_com":{}})", "0a 00"},
    {"CommentList", R"({"parent_com":{"com_id":"p"},"second_com":[{},{"com_id":"s","attach_file":[{}]}]})",
     "0a 03 0a 01 70 12 00 12 05 0a 01 73 52 00"},
    {"Report", R"({"sign":{}})", "3a 00"},
    {"Report", R"({"u_id":"u","report_tw_id":"t","content":"c","report_u_id":"r","report_id":"i","time":1,"sign":{"edpuk":"e"}})",
     "0a 01 75 12 01 74 1a 01 63 22 01 72 2a 01 69 30 01 3a 03 0a 01 65"},
    {"Search", R"({"sign":{}})", "22 00"},
    {"Search", R"({"u_id":"u","txt":"t","search_type":"s","sign":{"sign_msg":"m"}})", "0a 01 75 12 01 74 1a 01 73 22 03 12 01 6d"},
};

// Inputs that decode, with the record as JSON and its encoding again; all
// texts UTF-8, so python3-protobuf reads them too.
struct Decoded {
  // The record's schema name in its exact spelling, such as deviceProxy with a small d. It decides
  // how the bytes are read, since a field number means something only within its record: 20 01 is
  // isCollect for CollectTweet but an unknown field for TweetRead, and field 16 is a boolean in
  // Tweet but a number in Drafts, where 5 would stay 5. A row moved to another type therefore
  // needs its JSON and its second encoding worked out again.
  const char* type;
  // Wire bytes as hex, which need not be what the encoder would write: fields may be out of order,
  // repeated, unpacked or unknown, and the text may be empty. To read a row by hand, split each
  // tag into field number times eight plus wire type: 1a is 26, field 3 with a length; 80 01 is
  // the varint 128, field 16 as a varint; a2 01 is 162, field 20 with a length. Wire types 3 and 4
  // open and close a group, so 7b and 7c are both field 15.
  const char* in;
  // What the record holds after decoding, declared fields only. Unknown fields leave no trace here
  // and show only in the second encoding, as with RespBase "7b 7c 7b 7c", whose JSON is {}.
  // Scalars left at zero, empty strings and empty lists are absent, while a nested record that was
  // met is present even when empty: "0a 00" gives a parent_com of {}, but recvIds read from "12
  // 00" gives nothing.
  const char* json;
  // The bytes written from the decoded record. They equal the input only when that was already in
  // the encoder's form; otherwise known fields come out in field-number order, numbers in their
  // shortest varint and number lists packed. For "08 01 7b 0a 01 61 7b 7c 7c 1a 01 6f", code and
  // msg move together to the front as 08 01 1a 01 6f, and the whole field 15 group, with the group
  // nested in it, follows untouched as 7b 0a 01 61 7b 7c 7c.
  const char* reencode;
};

// Rows where input and output may differ, unlike the two-way rows above. Worked cases: 85 80 80 80
// 10 is 5 plus 16 times 2^28, that is 2^32 + 5, so a 32-bit code keeps 5; without the 5 it is
// 2^32, which leaves asc at zero and so unwritten. A boolean must be tested on all 64 bits: nine
// bytes of 80 and then 01 is 2^63, whose low 32 bits are zero, yet it reads as true. Merging two
// parent_com parts of three bytes each gives one of length 06.
inline constexpr Decoded kDecoded[] = {
    {"RespBase", "", "{}", ""},
    {"ForwardMsgData", "0a 00", R"({"head":{}})", "0a 00"},
    // Messaging-package encodings with fields this package lacks: kept, and
    // written again byte for byte.
    {"GlobalBusinessReq", "08 01 12 01 02 1a 01 03 22 01 04", R"({"msg_id":1,"data":"Ag==","to":"Aw==","from":"BA=="})",
     "08 01 12 01 02 1a 01 03 22 01 04"},
    {"deviceProxy", "0a 01 61 32 01 73 3a 01 01 40 01 4a 01 69 52 01 63 5a 01 77 60 05",
     R"({"addr":"a","sign":"s","edPuk":"AQ=="})", "0a 01 61 32 01 73 3a 01 01 40 01 4a 01 69 52 01 63 5a 01 77 60 05"},
    {"DisConnectProxyMsg", "0a 01 61 68 01 70 01 78 01", R"({"addr":"a","onlineTime":1})", "0a 01 61 68 01 70 01 78 01"},
    {"subTables", "18 " SFI_MINUS_ONE " 20 05 28 01", R"({"page_size":-1,"start_index":5,"asc":1})",
     "18 " SFI_MINUS_ONE " 20 05 28 01"},
    // Unknown fields go behind the declared ones, in the order read.
    {"SFiUser", "3a 01 70 4a 01 71 58 01", R"({"profile_img":"p","is_v":true})", "3a 01 70 58 01 4a 01 71"},
    {"Tweet", "32 01 61 a2 01 01 62 3a 01 63 7a 01 64", R"({"relay_pub_id":"b"})", "a2 01 01 62 32 01 61 3a 01 63 7a 01 64"},
    {"Drafts", "32 01 61 4a 01 62 0a 01 64", R"({"drafts_id":"d"})", "0a 01 64 32 01 61 4a 01 62"},
    {"RespBase", "08 01 7b 0a 01 61 7b 7c 7c 1a 01 6f", R"({"code":1,"msg":"o"})", "08 01 1a 01 6f 7b 0a 01 61 7b 7c 7c"},
    {"RespBase", "7b 7c 7b 7c", "{}", "7b 7c 7b 7c"},
    {"RespBase", "7d 01 02 03 04 79 01 02 03 04 05 06 07 08", "{}", "7d 01 02 03 04 79 01 02 03 04 05 06 07 08"},
    // Wire order against declaration order; booleans from any non-zero varint.
    {"Like", "2a 01 75 0a 01 61", R"({"tw_id":"a","u_id":"u"})", "0a 01 61 2a 01 75"},
    {"Like", "1a 01 63 20 02 0a 01 61", R"({"tw_id":"a","isLike":true,"com_id":"c"})", "0a 01 61 1a 01 63 20 01"},
    {"CollectTweet", "20 80 80 80 80 80 80 80 80 80 01", R"({"isCollect":true})", "20 01"},
    // A collection entry read as a read mark keeps its flag as unknown bytes.
    {"TweetRead", "1a 01 74 20 01", R"({"tw_id":"t"})", "1a 01 74 20 01"},
    // Tweet's and Drafts' shared numbers.
    {"Drafts", "80 01 01", R"({"is_pay":1})", "80 01 01"},
    {"Tweet", "80 01 05", R"({"is_pay":true})", "80 01 01"},
    // A nested record met twice merges; list elements each get their own.
    {"CommentList", "0a 00 0a 00", R"({"parent_com":{}})", "0a 00"},
    {"CommentList", "12 00 12 00", R"({"second_com":[{},{}]})", "12 00 12 00"},
    {"CommentList", "0a 03 0a 01 61 0a 03 12 01 62", R"({"parent_com":{"com_id":"a","pub_id":"b"}})", "0a 06 0a 01 61 12 01 62"},
    // Packed and unpacked numbers.
    {"MessageRecv", "10 01 10 ac 02", R"({"recvIds":[1,300]})", "12 03 01 ac 02"},
    {"MessageRecv", "12 01 01 10 02", R"({"recvIds":[1,2]})", "12 02 01 02"},
    {"MessageRecv", "12 00", "{}", ""},
    {"MessageData", "18 " SFI_MINUS_ONE " 1a 01 05", R"({"msg_recv":[-1,5]})", "1a 0b " SFI_MINUS_ONE " 05"},
    // 32-bit fields keep the low bits; the last value wins.
    {"RespBase", "08 85 80 80 80 10", R"({"code":5})", "08 05"},
    {"subTables", "28 80 80 80 80 10", "{}", ""},
    {"NoticeMsg", "08 01 08 02 1a 01 61 1a 01 62", R"({"msgId":2,"error":"b"})", "08 02 1a 01 62"},
};

}  // namespace go_proto_server::socialfi_test
