/*
 * Pushes pseudo-random bytes through the QUIC sending and receiving code in one process, over a
 * simulated link that loses, duplicates and reorders packets. Pipe::Run drives it all in a single
 * loop: it tops up the sending streams, packs one packet, lets Send decide its fate, and Deliver
 * unpacks what arrives and drains the receiving stream at once. There are no acknowledgements: the
 * link knows what it dropped and hands those stream frames back to the framer for retransmission.
 * When nothing is left to send, each stream's two ends are compared by digest, length and end of
 * stream.
 */
#include "tools/streampipe/stream_pipe.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/format.h"
#include "quic/fake_flow_control_manager.h"
#include "quic/fixed_key_crypto_setup.h"
#include "quic/fixed_packer_path.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/wire/public_header.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/stream.h"
#include "quic/stream_framer.h"

namespace streampipe {
namespace {

using namespace quic;  // NOLINT
using protocol::ByteCount;
using protocol::PacketBufferBytes;
using protocol::StreamID;

// The framer, packer, unpacker and header parser must all be given this same version, or one end
// would misread the other's layout.
constexpr protocol::VersionNumber kVersion = protocol::Version39;
// Packets sent after a lost one before its frames are handed back (the detection delay).
constexpr uint64_t kLossDelay = 3;
constexpr size_t kReadBuffer = 64 * 1024;

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // The top 53 bits, scaled by 2^-53, give an exact double in [0, 1), so p = 0.25 holds when those
  // bits are below 2^51. A p of 0 returns before drawing and leaves the sequence where it was.
  bool Chance(double p) { return p > 0 && static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }

