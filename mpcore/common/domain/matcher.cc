/*
 * Turns suffix matching into prefix lookup by reversing names character by character. NewMatcher
 * reverses the entries, closes suffix keys with the mark, then sorts them and builds the set.
 * Match must reverse the queried name in the same way before asking the set.
 */
#include "mpcore/common/domain/matcher.h"

#include <algorithm>
#include <unordered_set>

namespace corvane::domain {

namespace {

// Length of the valid UTF-8 character at s[i], or 1 for a byte that begins none (Go's rules:
// no overlong forms, no surrogates, nothing above U+10FFFF).
size_t CharLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xbf) {
    // The bounds test comes first, so a character cut off by the end of the text counts as a lone
    // byte.
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 1;
  if (c >= 0xe0 && c <= 0xef) {
    uint8_t lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 1;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    uint8_t lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 1;
  }
  return 1;
}

// Writes the reversed name into out, which holds name.size() bytes.
void ReverseInto(std::string_view name, char* out) {
  size_t end = name.size();
  for (size_t i = 0; i < name.size();) {
    size_t n = CharLen(name, i);
    // CharLen never reaches past the end of the name, so end cannot drop below zero. For "é.x" it
    // goes from 4 to 2, 1 and 0.
    end -= n;
    std::copy_n(name.data() + i, n, out + end);
    i += n;
  }
}

}  // namespace

std::string reverseDomain(std::string_view name) {
  std::string out(name.size(), '\0');
  ReverseInto(name, out.data());
  return out;
}

std::string reverseDomainSuffix(std::string_view name) {
  std::string out = reverseDomain(name);
  out += static_cast<char>(kSuffixMark);
  return out;
}

Matcher Matcher::NewMatcher(const std::vector<std::string>& domains,
                            const std::vector<std::string>& suffixes) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  for (const auto& t : suffixes) {
    if (t.empty() || !seen.insert(t).second) continue;
    if (t.front() == '.') {
      keys.push_back(reverseDomainSuffix(t));
      continue;
    }
    keys.push_back(reverseDomain(t));
    // "q.r" gives the key "r.q" and the key "r.q." plus the mark; "pq.r" reverses to "r.qp" and
    // meets neither.
    std::string dotted = "." + t;
    if (seen.insert(dotted).second) keys.push_back(reverseDomainSuffix(dotted));
  }
  for (const auto& t : domains) {
    if (seen.insert(t).second) keys.push_back(reverseDomain(t));
  }
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return std::string_view(a).compare(b) < 0;
  });
  // Different texts with invalid bytes can reverse to one key: C3 80 and 80 C3 both give C3 80.
  // The set builder steps past just one finished key per node, so repeats must go.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Matcher m;
  m.set_ = succinctSet::newSuccinctSet(keys);
  return m;
}

bool Matcher::Match(std::string_view name) const {
  // Short names reverse on the stack, so a lookup allocates nothing.
  char buf[256];
  if (name.size() <= sizeof(buf)) {
    ReverseInto(name, buf);
    return set_.Has(std::string_view(buf, name.size()));
  }
  return set_.Has(reverseDomain(name));
}

}  // namespace corvane::domain
