/*
 * Runs the HTTP, TLS, TCP and DNS sniffers on byte strings built by hand. Small builders nest the
 * wire formats: SNI wraps a name, Hello puts extensions into a whole TLS record, RR and Reply
 * assemble a DNS message, and the lengths they write come from the parts they are given. Errors
 * are compared by text, with an empty text for success, and parsed fields are read after a success
 * alone. Some rows then cut a built message or state a false count, to reach one particular check.
 */
#include <gtest/gtest.h>

#include <string>

#include "mpcore/common/sniff/dns_sniffer.h"
#include "mpcore/common/sniff/sniff_header.h"

namespace corvane::sniff {
namespace {

// The view borrows the string's bytes, so the string must outlive it; a temporary in the call
// lasts until the sniffer has returned.
base::ByteSpan Span(const std::string& s) {
  return base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string ErrText(const base::Result<SniffHeader>& r) { return r.ok() ? "" : r.error().Text(); }

TEST(SniffHTTPTest, MethodsAndHosts) {
  struct Case {
    std::string data;
    std::string err, host;
  } cases[] = {
      {"PU", "not enough data to sniff", ""},
      {"put /", "not enough data to sniff", ""},  // a method but no Host line
      {"DELET", "not enough data to sniff", ""},
      {"BREW /", "not enough data to sniff", ""},  // shorter than "options"
      {"BREW / HTTP/1.1", "not an HTTP method", ""},
      {"GETX / HTTP/1.1\r\nHost: a.test\r\n\r\n", "", "a.test"},
      {"get / HTTP/1.1\r\nHOST:  Example.Test:8080 \r\n\r\n", "", "example.test"},
      {"GET / HTTP/1.1\r\nHost: one.test\r\nhost: two.test\r\n\r\n", "", "two.test"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", "::1"},
      {"GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", "", "::1"},
      {"GET / HTTP/1.1\r\nX-No-Colon\r\nHost: b.test\r\n", "", "b.test"},
      // The first empty line ends the headers; a line of "\r" alone does not.
      {"GET / HTTP/1.1\r\n\nHost: late.test\r\n", "not enough data to sniff", ""},
      {"GET / HTTP/1.1\r\n\r\nHost: body.test\r\n", "", "body.test"},
      {"GET / HTTP/1.1\r\nHost :x.test\r\n\r\n", "not enough data to sniff", ""},
  };
  for (const auto& c : cases) {
    auto h = SniffHTTP(Span(c.data));
    EXPECT_EQ(ErrText(h), c.err) << c.data;
    if (h.ok()) {
      EXPECT_EQ(h->host, c.host) << c.data;
      EXPECT_EQ(h->Protocol(), "http1");
    }
  }
}

// A ClientHello record around the given extensions.
std::string Hello(const std::string& exts, int sidLen = 32) {
  // The session id length lands at offset 38 of the handshake message, where ReadClientHello reads
  // it: 4 header bytes, 2 of version and 32 of random. A sidLen of 33 is over the limit of 32 and
  // ends the parse there.
  std::string body;
  body += "\x03\x03";
  body += std::string(32, 'r');
  body += static_cast<char>(sidLen);
  body += std::string(sidLen, 's');
  // The explicit count keeps the zero bytes; from the bare literal the string would stop before
  // its first one and be empty.
  body += std::string("\x00\x02\x13\x01", 4);  // one cipher suite
  body += std::string("\x01\x00", 2);          // null compression
  body += static_cast<char>(exts.size() >> 8);
  body += static_cast<char>(exts.size());
  body += exts;
  // Message type 1 and a three-byte length whose top byte stays 0, so a body must be shorter than
  // 65536 bytes. ReadClientHello does not look at these four bytes.
  std::string hs = "\x01";
  hs += static_cast<char>(0);
  hs += static_cast<char>(body.size() >> 8);
  hs += static_cast<char>(body.size());
  hs += body;
  std::string rec = "\x16\x03\x01";
  rec += static_cast<char>(hs.size() >> 8);
  rec += static_cast<char>(hs.size());
  return rec + hs;
}

std::string U16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

// For "a.test" the entry is 1 + 2 + 6 = 9 bytes, the list with its length 11, and the extension
// with type and length 15. A non-zero type makes an entry that ReadServerName steps over.
std::string SNI(const std::string& name, char type = 0) {
  std::string entry = std::string(1, type) + U16(name.size()) + name;
  std::string data = U16(entry.size()) + entry;
  return U16(0) + U16(data.size()) + data;
}

TEST(SniffTLSTest, ClientHellos) {
  // An extension of another type (16) with 5 bytes of data, put before the server name so that the
  // walk must skip it by its length.
  std::string alpn = U16(16) + U16(5) + U16(3) + "\x02h2";
  struct Case {
    std::string name, data, err, host;
  } cases[] = {
      {"sni", Hello(alpn + SNI("Example.Test")), "", "Example.Test"},
      {"no sni", Hello(alpn), "not TLS header", ""},
      {"trailing dot", Hello(SNI("example.test.")), "not client hello", ""},
      {"other name type first", Hello(SNI("x", 1) + SNI("y.test")), "", "y.test"},
      {"application data", std::string("\x17\x03\x03\x00\x05hello", 10), "not TLS header", ""},
      {"short", "\x16\x03\x01\x00", "not enough data to sniff", ""},
      {"record cut", Hello(SNI("a.test")).substr(0, 30), "not enough data to sniff", ""},
      {"session id too long", Hello(SNI("a.test"), 33), "not enough data to sniff", ""},
  };
  for (const auto& c : cases) {
    auto h = SniffTLS(Span(c.data));
    EXPECT_EQ(ErrText(h), c.err) << c.name;
    if (h.ok()) {
      EXPECT_EQ(h->host, c.host) << c.name;
      EXPECT_EQ(h->Protocol(), "https");
    }
  }
  // Extensions length one short of what follows.
  std::string bad = Hello(SNI("a.test"));
  // This is the low byte of the extensions length, just before the 15 bytes of the extension: 15
  // becomes 14. The record length still fits, so the parse gets as far as comparing the two.
  bad[bad.size() - SNI("a.test").size() - 1] -= 1;
  EXPECT_EQ(ErrText(SniffTLS(Span(bad))), "not client hello");
}

TEST(SniffTCPTest, TriesHTTPThenTLS) {
  auto h = SniffTCP(Span("GET / HTTP/1.1\r\nHost: h.test\r\n\r\n"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Protocol(), "http1");
  std::string hello = Hello(SNI("t.test"));
  h = SniffTCP(Span(hello));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->host, "t.test");
  h = SniffTCP(Span("SSH-2.0-x\r\n"));
  EXPECT_TRUE(h.error().Same(ErrUnknownContent()));
  EXPECT_EQ((SniffHeader{9, ""}.Protocol()), "unknown");
}

// Hand-built replies for the shapes a resolver library would not write.
std::string Reply(uint16_t ancount, const std::string& question, const std::string& answers,
                  uint8_t flags2 = 0x80) {
  // The top bit of the first flag byte marks a reply; passing 0x00 for flags2 leaves it clear and
  // makes the message a query.
  std::string m = std::string("\x12\x34", 2) + static_cast<char>(flags2 | 0x01) + '\x80';
  // The answer count is written as given, whatever records follow, so a row can promise more than
  // it holds. The header is 12 bytes long, which puts the question at offset 12.
  m += U16(1) + U16(ancount) + U16(0) + U16(0);
  return m + question + answers;
}

// The literal is split after \x01 because the letter a is a hex digit and would be read into the
// escape.
const std::string kQ = std::string("\x01" "a\x04test\x00\x00\x01\x00\x01", 12);  // a.test A IN

// With a two-byte pointer as owner, 12 bytes come before the data, so cutting a record to 13
// leaves one data byte of the four it declares.
std::string RR(const std::string& owner, uint16_t type, const std::string& rdata) {
  return owner + U16(type) + U16(1) + std::string(4, '\0') + U16(rdata.size()) + rdata;
}

TEST(SniffDNSTest, MalformedAndOddReplies) {
  // A compression pointer to offset 12, the name in the question.
  const std::string ptr = "\xc0\x0c";
  struct Case {
    std::string name, msg, err;
    std::vector<size_t> addrLens;
  } cases[] = {
      {"uncompressed owner", Reply(2, kQ, RR(std::string("\x01" "a\x04test\x00", 8), 1, "\x01\x02\x03\x04") +
                                            RR(ptr, 28, std::string(16, '\x01'))),
       "", {4, 16}},
      {"A of 5 bytes is no address", Reply(1, kQ, RR(ptr, 1, "12345")), "", {}},
      {"AAAA of 4 bytes is no address", Reply(1, kQ, RR(ptr, 28, "1234")), "", {}},
      {"promises more records", Reply(2, kQ, RR(ptr, 1, "1234")),
       "SniffDNSReply panic: name runs past the end of the message", {}},
      {"rdata cut", Reply(1, kQ, RR(ptr, 1, "1234").substr(0, 13)),
       "SniffDNSReply panic: record data runs past the end of the message", {}},
      {"forward pointer", Reply(0, std::string("\xc0\x0e\x00\x00\x01\x00\x01", 7), ""),
       "SniffDNSReply panic: compression pointer does not point backwards", {}},
      {"self pointer", Reply(0, std::string("\xc0\x0c\x00\x01\x00\x01", 6), ""),
       "SniffDNSReply panic: compression pointer does not point backwards", {}},
      {"pointer loop", Reply(0, std::string("\x01z\xc0\x0c\x00\x01\x00\x01", 8), ""),
       "SniffDNSReply panic: name is longer than 255 bytes", {}},
      {"question cut", Reply(0, kQ.substr(0, 9), ""),
       "SniffDNSReply panic: question runs past the end of the message", {}},
      {"query", Reply(0, kQ, "", 0x00), "not a DNS reply", {}},
      {"short", "\x12\x34\x81\x80", "not enough data to sniff", {}},
  };
  for (const auto& c : cases) {
    auto r = SniffDNSReply(Span(c.msg));
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.err) << c.name;
    if (!r.ok()) continue;
    EXPECT_EQ(r->name, "a.test") << c.name;
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(r->addresses.size(), c.addrLens.size()) << c.name;
    for (size_t i = 0; i < c.addrLens.size(); ++i) EXPECT_EQ(r->addresses[i].size(), c.addrLens[i]);
  }
}

}  // namespace
}  // namespace corvane::sniff
