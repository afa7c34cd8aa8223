// Controller replies: any text must decode or fail cleanly. A leading 0xff byte nests the rest
// as the reply's data, as deep as the next two bytes say (times 4), so inputs of a few bytes
// reach the depths that once ended the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mpcore/register/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size >= 3 && data[0] == 0xff) {
    const size_t depth = ((size_t{data[1]} << 8) | data[2]) * 4;
    const char open = data[1] & 1 ? '{' : '[';
    std::string nested;
    for (size_t i = 0; i < depth; ++i) nested += open == '{' ? "{\"a\":" : "[";
    nested.append(text, 3);
    nested.append(depth, open == '{' ? '}' : ']');
    text = "{\"code\":0,\"data\":" + nested + "}";
  }
  auto env = corvane::register_::ParseEnvelope(text);
  (void)corvane::register_::ParseRegisterReply(env.ok() ? env->Data : text);
  (void)corvane::register_::ParseRegisterRequest(text);
  return 0;
}
