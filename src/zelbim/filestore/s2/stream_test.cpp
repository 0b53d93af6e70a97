#include "zelbim/filestore/s2/stream.h"

#include "zelbim/filestore/s2/block.h"
#include "zelbim/filestore/s2/testing/samples.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelbim::filestore::s2 {
namespace {

using testing::Cycle;
using testing::H;

std::string Le(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string Chunk(unsigned char type, std::string_view body) {
  return std::string(1, static_cast<char>(type)) + Le(static_cast<std::uint32_t>(body.size()), 3) + std::string(body);
}

// A data chunk whose checksum is over `plain`.
std::string DataChunk(unsigned char type, std::string_view plain, std::string_view payload) {
  return Chunk(type, Le(MaskedCrc(Crc32c(plain)), 4) + std::string(payload));
}

const std::string kS2Id = Chunk(0xff, "S2sTwO");
const std::string kSnappyId = Chunk(0xff, "sNaPpY");

struct Parsed {
  unsigned char type;
  std::string body;
};

// The chunks of a well-formed stream.
std::vector<Parsed> Chunks(std::string_view s) {
  std::vector<Parsed> out;
  while (!s.empty()) {
    const std::size_t len = static_cast<unsigned char>(s[1]) | static_cast<unsigned char>(s[2]) << 8 |
                            static_cast<unsigned char>(s[3]) << 16;
    out.push_back({static_cast<unsigned char>(s[0]), std::string(s.substr(4, len))});
    s.remove_prefix(4 + len);
  }
  return out;
}

// CRC-32C known answers: the published check value and the iSCSI vectors.
TEST(S2Stream, Crc32cKnownAnswers) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8a9136aau);
  EXPECT_EQ(Crc32c(std::string(32, '\xff')), 0x62a8ab43u);
  std::string up, down;
  for (int i = 0; i < 32; ++i) {
    up.push_back(static_cast<char>(i));
    down.push_back(static_cast<char>(31 - i));
  }
  EXPECT_EQ(Crc32c(up), 0x46dd794eu);
  EXPECT_EQ(Crc32c(down), 0x113fdb5cu);
  // The empty data's mask is the constant alone.
  EXPECT_EQ(MaskedCrc(0), 0xa282ead8u);
}

// Streams framed by s2_vectors.py, their checksums computed there.
TEST(S2Stream, DecodesIndependentVectors) {
  struct Case {
    const char* name;
    const char* stream_hex;
    const char* pattern;
    std::size_t size;
  } cases[] = {
#include "s2_vectors.inc"
  };
  for (const Case& c : cases) {
    auto got = DecodeStream(H(c.stream_hex));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, Cycle(c.pattern, c.size)) << c.name;
  }
}

// `n` bytes of 64-byte log lines whose last 49 bytes are the same on every
// line.
std::string Lines(std::size_t n) {
  std::string out;
  for (unsigned i = 0; out.size() < n; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "entry %08u ", i * 2654435761u % 100000000u);
    out += head;
    out += "subject=log.data size=00512 state=stored, ok ...\n";
  }
  out.resize(n);
  return out;
}

// The stream of Lines(n) written by hand with S2's repeats, one chunk per
// 1 MiB: in each block the first line is a literal, the second a literal of
// its 15 changing bytes and a copy2 of the 49 fixed ones at offset 64 (tag
// 0xc2 = 48 << 2 | 2, offset 40 00), and every later line a literal and a
// repeat of that offset (tag 0x15: length code 5, offset byte 0, then
// 49 - 8 = 0x29). A block's first copy cannot be a repeat, so each block
// starts again. A cut line at a block's end is a literal.
std::string RepeatStream(const std::string& data) {
  auto literal = [](std::string& b, std::string_view lit) {
    if (lit.size() <= 60) {
      b.push_back(static_cast<char>((lit.size() - 1) << 2));
    } else {
      b.push_back(static_cast<char>(0xf4));  // 61 << 2: two length bytes
      b += Le(static_cast<std::uint32_t>(lit.size() - 1), 2);
    }
    b += lit;
  };
  std::string out = kS2Id;
  for (std::size_t at = 0; at < data.size(); at += kStreamBlockSize) {
    const std::string_view part = std::string_view(data).substr(at, kStreamBlockSize);
    std::string block;
    std::size_t v = part.size();
    for (; v >= 0x80; v >>= 7) block.push_back(static_cast<char>(v | 0x80));
    block.push_back(static_cast<char>(v));
    for (std::size_t line = 0; line * 64 < part.size(); ++line) {
      const std::string_view l = part.substr(line * 64, 64);
      if (line == 0 || l.size() < 64) {
        literal(block, l);
      } else {
        literal(block, l.substr(0, 15));
        block += line == 1 ? H("c24000") : H("150029");
      }
    }
    out += DataChunk(0x00, part, block);
  }
  return out;
}

