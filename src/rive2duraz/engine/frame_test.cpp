/*
 * Checks frame building and the ways of taking frames off a connection: the blocking stream
 * reader, the incremental cutter and the WebSocket reader. Small in-memory connections feed fixed
 * bytes in chosen step sizes, so the tests decide where a read splits a header or a body. Most
 * tests are tables of inputs with the packet or error each must give, and the stream reader's
 * result also serves as the reference for the cutter. The budget tests follow bytes reserved for
 * unfinished frames: they must stay bounded by what arrived and return to zero when a frame
 * completes or its cutter goes.
 */
#include "rive2duraz/engine/frame.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

#include <algorithm>
#include <cstring>

#include "protort/registry.h"
#include "protort/wire.h"
#include "rive2duraz/engine/protos/packet.pb.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/heap_in_use.h"

namespace rive2duraz::engine {
namespace {

// Takes the decoded value unchecked, so the literals passed here must be valid hex.
std::string Hex(std::string_view hex) { return utils::HexDecode(hex).value(); }

// Writes n little-endian, lowest byte first: 300 (0x12c) becomes 2c 01 and six zero bytes. It
// never looks at a body, so a test can announce a length that differs from what follows.
std::string Header(uint64_t n) {
  std::string h(8, '\0');
  for (int i = 0; i < 8; ++i) h[i] = static_cast<char>(n >> (8 * i));
  return h;
}

using utils::testutil::HeapInUse;

// A stream over fixed bytes that hands out at most `step` bytes per read,
// then ends (or fails with `fail_with`).
class MemConn : public Conn {
 public:
  // With the default step of 3, an 8-byte header needs at least three reads (3, 3, 2), so even the
  // plain cases exercise short reads.
  explicit MemConn(std::string bytes, size_t step = 3) : bytes_(std::move(bytes)), step_(step) {}
  utils::Result<size_t> Read(std::span<char> buf) override {
    // Sampled on entry, when the caller has already allocated the buffer it wants filled; this is
    // how a test sees memory claimed before the bytes arrive.
    heap_peak_ = std::max(heap_peak_, HeapInUse());
    // The bytes always run out first, so a set failure shows up only after everything was
    // delivered. Returning 0 stands for the end of the stream.
    if (pos_ == bytes_.size()) {
      if (fail_with_) return utils::Fail(*fail_with_);
      return 0;
    }
    size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  utils::Status Write(std::string_view) override { return {}; }
  void Close() override {}
  std::string RemoteAddr() const override { return "mem:0"; }
  void SetDeadline(Deadline) override {}

  // Bytes handed out so far, which shows whether a reader took more off the stream than it should.
  size_t pos() const { return pos_; }
  size_t heap_peak() const { return heap_peak_; }
  std::optional<utils::Error> fail_with_;

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
  size_t heap_peak_ = 0;
};

// Gives the same stored result on every read, so a failed result plays the part of a transport
// error.
class MemWs : public WsConn {
 public:
  explicit MemWs(utils::Result<std::string> msg) : msg_(std::move(msg)) {}
  utils::Result<std::string> ReadMessage() override { return msg_; }
  utils::Status WriteMessage(std::string_view) override { return {}; }
  utils::Status Close() override { return {}; }
  std::string RemoteAddr() const override { return "mem:0"; }
  void SetDeadline(Deadline) override {}

