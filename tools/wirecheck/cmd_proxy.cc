// The proxy layer's formats on the command line, for checks against independent tools:
// the stream header, the UDP frame and EncryptIPv4, the edge header. Hex in on stdin where a
// command reads bytes; hex or text out.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/bytes.h"
#include "base/net/ip.h"
#include "mpcore/plugin/edge_header.h"
#include "mpcore/plugin/proxies.h"
#include "mpcore/proxy/encrypt_ipv4.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/stream_header.h"
#include "tools/wirecheck/command.h"

namespace wirecheck {
namespace {

using corvane::proxy::SpanFieldReader;

// Reads stdin to its end before decoding, and drops all whitespace first, so hex wrapped over
// several lines or ending in a newline still decodes. The cast to unsigned char is needed because
// isspace is undefined for negative char values.
bool ProxyReadHexStdin(base::Bytes& out) {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string hex;
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
  }
  return base::HexDecode(hex, out);
}

// Base 0 lets the prefix pick the radix: "0x1F" gives 31 and "017" gives 15. stoull throws when
// there are no digits or the value overflows, and both cases become false here. Use `out` only
// after a true result, since it may already be written when a later check fails.
bool ProxyParseUint(const std::string& s, uint64_t max, uint64_t& out) {
  try {
    size_t used = 0;
    out = std::stoull(s, &used, 0);
    // Comparing `used` with the size rejects trailing text such as "12x". The minus sign needs its
    // own test because stoull accepts "-1" and wraps it to a huge number. The bound by `max` is
    // what makes the callers' cast to uint32_t lossless.
    return used == s.size() && !s.empty() && s[0] != '-' && out <= max;
  } catch (const std::exception&) {
    return false;
  }
}

// The sign from --sign TEXT or --sign-hex HEX (empty when neither).
bool ProxySign(const std::vector<std::string>& args, base::Bytes& sign, bool& given) {
  // `given` is kept apart from `sign` because an empty sign can still be asked for; UDP framing
  // goes through EncryptIPv4 whenever a flag was present, whatever the length of the sign.
  given = HasFlag(args, "--sign") || HasFlag(args, "--sign-hex");
  // When both flags are present the hex form wins and the text form is not looked at.
  if (HasFlag(args, "--sign-hex")) return base::HexDecode(Flag(args, "--sign-hex"), sign);
  std::string s = Flag(args, "--sign");
  // Flag returns "1" for a bare flag, which looks the same as a real "--sign 1". The arguments are
  // scanned again to tell them apart: "--sign 1" keeps "1", while "--sign --no-block" yields the
  // empty sign.
  if (s == "1" && HasFlag(args, "--sign")) {
    // "--sign" followed by nothing or by another flag: the empty sign.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--sign") s = args[i + 1].rfind("--", 0) == 0 ? "" : args[i + 1];
    }
    if (args.back() == "--sign") s = "";
  }
  sign.assign(s.begin(), s.end());
  return true;
}

int StreamHeaderWrite(const std::vector<std::string>& args) {
  auto pos = Positional(args, {});
  if (pos.empty()) return Fail("usage: stream-header tcp|udp|control [HOST:PORT]");
  // The control header carries no target, so it is handled before the check below that demands
  // exactly two positional arguments.
  if (pos[0] == "control") {
    std::printf("%s\n", base::HexEncode(corvane::proxy::ControlStreamHeader()).c_str());
    return 0;
  }
  if ((pos[0] != "tcp" && pos[0] != "udp") || pos.size() != 2) {
    return Fail("usage: stream-header tcp|udp|control [HOST:PORT]");
  }
  auto h = corvane::proxy::BuildStreamHeaderText(
      pos[0] == "udp" ? corvane::proxy::kCommandUDP : corvane::proxy::kCommandTCP, pos[1]);
  if (!h.ok()) return Fail(h.error().Text());
  std::printf("%s\n", base::HexEncode(*h).c_str());
  return 0;
}

int StreamHeaderRead(const std::vector<std::string>& args) {
  // The setting is made through a free function rather than passed to the reader, so it has to be
  // in place before the header is parsed. Blocking is on unless --no-block is given.
  corvane::proxy::SetBlockPrivateAddr(!HasFlag(args, "--no-block"));
  base::Bytes in;
  if (!ProxyReadHexStdin(in)) return Fail("stdin: invalid hex");
  SpanFieldReader r(in);
  auto h = corvane::proxy::ReadStreamHeader(r);
  if (!h.ok()) return Fail(h.error().Text());
  // The reader counts what the header used, so everything from Consumed() on is data that followed
  // it. With 20 bytes in and 7 consumed, "rest" shows the last 13.
  std::printf(
      "command %d %s %s rest %s\n", h->command, h->Network(), h->target.String().c_str(),
      base::HexEncode(base::ByteSpan(in.data() + r.Consumed(), in.size() - r.Consumed())).c_str());
  return 0;
}