 private:
  uint64_t s_;
};

// Owns its context, hence no copies: two owners would free it twice. Final ends the digest, so it
// may be called once, with no Update after it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  base::Bytes Final() {
    base::Bytes d(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class SendStreams : public FramerStreams {
 public:
  void lock() override { mu_.lock(); }
  void unlock() override { mu_.unlock(); }
  // Takes no lock itself; the caller holds it through lock(). Add locks on its own and must not be
  // called with the lock held, as the mutex is not recursive.
  SendStream* GetStreamLocked(StreamID id) override {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void Add(StreamID id, SendStream* s) {
    std::lock_guard<std::mutex> l(mu_);
    streams_[id] = s;
  }

 private:
  std::mutex mu_;
  // Borrowed pointers into Pipe's TxStream objects, which own the streams.
  std::map<StreamID, SendStream*> streams_;
};

class OnePathSession : public FramerSession, public PackerSession {
 public:
  protocol::ConnectionID ConnectionID() const override { return 1; }
  std::vector<PathRTTFact> PathRTTFacts() const override { return {}; }
  bool RedundantRunMode() const override { return false; }
  bool HandshakeComplete() const override { return true; }
  bool EnableDatagramRetransmit() const override { return false; }
};

// Both ends' view of their session: only the sender's wakes its framer.
class EndSession : public StreamSession {
 public:
  // Only stores the pointer. Pipe passes the address of its framer before that member is
  // constructed, so nothing may be called on it here.
  explicit EndSession(StreamFramer* framer) : framer_(framer) {}
  protocol::ConnectionID ConnectionID() const override { return 1; }
  size_t PathCount() const override { return 1; }
  bool HasPath(protocol::PathID) const override { return true; }
  void OnHasStreamData(StreamID id) override {
    if (framer_) framer_->AddActiveStream(id);
  }
  void OnData() override {}
  void OnReset(StreamID, ByteCount) override {}

 private:
  StreamFramer* framer_;
};

// What the receiver has seen of one stream: the end of the bytes that arrived without a gap
// from 0, so it reads exactly what is there and never waits.
class Arrivals {
 public:
  // Ranges are half-open. After 0-100 and 200-300 the contiguous end is 100 and the second range
  // is parked; adding 100-200 moves the end to 200, which then reaches the parked range and
  // becomes 300. Duplicates change nothing, and the max calls keep a short or overlapped range
  // from moving the end backwards.
  void Add(ByteCount start, ByteCount end) {
    if (start > contiguous_) {
      ByteCount& e = later_[start];
      e = std::max(e, end);
      return;
    }
    contiguous_ = std::max(contiguous_, end);
    while (!later_.empty() && later_.begin()->first <= contiguous_) {
      contiguous_ = std::max(contiguous_, later_.begin()->second);
      later_.erase(later_.begin());
    }
  }
  ByteCount Contiguous() const { return contiguous_; }

 private:
  ByteCount contiguous_ = 0;
  std::map<ByteCount, ByteCount> later_;
};

struct TxStream {
  TxStream(StreamSession& s, StreamID id, flowcontrol::FlowControlManager& fc, base::Clock& clock,
           uint64_t total, uint64_t seed)
      : stream(s, id, fc, clock), total(total), data(seed) {}
  StreamImpl stream;
  uint64_t total, written = 0;
  Rng data;
  Sha256 hash;
  bool closed = false;
};

struct RxStream {
  RxStream(StreamSession& s, StreamID id, flowcontrol::FlowControlManager& fc, base::Clock& clock)
      : stream(s, id, fc, clock) {}
  StreamImpl stream;
  Arrivals arrived;
  // Empty until a frame with the FIN bit arrives, which may be before earlier bytes have.
  std::optional<ByteCount> finOffset;
  uint64_t read = 0;
  bool eof = false;
  Sha256 hash;
  base::Time deadlineSet;
};

class Pipe {
 public:
  // Each stream's data and the link draw from separate generators, all derived from the one seed.
  // Both crypto setups get equal keys, so the receiver can open what the sender seals.
  explicit Pipe(const Options& o)
      : o_(o),
        hash_(o.hash),
        link_(o.seed ^ 0x5eed),
        clock_(base::SystemClock()),
        txSession_(&framer_),
        rxSession_(nullptr),
        framer_(txStreams_, txFlow_, session_, kVersion),
        source_(framer_),
        txCrypto_(protocol::EncryptionForwardSecure, Keys(o.seed)),
        rxCrypto_(protocol::EncryptionForwardSecure, Keys(o.seed)),
        packer_(0x0123456789abcdef, protocol::PerspectiveClient, kVersion, txCrypto_, session_,
                source_, clock_),
        unpacker_(kVersion, rxCrypto_) {
    const uint64_t k = static_cast<uint64_t>(o.streams);
    for (uint64_t i = 0; i < k; ++i) {
      const StreamID id = static_cast<StreamID>(5 + 2 * i);
      // The remainder goes to the first streams one byte each: 10 bytes over 3 streams give 4, 3
      // and 3, on stream ids 5, 7 and 9.
      const uint64_t share = o.bytes / k + (i < o.bytes % k ? 1 : 0);
      tx_.push_back(std::make_unique<TxStream>(txSession_, id, txFlow_, clock_, share,
                                               o.seed * 1000003 + id));
      rx_.push_back(std::make_unique<RxStream>(rxSession_, id, rxFlow_, clock_));
      // The stream sits in its own heap object, so this pointer stays valid when tx_ grows.
      txStreams_.Add(id, &tx_.back()->stream);
    }
    chunk_.resize(PacketBufferBytes);
    readBuf_.resize(kReadBuffer);
  }

  base::Result<Figures> Run() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      for (auto& t : tx_) TopUp(*t);
      base::Result<std::optional<PackedPacket>> p = packer_.PackPacket(path_);
      if (!p) return p.error();
      // An empty result means the framer has nothing to pack now. The link's leftovers are dealt
      // with only in that case, one step per turn, so that anything they release is packed first.
      if (*p) {
        ++f_.packets;
        BASE_RETURN_IF_ERROR(Send(std::move(**p)));
        continue;
      }
      // Nothing to send: what the link still holds, then the frames of lost packets.
      if (held_) {
        BASE_RETURN_IF_ERROR(Deliver(*held_));
        held_.reset();
        continue;
      }
      // The due count is ignored here: with no packets going out, sent_ stands still and the delay
      // would never run out.
      if (!lost_.empty()) {
        HandBack(lost_.front().frames);
        lost_.pop_front();
        continue;
      }
      // Reached only with nothing to pack, hold or resend, so closed streams have had their last
      // data and end sent as well.
      if (AllWritten()) break;
    }
    f_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Finish();
    return f_;
  }

 private:
  // Depends on the seed alone, so two calls give equal keys. The same key and IV serve both
  // directions, which makes the client and server roles interchangeable.
  static std::shared_ptr<const crypto::AEAD> Keys(uint64_t seed) {
    Rng r(seed ^ 0xae5);
    base::Bytes key(16), iv(4);
    for (auto& b : key) b = static_cast<uint8_t>(r.Next());
    for (auto& b : iv) b = static_cast<uint8_t>(r.Next());
    return *crypto::NewAEADAESGCM12(key, key, iv, iv);
  }

  bool AllWritten() const {
    for (const auto& t : tx_) {
      if (!t->closed) return false;
    }
    return true;
  }

  // Writes only what the stream gathers at once, so no write waits for the framer.
  void TopUp(TxStream& t) {
    if (t.closed) return;
    // Comes on the turn after the last write, or on the first turn for a stream with a share of 0.
    if (t.written == t.total) {
      (void)t.stream.Close();
      t.closed = true;
      return;
    }
    // Bytes the stream still holds unsent. The write below tops them up to at most
    // PacketBufferBytes, which is also the size of chunk_.
    const ByteCount pending = t.stream.LenOfDataForWriting(1, 0).first;
    if (pending >= PacketBufferBytes) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(t.total - t.written,
                                                            PacketBufferBytes - pending));
    // Each draw fills 8 bytes and the last may be cut: a 10-byte chunk uses two draws and drops 6
    // bytes of the second. The data thus depends on how the writes were cut, so the hash is taken
    // from the bytes written.
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = t.data.Next();
      std::memcpy(chunk_.data() + i, &v, std::min<size_t>(8, n - i));
    }
    if (hash_) t.hash.Update(chunk_.data(), n);
    (void)t.stream.Write(std::span<const uint8_t>(chunk_.data(), n));
    t.written += n;
    f_.bytesIn += n;
  }

  base::Error Send(PackedPacket p) {
    ++sent_;
    if (link_.Chance(o_.loss)) {
      // The count already includes this packet: if packet 10 is lost, its frames return once
      // packet 13 has been sent. Only the frames are kept, since a retransmission goes into a new
      // packet.
      lost_.push_back({sent_ + kLossDelay, std::move(p.frames)});
    } else {
      const bool dup = link_.Chance(o_.dup);
      // One packet at most is held back. It is delivered after the next packet that is not lost,
      // so packets 1 and 2 arrive as 2, 1.
      if (!held_ && link_.Chance(o_.reorder)) {
        held_.emplace(std::move(p.raw));
        if (dup) held_dup_ = true;
      } else {
        BASE_RETURN_IF_ERROR(Deliver(p.raw));
        if (dup) BASE_RETURN_IF_ERROR(Deliver(p.raw));
        if (held_) {
          BASE_RETURN_IF_ERROR(Deliver(*held_));
          if (held_dup_) BASE_RETURN_IF_ERROR(Deliver(*held_));
          held_.reset();
          held_dup_ = false;
        }
      }
    }
    // sent_ only grows, so the queue is ordered by due and checking the front is enough.
    while (!lost_.empty() && lost_.front().due <= sent_) {
      HandBack(lost_.front().frames);
      lost_.pop_front();
    }
    return {};
  }

  void HandBack(const ackhandler::FrameList& frames) {
    for (const auto& f : frames) {
      // Other kinds of frame are dropped with their packet; the check also makes the cast below
      // valid.
      if (f->Kind() != wire::FrameKind::kStream) continue;
      framer_.AddFrameForRetransmission(std::static_pointer_cast<wire::StreamFrame>(f));
      ++f_.retransmittedFrames;
    }
  }

  base::Error Deliver(OutgoingPacket& packet) {
    base::Result<base::ByteSpan> bytes = packet.WireBytes();
    if (!bytes) return bytes.error();
    const base::ByteSpan all = *bytes;
    base::ByteReader r(all);
    base::Result<wire::PublicHeader> hdr =
        wire::ParsePublicHeader(r, protocol::PerspectiveClient, kVersion);
    if (!hdr) return hdr.error();
    // After parsing, the reader's position is the header's length, which splits the packet into
    // the header bytes and the sealed payload.
    base::Result<UnpackedPacket> u =
        unpacker_.Unpack(all.first(r.Pos()), *hdr, all.subspan(r.Pos()));
    if (!u) return u.error();
    for (const auto& f : u->frames) {
      if (f->Kind() != wire::FrameKind::kStream) continue;
      auto& sf = static_cast<wire::StreamFrame&>(*f);
      // The lower bound is tested first because the subtraction would otherwise go below zero. Ids
      // map back to indexes as the constructor laid them out: 9 gives (9 - 5) / 2 = 2.
      if (sf.StreamID < 5 || (sf.StreamID - 5) / 2 >= rx_.size()) {
        return base::Errorf("frame for unknown stream %d", sf.StreamID);
      }
      RxStream& s = *rx_[(sf.StreamID - 5) / 2];
      const ByteCount end = sf.Offset + sf.DataLen();
      // The offsets are noted before the frame is moved into the stream, as its contents may be
      // gone afterwards.
      s.arrived.Add(sf.Offset, end);
      if (sf.FinBit) s.finOffset = end;
      BASE_RETURN_IF_ERROR(s.stream.AddStreamFrame(std::move(sf)));
      BASE_RETURN_IF_ERROR(Drain(s));
    }
    return {};
  }

  // Reads what has arrived. The deadline only ends a read that would wait, which means the
  // stream holds less than arrived.
  base::Error Drain(RxStream& s) {
    // True once every byte up to the end of stream has arrived. It can be computed once, since
    // reading does not change what arrived.
    const bool finReady = s.finOffset && s.arrived.Contiguous() >= *s.finOffset;
    while (!s.eof && (s.read < s.arrived.Contiguous() || finReady)) {
      const base::Time now = clock_.Now();
      // Renewed only when over 5 seconds old and set 10 seconds ahead, so a read starts with about
      // 5 seconds or more left without resetting the deadline every time.
      if (s.deadlineSet.IsZero() || now - s.deadlineSet > base::Duration::Seconds(5)) {
        (void)s.stream.SetReadDeadline(now + base::Duration::Seconds(10));
        s.deadlineSet = now;
      }
      // Never asks for more than has arrived, so the read need not wait. With all bytes read and
      // the end known, it asks for 1 byte just to receive the EOF.
      const size_t want = s.read < s.arrived.Contiguous()
                              ? static_cast<size_t>(std::min<uint64_t>(
                                    kReadBuffer, s.arrived.Contiguous() - s.read))
                              : 1;
      IOResult r = s.stream.Read(std::span<uint8_t>(readBuf_.data(), want));
      if (hash_) s.hash.Update(readBuf_.data(), r.n);
      s.read += r.n;
      f_.bytesOut += r.n;
      // The bytes are counted before the error is looked at, because a read may return its last
      // data together with EOF.
      if (r.err.IsEOF()) {
        s.eof = true;
      } else if (r.err) {
        return base::Errorf("stream %d: read: %v", s.stream.StreamID(), r.err);
      }
    }
    return {};
  }

  // The reported hashes are digests of the per-stream digests in stream order, not of the joined
  // data. With hashing off, both sides are the digest of empty input and match, so the length and
  // EOF tests decide alone.
  void Finish() {
    Sha256 in, out;
    for (size_t i = 0; i < tx_.size(); ++i) {
      const base::Bytes a = tx_[i]->hash.Final(), b = rx_[i]->hash.Final();
      in.Update(a.data(), a.size());
      out.Update(b.data(), b.size());
      if (a != b || tx_[i]->total != rx_[i]->read || !rx_[i]->eof) ++f_.streamsDiffering;
    }
    f_.sha256In = base::HexEncode(in.Final());
    f_.sha256Out = base::HexEncode(out.Final());
  }

  struct Lost {
    // A value of sent_, not a time.
    uint64_t due;
    ackhandler::FrameList frames;
  };

  // Members are constructed in this order and destroyed in reverse. The framer, packer and streams
  // hold references to members above them, so moving one up could leave it using something not yet
  // built or already gone.
  const Options o_;
  const bool hash_;
  Rng link_;
  base::Clock& clock_;
  OnePathSession session_;
  FakeFlowControlManager txFlow_, rxFlow_;
  SendStreams txStreams_;
  EndSession txSession_, rxSession_;
  StreamFramer framer_;
  FramerFrameSource source_;
  FixedKeyCryptoSetup txCrypto_, rxCrypto_;
  PacketPacker packer_;
  PacketUnpacker unpacker_;
  FixedPackerPath path_{1};
  std::vector<std::unique_ptr<TxStream>> tx_;
  std::vector<std::unique_ptr<RxStream>> rx_;
  std::optional<OutgoingPacket> held_;
  bool held_dup_ = false;
  std::deque<Lost> lost_;
  uint64_t sent_ = 0;
  std::vector<uint8_t> chunk_, readBuf_;
  Figures f_;
};

}  // namespace

base::Result<Figures> Run(const Options& o) {
  // Checked again for callers other than the command line: 0 streams would divide by zero in
  // Pipe's constructor, and a loss of 1 would drop every packet and keep the loop running forever.
  if (o.streams < 1 || o.streams > 1000) return base::Error::New("--streams must be 1..1000");
  for (double p : {o.loss, o.dup, o.reorder}) {
    if (!(p >= 0 && p < 1)) return base::Error::New("probabilities must be in [0, 1)");
  }
  Pipe pipe(o);
  return pipe.Run();
}

// The count of differing streams is not in the JSON, so a caller has to read streamsDiffering
// itself.
std::string FiguresJSON(const Figures& f) {
  return base::Sprintf(
      "{\"bytes_in\":%d,\"bytes_out\":%d,\"sha256_in\":%q,\"sha256_out\":%q,\"packets\":%d,"
      "\"retransmitted_frames\":%d,\"seconds\":%.3f}",
      f.bytesIn, f.bytesOut, f.sha256In, f.sha256Out, f.packets, f.retransmittedFrames,
      f.seconds);
}

}  // namespace streampipe
