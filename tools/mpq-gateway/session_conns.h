// A session's stream and datagram flow as base::net connections, for the proxy layer's handler
// on the gateway and its writers in the test client.
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "quic/datagram_flow.h"
#include "quic/stream.h"

namespace mpq {

// A session stream as a byte connection. A read that brings bytes and the end gives the bytes
// first and the end on the next call.
class SessionStreamConn final : public base::net::Conn {
 public:
  explicit SessionStreamConn(std::shared_ptr<quic::Stream> s, base::net::UDPAddr remote = {})
      : s_(std::move(s)), remote_(std::move(remote)) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    if (pending_) return pending_;
    if (n == 0) return size_t{0};
    quic::IOResult r = s_->Read(std::span<uint8_t>(p, n));
    if (r.n > 0) {
      pending_ = r.err;
      return r.n;
    }
    return r.err ? r.err : base::Error::EOF_();
  }
  base::Error Write(base::ByteSpan b) override { return s_->Write(b).err; }
  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    s_->SetReadFinished();
    return s_->Close();
  }
  base::net::UDPAddr LocalAddr() const override { return {}; }
  base::net::UDPAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(base::Time t) override { (void)s_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { (void)s_->SetWriteDeadline(t); }
  bool CanHalfClose() const override { return true; }
  base::Error CloseWrite() override { return s_->Close(); }
  base::Error CloseRead() override {
    s_->SetReadFinished();
    return {};
  }

 private:
  std::shared_ptr<quic::Stream> s_;
  base::net::UDPAddr remote_;
  base::Error pending_;
  bool closed_ = false;
};

// A datagram flow as a message connection: one Read is one message, one Write one message.
class SessionFlowConn final : public base::net::Conn {
 public:
  explicit SessionFlowConn(std::shared_ptr<quic::DatagramFlow> f, base::net::UDPAddr remote = {})
      : f_(std::move(f)), remote_(std::move(remote)) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    quic::IOResult r = f_->Read(std::span<uint8_t>(p, n));
    if (r.err) return r.err;
    return r.n;
  }
  base::Error Write(base::ByteSpan b) override { return f_->Write(b).err; }
  base::Error Close() override { return f_->Close(); }
  base::net::UDPAddr LocalAddr() const override { return {}; }
  base::net::UDPAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(base::Time t) override { (void)f_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { (void)f_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<quic::DatagramFlow> f_;
  base::net::UDPAddr remote_;
};

}  // namespace mpq