int UDPFrameWrite(const std::vector<std::string>& args) {
  auto to = base::net::UDPAddr::Parse(Flag(args, "--to"));
  if (!to.ok()) return Fail("--to: " + to.error().Text());
  base::Bytes sign;
  bool signed_ = false;
  if (!ProxySign(args, sign, signed_)) return Fail("--sign-hex: invalid hex");
  base::Bytes payload;
  if (!ProxyReadHexStdin(payload)) return Fail("stdin: invalid hex");
  base::Bytes out;
  base::Bytes addr;
  // With a sign the address bytes come from EncryptIPv4, whose errors end the command. Without
  // one, an address that has an IPv4 form is written in that form, and any other address in its
  // full byte form.
  if (signed_) {
    auto e = corvane::proxy::EncryptIPv4(to->ip.Bytes(), sign);
    if (!e.ok()) return Fail(e.error().Text());
    addr.assign(e->begin(), e->end());
  } else if (auto v4 = to->ip.To4()) {
    addr.assign(v4->begin(), v4->end());
  } else {
    addr = to->ip.ToBytes();
  }
  // An Error tests true when it holds a failure, so this branch is the failure path and `out` is
  // printed only after a successful append.
  if (base::Error e = corvane::proxy::AppendUDPFrame(out, addr, to->port, payload)) {
    return Fail(e.Text());
  }
  std::printf("%s\n", base::HexEncode(out).c_str());
  return 0;
}

int UDPFrameRead(const std::vector<std::string>& args) {
  corvane::proxy::SetBlockPrivateAddr(!HasFlag(args, "--no-block"));
  base::Bytes sign;
  bool signed_ = false;
  if (!ProxySign(args, sign, signed_)) return Fail("--sign-hex: invalid hex");
  base::Bytes in;
  if (!ProxyReadHexStdin(in)) return Fail("stdin: invalid hex");
  SpanFieldReader r(in);
  auto h = corvane::proxy::ReadUDPFrameHead(r);
  if (!h.ok()) return Fail(h.error().Text());
  // Copied into its own buffer because the address may be replaced below, once the sign is
  // applied.
  base::Bytes addr(h->Addr().begin(), h->Addr().end());
  // The same EncryptIPv4 call that udp-frame uses to hide the address is applied again to restore
  // it. Reading therefore needs the sign that was used for writing, and relies on the transform
  // undoing itself.
  if (signed_) {
    auto d = corvane::proxy::EncryptIPv4(addr, sign);
    if (!d.ok()) return Fail(d.error().Text());
    addr.assign(d->begin(), d->end());
  }
  // The block check must come after the sign has been applied; before that the bytes are the
  // transformed address, and the check would judge the wrong one.
  if (corvane::proxy::IsBlockedIP(addr)) return Fail(corvane::proxy::BlockedIPError(addr).Text());
  // The length comes from the frame head, so it is compared with what is left in the input before
  // a span of that size is built below. A head that says 10 with 6 bytes remaining fails here.
  if (r.Remaining() < h->length) return Fail("read payload failed: unexpected EOF");
  base::net::UDPAddr from;
  from.ip = base::net::IP::FromBytes(addr);
  from.port = h->port;
  std::printf("from %s payload %s\n", from.String().c_str(),
              base::HexEncode(base::ByteSpan(in.data() + r.Consumed(), h->length)).c_str());
  return 0;
}

// The token travels as hex in batch lines ("-" for none), so any text fits in one field.
bool EdgeBatchToken(const std::string& field, std::string& token) {
  token.clear();
  if (field == "-") return true;
  base::Bytes b;
  if (!base::HexDecode(field, b)) return false;
  token.assign(b.begin(), b.end());
  return true;
}

// --batch: lines "TS TOKENHEX|- HOST:PORT" on stdin, one header (or error) per line; one process
// for many cases, since starting an instrumented tool costs more than the case itself.
int EdgeHeaderWriteBatch() {
  std::string tsText, tokenHex, target, token;
  int status = 0;
  // Extraction splits on any whitespace, newlines included, so each record must have all three
  // fields; an empty token has to be written as "-" to hold its place.
  while (std::cin >> tsText >> tokenHex >> target) {
    uint64_t ts = 0;
    if (!ProxyParseUint(tsText, 0xffffffffu, ts) || !EdgeBatchToken(tokenHex, token)) {
      // A bad record still prints one line and the loop goes on, so output line N answers record
      // N. The failure is remembered in the exit status, which stays 1 even if later records
      // succeed.
      std::printf("error: bad line\n");
      status = 1;
      continue;
    }
    auto h = corvane::plugin::BuildEdgeHeaderText(target, token, static_cast<uint32_t>(ts));
    if (!h.ok()) {
      std::printf("error: %s\n", h.error().Text().c_str());
      status = 1;
      continue;
    }
    std::printf("%s\n", base::HexEncode(*h).c_str());
  }
  return status;
}

