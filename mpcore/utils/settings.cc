/*
 * Reads settings from the environment and splits texts into items; SettingList passes what Setting
 * returns, default included, through SplitList.
 */
#include "mpcore/utils/settings.h"

#include <cstdlib>

namespace corvane::utils {

std::string Setting(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

std::vector<std::string> SettingList(const char* name, std::string_view def) {
  return SplitList(Setting(name, def));
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // "a,,b" gives "a" and "b": at the second comma the item is empty and is skipped. Spaces are
  // kept.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) out.emplace_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

// "a,,b" gives "a", "" and "b", and an empty text gives one empty item.
std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(sep, pos);
    if (at == std::string::npos) {
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + 1;
  }
}

}  // namespace corvane::utils
