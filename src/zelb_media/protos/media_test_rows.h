// The media records' worked encodings and decodings, shared by the codec
// tests and the check against python3-protobuf. JSON forms use the schema
// names, numbers for enumerations and standard Base64 for byte strings;
// hex may hold spaces.
#pragma once

#include <cstdint>

namespace go_protos::media_test {

struct Worked {
  const char* type;  // record name without the package
  const char* json;
  const char* hex;
};

constexpr Worked kWorked[] = {
    // Negotiation base records.
    {"NodeData", R"({})", ""},
    {"NodeData", R"({"addr":"a","status":1})", "0a 01 61 20 01"},
    {"NodeData", R"({"status":-1})", "20 ff ff ff ff ff ff ff ff ff 01"},
    {"NodeData", R"({"extra":["","x"]})", "32 00 32 01 78"},
    {"NodeData", R"({"addr":"a","curPuk":"b","sdp":"c","status":2,"machineId":"m","extra":["x"]})",
     "0a 01 61 12 01 62 1a 01 63 20 02 2a 01 6d 32 01 78"},
    {"RoomInfo", R"({"nodeDataList":[{}]})", "42 00"},
    {"RoomInfo", R"({"type":"t","nodeDataList":[{"addr":"a"},{}],"startTime":-1,"nickname":"n"})",
     "0a 01 74 42 03 0a 01 61 42 00 48 ff ff ff ff ff ff ff ff ff 01 52 01 6e"},
    {"RoomInfo", R"({"startTime":1700000000000})", "48 80 d0 95 ff bc 31"},
    {"RoomInfo", R"({"turn":"t","turnUserName":"u","turnPassword":"p","gid":"g","proxyAddr":"x"})",
     "1a 01 67 22 01 78 2a 01 74 32 01 75 3a 01 70"},
    {"MediaMessage", R"({"cmd":"1"})", "12 01 31"},
    {"MediaMessage", R"({"body":"AQI=","extra":"e","hash":"h","timestamp":"1","title":"t"})",
     "0a 02 01 02 1a 01 65 22 01 68 2a 01 31 32 01 74"},
    // Negotiation requests.
    {"RequestCloseCall", R"({"reason":"abc","time":5})", "1a 03 61 62 63 30 05"},
    {"RequestOffer", R"({"from":{}})", "0a 00"},
    {"RequestOffer", R"({"toList":[{},{}],"offerState":2})", "12 00 12 00 20 02"},
    {"RequestOffer", R"({"offerState":-1})", "20 ff ff ff ff ff ff ff ff ff 01"},
    {"RequestOffer", R"({"roomInfo":{"rid":"r"},"time":1,"bitRate":2,"width":3,"candiInits":"c"})",
     "1a 03 12 01 72 28 01 30 02 38 03 42 01 63"},
    {"RequestAnswer", R"({"to":{},"answerState":1,"rid":"r","time":9})", "12 00 18 01 2a 01 72 48 09"},
    {"RequestInnerRoom", R"({"leaveList":[{}],"inviteList":[{}],"time":7})", "22 00 2a 00 30 07"},
    {"RequestCandidate", R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"gid":"g","time":1,"rid":"r"})",
     "1a 01 63 22 01 30 32 01 67 38 01 42 01 72"},
    {"RequestCandidate", R"({"sdpMLineIndex":-1})", "28 ff ff ff ff ff ff ff ff ff 01"},
    {"RequestMediaInfo", R"({"from":{},"gid":"g","op":3,"roomInfo":{},"reason":"r","time":1})",
     "0a 00 12 01 67 18 03 22 00 2a 01 72 30 01"},
    // Live records.
    {"LiveInfo", R"({})", ""},
    {"LiveInfo", R"({"status":-1})", "58 ff ff ff ff ff ff ff ff ff 01"},
    {"LiveInfo", R"({"publicData":["a",""]})", "2a 01 61 2a 00"},
    {"LiveInfo",
     R"({"type":"t","rid":"r","gid":"g","publicType":"p","publicData":["d"],"startTime":6,"owner":{},"proxy":"x","extra":["e"],"audienceNum":10,"status":11})",
     "0a 01 74 12 01 72 1a 01 67 22 01 70 2a 01 64 30 06 3a 00 42 01 78 4a 01 65 50 0a 58 0b"},
    {"RequestCreateLive", R"({"liveInfo":{}})", "12 00"},
    {"ResponseCreateLive", R"({"liveInfo":{},"code":2,"reason":"r","time":4})", "0a 00 10 02 1a 01 72 20 04"},
    {"RequestOpLive", R"({"toList":[{"addr":"a"},{"addr":"b"},{"addr":"c"}]})",
     "1a 03 0a 01 61 1a 03 0a 01 62 1a 03 0a 01 63"},
    {"RequestOpLive", R"({"op":1,"from":{},"liveId":"l","time":5})", "08 01 12 00 22 01 6c 28 05"},
    {"ResponseOpLive", R"({"op":1,"time":5,"liveInfo":{"rid":"r"}})", "08 01 30 05 3a 03 12 01 72"},
    {"RequestLiveList", R"({"page":2,"time":1})", "10 02 18 01"},
    {"ResponseLiveList", R"({"data":[{},{"rid":"r"}],"page":1,"totalPage":2,"code":3,"reason":"r","time":6})",
     "0a 00 0a 03 12 01 72 10 01 18 02 20 03 2a 01 72 30 06"},
    {"RequestUpdateLiveData", R"({"data":[{}],"add":{},"del":"d","from":{},"time":5})", "0a 00 12 00 1a 01 64 22 00 28 05"},
    // Envelope, ping and TURN.
    {"MediaAgentMsg", R"({"cmd":0})", ""},
    {"MediaAgentMsg", R"({"cmd":99})", "08 63"},
    {"MediaAgentMsg", R"({"cmd":-1})", "08 ff ff ff ff ff ff ff ff ff 01"},
    {"ResponsePing", R"({"cmd":1})", "08 01"},
    {"RequestPing", R"({"cmd":0,"rid":"r1","chatMsgData":"AQI="})", "12 02 72 31 1a 02 01 02"},
    {"RequestTurnCfg", R"({"cmd":2,"nodeData":{}})", "08 02 12 00"},
    {"RequestTurnCfg", R"({"cmd":2})", "08 02"},
    {"ResponseTurnCfg", R"({"cmd":3,"code":-1})", "08 03 10 ff ff ff ff ff ff ff ff ff 01"},
    {"ResponseTurnCfg", R"({"cmd":3,"credential":{"userName":"u","TTL":600}})", "08 03 1a 06 0a 01 75 18 d8 04"},
    {"Credential", R"({"uris":["a",""]})", "22 01 61 22 00"},
    {"Credential", R"({"userName":"u","password":"p","TTL":-1,"time":5})",
     "0a 01 75 12 01 70 18 ff ff ff ff ff ff ff ff ff 01 28 05"},
    // Relay records.
    {"RequestTransitMsg", R"({"cmd":14})", "08 0e"},
    {"RequestTransitMsg", R"({"cmd":14,"toId":{},"body":"qg=="})", "08 0e 12 00 1a 01 aa"},
    {"RequestTransitV2", R"({"cmd":24,"from":{},"rid":"r","msgId":57,"data":"qg=="})",
     "08 18 12 00 22 01 72 28 39 32 01 aa"},
    {"RequestTransitV2", R"({"cmd":24,"msgId":0})", "08 18"},
    {"RequestTransitV2", R"({"msgId":-1})", "28 ff ff ff ff ff ff ff ff ff 01"},
    {"RequestTransitReachV2", R"({"cmd":25,"rid":"r"})", "08 19 1a 01 72"},
    {"RequestTransitCancelV2", R"({"cmd":26,"to":{},"rid":"r"})", "08 1a 1a 00 22 01 72"},
    {"RequestOfferCandidatePair", R"({"cmd":18,"rid":"r","data":"qg=="})", "08 12 1a 01 72 22 01 aa"},
    // Room records.
    {"ResponseCreateRoom", R"({"cmd":5})", "08 05"},
    {"ResponseCreateRoom", R"({"cmd":5,"code":4})", "08 05 10 04"},
    {"ResponseAddRoomUser", R"({"cmd":0,"code":-1})", "10 ff ff ff ff ff ff ff ff ff 01"},
    {"RequestCancelChatNotice", R"({"cmd":17,"rid":"r1"})", "08 11 12 02 72 31"},
    {"RequestCreateRoom", R"({"cmd":4,"nodeDataList":[{},{}],"time":1})", "08 04 1a 00 1a 00 30 01"},
    {"RequestCreateRoom", R"({"chatMsgData":"AQI="})", "3a 02 01 02"},
    {"RequestDelRoomUser", R"({"chatMsgData":"AQI="})", "22 02 01 02"},
    {"RequestUserOffline", R"({"nodeData":{}})", "12 00"},
    {"RequestUserOffline", R"({})", ""},
    {"RequestUserOffline", R"({"rid":"r","nodeData":{}})", "12 00 1a 01 72"},
    {"RequestUpdateRoomUser", R"({"rid":"r","nodeData":{}})", "12 01 72 1a 00"},
    // Media data and push records.
    {"RequestSetMediaData", R"({"cmd":19,"nodeData":{"addr":"A"},"flag":"f","data":"AQI=","param":"p","ttl":60})",
     "08 13 12 03 0a 01 41 1a 01 66 22 02 01 02 2a 01 70 30 3c"},
    {"RequestSetMediaData", R"({"ttl":-1})", "30 ff ff ff ff ff ff ff ff ff 01"},
    {"RequestSetMediaData", R"({"ttl":300})", "30 ac 02"},
    {"RequestSetMediaData", R"({"cmd":19,"flag":"f"})", "08 13 1a 01 66"},
    {"RequestSetMediaData", R"({"cmd":23})", "08 17"},
    {"RequestPushIos", R"({"cmd":23,"toIds":["u1"],"count":1,"msgType":2,"hash":7,"gid":"g","rid":"r"})",
     "08 17 12 02 75 31 18 01 20 02 28 07 32 01 67 3a 01 72"},
    {"RequestPushIos", R"({"hash":4294967295})", "28 ff ff ff ff 0f"},
    {"RequestPushIos", R"({"hash":2147483648})", "28 80 80 80 80 08"},
    {"RequestPushIos", R"({"count":-1})", "18 ff ff ff ff ff ff ff ff ff 01"},
    {"RequestPushIos", R"({"msgType":-1})", "20 ff ff ff ff ff ff ff ff ff 01"},
    {"RequestPushIos", R"({"toIds":["a","","b"]})", "12 01 61 12 00 12 01 62"},
    {"RequestGetMediaData", R"({"cmd":20,"flag":"f"})", "08 14 22 01 66"},
    {"RequestGetMediaData", R"({"cmd":20,"retNode":{}})", "08 14 1a 00"},
    {"RequestGetMediaData", R"({"nodeData":{},"param":"p"})", "12 00 2a 01 70"},
    {"RequestDelMediaData", R"({"cmd":21,"param":"p"})", "08 15 22 01 70"},
    {"RequestGotMediaData", R"({"flag":"f","data":"qg==","param":"p"})", "1a 01 66 22 01 aa 2a 01 70"},
};

