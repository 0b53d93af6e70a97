// A received overlay packet as handlers get it: its id, the frame's length
// field, the two payloads and the session it came on.
//
// `Packet` is a plain value; copies share the payload bytes (never changed
// after decoding), so it may be copied to and read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rive2duraz::engine {

class Session;

// Immutable bytes shared by every copy; empty when nothing was sent. The
// bytes either own a string or view a block their owner keeps alive (the
// readers keep every payload of one read in one block, so a payload held on
// to keeps the rest of its read's bytes too).
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes) {
    if (bytes.empty()) return;
    auto s = std::make_shared<const std::string>(std::move(bytes));
    view_ = *s;
    owner_ = std::move(s);
  }
  // Bytes inside what owner keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(bytes.empty() ? nullptr : std::move(owner)), view_(owner_ ? bytes : std::string_view()) {}

  std::string str() const { return std::string(view_); }
  std::string_view view() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// Packet id 0 is the heartbeat; the sessions answer it themselves.
inline constexpr uint64_t MSGID_heartbeat = 0;

struct Packet {
  uint64_t MsgID = 0;
  uint64_t Size = 0;  // the frame's length field as received
  SharedBytes Data;
  SharedBytes Dataplus;
  // Left empty by the readers, set by the session before routing.
  std::shared_ptr<engine::Session> Session;
};

}  // namespace rive2duraz::engine
