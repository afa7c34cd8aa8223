// One AEAD object shared by several tasks, and sealing without heap allocation per packet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/disable_aead.h"
#include "quic/internal/crypto/gcm_cipher.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/test_tools/reference_process.h"
#include "quic/test_tools/heap_count_install.h"

namespace quic::crypto {
namespace {

using base::Bytes;

TEST(AeadConcurrency, SharedObjectAcrossTasks) {
  Bytes k1(16, 3), k2(16, 4), i1{1, 1, 1, 1}, i2{2, 2, 2, 2};
  // The two objects mirror each other: a seals with k1 and i1, which b holds as the other side's
  // key and IV, so b can open what a seals.
  auto a = *NewAEADAESGCM12(k2, k1, i2, i1);
  auto b = *NewAEADAESGCM12(k1, k2, i1, i2);
  constexpr int kTasks = 4, kPackets = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      Bytes buf(1400);
      Bytes ad{static_cast<uint8_t>(t), 9};
      for (int i = 0; i < kPackets; ++i) {
        // Each task has its own block of packet numbers, so no nonce repeats under the shared key:
        // task 2 uses 600 to 899.
        uint64_t pn = static_cast<uint64_t>(t) * kPackets + static_cast<uint64_t>(i);
        Bytes pt(100 + i % 50, static_cast<uint8_t>(i));
        auto sealed = a->Seal(buf, pt, pn, ad);
        if (!sealed.ok()) {
          ++failures;
          continue;
        }
        // Opens in place, with the ciphertext's own storage as the destination.
        auto opened = b->Open(buf, *sealed, pn, ad);
        if (!opened.ok() || Bytes(opened->begin(), opened->end()) != pt) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Tasks sealing and opening with one key at once get what one task alone gets, also where an
// open fails and puts the ciphertext back in place.
TEST(AeadConcurrency, GcmCallsAtOnceMatchOneTask) {
  Bytes key(16, 7);
  // The lengths 12 and 16 match the nonces from nonceFor and the 16 tag bytes that every output
  // buffer leaves room for.
  auto gcmFor = [&](GcmCipher::Direction d) { return GcmCipher::New(d, key, 12, 16).value(); };
  auto reference = gcmFor(GcmCipher::Direction::kSeal);
  auto sealer = gcmFor(GcmCipher::Direction::kSeal);
  auto opener = gcmFor(GcmCipher::Direction::kOpen);
  constexpr int kGcmTasks = 6, kGcmCalls = 200;
  // The task goes into the first byte and the call number into the last two, so every pair has a
  // distinct nonce. Task 5, call 199 gives 5 in byte 0 and 199 in byte 11.
  auto nonceFor = [](int t, int i) {
    Bytes n(12, 0);
    n[0] = static_cast<uint8_t>(t);
    n[10] = static_cast<uint8_t>(i >> 8);
    n[11] = static_cast<uint8_t>(i);
    return n;
  };
  auto plainFor = [](int t, int i) {
    // Varies the length with task and call: task 0, call 0 has 60 bytes, and task 5, call 199 has
    // 60 + 384 = 444.
    return Bytes(static_cast<size_t>(60 + (t * 37 + i) % 1300), static_cast<uint8_t>(t + i));
  };
  // Expected ciphertexts are computed on one thread with a separate cipher object before the tasks
  // start; afterwards the tasks only read them.
  std::vector<std::vector<Bytes>> want(kGcmTasks);
  for (int t = 0; t < kGcmTasks; ++t) {
    for (int i = 0; i < kGcmCalls; ++i) {
      Bytes pt = plainFor(t, i), out(pt.size() + 16), ad{static_cast<uint8_t>(t), 1};
      ASSERT_FALSE(reference->Seal(out.data(), nonceFor(t, i), pt, ad));
      want[t].push_back(out);
    }
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kGcmTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kGcmCalls; ++i) {
        Bytes buf = plainFor(t, i), ad{static_cast<uint8_t>(t), 1};
        const size_t len = buf.size();
        // Makes room for the tag first, as the seal below works in place on the first len bytes
        // and appends the tag after them.
        buf.resize(len + 16);
        if (sealer->Seal(buf.data(), nonceFor(t, i), base::ByteSpan(buf).first(len), ad) ||
            buf != want[t][i]) {
          ++wrong;
          continue;
        }
        // Every fifth call first tries a ciphertext with one flipped bit. That open must fail with
        // the authentication error and leave the buffer exactly as it was passed in.
        if (i % 5 == 0) {
          buf[3] ^= 0x40;
          const Bytes tampered = buf;
          base::Error e = opener->Open(buf.data(), nonceFor(t, i), buf, ad);
          if (!e || e.Text() != kGcmAuthFailed || buf != tampered) ++wrong;
          // Flips the same bit back, so the open below sees the genuine ciphertext. This depends
          // on the failed open having restored the buffer.
          buf[3] ^= 0x40;
        }
        // A successful open leaves the plaintext in the first len bytes; the tag space behind them
        // is not compared.
        if (opener->Open(buf.data(), nonceFor(t, i), buf, ad) ||
            Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)) != plainFor(t, i)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Objects and buffers are created before the counter is read, so a difference afterwards comes
// from the seal and open loop. Each form gets its own reading, and 100 packets make even one
// allocation per packet visible.
TEST(AeadConcurrency, SealAndOpenDoNotAllocate) {
  Bytes key(16, 5), iv{9, 9, 9, 9};
  std::vector<std::shared_ptr<const AEAD>> forms{
      *NewAEADAESGCM12(key, key, iv, iv), NewNullAEADFNV128a(protocol::PerspectiveClient),
      NewNullAEADFNV64a(), NewDisableAEAD(protocol::PerspectiveClient)};
  auto server_null = NewNullAEADFNV128a(protocol::PerspectiveServer);
  Bytes buf(1452), out(1452), ad(20, 1);
  for (size_t f = 0; f < forms.size(); ++f) {
    const AEAD& seal = *forms[f];
    // Form 1 is the FNV-128 one sealing as the client, so its packets are opened with the server's
    // object. The other forms open their own output.
    const AEAD& open = f == 1 ? *server_null : *forms[f];
    long before = test_tools::HeapAllocations();
    for (uint64_t pn = 0; pn < 100; ++pn) {
      auto s = seal.Seal(buf, base::ByteSpan(buf).first(1200), pn, ad);
      ASSERT_TRUE(s.ok());
      auto o = open.Open(out, *s, pn, ad);
      ASSERT_TRUE(o.ok());
    }
    EXPECT_EQ(test_tools::HeapAllocations(), before) << "form " << f;
  }
}

// wirecheck's seal and open, checked against the cryptography package.
TEST(WirecheckCrypto, SealOpenCommands) {
  // Tests run in their folder of the build tree; the tools sit in its bin/.
  const char* bin_dir = std::getenv("CORVANE_BINARY_DIR");
  // Without the environment variable, the path is taken relative to the test's working directory.
  std::string bin = bin_dir ? std::string(bin_dir) + "/bin/wirecheck" : "../../../bin/wirecheck";
  if (testing::RunCommand("test -x " + testing::Quote(bin)).status != 0) {
    GTEST_SKIP() << "wirecheck is not built";
  }
  std::string args =
      " --aead aesgcm12 --key 000102030405060708090a0b0c0d0e0f --iv 01020304 --pn 5 --ad aabb";
  auto sealed = testing::RunCommand("echo 68656c6c6f | " + bin + " seal" + args);
  ASSERT_EQ(sealed.status, 0);
  // The reference takes the whole nonce: the IV 01020304 followed by packet number 5 as eight
  // little-endian bytes, 0500000000000000.
  auto ref = testing::RunPythonReference(
      "reference.py",
      {"gcm-seal 000102030405060708090a0b0c0d0e0f 010203040500000000000000 aabb 68656c6c6f"},
      ::testing::TempDir() + "wirecheck_req");
  ASSERT_EQ(ref.size(), 1u);
  // The reference emits a 16-byte tag. Dropping the last 8 hex digits removes 4 bytes and leaves
  // the 12-byte tag this form uses.
  EXPECT_EQ(sealed.output, ref[0].substr(0, ref[0].size() - 8) + "\n");
  auto opened = testing::RunCommand("echo " + ref[0].substr(0, ref[0].size() - 8) + " | " + bin +
                                    " open" + args);
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.output, "68656c6c6f\n");
  // Packet number 6 instead of 5 changes the nonce, so authentication must fail. The redirect puts
  // the error text into the captured output.
  auto bad = testing::RunCommand(
      "echo " + ref[0].substr(0, ref[0].size() - 8) + " | " + bin +
      " open --aead aesgcm12 --key 000102030405060708090a0b0c0d0e0f --iv 01020304 "
      "--pn 6 --ad aabb 2>&1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("cipher: message authentication failed"), std::string::npos);
  struct {
    const char* cmd;
    const char* out;
  } forms[] = {
      {"echo 616263 | BIN seal --aead disabled", "616263ffffffff\n"},
      {"echo 616263ffffffff | BIN open --aead disabled", "616263\n"},
      // FNV-1a-64 of "foobar" after the payload.
      {"echo 626172 | BIN seal --aead fnv64 --ad 666f6f", "62617285944171f73967e8\n"},
  };
  for (const auto& f : forms) {
    std::string c = f.cmd;
    // Replaces the first BIN only; each command in the table contains exactly one.
    c.replace(c.find("BIN"), 3, bin);
    auto r = testing::RunCommand(c);
    EXPECT_EQ(r.status, 0) << c;
    EXPECT_EQ(r.output, f.out) << c;
  }
  // Seals as the client and opens as the server in one pipeline, so the payload byte 00 must come
  // back unchanged.
  auto fnv =
      testing::RunCommand("echo 00 | " + bin + " seal --aead fnv128 --perspective client | " + bin +
                          " open --aead fnv128 --perspective server");
  EXPECT_EQ(fnv.output, "00\n");
}

}  // namespace
}  // namespace quic::crypto