// Bytes decoded into a fresh record and its encoding afterwards: numbers
// cut to their low bits, later occurrences replacing earlier ones, unknown
// fields kept behind the known ones.
struct Decoded {
  const char* type;
  const char* in;
  const char* out;
  bool utf8;  // every text is UTF-8, so python3-protobuf reads it too
};

constexpr Decoded kDecoded[] = {
    {"NodeData", "", "", true},
    {"NodeData", "20 85 80 80 80 10", "20 05", true},
    {"NodeData", "0a 01 61 38 05", "0a 01 61 38 05", true},
    {"NodeData", "38 05 0a 01 61", "0a 01 61 38 05", true},
    {"NodeData", "3b 08 01 3c", "3b 08 01 3c", true},
    {"NodeData", "0a 01 61 0a 01 62", "0a 01 62", true},
    {"NodeData", "32 01 78 0a 01 61 32 00", "0a 01 61 32 01 78 32 00", true},
    {"NodeData", "20 01 20 00", "", true},
    {"NodeData", "1a 01 63 0a 01 61 20 02 12 01 62 32 01 78 2a 01 6d",
     "0a 01 61 12 01 62 1a 01 63 20 02 2a 01 6d 32 01 78", true},
    {"NodeData", "0a 02 ff fe", "0a 02 ff fe", false},
    {"MediaMessage", "0a 00", "", true},
    {"RoomInfo", "42 00", "42 00", true},
    {"RoomInfo", "42 00 52 01 6e 42 03 0a 01 61", "42 00 42 03 0a 01 61 52 01 6e", true},
    {"RequestOffer", "20 85 80 80 80 10", "20 05", true},
    {"RequestOffer", "12 00 20 01 12 03 0a 01 61", "12 00 12 03 0a 01 61 20 01", true},
    {"RequestOffer", "48 01 0a 00", "0a 00 48 01", true},
    {"RequestOffer", "49 01 02 03 04 05 06 07 08 4a 01 00 4b 08 01 4c 4d 01 02 03 04 42 01 63",
     "42 01 63 49 01 02 03 04 05 06 07 08 4a 01 00 4b 08 01 4c 4d 01 02 03 04", true},
    {"RequestAnswer", "50 01 48 09", "48 09 50 01", true},
    {"RequestCloseCall", "38 01 30 02", "30 02 38 01", true},
    {"RequestCandidate", "28 00 48 00", "48 00", true},
    {"RequestCloseCall", "22 01 61 22 01 62", "22 01 62", true},
    {"LiveInfo", "50 87 80 80 80 10", "50 07", true},
    {"LiveInfo", "60 01 0a 01 74", "0a 01 74 60 01", true},
    {"LiveInfo", "2a 01 61 2a 00 2a 01 62", "2a 01 61 2a 00 2a 01 62", true},
    {"RequestCreateLive", "12 00", "12 00", true},
    {"ResponsePing", "08 81 80 80 80 10", "08 01", true},
    {"ResponsePing", "40 01 08 01", "08 01 40 01", true},
    {"MediaAgentMsg", "08 01 12 01 72", "08 01 12 01 72", true},
    {"MediaAgentMsg", "", "", true},
    {"MediaAgentMsg", "08 63", "08 63", true},
    {"RequestTransitV2", "08 18 28 b9 80 80 80 10", "08 18 28 39", true},
    {"RequestTransitV2", "08 18 28 3f", "08 18 28 3f", true},
    {"RequestCreateRoom", "08 84 80 80 80 10", "08 04", true},
    {"RequestCreateRoom", "12 02 ff fe", "12 02 ff fe", false},
    {"Credential", "0a 01 ff", "0a 01 ff", false},
    {"ResponseCreateRoom", "40 01 08 05", "08 05 40 01", true},
    {"RequestPushIos", "28 ff ff ff ff ff ff ff ff ff 01", "28 ff ff ff ff 0f", true},
    {"RequestPushIos", "48 05 3a 01 72 08 17", "08 17 3a 01 72 48 05", true},
    {"RequestPushIos", "12 01 61 12 00 12 01 62 12 01 61 12 00 12 01 62", "12 01 61 12 00 12 01 62 12 01 61 12 00 12 01 62",
     true},
    {"RequestSetMediaData", "2a 00", "", true},
    {"RequestGotMediaData", "22 01 aa 22 01 bb", "22 01 bb", true},
    {"RequestGotMediaData", "12 03 0a 01 61 12 03 1a 01 73", "12 06 0a 01 61 1a 01 73", true},
};