 private:
  utils::Result<std::string> msg_;
};

// Frames from testdata/frame_vectors.py (the reference protobuf library).
TEST(MarshalPacket, ReferenceFrames) {
  struct Case {
    uint64_t id;
    std::optional<std::string> data, dataplus;
    std::string want_hex;
  };
  const std::string zeros130(130, '\0');
  // The third row traced: id 1000 is the varint e8 07 after tag 08, and "abc" is tag 12, length 03
  // and three bytes, 8 in all, hence the leading 08. An id of 0 is not written, and the two rows
  // with id 7 show that an empty payload and an absent one give the same bytes. The last row has
  // 130 zero bytes, the length taking two varint bytes (82 01): 3 + 3 + 130 = 136, or 0x88.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, "0000000000000000"},
      {0, Hex("01000000"), std::nullopt, "0600000000000000120401000000"},
      {1000, "abc", std::nullopt, "080000000000000008e8071203616263"},
      {7, "", std::nullopt, "02000000000000000807"},
      {7, std::nullopt, std::nullopt, "02000000000000000807"},
      {5, "a", "bc", "090000000000000008051201611a026263"},
      {UINT64_MAX, std::nullopt, "x", "0e0000000000000008ffffffffffffffffff011a0178"},
      {300, zeros130, "", "880000000000000008ac02128201" + std::string(260, '0')},
  };
  for (const Case& c : cases) {
    auto frame = MarshalPacket(c.id, c.data, c.dataplus);
    ASSERT_TRUE(frame) << c.want_hex;
    EXPECT_EQ(*frame, Hex(c.want_hex)) << c.want_hex;

    MemConn conn(*frame);
    auto p = RecvPackage(conn);
    ASSERT_TRUE(p) << c.want_hex;
    EXPECT_EQ(p->MsgID, c.id);
    // Size counts the body alone, without the 8-byte length field.
    EXPECT_EQ(p->Size, frame->size() - 8);
    // Absence does not survive the wire, so a missing payload is expected back as an empty one.
    EXPECT_EQ(p->Data.str(), c.data.value_or(""));
    EXPECT_EQ(p->Dataplus.str(), c.dataplus.value_or(""));
    EXPECT_EQ(p->Session, nullptr);
  }
}

TEST(RecvPackage, StreamEndsAndLimits) {
  struct Case {
    const char* name;
    std::string stream;
    const utils::Error* want;  // null: success
    size_t consumed;           // bytes taken off the stream
  };
  // An end right after the length counts as a plain end, since no body byte had come, while an end
  // one byte or more into either part is unexpected. The two oversized rows carry four more bytes
  // that must stay unread: the length is refused after 8 bytes. 2^63 would turn negative in a
  // signed 64-bit comparison and slip under the limit.
  const Case cases[] = {
      {"empty body", Header(0), nullptr, 8},
      {"end before the first byte", "", &kErrEOF, 0},
      {"end inside the length", std::string(5, '\0'), &protort::kErrUnexpectedEOF, 5},
      {"end right after the length", Header(4), &kErrEOF, 8},
      {"end inside the body", Header(4) + "\x08\x01", &protort::kErrUnexpectedEOF, 10},
      {"one over the limit", Header(kMaxPacketSize + 1) + "xxxx", &kErrPacketSizeTooBig, 8},
      {"2^63", Header(uint64_t{1} << 63) + "xxxx", &kErrPacketSizeTooBig, 8},
      {"exactly the limit, then the end", Header(kMaxPacketSize) + std::string(10, '\x01'),
       &protort::kErrUnexpectedEOF, 18},
  };
  for (const Case& c : cases) {
    MemConn conn(c.stream);
    auto p = RecvPackage(conn);
    if (c.want == nullptr) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->MsgID, 0u);
      EXPECT_EQ(p->Size, 0u);
      EXPECT_TRUE(p->Data.empty() && p->Dataplus.empty());
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.want) << c.name << ": " << p.error();
    }
    // Checked for failures as well: a reader that takes bytes beyond its frame would lose the
    // start of the next one.
    EXPECT_EQ(conn.pos(), c.consumed) << c.name;
  }
}

TEST(RecvPackage, AnnouncedSizeDoesNotClaimMemory) {
  const size_t before = HeapInUse();
  // The large step lets each read fill whatever buffer it is given, so the reader's own growth
  // decides how much memory is claimed, not the connection.
  MemConn conn(Header(kMaxPacketSize) + std::string(10, '\x01'), 1 << 20);
  auto p = RecvPackage(conn);
  ASSERT_FALSE(p);
  // The min keeps the unsigned subtraction from wrapping when the peak lies below the starting
  // value. The bound is 16 MiB against an announced 1 GiB.
  EXPECT_LT(conn.heap_peak() - std::min(conn.heap_peak(), before), size_t{16} << 20);
}

