/*
 * Turns gateway host names into IPv4 addresses and writes them back into the access lists.
 * ChangedQDDomainToIP calls dnsParse for entries that still hold a name; dnsParse asks the system
 * resolver and, only when that fails, goes through queryDNS, which sends one UDP query and hands
 * the server's datagrams to ParseDNSReply. The query bytes are kept until the reply arrives,
 * because the parser compares ID and question against them.
 */
#include "mpcore/register/dns_query.h"

#include <array>
#include <random>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net/dns_name.h"
#include "base/net/resolver.h"
#include "base/net/udp_socket.h"
#include "mpcore/utils/settings.h"

namespace corvane::register_ {
namespace {

// Reads two bytes, high byte first, without a bounds check, so callers must make sure that at + 1
// lies inside the string. The uint8_t casts keep a byte such as 0xC0 from being sign-extended
// where char is signed.
uint16_t Be16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

// Skips a possibly compressed name; npos when it is malformed.
size_t SkipName(const std::string& m, size_t at) {
  auto end = base::net::SkipDNSName(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(m.data()), m.size()), at);
  return end.ok() ? *end : std::string::npos;
}

}  // namespace

std::string FallbackResolver() { return utils::Setting("CORVANE_DNS_RESOLVER", "192.0.2.53"); }

base::Result<std::string> BuildDNSQuery(const std::string& name, uint16_t id) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();  // a fully qualified name
  // The limit applies after the final dot is gone, so 253 characters plus a dot still pass.
  if (n.empty() || n.size() > 253) return base::Errorf("invalid domain name %q", name);
  std::string q;
  q += char(id >> 8);
  q += char(id & 0xFF);
  // Flags with recursion desired, one question and no other records. The explicit length 10 is
  // needed because the literal holds zero bytes and would otherwise end at the first of them.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t pos = 0;
  // The <= lets an empty last label be seen and refused: "a.." has become "a." here, and pos
  // reaches 2 with len 0. For "gw.test" the labels have lengths 2 and 4, then pos is 8, above the
  // size 7, and the loop ends.
  while (pos <= n.size()) {
    size_t dot = n.find('.', pos);
    if (dot == std::string::npos) dot = n.size();
    size_t len = dot - pos;
    if (len == 0 || len > 63) return base::Errorf("invalid domain name %q", name);
    q += char(len);
    q.append(n, pos, len);
    pos = dot + 1;
  }
  // The zero byte that ends the name, then type 1 (A) and class 1 (IN).
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

base::Result<std::vector<std::string>> ParseDNSReply(const std::string& query,
                                                     const std::string& m) {
  if (m.size() < 12) return base::Error::New("short dns reply");
  if (Be16(m, 0) != Be16(query, 0)) return base::Error::New("dns reply ID does not match");
  if ((uint8_t(m[2]) & 0x80) == 0) return base::Error::New("dns message is not a reply");
  if (int rcode = uint8_t(m[3]) & 0x0F; rcode != 0) {
    return base::Errorf("dns reply code %d", rcode);
  }
  if (Be16(m, 4) != 1) return base::Error::New("dns reply does not hold one question");
  // All that follows the 12-byte header is the question, so one byte comparison covers name, type
  // and class.
  const std::string question = query.substr(12);
  if (m.size() < 12 + question.size() || m.compare(12, question.size(), question) != 0) {
    return base::Error::New("dns reply answers another question");
  }
  std::vector<std::string> out;
  size_t at = 12 + question.size();
  // The claimed count is only an upper bound: a malformed or cut record ends the loop, and the
  // addresses gathered before it are still returned.
  for (int i = 0, n = Be16(m, 6); i < n; ++i) {
    at = SkipName(m, at);
    // Ten fixed bytes follow the owner name: type 2, class 2, time to live 4 and data length 2,
    // hence the offsets 0, 2 and 8 below.
    if (at == std::string::npos || at + 10 > m.size()) break;
    uint16_t type = Be16(m, at), cls = Be16(m, at + 2), len = Be16(m, at + 8);
    at += 10;
    if (at + len > m.size()) break;
    if (type == 1 && cls == 1 && len == 4) {
      out.push_back(base::Sprintf("%d.%d.%d.%d", uint8_t(m[at]), uint8_t(m[at + 1]),
                                  uint8_t(m[at + 2]), uint8_t(m[at + 3])));
    }
    at += len;
  }
  return out;
}

