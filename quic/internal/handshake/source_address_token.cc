// A token is our own sealed note "this IP was here at time T": AES-GCM over a DER record of
// the address (kind byte, then the IP bytes or the address text) and Unix seconds, with a
// random nonce per token. Only we can open it, so a hello that brings one back with the IP it
// came from proves the client can receive at that address, and we may send it more than it
// sent us. Ports are not kept: NAT rebinding must not undo the proof.
#include "quic/internal/handshake/source_address_token.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "quic/internal/crypto/hkdf.h"

namespace quic::handshake {

namespace {

constexpr size_t kNonceLength = 16;
constexpr size_t kTagLength = 16;
constexpr char kTokenKeyInfo[] = "QUIC source address token key";
// The first byte of a token's data: 0 for a UDP address followed by its IP bytes; any other
// kind of address is carried as its text.
constexpr uint8_t kUDPAddrKind = 0;

// Go's text for IP bytes of any length, as a token may carry them.
std::string IPText(base::ByteSpan ip) {
  if (ip.size() == 4 || ip.size() == 16 || ip.empty()) return base::net::IP::FromBytes(ip).String();
  return "?" + base::HexEncode(ip);
}

class GcmStkSource final : public StkSource {
 public:
  GcmStkSource(std::unique_ptr<crypto::GcmCipher> seal, std::unique_ptr<crypto::GcmCipher> open)
      : seal_(std::move(seal)), open_(std::move(open)) {}

  base::Result<base::Bytes> NewToken(base::ByteSpan data) const override {
    base::Bytes out(kNonceLength + data.size() + kTagLength);
    if (RAND_bytes(out.data(), kNonceLength) != 1) {
      return base::Error::New("crypto/rand: random source failed");
    }
    BASE_RETURN_IF_ERROR(
        seal_->Seal(out.data() + kNonceLength, base::ByteSpan(out.data(), kNonceLength), data, {}));
    return out;
  }

  base::Result<base::Bytes> DecodeToken(base::ByteSpan token) const override {
    if (token.size() < kNonceLength) {
      return base::Error::New(base::Sprintf("STK too short: %d", token.size()));
    }
    base::ByteSpan sealed = token.subspan(kNonceLength);
    if (sealed.size() < kTagLength) return base::Error::New(crypto::kGcmAuthFailed);
    base::Bytes out(sealed.size() - kTagLength);
    BASE_RETURN_IF_ERROR(open_->Open(out.data(), token.first(kNonceLength), sealed, {}));
    return out;
  }

