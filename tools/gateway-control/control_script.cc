/*
 * Turns command-line flags into the options that script a responder, and holds the method names
 * that both the flag parser and the responder check against. ParseControlFlag takes one flag and
 * its value at a time and writes into the caller's ControlOptions. Repeating --control-error,
 * --control-silent or --lookup adds entries, while the other flags keep the last value.
 */
#include "tools/gateway-control/control_script.h"

#include <algorithm>

#include "base/format.h"

namespace gwcontrol {

const char kControlUsage[] =
    "  [--control-token T] [--control-refuse TEXT] [--control-ability TEXT]\n"
    "  [--control-error METHOD=TEXT ...] [--control-silent METHOD ...]\n"
    "  [--lookup NAME=IP,... ...] [--lookup-ipv4-len 4|16]\n"
    "  [--control-upstream HOST:PORT] [--control-listen IP:PORT]\n";

// A name added here also needs a branch in ControlResponder::Converse; otherwise the call counts
// as known but its argument stays unread in the stream.
const std::vector<std::string>& ControlMethods() {
  static const std::vector<std::string> m = {"Control.Auth",      "Control.PradexAuth",
                                             "Control.Heartbeat", "Control.ReportNewSession",
                                             "Control.Status",    "Control.LookupIP"};
  return m;
}

namespace {

// "Heartbeat" or "Control.Heartbeat" (or "*" where allowed) to its full name.
bool ControlMethodName(const std::string& v, bool star, std::string& out, std::string& err) {
  if (star && v == "*") {
    out = v;
    return true;
  }
  // "Heartbeat" becomes "Control.Heartbeat"; a name that has a dot is taken as it stands and must
  // match fully.
  const std::string full = v.find('.') == std::string::npos ? "Control." + v : v;
  const auto& m = ControlMethods();
  if (std::find(m.begin(), m.end(), full) == m.end()) {
    err = "unknown control method " + v;
    return false;
  }
  out = full;
  return true;
}

}  // namespace

bool IsControlFlag(const std::string& name) {
  static const std::set<std::string> flags = {
      "--control-token",   "--control-refuse",   "--control-ability",
      "--control-error",   "--control-silent",   "--lookup",
      "--lookup-ipv4-len", "--control-upstream", "--control-listen"};
  return flags.count(name) != 0;
}

bool ParseControlFlag(const std::string& name, const std::string& v, ControlOptions& o,
                      bool& handled, std::string& err) {
  // A false result has two meanings: with `handled` false the flag is not one of these and `err`
  // is untouched; with it true the value was bad and `err` says why.
  handled = IsControlFlag(name);
  if (!handled) return false;
  ControlScript& s = o.script;
  if (name == "--control-token") {
    s.token = v;
  } else if (name == "--control-refuse") {
    s.refuseText = v;
  } else if (name == "--control-ability") {
    s.ability = v;
  } else if (name == "--control-error") {
    // Splits at the first '=', so the error text may contain more of them.
    const size_t eq = v.find('=');
    std::string method;
    if (eq == std::string::npos) {
      err = "--control-error wants METHOD=TEXT";
      return false;
    }
    if (!ControlMethodName(v.substr(0, eq), true, method, err)) return false;
    s.errors[method] = v.substr(eq + 1);
  } else if (name == "--control-silent") {
    std::string method;
    // No "*" here, because the responder looks up silenced methods by exact name only.
    if (!ControlMethodName(v, false, method, err)) return false;
    s.silent.insert(method);
  } else if (name == "--lookup") {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0) {
      err = "--lookup wants NAME=IP,...";
      return false;
    }
    std::vector<base::net::IP> ips;
    const std::string list = v.substr(eq + 1);
    size_t pos = 0;
    // "NAME=" never enters the loop and gives a name with no addresses. A trailing comma is
    // accepted, as `pos` then equals the size.
    while (pos < list.size()) {
      size_t comma = list.find(',', pos);
      if (comma == std::string::npos) comma = list.size();
      const std::string part = list.substr(pos, comma - pos);
      auto ip = base::net::IP::Parse(part);
      if (!ip) {
        err = base::Sprintf("--lookup: %q is not an IP address", part);
        return false;
      }
      ips.push_back(*ip);
      pos = comma + 1;
    }
    s.lookup[v.substr(0, eq)] = std::move(ips);
  } else if (name == "--lookup-ipv4-len") {
    if (v != "4" && v != "16") {
      err = "--lookup-ipv4-len must be 4 or 16";
      return false;
    }
    s.ipv4Len = v == "4" ? 4 : 16;
  } else if (name == "--control-upstream") {
    o.upstream = v;
  } else if (name == "--control-listen") {
    o.listen = v;
  }
  return true;
}

}  // namespace gwcontrol
