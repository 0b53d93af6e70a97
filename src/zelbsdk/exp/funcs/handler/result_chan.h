// Waiting requests: the table `ResultChanInfo` from request id (the hash of
// the command envelope) to a one-value slot, the routes' waiting steps
// (`AwaitResult`) and `EncodeContent`.
//
// The table is safe to share between threads (a read-write lock guards it);
// a slot is used outside the lock and is itself thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "protort/message.h"
#include "utils/error.h"
#include "utils/sync.h"
#include "utils/thread_annotations.h"
#include "zelbsdk/exp/funcs/response/response.h"

namespace zelbsdk::exp::funcs::handler {

inline constexpr std::string_view kMsgHashExist = "hash is exist";
inline constexpr std::string_view kMsgFaild = "faild";
inline constexpr std::string_view kMsgTimeout = "response timeout";
inline constexpr std::string_view kMsgUnmarshalFail = "result unmarshal fail ";
inline constexpr std::string_view kMsgRequestFailed = "request failed";

// A decoded result as routes answer it.
struct ResultValue {
  std::string cmd;
  std::string json;  // the value's JSON form
  // The decoded wire record; null for the front's own records.
  std::shared_ptr<const protort::Message> record;
};

// A result that ends the wait with a failure text.
struct ResultFailure {
  std::string msg;
};

using Delivery = std::variant<ResultValue, ResultFailure>;

// Holds at most one delivery. A second delivery, or a close after one, is
// dropped at once: the dispatcher never waits on a slot.
class ResultSlot {
 public:
  bool Put(ResultValue v) { return slot_.TryPut(Delivery(std::move(v))); }
  // The result could not be decoded.
  bool Close() { return slot_.TryPut(Delivery(ResultFailure{std::string(kMsgUnmarshalFail)})); }
  bool Refuse(std::string msg) { return slot_.TryPut(Delivery(ResultFailure{std::move(msg)})); }
  std::optional<Delivery> TakeFor(std::chrono::milliseconds d) { return slot_.TakeFor(d); }
  std::optional<Delivery> TryTake() { return slot_.TryTake(); }

 private:
  ::utils::OneSlot<Delivery> slot_;
};

class ResultChanInfo {
 public:
  // False when hash already waits.
  bool AddResultChan(const std::string& hash);
  void DelResultChan(const std::string& hash);
  std::shared_ptr<ResultSlot> GetResultChan(const std::string& hash) const;
  size_t Size() const;

 private:
  mutable ::utils::SharedMutex RWMutex;
  std::unordered_map<std::string, std::shared_ptr<ResultSlot>> Que GUARDED_BY(RWMutex);
};

// The process's table, never replaced.
ResultChanInfo& ResultChan();

// How long a route waits for its result; 30 s unless a test shortens it.
std::chrono::milliseconds ResultTimeout();
void SetResultTimeout(std::chrono::milliseconds d);

// The record's wire encoding as standard Base64 text; empty for an empty record.
::utils::Result<std::string> EncodeContent(const protort::Message& record);

// The waiting steps of a route after its request was read: a new request
// id, the envelope {cmd, hash, body} as Base64 text, the slot, the SDK
// entry `send` (false: "faild"), then the wait for the result or the time
// limit. The slot is removed once the reply is written.
void AwaitResult(response::Reply& w, std::string_view cmd, std::optional<std::string> body,
                 const std::function<bool(const std::string& content)>& send);
// The same with a given request id.
void AwaitResultWithId(response::Reply& w, const std::string& hash, std::string_view cmd,
                       std::optional<std::string> body, const std::function<bool(const std::string& content)>& send);

}  // namespace zelbsdk::exp::funcs::handler