 private:
  std::unique_ptr<crypto::GcmCipher> seal_, open_;
};

// DER pieces: definite lengths only, as the encoder writes them.
void PutLength(base::Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  for (size_t v = n; v != 0; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

base::Error DerError(const char* what) {
  return base::Error::New(std::string("asn1: structure error: ") + what);
}

// Reads one element of tag `tag` and returns its content.
base::Result<base::ByteSpan> GetElement(base::ByteReader& r, uint8_t tag) {
  uint8_t t = 0, l = 0;
  if (!r.ReadByte(t) || !r.ReadByte(l)) return DerError("truncated tag or length");
  if (t != tag) return DerError("tags don't match");
  size_t len = l;
  if (l & 0x80) {
    int k = l & 0x7f;
    if (k == 0 || k > 4) return DerError("length too large or indefinite");
    len = 0;
    for (int i = 0; i < k; ++i) {
      uint8_t b = 0;
      if (!r.ReadByte(b)) return DerError("truncated length");
      if (i == 0 && b == 0) return DerError("superfluous leading zeros in length");
      len = len << 8 | b;
    }
    if (len < 0x80) return DerError("non-minimal length");
  }
  auto s = r.ReadSpan(len);
  if (!s.ok()) return DerError("data truncated");
  return *s;
}

}  // namespace

base::Result<std::shared_ptr<const StkSource>> NewStkSource(
    std::optional<std::array<uint8_t, kStkSecretLength>> secret) {
  std::array<uint8_t, kStkSecretLength> s{};
  if (secret) {
    s = *secret;
  } else if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
    return base::Error::New("crypto/rand: random source failed");
  }
  auto info =
      base::ByteSpan(reinterpret_cast<const uint8_t*>(kTokenKeyInfo), sizeof kTokenKeyInfo - 1);
  auto key = crypto::HkdfSha256(s, {}, info, 16);
  OPENSSL_cleanse(s.data(), s.size());
  if (!key.ok()) return key.error();
  auto seal =
      crypto::GcmCipher::New(crypto::GcmCipher::Direction::kSeal, *key, kNonceLength, kTagLength);
  auto open =
      crypto::GcmCipher::New(crypto::GcmCipher::Direction::kOpen, *key, kNonceLength, kTagLength);
  OPENSSL_cleanse(key->data(), key->size());
  if (!seal.ok()) return seal.error();
  if (!open.ok()) return open.error();
  return std::shared_ptr<const StkSource>(
      std::make_shared<GcmStkSource>(std::move(*seal), std::move(*open)));
}

base::Bytes MarshalTokenRecord(const TokenRecord& t) {
  base::Bytes body;
  body.push_back(0x04);
  PutLength(body, t.Data.size());
  body.insert(body.end(), t.Data.begin(), t.Data.end());
  // Minimal two's complement, big-endian.
  uint8_t be[8];
  for (int i = 0; i < 8; ++i)
    be[i] = static_cast<uint8_t>(static_cast<uint64_t>(t.Timestamp) >> (56 - 8 * i));
  int start = 0;
  while (start < 7 && ((be[start] == 0x00 && !(be[start + 1] & 0x80)) ||
                       (be[start] == 0xff && (be[start + 1] & 0x80)))) {
    ++start;
  }
  body.push_back(0x02);
  PutLength(body, static_cast<size_t>(8 - start));
  body.insert(body.end(), be + start, be + 8);
  base::Bytes out;
  out.push_back(0x30);
  PutLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Result<TokenRecord> UnmarshalTokenRecord(base::ByteSpan der) {
  base::ByteReader outer(der);
  auto seq = GetElement(outer, 0x30);
  if (!seq.ok()) return seq.error();
  base::ByteReader r(*seq);
  auto data = GetElement(r, 0x04);
  if (!data.ok()) return data.error();
  auto num = GetElement(r, 0x02);
  if (!num.ok()) return num.error();
  if (r.Len() != 0) return DerError("trailing data in sequence");
  if (num->empty()) return DerError("empty integer");
  if (num->size() > 8) return DerError("integer too large");
  if (num->size() > 1 &&
      (((*num)[0] == 0x00 && !((*num)[1] & 0x80)) || ((*num)[0] == 0xff && ((*num)[1] & 0x80)))) {
    return DerError("integer not minimally-encoded");
  }
  uint64_t v = ((*num)[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : *num) v = v << 8 | b;
  if (outer.Len() != 0) {
    return base::Error::New(base::Sprintf("rest when unpacking token: %d", outer.Len()));
  }
  TokenRecord t;
  t.Data.assign(data->begin(), data->end());
  t.Timestamp = static_cast<int64_t>(v);
  return t;
}

base::Result<base::Bytes> CookieGenerator::NewToken(const base::net::UDPAddr& addr) const {
  TokenRecord t;
  base::ByteSpan ip = addr.ip.Bytes();
  t.Data.resize(1 + ip.size());
  t.Data[0] = kUDPAddrKind;
  std::copy(ip.begin(), ip.end(), t.Data.begin() + 1);
  t.Timestamp = clock_->WallNow().UnixSeconds();
  return source_->NewToken(MarshalTokenRecord(t));
}

base::Result<std::optional<Cookie>> CookieGenerator::DecodeToken(base::ByteSpan token) const {
  if (token.empty()) return std::optional<Cookie>();
  auto data = source_->DecodeToken(token);
  if (!data.ok()) return data.error();
  auto t = UnmarshalTokenRecord(*data);
  if (!t.ok()) return t.error();
  Cookie c;
  if (!t->Data.empty()) {
    base::ByteSpan rest = base::ByteSpan(t->Data).subspan(1);
    if (t->Data[0] == kUDPAddrKind) {
      c.RemoteAddr = IPText(rest);
    } else {
      c.RemoteAddr.assign(rest.begin(), rest.end());
    }
  }
  c.SentTime = base::WallTime::FromUnixNanos(base::Duration::Seconds(t->Timestamp).Nanos());
  return std::optional<Cookie>(std::move(c));
}

AcceptSTKCallback NewAddressCookieCheck(base::Clock& clock, base::Duration max_age) {
  base::Clock* c = &clock;
  return [c, max_age](const base::net::UDPAddr& remote, const std::optional<Cookie>& cookie) {
    if (!cookie || remote.ip.IsZero() || cookie->RemoteAddr != remote.ip.String()) return false;
    base::Duration age = c->WallNow() - cookie->SentTime;
    // Tokens carry whole seconds (rounded down), so a fresh one is never younger than 0.
    return age >= base::Duration() && age <= max_age;
  };
}

}  // namespace quic::handshake
