/*
 * Parses with a depth-counting callback, and separately cuts the members of an already parsed
 * object out of its raw text. Each skip helper takes an index and returns the one just past what
 * it skipped, so the member loop chains them. The helpers check no syntax, which is why the text
 * must have parsed first.
 */
#include "mpcore/utils/json_bounded.h"

namespace corvane::utils {
namespace {

using json = nlohmann::json;

size_t SkipJSONSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the string token starting at t[i] == '"' (just past its closing quote).
size_t SkipJSONString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // An escape takes the next character with it, so an escaped quote does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value starting at t[i], without recursion: nesting is counted.
size_t SkipJSONValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipJSONString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        // Strings are skipped whole because brackets inside them must not count: {"]":"["} ends at
        // its last brace.
        i = SkipJSONString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i;
      }
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

json ParseBoundedJSON(std::string_view text, bool* tooDeep) {
  bool deep = false;
  json::parser_callback_t limit = [&deep](int depth, json::parse_event_t event, json&) {
    // `depth` counts the enclosing containers, so the outermost one reports 0. The 64th nested
    // array reports 63 and passes; the 65th reports 64 and is refused.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth) {
      deep = true;
      return false;  // not kept: what lies below is skipped, not built
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), limit, false);
  if (tooDeep != nullptr) *tooDeep = deep;
  // The parser only drops the refused container, so the rest could pass for a complete value; the
  // whole result is discarded instead.
  if (deep) return json(json::value_t::discarded);
  return j;
}

std::vector<std::pair<std::string, std::string_view>> RawObjectMembers(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipJSONSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  i = SkipJSONSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = SkipJSONString(text, i);
    // The key with its escapes undone, as the library reads it.
    json key = json::parse(text.substr(i, keyEnd - i), nullptr, false);
    i = SkipJSONSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return {};
    i = SkipJSONSpace(text, i + 1);
    const size_t valueEnd = SkipJSONValue(text, i);
    if (!key.is_string()) return {};
    // The raw value is a view into the caller's text, which must outlive the result.
    out.emplace_back(key.get<std::string>(), text.substr(i, valueEnd - i));
    i = SkipJSONSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = SkipJSONSpace(text, i + 1);
  }
  return out;
}

}  // namespace corvane::utils
