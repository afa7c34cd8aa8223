/*
 * Checks the session table with a fake multipath session that returns fixed texts and counts its
 * closes. Handles are kept in variables because a dropped one takes its record out at once. Most
 * cases run on one thread and cover handle lifetime, replacement, closing and dump texts; the last
 * runs readers against a filing thread. A base::Error tests true when it holds an error, so
 * EXPECT_FALSE on one means success.
 */
#include "mpcore/proxy/session_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"

namespace corvane::proxy {
namespace {

// Close only counts its calls and leaves the record filed, so a test can close a session and still
// look it up.
class SessionTableTestMpSession final : public MultipathSession {
 public:
  explicit SessionTableTestMpSession(uint64_t id) : id_(id) {}
  uint64_t GetConnectionID() const override { return id_; }
  base::Error Close() override {
    ++closes;
    return {};
  }
  std::string ExportPathInfos() override { return base::Sprintf("paths of %x\n", id_); }
  std::string ExportStreamInfos() override { return base::Sprintf("streams of %x\n", id_); }
  std::atomic<int> closes{0};

 private:
  uint64_t id_;
};

std::shared_ptr<Session> SessionTableTestRecord(uint64_t id) {
  auto s = std::make_shared<Session>();
  s->Session = std::make_shared<SessionTableTestMpSession>(id);
  return s;
}

TEST(SessionTableTest, FiledWhileHeldAndGoneAfter) {
  SessionTable t;
  {
    auto filed = t.File(SessionTableTestRecord(0xab));
    EXPECT_TRUE(filed.Ok());
    EXPECT_EQ(t.Size(), 1u);
    ASSERT_NE(t.Get(0xab), nullptr);
    auto moved = std::move(filed);  // a moved-from handle removes nothing
    EXPECT_EQ(t.Size(), 1u);
  }
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Get(0xab), nullptr);
  EXPECT_FALSE(t.File(std::make_shared<Session>()).Ok());  // no session, nothing filed
  EXPECT_EQ(t.Size(), 0u);
}

// A session filed again under the same ID (a connection ID reused) is not taken out when the
// first filing ends.
TEST(SessionTableTest, EarlierFilingDoesNotRemoveALaterOne) {
  SessionTable t;
  // Held by pointer so that it can end before second does; its serial 1 no longer matches the
  // entry's serial 2.
  auto first = std::make_unique<SessionTable::Filed>(t.File(SessionTableTestRecord(7)));
  auto second = t.File(SessionTableTestRecord(7));
  first.reset();
  EXPECT_EQ(t.Size(), 1u);
}

TEST(SessionTableTest, UpdateReplacesTheRecordOfAFiledSessionOnly) {
  SessionTable t;
  auto rec = SessionTableTestRecord(5);
  auto filed = t.File(rec);
  // The copy shares the same MultipathSession, so it carries ID 5 and Update finds the entry.
  auto later = std::make_shared<Session>(*rec);
  later->PPv2 = true;
  later->RealAddr = *base::net::UDPAddr::Parse("203.0.113.7:4000");
  EXPECT_TRUE(t.Update(later));
  EXPECT_TRUE(t.Get(5)->PPv2);
  EXPECT_EQ(t.Get(5)->RealAddr.String(), "203.0.113.7:4000");
  EXPECT_FALSE(t.Update(SessionTableTestRecord(6)));
  EXPECT_EQ(t.Get(6), nullptr);
}

TEST(SessionTableTest, CloseSession) {
  SessionTable t;
  auto rec = SessionTableTestRecord(0x1f);
  // rec keeps the fake alive, so this plain pointer stays valid to the end of the test.
  auto* mp = static_cast<SessionTableTestMpSession*>(rec->Session.get());
  auto filed = t.File(rec);
  EXPECT_FALSE(t.CloseSession(0x1f));
  EXPECT_EQ(mp->closes.load(), 1);
  base::Error e = t.CloseSession(0xbeef);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "session beef not found");
}

TEST(SessionTableTest, Dumps) {
  SessionTable t;
  auto a = t.File(SessionTableTestRecord(0x2a));
  auto b = t.File(SessionTableTestRecord(0x10));
  struct Case {
    uint64_t id;
    const char* kind;
    const char* want;
  } cases[] = {
      {0x2a, "path", "paths of 2a\n"},
      {0x2a, "stream", "streams of 2a\n"},
      {0x2a, "CID", ""},
      {0x2a, "other", ""},
      {0x99, "path", ""},
      {0, "path", "paths of 10\npaths of 2a\n"},
      {0, "stream", "streams of 10\nstreams of 2a\n"},
      {0, "CID", "10\n2a\n"},
      {0, "cid", ""},
  };
  // The map is ordered by ID, so 0x10 comes before 0x2a though it was filed later. "CID" means
  // something only in the dump of all sessions, and kinds are case-sensitive: "cid" gives nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(t.DumpSession(c.id, c.kind), c.want) << c.id << " " << c.kind;
  }
  EXPECT_EQ(t.DumpAllSession("CID"), "10\n2a\n");
}

// Sessions come and go while others dump, look up and close them.
TEST(SessionTableTest, ConcurrentFilingAndDumps) {
  SessionTable t;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        (void)t.DumpAllSession(r == 0 ? "CID" : "path");
        (void)t.DumpSession(3, "stream");
        (void)t.CloseSession(static_cast<uint64_t>(r + 1));
        (void)t.Get(2);
      }
    });
  }
  // IDs run from 0 to 4 and each handle ends with its round, so at most one session is filed at a
  // time and readers must cope with absent IDs.
  for (int round = 0; round < 2000; ++round) {
    auto f = t.File(SessionTableTestRecord(static_cast<uint64_t>(round % 5)));
    (void)t.Update(SessionTableTestRecord(static_cast<uint64_t>(round % 5)));
  }
  // Set before the joins, as the readers loop until they see it.
  stop.store(true);
  for (auto& th : readers) th.join();
  // Update kept each entry's serial, so the handle of every round still removed its record.
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace corvane::proxy
