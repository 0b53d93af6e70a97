/*
 * Checks the collection file's byte layout, growth, limits, updates, recovery and walk on real
 * files in a temporary directory. Most tests insert small documents, so that ids and sizes can be
 * worked out by hand: a record takes 11 bytes of header plus twice its document's length. Inner
 * blocks destroy a collection before the same file is opened again, and some tests write into the
 * buffer or the files directly to produce states that the normal calls do not leave behind.
 */
#include "docstore/data/collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "docstore/dberr/dberr.h"
#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::data {
namespace {

using docstore::testing::Hex;
using docstore::testing::HexOf;
using docstore::testing::SmallConfig;

// Opening the same name twice within a test reaches the same file, which is how the reopening
// tests work. Open reports a failure and returns null.
class CollectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Collection> Open(const Config& cfg, const std::string& name = "col") {
    auto c = OpenCollection(cfg, dir_.Sub(name));
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? std::move(*c) : nullptr;
  }
  // Gives two hex digits for each byte, so 4096 zero bytes compare with 8192 zeros.
  static std::string Bytes(const Collection& c, int64_t from, int64_t n) { return Hex(c.file->buf() + from, n); }
  utils::testutil::TempDir dir_{"docstore"};
};

TEST_F(CollectionTest, NewCollectionIsEmptyAndStaysSoAfterReopen) {
  Config cfg = SmallConfig();
  {
    auto c = Open(cfg);
    EXPECT_EQ(c->file->Size, 4096);
    EXPECT_EQ(c->file->Used, 0);
    EXPECT_EQ(Bytes(*c, 0, 4096), std::string(8192, '0'));
  }
  EXPECT_EQ(Open(cfg)->file->Used, 0);
}

TEST_F(CollectionTest, RecordsOfTenAndTwentyBytes) {
  Config cfg = SmallConfig();
  std::string a = "0123456789", b = "abcdefghijklmnopqrst";
  {
    auto c = Open(cfg);
    EXPECT_EQ(*c->Insert(a), 0);
    EXPECT_EQ(*c->Insert(b), 31);
    // The second record starts at 31 = 11 + 20 and ends at 31 + 11 + 40 = 82.
    EXPECT_EQ(c->file->Used, 82);
  }
  auto c = Open(cfg);
  EXPECT_EQ(c->file->Used, 82);
  // validity, room 20 (zigzag 0x28) in a 10-byte field, body, spaces.
  EXPECT_EQ(Bytes(*c, 0, 31), "01" "28" "000000000000000000" + HexOf(a) + HexOf(std::string(10, ' ')));
  // Room 40 is stored in zigzag form as 80, which is 0x50.
  EXPECT_EQ(Bytes(*c, 31, 51), "01" "50" "000000000000000000" + HexOf(b) + HexOf(std::string(20, ' ')));
  EXPECT_EQ(Bytes(*c, 82, 4), "00000000");
  EXPECT_EQ(*c->Read(0), a + std::string(10, ' '));
  EXPECT_EQ(*c->Read(31), b + std::string(20, ' '));
  // The next record starts right at Used, without a gap, after reopening too.
  EXPECT_EQ(*c->Insert("x"), 82);
}

TEST_F(CollectionTest, FullFileAndARecordEndingAtTheFilesEnd) {
  Config cfg = SmallConfig(4, 2, 64);
  {
    auto c = Open(cfg);
    EXPECT_EQ(*c->Insert("0123456789"), 0);
    EXPECT_EQ(*c->Insert("abcdefghijk"), 31);  // 31 + 11 + 22 = 64
    EXPECT_EQ(c->file->Used, 64);
    // The two records fill the file to its last byte, and an exact fit must not make it grow.
    EXPECT_EQ(c->file->Size, 64);
  }
  auto c = Open(cfg);
  EXPECT_EQ(c->file->Used, 64);
  EXPECT_EQ(c->file->Size, 64);
  EXPECT_EQ(*c->Read(31), "abcdefghijk" + std::string(11, ' '));
  EXPECT_EQ(*c->Update(31, "ABC"), 31);
  // The room stays 22, so three letters are followed by 19 spaces and nothing of the longer old
  // body is left.
  EXPECT_EQ(*c->Read(31), "ABC" + std::string(19, ' '));
  EXPECT_EQ(c->file->Size, 64);
}

