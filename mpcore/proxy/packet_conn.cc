/*
 * Carries UDP packets as frames over one stream or datagram flow. WriteTo appends a frame to
 * sndBuffer_ under mu_; a datagram flow sends it at once, while a stream may gather several until
 * a count, size or time limit is met, with a watch thread sending what is left behind. ReadOne
 * serves both read methods without taking mu_, so reads and writes can overlap, but there must be
 * one reader at a time because msgBuf_ and the stream position are shared.
 */
#include "mpcore/proxy/packet_conn.h"

#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "base/ticker.h"
#include "mpcore/common/sniff/dns_sniffer.h"
#include "mpcore/proxy/encrypt_ipv4.h"
#include "mpcore/proxy/outbound_conn.h"

namespace corvane::proxy {

namespace {

// With these defaults no batching happens: one frame already meets the count limit of 1, and any
// size meets the byte limit of 0.
std::atomic<int> gUdpMaxDist{1};
std::atomic<int> gUdpMaxSndBuffer{0};
std::atomic<int64_t> gUdpTimeoutNanos{0};

std::atomic<bool> gDnsSniffSwitch{false};
std::mutex gDnsSniffMu;
std::shared_ptr<base::Chan<DnsSniffData>> gDnsSniffChan;  // guarded by gDnsSniffMu

}  // namespace

void SetPacketConnConfig(const UdpBatchConfig& c) {
  gUdpMaxDist.store(c.maxDist);
  gUdpMaxSndBuffer.store(c.maxSndBuffer);
  gUdpTimeoutNanos.store(c.timeout.Nanos());
}

UdpBatchConfig PacketConnConfig() {
  UdpBatchConfig c;
  c.maxDist = gUdpMaxDist.load();
  c.maxSndBuffer = gUdpMaxSndBuffer.load();
  c.timeout = base::Duration::Nanoseconds(gUdpTimeoutNanos.load());
  return c;
}

void RegisterDNSSniffDataChan(std::shared_ptr<base::Chan<DnsSniffData>> ch) {
  std::lock_guard<std::mutex> l(gDnsSniffMu);
  gDnsSniffChan = std::move(ch);
  gDnsSniffSwitch.store(true);
}

void ResetDNSSniffForTest() {
  std::lock_guard<std::mutex> l(gDnsSniffMu);
  gDnsSniffSwitch.store(false);
  gDnsSniffChan.reset();
}

void SniffDNSPayload(base::ByteSpan payload) {
  if (!gDnsSniffSwitch.load(std::memory_order_relaxed)) return;
  auto r = sniff::SniffDNSReply(payload);
  if (!r.ok() || r->name.empty() || r->addresses.empty()) return;
  DnsSniffData d;
  d.Domain = r->name;
  for (const auto& a : r->addresses) d.IPs.push_back(base::net::IP::FromBytes(a));
  // The pointer is copied under the lock and used outside it, so a reset meanwhile cannot free the
  // channel during the send. A full channel drops the result instead of holding up the packet
  // path.
  std::shared_ptr<base::Chan<DnsSniffData>> ch;
  {
    std::lock_guard<std::mutex> l(gDnsSniffMu);
    ch = gDnsSniffChan;
  }
  if (ch && !ch->TrySend(std::move(d))) LOG_WARN("DnsSniffDataChan is full");
}

FramedPacketConn::FramedPacketConn(std::unique_ptr<base::net::Conn> inner, int connType,
                                   base::Clock& clock, std::optional<base::Bytes> sign,
                                   base::net::UDPAddr defaultTarget)
    : inner_(std::move(inner)),
      connType_(connType),
      clock_(clock),
      sign_(std::move(sign)),
      defaultTarget_(std::move(defaultTarget)) {}

FramedPacketConn::~FramedPacketConn() {
  // The watch thread uses mu_, inner_ and the buffer, so it must have ended before the members are
  // destroyed.
  closed_.Close();
  watch_.Join();
}

bool FramedPacketConn::Failed() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<bool>(failed_);
}

size_t FramedPacketConn::Buffered() const {
  std::lock_guard<std::mutex> l(mu_);
  return sndBuffer_.size();
}

// The caller holds mu_, through the inner write as well, which keeps frames in order between
// WriteTo and the watch.
base::Error FramedPacketConn::FlushLocked() {
  base::Error e = inner_->Write(sndBuffer_);
  if (e) {
    if (connType_ == kConnTypeDatagram) {
      // The message held one frame: drop it, so the next message holds only its own.
      dropped_.fetch_add(1);
      sndBuffer_.clear();
      currCount_ = 0;
      return e;
    }
    // A stream may have taken part of the buffer: resending would corrupt the framing.
    failed_ = e;
    sndBuffer_.clear();
    sndBuffer_.shrink_to_fit();
    currCount_ = 0;
    inner_->Close();
    return e;
  }
  sndBuffer_.clear();
  currCount_ = 0;
  lastSentTime_ = clock_.Now();
  return {};
}

