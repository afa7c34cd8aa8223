/*
 * Carries many calls over one byte stream and gives each answer to the call whose number it bears.
 * GoValue puts a call into pending_ under mu_, then encodes and writes it while holding sendMu_.
 * The reader task runs ReadLoop, which takes whole messages from RpcMessageSource, decodes the
 * header, removes the matching call and finishes it once the body is read. When reading ends,
 * Terminate fails the calls still pending. Code that needs both locks takes sendMu_ before mu_.
 */
#include "mpcore/rpc/client.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/format.h"

namespace corvane::rpc {

const value::ValueType& Request::ValueRecord() {
  static const value::ValueType t = value::Record<Request>(
      "Request", {VALUE_FIELD(Request, ServiceMethod), VALUE_FIELD(Request, Seq)}, "rpc");
  return t;
}

const value::ValueType& Response::ValueRecord() {
  static const value::ValueType t = value::Record<Response>(
      "Response",
      {VALUE_FIELD(Response, ServiceMethod), VALUE_FIELD(Response, Seq),
       VALUE_FIELD(Response, Error)},
      "rpc");
  return t;
}

namespace {

base::Error ErrShutdown() { return base::Error::New(kErrShutdownText); }

// Cuts the stream into whole messages for the decoder. A declared length is checked against
// the limit first, and the body is taken as its bytes arrive, so memory follows the bytes
// received rather than what a peer declares.
class RpcMessageSource {
 public:
  static constexpr size_t kChunk = 4096;

  RpcMessageSource(base::net::Conn& conn, size_t maxMessage) : conn_(conn), max_(maxMessage) {}

  // The decoder's read function: exactly n bytes, the next message taken whole first when
  // the current one is used up.
  base::Error Read(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
      // One read may span messages: with 3 bytes left and n = 5, it copies 3, fetches the next
      // message and copies 2 from it.
      if (mpos_ == msg_.size()) {
        base::Error e = NextMessage();
        // An end between messages stays a plain EOF; after part of the request was copied it is a
        // truncation.
        if (e) return e.IsEOF() && done > 0 ? base::Error::UnexpectedEOF() : e;
      }
      const size_t k = std::min(n - done, msg_.size() - mpos_);
      std::memcpy(dst + done, msg_.data() + mpos_, k);
      mpos_ += k;
      done += k;
    }
    return {};
  }

 private:
  base::Error ReadRaw(uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (rpos_ == rlen_) {
        auto got = conn_.Read(raw_, sizeof raw_);
        if (!got.ok()) {
          return got.error().IsEOF() && done > 0 ? base::Error::UnexpectedEOF() : got.error();
        }
        // A successful read of zero bytes would otherwise keep this loop spinning.
        if (*got == 0) return base::Error::New("read returned no bytes");
        rpos_ = 0;
        rlen_ = *got;
      }
      const size_t k = std::min(n - done, rlen_ - rpos_);
      std::memcpy(p + done, raw_ + rpos_, k);
      rpos_ += k;
      done += k;
    }
    return {};
  }

  base::Error NextMessage() {
    msg_.clear();
    mpos_ = 0;
    uint8_t first;
    if (base::Error e = ReadRaw(&first, 1)) return e;
    // The length prefix stays in msg_ because the decoder reads the prefix itself.
    msg_.push_back(first);
    uint64_t len = first;
    // A first byte below 128 is the length itself. Otherwise it is the negated count of big-endian
    // length bytes: 0xfe is -2, so 0xfe 0x01 0x00 declares 256 bytes.
    if (first >= 128) {
      const int n = -static_cast<int8_t>(first);
      if (n > 8) return base::Error::New("invalid message length");
      uint8_t b[8];
      if (base::Error e = ReadRaw(b, static_cast<size_t>(n))) {
        // Past the first byte a message has begun, so even an EOF with none of these bytes read is
        // a truncation.
        return e.IsEOF() ? base::Error::UnexpectedEOF() : e;
      }
      len = 0;
      for (int i = 0; i < n; ++i) {
        len = (len << 8) | b[i];
        msg_.push_back(b[i]);
      }
    }
    if (len > max_) {
      return base::Errorf("message of %d bytes exceeds the limit of %d", len, max_);
    }
    for (uint64_t left = len; left > 0;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      const size_t at = msg_.size();
      msg_.resize(at + k);
      if (base::Error e = ReadRaw(msg_.data() + at, k)) {
        return e.IsEOF() ? base::Error::UnexpectedEOF() : e;
      }
      left -= k;
    }
    return {};
  }

  base::net::Conn& conn_;
  const size_t max_;
  uint8_t raw_[kChunk];
  size_t rpos_ = 0, rlen_ = 0;
  base::Bytes msg_;
  size_t mpos_ = 0;
};

}  // namespace

Client::Client(std::shared_ptr<base::net::Conn> conn, size_t maxMessage)
    : conn_(std::move(conn)), maxMessage_(maxMessage) {
  reader_ = base::Spawn("rpc-reader", [this] { ReadLoop(); });
}