TEST(RecvPackage, LargeBodyArrivesInPieces) {
  const std::string data(300000, 'z');
  auto frame = MarshalPacket(9, data, std::nullopt);
  ASSERT_TRUE(frame);
  // At 7000 bytes a read, the 300000-byte payload needs at least 43 reads, so the body buffer has
  // to be filled and extended across many of them.
  MemConn conn(*frame, 7000);
  auto p = RecvPackage(conn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data.str(), data);
}

TEST(RecvPackage, TransportErrorPassesThrough) {
  const utils::Error reset("read: connection reset by peer");
  MemConn conn(Header(4) + "\x08", 3);
  // One of four body bytes has arrived when the failure comes; the caller must see the transport's
  // error, not the unexpected-end error.
  conn.fail_with_ = reset;
  auto p = RecvPackage(conn);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), reset);
}

TEST(RecvPackage, UnknownFieldIsKeptByTheRecord) {
  const std::string body = Hex("0801") + Hex("22026869");  // field 4, bytes "hi"
  MemConn conn(Header(body.size()) + body);
  auto p = RecvPackage(conn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->MsgID, 1u);

  // The packet has no place for unknown fields, so the record is decoded directly. Known fields
  // are written first and the unknown bytes after them, the order they have in this body, which is
  // why the re-encoding can be compared byte for byte.
  go_protos::Packet rec;
  ASSERT_TRUE(rec.Unmarshal(body));
  ASSERT_TRUE(rec.XXX_unrecognized);
  EXPECT_EQ(*rec.XXX_unrecognized, Hex("22026869"));
  EXPECT_EQ(rec.Marshal(), body);
}

TEST(RecvPackage, DecodeFailureIsLoggedAndReturned) {
  testing::LogCapture log;
  const std::string body = Hex("0a0100");  // field 1 with wire type 2
  MemConn conn(Header(body.size()) + body);
  auto p = RecvPackage(conn);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "proto: wrong wireType = 2 for field MsgID");
  // Exactly one line: a second log call higher up the read path would break this.
  EXPECT_EQ(log.Count("recv packet proto unmarshal error:proto: wrong wireType = 2 for field MsgID"), 1);
}

// The cutter gives every packet the stream's record decoder gives, whatever
// the body's layout, whether a read holds many frames or one byte, and the
// payloads outlive the bytes read and the cutter.
TEST(FrameCutter, CutsWhatTheRecordDecoderReads) {
  struct Case {
    const char* name;
    std::string body;
    uint64_t id;
    std::string data, dataplus;
  };
  // In the out-of-order row field 3 ("x") comes before field 2 ("y") and the id, so the values
  // must be placed by field number and not by position. The repeated row overwrites both "a" with
  // "b" and id 2 with 3.
  const Case cases[] = {
      {"both payloads", Hex("0807") + Hex("12026869") + Hex("1a03616263"), 7, "hi", "abc"},
      {"no payloads", Hex("0801"), 1, "", ""},
      {"empty body", "", 0, "", ""},
      {"fields out of order", Hex("1a0178") + Hex("1201790805"), 5, "y", "x"},
      {"a repeated field, the last holds", Hex("120161") + Hex("120162") + Hex("0802") + Hex("0803"), 3, "b", ""},
      {"a long id", Hex("08ffffffffffffffffff01"), UINT64_MAX, "", ""},
      {"an unknown field", Hex("0801") + Hex("22026869") + Hex("120171"), 1, "q", ""},
      {"the id with a wrong wire type", Hex("0a0100"), 0, "", ""},  // fails alike
  };
  for (const Case& c : cases) {
    const std::string frame = Header(c.body.size()) + c.body;
    MemConn conn(frame);
    auto want = RecvPackage(conn);
    // The first step puts three frames into one call; the second splits every header, tag and
    // varint between calls.
    for (size_t step : {frame.size() * 3, size_t{1}}) {
      std::string stream = frame + frame + frame;
      std::vector<Packet> got;
      utils::Status st;
      {
        FrameCutter cutter;
        // Feeding stops at the first failure, since a failed cutter's stream is over.
        for (size_t at = 0; at < stream.size() && st; at += step) {
          std::string piece = stream.substr(at, step);
          st = cutter.Feed(piece, got);
          std::fill(piece.begin(), piece.end(), '\xee');  // the reader's buffer is reused
        }
        if (want) {
          EXPECT_EQ(cutter.EndError(), kErrEOF) << c.name;
        }
      }
      // By now the cutter is gone and the source bytes are overwritten, so a payload still viewing
      // either would read wrong below.
      std::fill(stream.begin(), stream.end(), '\xee');
      if (!want) {
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().message(), want.error().message()) << c.name;
        // The first of the three copies already fails, and nothing after it may come out, even
        // when all three were in one call.
        EXPECT_TRUE(got.empty()) << c.name;
        continue;
      }
      ASSERT_TRUE(st) << c.name << " step " << step;
      ASSERT_EQ(got.size(), 3u) << c.name << " step " << step;
      for (const Packet& p : got) {
        EXPECT_EQ(p.MsgID, c.id) << c.name;
        EXPECT_EQ(p.Size, c.body.size()) << c.name;
        EXPECT_EQ(p.Data.view(), c.data) << c.name << " step " << step;
        EXPECT_EQ(p.Dataplus.view(), c.dataplus) << c.name << " step " << step;
        EXPECT_EQ(p.Data, want->Data) << c.name;
        EXPECT_EQ(p.Dataplus, want->Dataplus) << c.name;
      }
    }
  }
}

