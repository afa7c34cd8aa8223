// Feeds arbitrary bytes to the control responder as one conversation, in small pieces: it must
// end by itself, never read past the data, and answer only whole requests. Half the inputs
// follow a well-formed first call so the argument decoding is reached as well.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/logger.h"
#include "tools/gateway-control/control_responder.h"

namespace {

class CtlFuzzConn final : public base::net::Conn {
 public:
  explicit CtlFuzzConn(base::ByteSpan in) : in_(in) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    if (pos_ == in_.size()) return base::Error::EOF_();
    // Pieces of 1 to 7 bytes, chosen by the data itself.
    const size_t k = std::min({n, in_.size() - pos_, size_t{1} + in_[pos_] % 7});
    std::copy(in_.begin() + pos_, in_.begin() + pos_ + k, p);
    pos_ += k;
    return k;
  }
  base::Error Write(base::ByteSpan b) override {
    written_ += b.size();
    return {};
  }
  base::Error Close() override { return {}; }
  base::net::UDPAddr LocalAddr() const override { return {}; }
  base::net::UDPAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}

 private:
  base::ByteSpan in_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

gwcontrol::ControlResponder& CtlFuzzResponder() {
  static gwcontrol::ControlResponder r([] {
    base::ProcessLogger().SetLevel(base::LogLevel::kError);
    gwcontrol::ControlScript s;
    s.token = "tok";
    s.lookup["a.test"] = {*base::net::IP::Parse("192.0.2.1")};
    s.useResolver = false;  // never the network
    s.maxMessage = 2048;
    return s;
  }());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Bytes in;
  if (size > 0 && data[0] % 2 == 1) {
    static const base::Bytes prefix = [] {
      base::Bytes out;
      quic::value::Encoder enc(out);
      gwcontrol::RPCRequest req{"Control.LookupIP", 0};
      if (enc.Encode(req)) std::abort();
      return out;
    }();
    in = prefix;
  }
  in.insert(in.end(), data, data + size);
  CtlFuzzConn c(in);
  CtlFuzzResponder().ServeMaybeHeader(c, gwcontrol::ControlPeer{1, "fuzz"});
  return 0;
}