Client::~Client() {
  // Close must come before Join, since it wakes a reader blocked on the connection. Its error,
  // returned when the client was closed already, does not matter here.
  Close();
  reader_.Join();
}

std::shared_ptr<rpc::Call> Client::GoValue(std::string method, const value::ValueType& argsType,
                                           const void* args, const value::ValueType* replyType,
                                           void* reply) {
  auto call = std::make_shared<rpc::Call>(method, replyType, reply);
  // Held from numbering to writing, so calls reach the stream in the order the encoder saw them
  // and a type's description goes out before the records that rely on it.
  std::lock_guard send(sendMu_);
  uint64_t seq;
  {
    std::lock_guard l(mu_);
    if (shutdown_ || closing_) {
      call->Finish(ErrShutdown());
      return call;
    }
    seq = seq_++;
    // Registered before the write, as the answer can reach the reader before Write returns.
    pending_[seq] = call;
  }
  Request req{std::move(method), seq};
  const size_t before = out_.size();
  base::Error e = enc_.Encode(req);
  if (!e) e = enc_.EncodeValue(argsType, args);
  if (e) {
    // The encoder has taken descriptions it will not send again: the stream cannot go on.
    out_.resize(before);
    {
      std::lock_guard l(mu_);
      pending_.erase(seq);
    }
    call->Finish(e);
    conn_->Close();
    return call;
  }
  e = conn_->Write(out_);
  out_.clear();
  if (e) {
    std::shared_ptr<rpc::Call> failed;
    {
      std::lock_guard l(mu_);
      // The reader may already have taken this call to complete it, so it is failed here only if
      // it is still pending.
      auto it = pending_.find(seq);
      if (it != pending_.end()) {
        failed = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (failed) failed->Finish(e);
  }
  return call;
}

void Client::ReadLoop() {
  RpcMessageSource src(*conn_, maxMessage_);
  value::Decoder dec([&src](uint8_t* dst, size_t n) { return src.Read(dst, n); }, maxMessage_);
  base::Error err;
  while (!err) {
    // A fresh record for each answer: the encoding leaves out zero fields, so a reused one could
    // keep the previous Seq or Error.
    Response resp;
    err = dec.Decode(resp);
    if (err) break;
    std::shared_ptr<rpc::Call> call;
    {
      std::lock_guard l(mu_);
      auto it = pending_.find(resp.Seq);
      if (it != pending_.end()) {
        call = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!call) {
      // The body has to be consumed even with no call waiting, or the next Decode would take it
      // for a header.
      err = dec.Discard();
      if (err) err = base::Error::New("reading error body: " + err.Text());
    } else if (!resp.Error.empty()) {
      call->Finish(base::Error::New(resp.Error));
      err = dec.Discard();
      if (err) err = base::Error::New("reading error body: " + err.Text());
    } else {
      // A body that does not decode leaves err set, so it fails this call and then ends the loop
      // for the whole client.
      err = call->replyType_ ? dec.DecodeValue(*call->replyType_, call->reply_) : dec.Discard();
      call->Finish(err ? base::Error::New("reading body " + err.Text()) : base::Error());
    }
  }
  Terminate(err);
}

void Client::Terminate(base::Error e) {
  std::map<uint64_t, std::shared_ptr<rpc::Call>> calls;
  {
    // Taking the send lock too keeps a call from slipping in between.
    std::lock_guard send(sendMu_);
    std::lock_guard l(mu_);
    shutdown_ = true;
    if (closing_) {
      e = ErrShutdown();
    } else if (e.IsEOF()) {
      e = base::Error::UnexpectedEOF();
    }
    // Swapped out so that the calls are finished with no lock held.
    calls.swap(pending_);
  }
  for (auto& [seq, call] : calls) call->Finish(e);
}

base::Error Client::Close() {
  {
    std::lock_guard l(mu_);
    if (closing_) return ErrShutdown();
    // Set before the connection is closed, so that Terminate sees it and reports a shutdown
    // instead of the read error.
    closing_ = true;
  }
  // A passed deadline wakes the reader even where Close only ends the sending side.
  conn_->SetReadDeadline(base::Time::FromNanos(1));
  return conn_->Close();
}

namespace internal {

base::Error RunWaited(std::function<base::Error()> call, base::Duration wait,
                      std::string_view timeoutText, base::Clock& clock) {
  // Shared with the task, which may post its outcome after this function has timed out and
  // returned.
  auto result = std::make_shared<base::Chan<base::Error>>(1);
  try {
    std::thread([call = std::move(call), result] { result->TrySend(call()); }).detach();
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("cannot start call task: ") + e.what());
  }
  std::optional<base::Error> got = result->RecvUntil(clock.Now() + wait, clock);
  if (!got) return base::Error::New(std::string(timeoutText));
  return *got;
}

}  // namespace internal

}  // namespace corvane::rpc
