/*
 * Checks the order in which ids are given out, the names lists receive, and that threads sharing
 * the registry produce equal bytes. The registry outlives a single test, so each test restarts the
 * counter before relying on numbers.
 */
#include "quic/internal/wire/value_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/test_tools/value_test_record.h"

namespace quic::wire::value {
namespace {

TEST(ValueRegistryTest, OrderAndRestart) {
  SetFirstTypeId(65);
  // The record first, then its field types in order; a list after its element.
  EXPECT_EQ(TypeId(TestRecord::ValueRecord()), 65);
  EXPECT_EQ(TypeId(TypeOf<std::vector<std::string>>()), 66);
  EXPECT_EQ(TypeId(TypeOf<std::vector<base::Bytes>>()), 67);
  EXPECT_EQ(TypeId(TypeOf<std::vector<int32_t>>()), 68);
  EXPECT_EQ(TypeId(TypeOf<std::vector<int64_t>>()), 69);
  EXPECT_EQ(TypeId(TypeOf<std::vector<std::vector<int64_t>>>()), 70);
  EXPECT_EQ(TypeId(TestInner::ValueRecord()), 71);
  EXPECT_EQ(TypeId(TypeOf<std::vector<TestInner>>()), 72);
  // A list is named only when first met as a field, so this name shows that the record's call
  // assigned it, not the lookup above.
  EXPECT_EQ(TypeName(TypeOf<std::vector<TestInner>>()), "[]main.Inner");
  EXPECT_EQ(TypeName(TypeOf<std::vector<int64_t>>()), "");
  EXPECT_EQ(TypeId(TypeOf<bool>()), kBoolId);
  EXPECT_EQ(TypeId(TypeOf<base::Bytes>()), kBytesId);
  SetFirstTypeId(64);
  EXPECT_EQ(TypeId(PathInfoFrame::ValueRecord()), 64);
}

// Encoders on several threads share the registry; every frame comes out the same.
TEST(ValueRegistryTest, ConcurrentEncoders) {
  // Each thread writes the frame before the record, so ids are requested in the same order
  // whichever thread comes first.
  SetFirstTypeId(64);
  PathInfoFrame f(2, 1, "10.1.1.1:9", "eth3");
  std::vector<base::Bytes> out(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        base::Bytes b;
        ASSERT_FALSE(f.Write(b, protocol::Version39));
        TestRecord r;
        ASSERT_FALSE(Encoder(b).Encode(r));
        // Each thread writes only its own slot, and the slots are compared after the joins, so no
        // lock is needed.
        if (k == 0) out[i] = b;
        ASSERT_EQ(b, out[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& b : out) EXPECT_EQ(b, out[0]);
}

}  // namespace
}  // namespace quic::wire::value
