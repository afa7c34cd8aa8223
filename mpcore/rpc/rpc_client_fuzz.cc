// Feeds arbitrary bytes to the client as the peer's answers, with two calls waiting: whatever
// arrives, every call ends with an outcome and the client shuts down cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/latch.h"
#include "mpcore/rpc/client.h"

namespace {

using namespace corvane;

struct FuzzReply {
  int64_t Status = 0;
  std::vector<base::Bytes> IPs;
  std::string Ability;
  static const quic::value::ValueType& ValueRecord() {
    static const quic::value::ValueType t = quic::value::Record<FuzzReply>(
        "Reply", {VALUE_FIELD(FuzzReply, Status), VALUE_FIELD(FuzzReply, IPs),
                  VALUE_FIELD(FuzzReply, Ability)});
    return t;
  }
};

// Serves `data` in reads of a few bytes once the calls have been made, then the end.
class FuzzAnswerConn final : public base::net::Conn {
 public:
  explicit FuzzAnswerConn(base::Bytes data) : data_(std::move(data)) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    ready_.Wait();
    if (pos_ == data_.size()) return base::Error::EOF_();
    size_t k = std::min({n, data_.size() - pos_, size_t{1} + data_[pos_] % 7});
    std::memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Write(base::ByteSpan) override { return {}; }
  base::Error Close() override {
    ready_.Close();
    return {};
  }
  base::net::UDPAddr LocalAddr() const override { return {}; }
  base::net::UDPAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}
  base::Latch ready_;

 private:
  base::Bytes data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Bytes input;
  // Half the inputs start with a sound answer header for the first call, so the bytes after
  // it reach the body decoding.
  if (size > 0 && data[0] % 2 == 0) {
    quic::value::Encoder enc(input);
    if (enc.Encode(rpc::Response{"Control.Auth", 0, ""})) std::abort();
  }
  input.insert(input.end(), data, data + size);
  auto conn = std::make_shared<FuzzAnswerConn>(std::move(input));
  {
    rpc::Client client(conn);
    FuzzReply a, b;
    auto c0 = client.Go("Control.Auth", rpc::Request{"x", 1}, &a);
    auto c1 = client.Go("Control.LookupIP", rpc::Request{"y", 2}, &b);
    conn->ready_.Close();
    c0->Wait();
    c1->Wait();
  }
  return 0;
}
