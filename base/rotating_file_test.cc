/*
 * Checks backup naming, rotation, compression and trimming against real files in a temporary
 * directory. A ManualClock supplies the rotation times, so the tests decide whether backups fall
 * on different instants or the same one. Compression and trimming run on the worker, so tests that
 * inspect their results call WaitIdle first. An Error converts to true when it holds a failure,
 * which is why a successful Write is asserted with EXPECT_FALSE.
 */
#include "base/rotating_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

// Declare it before the RotatingFile in a test: destruction runs in reverse, so the log is closed
// and its worker joined before the directory is deleted.
class RotatingTempDir {
 public:
  RotatingTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rotating_file_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl itself holds the final path afterwards.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~RotatingTempDir() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadRotated(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decompresses with the gzip program, independently of the zlib calls under test.
std::string Gunzip(const std::string& path) {
  std::string cmd = "gzip -dc '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order. Sorting puts backups oldest first, and "corvane.log"
  // after them because '-' sorts before '.'.
  std::sort(names.begin(), names.end());
  return names;
}

const std::regex kBackupGz(
    R"(^corvane-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log\.gz$)");

// The name and the backup count keep their defaults, "corvane.log" and 12, which the expected
// counts below depend on. The "log" subdirectory does not exist yet unless a test creates it, so
// Open has to.
RotatingFile::Options SmallFile(const std::string& dir, const Clock* clock, uint64_t limit) {
  RotatingFile::Options o;
  o.dir = dir + "/log";
  o.max_bytes = limit;
  o.clock = clock;
  return o;
}

std::string Entry(int i) {
  char buf[64];
  // Six bytes of "entry ", five digits and 39 bytes of tail make 50. The size arithmetic in the
  // tests holds only while i has at most five digits.
  snprintf(buf, sizeof buf, "entry %05d padded to a fixed width of fifty byte\n", i);
  return buf;
}

TEST(RotatingFileNames, BackupNameInUtc) {
  // 2025-01-02T15:04:05.123456789Z; the expected text is the Go time package's format of it.
  WallTime t = WallTime::FromUnixNanos(1735830245123456789LL);
  EXPECT_EQ(RotatingFile::BackupName("corvane.log", t), "corvane-2025-01-02T15-04-05.123.log");
  EXPECT_EQ(RotatingFile::BackupName("corvane.log", WallTime::FromUnixNanos(0)),
            "corvane-1970-01-01T00-00-00.000.log");
}

TEST(RotatingFileNames, RecognisesOnlyBackups) {
  struct Case {
    const char* file;
    bool backup;
  } cases[] = {
      {"corvane-2025-01-02T15-04-05.123.log", true},
      {"corvane-2025-01-02T15-04-05.123.log.gz", true},
      {"corvane.log", false},
      {"corvane-2025-01-02T15-04-05.log", false},
      {"corvane-2025-01-02 15-04-05.123.log", false},
      {"corvane-2025-01-02T15-04-05.123.log.gz.gz", false},
      {"other-2025-01-02T15-04-05.123.log", false},
      {"corvane-2025-01-02T15-04-05.12x.log", false},
  };
  for (const Case& c : cases) {
    // The doubled ".gz" fails because one suffix is removed and the remainder is then 30
    // characters instead of 27. The name without milliseconds fails on length too, with 23.
    EXPECT_EQ(RotatingFile::IsBackupName("corvane.log", c.file), c.backup) << c.file;
  }
}

TEST(RotatingFile, CreatesDirectoryAndAppendsToExistingFile) {
  RotatingTempDir tmp;
  ManualClock clock;
  {
    auto f = RotatingFile::Open(SmallFile(tmp.path(), &clock, 1000));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_FALSE((*f)->Write("first\n"));
  }
  auto f = RotatingFile::Open(SmallFile(tmp.path(), &clock, 1000));
  ASSERT_TRUE(f.ok());
  // "first\n" is six bytes; the reopened object has written nothing yet, so this count comes from
  // the file on disk.
  EXPECT_EQ((*f)->size(), 6u);
  EXPECT_FALSE((*f)->Write("second\n"));
  EXPECT_EQ(ReadRotated(tmp.path() + "/log/corvane.log"), "first\nsecond\n");
}

// Ten entries fill a file, so entries 10, 20, ... 240 each cause a rotation: 24 backups, with the
// last ten entries in the current file. Twelve backups of ten plus those ten give the 130 expected
// at the end. The clock moves 2.5 seconds between rotations, so the names differ without any
// adjustment.
TEST(RotatingFile, KeepsTwelveCompressedBackupsNewestFirst) {
  RotatingTempDir tmp;
  ManualClock clock;
  constexpr int kLimit = 500;  // ten entries of fifty bytes per file
  constexpr int kEntries = 250;
  auto f = RotatingFile::Open(SmallFile(tmp.path(), &clock, kLimit));
  ASSERT_TRUE(f.ok());
  std::string all;
  for (int i = 0; i < kEntries; ++i) {
    std::string e = Entry(i);
    ASSERT_EQ(e.size(), 50u);
    ASSERT_FALSE((*f)->Write(e));
    all += e;
    clock.Advance(Duration::Milliseconds(250));
  }
  (*f)->WaitIdle();

  std::vector<std::string> names = ListDir(tmp.path() + "/log");
  std::vector<std::string> backups;
  for (const auto& n : names) {
    if (n == "corvane.log") continue;
    EXPECT_TRUE(std::regex_match(n, kBackupGz)) << "unexpected file " << n;
    backups.push_back(n);
  }
  ASSERT_EQ(backups.size(), 12u);
  std::string gz_list;
  for (const auto& b : backups) gz_list += " '" + tmp.path() + "/log/" + b + "'";
  EXPECT_EQ(std::system(("gzip -t" + gz_list).c_str()), 0);

  // The twelve newest backups and the current file hold the last 130 entries, in order.
  std::string kept;
  for (const auto& b : backups) kept += Gunzip(tmp.path() + "/log/" + b);
  kept += ReadRotated(tmp.path() + "/log/corvane.log");
  EXPECT_EQ(kept, all.substr(all.size() - 130 * 50));
}

// Two entries fit in 100 bytes, so 40 entries make 19 backups and a current file. Twelve backups
// survive, giving 13 names and 24 + 2 = 26 entries. Comparing the text in name order also shows
// that the adjusted names still sort by age.
TEST(RotatingFile, RotationsWithinOneMillisecondKeepDistinctNames) {
  RotatingTempDir tmp;
  ManualClock clock;  // never advanced: every rotation sees the same instant
  auto f = RotatingFile::Open(SmallFile(tmp.path(), &clock, 100));
  ASSERT_TRUE(f.ok());
  std::string all;
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE((*f)->Write(Entry(i)));
    all += Entry(i);
  }
  (*f)->WaitIdle();
  std::vector<std::string> names = ListDir(tmp.path() + "/log");
  ASSERT_EQ(names.size(), 13u);
  std::string kept;
  for (const auto& n : names) {
    if (n != "corvane.log") kept += Gunzip(tmp.path() + "/log/" + n);
  }
  kept += ReadRotated(tmp.path() + "/log/corvane.log");
  EXPECT_EQ(kept, all.substr(all.size() - 26 * 50));
}

TEST(RotatingFile, OversizedEntryIsRefusedAndWritingGoesOn) {
  RotatingTempDir tmp;
  ManualClock clock;
  auto f = RotatingFile::Open(SmallFile(tmp.path(), &clock, 100));
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE((*f)->Write("before\n"));
  // One byte over the limit. The refusal comes before any rotation, so the seven bytes of
  // "before\n" stay and the next 93 bring the file to exactly 100.
  Error e = (*f)->Write(std::string(101, 'x'));
  EXPECT_TRUE(e);
  EXPECT_FALSE((*f)->Write(std::string(100 - 7, 'y')));  // exactly fills the file
  EXPECT_FALSE((*f)->Write("after\n"));                  // rotates
  (*f)->WaitIdle();
  EXPECT_EQ(ReadRotated(tmp.path() + "/log/corvane.log"), "after\n");
  EXPECT_EQ(ListDir(tmp.path() + "/log").size(), 2u);
}

TEST(RotatingFile, CompressesBackupsLeftByAnEarlierRun) {
  RotatingTempDir tmp;
  ManualClock clock;
  fs::create_directories(tmp.path() + "/log");
  const std::string left = tmp.path() + "/log/corvane-2024-05-06T07-08-09.010.log";
  {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Open scans the directory.
    std::ofstream(left) << "left over\n";
    // A partial archive from an interrupted compression is replaced.
    std::ofstream(left + ".gz") << "garbage";
  }
  auto f = RotatingFile::Open(SmallFile(tmp.path(), &clock, 1000));
  ASSERT_TRUE(f.ok());
  (*f)->WaitIdle();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(Gunzip(left + ".gz"), "left over\n");
}

// No backup here needs compressing, so the trim comes from the empty entry that Open queues. Of
// the archives 00 to 14 the oldest three go, leaving 03 first and 12 + 1 = 13 names. Trimming
// looks at names alone, so "x" will do as content.
TEST(RotatingFile, TrimsOldBackupsAtOpen) {
  RotatingTempDir tmp;
  ManualClock clock;
  fs::create_directories(tmp.path() + "/log");
  for (int i = 0; i < 15; ++i) {
    char name[80];
    snprintf(name, sizeof name, "/log/corvane-2024-05-06T07-08-%02d.000.log.gz", i);
    std::ofstream(tmp.path() + name) << "x";
  }
  auto f = RotatingFile::Open(SmallFile(tmp.path(), &clock, 1000));
  ASSERT_TRUE(f.ok());
  (*f)->WaitIdle();
  std::vector<std::string> names = ListDir(tmp.path() + "/log");
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names.front(), "corvane-2024-05-06T07-08-03.000.log.gz");
}

}  // namespace
}  // namespace base
