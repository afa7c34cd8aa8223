/*
 * Makes and reads immutable error nodes held by shared pointer. Make builds the node for New, Wrap
 * and the two EOF errors; the accessors answer with neutral defaults when there is no node, and Is
 * walks the cause chain.
 */
#include "base/error.h"

namespace base {

namespace {
// Text and Detail return references, so the no-error case needs a lasting string to refer to.
const std::string kEmpty;
}

Error Error::New(std::string text) { return Make(ErrorKind::kPlain, std::move(text)); }

Error Error::Make(ErrorKind kind, std::string text, uint32_t code, std::string detail,
                  Error cause) {
  return Error(std::make_shared<const Node>(
      Node{kind, std::move(text), code, std::move(detail), std::move(cause.node_)}));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Make(ErrorKind::kPlain, std::move(text), 0, {}, cause);
}

Error Error::EOF_() { return BASE_SHARED_ERROR(Make(ErrorKind::kEOF, "EOF")); }

Error Error::UnexpectedEOF() {
  return BASE_SHARED_ERROR(Make(ErrorKind::kUnexpectedEOF, "unexpected EOF"));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }
// No error also reads as kPlain; Is(kPlain) tells the two apart, since its loop finds no node.
ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::kPlain; }
uint32_t Error::Code() const { return node_ ? node_->code : 0; }
const std::string& Error::Detail() const { return node_ ? node_->detail : kEmpty; }
Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

}  // namespace base
