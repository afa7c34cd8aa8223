// value-encode / value-decode: the self-describing value encoding as JSON and hex.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/value_decoder.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/internal/wire/value_json.h"
#include "quic/internal/wire/value_registry.h"
#include "quic/test_tools/value_test_record.h"
#include "tools/wirecheck/command.h"

namespace wirecheck {
namespace {

namespace value = quic::wire::value;

// The returned descriptor drives both the JSON and the wire conversion. Both commands turn a null
// result into an "unknown type" failure before they go on.
const value::ValueType* Lookup(const std::string& name) {
  if (name == "PathInfoFrame") return &quic::wire::PathInfoFrame::ValueRecord();
  if (name == "TestRecord") return &value::TestRecord::ValueRecord();
  return nullptr;
}

// A fresh object of the described type, handed to `fn` by address.
template <typename Fn>
int WithFresh(const std::string& name, Fn fn) {
  if (name == "PathInfoFrame") {
    quic::wire::PathInfoFrame f;
    return fn(&f);
  }
  // Any name other than PathInfoFrame ends up here, so callers must have passed the name through
  // Lookup first. A type added to Lookup needs a branch here too, or its descriptor would be
  // applied to a TestRecord object.
  value::TestRecord r;
  return fn(&r);
}

int Encode(const std::vector<std::string>& args) {
  auto pos = Positional(args, {"--first-id"});
  if (pos.size() != 1) return Fail("usage: value-encode TYPE [--first-id N]");
  const value::ValueType* t = Lookup(pos[0]);
  if (!t) return Fail("unknown type " + pos[0]);
  std::string first = Flag(args, "--first-id");
  if (!first.empty()) {
    char* end = nullptr;
    long long n = std::strtoll(first.c_str(), &end, 10);
    // A nonzero *end means text was left after the digits, so "70x" is refused, as is any id below
    // the first one open to users.
    if (*end || n < value::kFirstUserId) return Fail("--first-id must be at least 64");
    value::SetFirstTypeId(n);
  }
  base::Bytes out;
  // One encoder serves all input lines, so the values form a single stream, which is printed only
  // after every line has succeeded.
  value::Encoder enc(out);
  std::string line;
  for (size_t lineno = 1; std::getline(std::cin, line); ++lineno) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // With exceptions turned off, a syntax error comes back as a discarded value.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return Fail("line " + std::to_string(lineno) + ": invalid JSON");
    int rc = WithFresh(pos[0], [&](void* obj) {
      base::Error e = value::FromJson(j, *t, obj);
      if (!e) e = enc.EncodeValue(*t, obj);
      if (e) return Fail("line " + std::to_string(lineno) + ": " + e.Text());
      return 0;
    });
    if (rc) return rc;
  }
  std::printf("%s\n", base::HexEncode(out).c_str());
  return 0;
}

int Decode(const std::vector<std::string>& args) {
  auto pos = Positional(args, {});
  if (pos.size() != 1) return Fail("usage: value-decode TYPE");
  const value::ValueType* t = Lookup(pos[0]);
  if (!t) return Fail("unknown type " + pos[0]);
  std::string hex, line;
  while (std::getline(std::cin, line)) {
    for (char c : line) {
      if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
    }
  }
  base::Bytes in;
  if (!base::HexDecode(hex, in)) return Fail("invalid hex input");
  base::ByteReader r(in);
  value::Decoder dec(r);
  // Every value consumes at least two bytes.
  for (size_t i = 0; i <= in.size(); ++i) {
    // The lambda returns -1 for the end of the input, a value that Fail, which returns 1, cannot
    // produce. Each value is printed as soon as it is decoded, so those before a failure are
    // already out.
    int rc = WithFresh(pos[0], [&](void* obj) {
      base::Error e = dec.DecodeValue(*t, obj);
      if (e.IsEOF()) return -1;
      if (e) return Fail(e.Text());
      std::printf("%s\n", value::ToJson(*t, obj).dump().c_str());
      return 0;
    });
    if (rc == -1) return 0;
    if (rc) return rc;
  }
  return 0;
}

Registration encode_reg("value-encode", "TYPE [--first-id N]  (JSON values on stdin, one per line)",
                        Encode);
Registration decode_reg("value-decode", "TYPE  (hex stream on stdin)", Decode);

}  // namespace
}  // namespace wirecheck
