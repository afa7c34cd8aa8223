/*
 * Runs the cache against real files, with a fresh directory for each test. The tests cover the
 * mapping from host name to file suffix, the round trip through store and load, and the ways a
 * load fails. They spell out the file name prefixes and some error texts, so a change to either in
 * the cache must be matched here.
 */
#include "quic/internal/handshake/handshake_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "quic/test_tools/reference_process.h"

namespace quic::handshake {
namespace {

using base::Bytes;

class HandshakeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/hscache-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Leftovers must go first: a store does not overwrite existing files, so old ones would be
    // loaded in place of the test's data.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// For "[::1]:443", the three characters before the 1 and the two after it each become '_', giving
// "___1__443". The host of 201 letters is one over the limit.
TEST_F(HandshakeCacheTest, FileSuffixKeepsOnlySafeCharacters) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {"gw.test", "gw.test"},
      {"GW-1_a.example.com", "GW-1_a.example.com"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a/b\\c", "a_b_c"},
      {std::string("a\0b", 3), "a_b"},
      {"[::1]:443", "___1__443"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"...", std::nullopt},
      {std::string(201, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandshakeCacheFileSuffix(c.host), c.want) << c.host;
  }
}

TEST_F(HandshakeCacheTest, StoreWritesOwnerOnlyFilesOnceAndLoadReadsThem) {
  HandshakeCacheData d{Bytes{1, 2}, Bytes(5000, 7), Bytes{9}};
  StoreHandshakeCache(dir_, "gw.test", d);
  for (const char* prefix : {"cache_sni_", "cache_stk_", "cache_cert_", "cache_scfg_"}) {
    struct stat st {};
    std::string path = dir_ + "/" + prefix + "gw.test";
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  base::Result<HandshakeCacheData> got = LoadHandshakeCache(dir_, "gw.test");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->stk, d.stk);
  EXPECT_EQ(got->certData, d.certData);
  EXPECT_EQ(got->scfgData, d.scfgData);

  // Existing files are left alone.
  StoreHandshakeCache(dir_, "gw.test", HandshakeCacheData{Bytes{3}, Bytes{4}, Bytes{5}});
  got = LoadHandshakeCache(dir_, "gw.test");
  ASSERT_TRUE(got.ok());
  // The second store offered {3}, so getting {1, 2} back shows that the token file was not
  // replaced.
  EXPECT_EQ(got->stk, d.stk);
}

TEST_F(HandshakeCacheTest, NamesNeverLeaveTheDirectory) {
  StoreHandshakeCache(dir_, "../escape", HandshakeCacheData{Bytes{1}, Bytes{2}, Bytes{3}});
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/../escape"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/cache_sni_.._escape"));
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++n;
  }
  // Four files counted inside dir_ account for the store's four writes, so none went elsewhere.
  EXPECT_EQ(n, 4u);
  // A name made of dots has no suffix, so nothing is written and the load fails before it opens a
  // file.
  StoreHandshakeCache(dir_, "..", HandshakeCacheData{});
  EXPECT_FALSE(LoadHandshakeCache(dir_, "..").ok());
}

TEST_F(HandshakeCacheTest, LoadStopsAtTheFirstProblem) {
  base::Result<HandshakeCacheData> missing = LoadHandshakeCache(dir_, "gw.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos);

  // Two names that reduce to the same files are told apart by the stored name.
  StoreHandshakeCache(dir_, "a/b", HandshakeCacheData{Bytes{1}, Bytes{2}, Bytes{3}});
  base::Result<HandshakeCacheData> other = LoadHandshakeCache(dir_, "a_b");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "error when comparing SNI: a/b != a_b");

  // The configuration is read last, so this load passes the name check and reads two more files
  // before it fails as a whole.
  std::filesystem::remove(dir_ + "/cache_scfg_a_b");
  EXPECT_FALSE(LoadHandshakeCache(dir_, "a/b").ok());
}

}  // namespace
}  // namespace quic::handshake
