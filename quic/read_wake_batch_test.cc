#include "quic/read_wake_batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quic {
namespace {

struct Reader {
  std::string name;
  std::string* log;
  void WakeReader() { *log += name; }
};

// Wakes named by letter, inside one batch or outside any: what the readers saw after each step
// and once the batch ended.
TEST(ReadWakeBatchTest, EachReaderOnceAtTheFlushInFirstOrder) {
  struct Case {
    const char* wakes;
    bool inBatch;
    const char* seenBeforeEnd;
    const char* seenAfterEnd;
  };
  const Case cases[] = {
      {"aaaa", true, "", "a"},
      {"abab", true, "", "ab"},
      {"bcab", true, "", "bca"},
      {"", true, "", ""},
      {"aaba", false, "aaba", "aaba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wakes) + (c.inBatch ? " in a batch" : " outside"));
    std::string log;
    std::vector<std::shared_ptr<Reader>> readers;
    for (char n : std::string("abc")) readers.push_back(std::make_shared<Reader>(Reader{{n}, &log}));
    ReadWakeBatch<Reader> batch;
    {
      std::unique_ptr<ReadWakeBatch<Reader>::Scope> scope;
      if (c.inBatch) scope = std::make_unique<ReadWakeBatch<Reader>::Scope>(batch);
      for (char w : std::string(c.wakes)) batch.Wake(readers[static_cast<size_t>(w - 'a')]);
      EXPECT_EQ(log, c.seenBeforeEnd);
    }
    EXPECT_EQ(log, c.seenAfterEnd);
    EXPECT_EQ(batch.Pending(), 0u);
  }
}

// A stream ended and dropped by the session during the batch is still woken, and let go after.
TEST(ReadWakeBatchTest, AListedReaderLivesUntilTheFlush) {
  std::string log;
  ReadWakeBatch<Reader> batch;
  std::weak_ptr<Reader> weak;
  {
    ReadWakeBatch<Reader>::Scope scope(batch);
    auto r = std::make_shared<Reader>(Reader{"a", &log});
    weak = r;
    batch.Wake(r);
    batch.Flush();
    EXPECT_EQ(log, "a");
    batch.Wake(r);
    r.reset();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_EQ(log, "aa");
  EXPECT_TRUE(weak.expired());
}

// A stream that many frames came for in one batch is woken as soon as they are enough for a
// read of its own, and listed afresh after; the others still wait for the flush.
TEST(ReadWakeBatchTest, AStreamAskedForOftenEnoughIsWokenAtOnce) {
  std::string log;
  auto a = std::make_shared<Reader>(Reader{"a", &log});
  auto b = std::make_shared<Reader>(Reader{"b", &log});
  ReadWakeBatch<Reader> batch;
  {
    ReadWakeBatch<Reader>::Scope scope(batch);
    for (size_t i = 0; i + 1 < kReadWakeFrames; ++i) batch.Wake(a);
    batch.Wake(b);
    EXPECT_EQ(log, "");
    batch.Wake(a);
    EXPECT_EQ(log, "a");
    EXPECT_EQ(batch.Pending(), 1u);
    batch.Wake(a);
    EXPECT_EQ(log, "a");
  }
  EXPECT_EQ(log, "aba");
  EXPECT_EQ(batch.Pending(), 0u);
}

}  // namespace
}  // namespace quic