TEST_F(CollectionTest, TooLargeNamesTheRoomAskedFor) {
  Config cfg = SmallConfig(4, 2, 1 << 20);
  auto c = Open(cfg);
  // Twice 1048577 is 2097154, two over the limit; the message gives this doubled size and not the
  // document's length.
  auto r = c->Insert(std::string(1048577, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Document is too large. Max: `2097152`, Given: `2097154`");
  EXPECT_EQ(dberr::Type(r.error()), dberr::ErrorDocTooLarge.message());
  EXPECT_EQ(c->file->Used, 0);
  // Exactly half the limit is still accepted.
  auto ok = c->Insert(std::string(1048576, 'y'));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(c->file->Used, 11 + 2097152);
  // The 11 header bytes push the record just past 2 MiB, so the file ends up at 3 MiB.
  EXPECT_EQ(c->file->Size, 3 << 20);
  // An update is measured by its length.
  EXPECT_EQ(c->Update(0, std::string(2097153, 'z')).error().message(),
            "Document is too large. Max: `2097152`, Given: `2097153`");
}

TEST_F(CollectionTest, UpdateInPlaceThenMoving) {
  Config cfg = SmallConfig();
  auto c = Open(cfg);
  ASSERT_EQ(*c->Insert("abcdef"), 0);  // room 12
  ASSERT_EQ(*c->Insert("zz"), 23);
  EXPECT_EQ(*c->Update(0, "XY"), 0);
  EXPECT_EQ(*c->Read(0), "XY" + std::string(10, ' '));
  // 0x18 is 24, the zigzag form of room 12: the shorter body did not shrink the room.
  EXPECT_EQ(Bytes(*c, 0, 23), "01" "18" "000000000000000000" + HexOf("XY" + std::string(10, ' ')));
  EXPECT_EQ(*c->Update(0, "123456789012"), 0);  // exactly the room
  auto moved = c->Update(0, "1234567890123");
  ASSERT_TRUE(moved.has_value());
  // The second record starts at 23 and takes 11 + 4 = 15 bytes, so the moved one lands at 38.
  EXPECT_EQ(*moved, 23 + 15);
  EXPECT_FALSE(c->Read(0).has_value());
  EXPECT_EQ(Bytes(*c, 0, 1), "00");  // deleted, room and bytes kept
  EXPECT_EQ(Bytes(*c, 1, 1), "18");
  EXPECT_EQ(*c->Read(38), "1234567890123" + std::string(13, ' '));
  // The moved record gets a new room of twice 13, and 26 is stored as 52, or 0x34.
  EXPECT_EQ(Bytes(*c, 38, 2), "0134");
  EXPECT_EQ(c->Update(0, "a").error().message(), "Document `0` does not exist");
}

// An update in place goes through the redo file beside the collection file:
// its mark is zero once the copy is done; an opening that finds the mark set
// (a kill cut the copy short) copies the body again, and a mark over a body
// that is not whole changes nothing.
TEST_F(CollectionTest, InPlaceUpdateRedoFile) {
  Config cfg = SmallConfig();
  std::string path;
  {
    auto c = Open(cfg);
    ASSERT_EQ(*c->Insert("abcdef"), 0);  // room 12
    path = c->file->Path;
    EXPECT_FALSE(std::filesystem::exists(path + ".inplace"));  // only once updated in place
    ASSERT_EQ(*c->Update(0, "XY"), 0);
  }
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Opening for both reading and writing keeps the rest of the file, where writing alone would
  // truncate it.
  auto put = [](const std::string& p, int64_t off, std::string_view bytes) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(off);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const std::string redo = slurp(path + ".inplace");
  ASSERT_EQ(redo.size(), 34u);  // mark, id 0, length 2, checksum, "XY"
  // The 32 zeros cover the cleared mark and id 0; then comes the length 2, low byte first.
  EXPECT_EQ(Hex(redo.substr(0, 24)), std::string(32, '0') + "0200000000000000");
  EXPECT_EQ(redo.substr(32), "XY");

  // Killed mid-copy: the mark set, the body half old.
  put(path + ".inplace", 0, "dcodredo");
  // One new byte and one old byte stand for a copy that stopped halfway.
  put(path, DocHeader, "Xb");
  EXPECT_EQ(*Open(cfg)->Read(0), "XY" + std::string(10, ' '));
  EXPECT_EQ(slurp(path + ".inplace").substr(0, 8), std::string(8, '\0'));

  // A mark whose body does not match its checksum: no copy began.
  put(path + ".inplace", 0, "dcodredo");
  // Offset 33 is the second body byte, so the stored body becomes "XZ" under the checksum of "XY".
  put(path + ".inplace", 33, "Z");
  put(path, DocHeader, "Xb");
  {
    auto c = Open(cfg);
    // The mixed body stays as it was, which shows that nothing was copied, yet the mark is cleared
    // all the same.
    EXPECT_EQ(*c->Read(0), "Xb" + std::string(10, ' '));
    EXPECT_EQ(slurp(path + ".inplace").substr(0, 8), std::string(8, '\0'));
    // Cleared records get new positions: the redo file goes with them.
    ASSERT_TRUE(c->Clear().has_value());
    EXPECT_EQ(slurp(path + ".inplace"), "");
  }
}

TEST_F(CollectionTest, ReadAndUpdateRefusals) {
  Config cfg = SmallConfig();
  auto c = Open(cfg);
  ASSERT_EQ(*c->Insert("abc"), 0);
  // Used is 17 here. Ids 5 and 6 are the largest that the range checks of Update and Read let
  // through, and they fail on the validity byte instead; 100 and 5000 lie past the range, the
  // latter past the 4096-byte file as well.
  for (int64_t id : {-1, 1, 5, 6, 100, 5000}) {
    EXPECT_FALSE(c->Read(id).has_value()) << id;
    EXPECT_EQ(dberr::Type(c->Update(id, "x").error()), dberr::ErrorNoDoc.message()) << id;
    EXPECT_EQ(c->Delete(id).error().message(), "Document `" + std::to_string(id) + "` does not exist");
  }
  // An impossible room reads as missing.
  c->file->buf()[1] = 0x7f;  // -64
  EXPECT_FALSE(c->Read(0).has_value());
  PutVarint(c->file->buf() + 1, cfg.DocMaxRoom + 2);
  EXPECT_FALSE(c->Read(0).has_value());
  // The true room is put back, so that the next refusal can come from the validity byte alone.
  PutVarint(c->file->buf() + 1, 6);
  c->file->buf()[0] = 2;
  EXPECT_FALSE(c->Read(0).has_value());
  c->file->buf()[0] = 1;
  EXPECT_EQ(*c->Read(0), "abc   ");
}

TEST_F(CollectionTest, DoubleDelete) {
  auto c = Open(SmallConfig());
  ASSERT_EQ(*c->Insert("abc"), 0);
  EXPECT_TRUE(c->Delete(0).has_value());
  // Only the validity byte changed: 0x0c is still room 6 in zigzag form.
  EXPECT_EQ(Bytes(*c, 0, 2), "000c");
  auto again = c->Delete(0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Document `0` does not exist");
}

TEST_F(CollectionTest, WalkSkipsDeletedAndCorruptPositions) {
  auto c = Open(SmallConfig());
  ASSERT_EQ(*c->Insert("aaaa"), 0);   // 19 bytes
  ASSERT_EQ(*c->Insert("bbbb"), 19);  // deleted below
  ASSERT_EQ(*c->Insert("cccc"), 38);  // made corrupt below
  ASSERT_EQ(*c->Insert("dddd"), 57);
  ASSERT_TRUE(c->Delete(19).has_value());
  // From 38 the walk goes on bytewise. At 40 it meets zero bytes that read as a deleted record of
  // room 0 and steps to 51, inside the old body; letters and spaces are no validity values, so it
  // reaches 57 and is in step again.
  c->file->buf()[38] = 9;
  std::vector<std::pair<int64_t, std::string>> seen;
  c->ForEachDoc([&](int64_t id, std::string_view doc) {
    seen.emplace_back(id, std::string(doc));
    return true;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(int64_t{0}, std::string("aaaa    ")));
  EXPECT_EQ(seen[1], std::make_pair(int64_t{57}, std::string("dddd    ")));
  // A negative room is corrupt, not a step backwards.
  PutVarint(c->file->buf() + 1, -11);
  int n = 0;
  // Room -11 cancels the 11-byte header, so a step by it would stay at 0 for ever. Only the record
  // at 57 is found.
  c->ForEachDoc([&](int64_t, std::string_view) { return ++n, true; });
  EXPECT_EQ(n, 1);
  // Stops when asked.
  n = 0;
  PutVarint(c->file->buf() + 1, 8);
  // Two records are live again, so a count of 1 shows that the walk ended on the first false.
  c->ForEachDoc([&](int64_t, std::string_view) { return ++n, false; });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace docstore::data