// A frame cut before a failing one still comes out; the failure ends the
// stream.
TEST(FrameCutter, FramesBeforeAFailureComeOut) {
  const std::string ok = Header(3) + Hex("12016b");
  // One failure is found from the length alone, the other only when the complete body is decoded.
  for (const std::string& bad : {Header(kMaxPacketSize + 1), Header(3) + Hex("0a0100")}) {
    FrameCutter cutter;
    std::vector<Packet> got;
    // Both frames go in with one call, so the call fails and still adds a packet; a caller has to
    // look at the output even when the status is an error.
    auto st = cutter.Feed(ok + bad, got);
    ASSERT_FALSE(st);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Data.view(), "k");
  }
}

// Frames larger than a read buffer, cut from pieces of every size and read
// straight into the cutter's buffers; each frame's bytes leave the budget
// once it completes, and the rest with the cutter.
TEST(FrameCutter, LargeFramesComeWholeAndLeaveTheBudget) {
  // Far more than the frames need, so Buffer never refuses here and an empty span is a real
  // failure.
  PartialFrameBudget budget(64 << 20);
  std::string stream;
  std::vector<std::string> payloads;
  std::vector<uint64_t> sizes;
  // Sizes go up and down, with a 10-byte payload between large ones, so the cutter has to switch
  // between its ways of reading in both directions.
  for (size_t n : {size_t{65536}, size_t{200000}, size_t{10}, size_t{3} << 20, size_t{65536}, size_t{70000}}) {
    payloads.push_back(std::string(n, static_cast<char>('a' + payloads.size())));
    const std::string frame = *MarshalPacket(9, payloads.back(), "p");
    sizes.push_back(frame.size() - kFrameHeaderSize);
    stream += frame;
  }
  // A step of 8 can end a read exactly at a header, while the last step leaves the read size
  // entirely to the cutter's buffer.
  for (size_t step : {size_t{1000}, size_t{8}, size_t{65547}, size_t{1} << 20, stream.size()}) {
    std::vector<Packet> got;
    size_t most_held = 0;
    {
      FrameCutter cutter(budget);
      for (size_t at = 0; at < stream.size();) {
        std::span<char> buf = cutter.Buffer();
        ASSERT_FALSE(buf.empty());
        const size_t n = std::min({buf.size(), step, stream.size() - at});
        std::memcpy(buf.data(), stream.data() + at, n);
        at += n;
        ASSERT_TRUE(cutter.Filled(n, got));
        most_held = std::max(most_held, budget.held());
      }
      EXPECT_EQ(cutter.EndError(), kErrEOF);
      // At most a read buffer sized for frames like the last stays reserved.
      EXPECT_LE(budget.held(), size_t{1} << 20) << step;
    }
    // The packets are still alive here: the budget counts unfinished frames and read buffers, not
    // payloads already handed out.
    EXPECT_EQ(budget.held(), 0u) << step;
    // Without this the upper bounds would also pass if nothing were ever reserved.
    EXPECT_GT(most_held, 0u) << step;
    EXPECT_LE(most_held, (size_t{4} << 20)) << step;
    ASSERT_EQ(got.size(), payloads.size()) << step;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Data.view(), payloads[i]) << step << " " << i;
      EXPECT_EQ(got[i].Dataplus.view(), "p");
      EXPECT_EQ(got[i].Size, sizes[i]);
    }
  }
}

