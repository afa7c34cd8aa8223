/*
 * Dispatches the command line to a handler looked up by name in a shared table. Registration
 * objects fill that table, which has to happen before main searches it. The handler gets the
 * remaining arguments and its result becomes the exit status; the helpers pick flags and
 * positionals out of those arguments.
 */
#include <cstdio>
#include <map>

#include "tools/wirecheck/command.h"

namespace wirecheck {

namespace {
struct Entry {
  std::string usage;
  CommandFn fn;
};
// Built on first call, so a Registration constructed during static initialization finds a live map
// whatever the order of translation units.
std::map<std::string, Entry>& Commands() {
  static std::map<std::string, Entry> m;
  return m;
}
}  // namespace

Registration::Registration(const char* name, const char* usage, CommandFn fn) {
  // A repeated name replaces the earlier entry.
  Commands()[name] = Entry{usage, std::move(fn)};
}

std::string Flag(const std::vector<std::string>& args, const std::string& name,
                 const std::string& def) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      // A following "--" word is the next flag, not a value; "-5" is still taken as one.
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) return args[i + 1];
      return "1";
    }
  }
  return def;
}

bool HasFlag(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

// Value-taking flags must be listed: "--n 5 x" yields {x} with "--n" listed, {5, x} without.
std::vector<std::string> Positional(const std::vector<std::string>& args,
                                    const std::vector<std::string>& flags_with_values) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      for (const auto& f : flags_with_values) {
        if (args[i] == f) {
          ++i;
          break;
        }
      }
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "wirecheck: %s\n", msg.c_str());
  return 1;
}

}  // namespace wirecheck

int main(int argc, char** argv) {
  auto& cmds = wirecheck::Commands();
  if (argc < 2 || cmds.find(argv[1]) == cmds.end()) {
    std::fprintf(stderr, "usage: wirecheck COMMAND [ARGS]\ncommands:\n");
    for (const auto& [name, e] : cmds)
      std::fprintf(stderr, "  %s %s\n", name.c_str(), e.usage.c_str());
    return argc < 2 ? 2 : (std::fprintf(stderr, "unknown command\n"), 2);
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // The lookup above guarantees the key exists, so operator[] inserts no empty entry.
  return cmds[argv[1]].fn(args);
}