TEST(S2Stream, DecodesHandWrittenRepeatStreams) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{64} << 10, (std::size_t{1} << 20) + 1,
                        std::size_t{8} << 20}) {
    const std::string data = Lines(n);
    const std::string stream = RepeatStream(data);
    auto got = DecodeStream(stream);
    ASSERT_TRUE(got.has_value()) << n << ": " << got.error();
    EXPECT_TRUE(*got == data) << n;
    // These blocks use what Snappy lacks: libsnappy refuses them.
    for (const Parsed& c : Chunks(stream)) {
      if (c.type == 0x00 && c.body.size() > 4 + 200) {
        EXPECT_FALSE(snappy::IsValidCompressedBuffer(c.body.data() + 4, c.body.size() - 4)) << n;
      }
    }
  }
}

// Snappy's own framed streams: libsnappy blocks of 64 KiB behind "sNaPpY".
TEST(S2Stream, DecodesSnappyFramedStreams) {
  const std::string data = testing::LogEntries(300000) + testing::NoiseBytes(70000);
  std::string stream = kSnappyId;
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    const std::string part = data.substr(at, 65536);
    std::string block;
    snappy::Compress(part.data(), part.size(), &block);
    stream += block.size() < part.size() ? DataChunk(0x00, part, block) : DataChunk(0x01, part, part);
  }
  auto got = DecodeStream(stream);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(*got == data);
}

// Our streams: the identifier, then one chunk per 1 MiB with the right
// checksum, compressed where that pays, every block readable by libsnappy.
TEST(S2Stream, EncodesStreams) {
  struct Case {
    const char* name;
    std::string data;
    bool compressed;
  } cases[] = {
      {"empty", "", false},
      {"one byte", "x", false},
      {"64 KiB of log entries", testing::LogEntries(64 << 10), true},
      {"1 MiB + 1 of log entries", testing::LogEntries((1 << 20) + 1), true},
      {"8 MiB of log entries", testing::LogEntries(8 << 20), true},
      {"noise", testing::NoiseBytes((1 << 20) + 5), false},
  };
  for (const Case& c : cases) {
    std::string stream = "pre";
    AppendStream(stream, c.data);
    ASSERT_EQ(stream.substr(0, 3), "pre");
    stream.erase(0, 3);
    EXPECT_EQ(stream, EncodeStream(c.data)) << c.name;
    const std::vector<Parsed> chunks = Chunks(stream);
    ASSERT_EQ(chunks.size(), 1 + (c.data.size() + kStreamBlockSize - 1) / kStreamBlockSize) << c.name;
    EXPECT_EQ(chunks[0].type, 0xff);
    EXPECT_EQ(chunks[0].body, "S2sTwO");
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      const std::string part = c.data.substr((i - 1) * kStreamBlockSize, kStreamBlockSize);
      const Parsed& ch = chunks[i];
      // The last chunk of 1 MiB + 1 holds one byte: not worth compressing.
      const bool want_compressed = c.compressed && part.size() > 1;
      ASSERT_EQ(ch.type, want_compressed ? 0x00 : 0x01) << c.name << " chunk " << i;
      EXPECT_EQ(ch.body.substr(0, 4), Le(MaskedCrc(Crc32c(part)), 4)) << c.name;
      if (ch.type == 0x00) {
        std::string theirs;
        ASSERT_TRUE(snappy::Uncompress(ch.body.data() + 4, ch.body.size() - 4, &theirs)) << c.name;
        EXPECT_TRUE(theirs == part) << c.name;
      } else {
        EXPECT_TRUE(ch.body.substr(4) == part) << c.name;
      }
    }
    auto back = DecodeStream(stream);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
    EXPECT_TRUE(*back == c.data) << c.name;
  }
  EXPECT_EQ(EncodeStream(""), H("ff06000053327354774f"));
}