base::Result<std::vector<std::string>> queryDNS(const std::string& name,
                                                const std::string& resolver) {
  std::string host, port;
  std::string hostport = resolver + ":53";
  // A false error means success, so a resolver that splits into host and port is used unchanged
  // and ":53" stays only on one that does not.
  if (!base::net::SplitHostPort(resolver, host, port)) hostport = resolver;
  auto server = base::net::ResolveAddr(hostport);
  if (!server.ok()) return base::Errorf("cannot resolve UDP address: %v", server.error());
  // A random ID, checked on the reply, so that an off-path sender has to guess it.
  std::random_device rd;
  const uint16_t id = static_cast<uint16_t>(rd());
  auto query = BuildDNSQuery(name, id);
  if (!query.ok()) return query.error();
  base::Clock& clock = base::SystemClock();
  auto sock = base::net::UDPSocket::Listen(
      base::net::UDPAddr{server->ip.Is4() ? base::net::IP::V4(0, 0, 0, 0) : base::net::IP(), 0, {}},
      clock);
  if (!sock.ok()) return sock.error();
  base::net::UDPSocket& s = **sock;
  // Declared after sock and so destroyed before it, which closes the socket on every return below
  // while the object still exists.
  struct Closer {
    base::net::UDPSocket& s;
    ~Closer() { (void)s.Close(); }
  } closer{s};
  // One deadline for the whole exchange: datagrams skipped in the loop do not extend the five
  // seconds.
  s.SetDeadline(clock.Now() + base::kSecond * 5);
  if (base::Error e =
          s.SendTo(base::ByteSpan(reinterpret_cast<const uint8_t*>(query->data()), query->size()),
                   *server)) {
    return e;
  }
  std::array<uint8_t, 512> buf;
  for (;;) {
    base::net::UDPAddr from;
    auto got = s.RecvFrom(buf.data(), buf.size(), from);
    if (!got.ok()) return base::Errorf("failed to read dns record: %v", got.error());
    if (!from.ip.Equal(server->ip) || from.port != server->port) continue;
    std::string reply(reinterpret_cast<const char*>(buf.data()), *got);
    auto addrs = ParseDNSReply(*query, reply);
    // ParseDNSReply does not tell its errors apart, so the ID is compared again: a different ID
    // means keep waiting, while a matching one with, say, a non-zero reply code ends the query.
    // The two zero bytes keep Be16 in bounds for a shorter datagram.
    if (!addrs.ok()) {
      // Not the reply to this query: wait for it until the deadline.
      if (Be16(reply.size() >= 2 ? reply : std::string(2, '\0'), 0) != id) continue;
      return addrs.error();
    }
    if (addrs->empty()) return base::Errorf("dns domain %s from addr %s failed", name, resolver);
    return *addrs;
  }
}

base::Result<std::vector<std::string>> dnsParse(const std::string& hostport) {
  const std::string host = hostport.substr(0, hostport.find(':'));
  auto ips = base::net::LookupIP(host);
  // A host with only IPv6 addresses gives an empty list here, not an error, and the fallback query
  // is not tried; ChangedQDDomainToIP turns the empty list into an error.
  if (ips.ok()) {
    std::vector<std::string> out;
    for (const auto& ip : *ips) {
      if (auto v4 = ip.To4()) {
        out.push_back(base::Sprintf("%d.%d.%d.%d", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]));
      }
    }
    return out;
  }
  LOG_ERROR("dnsParse failed: %v", ips.error());
  auto answer = queryDNS(host, FallbackResolver());
  if (!answer.ok()) {
    LOG_ERROR("dnsParse failed: %v", answer.error());
    return base::Error::New("DNS Parse failed");
  }
  return answer;
}

// Works in place and returns at the first entry that fails, so entries before it stay rewritten.
base::Error ChangedQDDomainToIP(Access& access) {
  // Counted before the loop, so that copies appended to PublicInfos are not visited themselves.
  const size_t n = access.PublicInfos.size();
  for (size_t i = 0; i < n; ++i) {
    const AccessInfo entry = access.PublicInfos[i];
    if (entry.LineType <= 0) continue;
    std::string host, port;
    if (base::Error e = base::net::SplitHostPort(entry.PublicAddr, host, port)) return e;
    if (base::net::IP::Parse(host)) continue;
    auto addrs = dnsParse(host);
    if (addrs.ok() && addrs->empty()) addrs = base::Error::New("no IPv4 address");
    if (!addrs.ok()) {
      LOG_ERROR("ResolveIPAddr Error: %s, err: %v", host, addrs.error());
      return base::Errorf("ResolveIPAddr Error: %s, err: %v", host, addrs.error());
    }
    auto withPort = [&](const std::string& ip) { return port.empty() ? ip : ip + ":" + port; };
    const std::string first = (*addrs)[0];
    access.PublicInfos[i].PublicAddr = withPort(first);
    // The two lists can differ in length; only an entry that exists is rewritten.
    if (i < access.DetectInfos.size()) access.DetectInfos[i].PublicAddr = withPort(first);
    // At most one copy is added per entry. For the addresses A, A, B the entry takes A and a copy
    // with B goes to the end of both lists.
    for (size_t k = 1; k < addrs->size(); ++k) {
      if ((*addrs)[k] == first) continue;
      AccessInfo copy = entry;
      copy.PublicAddr = withPort((*addrs)[k]);
      access.DetectInfos.push_back(copy);
      access.PublicInfos.push_back(copy);
      break;
    }
  }
  return {};
}

}  // namespace corvane::register_
