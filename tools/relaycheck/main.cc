// relaycheck: the client side of the gateway's relay mode, over one real session. It opens a
// stream with a TCP header to a target and fetches what the target sends, and/or exchanges
// framed UDP datagrams with a target over a stream or a datagram flow; one JSON line of figures.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/net/tcp_listener.h"
#include "base/os/file.h"
#include "base/task.h"
#include "mpcore/proxy/outbound_conn.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/tunnel/pipe.h"
#include "quic/client.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/internal/crypto/x509_util.h"
#include "quic/session.h"
#include "tools/mpq-gateway/session_conns.h"

namespace {

const char kRelaycheckUsage[] =
    "usage: relaycheck --gw IP:PORT --server-name NAME --ca CA.pem\n"
    "  ([--tcp IP:PORT [--send TEXT (\\n is CRLF)] [--http-body]] [--udp IP:PORT [--count N] "
    "[--datagram]] |\n"
    "   --control-bridge IP:PORT [--bridge-conns N])\n"
    "  --tcp and --udp: one or both; with both the UDP exchange follows the TCP fetch on the same\n"
    "  session and its figures are under \"then\"\n"
    "  --control-bridge: each of N TCP connections accepted there is piped to a stream of its\n"
    "  own that starts with the control header (its address is printed first)\n";

// Returns the exit status so that callers can write "return RelaycheckFail(...)". Status 1 is for
// failures at run time; option errors found while reading the command line return 2.
int RelaycheckFail(const std::string& msg) {
  std::fprintf(stderr, "relaycheck: %s\n", msg.c_str());
  return 1;
}

// CPU time of the whole process, so the work of the session's own threads is counted along with
// the reading loop.
double RelaycheckCPUSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  // The figures go to stdout alone: the session's own lines are not wanted there.
  base::ProcessLogger().SetLevel(base::LogLevel::kError);
  std::string gw, serverName, ca, tcp, udp, send, bridge;
  int count = 10;
  int bridgeConns = 1;
  bool datagram = false;
  bool httpBody = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value it takes. An option at the very end of the line yields an empty text,
    // which for the text options is the same as not giving the option.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--gw")
      gw = next();
    else if (a == "--server-name")
      serverName = next();
    else if (a == "--ca")
      ca = next();
    else if (a == "--tcp")
      tcp = next();
    else if (a == "--udp")
      udp = next();
    else if (a == "--send")
      send = next();
    else if (a == "--control-bridge")
      bridge = next();
    else if (a == "--bridge-conns") {
      std::string v = next();
      try {
        bridgeConns = std::stoi(v);
      } catch (const std::exception&) {
        // Text that is no number, or one too large for int, ends up at 0 and is refused by the
        // check below.
        bridgeConns = 0;
      }
      if (bridgeConns < 1) {
        std::cerr << "relaycheck: --bridge-conns must be a number of 1 or more\n";
        return 2;
      }
    } else if (a == "--count") {
      std::string v = next();
      try {
        count = std::stoi(v);
      } catch (const std::exception&) {
        // 0 is a valid count, so the mark for an unreadable number has to be negative.
        count = -1;
      }
      if (count < 0) {
        std::cerr << "relaycheck: --count must be a number of 0 or more\n";
        return 2;
      }
    } else if (a == "--datagram")
      datagram = true;
    else if (a == "--http-body")
      httpBody = true;
    else if (a == "--help") {
      std::cout << kRelaycheckUsage;
      return 0;
    } else {
      std::cerr << "relaycheck: unknown option " << a << "\n" << kRelaycheckUsage;
      return 2;
    }
  }
  // Either a TCP fetch, a UDP exchange or both, or the control bridge alone.
  if (gw.empty() || (tcp.empty() && udp.empty()) == bridge.empty()) {
    // Reached without --gw, with no mode at all (true == true), or with the bridge next to --tcp
    // or --udp (false == false). With --tcp alone the comparison is false == true and the run goes
    // on.
    std::cerr << kRelaycheckUsage;
    return 2;
  }
  auto tls = quic::crypto::NewClientTLSConfig(serverName);
  if (!ca.empty()) {
    auto pem = base::os::ReadFile(ca, 1 << 20);
    if (!pem.ok()) return RelaycheckFail("cannot read " + ca + ": " + pem.error().Text());
    auto ders = quic::crypto::ParseCertificates(*pem);
    if (!ders.ok()) return RelaycheckFail(ders.error().Text());
    // Without --ca the roots stay as NewClientTLSConfig set them.
    tls->RootCAs = *ders;
  }
  quic::Config cfg;
  auto client = quic::DialMultiAddrs({gw}, tls, &cfg);
  if (!client.ok()) return RelaycheckFail(client.error().Text());
  // The bridge, the TCP fetch and the UDP exchange all open their streams or flows on this one
  // session.
  auto sess = (*client)->CurrentSession();
  (void)sess->WaitUntilHandshakeComplete();
  base::Clock& clock = base::SystemClock();
  nlohmann::json out;
  if (!bridge.empty()) {
    auto at = base::net::UDPAddr::Parse(bridge);
    if (!at.ok()) return RelaycheckFail("--control-bridge: " + at.error().Text());
    auto l = base::net::TCPListener::Listen(*at, clock);
    if (!l.ok()) return RelaycheckFail("--control-bridge " + bridge + ": " + l.error().Text());
    // Printed and flushed before the first accept, so a caller can wait for this line and take the
    // real address from it. Bridge mode therefore writes two JSON lines, this one and the figures.
    std::cout << nlohmann::json({{"event", "bridge_listening"}, {"addr", (*l)->Addr().String()}})
              << std::endl;
    int bridged = 0;
    std::string bridgeErr;
    {
      // The inner scope destroys the task set before the figures are built and before the client
      // is closed, as the pipes run over streams of that session.
      base::TaskSet pipes;
      for (int i = 0; i < bridgeConns; ++i) {
        // A stream is opened once a TCP connection has arrived, so unused bridge slots cost none.
        // The first failure of either step stops the accepting and is reported with the number
        // bridged so far.
        auto c = (*l)->Accept();
        if (!c.ok()) {
          bridgeErr = c.error().Text();
          break;
        }
        auto st = sess->OpenStreamSync();
        if (!st.ok()) {
          bridgeErr = st.error().Text();
          break;
        }
        ++bridged;
        // Shared ownership, because the task outlives this round of the loop and must keep both
        // ends alive while it copies between them.
        std::shared_ptr<base::net::TCPConn> tcpConn = std::move(*c);
        std::shared_ptr<base::net::Conn> ctl =
            corvane::proxy::DialControl(std::make_unique<mpq::SessionStreamConn>(*st));
        pipes.Spawn("bridge", [tcpConn, ctl] { corvane::tunnel::Pipe(*tcpConn, *ctl); });
      }
    }
    out = {{"ok", bridgeErr.empty()}, {"bridged", bridged}};
    if (!bridgeErr.empty()) out["error"] = bridgeErr;
  } else if (!tcp.empty()) {
    auto target = base::net::UDPAddr::Parse(tcp);
    if (!target.ok()) return RelaycheckFail("--tcp: " + target.error().Text());
    auto st = sess->OpenStreamSync();
    if (!st.ok()) return RelaycheckFail(st.error().Text());
    auto d = corvane::proxy::DialConn(std::make_unique<mpq::SessionStreamConn>(*st), *target);
    if (d.err) return RelaycheckFail(d.err.Text());
    if (!send.empty()) {
      std::string req;
      // Turns a typed backslash followed by n into CR LF: "GET / HTTP/1.0\n\n" on the command line
      // ends with the blank line HTTP needs. A backslash before any other character, or at the
      // very end, is sent as it is.
      for (size_t i = 0; i < send.size(); ++i) {
        if (send[i] == '\\' && i + 1 < send.size() && send[i + 1] == 'n') {
          req += "\r\n";
          ++i;
        } else {
          req += send[i];
        }
      }
      if (base::Error e = d.conn->Write(
              base::ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) {
        return RelaycheckFail(e.Text());
      }
    }
    // Started after the request is written, so the seconds include the target's time to its first
    // byte but not the opening of the stream.
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = RelaycheckCPUSeconds();
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    std::string readErr;
    // With --http-body the figures count what follows the response's blank line.
    std::string head;
    bool inBody = !httpBody;
    for (;;) {
      auto n = d.conn->Read(buf.data(), buf.size());
      if (!n.ok()) {
        // End of stream is the normal finish. Any other error still lets the figures for the bytes
        // received so far be printed, with ok false and the error text.
        if (!n.error().IsEOF()) readErr = n.error().Text();
        break;
      }
      if (!inBody) {
        // Collects the header over several reads, since the blank line may be split between two of
        // them.
        head.append(reinterpret_cast<const char*>(buf.data()), *n);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        inBody = true;
        // The read that completes the header may already carry body bytes: what lies beyond the 4
        // bytes of the blank line is hashed and counted here, later reads go straight to the
        // digest.
        std::string rest = head.substr(end + 4);
        EVP_DigestUpdate(sha, rest.data(), rest.size());
        total += rest.size();
        continue;
      }
      EVP_DigestUpdate(sha, buf.data(), *n);
      total += *n;
    }
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    EVP_DigestFinal_ex(sha, md, &mdLen);
    EVP_MD_CTX_free(sha);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Decimal units: 125,000,000 bytes in 2 seconds give 500 mbit_per_s, and 250,000,000 bytes for
    // 0.5 CPU seconds give 2.0 cpu_s_per_gb. Both divisions are guarded, so an empty fetch yields
    // 0.
    out = {{"ok", readErr.empty()},
           {"bytes", total},
           {"sha256", base::HexEncode(base::ByteSpan(md, mdLen))},
           {"seconds", secs},
           {"mbit_per_s", secs > 0 ? total * 8 / secs / 1e6 : 0.0},
           {"cpu_s_per_gb", total ? (RelaycheckCPUSeconds() - cpu0) / (total / 1e9) : 0.0}};
    if (!readErr.empty()) out["error"] = readErr;
    d.conn->Close();
  }
  if (!udp.empty()) {
    auto target = base::net::UDPAddr::Parse(udp);
    if (!target.ok()) return RelaycheckFail("--udp: " + target.error().Text());
    std::unique_ptr<base::net::Conn> inner;
    if (datagram) {
      auto f = sess->OpenDatagramFlow();
      if (!f.ok()) return RelaycheckFail(f.error().Text());
      inner = std::make_unique<mpq::SessionFlowConn>(*f);
    } else {
      auto st = sess->OpenStreamSync();
      if (!st.ok()) return RelaycheckFail(st.error().Text());
      inner = std::make_unique<mpq::SessionStreamConn>(*st);
    }
    // Has to agree with the kind of connection made just above, as DialPacket is told the type
    // separately.
    int ct = datagram ? corvane::proxy::kConnTypeDatagram : corvane::proxy::kConnTypeStream;
    auto pc = corvane::proxy::DialPacket(*target, std::move(inner), ct, clock);
    std::vector<uint8_t> buf(corvane::proxy::kMaxUDPPayload);
    int replies = 0, rightSource = 0, rightBytes = 0;
    for (int i = 0; i < count; ++i) {
      // Sizes jump about between 1 and 1400 bytes: i = 0, 1, 2 give 1, 998 and 595. The payload is
      // filled with the low byte of i, so a reply belonging to another datagram is likely to
      // differ in length or content.
      base::Bytes p(static_cast<size_t>(1 + (i * 997) % 1400), static_cast<uint8_t>(i));
      if (base::Error e = pc->WriteTo(p, *target)) return RelaycheckFail(e.Text());
      // Strictly one datagram at a time, with a fresh 5 seconds for each reply.
      pc->SetReadDeadline(clock.Now() + base::Duration::Seconds(5));
      base::net::UDPAddr from;
      auto n = pc->ReadFrom(buf.data(), buf.size(), from);
      // One missing reply ends the exchange; replies then stays below count and ok is false.
      if (!n.ok()) break;
      ++replies;
      if (from.Equal(*target)) ++rightSource;
      // The length is compared first, because buf keeps bytes of earlier replies beyond *n.
      if (*n == p.size() && std::equal(p.begin(), p.end(), buf.begin())) ++rightBytes;
    }
    // With --count 0 all three comparisons are 0 == 0, so ok is true.
    nlohmann::json u = {{"ok", replies == count && rightSource == count && rightBytes == count},
                        {"sent", count},
                        {"replies", replies},
                        {"right_source", rightSource},
                        {"right_bytes", rightBytes},
                        {"over", datagram ? "datagram_flow" : "stream"}};
    pc->Close();
    if (tcp.empty()) {
      out = u;
    } else {
      out["then"] = u;
    }
  }
  std::cout << out.dump() << std::endl;
  (*client)->Close({});
  // The contains test must come first: indexing a missing "then" would insert a null, and reading
  // that as a bool throws.
  bool ok = out["ok"].get<bool>() && (!out.contains("then") || out["then"]["ok"].get<bool>());
  return ok ? 0 : 1;
}
