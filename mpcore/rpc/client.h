// A request/response client over one byte stream in the value encoding: every call is a
// Request {ServiceMethod, Seq} and its argument; every answer a Response {ServiceMethod, Seq,
// Error} and its body. One encoder (through a buffer) and one decoder serve the stream for its
// whole life, so each record type is described once per stream. Calls may be made from any
// thread; their writes are serialised, and answers complete them in any order, on the
// client's reader task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "base/time.h"
#include "quic/value_codec.h"

namespace corvane::rpc {

namespace value = quic::value;

// The header in front of every call.
struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  static const value::ValueType& ValueRecord();
};

// The header in front of every answer.
struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  static const value::ValueType& ValueRecord();
};

// Texts of the client's own failures.
inline constexpr const char* kErrShutdownText = "connection is shut down";
inline constexpr const char* kErrUnexpectedEOFText = "unexpected EOF";

// One call in flight. Its outcome is offered once, on Done(), when the answer has been read
// (or the call failed); the reply record has been filled by then.
class Call {
 public:
  Call(std::string method, const value::ValueType* replyType, void* reply)
      : serviceMethod_(std::move(method)), replyType_(replyType), reply_(reply) {}

  const std::string& ServiceMethod() const { return serviceMethod_; }
  base::OneShot<base::Error>& Done() { return done_; }
  // Waits for the outcome.
  base::Error Wait() { return *done_.Wait(); }

 private:
  friend class Client;
  void Finish(base::Error e) { done_.Offer(std::move(e)); }

  const std::string serviceMethod_;
  const value::ValueType* const replyType_;  // null: the body is read and dropped
  void* const reply_;
  base::OneShot<base::Error> done_;
};

class Client {
 public:
  // Answers larger than this are refused (and end the client) before their bytes are held.
  static constexpr size_t kMaxMessage = 1 << 20;

  // Starts the reader task on `conn`.
  explicit Client(std::shared_ptr<base::net::Conn> conn, size_t maxMessage = kMaxMessage);
  // Closes the client and waits for its reader.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The asynchronous call: sends it and returns at once. `reply` (null: the answer's body is
  // dropped) must stay valid until the call is done.
  template <typename T, typename R>
  std::shared_ptr<rpc::Call> Go(std::string method, const T& args, R* reply) {
    return GoValue(std::move(method), value::TypeOf<T>(), &args,
                   reply ? &value::TypeOf<R>() : nullptr, reply);
  }
  template <typename T>
  std::shared_ptr<rpc::Call> Go(std::string method, const T& args, std::nullptr_t) {
    return GoValue(std::move(method), value::TypeOf<T>(), &args, nullptr, nullptr);
  }
  std::shared_ptr<rpc::Call> GoValue(std::string method, const value::ValueType& argsType,
                                     const void* args, const value::ValueType* replyType,
                                     void* reply);

  // The blocking call: Go and wait.
  template <typename T, typename R>
  base::Error Call(std::string method, const T& args, R* reply) {
    return Go(std::move(method), args, reply)->Wait();
  }
  template <typename T>
  base::Error Call(std::string method, const T& args, std::nullptr_t) {
    return Go(std::move(method), args, nullptr)->Wait();
  }

  // Closes the stream; calls in flight fail with "connection is shut down", as does every
  // later call. A second Close returns that error too.
  base::Error Close();

  base::net::Conn& Conn() { return *conn_; }

 private:
  void ReadLoop();
  // Fails every pending call and refuses later ones.
  void Terminate(base::Error e);

  const std::shared_ptr<base::net::Conn> conn_;
  const size_t maxMessage_;

  std::mutex sendMu_;  // one call's records leave together; guards the encoder and buffer
  base::Bytes out_;
  value::Encoder enc_{out_};

  std::mutex mu_;  // guards the fields below
  uint64_t seq_ = 0;
  std::map<uint64_t, std::shared_ptr<rpc::Call>> pending_;
  bool closing_ = false;   // Close was called
  bool shutdown_ = false;  // the reader has ended

  base::Task reader_;
};

namespace internal {
// Runs `call` on a task of its own and waits `wait` on `clock` for its outcome, or fails with
// `timeoutText`. The task posts into a queue of room 1 without waiting, so a late outcome is
// dropped and the task ends on its own.
base::Error RunWaited(std::function<base::Error()> call, base::Duration wait,
                      std::string_view timeoutText, base::Clock& clock);
}  // namespace internal

// The waited call: the call on a task of its own, waited for `wait` on `clock`, failing with
// `timeoutText` when no outcome came. The task keeps its own copy of the reply (copied into
// `reply` only on time), so a late answer lands nowhere.
template <typename T, typename R>
base::Error CallWithTimeout(std::shared_ptr<Client> client, std::string method, const T& args,
                            R* reply, base::Duration wait, std::string_view timeoutText,
                            base::Clock& clock) {
  auto own = std::make_shared<R>(reply ? *reply : R{});
  base::Error e = internal::RunWaited(
      [client = std::move(client), method = std::move(method), args, own]() mutable {
        return client->Call(std::move(method), args, own.get());
      },
      wait, timeoutText, clock);
  if (!e && reply) *reply = *own;
  return e;
}

template <typename T>
base::Error CallWithTimeout(std::shared_ptr<Client> client, std::string method, const T& args,
                            std::nullptr_t, base::Duration wait, std::string_view timeoutText,
                            base::Clock& clock) {
  return internal::RunWaited(
      [client = std::move(client), method = std::move(method), args]() mutable {
        return client->Call(std::move(method), args, nullptr);
      },
      wait, timeoutText, clock);
}

}  // namespace corvane::rpc