// Large frames are read in place, with no copy: their payloads view the
// buffer the stream was read into. A read of a few small frames is copied
// out, so a payload kept long does not keep the whole read buffer.
TEST(FrameCutter, LargeFramesStayWhereTheyWereReadSmallOnesAreCopiedOut) {
  PartialFrameBudget budget(16 << 20);
  FrameCutter cutter(budget);
  std::vector<Packet> got;
  // Plays a reader that fills the cutter's buffers directly and returns where each piece was put.
  // The spans may outlive their buffers, so only their addresses may be used afterwards.
  auto read = [&](const std::string& bytes) {
    std::vector<std::span<char>> into;
    for (size_t at = 0; at < bytes.size();) {
      std::span<char> buf = cutter.Buffer();
      EXPECT_FALSE(buf.empty());
      const size_t n = std::min(buf.size(), bytes.size() - at);
      std::memcpy(buf.data(), bytes.data() + at, n);
      at += n;
      into.push_back(buf.first(n));
      EXPECT_TRUE(cutter.Filled(n, got));
    }
    return into;
  };
  // The payload must lie within a single recorded piece; one spread over two reads does not count,
  // even if the pieces touch.
  auto inside = [](std::string_view v, const std::vector<std::span<char>>& bufs) {
    for (auto b : bufs) {
      if (v.data() >= b.data() && v.data() + v.size() <= b.data() + b.size()) return true;
    }
    return false;
  };
  const std::string large = *MarshalPacket(1, std::string(100000, 'l'), std::nullopt);
  const std::string small = *MarshalPacket(2, "s", std::nullopt);
  // The first large frame shows the size; the next ones are read whole.
  read(large);
  for (int i = 0; i < 3; ++i) {
    auto bufs = read(large);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(inside(got.back().Data.view(), bufs)) << i;
  }
  auto bufs = read(small);
  ASSERT_EQ(got.back().Data.view(), "s");
  EXPECT_FALSE(inside(got.back().Data.view(), bufs));
}

