// Fuzz target: a peer's bytes through the stream frame reader, the frame
// cutter of the reading loop (which must find the same packets and the same
// end), the WebSocket reader and the record decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/protos/packet.pb.h"

namespace {

using rive2duraz::engine::Conn;
using rive2duraz::engine::Deadline;

// The input as a stream that arrives in small pieces.
class InputConn : public Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  utils::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), size_ - pos_, size_t{17}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  utils::Status Write(std::string_view) override { return {}; }
  void Close() override {}
  std::string RemoteAddr() const override { return "fuzz:0"; }
  void SetDeadline(Deadline) override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class InputWs : public rive2duraz::engine::WsConn {
 public:
  explicit InputWs(std::string msg) : msg_(std::move(msg)) {}
  utils::Result<std::string> ReadMessage() override { return msg_; }
  utils::Status WriteMessage(std::string_view) override { return {}; }
  utils::Status Close() override { return {}; }
  std::string RemoteAddr() const override { return "fuzz:0"; }
  void SetDeadline(Deadline) override {}

 private:
  std::string msg_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rive2duraz::engine::Log().SetLevel(0);  // decode failures are expected here
    return true;
  }();
  (void)quiet;

  InputConn conn(data, size);
  std::vector<rive2duraz::engine::Packet> read;
  utils::Error read_end = rive2duraz::engine::kErrEOF;
  while (true) {
    auto p = rive2duraz::engine::RecvPackage(conn);
    if (!p) {
      read_end = p.error();
      break;
    }
    read.push_back(std::move(*p));
  }
  // The same bytes cut in pieces of 13 (a read loop's chunks).
  rive2duraz::engine::FrameCutter cutter;
  std::vector<rive2duraz::engine::Packet> cut;
  std::optional<utils::Error> cut_end;
  for (size_t at = 0; at < size && !cut_end; at += 13) {
    std::string_view piece(reinterpret_cast<const char*>(data) + at, std::min<size_t>(13, size - at));
    if (auto st = cutter.Feed(piece, cut); !st) cut_end = st.error();
  }
  if (!cut_end) cut_end = cutter.EndError();
  if (cut.size() != read.size() || cut_end->message() != read_end.message()) std::abort();
  for (size_t i = 0; i < cut.size(); ++i) {
    if (cut[i].MsgID != read[i].MsgID || cut[i].Data.str() != read[i].Data.str() ||
        cut[i].Dataplus.str() != read[i].Dataplus.str()) {
      std::abort();
    }
  }

  InputWs ws(std::string(reinterpret_cast<const char*>(data), size));
  (void)rive2duraz::engine::RecvWsPackage(ws);

  // What decodes must re-encode to bytes that decode and encode alike (an
  // empty payload read from the wire is written as no field at all).
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  go_protos::Packet rec;
  if (rec.Unmarshal(bytes)) {
    const std::string again = rec.Marshal();
    go_protos::Packet back;
    if (!back.Unmarshal(again) || back.Marshal() != again || back.GetMsgID() != rec.GetMsgID() ||
        back.GetData() != rec.GetData() || back.GetDataplus() != rec.GetDataplus()) {
      std::abort();
    }
  }
  return 0;
}
