// Runs both handshakes against a peer that sends arbitrary bytes: neither may crash, read past
// what came, or report success with an address the bytes did not hold.
#include <cstdint>
#include <cstdlib>

#include "mpcore/socks5/client.h"
#include "mpcore/socks5/server.h"

namespace {

// Plays the peer: Read hands out the fuzz input in order and then reports EOF, so a handshake that
// wants more than came fails instead of blocking. Writes succeed and are only counted.
class ScriptConn final : public base::net::Conn {
 public:
  explicit ScriptConn(base::ByteSpan in) : in_(in) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    if (pos_ >= in_.size()) return base::Error::EOF_();
    const size_t k = std::min(n, in_.size() - pos_);
    std::copy(in_.begin() + pos_, in_.begin() + pos_ + k, p);
    pos_ += k;
    return k;
  }
  base::Error Write(base::ByteSpan b) override {
    written_ += b.size();
    return {};
  }
  base::Error Close() override { return {}; }
  base::net::UDPAddr LocalAddr() const override {
    return {base::net::IP::V4(127, 0, 0, 1), 1080, {}};
  }
  base::net::UDPAddr RemoteAddr() const override { return LocalAddr(); }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}

 private:
  base::ByteSpan in_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::socks5;
  const Auth auth{"user", "pass"};
  // Each input runs without and with credentials, so both the plain and the login branches can be
  // reached; a fresh ScriptConn per handshake starts again at the first byte.
  for (const Auth* a : {static_cast<const Auth*>(nullptr), &auth}) {
    ScriptConn s(base::ByteSpan(data, size));
    auto hs = ServerHandshake(s, a, s.LocalAddr());
    // The address is encoded as it came in, so one longer than the whole input cannot have been
    // read from it.
    if (hs.ok() && hs->target.Len() > size) std::abort();
    ScriptConn c(base::ByteSpan(data, size));
    auto bound = ClientHandshake(c, *ParseAddr("0.0.0.0:0"), kCmdUDPAssociate, a);
    if (bound.ok() && bound->Len() > size) std::abort();
  }
  return 0;
}
