// The records the SDK layer hands to the node front: `P2PMessage` (every
// result and notice, always as JSON text), the client-queue item `CHMsg`
// and the synchronous result `DataInfo`.
//
// Plain values: copy them, one owner per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

#include "utils/json_writer.h"

namespace zelbsdk::utils {

// Peers sign and verify the exact JSON bytes, so every key is always written,
// in this order, through the shared JSON writer.
struct P2PMessage {
  int64_t Id = 0;
  int64_t Type = 0;
  std::string From;
  std::string To;
  std::string Reach;  // "true", "false" or empty
  std::string EDPuk;
  std::string CurPuk;
  std::string Sign;     // hex Ed25519 signature over the JSON with Sign empty
  std::string Message;  // Base64 command envelope (hex ciphertext in message 1000)
  int64_t Time = 0;
  bool Protobuf = false;
  std::string GroupId;

  void WriteJson(::utils::JsonWriter& w) const;
  std::string Json() const;
  // The bytes the signature covers: the JSON with Sign empty.
  std::string SigningJson() const;

  friend bool operator==(const P2PMessage&, const P2PMessage&) = default;
};

// Decodes a JSON object into a fresh record; keys match without regard to
// letter case, unknown keys are skipped, null leaves a field as it is.
// Nothing (the error on the standard log) for text that is not such an
// object.
std::optional<P2PMessage> ParseP2PMessage(std::string_view bytes);

// An item of the client queue and the value of the local client-message log.
struct CHMsg {
  int64_t Type = 0;  // config::ChMsgSin or config::ChMsgPush
  std::string Msg;   // the JSON text of one P2PMessage
  int64_t MsgType = 0;

  // {"Type":..,"Msg":"<Base64>","MsgType":..}
  std::string Json() const;

  friend bool operator==(const CHMsg&, const CHMsg&) = default;
};

CHMsg NewChMsg(int64_t type, std::string msg);
CHMsg NewChMsgWithMsgType(int64_t type, std::string msg, int64_t msgType);
// Reads the JSON form back (keys without regard to case); nothing when the
// text is not such an object.
std::optional<CHMsg> ParseCHMsg(std::string_view text);

// The JSON result of a synchronous SDK entry: {"code":..,"data":..}.
struct DataInfo {
  int64_t Code = 0;
  // The data as an encoded JSON value (a text, an object, ...).
  std::string DataJson = "null";

  std::string Json() const;
};

// The result with a text as data, e.g. {"code":500,"data":"fail"}.
std::string Out(int64_t code, std::string_view text);
// The result with an already encoded JSON value as data.
std::string OutJson(int64_t code, std::string_view dataJson);

}  // namespace zelbsdk::utils
