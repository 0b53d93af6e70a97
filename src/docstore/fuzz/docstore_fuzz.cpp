// Fuzz target: bytes through the document store's readers: as a JSON
// document (decode, GetIn, value texts, encode and decode again), and as the
// content of a collection file and of a hash table file (the walk, reads
// and updates by position, chain walks and puts), which must pass corrupt
// content over without touching memory outside the files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "docstore/data/collection.h"
#include "docstore/data/hash_table.h"
#include "docstore/db/doc.h"
#include "utils/testing/temp_dir.h"

namespace {

using namespace docstore;

const std::string& Dir() {
  static utils::testutil::TempDir dir(
      "docstore_fuzz", std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path());
  return dir.path();
}

data::Config FuzzConfig() {
  data::Config c;
  c.DocMaxRoom = 4096;
  c.ColFileGrowth = 1024;
  c.HTFileGrowth = 1024;
  c.PerBucket = 3;
  c.HashBits = 2;
  c.CalculateConfigConstants();
  return c;
}

void Json(std::string_view in) {
  auto doc = db::DecodeObject(in, in.size() % 2 == 0);
  if (!doc || !*doc) return;
  for (const auto& path : {std::vector<std::string>{"a"}, {"a", "b"}, {"", "x", "y"}}) {
    for (const db::Value* v : db::GetIn(**doc, path)) (void)db::IndexKey(*v);
  }
  auto text = db::Encode(**doc);
  if (!text) return;
  auto again = db::DecodeObject(*text);
  // What was written reads back as the same document.
  if (!again || !*again || !(**again == **doc)) __builtin_trap();
}

void Files(std::string_view in) {
  const data::Config cfg = FuzzConfig();
  std::string path = Dir() + "/f";
  utils::testutil::WriteAll(path, std::string(in));
  if (auto col = data::OpenCollection(cfg, path)) {
    data::Collection& c = **col;
    int64_t n = 0;
    c.ForEachDoc([&](int64_t id, std::string_view doc) {
      if (doc.size() > static_cast<size_t>(cfg.DocMaxRoom) || id < 0) __builtin_trap();
      return ++n < 1000;
    });
    for (int64_t id = 0; id < 64 && id < c.file->Used; ++id) {
      if (auto r = c.Read(id)) (void)c.Update(id, "{\"x\":1}");
    }
    (void)c.Insert(in.substr(0, 100));
    (void)c.Delete(0);
  }
  utils::testutil::WriteAll(path, std::string(in));
  if (auto ht = data::OpenHashTable(cfg, path)) {
    data::HashTable& h = **ht;
    for (int64_t k = -2; k < 6; ++k) {
      (void)h.Get(k, 0);
      h.Remove(k, 1);
    }
    (void)h.Put(1, 2);
    (void)h.GetPartition(0, 2);
    (void)h.GetPartitionIds(1, 2);
  }
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Json(in);
  Files(in);
  return 0;
}
