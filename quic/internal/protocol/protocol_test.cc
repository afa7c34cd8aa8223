/*
 * Pins down the observable results of the protocol helpers: texts, tag conversion, version choice,
 * length thresholds and random IDs. Many expectations use literal numbers rather than the named
 * constants, so changing a constant's value fails here instead of passing unnoticed.
 */
#include "quic/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace quic::protocol {
namespace {

// The tag of four ASCII bytes as they travel, read little-endian.
uint32_t TagOf(const char (&s)[5]) {
  // Going through uint8_t first keeps a char above 0x7f from sign-extending into the higher bytes.
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// Besides the named values, this covers the numeric fallback, including a negative number with no
// name (-7).
TEST(VersionTest, Strings) {
  struct {
    VersionNumber v;
    const char* text;
  } cases[] = {{0, "whatever"},
               {-1, "unsupported"},
               {-2, "unknown"},
               {101, "TLS dev version (WIP)"},
               {0x7007000, "Quorvel version"},
               {39, "39"},
               {512, "512"},
               {-7, "-7"}};
  for (auto c : cases) EXPECT_EQ(VersionString(c.v), c.text) << c.v;
}

TEST(VersionTest, UsesTLSOnlyForTheTLSVersion) {
  EXPECT_TRUE(UsesTLS(101));
  for (VersionNumber v : {0LL, -1LL, -2LL, 39LL, 512LL, 0x7007000LL}) EXPECT_FALSE(UsesTLS(v));
}

// The order is compared too, because it sets the preference in negotiation.
TEST(VersionTest, TableOrderAndTLSAbsent) {
  EXPECT_EQ(VersionTable, (std::vector<VersionNumber>{0x7007000, 512, 39, 38, 37}));
  EXPECT_FALSE(IsSupportedVersion(VersionTable, VersionTLS));
}

TEST(VersionTest, TagsBothWays) {
  struct {
    VersionNumber v;
    uint32_t tag;
  } cases[] = {{39, TagOf("Q039")},  {38, TagOf("Q038")},  {37, TagOf("Q037")},
               {512, TagOf("Q512")}, {101, TagOf("Q101")}, {0x7007000, 700}};
  // Each row is checked in both directions, so the two functions must be exact inverses for these
  // versions.
  for (auto c : cases) {
    EXPECT_EQ(VersionNumberToTag(c.v), c.tag) << c.v;
    EXPECT_EQ(VersionTagToNumber(c.tag), c.v) << c.v;
  }
  // The literals fix the byte layout independently of TagOf, which builds the expected values
  // above.
  EXPECT_EQ(VersionNumberToTag(0x7007000), 0x000002BCu);  // bytes BC 02 00 00
  EXPECT_EQ(VersionNumberToTag(39), 0x39333051u);         // bytes 51 30 33 39
}

// Just the upper three bytes carry digits, so "X039" still reads as 39.
TEST(VersionTest, TagFirstByteIsNotLookedAt) {
  EXPECT_EQ(VersionTagToNumber(TagOf("X039")), 39);
  EXPECT_EQ(VersionTagToNumber(TagOf("Z512")), 512);
}

TEST(VersionTest, MalformedTagsNeverGiveTheNegativeSpecials) {
  // Signed digit arithmetic would map "Q00/" to -1 and "Q00." to -2.
  EXPECT_GE(VersionTagToNumber(TagOf("Q00/")), 0);
  EXPECT_GE(VersionTagToNumber(TagOf("Q00.")), 0);
  // Every combination of the three digit bytes.
  for (uint32_t low = 0; low < (1u << 24); ++low) {
    // low fills bits 8 to 31, the three digit bytes, which makes 16,777,216 tags in total.
    VersionNumber v = VersionTagToNumber('Q' | low << 8);
    if (v < 0) {
      ADD_FAILURE() << "tag digits " << std::hex << low << " gave " << std::dec << v;
      // One report is enough; going on could print millions of failures.
      break;
    }
  }
}

// Both lists hold 39 and 37 in the last choice, yet 37 wins because it comes first in ours. Lists
// with nothing in common, or an empty list on either side, give VersionUnsupported.
TEST(VersionTest, ChooseSupportedVersionFollowsOurOrder) {
  std::vector<VersionNumber> ours = VersionTable;
  EXPECT_EQ(ChooseSupportedVersion(ours, {37, 39}), 39);
  EXPECT_EQ(ChooseSupportedVersion(ours, {39, 512}), 512);
  EXPECT_EQ(ChooseSupportedVersion(ours, {}), VersionUnsupported);
  EXPECT_EQ(ChooseSupportedVersion(ours, {36, 101}), VersionUnsupported);
  EXPECT_EQ(ChooseSupportedVersion({}, {39}), VersionUnsupported);
  EXPECT_EQ(ChooseSupportedVersion({37, 39}, {39, 37}), 37);
  EXPECT_TRUE(IsSupportedVersion(ours, 38));
  EXPECT_FALSE(IsSupportedVersion(ours, 36));
  EXPECT_FALSE(IsSupportedVersion({}, 39));
}

TEST(EncryptionLevelTest, Strings) {
  EXPECT_EQ(EncryptionLevelString(1), "unencrypted");
  EXPECT_EQ(EncryptionLevelString(2), "encrypted (not forward-secure)");
  EXPECT_EQ(EncryptionLevelString(3), "forward-secure");
  EXPECT_EQ(EncryptionLevelString(4), "disable-encryption");
  // EncryptionUnspecified (0) has no text of its own and falls to the default, as do values past
  // either end.
  EXPECT_EQ(EncryptionLevelString(0), "unknown");
  EXPECT_EQ(EncryptionLevelString(5), "unknown");
  EXPECT_EQ(EncryptionLevelString(-1), "unknown");
  // The levels must stay in ascending order of strength, so that they can be compared with <.
  EXPECT_LT(EncryptionUnencrypted, EncryptionSecure);
  EXPECT_LT(EncryptionSecure, EncryptionForwardSecure);
}

// Each pair of rows sits on both sides of a threshold, such as 255 and 256, to catch an
// off-by-one. The largest 64-bit number still gives 6.
TEST(PacketNumberLengthTest, Thresholds) {
  struct {
    PacketNumber pn;
    PacketNumberLen len;
  } cases[] = {{0, 1},
               {255, 1},
               {256, 2},
               {65535, 2},
               {65536, 4},
               {0xffffffffULL, 4},
               {0x100000000ULL, 6},
               {~0ULL, 6}};
  for (auto c : cases) EXPECT_EQ(GetPacketNumberLength(c.pn), c.len) << c.pn;
}

TEST(ConstantsTest, Values) {
  EXPECT_EQ(PacketSizeLimit, 1350u);
  EXPECT_EQ(PacketBufferBytes, 1452u);
  EXPECT_EQ(DatagramHeaderOverhead, 28u);
  EXPECT_EQ(PerspectiveServer, 1);
  EXPECT_EQ(PerspectiveClient, 2);
}

TEST(ConnectionIDTest, GeneratedIDsDiffer) {
  std::set<ConnectionID> seen;
  for (int i = 0; i < 16; ++i) {
    auto id = GenerateConnectionID();
    // ASSERT stops the test before *id is read from a failed result.
    ASSERT_TRUE(id.ok()) << id.error().Text();
    seen.insert(*id);
  }
  // 16 draws of 64 random bits colliding is not a realistic outcome.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace quic::protocol
