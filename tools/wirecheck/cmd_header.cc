// header-parse: hex datagrams on stdin (one per line) to one JSON object per public header.
// header-write: JSON headers on stdin (one per line) to hex.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/public_header.h"
#include "quic/internal/wire/public_reset.h"
#include "tools/wirecheck/command.h"
#include "tools/wirecheck/frame_json.h"

namespace {

namespace protocol = quic::protocol;
using Json = nlohmann::ordered_json;

// Converts public headers between hex and JSON, one per line in both directions. HeaderParse
// decodes a line, parses the header and lists its fields through HeaderJson; HeaderWrite reads the
// fields back with GetU64 and GetBool and either writes a header or composes a version negotiation
// packet. Both take a perspective, checked by this function, and an optional version. A line that
// cannot be handled ends the command, with the output for the lines before it already printed.
bool ParsePerspective(const std::string& s, protocol::Perspective& p) {
  if (s == "client") {
    p = protocol::PerspectiveClient;
  } else if (s == "server") {
    p = protocol::PerspectiveServer;
  } else {
    return false;
  }
  return true;
}

// Hex may be grouped with spaces or end in a carriage return. HeaderWrite uses this just to detect
// blank lines and parses the untouched line, because spaces inside JSON strings count.
std::string StripSpace(const std::string& line) {
  std::string s;
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s += c;
  }
  return s;
}

// The ordered JSON type prints keys in the order they are assigned here, where the library's
// default type would sort them. Fields are listed whether or not the header set them.
Json HeaderJson(const quic::wire::PublicHeader& h) {
  Json j;
  j["Raw"] = base::HexEncode(h.Raw);
  j["ConnectionID"] = h.ConnectionID;
  j["PathID"] = h.PathID;
  j["VersionFlag"] = h.VersionFlag;
  j["ResetFlag"] = h.ResetFlag;
  j["TruncateConnectionID"] = h.TruncateConnectionID;
  j["MultipathFlag"] = h.MultipathFlag;
  j["PacketNumberLen"] = h.PacketNumberLen;
  j["PacketNumber"] = h.PacketNumber;
  j["VersionNumber"] = h.VersionNumber;
  j["SupportedVersions"] = h.SupportedVersions;
  j["DiversificationNonce"] = base::HexEncode(h.DiversificationNonce);
  return j;
}

int HeaderParse(const std::vector<std::string>& args) {
  protocol::Perspective p = protocol::PerspectiveServer;
  if (!ParsePerspective(wirecheck::Flag(args, "--perspective", "server"), p)) {
    return wirecheck::Fail("--perspective must be client or server");
  }
  // Used when --version is absent: the first entry of the version table.
  int64_t version = protocol::VersionTable.front();
  std::string vs = wirecheck::Flag(args, "--version");
  if (!vs.empty() && !wirecheck::ParseInt(vs, version)) return wirecheck::Fail("bad --version " + vs);

  std::string line;
  // One datagram per line; bounded by the input.
  while (std::getline(std::cin, line)) {
    std::string hex = StripSpace(line);
    // Lines starting with # are skipped, so an input file can carry remarks between datagrams.
    if (hex.empty() || hex[0] == '#') continue;
    base::Bytes data;
    if (!base::HexDecode(hex, data)) return wirecheck::Fail("invalid hex: " + hex);
    base::ByteReader r(data);
    auto h = quic::wire::ParsePublicHeader(r, p, version);
    if (!h.ok()) return wirecheck::Fail(h.error().Text());
    // Raw is the part of the datagram the header parser consumed. It has to be taken before
    // ParsePublicReset moves the same reader further on.
    h->Raw.assign(data.begin(), data.begin() + static_cast<long>(r.Pos()));
    Json j = HeaderJson(*h);
    if (h->ResetFlag) {
      // The reset body starts where the header ended. If it does not parse, the error goes into
      // the object and the loop carries on, unlike a bad header.
      auto pr = quic::wire::ParsePublicReset(r);
      if (pr.ok()) {
        j["PublicReset"] = {{"RejectedPacketNumber", pr->RejectedPacketNumber},
                            {"Nonce", pr->Nonce}};
      } else {
        j["PublicResetError"] = pr.error().Text();
      }
    }
    std::printf("%s\n", j.dump().c_str());
  }
  return 0;
}

