/*
 * Turns networks into inclusive integer ranges and answers membership by binary search. Bytes are
 * loaded most significant first, so integer order is address order. Add only appends; Build then
 * sorts and joins the ranges, because Find checks a single candidate and relies on them being
 * disjoint.
 */
#include "base/net/ip_set.h"

#include <algorithm>

namespace base::net {

namespace {

template <class U>
U Load(const uint8_t* b, size_t n) {
  U v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

template <class U>
std::pair<U, U> Range(const uint8_t* b, int width, int bits) {
  U lo = Load<U>(b, width / 8);
  U host = bits >= width ? U(0) : (~U(0) >> bits);
  return {lo & ~host, lo | host};
}

template <class U>
void Merge(std::vector<std::pair<U, U>>& r) {
  std::sort(r.begin(), r.end());
  size_t out = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    if (out > 0 && (r[i].first <= r[out - 1].second || r[i].first - 1 == r[out - 1].second)) {
      r[out - 1].second = std::max(r[out - 1].second, r[i].second);
    } else {
      r[out++] = r[i];
    }
  }
  r.resize(out);
}

template <class U>
bool Find(const std::vector<std::pair<U, U>>& r, U v) {
  auto it = std::upper_bound(r.begin(), r.end(), v,
                             [](U x, const std::pair<U, U>& e) { return x < e.first; });
  return it != r.begin() && v <= std::prev(it)->second;
}

}  // namespace

void IPSet::Builder::Add(const IPNet& n) {
  const uint8_t* b = n.Network().Bytes().data();
  if (n.Network().Len() == 4) {
    v4_.push_back(Range<uint32_t>(b, 32, n.Bits()));
  } else if (n.Network().Len() == 16) {
    v6_.push_back(Range<unsigned __int128>(b, 128, n.Bits()));
  }
}

IPSet IPSet::Builder::Build() && {
  IPSet s;
  Merge(v4_);
  Merge(v6_);
  s.v4_ = std::move(v4_);
  s.v6_ = std::move(v6_);
  return s;
}

bool IPSet::Contains(ByteSpan ip) const {
  if (ip.size() == 4) return Find(v4_, Load<uint32_t>(ip.data(), 4));
  if (ip.size() == 16) return Find(v6_, Load<unsigned __int128>(ip.data(), 16));
  return false;
}

}  // namespace base::net
