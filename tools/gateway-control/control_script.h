// What the test gateway's control responder answers, set from command-line flags:
//
//   --control-token T          accept this token only (Auth, ReportNewSession); any when unset
//   --control-refuse TEXT      the error a refused token gets
//   --control-ability TEXT     AuthReply.Ability
//   --control-error M=TEXT     answer method M ("Heartbeat" or "Control.Heartbeat"; "*" for
//                              every method) with this error text
//   --control-silent M         never answer method M
//   --lookup NAME=IP,...       LookupIP answers from this table (an empty list is an answer
//                              without addresses); other names go to the gateway's resolver
//   --lookup-ipv4-len 4|16     the byte form of IPv4 addresses in LookupIP answers
//   --control-upstream H:P     pipe command-5 streams after their header to this server instead
//   --control-listen IP:PORT   also serve the exchange on plain TCP connections
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/net/ip.h"

namespace gwcontrol {

inline constexpr const char* kDefaultRefuseText = "auth failed: invalid token";
// Requests are a few hundred bytes; anything longer is refused rather than buffered.
inline constexpr size_t kDefaultMaxMessage = 64 << 10;

struct ControlScript {
  std::string token;
  std::string refuseText = kDefaultRefuseText;
  std::string ability;
  // Full method names ("Control.Heartbeat") or "*".
  std::map<std::string, std::string> errors;
  std::set<std::string> silent;
  std::map<std::string, std::vector<base::net::IP>> lookup;
  size_t ipv4Len = 16;
  // Names outside the table go to the system resolver; without it they get "no such host".
  bool useResolver = true;
  size_t maxMessage = kDefaultMaxMessage;
};

struct ControlOptions {
  ControlScript script;
  std::string upstream;
  std::string listen;
};

// The six methods, by their full names.
const std::vector<std::string>& ControlMethods();

// Takes one flag of the list above: false with `handled` unset for another flag, false with
// `err` set for a bad value.
bool ParseControlFlag(const std::string& name, const std::string& value, ControlOptions& o,
                      bool& handled, std::string& err);
// True for the flags above (all take a value).
bool IsControlFlag(const std::string& name);

// The usage lines of the flags above.
extern const char kControlUsage[];

}  // namespace gwcontrol