// A peer announcing a large frame claims memory by what it sends: the budget
// holds at most twice what arrived (or the first block), refuses past its
// limit without taking anything, and gets everything back when the cutter
// goes with its frame unfinished.
TEST(FrameCutter, PartialFramesClaimTheBudgetByWhatArrived) {
  PartialFrameBudget budget(1 << 20);
  {
    FrameCutter cutter(budget);
    std::vector<Packet> got;
    ASSERT_TRUE(cutter.Feed(Header(kMaxPacketSize) + "x", got));
    EXPECT_LE(budget.held(), size_t{256} << 10);
    const std::string chunk(4096, 'x');
    utils::Status st;
    // The 8 header bytes and the "x" are already in.
    size_t fed = 9;
    // The 4 MiB bound ends the loop if the budget never refuses, and the check after it then fails
    // instead of the test running on.
    while (st && fed < (size_t{4} << 20)) {
      st = cutter.Feed(chunk, got);
      fed += chunk.size();
      // The fixed 256 KiB covers the first block. From the 32nd chunk on (fed = 131081, doubled
      // 262162) twice the received bytes is the larger bound.
      EXPECT_LE(budget.held(), std::max<size_t>(size_t{256} << 10, 2 * fed));
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), kErrPartialFrameBudget);
    EXPECT_LE(budget.held(), budget.limit());
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(cutter.EndError(), protort::kErrUnexpectedEOF);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// A reader refused waits for room: the wake comes with the next release,
// after which the frame goes on; a cancelled wait is not called.
TEST(PartialFrameBudget, WaitersAreWokenByARelease) {
  PartialFrameBudget budget(300 << 10);
  // Held by pointer so that it can be destroyed mid-test, which releases its reservation.
  auto other = std::make_unique<FrameCutter>(budget);
  FrameCutter cutter(budget);
  std::vector<Packet> got;
  // An unfinished frame with 200 KiB received, which together with the other cutter's 150 KiB
  // frame exceeds the 300 KiB limit.
  ASSERT_TRUE(other->Feed(Header(1 << 20) + std::string(200 << 10, 'o'), got));
  const std::string frame = *MarshalPacket(4, std::string(150 << 10, 'w'), std::nullopt);
  std::span<char> buf = cutter.Buffer();
  const size_t first = std::min(buf.size(), frame.size());
  std::memcpy(buf.data(), frame.data(), first);
  ASSERT_TRUE(cutter.Filled(first, got));
  // The first read fitted the cutter's read buffer; the rest of the frame needs a reservation, and
  // the empty span is the refusal.
  ASSERT_TRUE(cutter.Buffer().empty());
  ASSERT_GT(cutter.RoomNeeded(), 0u);
  int woken = 0;
  int cancelled = 0;
  const uint64_t id = budget.WaitForRoom(cutter.RoomNeeded(), [&] { ++woken; });
  const uint64_t dropped = budget.WaitForRoom(cutter.RoomNeeded(), [&] { ++cancelled; });
  ASSERT_NE(id, 0u);
  // Cancelled before the release; afterwards it would be too late to keep the callback from
  // running.
  budget.CancelWait(dropped);
  EXPECT_EQ(woken, 0);
  other.reset();
  // The callback runs inside the release itself, on the releasing thread, so the count is already
  // up when reset returns.
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(cancelled, 0);
  // Goes on from the same offset, because the refused Buffer call dropped nothing of what had been
  // read.
  for (size_t at = first; at < frame.size();) {
    buf = cutter.Buffer();
    ASSERT_FALSE(buf.empty());
    const size_t n = std::min(buf.size(), frame.size() - at);
    std::memcpy(buf.data(), frame.data() + at, n);
    at += n;
    ASSERT_TRUE(cutter.Filled(n, got));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data.size(), size_t{150} << 10);
  // Both the cutter and the packet still exist; completing the frame was enough to give the
  // reservation back.
  EXPECT_EQ(budget.held(), 0u);
  // With room, nothing is filed.
  EXPECT_EQ(budget.WaitForRoom(1, [&] { ++woken; }), 0u);
}

TEST(PacketRecord, RegisteredUnderItsNames) {
  const protort::MessageInfo* info = protort::GlobalRegistry().FindMessage("go_protos.Packet");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->file, "packet.proto");
  EXPECT_NE(protort::GlobalRegistry().FindFile("packet.proto"), nullptr);
}

TEST(RecvWsPackage, MessageRules) {
  const utils::Error closed("websocket: close 1000 (normal)");
  struct Case {
    const char* name;
    utils::Result<std::string> msg;
    const utils::Error* want;
    uint64_t id, size;
    std::string data;
  };
  // In the second row the field says 5 but 10 bytes follow, and all 10 are decoded: cut at 5,
  // "abcdef" would be lost. Size still reports the announced 5. The row over the limit has no body
  // at all, so the announced length alone is enough to refuse it.
  const Case cases[] = {
      {"header only", Header(0), nullptr, 0, 0, ""},
      {"length field ignored for decoding", Header(5) + Hex("08011206616263646566"), nullptr, 1, 5, "abcdef"},
      {"too short", std::string(3, '\0'), &kErrWsMessageTooShort, 0, 0, ""},
      {"over the limit", Header(kMaxPacketSize + 1), &kErrPacketSizeTooBig, 0, 0, ""},
      {"read failure", utils::Fail(closed), &closed, 0, 0, ""},
  };
  for (const Case& c : cases) {
    MemWs ws(c.msg);
    auto p = RecvWsPackage(ws);
    if (c.want == nullptr) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->MsgID, c.id) << c.name;
      EXPECT_EQ(p->Size, c.size) << c.name;
      EXPECT_EQ(p->Data.str(), c.data) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace rive2duraz::engine
