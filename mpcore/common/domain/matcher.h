// Whether a name equals one of a list of names or lies under one of a list of domain
// suffixes. Names are stored reversed (by UTF-8 character) in a succinct trie, built once and
// read without locking. Comparison is byte for byte and case-sensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mpcore/common/domain/succinct_set.h"

namespace corvane::domain {

// The order of the UTF-8 characters reversed, the bytes inside each kept; a byte that does
// not begin a valid character counts as one character.
std::string reverseDomain(std::string_view name);
// reverseDomain followed by the suffix mark.
std::string reverseDomainSuffix(std::string_view name);

class Matcher {
 public:
  Matcher() = default;
  // A suffix-list text "q.r" matches q.r and every name ending in ".q.r"; ".q.r" matches
  // only the names ending in ".q.r". A domain-list text matches itself.
  static Matcher NewMatcher(const std::vector<std::string>& domains,
                            const std::vector<std::string>& suffixes);

  bool Match(std::string_view name) const;

 private:
  succinctSet set_;
};

}  // namespace corvane::domain
