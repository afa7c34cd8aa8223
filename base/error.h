// Error values in the style of the rest of the system: an empty Error means success; a
// present Error is a cheap shared handle to an immutable node with a kind, a text and an
// optional cause. Result<T> carries either a value or an Error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind : uint8_t {
  kPlain,
  kEOF,            // the end of data, nothing read
  kUnexpectedEOF,  // data ended inside an item
  kTimeout,        // a wait ran out (net time-outs, i/o deadlines)
  kDeadline,       // a stream or flow deadline passed
  kQuic,           // a QUIC error: code + message
  kCode,           // a bare QUIC error code used as an error
};

class Error {
 public:
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  // Any kind; `code` and `detail` matter for kQuic and kCode, `cause` is kept for Unwrap.
  static Error Make(ErrorKind kind, std::string text, uint32_t code = 0, std::string detail = {},
                    Error cause = {});
  // A new plain error "context: cause text" that keeps `cause` for Is/Unwrap.
  static Error Wrap(const Error& cause, std::string_view context);

  static Error EOF_();
  static Error UnexpectedEOF();

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text, as Go's Error() gives it. Empty for no error.
  const std::string& Text() const;
  ErrorKind Kind() const;
  // Code of a kQuic or kCode error, 0 otherwise.
  uint32_t Code() const;
  // ErrorMessage of a kQuic error.
  const std::string& Detail() const;
  Error Unwrap() const;
  // True when this error or one of its causes has the kind.
  bool Is(ErrorKind kind) const;
  bool IsEOF() const { return Kind() == ErrorKind::kEOF && node_; }
  // Identity: both handles refer to the same node.
  bool Same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    ErrorKind kind;
    std::string text;
    uint32_t code;
    std::string detail;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Error texts in %v position print the message.
inline const std::string& ErrorText(const Error& e) { return e.Text(); }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace base

// BASE_SHARED_ERROR(expr): a shared error value, the Error that expr yields, made once at the
// first use of this place and never destroyed (a const reference). It stays one object, so
// callers may test it with Same(); and a thread still running while the process exits can
// still copy it after the static destructors have run. expr may not use local names.
#define BASE_SHARED_ERROR(...)                                                 \
  ([]() -> const ::base::Error& {                                              \
    static const ::base::Error* base_shared_ = new ::base::Error(__VA_ARGS__); \
    return *base_shared_;                                                      \
  }())

// Propagates an Error from an expression that yields one.
#define BASE_RETURN_IF_ERROR(expr)    \
  do {                                \
    ::base::Error base_err_ = (expr); \
    if (base_err_) return base_err_;  \
  } while (0)