// One record of every agent kind with a command, more of its fields set.
struct CommandRecord {
  const char* type;
  const char* json;
  int32_t cmd;
};

constexpr CommandRecord kCommandRecords[] = {
    {"RequestPing", R"({"cmd":3,"rid":"r","chatMsgData":"AQI="})", 3},
    {"ResponsePing", R"({"cmd":1})", 1},
    {"RequestTurnCfg", R"({"cmd":2,"nodeData":{"addr":"a","extra":["x"]}})", 2},
    {"ResponseTurnCfg", R"({"cmd":3,"code":-1,"credential":{"userName":"u","uris":["a"]}})", 3},
    {"RequestCreateRoom", R"({"cmd":4,"rid":"r","nodeDataList":[{},{"addr":"a"}],"gid":"g","type":"t","time":6,"chatMsgData":"AQI="})", 4},
    {"ResponseCreateRoom", R"({"cmd":5,"code":4})", 5},
    {"RequestAddRoomUser", R"({"cmd":8,"rid":"r","nodeDataList":[{}]})", 8},
    {"ResponseAddRoomUser", R"({"cmd":9,"code":1})", 9},
    {"RequestDelRoomUser", R"({"cmd":10,"rid":"r","nodeDataList":[{}],"chatMsgData":"AQI="})", 10},
    {"ResponseDelRoomUser", R"({"cmd":11,"code":-1})", 11},
    {"RequestUserOffline", R"({"cmd":12,"nodeData":{},"rid":"r"})", 12},
    {"RequestUpdateRoomUser", R"({"cmd":13,"rid":"r","nodeData":{"status":-1}})", 13},
    {"RequestTransitMsg", R"({"cmd":14,"toId":{},"body":"qg=="})", 14},
    {"ResponseUpdateRoomUser", R"({"cmd":15,"code":2})", 15},
    {"RequestCloseCallExceptMachine", R"({"cmd":16,"exceptNode":{"machineId":"m"},"rid":"r"})", 16},
    {"RequestCancelChatNotice", R"({"cmd":17,"rid":"r1"})", 17},
    {"RequestOfferCandidatePair", R"({"cmd":18,"toId":{},"rid":"r","data":"qg=="})", 18},
    {"RequestSetMediaData", R"({"cmd":19,"nodeData":{},"flag":"f","data":"AQI=","param":"p","ttl":-1})", 19},
    {"RequestGetMediaData", R"({"cmd":20,"nodeData":{},"retNode":{},"flag":"f","param":"p"})", 20},
    {"RequestDelMediaData", R"({"cmd":21,"nodeData":{},"flag":"f","param":"p"})", 21},
    {"RequestGotMediaData", R"({"cmd":22,"nodeData":{},"flag":"f","data":"AQI=","param":"p"})", 22},
    {"RequestPushIos", R"({"cmd":23,"toIds":["a",""],"count":-1,"msgType":2,"hash":4294967295,"gid":"g","rid":"r"})", 23},
    {"RequestTransitV2", R"({"cmd":24,"from":{},"to":{},"rid":"r","msgId":63,"data":"qg=="})", 24},
    {"RequestTransitReachV2", R"({"cmd":25,"from":{"addr":"a"},"rid":"r"})", 25},
    {"RequestTransitCancelV2", R"({"cmd":26,"from":{},"to":{},"rid":"r"})", 26},
    {"MediaAgentMsg", R"({"cmd":-1})", -1},
};

}  // namespace go_protos::media_test
