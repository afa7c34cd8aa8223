/*
 * Turns the text fields of a rule into a typed key and tests connection metadata against such
 * keys. origRule2InnerMatchKey parses the protocol, both port ranges and both networks, and stops
 * at the first error; match then compares the key with the metadata. An empty or zero value on
 * either side means that the condition is not checked. A single port and a port range go through
 * different parsers, each with error texts in the style of Go.
 */
#include "mpcore/rule/match_key.h"

namespace corvane::rule {

namespace {

// The scanning errors of Go's fmt for one %d into a 16-bit unsigned value.
class PortScanner {
 public:
  explicit PortScanner(std::string_view s) : s_(s) {}

  // Skips white space and reads decimal digits. out is written only on success, so a failed scan
  // leaves the caller's value alone.
  base::Error Number(uint16_t& out) {
    BASE_RETURN_IF_ERROR(SkipSpace());
    if (pos_ >= s_.size()) return base::Error::New("EOF");
    size_t begin = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == begin) return base::Error::New("expected integer");
    std::string_view tok = s_.substr(begin, pos_ - begin);
    uint64_t v = 0;
    for (char c : tok) {
      // Tests for overflow before multiplying. A number too big for 64 bits gets this error, while
      // one such as 70000, too big only for 16 bits, gets the one below.
      if (v > (UINT64_MAX - (c - '0')) / 10) {
        return base::Errorf("strconv.ParseUint: parsing %q: value out of range", tok);
      }
      v = v * 10 + (c - '0');
    }
    if (v > UINT16_MAX) {
      return base::Error::New("unsigned integer overflow on token " + std::string(tok));
    }
    out = static_cast<uint16_t>(v);
    return {};
  }

  // Skips no white space, unlike Number, so "80- 90" is accepted and "80 -90" is not.
  base::Error Literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return {};
    }
    return base::Error::New("input does not match format");
  }

 private:
  // Go's scanner skips Unicode white space; a newline is an error in Sscanf.
  base::Error SkipSpace() {
    static constexpr std::string_view kWide[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
        "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    while (pos_ < s_.size()) {
      unsigned char c = s_[pos_];
      // Must come before the next test, whose span from tab to carriage return includes the
      // newline.
      if (c == '\n') return base::Error::New("unexpected newline");
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos_;
        continue;
      }
      std::string_view rest = s_.substr(pos_);
      // U+2000 to U+200A
      if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' &&
          static_cast<unsigned char>(rest[2]) >= 0x80 &&
          static_cast<unsigned char>(rest[2]) <= 0x8a) {
        pos_ += 3;
        continue;
      }
      bool skipped = false;
      for (auto w : kWide) {
        if (rest.starts_with(w)) {
          pos_ += w.size();
          skipped = true;
          break;
        }
      }
      if (!skipped) break;
    }
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Stricter than the scanner: digits only, with no white space.
base::Result<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  uint32_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
    // Once the value is out of range v stops growing, so it cannot overflow. The loop still runs
    // on, because a later bad character takes precedence: "99999x" is a syntax error, not a range
    // error.
    if (!range) {
      v = v * 10 + (c - '0');
      range = v > UINT16_MAX;
    }
  }
  if (range) return base::Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  return static_cast<uint16_t>(v);
}

bool HasColon(std::string_view s) { return s.find(':') != std::string_view::npos; }

}  // namespace

base::Result<PortRange> parsePortRange(std::string_view text) {
  if (text.empty()) return PortRange{};
  if (text.find('-') == std::string_view::npos) {
    auto p = ParsePort(text);
    if (!p.ok()) return p.error();
    // A single port becomes a range of one: "443" gives 443 to 443.
    return PortRange{*p, *p};
  }
  PortScanner scan(text);
  PortRange r;
  base::Error err = scan.Number(r.start);
  if (!err) err = scan.Literal('-');
  if (!err) err = scan.Number(r.end);
  if (err) return base::Errorf("parse sport err: %w", err);
  return r;
}

