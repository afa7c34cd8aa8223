#include "quic/internal/wire/add_address_frame.h"

#include <cstdio>

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

namespace {

constexpr const char* kUnknownVersion = "AddAddressFrame: unknown IP version";
constexpr const char* kMismatch = "internal inconsistency: Addr does not match IP version";
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsMapped(const base::Bytes& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 12; ++i) {
    if (ip[i] != kMappedPrefix[i]) return false;
  }
  return true;
}

// RFC 5952 text: lower-case hex groups, the longest run of two or more zero groups as "::".
std::string IPv6String(const base::Bytes& ip) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string s;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += best_len - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  return s;
}

}  // namespace

bool ToIPv4(const base::Bytes& ip, uint8_t out[4]) {
  if (ip.size() == 4) {
    for (int i = 0; i < 4; ++i) out[i] = ip[i];
    return true;
  }
  if (!IsMapped(ip)) return false;
  for (int i = 0; i < 4; ++i) out[i] = ip[12 + i];
  return true;
}

std::string UDPAddr::String() const {
  std::string host;
  uint8_t v4[4];
  if (ToIPv4(IP, v4)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
    host = buf;
  } else if (IP.size() == 16) {
    host = "[" + IPv6String(IP) + "]";
  } else if (!IP.empty()) {
    host = "?" + base::HexEncode(IP);
  }
  return host + ":" + std::to_string(Port);
}

base::Error AddAddressFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  b.push_back(kAddAddressType);
  b.push_back(IPVersion);
  uint8_t v4[4];
  if (IPVersion == 4) {
    if (!ToIPv4(Addr.IP, v4)) return base::Error::New(kMismatch);
    b.insert(b.end(), v4, v4 + 4);
  } else if (IPVersion == 6) {
    if (Addr.IP.size() == 4) {
      b.insert(b.end(), kMappedPrefix, kMappedPrefix + 12);
      b.insert(b.end(), Addr.IP.begin(), Addr.IP.end());
    } else if (Addr.IP.size() == 16) {
      b.insert(b.end(), Addr.IP.begin(), Addr.IP.end());
    } else {
      return base::Error::New(kMismatch);
    }
  } else {
    return base::Error::New(kUnknownVersion);
  }
  protocol::GetByteOrder(version).WriteUint16(b, Addr.Port);
  return {};
}

base::Result<protocol::ByteCount> AddAddressFrame::MinLength(protocol::VersionNumber) const {
  uint8_t v4[4];
  if (IPVersion == 4) {
    if (!ToIPv4(Addr.IP, v4)) return base::Error::New(kMismatch);
    return protocol::ByteCount{8};
  }
  if (IPVersion == 6) {
    if (Addr.IP.size() != 4 && Addr.IP.size() != 16) return base::Error::New(kMismatch);
    return protocol::ByteCount{20};
  }
  return base::Error::New(kUnknownVersion);
}

base::Result<AddAddressFrame> ParseAddAddressFrame(base::ByteReader& r,
                                                   protocol::VersionNumber version) {
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  AddAddressFrame f;
  if (!r.ReadByte(f.IPVersion)) return base::Error::EOF_();
  if (f.IPVersion == 4) {
    f.Addr.IP.assign(kMappedPrefix, kMappedPrefix + 12);
    f.Addr.IP.resize(16);
    BASE_RETURN_IF_ERROR(r.ReadFull(f.Addr.IP.data() + 12, 4));
  } else if (f.IPVersion == 6) {
    f.Addr.IP.resize(16);
    BASE_RETURN_IF_ERROR(r.ReadFull(f.Addr.IP.data(), 16));
  } else {
    return base::Error::New(kUnknownVersion);
  }
  auto port = protocol::GetByteOrder(version).ReadUint16(r);
  if (!port.ok()) return port.error();
  f.Addr.Port = *port;
  return f;
}

}  // namespace quic::wire
