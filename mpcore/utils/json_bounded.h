// JSON from peers and files with its nesting bounded. The library parses without recursion, but
// writing a value out again, comparing or copying it recurses once per level: a reply nested
// 100,000 deep, well under any size cap, would end the process. The raw text of a member is
// kept as it came, instead of being written out again.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::utils {

// Deeper than any record of the controller or of a config file.
inline constexpr int kMaxJSONDepth = 64;

// The value of `text`, or a discarded value (is_discarded()) when it is not JSON or nests
// arrays and objects more than kMaxJSONDepth deep; `tooDeep` then tells the second case.
nlohmann::json ParseBoundedJSON(std::string_view text, bool* tooDeep = nullptr);

// The members of the object `text` (which must have parsed) as their key and their raw text,
// in the order they appear, duplicates included; empty when `text` is not an object.
std::vector<std::pair<std::string, std::string_view>> RawObjectMembers(std::string_view text);

}  // namespace corvane::utils