base::Error FramedPacketConn::WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) {
  if (connType_ != kConnTypeDatagram) {
    // The period is fixed by the first write on a stream: if the timeout is zero at that moment,
    // this connection never gets a watch, even when the setting changes later.
    std::call_once(watchOnce_, [this] {
      base::Duration period = base::Duration::Nanoseconds(gUdpTimeoutNanos.load());
      if (period > base::Duration()) {
        watchStarted_.store(true);
        watch_ = base::Spawn("udp-watch", [this, period] { RunWatch(period); });
      }
    });
  }
  std::lock_guard<std::mutex> l(mu_);
  if (failed_) return base::Errorf("framed connection failed: %v", failed_);
  if (to.ip.IsZero()) return base::Errorf("invalid destination %s: not an IP address", to.String());
  if (b.size() > kMaxUDPPayload) return base::Error::New("payload length too large");
  uint8_t addr[16];
  size_t alen = 0;
  if (sign_) {
    auto enc = EncryptIPv4(to.ip.Bytes(), *sign_);
    if (!enc.ok()) return enc.error();
    std::memcpy(addr, enc->data(), 4);
    alen = 4;
  } else if (auto v4 = to.ip.To4()) {
    std::memcpy(addr, v4->data(), 4);
    alen = 4;
  } else {
    std::memcpy(addr, to.ip.Bytes().data(), 16);
    alen = 16;
  }
  if (base::Error e = AppendUDPFrame(sndBuffer_, base::ByteSpan(addr, alen), to.port, b)) return e;
  if (to.port == 53) SniffDNSPayload(b);
  ++currCount_;
  bool flush = connType_ == kConnTypeDatagram;
  if (!flush) {
    int maxDist = gUdpMaxDist.load(std::memory_order_relaxed);
    int maxBytes = gUdpMaxSndBuffer.load(std::memory_order_relaxed);
    base::Duration timeout = base::Duration::Nanoseconds(gUdpTimeoutNanos.load());
    // With limits of 3 frames, 4000 bytes and 10 ms, the first frame goes out alone because
    // lastSentTime_ is zero. Two small frames soon after stay buffered, and a third brings
    // currCount_ to 3 and sends all three in one write. A negative byte limit counts as 0, since
    // the cast alone would make it huge.
    flush = sndBuffer_.size() >= static_cast<size_t>(maxBytes < 0 ? 0 : maxBytes) ||
            currCount_ >= maxDist || lastSentTime_.IsZero() ||
            clock_.Now() - lastSentTime_ > timeout;
  }
  if (flush) return FlushLocked();
  return {};
}

bool FramedPacketConn::WatchPass() {
  std::lock_guard<std::mutex> l(mu_);
  if (failed_) return false;
  base::Duration timeout = base::Duration::Nanoseconds(gUdpTimeoutNanos.load());
  // Catches frames that no later WriteTo came to push out. With a timeout of 10 ms, a pass 20 ms
  // after the last send leaves them and one at 21 ms sends them.
  if (!sndBuffer_.empty() && clock_.Now() - lastSentTime_ > timeout * 2) {
    if (FlushLocked()) return false;
  }
  return true;
}

void FramedPacketConn::RunWatch(base::Duration period) {
  base::Ticker ticker(clock_, period);
  base::Select sel(clock_);
  const int kTick = sel.Add(ticker);
  const int kClosed = sel.Add(closed_);
  for (;;) {
    if (!WatchPass()) return;
    int i = sel.Wait();
    if (i == kClosed || closed_.IsClosed()) return;
    if (i == kTick) ticker.Chan().TryRecv();
  }
}

base::Error FramedPacketConn::Close() {
  closed_.Close();
  // Closed before the join, and without taking mu_, because the watch may be holding mu_ inside a
  // write on inner_.
  base::Error e = inner_->Close();
  watch_.Join();
  return e;
}