TEST(S2Stream, RefusesMalformedStreams) {
  const std::string hello = DataChunk(0x01, "hello", "hello");
  const std::string good_block = H("0c" "0c") + "abcd" + H("0104" "0100");  // "abcd" cycled to 12
  // 4 MiB + 1 announced by the varint 81 80 80 02.
  const std::string big_block = H("81808002" "00") + "a";
  struct Case {
    const char* name;
    std::string stream;
    utils::Error want;
  } cases[] = {
      {"data before the identifier", hello + kS2Id, ErrCorrupt},
      {"padding before the identifier", Chunk(0xfe, "") + kS2Id, ErrCorrupt},
      {"wrong identifier", Chunk(0xff, "S2sTwo"), ErrCorrupt},
      {"identifier too long", Chunk(0xff, "S2sTwO!"), ErrCorrupt},
      {"cut chunk header", kS2Id + H("010900"), ErrCorrupt},
      {"cut chunk body", kS2Id + hello.substr(0, hello.size() - 1), ErrCorrupt},
      {"compressed chunk without a checksum", kS2Id + Chunk(0x00, "abc"), ErrCorrupt},
      {"uncompressed chunk without a checksum", kS2Id + Chunk(0x01, "abc"), ErrCorrupt},
      {"checksum of other data", kS2Id + DataChunk(0x01, "hellO", "hello"), ErrCRC},
      {"checksum of other block data", kS2Id + DataChunk(0x00, "abcdabcdabcc", good_block), ErrCRC},
      {"corrupt block", kS2Id + DataChunk(0x00, "abcd", H("05" "0c") + "abcd"), ErrCorrupt},
      {"reserved unskippable 0x02", kS2Id + Chunk(0x02, "x"), ErrUnsupported},
      {"reserved unskippable 0x7f", kS2Id + Chunk(0x7f, ""), ErrUnsupported},
      {"uncompressed chunk above 4 MiB", kS2Id + DataChunk(0x01, "", std::string((4 << 20) + 1, 'a')), ErrTooLarge},
      {"block announcing above 4 MiB", kS2Id + DataChunk(0x00, "", big_block), ErrTooLarge},
      // The second block starts with a repeat: its offset does not carry over.
      {"repeat across blocks",
       kS2Id + DataChunk(0x00, Cycle("abcd", 12), good_block) + DataChunk(0x00, "abcd", H("04" "0100")), ErrCorrupt},
  };
  for (const Case& c : cases) {
    auto got = DecodeStream(c.stream);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error();
  }
  // The caller's limit, on either chunk kind.
  const std::string two = kS2Id + hello + DataChunk(0x00, Cycle("abcd", 12), good_block);
  EXPECT_EQ(DecodeStream(two, 17).value(), "hello" + Cycle("abcd", 12));
  EXPECT_EQ(DecodeStream(two, 16).error(), ErrTooLarge);
  EXPECT_EQ(DecodeStream(two, 4).error(), ErrTooLarge);
  // Nothing at all is an empty stream.
  EXPECT_EQ(DecodeStream("").value(), "");
}

// A stream cut anywhere but between chunks fails; cut between chunks it is
// the data of the chunks kept.
TEST(S2Stream, TruncatedStreamsFail) {
  const std::string data = testing::LogEntries(2000) + testing::NoiseBytes(300);
  const std::string stream = EncodeStream(data.substr(0, 2000)) + EncodeStream(data.substr(2000));
  std::vector<std::size_t> ends;
  std::size_t plain = 0;
  std::vector<std::size_t> plains;
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t len = static_cast<unsigned char>(stream[pos + 1]) | static_cast<unsigned char>(stream[pos + 2]) << 8;
    if (stream[pos] == 0x00 || stream[pos] == 0x01) plain += stream[pos] == 0x01 ? len - 4 : 2000;
    pos += 4 + len;
    ends.push_back(pos);
    plains.push_back(plain);
  }
  ASSERT_EQ(ends.size(), 4u);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    auto got = DecodeStream(stream.substr(0, cut));
    std::size_t i = 0;
    while (i < ends.size() && ends[i] != cut) ++i;
    if (i < ends.size()) {
      ASSERT_TRUE(got.has_value()) << cut;
      EXPECT_TRUE(*got == data.substr(0, plains[i])) << cut;
    } else {
      EXPECT_FALSE(got.has_value()) << cut;
    }
  }
}

