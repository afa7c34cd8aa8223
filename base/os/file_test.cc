/*
 * Runs the file helpers against real files and draws from the random source. Each FileTest case
 * works in a fresh temporary folder, made in SetUp and removed with its contents in TearDown.
 * Besides the data, the cases pin down the error texts and the errno handed back.
 */
#include "base/os/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/os/random.h"

namespace base::os {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/base_os_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileTest, WritesOnceAndReadsBack) {
  // More than the 4096 bytes moved per call, so both the write and the read loop go round more
  // than once.
  const Bytes data(5000, 0xab);
  // Starts at -1 to show that success really stores 0.
  int err = -1;
  ASSERT_FALSE(WriteNewFile(Path("a"), data, &err));
  EXPECT_EQ(err, 0);
  struct stat st;
  ASSERT_EQ(stat(Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Error again = WriteNewFile(Path("a"), Bytes{1}, &err);
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(again.Text(), "open " + Path("a") + ": File exists");

  auto got = ReadFile(Path("a"), data.size(), &err);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, data);
  // One byte under the size must fail, where the exact size has just passed.
  EXPECT_EQ(ReadFile(Path("a"), data.size() - 1).error().Text(),
            "read " + Path("a") + ": file too large");
}

TEST_F(FileTest, RefusesMissingFilesAndLinks) {
  int err = 0;
  auto missing = ReadFile(Path("none"), 10, &err);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(missing.error().Text(), "open " + Path("none") + ": No such file or directory");

  ASSERT_FALSE(WriteNewFile(Path("target"), Bytes{1, 2}));
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(ReadFile(Path("link"), 10, &err).ok());
  // ELOOP is what O_NOFOLLOW gives for a link, even though its target exists and is readable.
  EXPECT_EQ(err, ELOOP);
  // A dangling link is not followed to create its target either.
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("dangling").c_str()), 0);
  EXPECT_TRUE(WriteNewFile(Path("dangling"), Bytes{1}, &err));
  // With O_EXCL the link itself counts as an existing file.
  EXPECT_EQ(err, EEXIST);
  EXPECT_NE(access(Path("elsewhere").c_str(), F_OK), 0);
}

TEST(RandomBytes, FillsTheBuffer) {
  // 64 zero bytes from a working source are out of reach; so are two equal draws.
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_FALSE(RandomBytes(a, sizeof a));
  ASSERT_FALSE(RandomBytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 64), std::string(64, '\0'));
  EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
  // A zero length never enters the loop, so the null pointer is not used.
  EXPECT_FALSE(RandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace base::os
