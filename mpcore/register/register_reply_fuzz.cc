// Controller replies: any text must decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mpcore/register/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto env = corvane::register_::ParseEnvelope(text);
  (void)corvane::register_::ParseRegisterReply(env.ok() ? env->Data : text);
  (void)corvane::register_::ParseRegisterRequest(text);
  return 0;
}