// Zero is refused because InRange takes it as no limit. The end must also be below 65535, so
// 1-65534 is the widest range accepted, and 100-90 fails on its order.
bool rulePortRangeValid(PortRange r) {
  return r.start != 0 && r.end != 0 && r.end != UINT16_MAX && r.end >= r.start;
}

base::Result<std::optional<base::net::IPNet>> parseIPCIDR(std::string_view text) {
  // Empty text is a success without a network, which match takes as no condition.
  if (text.empty()) return std::optional<base::net::IPNet>();
  auto n = base::net::IPNet::ParseCIDR(convertIPCIDR(text));
  if (!n.ok()) return n.error();
  return std::optional<base::net::IPNet>(*n);
}

base::Result<InnerMatchKey> origRule2InnerMatchKey(const NativeRuleMatch& key) {
  InnerMatchKey k;
  // Compared exactly, case included. Other text is no error and leaves k.protocol as it was.
  if (key.Proto == "TCP") {
    k.protocol = IPProtoTCP;
  } else if (key.Proto == "UDP") {
    k.protocol = IPProtoUDP;
  }
  // Empty text has to bypass the check: it parses to the zero range, which rulePortRangeValid
  // refuses.
  if (!key.SrcPortRange.empty()) {
    auto r = parsePortRange(key.SrcPortRange);
    if (!r.ok()) return base::Errorf("parse sport range err: %w", r.error());
    if (!rulePortRangeValid(*r)) return base::Error::New("sport range is invalid");
    k.srcRange = *r;
  }
  if (!key.DstPortRange.empty()) {
    auto r = parsePortRange(key.DstPortRange);
    if (!r.ok()) return base::Errorf("parse dport range err: %w", r.error());
    if (!rulePortRangeValid(*r)) return base::Error::New("dport range is invalid");
    k.dstRange = *r;
  }
  auto src = parseIPCIDR(key.SrcIPCIDR);
  if (!src.ok()) return base::Errorf("parse src ip err: %w", src.error());
  k.srcIPNet = *src;
  auto dst = parseIPCIDR(key.DstIPCIDR);
  if (!dst.ok()) return base::Errorf("parse dst ip err: %w", dst.error());
  k.dstIPNet = *dst;
  return k;
}

// Gives a bare address the full prefix length, so that it stands for a single host: /128 if it
// contains a colon, /32 if not.
std::string convertIPCIDR(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::string(text);
  return base::Sprintf(HasColon(text) ? "%s/128" : "%s/32", text);
}

// "443" becomes "443-443"; text with a dash is returned as it is, without a check.
std::string convertPortRange(std::string_view text) {
  if (text.find('-') != std::string_view::npos) return std::string(text);
  return base::Sprintf("%s-%s", text, text);
}

namespace {

// Both ends are inclusive: 80-90 takes 80 and 90 but not 91. A zero port or a zero end matches
// regardless.
bool InRange(PortRange r, uint16_t port) {
  if (port == 0 || r.start == 0 || r.end == 0) return true;
  return r.start <= port && port <= r.end;
}

}  // namespace

bool match(const InnerMatchKey& key, const Metadata& m) {
  // An address missing from the metadata passes, so a rule is ruled out only by a known address
  // outside its network.
  if (key.srcIPNet && !m.SrcIP.empty() &&
      !key.srcIPNet->Contains(base::net::IP::FromBytes(m.SrcIP))) {
    return false;
  }
  if (key.dstIPNet && !m.DstIP.empty()) {
    // A destination given as a domain does not match a rule with a destination network, and its
    // bytes are not compared as an address.
    if (m.DstType == AddrTypeDomain) return false;
    if (!key.dstIPNet->Contains(base::net::IP::FromBytes(m.DstIP))) return false;
  }
  if (m.Protocol != 0 && key.protocol != 0 && m.Protocol != key.protocol) return false;
  return InRange(key.srcRange, m.SrcPort) && InRange(key.dstRange, m.DstPort);
}

}  // namespace corvane::rule
