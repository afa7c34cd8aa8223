// The two connection shapes the proxy layer moves bytes through: a byte stream (TCP, or a
// stream of the multipath session later) and a packet connection (UDP, or a datagram flow).
// Deadlines are instants of the clock the connection was made with; the zero Time means none.
// A deadline set from another task wakes a call already blocked on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip.h"
#include "base/time.h"

namespace base::net {

// Text of the error every call on a closed connection returns.
inline constexpr const char* kErrClosedText = "use of closed network connection";
// True for the error a passed deadline gives.
bool IsTimeout(const Error& e);

class Conn {
 public:
  virtual ~Conn() = default;
  // Up to n bytes; at least one unless n is 0. The end of the stream is Error::EOF_().
  virtual Result<size_t> Read(uint8_t* p, size_t n) = 0;
  // All of b, or an error with the count written before it.
  virtual Error Write(ByteSpan b) = 0;
  virtual Error Close() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  virtual UDPAddr RemoteAddr() const = 0;
  virtual void SetReadDeadline(Time t) = 0;
  virtual void SetWriteDeadline(Time t) = 0;
  void SetDeadline(Time t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // Closing one side alone; a connection that cannot says so here and is left as it is.
  virtual bool CanHalfClose() const { return false; }
  virtual Error CloseRead() { return {}; }
  virtual Error CloseWrite() { return {}; }
};

// Passes every call to an inner connection, owned or not; a wrapper overrides what it changes.
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(Conn& inner) : inner_(&inner) {}
  explicit ForwardingConn(std::unique_ptr<Conn> owned)
      : owned_(std::move(owned)), inner_(owned_.get()) {}
  Result<size_t> Read(uint8_t* p, size_t n) override { return inner_->Read(p, n); }
  Error Write(ByteSpan b) override { return inner_->Write(b); }
  Error Close() override { return inner_->Close(); }
  UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  UDPAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(Time t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(Time t) override { inner_->SetWriteDeadline(t); }
  bool CanHalfClose() const override { return inner_->CanHalfClose(); }
  Error CloseRead() override { return inner_->CloseRead(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Conn& Inner() const { return *inner_; }

 private:
  std::unique_ptr<Conn> owned_;
  Conn* inner_;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram, cut to n bytes, and its sender.
  virtual Result<size_t> ReadFrom(uint8_t* p, size_t n, UDPAddr& from) = 0;
  virtual Error WriteTo(ByteSpan b, const UDPAddr& to) = 0;
  virtual Error Close() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  virtual void SetReadDeadline(Time t) = 0;
  virtual void SetWriteDeadline(Time t) = 0;
  void SetDeadline(Time t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

}  // namespace base::net