// Reads one frame and returns how many payload bytes were stored. With fresh set, that buffer
// takes the whole payload; otherwise p takes it, cut to n. The checks flag turns on the blocked
// address test and DNS sniffing, which ReadFrom wants and ReadPacket does without.
base::Result<size_t> FramedPacketConn::ReadOne(uint8_t* p, size_t n, base::net::UDPAddr& from,
                                               bool checks, base::Bytes* fresh) {
  std::optional<SpanFieldReader> msgReader;
  std::optional<ConnFieldReader> streamReader;
  FieldReader* r = nullptr;
  uint8_t* msg = nullptr;
  if (connType_ == kConnTypeDatagram) {
    // One message, into the caller's buffer when it can hold any frame.
    if (n >= kMaxUDPFrame && fresh == nullptr) {
      msg = p;
    } else {
      msgBuf_.resize(kMaxUDPFrame);
      msg = msgBuf_.data();
    }
    auto got = inner_->Read(msg, kMaxUDPFrame);
    if (!got.ok()) return got.error();
    msgReader.emplace(base::ByteSpan(msg, *got));
    r = &*msgReader;
  } else {
    streamReader.emplace(*inner_);
    r = &*streamReader;
  }
  auto h = ReadUDPFrameHead(*r);
  if (!h.ok()) return h.error();
  base::ByteSpan addr = h->Addr();
  std::array<uint8_t, 4> decoded{};
  if (sign_) {
    if (addr.size() != 4) return base::Error::New("invalid ipv4 address");
    // Applies the same transform as WriteTo, which relies on it being its own inverse for a given
    // sign.
    decoded = *EncryptIPv4(addr, *sign_);
    addr = base::ByteSpan(decoded.data(), 4);
  }
  if (checks && IsBlockedIP(addr)) {
    // The frame's payload is read first, so that a stream stays in step after the refusal.
    if (msgReader) return BlockedIPError(addr);
    uint8_t skip[512];
    size_t left = h->length;
    while (left) {
      size_t k = left < sizeof skip ? left : sizeof skip;
      if (base::Error e = r->ReadFull(skip, k)) return base::Errorf("read payload failed: %v", e);
      left -= k;
    }
    return BlockedIPError(addr);
  }
  from.ip = base::net::IP::FromBytes(addr);
  from.port = h->port;
  from.zone.clear();
  size_t len = h->length;
  uint8_t* dst = p;
  size_t room = n;
  if (fresh) {
    fresh->resize(len);
    dst = fresh->data();
    room = len;
  }
  if (msgReader) {
    uint8_t* src = msg + msgReader->Consumed();
    size_t have = msgReader->Remaining();
    if (have < len) {
      // If the frame head announces 100 bytes and the message has 60 left, this is UnexpectedEOF;
      // with none left it is EOF.
      base::Error short_ = have == 0 ? base::Error::EOF_() : base::Error::UnexpectedEOF();
      return base::Errorf("read payload failed: %v", short_);
    }
    size_t k = len < room ? len : room;
    // When the message was read into p, the payload sits behind the head in that same buffer, so
    // source and destination may overlap and memcpy would not do.
    std::memmove(dst, src, k);
    if (checks && h->port == 53) SniffDNSPayload(base::ByteSpan(dst, k));
    return k;
  }
  // A stream: the payload straight into the destination; what does not fit is read and cut.
  size_t first = len < room ? len : room;
  if (base::Error e = r->ReadFull(dst, first)) return base::Errorf("read payload failed: %v", e);
  // For a 100-byte payload and room for 60, the other 40 are read and dropped, so that the next
  // read starts at a frame head.
  if (first < len) {
    uint8_t skip[512];
    size_t left = len - first;
    while (left) {
      size_t k = left < sizeof skip ? left : sizeof skip;
      if (base::Error e = r->ReadFull(skip, k)) return base::Errorf("read payload failed: %v", e);
      left -= k;
    }
  }
  if (checks && h->port == 53) SniffDNSPayload(base::ByteSpan(dst, first));
  return first;
}

base::Result<size_t> FramedPacketConn::ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) {
  return ReadOne(p, n, from, true, nullptr);
}

base::Result<base::Bytes> FramedPacketConn::ReadPacket(base::net::UDPAddr& from) {
  base::Bytes out;
  auto r = ReadOne(nullptr, 0, from, false, &out);
  if (!r.ok()) return r.error();
  return out;
}

std::unique_ptr<FramedPacketConn> DialPacket(const base::net::UDPAddr& target,
                                             std::unique_ptr<base::net::Conn> inner, int connType,
                                             base::Clock& clock) {
  // The UDP flag makes OutboundConn name the UDP command in the header, which goes out on a stream
  // just before the first flushed frame.
  auto oc = std::make_unique<OutboundConn>(std::move(inner), target, true, false, connType);
  return std::make_unique<FramedPacketConn>(std::move(oc), connType, clock, std::nullopt, target);
}

base::Result<EncryptDial> DialEncryptPacket(const base::net::UDPAddr& target,
                                            std::unique_ptr<base::net::Conn> inner, int connType,
                                            base::ByteSpan sign, base::Clock& clock) {
  auto enc = EncryptIPv4(target.ip.Bytes(), sign);
  if (!enc.ok()) return enc.error();
  EncryptDial d;
  d.obfuscatedTarget.ip = base::net::IP::FromBytes(base::ByteSpan(enc->data(), 4));
  d.obfuscatedTarget.port = target.port;
  // The header carries the transformed target, as the frames do, while the connection keeps the
  // real one as its default.
  auto oc =
      std::make_unique<OutboundConn>(std::move(inner), d.obfuscatedTarget, true, false, connType);
  d.conn = std::make_unique<FramedPacketConn>(std::move(oc), connType, clock,
                                              base::Bytes(sign.begin(), sign.end()), target);
  return d;
}

}  // namespace corvane::proxy
