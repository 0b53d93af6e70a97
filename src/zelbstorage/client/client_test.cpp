#include "zelbstorage/client/client.h"

#include <gtest/gtest.h>

namespace zelbstorage::client {
namespace {

TEST(BackupEntry, ExtensionAndParent) {
  struct Case {
    const char* path;
    const char* ext;
  };
  const Case exts[] = {
      {"C:/data/chat.db", ".db"}, {"C:/data.d/chat", ""}, {"a.tar.gz", ".gz"},
      {"noext", ""},              {"dir/.hidden", ".hidden"}, {"dir/end.", "."},
      {"", ""},
  };
  for (const auto& c : exts) EXPECT_EQ(ExtOf(c.path), c.ext) << c.path;
  struct Trim {
    const char* dir;
    const char* parent;
  };
  const Trim trims[] = {{"/photos/2024/", "photos/2024"}, {"///", ""}, {"a//b", "a//b"}, {"", ""}, {"/x", "x"}};
  for (const auto& c : trims) EXPECT_EQ(kvcenter::TrimSlashes(c.dir), c.parent) << c.dir;
}

}  // namespace
}  // namespace zelbstorage::client