int EdgeHeaderWrite(const std::vector<std::string>& args) {
  if (HasFlag(args, "--batch")) return EdgeHeaderWriteBatch();
  // Flags that take a value are named here so that their values are not counted as the HOST:PORT
  // argument.
  auto pos = Positional(args, {"--token", "--ts"});
  if (pos.size() != 1) return Fail("usage: edge-header --token T --ts N HOST:PORT");
  uint64_t ts = 0;
  if (!ProxyParseUint(Flag(args, "--ts", "0"), 0xffffffffu, ts))
    return Fail("--ts: invalid number");
  std::string token = HasFlag(args, "--token") ? Flag(args, "--token") : "";
  auto h = corvane::plugin::BuildEdgeHeaderText(pos[0], token, static_cast<uint32_t>(ts));
  if (!h.ok()) return Fail(h.error().Text());
  std::printf("%s\n", base::HexEncode(*h).c_str());
  return 0;
}

// --batch: lines "TOKENHEX|- HEADERHEX", one "ok", "bad" (CRC) or "error: ..." per line.
int EdgeHeaderReadBatch() {
  std::string tokenHex, hex, token;
  // Unlike the writing batch, this one returns 0 whatever the records held, so a caller has to
  // judge by the printed lines.
  while (std::cin >> tokenHex >> hex) {
    base::Bytes in;
    if (!EdgeBatchToken(tokenHex, token) || !base::HexDecode(hex, in)) {
      std::printf("error: bad line\n");
      continue;
    }
    auto h = corvane::plugin::ParseEdgeHeader(in, token);
    if (!h.ok()) {
      std::printf("error: %s\n", h.error().Text().c_str());
      continue;
    }
    std::printf("%s\n", h->crcOK ? "ok" : "bad");
  }
  return 0;
}

int EdgeHeaderRead(const std::vector<std::string>& args) {
  if (HasFlag(args, "--batch")) return EdgeHeaderReadBatch();
  base::Bytes in;
  if (!ProxyReadHexStdin(in)) return Fail("stdin: invalid hex");
  auto h = corvane::plugin::ParseEdgeHeader(in, Flag(args, "--token"));
  if (!h.ok()) return Fail(h.error().Text());
  std::printf("target %s ts %u crc %s\n", h->target.String().c_str(), h->timestamp,
              h->crcOK ? "ok" : "bad");
  // Status 3 sets a header that parsed but failed its CRC apart from one that could not be parsed,
  // which returns 1 through Fail. The fields are printed in both CRC cases.
  return h->crcOK ? 0 : 3;
}

// "ADDR" with --sign/--sign-hex, or --batch: lines "SIGNHEX ADDR" on stdin ("-" for the empty
// sign), one result per line.
int EncryptIPv4Cmd(const std::vector<std::string>& args) {
  // `out` receives either the resulting address or the error text, and the return value says
  // which. Batch mode prints it either way; the single form sends a failure to Fail.
  auto encrypt = [](const std::string& addrText, const base::Bytes& sign, std::string& out) {
    auto ip = base::net::IP::Parse(addrText);
    if (!ip) {
      out = "invalid ipv4 address";
      return false;
    }
    auto e = corvane::proxy::EncryptIPv4(ip->Bytes(), sign);
    if (!e.ok()) {
      out = e.error().Text();
      return false;
    }
    out = base::net::IP::FromBytes(*e).String();
    return true;
  };
  std::string out;
  if (HasFlag(args, "--batch")) {
    std::string signHex, addr;
    int status = 0;
    while (std::cin >> signHex >> addr) {
      // Declared inside the loop so that a "-" record starts from an empty sign instead of keeping
      // the one before it.
      base::Bytes sign;
      // An undecodable sign ends the whole batch, whereas a bad address below only prints its
      // error as that record's line and sets the status to 1.
      if (signHex != "-" && !base::HexDecode(signHex, sign)) return Fail("invalid sign hex");
      if (!encrypt(addr, sign, out)) status = 1;
      std::printf("%s\n", out.c_str());
    }
    return status;
  }
  auto pos = Positional(args, {"--sign", "--sign-hex"});
  if (pos.size() != 1) return Fail("usage: encrypt-ipv4 --sign S|--sign-hex H ADDR");
  base::Bytes sign;
  bool given = false;
  if (!ProxySign(args, sign, given)) return Fail("--sign-hex: invalid hex");
  if (!encrypt(pos[0], sign, out)) return Fail(out);
  std::printf("%s\n", out.c_str());
  return 0;
}