// A flipped bit never yields other data: the stream fails, or reads as it
// was when the flip changed nothing the data depends on (a copy's offset
// landing on equal bytes, a repeated identifier turned padding or
// skippable), or, the top bit of a data chunk's type making it skippable,
// reads without that chunk.
TEST(S2Stream, BitFlipsNeverYieldOtherData) {
  const std::string data = testing::LogEntries(1500);
  const std::string stream = EncodeStream(data) + EncodeStream("tail");
  const std::size_t first_data = 10, second_data = stream.size() - 12;
  ASSERT_EQ(stream[first_data], 0x00);
  ASSERT_EQ(stream[second_data], 0x01);
  std::size_t failed = 0, total = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string s = stream;
      s[i] = static_cast<char>(s[i] ^ (1 << bit));
      auto got = DecodeStream(s);
      ++total;
      if (!got) {
        ++failed;
      } else if (bit == 7 && i == first_data) {
        EXPECT_EQ(*got, "tail");
      } else if (bit == 7 && i == second_data) {
        EXPECT_TRUE(*got == data);
      } else {
        EXPECT_TRUE(*got == data + "tail") << "byte " << i << " bit " << bit;
      }
    }
  }
  EXPECT_GT(failed, total * 9 / 10);
}

// A salvage of a stream cut anywhere keeps a start of its data: every
// chunk before the cut, the kept bytes of a cut uncompressed chunk, and the
// decoded start of a cut compressed one; it reads whole only when cut
// between chunks.
TEST(S2Stream, SalvagesTheStartOfACutStream) {
  const std::string data = testing::LogEntries(2000) + testing::NoiseBytes(300);
  const std::string stream = EncodeStream(data.substr(0, 2000)) + EncodeStream(data.substr(2000));
  struct Span {
    std::size_t at, end;   // in the stream
    std::size_t plain;     // data before the chunk
    unsigned char type;
  };
  std::vector<Span> spans;
  std::size_t plain = 0;
  for (std::size_t pos = 0; pos < stream.size();) {
    const auto type = static_cast<unsigned char>(stream[pos]);
    const std::size_t len = static_cast<unsigned char>(stream[pos + 1]) | static_cast<unsigned char>(stream[pos + 2]) << 8;
    spans.push_back({pos, pos + 4 + len, plain, type});
    if (type == 0x00) plain += 2000;
    if (type == 0x01) plain += len - 4;
    pos += 4 + len;
  }
  ASSERT_EQ(spans.size(), 4u);
  ASSERT_EQ(spans[1].type, 0x00);
  ASSERT_EQ(spans[3].type, 0x01);
  const Salvaged sound = SalvageStream(stream);
  EXPECT_TRUE(sound.whole);
  EXPECT_FALSE(sound.fault.has_value());
  EXPECT_TRUE(sound.data == data);
  bool partial = false;  // some cut compressed chunk gave some of its data
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const Salvaged got = SalvageStream(std::string_view(stream).substr(0, cut));
    const Span* in = nullptr;
    std::size_t before = data.size();
    for (const Span& sp : spans) {
      if (cut > sp.at && cut < sp.end) in = &sp;
      if (cut <= sp.at) {
        before = sp.plain;
        break;
      }
    }
    if (in) before = in->plain;
    ASSERT_TRUE(std::string_view(data).starts_with(got.data)) << cut;
    EXPECT_EQ(got.whole, in == nullptr) << cut;
    EXPECT_EQ(got.fault.has_value(), in != nullptr) << cut;
    if (!in) {
      EXPECT_EQ(got.data.size(), before) << cut;
    } else if (in->type == 0x01 && cut >= in->at + 8) {
      EXPECT_EQ(got.data.size(), before + (cut - in->at - 8)) << cut;
    } else {
      EXPECT_GE(got.data.size(), before) << cut;
      partial |= in->type == 0x00 && got.data.size() > before;
    }
  }
  EXPECT_TRUE(partial);
}

// Past a chunk whose checksum alone is wrong the salvage reads on; a
// damaged chunk ends it, and what came before stays whole.
TEST(S2Stream, SalvageKeepsWhatPrecedesTheDamage) {
  const std::string first = testing::LogEntries(1500), second = testing::LogEntries(900) + "tail";
  const std::string one = EncodeStream(first);
  const std::string stream = one + EncodeStream(second);
  std::string crc = stream;
  crc[one.size() + 10 + 4] ^= 1;  // the second stream's data chunk's checksum
  const Salvaged c = SalvageStream(crc);
  EXPECT_TRUE(c.whole);
  ASSERT_TRUE(c.fault.has_value());
  EXPECT_EQ(*c.fault, ErrCRC);
  EXPECT_TRUE(c.data == first + second);
  EXPECT_EQ(DecodeStream(crc).error(), ErrCRC);
  for (std::size_t i = one.size(); i < stream.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string s = stream;
      s[i] = static_cast<char>(s[i] ^ (1 << bit));
      const Salvaged got = SalvageStream(s);
      ASSERT_TRUE(std::string_view(got.data).starts_with(first)) << "byte " << i << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace zelbim::filestore::s2
