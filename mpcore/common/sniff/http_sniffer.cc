// The Host of an HTTP/1 request: the method is recognised by its first letters only, and the
// last Host line before the first empty line wins, lowered and without its port.
#include <array>

#include "base/net/ip.h"
#include "mpcore/common/sniff/sniff_header.h"

namespace corvane::sniff {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

base::Error beginWithHTTPMethod(std::string_view data) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};
  for (auto m : kMethods) {
    if (data.size() < m.size()) return ErrNoClue();
    bool same = true;
    for (size_t i = 0; i < m.size() && same; ++i) same = Lower(data[i]) == m[i];
    if (same) return {};
  }
  return ErrNotHTTPMethod();
}

}  // namespace

base::Result<SniffHeader> SniffHTTP(base::ByteSpan bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  BASE_RETURN_IF_ERROR(beginWithHTTPMethod(data));
  SniffHeader h;
  h.version = SniffVersionHTTP1;
  size_t nl = data.find('\n');
  while (nl != std::string_view::npos) {
    size_t begin = nl + 1;
    nl = data.find('\n', begin);
    std::string_view line = data.substr(begin, nl == std::string_view::npos ? nl : nl - begin);
    if (line.empty()) break;  // "\r" alone does not end the headers
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (LowerText(line.substr(0, colon)) != "host") continue;
    std::string raw = LowerText(TrimSpace(line.substr(colon + 1)));
    std::string host, port;
    h.host = base::net::SplitHostPort(raw, host, port) ? raw : host;
  }
  if (h.host.empty()) return ErrNoClue();
  return h;
}

}  // namespace corvane::sniff