// Through the edge plugin: one TCP connection (stdin's hex sent, the reply printed as hex until
// the peer ends) or, with --udp, one datagram and its reply with the address it is reported from.
int EdgeDialCmd(const std::vector<std::string>& args) {
  std::string gw = Flag(args, "--gw");
  // --udp is left out of the list because it takes no value; in "--udp HOST:PORT" the address must
  // remain positional.
  auto pos = Positional(args, {"--gw", "--token"});
  if (gw.empty() || pos.size() != 1)
    return Fail("usage: edge-dial --gw HOST:PORT --token T [--udp] TARGET");
  corvane::plugin::Quindle q(gw, Flag(args, "--token"));
  base::Bytes payload;
  if (!ProxyReadHexStdin(payload)) return Fail("stdin: invalid hex");
  // Large enough for any UDP payload, whose length field is 16 bits, so a reply is not cut short.
  // The TCP path reuses it as its read chunk.
  uint8_t buf[65536];
  if (HasFlag(args, "--udp")) {
    auto to = base::net::UDPAddr::Parse(pos[0]);
    if (!to.ok()) return Fail(to.error().Text());
    auto pc = q.ListenUDP("udp", {});
    if (!pc.ok()) return Fail(pc.error().Text());
    // The read deadline of five seconds is set after sending, so a lost datagram or a silent peer
    // ends in an error instead of a hang.
    if (base::Error e = (*pc)->WriteTo(payload, *to)) return Fail(e.Text());
    (*pc)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(5));
    base::net::UDPAddr from;
    auto n = (*pc)->ReadFrom(buf, sizeof buf, from);
    if (!n.ok()) return Fail(n.error().Text());
    std::printf("from %s payload %s\n", from.String().c_str(),
                base::HexEncode(base::ByteSpan(buf, *n)).c_str());
    return 0;
  }
  auto c = q.Dial("tcp", pos[0]);
  if (!c.ok()) return Fail(c.error().Text());
  // The write side is closed once the payload is out, which tells the peer that the input is
  // complete while the reply can still be read.
  if (base::Error e = (*c)->Write(payload)) return Fail(e.Text());
  (*c)->CloseWrite();
  base::Bytes got;
  // The loop has no length to go by: it collects chunks until Read returns an error, which is also
  // how the end of the stream arrives.
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.insert(got.end(), buf, buf + *n);
  }
  std::printf("%s\n", base::HexEncode(got).c_str());
  return 0;
}

// These namespace-scope objects run their constructors during static initialization, so a new
// subcommand needs only its handler and one more Registration here.
wirecheck::Registration proxy_edge_dial_cmd(
    "edge-dial",
    "--gw HOST:PORT --token T [--udp] TARGET: through the edge plugin, stdin's hex out, the reply "
    "as hex",
    EdgeDialCmd);
wirecheck::Registration proxy_stream_header_cmd(
    "stream-header", "tcp|udp HOST:PORT | control: the stream header as hex", StreamHeaderWrite);
wirecheck::Registration proxy_stream_header_read_cmd(
    "stream-header-read",
    "[--no-block]: a stream header as hex on stdin; prints command, network, target, rest",
    StreamHeaderRead);
wirecheck::Registration proxy_udp_frame_cmd(
    "udp-frame", "--to HOST:PORT [--sign S|--sign-hex H]: payload hex on stdin, frame hex out",
    UDPFrameWrite);
wirecheck::Registration proxy_udp_frame_read_cmd(
    "udp-frame-read", "[--sign S|--sign-hex H] [--no-block]: one frame hex on stdin", UDPFrameRead);
wirecheck::Registration proxy_edge_header_cmd("edge-header",
                                              "--token T --ts N HOST:PORT: the edge header as hex; or --batch "
                                              "(lines TS TOKENHEX|- HOST:PORT on stdin)",
                                              EdgeHeaderWrite);
wirecheck::Registration proxy_edge_header_read_cmd(
    "edge-header-read",
    "--token T: an edge header hex on stdin; exit 3 when the CRC is bad; or --batch (lines "
    "TOKENHEX|- HEADERHEX: ok, bad or error per line)",
    EdgeHeaderRead);
wirecheck::Registration proxy_encrypt_ipv4_cmd(
    "encrypt-ipv4", "--sign S|--sign-hex H ADDR, or --batch (lines SIGNHEX|- ADDR on stdin)",
    EncryptIPv4Cmd);

}  // namespace
}  // namespace wirecheck
