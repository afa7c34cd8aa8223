// Stream 1 as the crypto handshake sees it: a blocking byte stream. The session's stream
// implements it; MakeCryptoStreamPipe gives two connected in-memory ends for tests and for
// running both handshake sides in one process.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/wire/handshake_message.h"

namespace quic::handshake {

class CryptoStream : public ByteSource {
 public:
  // Read (from ByteSource) blocks until at least one byte or an error arrives.
  // Writes all of `data` or fails.
  virtual base::Error Write(base::ByteSpan data) = 0;
  // Makes a blocked or later Read fail with `err`. The handshake calls it on the way out so its
  // reader task never outlives it.
  virtual void CancelRead(base::Error err) = 0;

  // Reads exactly n bytes; a stream that ends first gives an unexpected end of data.
  base::Error ReadFull(uint8_t* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      base::Result<size_t> r = Read(dst + got, n - got);
      if (!r.ok()) {
        if (got > 0 && r.error().IsEOF()) return base::Error::UnexpectedEOF();
        return r.error();
      }
      got += *r;
    }
    return {};
  }
};

// One direction of an in-memory pipe.
class CryptoPipeBuffer {
 public:
  void Append(base::ByteSpan data) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (err_) return;
      buf_.insert(buf_.end(), data.begin(), data.end());
    }
    cv_.notify_all();
  }
  // Readers first drain what was written, then see the error.
  void Fail(base::Error err) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!err_) err_ = std::move(err);
    }
    cv_.notify_all();
  }
  base::Error Failed() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }
  base::Result<size_t> Read(uint8_t* dst, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !buf_.empty() || cancel_ || err_; });
    if (cancel_) return cancel_;
    if (buf_.empty()) return err_;
    size_t k = std::min(n, buf_.size());
    std::copy_n(buf_.begin(), k, dst);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k));
    return k;
  }
  // Unlike Fail, takes effect before buffered bytes are read.
  void Cancel(base::Error err) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!cancel_) cancel_ = err ? std::move(err) : base::Error::New("read canceled");
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> buf_;
  base::Error err_;
  base::Error cancel_;
};

class CryptoPipeEnd final : public CryptoStream {
 public:
  CryptoPipeEnd(std::shared_ptr<CryptoPipeBuffer> in, std::shared_ptr<CryptoPipeBuffer> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  base::Result<size_t> Read(uint8_t* dst, size_t n) override { return in_->Read(dst, n); }
  base::Error Write(base::ByteSpan data) override {
    if (base::Error e = out_->Failed()) return e;
    out_->Append(data);
    return {};
  }
  void CancelRead(base::Error err) override { in_->Cancel(std::move(err)); }
  // Ends the direction this end writes: the peer reads what was written, then the end of data.
  void CloseWrite() { out_->Fail(base::Error::EOF_()); }
  // Makes both directions fail with `err` (a connection that went away).
  void Break(base::Error err) {
    in_->Fail(err);
    out_->Fail(err);
  }

 private:
  std::shared_ptr<CryptoPipeBuffer> in_, out_;
};

// Two ends: what one writes, the other reads.
inline std::pair<std::shared_ptr<CryptoPipeEnd>, std::shared_ptr<CryptoPipeEnd>>
MakeCryptoStreamPipe() {
  auto a_to_b = std::make_shared<CryptoPipeBuffer>();
  auto b_to_a = std::make_shared<CryptoPipeBuffer>();
  return {std::make_shared<CryptoPipeEnd>(b_to_a, a_to_b),
          std::make_shared<CryptoPipeEnd>(a_to_b, b_to_a)};
}

}  // namespace quic::handshake
