// rulecheck: drives the rule engine, the matchers and the sniffers from the command line.
//
//   rulecheck rules              JSON lines on stdin: {"rules":[...]} starts a new table set and
//                                prints {"ok":..,"err":..}; {"flow":{...}} prints the first
//                                matching rule or {"match":null}; {"dump":true} prints the dump;
//                                {"cids":{"2":[171]}} and {"probeAddrs":[..]} fill the stores.
//   rulecheck domain LIST        LIST: {"domains":[..],"suffixes":[..]}; names on stdin, one a
//                                line (raw bytes); prints 1 or 0 per line.
//   rulecheck ipset LIST         LIST: a JSON array of texts; addresses on stdin, one a line
//                                (dotted: 4 bytes, with ':': 16 bytes); prints 1 or 0.
//   rulecheck sniff dns|http|tls|tcp FILE   prints the result as JSON.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "base/net/ip.h"
#include "mpcore/common/domain/matcher.h"
#include "mpcore/common/ipcidr/matcher.h"
#include "mpcore/common/sniff/dns_sniffer.h"
#include "mpcore/common/sniff/sniff_header.h"
#include "mpcore/rule/rule_tables.h"

namespace {

using nlohmann::json;
using namespace corvane;

// Texts from the data may hold any bytes; they print with U+FFFD for invalid UTF-8.
void Print(const json& j) {
  // Indent -1 keeps the value on one line, so a reader can take the output line by line. The
  // default error handler would throw on invalid UTF-8 instead of replacing it.
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Also the answer to a file that cannot be opened, so status 2 covers both cases.
int Usage() {
  std::fprintf(stderr,
               "usage: rulecheck rules | domain LIST | ipset LIST | sniff dns|http|tls|tcp FILE\n");
  return 2;
}

// Binary mode keeps the bytes as they are, which the sniffers need. False means the file could not
// be opened; an empty file is a success with empty text.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Dotted texts give 4 bytes, texts with ':' 16; anything else no address.
base::Bytes AddressBytes(const std::string& text) {
  auto ip = base::net::IP::Parse(text);
  if (!ip) return {};
  if (text.find(':') == std::string::npos) {
    // A text that parsed and has no ':' is dotted IPv4, which is why the result of To4 is used
    // without a check.
    auto v4 = ip->To4();
    return base::Bytes(v4->begin(), v4->end());
  }
  return ip->ToBytes();
}

// Absent keys become 0 or an empty text, while a value of the wrong JSON type throws. Type and
// Action are cast from plain numbers with no range check.
rule::NativeRule RuleFromJSON(const json& j) {
  rule::NativeRule r;
  r.Type = static_cast<rule::NativeRuleType>(j.value("Type", 0));
  r.Key.Priority = j.value("Priority", 0u);
  r.Key.SrcIPCIDR = j.value("SrcIPCIDR", "");
  r.Key.DstIPCIDR = j.value("DstIPCIDR", "");
  r.Key.SrcPortRange = j.value("SrcPortRange", "");
  r.Key.DstPortRange = j.value("DstPortRange", "");
  r.Key.Proto = j.value("Proto", "");
  r.Action = static_cast<rule::NativeRuleAction>(j.value("Action", 0));
  return r;
}

// Not the mirror image of RuleFromJSON: Action goes out as text but comes in as a number, and
// Bypass and Cid are output only.
json RuleToJSON(const rule::NativeRule& r) {
  json cids = json::array();
  for (const auto& c : r.Cid) cids.push_back(c.Cid);
  return {{"Type", static_cast<int>(r.Type)},
          {"Priority", r.Key.Priority},
          {"SrcIPCIDR", r.Key.SrcIPCIDR},
          {"DstIPCIDR", r.Key.DstIPCIDR},
          {"SrcPortRange", r.Key.SrcPortRange},
          {"DstPortRange", r.Key.DstPortRange},
          {"Proto", r.Key.Proto},
          {"Action", std::string(ToString(r.Action))},
          {"Bypass", r.Bypass},
          {"Cid", cids}};
}

rule::Metadata FlowFromJSON(const json& j) {
  rule::Metadata m;
  m.Type = static_cast<rule::NativeRuleType>(j.value("type", 0));
  m.DstType = j.value("dstType", 0);
  m.SrcIP = AddressBytes(j.value("sourceIP", ""));
  std::string dst = j.value("destinationIP", "");
  // For a domain destination DstIP carries the bytes of the name itself, not an address, so
  // DstType has to be read before this point.
  if (m.DstType == rule::AddrTypeDomain) {
    m.DstIP.assign(dst.begin(), dst.end());
  } else {
    m.DstIP = AddressBytes(dst);
  }
  m.SrcPort = j.value("sourcePort", 0);
  m.DstPort = j.value("destinationPort", 0);
  m.Protocol = j.value("protocol", 0);
  return m;
}

int Rules() {
  // The table set lives across input lines: flows and dumps see whatever earlier lines put in.
  auto tables = std::make_unique<rule::RuleTables>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // The false argument turns off exceptions, so a malformed line comes back as a discarded
    // value, gets an error line and the loop goes on. Blank lines produce no output.
    json in = json::parse(line, nullptr, false);
    if (in.is_discarded() || !in.is_object()) {
      Print(json{{"error", "bad JSON line"}});
      continue;
    }
    // One action per line: if an object holds several of these keys, the first in the order rules,
    // flow, cids, probeAddrs, dump is used and the others are ignored.
    if (in.contains("rules")) {
      // A new set also drops the ids and probe addresses stored so far, so lines that fill the
      // stores must follow the rules line they belong to.
      tables = std::make_unique<rule::RuleTables>();
      std::vector<rule::NativeRule> rules;
      for (const auto& r : in["rules"]) rules.push_back(RuleFromJSON(r));
      auto out = tables->AddRules(std::move(rules));
      Print(json{{"ok", out.ok}, {"err", out.err.Text()}});
    } else if (in.contains("flow")) {
      auto r = tables->MatchRule(FlowFromJSON(in["flow"]));
      Print(json{{"match", r ? RuleToJSON(*r) : json()}});
    } else if (in.contains("cids")) {
      // JSON keys are texts, so the speed mode is converted back to a number: {"2":[171]} stores
      // id 171 under mode 2. Neither this branch nor the probeAddrs one prints an answer.
      for (const auto& [mode, ids] : in["cids"].items()) {
        for (uint64_t id : ids) {
          tables->InsertSession2Rule(static_cast<rule::SpeedMode>(std::stoi(mode)), id);
        }
      }
    } else if (in.contains("probeAddrs")) {
      tables->AddProbeAddrs(in["probeAddrs"].get<std::vector<std::string>>());
    } else if (in.contains("dump")) {
      Print(json{{"dump", tables->DumpRules()}});
    }
  }
  return 0;
}

int Domain(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return Usage();
  json lists = json::parse(text);
  // Either list may be left out and then counts as empty.
  auto m = domain::Matcher::NewMatcher(lists.value("domains", std::vector<std::string>{}),
                                       lists.value("suffixes", std::vector<std::string>{}));
  std::string line;
  while (std::getline(std::cin, line)) std::cout << (m.Match(line) ? "1\n" : "0\n");
  return 0;
}

int IPSet(const std::string& path) {
  std::string text;
  if (!ReadFile(path, text)) return Usage();
  // Building this matcher can fail, unlike the domain one; the error goes to standard output,
  // where the 1 and 0 lines would be, and the exit status is 1.
  auto m = ipcidr::Matcher::NewMatcher(json::parse(text).get<std::vector<std::string>>());
  if (!m.ok()) {
    std::cout << "error: " << m.error().Text() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) std::cout << (m->Match(AddressBytes(line)) ? "1\n" : "0\n");
  return 0;
}

int Sniff(const std::string& kind, const std::string& path) {
  std::string data;
  if (!ReadFile(path, data)) return Usage();
  // A view into data, not a copy, so data has to stay alive and unchanged while the sniffers run.
  base::ByteSpan bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (kind == "dns") {
    auto r = sniff::SniffDNSReply(bytes);
    // Input the sniffer refuses is a result like any other: it is printed as JSON and the exit
    // status stays 0.
    if (!r.ok()) {
      Print(json{{"error", r.error().Text()}});
      return 0;
    }
    json addrs = json::array();
    for (const auto& a : r->addresses) addrs.push_back(base::net::IP::FromBytes(a).String());
    Print(json{{"name", r->name}, {"addresses", addrs}});
    return 0;
  }
  // Only a starting value: each known kind overwrites it, and an unknown kind leaves through Usage
  // before it could be printed.
  base::Result<sniff::SniffHeader> h = base::Error::New("unknown");
  if (kind == "http") {
    h = sniff::SniffHTTP(bytes);
  } else if (kind == "tls") {
    h = sniff::SniffTLS(bytes);
  } else if (kind == "tcp") {
    h = sniff::SniffTCP(bytes);
  } else {
    return Usage();
  }
  if (!h.ok()) {
    Print(json{{"error", h.error().Text()}});
  } else {
    Print(json{{"protocol", std::string(h->Protocol())}, {"host", h->host}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::ProcessLogger().SetLevel(base::LogLevel::kError);
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "rules") return Rules();
  // The file commands need their exact number of arguments; a wrong number falls through to the
  // usage text at the end, just like an unknown command.
  if (cmd == "domain" && argc == 3) return Domain(argv[2]);
  if (cmd == "ipset" && argc == 3) return IPSet(argv[2]);
  if (cmd == "sniff" && argc == 4) return Sniff(argv[2], argv[3]);
  return Usage();
}
