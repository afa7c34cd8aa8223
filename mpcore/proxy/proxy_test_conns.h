// Test doubles for the proxy layer: an in-memory byte connection (or message connection) that
// records every write and can be told to fail, and socket pairs wrapped as connections.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/net/tcp_conn.h"

namespace corvane::proxy::testing {

class RecordingConn final : public base::net::Conn {
 public:
  // `messages`: each Read returns one queued chunk whole (cut to n), as a datagram flow does.
  explicit RecordingConn(bool messages = false) : messages_(messages) {}

  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error::New(base::net::kErrClosedText);
    if (in_.empty()) return base::Error::EOF_();
    auto& front = in_.front();
    size_t k = std::min(n, front.size());
    std::copy(front.begin(), front.begin() + k, p);
    if (messages_ || k == front.size()) {
      in_.pop_front();
    } else {
      front.erase(front.begin(), front.begin() + k);
    }
    return k;
  }
  base::Error Write(base::ByteSpan b) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error::New(base::net::kErrClosedText);
    if (failWrites_ > 0) {
      --failWrites_;
      // A stream may have taken part of the bytes before failing.
      if (!messages_ && b.size() > 1) partial_.emplace_back(b.begin(), b.begin() + b.size() / 2);
      return base::Error::New("injected write failure");
    }
    writes_.emplace_back(b.begin(), b.end());
    return {};
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return {};
  }
  base::net::UDPAddr LocalAddr() const override { return {}; }
  base::net::UDPAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}

  void Feed(base::Bytes b) {
    std::lock_guard<std::mutex> l(mu_);
    in_.push_back(std::move(b));
  }
  void FailWrites(int n) {
    std::lock_guard<std::mutex> l(mu_);
    failWrites_ = n;
  }
  std::vector<base::Bytes> Writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  base::Bytes AllWritten() const {
    std::lock_guard<std::mutex> l(mu_);
    base::Bytes all;
    for (auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  const bool messages_;
  mutable std::mutex mu_;
  std::deque<base::Bytes> in_;
  std::vector<base::Bytes> writes_;
  std::vector<base::Bytes> partial_;
  int failWrites_ = 0;
  bool closed_ = false;
};

// Two connected ends of a socket pair (SOCK_STREAM, or SOCK_SEQPACKET for message semantics).
inline std::pair<std::unique_ptr<base::net::Conn>, std::unique_ptr<base::net::Conn>> ConnPair(
    bool messages, base::Clock& clock) {
  int fds[2];
  if (::socketpair(AF_UNIX, (messages ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_NONBLOCK, 0, fds) !=
      0) {
    return {};
  }
  if (messages) {
    int sz = 1 << 20;
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    }
  }
  return {std::make_unique<base::net::TCPConn>(fds[0], clock),
          std::make_unique<base::net::TCPConn>(fds[1], clock)};
}

}  // namespace corvane::proxy::testing