// Numbers may also be given as strings ("0x0102...", decimal).
bool GetU64(const Json& j, const char* key, uint64_t& out) {
  // A missing key is no error: out keeps the value the caller gave it. The check also has to come
  // first because operator[] on a const object requires the key to exist.
  if (!j.contains(key)) return true;
  const Json& v = j[key];
  // Tested before the signed case, since values above the int64_t maximum would not fit there.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    // A negative number wraps, so -1 becomes 2^64 - 1; for PathID and PacketNumberLen the limit of
    // 255 in HeaderWrite then refuses it.
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  if (v.is_string()) {
    try {
      size_t used = 0;
      std::string s = v.get<std::string>();
      // Base 0 lets the prefix decide: "0x10" is 16, "10" is 10 and "010" is 8. Comparing used
      // with the length turns down trailing text such as "10z".
      out = std::stoull(s, &used, 0);
      return used == s.size();
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool GetBool(const Json& j, const char* key, bool& out) {
  if (!j.contains(key)) return true;
  // Just true and false are accepted; 1 or "true" is an error. As in GetU64, a missing key leaves
  // out alone.
  if (!j[key].is_boolean()) return false;
  out = j[key].get<bool>();
  return true;
}

int HeaderWrite(const std::vector<std::string>& args) {
  protocol::Perspective p = protocol::PerspectiveServer;
  if (!ParsePerspective(wirecheck::Flag(args, "--perspective", "client"), p)) {
    return wirecheck::Fail("--perspective must be client or server");
  }
  std::string vs = wirecheck::Flag(args, "--version");
  int64_t flag_version = 0;
  if (!vs.empty() && !wirecheck::ParseInt(vs, flag_version)) return wirecheck::Fail("bad --version " + vs);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (StripSpace(line).empty()) continue;
    // With exceptions turned off, malformed input gives a discarded value, which the next line
    // tests for.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return wirecheck::Fail("invalid JSON: " + line);
    quic::wire::PublicHeader h;
    uint64_t cid = 0, path = 0, pnlen = 0, pn = 0, ver = 0;
    bool ok = GetU64(j, "ConnectionID", cid) && GetU64(j, "PathID", path) &&
              GetU64(j, "PacketNumberLen", pnlen) && GetU64(j, "PacketNumber", pn) &&
              GetU64(j, "VersionNumber", ver) && GetBool(j, "VersionFlag", h.VersionFlag) &&
              GetBool(j, "ResetFlag", h.ResetFlag) &&
              GetBool(j, "TruncateConnectionID", h.TruncateConnectionID);
    // The range is checked while the values are still 64 bits wide, before the casts below could
    // cut them down: 256 is an error rather than some smaller number.
    if (!ok || path > 255 || pnlen > 255) return wirecheck::Fail("bad field in: " + line);
    h.ConnectionID = cid;
    h.PathID = static_cast<protocol::PathID>(path);
    h.PacketNumberLen = static_cast<protocol::PacketNumberLen>(pnlen);
    h.PacketNumber = pn;
    h.VersionNumber = static_cast<protocol::VersionNumber>(ver);
    if (j.contains("DiversificationNonce")) {
      if (!j["DiversificationNonce"].is_string() ||
          !base::HexDecode(j["DiversificationNonce"].get<std::string>(), h.DiversificationNonce)) {
        return wirecheck::Fail("bad DiversificationNonce in: " + line);
      }
    }
    base::Bytes out;
    // In this case the packet is built from the connection ID and the version list alone;
    // --version and the other fields play no part.
    if (p == protocol::PerspectiveServer && h.VersionFlag && j.contains("SupportedVersions")) {
      std::vector<protocol::VersionNumber> versions;
      for (const auto& v : j["SupportedVersions"]) {
        if (!v.is_number_integer()) return wirecheck::Fail("bad SupportedVersions in: " + line);
        versions.push_back(v.get<protocol::VersionNumber>());
      }
      out = quic::wire::ComposeVersionNegotiation(h.ConnectionID, versions);
    } else {
      // The flag counts as given when its text is not empty, so it wins over the header even if
      // its value is 0. In the header, 0 or a missing VersionNumber means none was given, and the
      // table's first entry is used.
      protocol::VersionNumber v = !vs.empty()            ? flag_version
                                  : h.VersionNumber != 0 ? h.VersionNumber
                                                         : protocol::VersionTable.front();
      base::Error err = h.Write(out, v, p);
      if (err) return wirecheck::Fail(err.Text());
    }
    std::printf("%s\n", base::HexEncode(out).c_str());
  }
  return 0;
}

// The defaults named in these usage texts repeat the ones in the handlers' Flag calls, and the two
// commands differ in their default perspective. Change both places together.
wirecheck::Registration parse_cmd(
    "header-parse",
    "[--perspective client|server (server)] [--version V (first of the version table)]: hex "
    "datagrams on stdin, one JSON header per line",
    HeaderParse);
wirecheck::Registration write_cmd(
    "header-write",
    "[--perspective client|server (client)] [--version V (the header's own, else the first of "
    "the version table)]: JSON headers on stdin, hex out; a server header with the version flag "
    "and SupportedVersions gives a version negotiation packet",
    HeaderWrite);

}  // namespace
