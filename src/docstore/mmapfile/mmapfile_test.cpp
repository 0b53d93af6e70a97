/*
 * Takes one temporary file through mapping, a write through the view, release and reading back,
 * then provokes failures of mmap, fstat and munmap in turn.
 */
#include "docstore/mmapfile/mmapfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "utils/testing/temp_dir.h"

namespace docstore::mmapfile {
namespace {

TEST(MMapFile, SharedViewOfTheWholeFileAndNamedFailures) {
  utils::testutil::TempDir dir("docstore");
  std::string path = dir.Sub("f");
  utils::testutil::WriteAll(path, std::string(5000, 'a'));
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto m = Map(fd);
  ASSERT_TRUE(m.has_value()) << m.error();
  // The size is the file's length, not rounded up to whole pages.
  EXPECT_EQ(m->size, 5000u);
  m->data[4999] = 'z';  // reaches the file without a write call
  ASSERT_TRUE(Unmap(*m).has_value());
  EXPECT_TRUE(m->empty());
  EXPECT_TRUE(Unmap(*m).has_value());  // an empty view: nothing to release
  // Read after the release, so the byte comes from the file and not from the view.
  EXPECT_EQ(utils::testutil::ReadAll(path).back(), 'z');

  ASSERT_EQ(::ftruncate(fd, 0), 0);  // nothing to map
  auto empty = Map(fd);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message().starts_with("mmap: ")) << empty.error();
  ::close(fd);
  // The descriptor is closed by now, so fstat fails before mmap is tried.
  EXPECT_TRUE(Map(fd).error().message().starts_with("fstat: "));
  MMap bogus{reinterpret_cast<uint8_t*>(4097), 10};  // not page-aligned
  auto st = Unmap(bogus);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("munmap: "));
  EXPECT_TRUE(bogus.empty());
}

}  // namespace
}  // namespace docstore::mmapfile
